// SPDX-License-Identifier: MIT
#include "line_sender.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

namespace lanterix::dmx {

namespace {

// Runs the sending thread: each turn of run looks at the port's state, opens the port again where
// that is this thread's task, waits for room on the line, then takes one frame from the scheduler
// and hands over its three bytes. Other threads reach it through take, counts and stop, with the
// scheduler and the counts under one mutex. All sleeping happens in wait, which an eventfd or the
// library's state descriptor can cut short, and every wake-up leads back to a fresh look at the
// state.
constexpr long long firstRetryNanoseconds = 1'000'000'000;
constexpr long long longestRetryNanoseconds = 16'000'000'000;
constexpr std::int16_t lineTimeoutMilliseconds = 300;

using Kind = PortState::Kind;

bool carriesFrames(Kind kind)
{
    return kind == Kind::Open || kind == Kind::Back || kind == Kind::Stuck;
}

// Only a port button opens these again; the others are the library's own to end.
bool wantsPortButton(Kind kind)
{
    return kind == Kind::NotOpen || kind == Kind::Gone || kind == Kind::Closed;
}

} // namespace

LineSender::LineSender(SerialPort& port, PortStates& states, const UniverseMap& map, int portNumber,
                       long long refreshIntervalNanoseconds)
    : m_port(port), m_states(states), m_portNumber(portNumber),
      m_scheduler(map, refreshIntervalNanoseconds), m_wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    // A new thread inherits the signal mask of its creator, so all signals are blocked just for
    // the start and the caller's own mask is put back after it.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    m_thread = std::thread([this] { run(); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

LineSender::~LineSender()
{
    stop();
    if (m_wake >= 0)
        close(m_wake);
}

long long LineSender::now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void LineSender::take(const std::uint8_t* channels, std::size_t length)
{
    int changed = 0;
    {
        std::lock_guard lock(m_mutex);
        changed = m_scheduler.take(channels, length);
    }
    // Written after the lock is released, so the woken thread does not run straight into a held
    // mutex. The eventfd adds up its writes, so several universes before the next read cost one
    // wake-up.
    if (changed > 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(m_wake, &one, sizeof one);
    }
}

void LineSender::stop()
{
    // A second call does nothing, which lets the destructor call stop after the owner already has.
    if (!m_thread.joinable())
        return;
    // Set before the write, so the thread finds the flag once the eventfd wakes it.
    m_stopping = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(m_wake, &one, sizeof one);
    m_thread.join();
}

LineSender::Counts LineSender::counts() const
{
    std::lock_guard lock(m_mutex);
    return m_counts;
}

bool LineSender::openPort()
{
    // As the panel's port button: close first, then open; DTR raised and the time-out set on
    // the open port.
    m_port.CLOSECOM();
    const std::int16_t opened = m_port.OPENCOM(portSettings(m_portNumber));
    {
        std::lock_guard lock(m_mutex);
        ++m_counts.opens;
    }
    if (opened != 0) {
        m_port.DTR(1);
        m_port.TIMEINIT();
        m_port.TIMEOUTS(lineTimeoutMilliseconds);
    }
    return opened != 0;
}

void LineSender::wait(long long until)
{
    pollfd watched[2] = {{m_wake, POLLIN, 0}, {m_states.stateDescriptor(), POLLIN, 0}};
    const nfds_t count = watched[1].fd >= 0 ? 2 : 1;
    int timeout = -1;
    if (until != FrameScheduler::never) {
        // With 1 ns left the time-out is 1 ms, and with 62.5 ms left it is 63 ms.
        const long long left = until - now();
        // Rounded up, so the wake-up is never early and never spins on a zero time-out.
        timeout = left <= 0 ? 0 : static_cast<int>((left + 999'999) / 1'000'000);
    }
    while (poll(watched, count, timeout) < 0 && errno == EINTR) {
    }
    // Reading sets the eventfd's counter back to 0; left unread, it would make every later poll
    // return at once.
    if (watched[0].revents & POLLIN) {
        std::uint64_t events = 0;
        [[maybe_unused]] const ssize_t got = read(m_wake, &events, sizeof events);
    }
}

void LineSender::run()
{
    const bool hasStates = m_states.stateDescriptor() >= 0;
    bool opened = openPort();
    bool carried = false; // whether the port carried frames at the last look
    Kind last = Kind::Closed;
    long long retryAt = 0;
    long long retryDelay = firstRetryNanoseconds;
    while (!m_stopping) {
        const long long time = now();
        // A library without its state query: the port is as the last OPENCOM said.
        const Kind kind = hasStates ? m_states.portState().kind
                          : opened  ? Kind::Open
                                    : Kind::NotOpen;
        const bool carries = carriesFrames(kind);
        // True for the first usable port, for one that came back and for a line that is no longer
        // stuck. The old pace says nothing about the line after such a break, so it starts again
        // from empty.
        if (carries && (!carried || (last == Kind::Stuck && kind != Kind::Stuck))) {
            std::lock_guard lock(m_mutex);
            m_scheduler.markAll();
            m_pace.reset();
        }
        if (carries)
            retryDelay = firstRetryNanoseconds;
        // Clears the old deadline, so the next loss gets a full first delay instead of an attempt
        // at once.
        if (carries && !carried)
            retryAt = 0;
        carried = carries;
        last = kind;

        if (!carries) {
            if (!wantsPortButton(kind)) {
                wait(FrameScheduler::never); // the library's re-plug: its state tells
                continue;
            }
            if (retryAt == 0)
                retryAt = time + retryDelay;
            // While opening keeps failing, the waits run 1, 2, 4, 8 and then 16 s. The deadline
            // counts from after openPort, so a slow open does not eat into the wait.
            if (time >= retryAt) {
                opened = openPort();
                retryDelay = retryDelay * 2 > longestRetryNanoseconds ? longestRetryNanoseconds
                                                                      : retryDelay * 2;
                retryAt = now() + retryDelay;
                continue;
            }
            wait(retryAt);
            continue;
        }

        // On an idle line three frames leave 9 bytes ahead and a fourth may still go; the fifth
        // waits until three byte times have passed. This check comes before the scheduler is
        // asked, so no value is chosen and then held back.
        if (time < m_pace.roomAt()) {
            wait(m_pace.roomAt());
            continue;
        }
        std::optional<ScheduledFrame> next;
        long long wakeAt = FrameScheduler::never;
        {
            std::lock_guard lock(m_mutex);
            next = m_scheduler.next(time);
            // Asked after next and under the same lock, because next may move the visit. A
            // universe that arrives after the unlock has written the eventfd, so the wait below
            // returns at once and misses nothing.
            wakeAt = m_scheduler.wakeAt(time);
            if (next)
                ++(next->refresh ? m_counts.refreshes : m_counts.changes);
        }
        if (!next) {
            wait(wakeAt);
            continue;
        }
        // The mutex is free from here on, so a SENDBYTE that waits does not hold up olad's thread
        // in take.
        const long long started = now();
        m_port.SENDBYTE(next->frame.address);
        m_port.SENDBYTE(next->frame.reg);
        m_port.SENDBYTE(next->frame.value);
        m_pace.sent(started, now());
    }
    m_port.CLOSECOM();
}

} // namespace lanterix::dmx
