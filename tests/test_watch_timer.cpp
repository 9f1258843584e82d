// SPDX-License-Identifier: MIT
// Guards against a watch thread whose timer fires at any wake instead of at its time: after
// every device event, and while a frame is held on a stuck UART, the thread would spin.
#include "replug/port_watch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

namespace lanterix {
namespace {

using namespace std::chrono_literals;

long long monotonicNow()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

// Writes down, on the watch's thread, when each path change and timer came.
class Recorder final : public korvel::PortWatch::Listener
{
public:
    void portHungUp(uint64_t) override {}
    void portWritable(uint64_t) override {}
    void pathChanged() override
    {
        std::lock_guard lock(m_mutex);
        ++m_changes;
        m_changed.notify_all();
    }
    void timerExpired() override
    {
        std::lock_guard lock(m_mutex);
        if (m_expiredAt == 0)
            m_expiredAt = monotonicNow();
        m_changed.notify_all();
    }

    bool waitForChange(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [this] { return m_changes > 0; });
    }
    // When the timer came, or 0 if it did not within limit.
    long long waitForTimer(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, limit, [this] { return m_expiredAt != 0; });
        return m_expiredAt;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_changes = 0;
    long long m_expiredAt = 0;
};

TEST(WatchTimer, FiresAtItsTimeNotAtAnEarlierWake)
{
    char pattern[] = "/tmp/korvel-watch-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    Recorder recorder;
    {
        korvel::PortWatch watch;
        ASSERT_TRUE(watch.start(recorder)) << "no watch thread here";
        const std::string path = folder + "/ttyUSB0";
        watch.watchPath(path.c_str());
        const long long due = monotonicNow() + 400'000'000LL;
        watch.setTimer(due); // a wake of its own
        // A device event wakes the thread again, well before the timer is due.
        const int made = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(made, 0);
        close(made);
        ASSERT_TRUE(recorder.waitForChange(5s)) << "the watch did not see the folder change";
        const long long expired = recorder.waitForTimer(5s);
        ASSERT_NE(expired, 0) << "the timer never fired";
        EXPECT_GE(expired, due) << "the timer fired at a wake, " << (due - expired) / 1'000'000
                                << " ms before its time";
    }
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace lanterix
