#include "bench/EventLoopProbe.h"

#include <sys/resource.h>

#include <algorithm>

EventLoopProbe::EventLoopProbe()
{
    m_ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_ticker, &QTimer::timeout, &m_ticker, [this] {
        m_longestStallMs = std::max(m_longestStallMs, m_sinceTick.restart() - tickMs);
    });
    m_ticker.start(tickMs);
    m_sinceTick.start();
}

double peakResidentMb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0; // Linux gives kilobytes
}
