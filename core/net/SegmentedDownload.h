#pragma once

#include "core/net/PlaceSpeeds.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <deque>
#include <optional>

class Mirrors;
class QEventLoop;
class QFile;
class QNetworkAccessManager;
class QNetworkReply;
class QTimer;
class WriteBehind;

// Downloads one file of known size and SHA-256 from several places at once. The file is cut into
// segments, each fetched with a range request into its own place in "<target>.part", one request
// at a time per place, each place taking the next segment as it finishes one; once none is left,
// an idle place takes over the far end of the segment that would finish last. A place that fails
// (no answer, an error status, a broken connection, no ranges, a time-out) or brings less than a
// quarter of the fastest place's speed is dropped while another remains, and its segment goes on
// elsewhere from where it reached. What has arrived is listed in the record beside the part
// ("<target>.part.info": Url=, Size=, Sha256=, and a Done= line per range), so a later run
// fetches only the rest. The complete file is hashed once before it becomes the target. The
// calling thread waits in a local event loop and only moves bytes.
class SegmentedDownload : public QObject
{
    Q_OBJECT

public:
    explicit SegmentedDownload(Mirrors &mirrors, QObject *parent = nullptr);
    ~SegmentedDownload() override;

    int ReadTimeout = 30000;          // milliseconds without any data, per request
    qint64 SegmentSize = 8 << 20;     // bytes a place asks for at a time
    int MostPlaces = 4;               // places asked at once
    int Attempts = 5;                 // requests the last place left may fail before the run does
    int RetryPause = 1000;            // milliseconds before the last place is asked again

    // Downloads `url` (any place's copy) to `target`. Throws:
    // - HttpDisconnected after cancel(): part and record deleted;
    // - HttpError "Disconnected." when the application quits, or the last error when no place is
    //   left: part and record kept for the next run;
    // - Exception when the part cannot be written (kept), or ResumableDownload::damagedText()
    //   when the complete file does not match its SHA-256 (deleted).
    void run(const QString &url, const QString &target, qint64 size, const QByteArray &sha256);
    void cancel();

    // The ranges [first, end) a record lists as arrived for this url, size and hash, merged and
    // sorted; nothing when the record is of another file or no record of this kind. A record of
    // a download that ran from one place lists no range: its part's length is then what arrived.
    struct Record
    {
        bool sameFile = false;
        bool segmented = false;
        QList<std::pair<qint64, qint64>> done;
    };
    static Record parseRecord(const QByteArray &text, const QString &url, qint64 size,
                              const QByteArray &sha256);

signals:
    // Bytes of the file present so far, those of earlier runs included.
    void progress(qint64 received);

private:
    struct Request
    {
        int source = 0;
        qint64 reached = 0;   // the next byte this request writes
        qint64 end = 0;       // where it stops: a take-over may move it nearer
        bool answered = false;
        bool partial = false; // answered with the part asked for: its bytes are the file's
    };

    void startMore();
    void start(int source, qint64 first, qint64 end);
    bool takeOver(int source);
    void received(QNetworkReply *reply);
    void finished(QNetworkReply *reply);
    void failed(int source, const QString &what, const QString &error);
    void measure();
    void addDone(qint64 first, qint64 end);
    void advanceHasher();
    void saveRecord();
    void finish(const QString &error = {});
    void abortAll();

    class PrefixHasher;

    Mirrors &m_mirrors;
    QNetworkAccessManager *m_network;
    QTimer *m_measure;
    QEventLoop *m_loop = nullptr;
    QFile *m_part = nullptr; // written through m_writer alone while it runs
    WriteBehind *m_writer = nullptr;
    PrefixHasher *m_hasher = nullptr;
    QString m_url;
    QString m_recordPath;
    qint64 m_size = 0;
    QByteArray m_sha256;
    std::deque<std::pair<qint64, qint64>> m_waiting;
    QHash<QNetworkReply *, Request> m_running;
    PlaceSpeeds m_speeds;
    QHash<int, int> m_failures; // of a place in a row, while it is the last one left
    QList<std::pair<qint64, qint64>> m_done;
    qint64 m_present = 0;
    QElapsedTimer m_sinceSaved;
    QString m_error;      // why the run ends early
    bool m_ended = false;
    bool m_cancelled = false;
};
