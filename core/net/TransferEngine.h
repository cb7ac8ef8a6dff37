#pragma once

#include "core/Cancellable.h"
#include "core/Wait.h"
#include "core/net/FetchDefaults.h"
#include "core/net/FetchFailure.h"
#include "core/net/PoolAnswer.h"
#include "core/net/RequestWatch.h"
#include "core/net/SourcePool.h"
#include "core/net/TransferSink.h"
#include "core/net/Transport.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>

#include <deque>
#include <functional>
#include <optional>

// A span [first, end) of one of a sink's items, to be fetched.
struct TransferWork
{
    int item = 0;
    qint64 first = 0;
    qint64 end = 0;
    int attempt = 1;
    SourcePool::Next answer = {}; // the pool's, when it is asked again
    bool fromOne = false; // one place sends it all: no other takes a part of it over
};

// Fetches spans of a sink's items (a file's segments, chunks, packs) from the places of a
// SourcePool at once, over a Transport; only what an item is and where its bytes go is the
// sink's. Each place has the requests Settings::atOnce gives it, the least busy place taking the
// next work; once none waits, an idle place takes over the far end of the span that would end
// last at the speed of its place, so that both ends are reached together.
//
// The pool decides after a failure (see PoolWork): what a place dropped still had under way goes
// on elsewhere at once, from where it reached; work asked again goes first. A place that brings
// nothing for the read time-out while it has requests (connections that hang) fails them all and
// is asked again over new connections; a request its connection never sent (RequestWatch) is
// asked again over a new one, as is what a host refused as it closed its connection (an HTTP/2
// GOAWAY). Damaged bytes the sink finds are fetched again: from another place when one place
// sent them, else whole from one, past the caches between.
class TransferEngine : public QObject, public Cancellable
{
    Q_OBJECT

public:
    struct Settings
    {
        int readTimeoutMs = FetchDefaults::readTimeoutMs;
        int lostAfterMs = FetchDefaults::lostAfterMs;
        int mostPlaces = 64;              // places asked at once
        qint64 readBuffer = 2 << 20;      // bytes the transport may hold for one request
        qint64 readPiece = 1 << 20;       // bytes handed to the sink at a time
        std::function<int(int place)> atOnce = {}; // requests at once at a place; none: one
        std::function<bool(int place)> pipelined = {};
    };
    // Milliseconds, any origin.
    using Clock = std::function<qint64()>;

    TransferEngine(Transport &transport, TransferSink &sink, Settings settings, QObject *parent = nullptr);
    ~TransferEngine() override;

    // Fetches `work` from the places of `pool`, handling events until all of it is in the sink
    // (nothing) or the transfer failed: Cancelled after cancel(), Quitting when the program
    // quits, or why the places could not serve it.
    std::optional<FetchFailure> run(SourcePool &pool, std::deque<TransferWork> work);
    // The steps of run(), for a caller that drives the clock: begin(), then tick() once a second
    // until ended().
    void begin(SourcePool &pool, std::deque<TransferWork> work, Clock clock);
    void tick();
    bool ended() const { return m_ended; }
    const std::optional<FetchFailure> &failure() const { return m_failure; }
    void cancel() override;

    // The sink's calls. It has room again, or ended work: what waits is read, more starts.
    void resume();
    // Bytes of `work` were damaged; `senders`, the places that sent them (-1 for none this run).
    void damaged(TransferWork work, const QSet<int> &senders, const FetchFailure &failure);
    // `item` is no longer fetched, `instead` is (see TransferSink::replaceFailed()).
    void replace(int item, const QList<TransferWork> &instead);
    // The transfer ends with `failure`.
    void fail(const FetchFailure &failure);

    // The requests of this run, those asked again included, but for those a host refused as it
    // closed their connection and those it never got.
    int requests() const { return m_requests; }

signals:
    // Once a second while `host` has sent nothing for `seconds` (at least a few) though it has
    // requests.
    void silent(const QString &host, int seconds);

private:
    struct Running
    {
        TransferWork work;
        TransferSink::Item item; // of the work's item, asked of the sink once
        int place = 0;
        qint64 madeMs = 0;
        qint64 at = 0;      // the next byte of the item to come
        qint64 bodyAt = -1; // the place in the item of the body's next byte, once answered

        // Every byte of its span has come.
        bool spanCame() const { return item.ranged && at == work.end; }
    };
    using RunningAt = QHash<quint64, Running>::iterator;

    void startMore();
    std::optional<TransferWork> takeNext();
    bool takeOver(int place);
    void start(const TransferWork &work, int place);
    // Reads what the request brought into the sink; false once the request has ended.
    bool arrived(quint64 request);
    // Hands what `found` brought within its span to the sink; false once it ended the request.
    bool take(RunningAt found, QByteArray data);
    // Whether the head of `running`'s answer lets its body be read; ends it when it does not.
    bool headAccepted(RunningAt at);
    void finished(quint64 request);
    void failed(const TransferWork &work, int place, const FetchFailure &failure);
    // The part of `running`'s work that has not come.
    TransferWork rest(const Running &running) const;
    Running release(RunningAt &at, bool endRequest = true);
    // Ends the requests of `place`; the rest of their work.
    QList<TransferWork> withdraw(int place);
    // `work` goes on before what waits, in its order.
    void askFirst(const QList<TransferWork> &work);
    // Ends the connections of `place`, which may hang, and its requests; the work they carried.
    QList<TransferWork> reconnect(int place);
    void measured(const QList<int> &tooSlow);
    void askLostAgain();
    QHash<int, int> busy() const;
    int atOnce(int place) const;
    void endIfDone();

    Transport &m_transport;
    TransferSink &m_sink;
    Settings m_settings;
    SourcePool *m_pool = nullptr;
    Clock m_clock;
    std::optional<RequestWatch> m_watch;
    PoolWork<TransferWork> m_work{this, [this] { resume(); }};
    QHash<quint64, Running> m_running;
    QSet<int> m_wholeOnly; // places that answered a span with the whole item
    QSet<int> m_replaced;
    int m_requests = 0;
    std::optional<FetchFailure> m_failure;
    bool m_ended = true;
    LocalWait *m_waiting = nullptr;
};
