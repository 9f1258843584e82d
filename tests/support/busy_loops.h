// SPDX-License-Identifier: MIT
// A loaded machine: a busy loop on every processor this program may run on, for as long as the
// object lives.
#pragma once

#include <sched.h>

#include <atomic>
#include <thread>
#include <vector>

namespace lanterix::test {

class BusyLoops
{
public:
    BusyLoops()
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        const int count = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
        for (int index = 0; index < count; ++index)
            m_loops.emplace_back([this] {
                while (!m_stop.load(std::memory_order_relaxed)) {
                }
            });
    }
    ~BusyLoops()
    {
        m_stop = true;
        for (auto& loop : m_loops)
            loop.join();
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

private:
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_loops;
};

} // namespace lanterix::test
