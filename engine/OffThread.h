#pragma once

#include <functional>

// Runs `work` on a thread of its own and returns once it has ended. Meanwhile the calling
// thread's event loop goes on without user input, so a window keeps painting while the disk is
// busy (deleting a large file, syncing).
void waitOffThread(const std::function<void()> &work);
