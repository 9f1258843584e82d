// SPDX-License-Identifier: MIT
// A serial line on a fake clock, for driving SENDBYTE's queue without a port or real time: a
// driver buffer of a given size that the line empties at one byte per character time, except
// while it is stuck.
#pragma once

#include "send_queue.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace lanterix::test {

class FakeLine final : public korvel::Line
{
public:
    // reportsQueue: whether driverQueue() tells the truth, as a UART does, or 0, as a pty does.
    FakeLine(long long byteNanoseconds, std::size_t bufferBytes, bool reportsQueue)
        : m_byteNanoseconds(byteNanoseconds), m_bufferBytes(bufferBytes),
          m_reportsQueue(reportsQueue)
    {
    }

    // The line takes nothing from start to end, in nanoseconds on the fake clock.
    void stick(long long start, long long end) { m_stuck.emplace_back(start, end); }

    long long now() override { return m_now; }
    void sleepUntil(long long nanoseconds) override { advanceTo(nanoseconds); }
    Result write(std::uint8_t byte) override
    {
        if (m_buffer.size() >= m_bufferBytes)
            return Result::Full;
        if (m_buffer.empty())
            m_nextDelivery = m_now + m_byteNanoseconds;
        m_buffer.push_back(byte);
        return Result::Done;
    }
    Result waitWritable(long long deadline) override
    {
        while (m_buffer.size() >= m_bufferBytes && m_now < deadline)
            advanceTo(std::min(deadline, std::max(m_nextDelivery, m_now + 1)));
        return m_buffer.size() < m_bufferBytes ? Result::Done : Result::Full;
    }
    long driverQueue() override { return m_reportsQueue ? static_cast<long>(m_buffer.size()) : 0; }

    // Lets the clock run until the buffer is empty, stuck spans included.
    void drain()
    {
        while (!m_buffer.empty())
            advanceTo(std::max(m_nextDelivery, m_now + 1));
    }
    const std::vector<std::uint8_t>& delivered() const { return m_delivered; }

private:
    long long stuckUntil(long long time) const
    {
        for (const auto& [start, end] : m_stuck) {
            if (time >= start && time < end)
                return end;
        }
        return time;
    }
    void advanceTo(long long time)
    {
        if (time <= m_now)
            return;
        while (!m_buffer.empty() && m_nextDelivery <= time) {
            const long long resume = stuckUntil(m_nextDelivery);
            if (resume != m_nextDelivery) {
                m_nextDelivery = resume;
                continue;
            }
            m_delivered.push_back(m_buffer.front());
            m_buffer.pop_front();
            m_nextDelivery += m_byteNanoseconds;
        }
        m_now = time;
    }

    long long m_byteNanoseconds;
    std::size_t m_bufferBytes;
    bool m_reportsQueue;
    long long m_now = 1'000'000'000;
    long long m_nextDelivery = 0;
    std::deque<std::uint8_t> m_buffer;
    std::vector<std::uint8_t> m_delivered;
    std::vector<std::pair<long long, long long>> m_stuck;
};

} // namespace lanterix::test
