#pragma once

#include "core/net/PlaceSpeeds.h"
#include "core/store/ChunkCache.h"

#include <QHash>
#include <QList>
#include <QObject>

#include <deque>

class Mirrors;
class QEventLoop;
class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

// Fetches chunks of a store over HTTP into the chunk cache, several at a time over kept-alive
// connections. Each chunk's frame is read up to the size the index gives it and no further, and
// unpacked and checked against its hash on a worker thread; a chunk that does not match is
// fetched once more. The calling thread only moves bytes and waits in a local event loop.
//
// With mirrors, every place that holds the store gets Parallel requests at once, each taking the
// next chunk as it is done, so the faster places serve more. A place that fails a chunk (no
// answer, an error status, a frame too large or not matching its hash) is dropped while another
// remains, and the chunk is asked of the others; so is one that brings less than a quarter of
// the fastest place's speed. The last place left is treated as the only one.
class ChunkFetcher : public QObject
{
    Q_OBJECT

public:
    // `store`: the address of the store's folder, ending in '/'.
    ChunkFetcher(const QString &store, const ChunkCache &cache, QObject *parent = nullptr);
    ~ChunkFetcher() override;

    int Parallel = 8;          // requests at once, at each place
    // Where else the store lies; fetch() tells it the bytes each place served.
    void setMirrors(Mirrors *mirrors) { m_mirrors = mirrors; }
    int ReadTimeout = 30000;   // milliseconds without any data
    int Attempts = 3;          // per chunk, for a broken connection or a server error

    struct Result
    {
        enum class Outcome {
            Fetched,        // every chunk is in the cache
            Canceled,       // cancel(): what arrived stays in the cache
            StoreFailed,    // the store could not serve a chunk (missing, damaged, unreachable)
            CacheFailed,    // a chunk could not be written
        };
        Outcome outcome = Outcome::Fetched;
        QString reason;  // for a failure: why, as the end of a sentence
    };

    // Returns when every chunk is in the cache, one failed, or cancel() was called.
    Result fetch(const QList<ChunkRef> &chunks);
    void cancel();

    // The address of a chunk's frame.
    static QString address(const QString &store, const QByteArray &hash);

signals:
    // The frame bytes received so far in this fetch().
    void received(qint64 bytes);

private:
    struct Job
    {
        ChunkRef chunk;
        int attempt = 1;
        bool refetched = false;  // fetched again after a frame that did not match its hash
    };
    void startNext();
    void start(const Job &job, int source);
    void checked(const Job &job, int source, const QString &problem, bool hashMismatch);
    // Drops `source` for `what` and asks another place for the job's chunk; false when no
    // other place is left.
    bool failOver(const Job &job, int source, const QString &what);
    void fail(Result::Outcome outcome, const QString &reason);
    // Once a second: drops a place far slower than the fastest, its chunks going elsewhere.
    void measure();
    void end();

    QString m_store;
    Mirrors *m_mirrors = nullptr;
    ChunkCache m_cache;
    QNetworkAccessManager *m_network;
    QEventLoop *m_loop = nullptr;
    std::deque<Job> m_waiting;
    struct Running
    {
        Job job;
        int source = 0;
    };
    QHash<QNetworkReply *, Running> m_running;
    PlaceSpeeds m_speeds;
    QTimer *m_measure;
    int m_checking = 0;
    qint64 m_received = 0;
    Result m_result;
    bool m_ended = false;
};
