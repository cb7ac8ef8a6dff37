#pragma once

#include "core/Cancellable.h"
#include "core/net/FetchDefaults.h"
#include "core/net/FetchFailure.h"
#include "core/net/Mirrors.h"
#include "core/net/HttpTransport.h"
#include "core/net/SourcePool.h"
#include "core/net/TransferEngine.h"
#include "core/store/ChunkCache.h"
#include "core/store/RequestsAtOnce.h"
#include "core/store/SyncPlan.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QThreadPool>

#include <memory>
#include <optional>

class QNetworkAccessManager;

// Fetches chunks of a store over HTTP into the chunk cache, several at a time over kept-alive
// connections: a few over HTTP/1.1, where Qt opens up to six connections to a host, more and
// pipelined (sent before the one ahead is answered) once a place answers slowly enough for its
// round trips to count, and many once a place has answered over HTTP/2 (https hosts offer it),
// where they share one connection and only many keep a distant line full. Each chunk's frame is
// read up to the size the index gives it and no further, and unpacked and checked against its
// hash on a worker thread. A TransferEngine makes the requests; the calling thread only moves
// bytes and waits in a local event loop.
//
// With mirrors, every place that holds the store gets Parallel requests at once, each taking the
// next chunk as it is done, so the faster places serve more. A SourcePool decides about the
// places: one that fails a chunk (no answer, an error status, a frame too large or not matching
// its hash) or is far too slow is dropped while another remains, and the chunk is asked of the
// others; at the last place left a chunk is asked again after a broken transfer, and once more
// after damaged bytes.
//
// A pack is fetched as a chunk is, its frame checked against its hash before its chunks are
// unpacked into the cache. Its frame is fetched in spans: a request that fails goes on where it
// reached with a range request, and a place left idle takes over the far end of the span that
// would end last, so that several places share the last packs. A frame whose spans came from
// several places and that does not match its hash is fetched again, whole, from one. A pack that
// a host lacks, or that fails where a chunk would end the fetch, is not needed: its chunks are
// asked alone.
class ChunkFetcher : public QObject, public Cancellable, private TransferSink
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
    // Bytes: the far end of a span is taken over only when both parts are at least this large.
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
    void shareConnections(QNetworkAccessManager *network) { m_transport.shareConnections(network); }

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
        bool checking = false; // whole, and being checked: the span that ends after it adds nothing
        bool dropped = false; // its chunks are asked alone
    };
    // A chunk or a pack: the engine's items are numbered in m_items.
    struct Wanted
    {
        ChunkRef chunk;                   // when no pack
        std::shared_ptr<PackFrame> pack;
        QByteArray chunkFrame = {};       // a chunk's frame as it comes
    };

    Item item(int item) const override;
    bool mayStart(int item) const override;
    void starting(int item) override;
    void write(int item, qint64 at, QByteArray bytes, int place) override;
    void discard(int item, qint64 first, qint64 end) override;
    void spanEnded(int item) override;
    void whole(const TransferWork &work, int place, qint64 size) override;
    void answered(int place, bool http2, int item, qint64 tookMs) override;
    FetchFailure tooLarge(int item) const override;
    FetchFailure told(int item, const FetchFailure &failure) const override;
    bool replaceFailed(int item) override;
    int checking() const override { return m_checking; }
    int pending() const override { return m_checking; }

    // The work of fetching `wanted` whole, numbered as the next item.
    TransferWork add(Wanted wanted);
    // "chunk", "pack"
    static QString kindOf(const Wanted &wanted);
    // "chunk abcd...", "pack abcd..."
    static QString named(const Wanted &wanted);
    static qint64 storedSize(const Wanted &wanted);
    // Once the whole frame of `pack` is here, it is checked and unpacked on a worker thread.
    void unpackIfWhole(int item);
    // Checks and unpacks `frame` on one of `workers`; checked() follows. `place`: the one that
    // answers for the frame, -1 for several.
    void unpackOn(QThreadPool &workers, const TransferWork &work, int place, QByteArray frame);
    // Ends `work` once its frame was checked and unpacked.
    void checked(const TransferWork &work, int place, const QString &problem, bool hashMismatch);

    QString m_store;
    Mirrors *m_mirrors = nullptr;
    Mirrors m_lone; // the places without mirrors: the store's address alone
    std::optional<SourcePool> m_pool;
    ChunkCache m_cache;
    HttpTransport m_transport;
    TransferEngine *m_engine = nullptr;
    std::optional<RequestsAtOnce> m_atOnce;
    QList<Wanted> m_items;
    int m_requests = 0;
    int m_checking = 0;
    int m_heldPacks = 0;      // packs whose frames are allocated: fetched, or being unpacked
    QThreadPool m_packUnpacker;
    qint64 m_received = 0;
};
