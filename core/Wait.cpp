#include "core/Wait.h"

#include <QEventLoop>
#include <QMetaObject>
#include <QTimer>

#include <atomic>
#include <thread>

bool LocalWait::wait()
{
    if (m_ended)
        return true;
    QEventLoop loop;
    m_loop = &loop;
    loop.exec();
    m_loop = nullptr;
    return m_ended;
}

void LocalWait::end()
{
    m_ended = true;
    if (m_loop)
        m_loop->quit();
}

bool Pause::wait(int ms)
{
    m_ended = false;
    LocalWait waiting;
    bool passed = false;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        passed = true;
        waiting.end();
    });
    timer.start(ms);
    m_waiting = &waiting;
    waiting.wait();
    m_waiting = nullptr;
    return passed && !m_ended;
}

void Pause::cancel()
{
    m_ended = true;
    if (m_waiting)
        m_waiting->end();
}

void waitOffThread(const std::function<void()> &work)
{
    QEventLoop loop;
    std::atomic_bool ended{false};
    std::thread worker([&] {
        work();
        ended = true;
        // Queued: a quit posted before exec() starts is still seen by it.
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    // The quit wakes the loop through a write to a descriptor of its own; where that write
    // fails, a look now and then still ends the wait instead of waiting for ever.
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, &loop, [&] {
        if (ended)
            loop.quit();
    });
    look.start(250);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    // A quitting application ends local loops at once; the work still finishes.
    worker.join();
}
