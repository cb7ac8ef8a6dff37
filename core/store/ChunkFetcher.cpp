/*
 * Moves packs and single chunks from a store into the chunk cache by acting as the sink of a
 * TransferEngine. fetch() numbers each as an item, its index in m_items, so that list only grows
 * while a fetch runs. The engine calls back to ask whether an item may start, to allocate its
 * frame and to fill it. A finished frame goes through whole() or unpackIfWhole() to unpackOn(),
 * and the worker's result comes back queued to checked(), which reports the chunks stored, has the
 * frame fetched again or fails the fetch, and wakes the engine.
 */
#include "core/store/ChunkFetcher.h"

#include "core/store/FrameUnpack.h"
#include "core/store/StoreLayout.h"

#include <QDir>
#include <QFileInfo>
#include <QThreadPool>

using namespace Qt::StringLiterals;

QString ChunkFetcher::kindOf(const Wanted &wanted)
{
    return wanted.pack ? u"pack"_s : u"chunk"_s;
}

QString ChunkFetcher::named(const Wanted &wanted)
{
    const QByteArray &hash = wanted.pack ? wanted.pack->pack.hash : wanted.chunk.hash;
    return kindOf(wanted) + u' ' + QString::fromLatin1(hash.toHex());
}

qint64 ChunkFetcher::storedSize(const Wanted &wanted)
{
    return wanted.pack ? wanted.pack->pack.storedSize : wanted.chunk.storedSize;
}

ChunkFetcher::ChunkFetcher(const QString &store, const ChunkCache &cache, QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_cache(cache)
{
    m_packUnpacker.setMaxThreadCount(1);
}

ChunkFetcher::~ChunkFetcher()
{
    cancel();
    // The workers post their results to this object: none may still be running when it goes.
    QThreadPool::globalInstance()->waitForDone();
    m_packUnpacker.waitForDone();
}

std::optional<FetchFailure> ChunkFetcher::fetch(const QList<ChunkRef> &chunks,
                                                const QList<PackToFetch> &packs)
{
    m_items.clear();
    std::deque<TransferWork> work;
    for (const PackToFetch &pack : packs)
        work.push_back(add({{}, std::make_shared<PackFrame>(pack)}));
    for (const ChunkRef &chunk : chunks)
        work.push_back(add({chunk, nullptr}));
    // A fetch that failed or was cancelled may have ended with frames still counted; starting from
    // its count would hold back packs in this one.
    m_heldPacks = 0;
    m_received = 0;
    m_requests = 0;
    // What the places' answers showed holds for the fetches after.
    if (!m_atOnce)
        m_atOnce.emplace(RequestsAtOnce::Settings{Parallel, DistantMs, SlowAnswersOfDistant, ParallelPipelined,
                                                  ParallelOverHttp2});
    if (work.empty())
        return std::nullopt;
    m_pool.emplace(m_mirrors ? *m_mirrors : m_lone, m_store, Policy);
    TransferEngine engine(m_transport, *this,
                          {.readTimeoutMs = ReadTimeout,
                           .lostAfterMs = LostAfter,
                           .readBuffer = ReplyBuffer,
                           .readPiece = ReplyBuffer,
                           .atOnce = [this](int place) { return m_atOnce->at(place); },
                           .pipelined = [this](int place) { return m_atOnce->pipelined(place); }});
    connect(&engine, &TransferEngine::silent, this, &ChunkFetcher::silent);
    m_engine = &engine;
    const std::optional<FetchFailure> failure = engine.run(*m_pool, std::move(work));
    // Once the application quits no later loop would run: nothing may go on writing.
    QThreadPool::globalInstance()->waitForDone();
    m_packUnpacker.waitForDone();
    m_engine = nullptr;
    m_requests = engine.requests();
    return failure;
}

void ChunkFetcher::cancel()
{
    if (m_engine)
        m_engine->cancel();
}

// The number is the item's index: with three items present the new one becomes 3, and its work
// covers bytes 0 to its stored size.
TransferWork ChunkFetcher::add(Wanted wanted)
{
    const qint64 size = storedSize(wanted);
    m_items.append(std::move(wanted));
    return {int(m_items.size() - 1), 0, size};
}

TransferSink::Item ChunkFetcher::item(int item) const
{
    const Wanted &wanted = m_items.at(item);
    return {.path = wanted.pack ? StoreLayout::packPath(wanted.pack->pack.hash) : StoreLayout::chunkPath(wanted.chunk.hash),
            .size = storedSize(wanted),
            .ranged = bool(wanted.pack),
            .leastSpan = LeastSpan,
            .passOverWhole = true};
}

bool ChunkFetcher::mayStart(int item) const
{
    // A pack not yet begun waits while as many as may be are fetched or held.
    const PackFrame *pack = m_items.at(item).pack.get();
    // With the defaults of 2 and 4, one usable place gives 2 packs, three give 3 and six give 4.
    // The inner max keeps the bounds in order when PacksAtOnce is set above MostPacks, which
    // std::clamp requires.
    const int packsHeld = std::clamp(int(m_pool->usable().size()), PacksAtOnce, std::max(PacksAtOnce, MostPacks));
    // A pack whose frame is allocated already has its slot, so its further spans and retries may
    // start even when the limit is reached.
    return !pack || !pack->bytes.isNull() || m_heldPacks < packsHeld;
}

void ChunkFetcher::starting(int item)
{
    Wanted &wanted = m_items[item];
    if (!wanted.pack) {
        wanted.chunkFrame = QByteArray(storedSize(wanted), Qt::Uninitialized);
    } else if (wanted.pack->bytes.isNull()) {
        // Allocated and counted once per pack, however many spans start: a second buffer would
        // lose what the first spans wrote, and a second count would never be taken back.
        wanted.pack->bytes = QByteArray(storedSize(wanted), Qt::Uninitialized);
        ++m_heldPacks;
    }
}

void ChunkFetcher::write(int item, qint64 at, QByteArray bytes, int place)
{
    Wanted &wanted = m_items[item];
    QByteArray &frame = wanted.pack ? wanted.pack->bytes : wanted.chunkFrame;
    // The bytes must fit into the frame that starting() allocated. A worker may share that buffer;
    // begin() then detaches it, so the worker's copy stays as it was.
    std::copy(bytes.cbegin(), bytes.cend(), frame.begin() + at);
    if (wanted.pack) {
        // Counts bytes, not positions: a part that will be sent again must first be taken off by
        // discard(), or the sum reaches the stored size while the frame still has gaps.
        wanted.pack->arrived += bytes.size();
        wanted.pack->senders.insert(place);
    }
    m_received += bytes.size();
    // Never lowered within a fetch: bytes discarded or fetched again count anew, so the sum can
    // exceed the stored sizes together.
    emit received(m_received);
}

void ChunkFetcher::discard(int item, qint64 first, qint64 end)
{
    if (const std::shared_ptr<PackFrame> &pack = m_items.at(item).pack)
        pack->arrived -= end - first;
}

void ChunkFetcher::spanEnded(int item)
{
    unpackIfWhole(item);
}

void ChunkFetcher::whole(const TransferWork &work, int place, qint64 size)
{
    QByteArray frame = std::exchange(m_items[work.item].chunkFrame, {});
    // The buffer was allocated uninitialised at the declared size; a shorter reply must not pass
    // its unwritten tail on to the unpacker.
    frame.truncate(size);
    unpackOn(*QThreadPool::globalInstance(), work, place, std::move(frame));
}

void ChunkFetcher::answered(int place, bool http2, int item, qint64 tookMs)
{
    // A pack's duration says more about its size than about the round trips, so -1 is passed in
    // place of a time.
    m_atOnce->answered(place, http2, m_items.at(item).pack ? -1 : tookMs);
}

FetchFailure ChunkFetcher::tooLarge(int item) const
{
    const Wanted &wanted = m_items.at(item);
    return FetchFailure::damaged(u"sent a %1 larger than the index declares"_s.arg(kindOf(wanted)),
                                 u"the store's %1 is larger than the index declares"_s.arg(named(wanted)));
}

FetchFailure ChunkFetcher::told(int item, const FetchFailure &failure) const
{
    const QString name = named(m_items.at(item));
    if (failure.isMissing())
        return failure.retold(u"the store has no %1"_s.arg(name));
    return failure.retold(u"the %1 could not be fetched: %2"_s.arg(name, failure.message()));
}

bool ChunkFetcher::replaceFailed(int item)
{
    // A host may hold the chunks without the packs (a store copied by an older tool, say); where
    // a chunk would end the fetch, a pack's chunks are asked alone: if the places fail at them
    // too, the chunks say so.
    const std::shared_ptr<PackFrame> pack = m_items.at(item).pack;
    if (!pack)
        return false;
    // Several spans of one pack can fail; only the first queues its chunks, the later ones count
    // as handled.
    if (pack->dropped)
        return true;
    pack->dropped = true;
    // Only a pack that had started holds a slot to give back.
    if (!pack->bytes.isNull()) {
        pack->bytes = {};
        --m_heldPacks;
    }
    QList<TransferWork> alone;
    for (const ChunkRef &chunk : std::as_const(pack->pack.chunks)) {
        if (pack->wanted.contains(chunk.hash) && !QFileInfo::exists(m_cache.path(chunk.hash)))
            alone.append(add({chunk, nullptr}));
    }
    m_engine->replace(item, alone);
    return true;
}

void ChunkFetcher::unpackIfWhole(int item)
{
    const std::shared_ptr<PackFrame> pack = m_items.at(item).pack;
    // Called as each span ends; the checking flag keeps a whole frame from being handed to a
    // worker twice.
    if (pack->dropped || pack->checking || pack->arrived < pack->pack.storedSize)
        return;
    pack->checking = true;
    // The place that answers for the frame, where one alone sent it.
    const int sender = pack->senders.size() == 1 ? *pack->senders.cbegin() : -1;
    // Damaged frames are counted by pack, whichever spans brought them.
    unpackOn(m_packUnpacker, {item, 0, pack->pack.storedSize, ++pack->checks}, sender, pack->bytes);
}

void ChunkFetcher::unpackOn(QThreadPool &workers, const TransferWork &work, int place, QByteArray frame)
{
    // Raised before the worker starts and lowered in checked(), so the engine, which reads it
    // through checking() and pending(), sees the frame as unfinished until its result is handled.
    ++m_checking;
    ChunkFetcher *fetcher = this; // outlives the workers: see the destructor
    const ChunkCache cache = m_cache;
    const Wanted &wanted = m_items.at(work.item);
    // The worker gets its own copies and a share in the pack, as m_items may grow meanwhile.
    workers.start([fetcher, cache, work, place, pack = wanted.pack, chunk = wanted.chunk, frame = std::move(frame)] {
        const FrameUnpack::Result result = pack ? FrameUnpack::pack(*pack, cache, frame)
                                                : FrameUnpack::chunk(chunk, cache, frame);
        // Queued, so checked() runs in the fetcher's thread and the counters need no lock.
        QMetaObject::invokeMethod(fetcher, [fetcher, work, place, result] {
            fetcher->checked(work, place, result.failure ? result.failure->systemText() : QString(), result.damaged);
        }, Qt::QueuedConnection);
    });
}

void ChunkFetcher::checked(const TransferWork &work, int place, const QString &problem, bool hashMismatch)
{
    // Lowered before the early return, as a result can arrive after its fetch has ended.
    --m_checking;
    if (!m_engine)
        return; // the fetch has ended
    const Wanted &wanted = m_items.at(work.item);
    if (wanted.pack)
        wanted.pack->checking = false;
    if (m_engine->failure())
        return m_engine->resume();
    if (hashMismatch) {
        if (wanted.pack) {
            // The frame and its slot are kept for the next attempt, but the count starts again
            // from zero, or the first span to end would pass for a whole frame.
            wanted.pack->arrived = 0;
            wanted.pack->senders.clear();
        }
        return m_engine->damaged(work, {place},
                                 FetchFailure::damaged(u"sent a damaged %1"_s.arg(kindOf(wanted)),
                                                       u"the store's %1 does not match its hash, twice"_s.arg(named(wanted))));
    }
    if (!problem.isEmpty())
        return m_engine->fail(FetchFailure(FetchFailure::Kind::Local,
                                           u"%1 could not be written to %2: %3"_s.arg(
                                               (wanted.pack ? u"A chunk of the "_s : u"the "_s) + named(wanted),
                                               QDir::toNativeSeparators(m_cache.folder()), problem)));
    // The slot is freed before resume(), so that a pack waiting in mayStart() can begin.
    if (wanted.pack) {
        wanted.pack->bytes = {};
        --m_heldPacks;
    }
    emit stored(wanted.pack ? wanted.pack->wanted.values() : QList<QByteArray>{wanted.chunk.hash});
    m_engine->resume();
}
