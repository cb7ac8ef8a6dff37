#pragma once

#include <algorithm>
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
