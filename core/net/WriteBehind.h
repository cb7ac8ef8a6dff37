#pragma once

#include <QIODevice>
#include <QObject>
#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Writes what arrives from the network on a thread of its own, in the order given, so that the
// thread that reads the network (the window's) never waits on the disk, which a busy system can
// hold for a second and more. What waits to be written is bounded: the reader asks full() before
// it takes more from the network and hears written() when there is room again, so the network
// is read no faster than the disk takes it. The buffers it has written are used again, as fresh
// memory for every piece would cost the system more than the writes themselves.
class WriteBehind : public QObject
{
    Q_OBJECT

public:
    // Writes `data`; returns empty when done, else the system's reason it failed.
    using Write = std::function<QString(const QByteArray &data)>;

    // What may wait to be written while the disk is slow, unless told otherwise; the network
    // waits beyond it.
    static constexpr qint64 DefaultLimit = 8 << 20;

    explicit WriteBehind(qint64 limit = DefaultLimit, QObject *parent = nullptr);
    // Drops what is still queued (finish() first to have it written) and ends the thread.
    ~WriteBehind() override;

    // A buffer of `size` bytes to fill and post(): one written before when there is one, so a
    // caller that always asks alike reuses its memory.
    QByteArray spare(qsizetype size);
    // What `source` holds, up to `most` bytes, read into a buffer of `most` bytes to post(): one
    // written before when there is one, so a caller that always asks alike reuses its memory.
    // Empty when nothing could be read.
    QByteArray read(QIODevice &source, qsizetype most);
    // Queues `write` of `data`; `done` runs on this object's thread once it is done. Nothing is
    // queued after a failure.
    void post(QByteArray data, Write write, std::function<void()> done = {});
    // Whether the memory of the queued pieces has reached the limit.
    bool full() const;
    // Returns once every queued write is done (each `done` run) or one failed, handling events
    // meanwhile; when the application is quitting, by waiting for the thread.
    void finish();
    // Why a write failed; empty while none has. After a failure nothing more is written.
    QString failure() const;

signals:
    // Writes have been done (their `done` has run), or one failed.
    void written();

private:
    struct Job
    {
        QByteArray data;
        Write write;
        std::function<void()> done;
    };

    void run();
    // On this object's thread: runs the `done` of the writes done so far, then tells.
    void deliver();
    bool idle() const; // m_mutex held

    const qint64 m_limit;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Job> m_queue;
    std::deque<std::function<void()>> m_done;
    std::vector<QByteArray> m_spare; // written, to be filled again
    qint64 m_queued = 0; // memory of the pieces queued or being written
    bool m_writing = false;
    bool m_deliveryPosted = false;
    bool m_stopping = false;
    QString m_failure;
    std::thread m_thread; // started with the first write
};
