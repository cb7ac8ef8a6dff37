#pragma once

#include "core/Wait.h"
#include "core/Cancellable.h"
#include "core/net/FetchDefaults.h"
#include "core/net/Mirrors.h"
#include "core/net/PartRecord.h"

#include <QIODevice>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class FetchFailure;
class HttpClient;
struct HttpResponse;
class SourcePool;

// Downloads a file through "<target>.part" so that neither a broken connection nor a program
// closed half-way loses what has arrived. Beside the part, its record (PartRecord) names where it
// comes from, so that a later run() for the same URL and target resumes it with a range request.
// The part becomes the target only when complete.
//
// A transfer broken by the network (connection closed or reset, read time-out, too slow, a body
// shorter than announced) resumes from what the part holds, up to Attempts transfers in all,
// waiting RetryPauses between them. A resume is asked for only on condition the file is still
// the same (If-Range with the ETag, else the Last-Modified); a server that answers with the
// whole file (it ignores ranges, or the file changed) is followed from byte 0. A file without
// either validator is resumed only when its SHA-256 is known, which then decides: a resumed file
// that does not match starts over once.
//
// With mirrors, the places are asked one at a time as a SourcePool says: one that fails (no
// answer, a broken connection, a time-out, an error status, a whole file that does not match its
// SHA-256) is dropped and the next goes on at once from where the part ends: a range request
// without If-Range, as another server's validators differ, which the known SHA-256 makes safe.
// Without a known SHA-256 the next mirror starts from byte 0. The last place left is a lone
// server.
//
// A server too busy to answer that says when to come back (a 503 or 429 with Retry-After) is
// asked again once that wait has passed, without using up an attempt (see SourcePool). A file
// whose SHA-256 is known may come from a shared cache between; after damaged bytes the next
// request goes past the caches.
//
// Progress comes from the HttpClient's work signals, which count the whole file: after a resume
// workBegin tells the full size again and work() goes on from the bytes the part already held.
class ResumableDownload : public QObject, public Cancellable
{
    Q_OBJECT

public:
    // Opens the device that writes the part. `partPath` holds exactly `resumeFrom` bytes, which
    // the body continues; for 0 the device must empty the file and start any hash afresh.
    // Returns an open device, or throws an Exception. Called when a body starts at another
    // place than where the current device stands: once for a run() that goes well, once more
    // for every start from byte 0. The device lives until the file is complete or run() ends.
    using SinkFactory =
        std::function<std::unique_ptr<QIODevice>(const QString &partPath, qint64 resumeFrom)>;
    // Whether the complete file is the expected one, asked of the device that wrote it (open,
    // every byte written).
    using Verifier = std::function<bool(QIODevice &sink)>;

    explicit ResumableDownload(HttpClient &client, QObject *parent = nullptr);

    // Transfers in all for one run(), the first included.
    int Attempts = FetchDefaults::attempts;
    // Milliseconds to wait before the second, third, ... transfer; the last repeats.
    QList<int> RetryPauses = FetchDefaults::retryPauses();

    // The default writes a plain file.
    void setSinkFactory(SinkFactory factory);
    // Where else the files lie; each run() tells it the bytes each place served.
    void setMirrors(Mirrors *mirrors) { m_mirrors = mirrors; }
    // The SHA-256 (hex) the complete file must have, empty when unknown. Without a verifier the
    // part is read back and hashed once complete; a verifier (a sink that hashes as it writes)
    // saves that second pass.
    void setExpectedSha256(const QString &hex, Verifier verifier = {});

    // Downloads `url` to `target` and returns when `target` holds the complete file (an older
    // one is replaced). Throws a FetchFailure:
    // - Cancelled after cancel() (or the client's Disconnect()): part and record deleted; after
    //   stop(): part and record kept.
    // - Closed, NoAnswer, TimedOut, TooSlow when every attempt broke: part and record kept for
    //   the next run().
    // - Status at once for an error status, without retry; part and record deleted for 404 and
    //   410, kept otherwise.
    // - Local when the part cannot be written (kept, to resume once there is room) or the target
    //   cannot replace the old file; Quitting when the application quits in the middle (kept).
    // - Damaged (damagedText()) when the file does not match its SHA-256 (deleted).
    // An Exception of the sink factory's passes through as it is.
    void run(const QString &url, const QString &target);
    // Ends a running run(), during a transfer or a pause between attempts: the user cancels,
    // and what has arrived is deleted.
    void cancel() override;
    // Ends a running run() as cancel() does, but keeps what has arrived for the next run(): the
    // program is closing.
    void stop();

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
    // The server is busy: the next request waits as it asked (PoolAnswer::busyText()).
    void waiting(const QString &text);

private:
    enum class Step { Complete, Again };

    // What the part left for `target` holds, if it is of `url`'s file; else none.
    PartRecord resumable(const QString &url, const QString &target) const;
    // `pastCaches`: the request asks past any cache between.
    Step transfer(SourcePool &pool, int place, const QString &target, PartRecord &record,
                  bool &restarted, bool pastCaches);
    // Writes down where the part's bytes come from: a new file's (the part starts afresh), or
    // the validators of the place that goes on with it.
    void keepIdentity(PartRecord &record, const QString &target, const QString &url,
                      const QString &address, const HttpResponse &response, bool newFile) const;
    // Complete when the part is the file; Again, once, when a resumed part is not.
    Step checked(const QString &target, bool &restarted);
    bool verify(const QString &target);
    static void keepPrefix(const QString &target, PartRecord &record);
    std::unique_ptr<QIODevice> openSink(const QString &partPath, qint64 resumeFrom);
    void closeSink();
    [[noreturn]] void abandon(const QString &target, const FetchFailure &failure);

    HttpClient &m_client;
    Mirrors *m_mirrors = nullptr;
    Mirrors m_lone;             // the places when no mirrors are given: the address alone
    SourcePool *m_pool = nullptr; // of the running run()
    int m_place = 0;            // the place the running transfer asks
    qint64 m_counted = 0;       // where the body's bytes are counted to, for the place's share
    SinkFactory m_sinkFactory;
    QString m_sha256;
    Verifier m_verifier;

    std::unique_ptr<QIODevice> m_sink;
    qint64 m_sinkEnd = 0; // where the body written through m_sink has reached in the file
    bool m_resumed = false; // the part holds more than one body
    bool m_cancelled = false;
    bool m_stopped = false;
    Pause m_pause;
};
