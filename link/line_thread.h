// SPDX-License-Identifier: MIT
// The line thread: the one thread that calls the serial-port library, so that the window never
// waits for the line.
//
// Principles of operation: a 9600 baud line carries a random block in 25 ms, and the library
// makes SENDBYTE wait while its short queue ahead of the line is full. The window must not wait
// with it, but the library must see its calls in exactly the order the window's operations make
// them. So every call goes into one queue, in the order it is made, and one thread takes them
// out and carries them out one at a time, in that order. A call that gives nothing back returns
// as soon as it is queued. OPENCOM, whose result an operation needs, waits for the calls before
// it and for its own, and returns the library's result.
//
// Invariants:
// - The library is called from the line's thread only, one call at a time, in the order the
//   calls were made; nothing is left out, merged or added.
// - An action given to afterCalls runs on the line's thread once every call made before it has
//   returned, and before any call made after it.
// - The destructor carries out every call already made, then ends the thread.
// - The line's thread blocks every signal, so none interrupts a library call.
#pragma once

#include "serial_port.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace lanterix {

// What the window needs of its line: the six operations, word of when the calls made so far
// have all returned from the library, and a way to wait for that.
class SerialLine : public SerialPort
{
public:
    // Runs action once every call made before it has returned, on the thread that carried those
    // calls out, before any call made after it.
    virtual void afterCalls(std::function<void()> action) = 0;
    // Returns once every call made so far has returned. Never from an action of afterCalls.
    virtual void waitForCalls() = 0;
};

class LineThread final : public SerialLine
{
public:
    explicit LineThread(SerialPort& port);
    ~LineThread() override;
    LineThread(const LineThread&) = delete;
    LineThread& operator=(const LineThread&) = delete;

    std::int16_t OPENCOM(const std::string& settings) override;
    void CLOSECOM() override;
    void SENDBYTE(std::int16_t value) override;
    void DTR(std::int16_t state) override;
    void TIMEINIT() override;
    void TIMEOUTS(std::int16_t value) override;

    void afterCalls(std::function<void()> action) override;
    void waitForCalls() override;

private:
    void queue(std::function<void()> call);
    void run();

    SerialPort& m_port;
    std::mutex m_mutex;
    std::condition_variable m_changed; // a call was queued, a call returned, or the end
    std::deque<std::function<void()>> m_calls;
    unsigned long long m_queuedCount = 0;
    unsigned long long m_returnedCount = 0;
    bool m_ending = false;
    std::thread m_thread; // last: it starts once everything above is there
};

} // namespace lanterix
