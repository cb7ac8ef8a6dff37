/*
 * Hashes a growing file on a worker thread that sleeps until more bytes are reported complete.
 * advance() raises the limit under the mutex, and the worker reads up to it with the lock
 * released. finish() sets the last limit, joins the thread and hands over the result.
 */
#include "core/net/PrefixHasher.h"

#include "core/trust/Sha256.h"

#include <QFile>

#include <algorithm>

PrefixHasher::PrefixHasher(const QString &path)
    : m_thread([this, path] { run(path); })
{
}

PrefixHasher::~PrefixHasher()
{
    end(true);
}

void PrefixHasher::advance(qint64 complete)
{
    {
        std::lock_guard lock(m_mutex);
        // Takes the larger value, so a smaller one reported later cannot move the limit behind
        // what is already hashed.
        m_complete = std::max(m_complete, complete);
    }
    m_changed.notify_one();
}

QByteArray PrefixHasher::finish(qint64 size)
{
    advance(size);
    // The thread is joined once this returns, so m_result can be read without the lock.
    end(false);
    return m_result;
}

void PrefixHasher::end(bool stop)
{
    {
        std::lock_guard lock(m_mutex);
        (stop ? m_stopped : m_finishing) = true;
    }
    m_changed.notify_one();
    if (m_thread.joinable())
        m_thread.join();
}

void PrefixHasher::run(const QString &path)
{
    // Unbuffered: a read-ahead would keep bytes of the file not written yet.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return;
    Sha256 hash;
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (qint64 hashed = 0;;) {
        qint64 until = 0;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [&] { return m_stopped || m_finishing || m_complete > hashed; });
            // Finishing alone does not end the loop: bytes reported but not yet hashed are read
            // first.
            if (m_stopped || (m_finishing && m_complete == hashed))
                break;
            until = m_complete;
        }
        while (hashed < until) {
            const qint64 read = file.read(buffer.data(), std::min<qint64>(buffer.size(), until - hashed));
            // A read error, or a file shorter than reported, leaves m_result empty.
            if (read <= 0)
                return;
            hash.addData(QByteArrayView(buffer.constData(), read));
            hashed += read;
        }
    }
    m_result = hash.result();
}
