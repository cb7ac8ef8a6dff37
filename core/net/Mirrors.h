#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

// The places the files of one release come from: the folder of the manifest's own address and
// the mirrors the manifest names, which hold the same files under the same paths. Every byte is
// checked against the signed manifest, so no place is trusted over another: one that fails is
// dropped for the rest of the run while another still serves the file, and the run goes on with
// the next. Counts the bytes each place served.
class Mirrors : public QObject
{
    Q_OBJECT

public:
    struct Source
    {
        QString folder;      // ends in '/'
        QString name;        // as a person reads it: the host, with its port if one is given
        qint64 served = 0;   // bytes
        QString failure{};   // why it was dropped; empty while in use
    };

    // Only the manifest's own folder; no file has another place.
    explicit Mirrors(QObject *parent = nullptr);
    Mirrors(const QString &manifestUrl, const QStringList &mirrors, QObject *parent = nullptr);

    const QList<Source> &sources() const { return m_sources; }

    // Where `source` serves `url`: the same path under its folder. Source 0 serves every address
    // as it is given; the mirrors only those under the manifest's folder.
    QString address(int source, const QString &url) const;
    // The sources that still serve `url`, in the manifest's order; never none.
    QList<int> usableFor(const QString &url) const;

    // Drops `source` when another still serves `url`, and tells so through note(): "`name`
    // `what`; going on with `other`". Returns the source to go on with, or -1 when none is left
    // beside it: then nothing changes, and its failure is the download's own.
    int drop(int source, const QString &url, const QString &what);
    void served(int source, qint64 bytes);

signals:
    void note(const QString &text);

private:
    bool servesAt(int source, const QString &url) const;

    QString m_folder;   // the manifest's, ending in '/'
    QList<Source> m_sources;
};
