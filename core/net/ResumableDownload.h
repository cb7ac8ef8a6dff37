#pragma once

#include <QIODevice>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class HttpClient;
class Mirrors;

// Downloads a file through "<target>.part" so that neither a broken connection nor a program
// closed half-way loses what has arrived. Beside the part, "<target>.part.info" names where it
// comes from (lines "Url=", "ETag=", "LastModified=", "Sha256=", "Size="; only the first is
// always there), so that a later Run() for the same URL and target resumes it with a range
// request. The part becomes the target only when complete.
//
// A transfer broken by the network (connection closed or reset, read time-out, too slow, a body
// shorter than announced) resumes from what the part holds, up to Attempts transfers in all,
// waiting RetryPauses between them. A resume is asked for only on condition the file is still
// the same (If-Range with the ETag, else the Last-Modified); a server that answers with the
// whole file (it ignores ranges, or the file changed) is followed from byte 0. A file without
// either validator is resumed only when its SHA-256 is known, which then decides: a resumed file
// that does not match starts over once.
//
// With mirrors, a transfer that fails (no answer, a broken connection, a time-out, 404, 410 or
// 5xx, a whole file that does not match its SHA-256) goes on at once with the next mirror that
// serves the file, from where the part ends: a range request without If-Range, as another
// server's validators differ, which the known SHA-256 makes safe. Without a known SHA-256 the
// next mirror starts from byte 0. Once one mirror is left, its failures are handled as above.
//
// Progress comes from the HttpClient's work signals, which count the whole file: after a resume
// workBegin tells the full size again and work() goes on from the bytes the part already held.
class ResumableDownload : public QObject
{
    Q_OBJECT

public:
    // Opens the device that writes the part. `partPath` holds exactly `resumeFrom` bytes, which
    // the body continues; for 0 the device must empty the file and start any hash afresh.
    // Returns an open device, or throws an Exception. Called when a body starts at another
    // place than where the current device stands: once for a Run() that goes well, once more
    // for every start from byte 0. The device lives until the file is complete or Run() ends.
    using SinkFactory =
        std::function<std::unique_ptr<QIODevice>(const QString &partPath, qint64 resumeFrom)>;
    // Whether the complete file is the expected one, asked of the device that wrote it (open,
    // every byte written).
    using Verifier = std::function<bool(QIODevice &sink)>;

    explicit ResumableDownload(HttpClient &client, QObject *parent = nullptr);

    // Transfers in all for one Run(), the first included.
    int Attempts = 5;
    // Milliseconds to wait before the second, third, ... transfer; the last repeats.
    QList<int> RetryPauses = {1000, 2000, 4000, 8000};

    // The default writes a plain file.
    void setSinkFactory(SinkFactory factory);
    // Where else the files lie; each Run() tells it the bytes each place served.
    void setMirrors(Mirrors *mirrors) { m_mirrors = mirrors; }
    // The SHA-256 (hex) the complete file must have, empty when unknown. Without a verifier the
    // part is read back and hashed once complete; a verifier (a sink that hashes as it writes)
    // saves that second pass.
    void setExpectedSha256(const QString &hex, Verifier verifier = {});

    // Downloads `url` to `target` and returns when `target` holds the complete file (an older
    // one is replaced). Throws:
    // - HttpDisconnected after Cancel() (or the client's Disconnect()): part and record deleted;
    //   after Stop(): part and record kept.
    // - HttpConnectionClosed / HttpSocketError when every attempt broke: part and record kept
    //   for the next Run().
    // - HttpError "HTTP/1.1 404 Not Found" and other error statuses at once, without retry; part
    //   and record deleted for 404 and 410, kept otherwise.
    // - HttpError or Exception when the part cannot be written (kept, to resume once there is
    //   room) or the target cannot replace the old file; HttpError "Disconnected." when the
    //   application quits in the middle (kept).
    // - Exception damagedText() when the file does not match its SHA-256 (deleted).
    void Run(const QString &url, const QString &target);
    // Ends a running Run(), during a transfer or a pause between attempts: the user cancels,
    // and what has arrived is deleted.
    void Cancel();
    // Ends a running Run() as Cancel() does, but keeps what has arrived for the next Run(): the
    // program is closing.
    void Stop();

    static QString partPath(const QString &target);
    static QString recordPath(const QString &target);
    // Deletes the part of `target` and its record.
    static void discard(const QString &target);

    // "Connection lost, retrying (2 of 5)..."
    static QString retryText(int attempt, int attempts);
    // "The downloaded file is damaged: its SHA-256 checksum does not match."
    static QString damagedText();

signals:
    // Transfer `attempt` of `attempts` is about to start after the network broke the previous
    // one with `reason`, once the pause has passed.
    void retrying(int attempt, int attempts, const QString &reason);
    // The file is downloaded again from byte 0, for `reason` (one sentence).
    void restarting(const QString &reason);

private:
    struct Record;
    enum class Step { Complete, Again };

    static Record readRecord(const QString &path);
    static void writeRecord(const QString &path, const Record &record);
    Step transfer(const QString &url, const QString &target, Record &record, bool &restarted);
    // Goes on with the next place that serves `url` after the current one failed as `what`;
    // false when it is the last.
    bool failOver(const QString &url, const QString &what);
    bool verify(const QString &target);
    void waitBeforeRetry(int attempt);
    std::unique_ptr<QIODevice> openSink(const QString &partPath, qint64 resumeFrom);
    void closeSink();

    HttpClient &m_client;
    Mirrors *m_mirrors = nullptr;
    int m_source = 0;           // of m_mirrors: the place the running transfer asks
    qint64 m_counted = 0;       // where the body's bytes are counted to, for the place's share
    SinkFactory m_sinkFactory;
    QString m_sha256;
    Verifier m_verifier;

    std::unique_ptr<QIODevice> m_sink;
    qint64 m_sinkEnd = 0; // where the body written through m_sink has reached in the file
    bool m_resumed = false; // the part holds more than one body
    bool m_cancelled = false;
    bool m_stopped = false;
    std::function<void()> m_endPause;
};
