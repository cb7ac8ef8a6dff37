/*
 * Passes pieces of data to one background thread through a queue guarded by m_mutex. post() queues
 * a job, run() takes jobs one at a time and writes them unlocked, and deliver(), queued back to
 * the object's thread, runs the callbacks and emits written(). Buffers circle from spare() or
 * read() through post() and back into m_spare. The first failed write is remembered for good: it
 * clears the queue and makes later calls of post() do nothing.
 */
#include "core/net/WriteBehind.h"

#include <QEventLoop>

#include <algorithm>

WriteBehind::WriteBehind(qint64 limit, QObject *parent)
    : QObject(parent)
    , m_limit(limit)
{
}

WriteBehind::~WriteBehind()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_queue.clear();
    }
    m_changed.notify_all();
    // A write already running is waited for; run() sees m_stopping before it takes another job.
    if (m_thread.joinable())
        m_thread.join();
}

QByteArray WriteBehind::spare(qsizetype size)
{
    QByteArray buffer;
    {
        std::lock_guard lock(m_mutex);
        if (!m_spare.empty()) {
            buffer = std::move(m_spare.back());
            m_spare.pop_back();
        }
    }
    // Within its capacity, resizing keeps the memory.
    buffer.resize(size);
    return buffer;
}

QByteArray WriteBehind::read(QIODevice &source, qsizetype most)
{
    QByteArray buffer = spare(most);
    // A failed read returns -1, which becomes an empty buffer here. Shrinking keeps the capacity,
    // so 10 bytes read with `most` at 1 MiB still count as at least 1 MiB once posted.
    buffer.resize(std::max<qint64>(source.read(buffer.data(), most), 0));
    return buffer;
}

void WriteBehind::post(QByteArray data, Write write, std::function<void()> done)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_failure.isEmpty())
            return;
        // The memory held counts, not the bytes in it: a piece may fill little of its buffer.
        m_queued += data.capacity();
        m_queue.push_back({std::move(data), std::move(write), std::move(done)});
    }
    // m_thread is looked at without the lock, so post() must not be called from two threads at
    // once.
    if (!m_thread.joinable())
        m_thread = std::thread([this] { run(); });
    m_changed.notify_all();
}

bool WriteBehind::full() const
{
    std::lock_guard lock(m_mutex);
    return m_queued >= m_limit;
}

QString WriteBehind::failure() const
{
    std::lock_guard lock(m_mutex);
    return m_failure;
}

bool WriteBehind::idle() const
{
    return m_queue.empty() && !m_writing && m_done.empty();
}

void WriteBehind::finish()
{
    QEventLoop loop;
    const QMetaObject::Connection ended = connect(this, &WriteBehind::written, &loop, [&] {
        std::lock_guard lock(m_mutex);
        if (idle())
            loop.quit();
    });
    bool waiting;
    {
        std::lock_guard lock(m_mutex);
        waiting = !idle();
    }
    // The delivery posted by run() reaches this thread only through its event loop, so written()
    // cannot slip in between the check above and exec().
    if (waiting)
        loop.exec();
    disconnect(ended);
    // A quitting application ends local loops at once: the thread is waited for then.
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_queue.empty() && !m_writing; });
    }
    deliver();
}

void WriteBehind::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        if (m_stopping)
            return;
        Job job = std::move(m_queue.front());
        m_queue.pop_front();
        m_writing = true;
        lock.unlock();
        const QString failed = job.write(job.data);
        lock.lock();
        m_writing = false;
        m_queued -= job.data.capacity();
        // As many as the queue can hold are kept: more would never be asked for at once.
        if (qint64(m_spare.size()) * job.data.capacity() <= m_limit)
            m_spare.push_back(std::move(job.data));
        if (!failed.isEmpty()) {
            m_failure = failed;
            m_queue.clear();
            m_queued = 0;
        } else if (job.done) {
            m_done.push_back(std::move(job.done));
        }
        if (!m_deliveryPosted) {
            m_deliveryPosted = true;
            QMetaObject::invokeMethod(this, [this] { deliver(); }, Qt::QueuedConnection);
        }
        m_changed.notify_all();
    }
}

void WriteBehind::deliver()
{
    std::deque<std::function<void()>> done;
    {
        std::lock_guard lock(m_mutex);
        // Cleared together with the swap: a write that ends later sees false and posts another
        // delivery, so its callback is not left behind.
        m_deliveryPosted = false;
        done.swap(m_done);
    }
    // Run unlocked, so an action may itself call post() or full().
    for (const auto &action : done)
        action();
    emit written();
}
