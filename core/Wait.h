#pragma once

#include "core/Cancellable.h"

#include <functional>

class QEventLoop;

// The updater's waits. The window's thread waits in local event loops, so that it keeps painting
// and a click (a cancel) still reaches its handler. Once the application quits, Qt ends every
// running local loop at once and makes later ones return at once: a wait then ends too, and
// says so, so that whoever waited can end its work as the program ends.

// Handles events until end() is called, or the program quits.
class LocalWait
{
public:
    LocalWait() = default;
    LocalWait(const LocalWait &) = delete;
    LocalWait &operator=(const LocalWait &) = delete;

    // Returns true once end() was called (before the wait or during it), false when the
    // program is quitting.
    bool wait();
    void end();
    bool ended() const { return m_ended; }

private:
    QEventLoop *m_loop = nullptr;
    bool m_ended = false;
};

// Waits `ms` milliseconds, or until cancel() is called or the program quits; then returns
// whether the whole pause passed.
class Pause : public Cancellable
{
public:
    bool wait(int ms);
    void cancel() override;

private:
    LocalWait *m_waiting = nullptr;
    bool m_ended = false;
};

// Runs `work` on a thread of its own and returns once it has ended. Meanwhile the calling
// thread's event loop goes on without user input, so a window keeps painting while the disk is
// busy (deleting a large file, syncing, hashing). When the program quits, the work still ends
// before this returns.
void waitOffThread(const std::function<void()> &work);
