#pragma once

#include <QtGlobal>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

// Runs `work` on up to `most` threads, this one included, and returns once every one has ended.
// `work` takes its items from a shared counter, so the threads share out the items among them.
template <typename Work>
void runOnThreads(unsigned most, const Work &work)
{
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, most);
    std::vector<std::thread> helpers;
    for (unsigned i = 1; i < threads; ++i)
        helpers.emplace_back(work);
    work();
    for (std::thread &helper : helpers)
        helper.join();
}

// Calls `each(i)` for every i below `count`, on up to `most` threads. The first exception any
// call throws ends the sharing out and is thrown here once all threads have ended.
template <typename Each>
void forEachOnThreads(unsigned most, qsizetype count, const Each &each)
{
    std::atomic<qsizetype> next = 0;
    std::mutex failureLock;
    std::exception_ptr failure;
    runOnThreads(most, [&] {
        for (qsizetype i = next++; i < count; i = next++) {
            try {
                each(i);
            } catch (...) {
                const std::lock_guard lock(failureLock);
                if (!failure)
                    failure = std::current_exception();
                next = count;
            }
        }
    });
    if (failure)
        std::rethrow_exception(failure);
}
