/*
 * Chooses the next step for one file's transfers from counts kept per place, while Mirrors holds
 * which places remain. failed() tests its cases in a fixed order, from a refusal through a switch
 * to waiting or retrying at the last place. served() collects the bytes that measure() turns into
 * speeds, and begin() sets the clock measure() counts from.
 */
#include "core/net/SourcePool.h"

#include "core/net/FetchFailure.h"
#include "core/net/Mirrors.h"

#include <QRandomGenerator>

#include <algorithm>
#include <utility>

using namespace Qt::StringLiterals;

SourcePool::SourcePool(Mirrors &places, const QString &url, Policy policy)
    : m_places(places)
    , m_url(url)
    , m_policy(std::move(policy))
{
}

QList<int> SourcePool::usable() const
{
    return m_places.usableFor(m_url);
}

QString SourcePool::address(int place) const
{
    return m_places.address(place, m_url);
}

SourcePool::Next SourcePool::failed(int place, const FetchFailure &failure, int attempt)
{
    using Action = Next::Action;
    if (failure.endsTheRun())
        return {};
    const bool damaged = failure.kind() == FetchFailure::Kind::Damaged;
    const QList<int> places = usable();
    // Its other requests may fail after it was dropped: they go on elsewhere, unsaid.
    if (!places.contains(place))
        return {Action::Switch, places.constFirst(), 0, damaged};
    if (failure.kind() == FetchFailure::Kind::Refused && ++m_refusals[place] <= refusalsInARow)
        return {Action::Again, place};
    // Tried before the busy case, so a busy place is waited for only when no other can take over;
    // a negative result means none can.
    if (const int next = m_places.drop(place, m_url, failure.placeText()); next >= 0)
        return {Action::Switch, next, 0, damaged};
    // The limit on the wait is tested first, so a wait that is too long does not add to the count.
    if (failure.isBusy() && failure.retryAfterMs() <= longestBusyWaitMs && ++m_busy[place] <= busyInARow)
        return {Action::Wait, place,
                jittered(std::max<qint64>({failure.retryAfterMs(), pauseAfter(m_busy[place]), shortestBusyWaitMs}))};
    // With damagedAttempts at 2, attempt 1 is asked again without a pause and attempt 2 gives up.
    if (damaged)
        return attempt < m_policy.damagedAttempts ? Next{Action::Retry, place, 0, true} : Next{};
    if (!failure.isTransient() || attempt >= m_policy.attempts)
        return {};
    return {Action::Retry, place, jittered(pauseAfter(attempt))};
}

int SourcePool::pauseAfter(int attempt) const
{
    // With pauses of 500 and 2000 ms, attempts 1, 2 and 3 give 500, 2000 and 2000.
    return m_policy.pauses.isEmpty() ? 0 : m_policy.pauses.value(attempt - 1, m_policy.pauses.last());
}

int SourcePool::jittered(qint64 ms) const
{
    const double fraction = m_policy.jitter ? m_policy.jitter() : QRandomGenerator::global()->generateDouble();
    // Only ever adds, so a host is not asked before the wait it named: 1000 ms becomes 1000 to
    // 1499.
    return int(ms + qint64(fraction * double(ms / 2)));
}

bool SourcePool::drop(int place, const QString &placeText)
{
    return !usable().contains(place) || m_places.drop(place, m_url, placeText) >= 0;
}

void SourcePool::served(int place, qint64 bytes)
{
    if (bytes > 0) {
        m_refusals.remove(place);
        m_busy.remove(place);
    }
    m_speeds[place].bytes += bytes;
    m_speeds[place].servedSinceMeasured = true;
    m_places.served(place, bytes);
}

void SourcePool::begin(qint64 nowMs)
{
    m_speeds.clear();
    m_lastMs = nowMs;
}

QList<int> SourcePool::measure(const QList<int> &busy, qint64 nowMs)
{
    const qint64 passed = std::max<qint64>(nowMs - m_lastMs, 0);
    m_lastMs = nowMs;
    // A place that brought bytes had work, though it may have none left now.
    QList<int> working = busy;
    for (auto place = m_speeds.begin(); place != m_speeds.end(); ++place) {
        // Reads and clears the mark at once, so bytes count as work for one interval only.
        if (std::exchange(place->servedSinceMeasured, false))
            working.append(place.key());
    }
    // A place both busy now and marked as having served would otherwise be charged the interval
    // twice and look half as fast.
    std::sort(working.begin(), working.end());
    working.erase(std::unique(working.begin(), working.end()), working.end());
    for (const int place : std::as_const(working))
        m_speeds[place].busyMs += passed;
    double fastest = 0;
    for (auto place = m_speeds.cbegin(); place != m_speeds.cend(); ++place)
        fastest = std::max(fastest, speed(place.key()));
    QList<int> dropped;
    for (const int place : std::as_const(working)) {
        // At a fastest speed of 1000 bytes per second, 249 is too slow and 250 stays. The drop
        // comes last because it changes the places.
        if (m_speeds[place].busyMs >= judgedAfterMs && speed(place) * 4 < fastest
            && usable().contains(place) && m_places.drop(place, m_url, u"is too slow"_s) >= 0)
            dropped.append(place);
    }
    return dropped;
}

double SourcePool::speed(int place) const
{
    const Speed counted = m_speeds.value(place);
    // Bytes that arrive before the first measured interval give no speed yet, which also avoids
    // dividing by zero.
    return counted.busyMs > 0 ? double(counted.bytes) * 1000.0 / double(counted.busyMs) : 0.0;
}
