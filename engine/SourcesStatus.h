#pragma once

#include "core/net/LineSpeed.h"
#include "core/net/Mirrors.h"

#include <QObject>
#include <QStringList>
#include <QTimer>

// The status while one download comes from several places at once, told once a second: the step
// ("Downloading Update..."), then the total speed beside the best it reached and the places
// serving, then what became of each place dropped. A download from one place is told as before:
// nothing is added. While a place sends nothing, the status says so, from one place or several.
class SourcesStatus : public QObject
{
    Q_OBJECT

public:
    SourcesStatus(const Mirrors &mirrors, const QString &url, const QString &step,
                  QObject *parent = nullptr);

    // The bytes received so far, those of an earlier run included.
    void received(qint64 bytes);
    // `host` has sent nothing for `seconds`.
    void silent(const QString &host, int seconds);
    // "example.org has sent nothing for 7 seconds"
    static QString silenceText(const QString &host, int seconds);

signals:
    void status(const QString &text);

private:
    void tell();

    const Mirrors &m_mirrors;
    QString m_url;
    QString m_step;
    QStringList m_notes;
    QTimer m_ticks;
    qint64 m_received = -1; // none yet
    QString m_silence;      // told until bytes come again
    LineSpeed m_speed;
};
