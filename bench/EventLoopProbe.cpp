/*
 * Measures an event loop's stalls by how late a repeating timer ticks, and reads the process's
 * peak memory from the system.
 */
#include "bench/EventLoopProbe.h"

#include <sys/resource.h>

#include <algorithm>

EventLoopProbe::EventLoopProbe()
{
    m_ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_ticker, &QTimer::timeout, &m_ticker, [this] {
        // restart() gives the time since the last tick and begins the next measurement: a tick
        // after 25 ms is a stall of 20.
        const qint64 stall = m_sinceTick.restart() - tickMs;
        m_longestStallMs = std::max(m_longestStallMs, stall);
        if (m_stalled && stall >= m_reportedMs)
            m_stalled(stall);
    });
    m_ticker.start(tickMs);
    m_sinceTick.start();
}

void EventLoopProbe::reportStalls(qint64 leastMs, std::function<void(qint64 ms)> stalled)
{
    m_reportedMs = leastMs;
    m_stalled = std::move(stalled);
}

double peakResidentMb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0; // Linux gives kilobytes
}
