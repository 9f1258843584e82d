// SPDX-License-Identifier: MIT
// A serial line on a fake clock, for driving SENDBYTE's queue without a port or real time: a
// driver buffer of a given size that the line empties at one byte per character time, except
// while it is stuck; and that can go away, as an unplugged adapter does. It records DTR and
// the flushes, which may leave what is already in the transmitter, and holds the descriptor a
// port session hands it without ever using it, so a session can run on it with a real port's
// descriptor behind the fake line. A session's watch thread and the test may call it at once:
// every call takes the line's own lock.
#pragma once

#include "line/descriptor_line.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

namespace lanterix::test {

class FakeLine final : public korvel::PortLine
{
public:
    // reportsQueue: whether driverQueue() tells the truth, as a UART does, or 0, as a pty does.
    FakeLine(long long byteNanoseconds, std::size_t bufferBytes, bool reportsQueue)
        : m_byteNanoseconds(byteNanoseconds), m_bufferBytes(bufferBytes),
          m_reportsQueue(reportsQueue)
    {
    }

    // The line takes nothing from start to end, in nanoseconds on the fake clock.
    void stick(long long start, long long end)
    {
        Locked locked(m_mutex);
        m_stuck.emplace_back(start, end);
    }
    // The line moves again from this time on, whatever stuck span it is in.
    void unstick(long long at)
    {
        Locked locked(m_mutex);
        for (auto& [start, end] : m_stuck) {
            if (end > at)
                end = start > at ? start : at;
        }
        // A byte put off to the end of the stuck span goes as the line moves instead.
        if (!m_buffer.empty() && m_nextDelivery > std::max(at, m_now))
            m_nextDelivery = std::max(at, m_now);
    }
    // From this time on, in nanoseconds on the fake clock, the device is gone: what the driver
    // still held is lost, and the descriptor answers every call with EIO.
    void goAway(long long at)
    {
        Locked locked(m_mutex);
        m_goneAt = std::min(m_goneAt, at);
    }
    // The same, except that the driver keeps what it held, and says so, until a flush: as a
    // USB serial driver does until its disconnect is through, which a close would wait for.
    void goAwayHolding(long long at)
    {
        Locked locked(m_mutex);
        m_goneAt = std::min(m_goneAt, at);
        m_keepsQueueWhenGone = true;
    }
    // Bytes that a flush cannot take back any more: those already in the UART's transmitter,
    // which go out once the line moves.
    void keepOnFlush(std::size_t bytes)
    {
        Locked locked(m_mutex);
        m_inFlight = bytes;
    }
    // Runs on the caller's thread each time the session gives the line a descriptor, after
    // the line has taken it: a test steps in between a reopen and what follows it.
    void onAttach(std::function<void()> hook)
    {
        Locked locked(m_mutex);
        m_onAttach = std::move(hook);
    }
    // Bytes the driver held when the session took the descriptor back to close it; -1 before.
    long queueAtClose() const
    {
        Locked locked(m_mutex);
        return m_queueAtClose;
    }
    bool gone() const
    {
        Locked locked(m_mutex);
        return m_now >= m_goneAt;
    }
    // When it goes away; 0 while nothing is planned.
    long long goneAt() const
    {
        Locked locked(m_mutex);
        return m_goneAt == never ? 0 : m_goneAt;
    }

    void attach(int fd) override
    {
        std::function<void()> hook;
        {
            Locked locked(m_mutex);
            if (fd < 0 && m_fd >= 0)
                m_queueAtClose = static_cast<long>(m_buffer.size());
            m_fd = fd;
            if (fd >= 0)
                hook = m_onAttach;
        }
        if (hook)
            hook();
    }
    int descriptor() const override
    {
        Locked locked(m_mutex);
        return m_fd;
    }
    long long now() override
    {
        Locked locked(m_mutex);
        return m_now;
    }
    void sleepUntil(long long nanoseconds) override
    {
        Locked locked(m_mutex);
        advanceTo(nanoseconds);
    }
    Result write(std::uint8_t byte) override
    {
        Locked locked(m_mutex);
        if (gone())
            return goneResult();
        if (m_buffer.size() >= m_bufferBytes)
            return Result::Full;
        if (m_buffer.empty())
            m_nextDelivery = m_now + m_byteNanoseconds;
        m_buffer.push_back(byte);
        return Result::Done;
    }
    Result waitWritable(long long deadline) override
    {
        Locked locked(m_mutex);
        while (!gone() && m_buffer.size() >= m_bufferBytes && m_now < deadline)
            advanceTo(std::min({deadline, std::max(m_nextDelivery, m_now + 1), m_goneAt}));
        if (gone())
            return goneResult();
        return m_buffer.size() < m_bufferBytes ? Result::Done : Result::Full;
    }
    long driverQueue() override
    {
        Locked locked(m_mutex);
        return m_reportsQueue && (!gone() || m_keepsQueueWhenGone)
                   ? static_cast<long>(m_buffer.size())
                   : 0;
    }

    void setDtr(bool raised) override
    {
        Locked locked(m_mutex);
        m_dtr.push_back(raised);
    }
    // What the driver held is lost, as tcflush loses it.
    void flushOutput() override
    {
        Locked locked(m_mutex);
        const std::size_t kept = std::min(m_inFlight, m_buffer.size());
        m_flushed += m_buffer.size() - kept;
        m_buffer.resize(kept);
        ++m_flushes;
    }

    // Every DTR change asked for, in order.
    std::vector<bool> dtr() const
    {
        Locked locked(m_mutex);
        return m_dtr;
    }
    int flushes() const
    {
        Locked locked(m_mutex);
        return m_flushes;
    }
    std::size_t flushedBytes() const
    {
        Locked locked(m_mutex);
        return m_flushed;
    }
    // Puts bytes into the driver's buffer as if written earlier, past the buffer's size too.
    void preload(std::size_t count, std::uint8_t byte)
    {
        Locked locked(m_mutex);
        if (m_buffer.empty())
            m_nextDelivery = m_now + m_byteNanoseconds;
        m_buffer.insert(m_buffer.end(), count, byte);
    }

    // Lets the clock run until the buffer is empty, stuck spans included, or the line is gone.
    void drain()
    {
        Locked locked(m_mutex);
        while (!m_buffer.empty() && !gone())
            advanceTo(std::max(m_nextDelivery, m_now + 1));
    }
    std::vector<std::uint8_t> delivered() const
    {
        Locked locked(m_mutex);
        return m_delivered;
    }

private:
    using Locked = std::lock_guard<std::recursive_mutex>;

    long long stuckUntil(long long time) const
    {
        for (const auto& [start, end] : m_stuck) {
            if (time >= start && time < end)
                return end;
        }
        return time;
    }
    static Result goneResult()
    {
        errno = EIO;
        return Result::Gone;
    }
    void advanceTo(long long time)
    {
        if (time <= m_now)
            return;
        while (!m_buffer.empty() && m_nextDelivery <= time && m_nextDelivery < m_goneAt) {
            const long long resume = stuckUntil(m_nextDelivery);
            if (resume != m_nextDelivery) {
                m_nextDelivery = resume;
                continue;
            }
            m_delivered.push_back(m_buffer.front());
            m_buffer.pop_front();
            m_nextDelivery += m_byteNanoseconds;
        }
        if (time >= m_goneAt && !m_keepsQueueWhenGone)
            m_buffer.clear();
        m_now = time;
    }

    long long m_byteNanoseconds;
    std::size_t m_bufferBytes;
    bool m_reportsQueue;
    long long m_now = 1'000'000'000;
    long long m_nextDelivery = 0;
    static constexpr long long never = std::numeric_limits<long long>::max();
    long long m_goneAt = never;
    std::deque<std::uint8_t> m_buffer;
    std::vector<std::uint8_t> m_delivered;
    std::vector<std::pair<long long, long long>> m_stuck;
    mutable std::recursive_mutex m_mutex;
    int m_fd = -1;
    bool m_keepsQueueWhenGone = false;
    long m_queueAtClose = -1;
    std::size_t m_inFlight = 0;
    std::function<void()> m_onAttach;
    std::vector<bool> m_dtr;
    int m_flushes = 0;
    std::size_t m_flushed = 0;
};

} // namespace lanterix::test
