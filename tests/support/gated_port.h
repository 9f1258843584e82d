// SPDX-License-Identifier: MIT
// A serial port whose SENDBYTE (and OPENCOM, where asked) waits at a gate until the test lets
// it through, so that a test, not a clock, decides when the line moves. It writes every call into a log that other threads
// may read, with the test's own notes in between, and remembers which threads called it.
//
// A call that is never let through gives up after a long limit, writing "STUCK" into the log,
// so that a broken test fails instead of hanging.
#pragma once

#include "recording_port.h"
#include "serial_port.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace lanterix::test {

class GatedPort final : public SerialPort
{
public:
    enum class Gated { SendByte, SendByteAndOpen };

    explicit GatedPort(std::int16_t openResult = 1, Gated gated = Gated::SendByte)
        : m_openResult(openResult), m_gatesOpen(gated == Gated::SendByteAndOpen)
    {
    }

    std::int16_t OPENCOM(const std::string& settings) override
    {
        if (!m_gatesOpen) {
            write("OPENCOM " + settings);
            return m_openResult;
        }
        return passGate("OPENCOM " + settings) ? m_openResult : 0;
    }
    void CLOSECOM() override { write("CLOSECOM"); }
    void SENDBYTE(std::int16_t value) override { passGate("SENDBYTE " + std::to_string(value)); }
    void DTR(std::int16_t state) override { write("DTR " + std::to_string(state)); }
    void TIMEINIT() override { write("TIMEINIT"); }
    void TIMEOUTS(std::int16_t value) override { write("TIMEOUTS " + std::to_string(value)); }

    // Lets count more calls through the gate.
    void letThrough(int count)
    {
        std::lock_guard lock(m_mutex);
        m_allowance += count;
        m_changed.notify_all();
    }
    // Lets every call through from now on.
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    // Waits until a call waits at the gate, or the limit is up; says which.
    bool waitUntilHeld(std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [this] { return m_waiting > 0; });
    }
    // Waits until the log holds count entries, or the limit is up; says which.
    bool waitForEntries(std::size_t count,
                        std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_log.size() >= count; });
    }
    bool isHeld() const
    {
        std::lock_guard lock(m_mutex);
        return m_waiting > 0;
    }

    // The test's own entry, between the calls.
    void note(const std::string& entry)
    {
        std::lock_guard lock(m_mutex);
        m_log.push_back(entry);
        m_changed.notify_all();
    }
    CallLog log() const
    {
        std::lock_guard lock(m_mutex);
        return m_log;
    }
    // The threads that called the port, the test's notes left out.
    std::set<std::thread::id> callers() const
    {
        std::lock_guard lock(m_mutex);
        return m_callers;
    }

private:
    // Waits at the gate, then logs entry; false, with "STUCK" in the log, if never let through.
    bool passGate(const std::string& entry)
    {
        std::unique_lock lock(m_mutex);
        ++m_waiting;
        m_changed.notify_all();
        const bool through = m_changed.wait_for(lock, std::chrono::seconds(20),
                                                [this] { return m_open || m_allowance > 0; });
        --m_waiting;
        if (!through) {
            m_log.push_back("STUCK");
            return false;
        }
        if (!m_open)
            --m_allowance;
        record(entry);
        return true;
    }
    void write(const std::string& entry)
    {
        std::lock_guard lock(m_mutex);
        record(entry);
    }
    // With the mutex held.
    void record(const std::string& entry)
    {
        m_log.push_back(entry);
        m_callers.insert(std::this_thread::get_id());
        m_changed.notify_all();
    }

    const std::int16_t m_openResult;
    const bool m_gatesOpen;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    CallLog m_log;
    std::set<std::thread::id> m_callers;
    int m_waiting = 0;
    int m_allowance = 0;
    bool m_open = false;
};

} // namespace lanterix::test
