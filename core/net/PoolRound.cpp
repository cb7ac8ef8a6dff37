/*
 * Holds a fetching loop in an event-handling wait, while a timer that runs only during that wait
 * reports the busy places to the pool.
 */
#include "core/net/PoolRound.h"

#include "core/net/SourcePool.h"

PoolRound::PoolRound(SourcePool &pool, Busy busy, Measured measured)
    : m_pool(pool)
    , m_busy(std::move(busy))
    , m_measured(std::move(measured))
{
    // Started together with the pool's time 0, so that later elapsed() readings share its origin.
    m_clock.start();
    m_pool.begin(0);
    m_ticks.setInterval(1000);
    connect(&m_ticks, &QTimer::timeout, this,
            [this] { m_measured(m_pool.measure(m_busy(), m_clock.elapsed())); });
}

bool PoolRound::wait()
{
    m_ticks.start();
    const bool ended = m_waiting.wait();
    m_ticks.stop();
    return ended;
}

void PoolRound::end()
{
    m_waiting.end();
}
