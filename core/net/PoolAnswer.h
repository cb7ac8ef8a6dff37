#pragma once

#include "core/net/SourcePool.h"

#include <QObject>
#include <QTimer>

#include <deque>
#include <functional>
#include <optional>

class FetchFailure;
class Pause;

// What every loop that fetches does with the SourcePool's answer to a failure, written once: it
// gives up, goes on at once (a switch, or a connection that ended before the work began: no
// attempt of the work's), or waits out the pause and counts an attempt. The whole answer goes
// with the work to where its next request is made, which reads from it whatever the pool says
// of that request.
namespace PoolAnswer {

// The attempt the work is after `next`.
int attemptAfter(const SourcePool::Next &next, int attempt);
// Whether the work waits before it is asked again: a retry, or a busy host's wait.
bool pauses(const SourcePool::Next &next);

// For a loop that asks one place at a time: the pool's answer (GiveUp: the work's failure is its
// own), returned once its pause has passed in `pause`; nothing when the pause was cut short (a
// cancel, or the program quitting). `attempt` becomes the attempt the work goes on as.
// `beforePause` hears the answer and that attempt before a pause, to tell the user.
std::optional<SourcePool::Next> await(SourcePool &pool, int place, const FetchFailure &failure,
                                      int &attempt, Pause &pause,
                                      const std::function<void(const SourcePool::Next &, int attempt)> &beforePause = {});

// "The server is busy; trying again in 30 s..."
QString busyText(int waitMs);
// A `beforePause` for await() that tells a busy host's wait to `busy`, in busyText()'s words,
// and any other pause to `retrying`, with the attempt the work goes on as. Either may be empty.
std::function<void(const SourcePool::Next &, int attempt)> telling(std::function<void(const QString &text)> busy,
                                                                   std::function<void(int attempt)> retrying = {});

} // namespace PoolAnswer

// The work a loop that asks several places at once has still to ask, and the pool's answers to
// its failures. `Work` has `int attempt` and `SourcePool::Next answer`.
//
// Work asked again goes to the front: it was begun already, so the bytes before it wait for it
// (a part's checked prefix, a pack's frame held in memory), and a retry left at the back would
// make itself the last work of the run, where nothing else hides its pause.
template <typename Work>
class PoolWork
{
public:
    // `context` runs the pauses' timers; `resumed` is called once a pause has ended.
    PoolWork(QObject *context, std::function<void()> resumed)
        : m_context(context)
        , m_resumed(std::move(resumed))
    {
    }

    std::deque<Work> &waiting() { return m_waiting; }
    bool idle() const { return m_waiting.empty() && m_pausing == 0; }
    int pausing() const { return m_pausing; }
    // Forgets the waiting work and the pauses under way.
    void clear()
    {
        m_waiting.clear();
        m_pausing = 0;
        ++m_generation;
    }

    // `work` failed at `place`: false when it is given up. On a switch, `withdraw` ends the other
    // requests of the place dropped (they go on elsewhere, and are put back through it).
    bool failed(SourcePool &pool, int place, const FetchFailure &failure, Work work,
                const std::function<void(int place)> &withdraw)
    {
        const SourcePool::Next next = pool.failed(place, failure, work.attempt);
        if (next.action == SourcePool::Next::Action::GiveUp)
            return false;
        if (next.action == SourcePool::Next::Action::Switch && withdraw)
            withdraw(place);
        work.attempt = PoolAnswer::attemptAfter(next, work.attempt);
        work.answer = next;
        if (!PoolAnswer::pauses(next)) {
            m_waiting.push_front(std::move(work));
            return true;
        }
        ++m_pausing;
        QTimer::singleShot(next.pauseMs, m_context, [this, work, generation = m_generation] {
            if (generation != m_generation)
                return;
            --m_pausing;
            m_waiting.push_front(work);
            m_resumed();
        });
        return true;
    }

private:
    QObject *m_context;
    std::function<void()> m_resumed;
    std::deque<Work> m_waiting;
    int m_pausing = 0;
    quint64 m_generation = 0;
};
