/*
 * Turns the pool's answer to a failure into a loop's next step: stop, go on at once, or wait
 * first. await() asks the pool, works out the attempt number, tells the user through the callback
 * that telling() builds, and only then pauses.
 */
#include "core/net/PoolAnswer.h"

#include "core/Wait.h"
#include "core/net/FetchFailure.h"

using namespace Qt::StringLiterals;

namespace PoolAnswer {

int attemptAfter(const SourcePool::Next &next, int attempt)
{
    return next.action == SourcePool::Next::Action::Retry ? attempt + 1 : attempt;
}

bool pauses(const SourcePool::Next &next)
{
    return next.action == SourcePool::Next::Action::Retry || next.action == SourcePool::Next::Action::Wait;
}

std::optional<SourcePool::Next> await(SourcePool &pool, int place, const FetchFailure &failure, int &attempt,
                                      Pause &pause,
                                      const std::function<void(const SourcePool::Next &, int)> &beforePause)
{
    const SourcePool::Next next = pool.failed(place, failure, attempt);
    if (next.action == SourcePool::Next::Action::GiveUp)
        return next;
    // Counted before the callback runs, so the user hears the attempt to come: a retry after
    // attempt 1 is told as 2, while a busy wait leaves it at 1.
    attempt = attemptAfter(next, attempt);
    if (!pauses(next))
        return next;
    if (beforePause)
        beforePause(next, attempt);
    if (next.pauseMs > 0 && !pause.wait(next.pauseMs))
        return std::nullopt;
    return next;
}

QString busyText(int waitMs)
{
    // Rounded up to whole seconds: 1000 ms shows as 1 s, 1001 ms as 2 s.
    return u"The server is busy; trying again in %1 s..."_s.arg((waitMs + 999) / 1000);
}

std::function<void(const SourcePool::Next &, int)> telling(std::function<void(const QString &)> busy,
                                                           std::function<void(int)> retrying)
{
    return [busy = std::move(busy), retrying = std::move(retrying)](const SourcePool::Next &next, int attempt) {
        if (next.action == SourcePool::Next::Action::Wait) {
            if (busy)
                busy(busyText(next.pauseMs));
        } else if (retrying) {
            retrying(attempt);
        }
    };
}

} // namespace PoolAnswer
