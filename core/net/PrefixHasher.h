#pragma once

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <mutex>
#include <thread>

// Hashes a file from its start as far as it is complete, on a thread of its own, while the rest
// arrives: the complete file then needs only its last bytes hashed.
class PrefixHasher
{
public:
    explicit PrefixHasher(const QString &path);
    ~PrefixHasher();
    PrefixHasher(const PrefixHasher &) = delete;
    PrefixHasher &operator=(const PrefixHasher &) = delete;

    // The file holds every byte before `complete`, written through to the system.
    void advance(qint64 complete);
    // The SHA-256 of the first `size` bytes, once they are complete; empty when the file could
    // not be read. Waits for the thread.
    QByteArray finish(qint64 size);

private:
    void end(bool stop);
    void run(const QString &path);

    std::mutex m_mutex;
    std::condition_variable m_changed;
    qint64 m_complete = 0;
    bool m_finishing = false;
    bool m_stopped = false;
    QByteArray m_result;
    std::thread m_thread; // last: it uses the members above
};
