#pragma once

#include "core/Wait.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QTimer>

#include <functional>

class SourcePool;

// The wait of a loop that fetches from the places of a SourcePool at once: events are handled
// until end(), and once a second the loop is asked which places have work, the pool is told, and
// the loop hears which places it dropped as far too slow.
class PoolRound : public QObject
{
public:
    using Busy = std::function<QList<int>()>;
    using Measured = std::function<void(const QList<int> &tooSlow)>;

    PoolRound(SourcePool &pool, Busy busy, Measured measured);

    // True once end() was called (before the wait or during it), false when the program is
    // quitting.
    bool wait();
    void end();

private:
    SourcePool &m_pool;
    Busy m_busy;
    Measured m_measured;
    QElapsedTimer m_clock;
    QTimer m_ticks;
    LocalWait m_waiting;
};
