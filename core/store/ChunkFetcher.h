#pragma once

#include "core/Cancellable.h"
#include "core/net/FetchDefaults.h"
#include "core/net/FetchFailure.h"
#include "core/net/Mirrors.h"
#include "core/net/PlaceConnections.h"
#include "core/net/PoolAnswer.h"
#include "core/net/RequestWatch.h"
#include "core/net/SourcePool.h"
#include "core/store/ChunkCache.h"
#include "core/store/RequestsAtOnce.h"
#include "core/store/SyncPlan.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QThreadPool>

#include <deque>
#include <memory>
#include <optional>

class PoolRound;
class QNetworkAccessManager;
class QNetworkReply;

// Fetches chunks of a store over HTTP into the chunk cache, several at a time over kept-alive
// connections: a few over HTTP/1.1, where Qt opens up to six connections to a host, more and
// pipelined (sent before the one ahead is answered) once a place answers slowly enough for its
// round trips to count, and many once a place has answered over HTTP/2 (https hosts offer it),
// where they share one connection and only many keep a distant line full. Each chunk's frame is
// read up to the size the index gives it and no further, and unpacked and checked against its
// hash on a worker thread. The calling thread only moves bytes and waits in a local event loop.
//
// With mirrors, every place that holds the store gets Parallel requests at once, each taking the
// next chunk as it is done, so the faster places serve more. A SourcePool decides about the
// places: one that fails a chunk (no answer, an error status, a frame too large or not matching
// its hash) or is far too slow is dropped while another remains, and the chunk is asked of the
// others; at the last place left a chunk is asked again after a broken transfer, and once more
// after damaged bytes. A place that brings nothing for the read time-out while it has requests
// (a connection that hangs) fails them all, and is asked again on new connections. What a host
// refused as it closed its connection (an HTTP/2 GOAWAY) is asked again over a new one (see
// PlaceConnections), and a request Qt never sent is asked again after LostAfter (see
// RequestWatch).
//
// A pack is fetched as a chunk is, its frame checked against its hash before its chunks are
// unpacked into the cache. Its frame is fetched in spans: a request that fails goes on where it
// reached with a range request, and a place left idle takes over the far half of the span that
// would end last, so that several places share the last packs. A frame whose spans came from
// several places and that does not match its hash is fetched again, whole, from one. A pack that
// a host lacks, or that fails where a chunk would end the fetch, is not needed: its chunks are
// asked alone.
class ChunkFetcher : public QObject, public Cancellable
{
    Q_OBJECT

public:
    // `store`: the address of the store's folder, ending in '/'.
    ChunkFetcher(const QString &store, const ChunkCache &cache, QObject *parent = nullptr);
    ~ChunkFetcher() override;

    int Parallel = 8;          // requests at once, at each place over HTTP/1.1
    // Milliseconds a chunk's request takes, at least, at a place whose round trips cost more
    // than its pipelining does (SlowAnswersOfDistant in a row, none faster): there its chunks go
    // three on each of its six connections. Near (on a LAN, say) pipelining only slows answers.
    int DistantMs = 20;
    int SlowAnswersOfDistant = 4;
    int ParallelPipelined = 18;
    // Packs fetched, waiting or unpacked at once, in all: each holds its frame in memory. From
    // one place, PacksAtOnce: one alone keeps a line full, a second keeps it so while the first
    // ends. Where more places serve, one for each, up to MostPacks; places beyond, or waiting
    // for a pack to be unpacked, take over parts of the others'. Packs are unpacked one at a
    // time, which takes a pack's window more, and leaves a core to the rest.
    int PacksAtOnce = 2;
    int MostPacks = 4;
    // Bytes: the far half of a span is taken over only when both halves are at least this large.
    qint64 LeastSpan = 1 << 20;
    // Bytes Qt may hold for a reply before the loop copies them into the frame: at loopback
    // speed it fills while the loop is busy, and a pack's span may be as large as its frame.
    qint64 ReplyBuffer = 2 << 20;
    int ParallelOverHttp2 = 64; // requests at once, at each place that answered over HTTP/2
    int ReadTimeout = FetchDefaults::readTimeoutMs; // milliseconds without any data
    // Milliseconds a request may stay unsent before it is taken for lost (see RequestWatch).
    int LostAfter = FetchDefaults::lostAfterMs;
    // Attempts of a chunk at the last place left, for a broken connection or a server error.
    SourcePool::Policy Policy{3, {}};
    // Where else the store lies; fetch() tells it the bytes each place served.
    void setMirrors(Mirrors *mirrors) { m_mirrors = mirrors; }
    // The store's own address is asked over `network`'s connections, which an earlier request
    // (the index, say) may have left open and warm: neither a new connection's round trips nor
    // its slow start. Connections that hang are dropped from it, and the address gets its own.
    void shareConnections(QNetworkAccessManager *network) { m_connections.share(network); }

    // Returns once every chunk is in the cache (nothing), or why not: Cancelled after cancel()
    // (what arrived stays in the cache), Quitting, Local when a chunk cannot be written, and any
    // other kind when the store could not serve a chunk. The message ends a sentence.
    std::optional<FetchFailure> fetch(const QList<ChunkRef> &chunks, const QList<PackToFetch> &packs = {});
    void cancel() override;
    // The requests the last fetch() sent, those asked again included, but for those a host
    // refused as it closed their connection.
    int requests() const { return m_requests; }

signals:
    // The frame bytes received so far in this fetch().
    void received(qint64 bytes);
    // The chunks `hashes` were checked and written to the cache.
    void stored(const QList<QByteArray> &hashes);
    // Once a second while `host` has sent nothing for `seconds` (at least a few) though it has
    // requests.
    void silent(const QString &host, int seconds);

private:
    // A pack being fetched: its frame, into which each span writes what it brings.
    struct PackFrame : PackToFetch
    {
        explicit PackFrame(const PackToFetch &pack) : PackToFetch(pack) {}
        QByteArray bytes;     // allocated once its first span starts, dropped once unpacked
        qint64 arrived = 0;   // bytes of the frame that have come
        QSet<int> senders;    // the places that sent them
        int checks = 0;       // times its whole frame was checked
        bool wholeFromOne = false; // no longer shared out: once from several, it failed its hash
        bool dropped = false;     // its chunks are asked alone
    };
    struct Job
    {
        ChunkRef chunk;                   // when no pack
        std::shared_ptr<PackFrame> pack;
        qint64 first = 0;                 // the span [first, end) of the frame it brings
        qint64 end = 0;
        int attempt = 1;
        SourcePool::Next answer = {}; // the pool's, when it is asked again
    };
    struct Running;
    // "chunk", "pack"
    static QString kindOf(const Job &job);
    // "chunk abcd...", "pack abcd..."
    static QString named(const Job &job);
    // `failure`, told as the reason the job's file could not be fetched.
    static FetchFailure couldNotFetch(const Job &job, const FetchFailure &failure);
    // The frame's size as the index gives it.
    static qint64 storedSize(const Job &job);
    // The job that may start next, if any: a pack not yet begun waits while as many as may be
    // are fetched or held.
    std::optional<Job> takeNext();
    // `place` has nothing to do: it takes over the far half of the span that would end last.
    bool takeOver(int place);
    // Writes what a reply brought into its chunk's or pack's frame; false once it ended it.
    bool arrived(QNetworkReply *reply, QByteArrayView data);
    // Once the whole frame of `pack` is here, it is checked and unpacked on a worker thread.
    void unpackIfWhole(const std::shared_ptr<PackFrame> &pack);
    // Checks and unpacks `frame` on one of `workers`; checked() follows. `place`: the one that
    // answers for the frame, -1 for several.
    void unpackOn(QThreadPool &workers, const Job &job, int place, QByteArray frame);
    // `running` was answered: its place made progress, and the requests it overtook are marked.
    void answered(QNetworkReply *reply, const Running &running);
    // Writes bytes of its frame that `running` brought, within its span, into the frame.
    void take(Running &running, QByteArrayView fresh);
    // The part of a running job that has not come yet.
    static Job rest(const Running &running);
    // The chunks of the pack `job` fetched that the cache still lacks, asked alone from now on;
    // the pack's other spans end.
    void askAlone(const Job &job);
    void startNext();
    void start(const Job &job, int place);
    void replied(QNetworkReply *reply, const Job &job, int place, QByteArray chunkFrame);
    // Ends `job` once its frame was checked and unpacked.
    void checked(const Job &job, int place, const QString &problem, bool hashMismatch);
    // Job's attempt at `place` failed: it goes on as the pool says, or the fetch ends.
    void failed(const Job &job, int place, const FetchFailure &failure);
    void fail(const FetchFailure &failure);
    QList<int> busyPlaces() const;
    // Ends the running requests of `place`; the jobs they carried.
    QList<Job> withdraw(int place);
    // A second has passed; `tooSlow` were dropped, and their chunks go elsewhere.
    void measured(const QList<int> &tooSlow);
    // Ends the connections of `place`, which may hang, and its running requests; the jobs taken.
    QList<Job> reconnect(int place);
    // `place` brought nothing for the read time-out: its requests fail, and its connections go.
    void stalled(int place);
    // Requests Qt lost are asked again, over new connections.
    void askLostAgain(qint64 nowMs);
    // Ends watching `at`'s request, and abandons its reply unless told not to; `at` moves on.
    Running release(QHash<QNetworkReply *, Running>::iterator &at, bool abandon = true);
    void end();

    QString m_store;
    Mirrors *m_mirrors = nullptr;
    Mirrors m_lone; // the places without mirrors: the store's address alone
    std::optional<SourcePool> m_pool;
    ChunkCache m_cache;
    PlaceConnections m_connections{this};
    std::optional<RequestsAtOnce> m_atOnce;
    QElapsedTimer m_clock;
    std::optional<RequestWatch> m_watch;
    int m_requests = 0;
    PoolRound *m_round = nullptr;
    PoolWork<Job> m_work{this, [this] {
        if (m_failure)
            return end();
        startNext();
    }};
    struct Running
    {
        Job job;
        int place = 0;
        quint64 id = 0;           // the requests of a fetch() are numbered as they are made
        QNetworkAccessManager *network = nullptr; // whose connection carries it
        qint64 madeMs = 0;        // when the request was made
        qint64 at = 0;            // a pack's span: the next byte of its frame to come
        qint64 bodyAt = -1;       // the place in the frame of the body's next byte, once answered
        QByteArray chunkFrame = {}; // a chunk's frame as it comes
    };
    quint64 m_made = 0;
    QHash<QNetworkReply *, Running> m_running;
    int m_checking = 0;
    int m_checkingPacks = 0;
    int m_heldPacks = 0;      // packs whose frames are allocated: fetched, or being unpacked
    QSet<int> m_wholeOnly;    // places that answered a range request with the whole file
    QThreadPool m_packUnpacker;
    qint64 m_received = 0;
    std::optional<FetchFailure> m_failure;
    bool m_ended = false;
};
