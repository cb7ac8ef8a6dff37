#pragma once

#include <QElapsedTimer>
#include <QTimer>

#include <functional>

// Shows how long the thread's event loop stood still: how late a 5 ms timer fired at worst
// since construction. The updater's transfers wait in local event loops, so the figure covers
// them as it covers the window's own loop.
class EventLoopProbe
{
public:
    EventLoopProbe();

    qint64 longestStallMs() const { return m_longestStallMs; }
    // `stalled` is told of each stall of at least `leastMs`, as it ends.
    void reportStalls(qint64 leastMs, std::function<void(qint64 ms)> stalled);

private:
    static constexpr int tickMs = 5;
    QTimer m_ticker;
    QElapsedTimer m_sinceTick;
    qint64 m_longestStallMs = 0;
    qint64 m_reportedMs = 0;
    std::function<void(qint64)> m_stalled;
};

// The process's peak resident memory so far, in MiB.
double peakResidentMb();
