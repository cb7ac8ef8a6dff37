#pragma once

#include "core/net/LineSpeed.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdio>

// What the headless front end prints: on a terminal, progress as one updating line; into a file
// or pipe, plain lines at most once a second; with --json, one JSON object per line and event.
// Errors always go to standard error as well.
class Reporter
{
public:
    enum class Mode { Terminal, Lines, Json };

    Reporter(Mode mode, std::FILE *out, std::FILE *err);

    // A step begins ("Downloading Update...").
    void status(const QString &text);

    // Around a download: its size (0 when unknown) and the bytes so far.
    void transferBegin(qint64 total);
    void transferProgress(qint64 received);
    void transferEnd();
    // The source has sent nothing for a while: `text` says so on the progress line until bytes
    // come again.
    void silence(const QString &text);

    // A problem that ends the run.
    void error(const QString &message);

    // The run's outcome: `lines` for a person, `details` for a script.
    void result(int exitCode, const QStringList &lines, const QJsonObject &details);

private:
    void progress(bool last);
    void writeOut(const QString &text);
    void writeJson(QJsonObject object);

    Mode m_mode;
    std::FILE *m_out;
    std::FILE *m_err;
    QString m_error;

    qint64 m_total = 0;
    qint64 m_received = 0;
    qint64 m_firstReceived = -1; // where a resumed transfer started, for the speed
    qint64 m_shownReceived = -1;
    QString m_silence;
    QElapsedTimer m_sinceBegin;
    QElapsedTimer m_sinceShown;
    LineSpeed m_speed;
};
