// SPDX-License-Identifier: MIT
// The benchmarks' far end of a 9600 baud line, and their percentiles.
//
// Principles of operation: the device's line runs on a thread of its own and stamps every byte
// with the time the line would have finished carrying it, on the same steady clock the
// benchmarks plan their actions on, and decodes the frames as the device does.
#pragma once

#include "frame_decoder.h"
#include "pseudo_terminal_line.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lanterix::bench {

inline long long steadyNow()
{
    return device::steadyNanoseconds();
}

// The far end of the line, on its own thread, as `lanterix-device --line 9600` reads it.
class DeviceLine
{
public:
    DeviceLine() : m_line(9600)
    {
        m_thread = std::thread([this] {
            device::FrameDecoder decoder;
            m_line.run(m_stop, [&](std::uint8_t byte, double milliseconds) {
                const long long at =
                    m_line.startNanoseconds() + static_cast<long long>(milliseconds * 1e6);
                std::lock_guard lock(m_mutex);
                m_byteTimes.push_back(at);
                if (auto frame = decoder.feed(byte, milliseconds))
                    m_frames.push_back(*frame);
            });
        });
    }
    ~DeviceLine() { stop(); }

    bool isOpen() const { return m_line.isOpen(); }
    const std::string& path() const { return m_line.slavePath(); }
    long long toNanoseconds(double milliseconds) const
    {
        return m_line.startNanoseconds() + static_cast<long long>(milliseconds * 1e6);
    }

    // Waits until no byte has come for the given time, or the limit is up.
    void waitUntilQuiet(long long quietNanoseconds, long long limitNanoseconds)
    {
        const long long deadline = steadyNow() + limitNanoseconds;
        while (steadyNow() < deadline) {
            long long last = 0;
            {
                std::lock_guard lock(m_mutex);
                last = m_byteTimes.empty() ? 0 : m_byteTimes.back();
            }
            if (last != 0 && steadyNow() - last > quietNanoseconds)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    // After stop().
    const std::vector<device::Frame>& frames() const { return m_frames; }
    const std::vector<long long>& byteTimes() const { return m_byteTimes; }

private:
    device::PseudoTerminalLine m_line;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<long long> m_byteTimes;
    std::vector<device::Frame> m_frames;
    std::thread m_thread;
};

// The value at fraction (0 to 1) of the sorted values, by the nearest rank; NAN for none.
double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * values.size()));
    return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

} // namespace lanterix::bench
