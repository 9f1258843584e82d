// SPDX-License-Identifier: MIT
#include "line_thread.h"

#include <pthread.h>
#include <signal.h>

#include <utility>

namespace lanterix {

namespace {

// The line's thread takes no signal: one meant for the program goes to a thread that can
// answer it, and none breaks into a library call.
std::thread startWithoutSignals(std::function<void()> body)
{
    // A new thread inherits the signal mask of the one that creates it. Blocking here, before it
    // exists, leaves no moment in which it could take a signal.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    // Restoring in a destructor gives the caller its own mask back even when creating the thread
    // throws.
    struct Restore
    {
        sigset_t& mask;
        ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore{previous};
    return std::thread(std::move(body));
}

} // namespace

LineThread::LineThread(SerialPort& port)
    : m_port(port), m_thread(startWithoutSignals([this] { run(); }))
{
}

LineThread::~LineThread()
{
    {
        // Under the lock, the flag cannot change between run() testing its condition and going to
        // sleep, which would lose the wake-up.
        std::lock_guard lock(m_mutex);
        m_ending = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

std::int16_t LineThread::OPENCOM(const std::string& settings)
{
    std::int16_t result = 0;
    // The call writes into this stack frame, so OPENCOM must not return before it has run;
    // settings is copied into the call.
    queue([this, settings, &result] { result = m_port.OPENCOM(settings); });
    waitForCalls();
    return result;
}

void LineThread::CLOSECOM()
{
    queue([this] { m_port.CLOSECOM(); });
}

void LineThread::SENDBYTE(std::int16_t value)
{
    queue([this, value] { m_port.SENDBYTE(value); });
}

void LineThread::DTR(std::int16_t state)
{
    queue([this, state] { m_port.DTR(state); });
}

void LineThread::TIMEINIT()
{
    queue([this] { m_port.TIMEINIT(); });
}

void LineThread::TIMEOUTS(std::int16_t value)
{
    queue([this, value] { m_port.TIMEOUTS(value); });
}

void LineThread::afterCalls(std::function<void()> action)
{
    queue(std::move(action));
}

void LineThread::waitForCalls()
{
    std::unique_lock lock(m_mutex);
    // The target is fixed once: with 5 calls queued and 3 returned, the wait ends at 5, even if
    // another thread queues a sixth meanwhile.
    const unsigned long long made = m_queuedCount;
    m_changed.wait(lock, [&] { return m_returnedCount >= made; });
}

void LineThread::queue(std::function<void()> call)
{
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(call));
        ++m_queuedCount;
    }
    // run() and waitForCalls() sleep on the same condition, so waking just one thread could miss
    // run().
    m_changed.notify_all();
}

void LineThread::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return !m_calls.empty() || m_ending; });
        if (m_calls.empty())
            return; // ending, and every call made has been carried out
        std::function<void()> call = std::move(m_calls.front());
        m_calls.pop_front();
        // The lock is released during the call, so that others can queue while the library blocks,
        // and an action may queue calls itself.
        lock.unlock();
        call();
        lock.lock();
        ++m_returnedCount;
        m_changed.notify_all();
    }
}

} // namespace lanterix
