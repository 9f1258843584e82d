// SPDX-License-Identifier: MIT
// Linux's part of the line: its extra baud rates, its absolute monotonic sleep, TIOCOUTQ, and
// the hang-up as poll shows it.
#include "line/platform_line.h"

#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>

namespace korvel::platform {

namespace {

// Answers the line code's questions to its host with plain Linux calls: a constant rate table, one
// monotonic clock that both the time and the sleep use, and an output queue count that turns a
// failure into 0.
constexpr BaudRate linuxBaudRates[] = {
    {500000, B500000},   {576000, B576000},   {921600, B921600},   {1000000, B1000000},
    {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
};

} // namespace

const BaudRate* extraBaudRates(size_t& count)
{
    count = sizeof linuxBaudRates / sizeof linuxBaudRates[0];
    return linuxBaudRates;
}

long long monotonicNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

void sleepUntil(long long deadlineNanoseconds)
{
    timespec until{};
    until.tv_sec = static_cast<time_t>(deadlineNanoseconds / 1'000'000'000LL);
    until.tv_nsec = static_cast<long>(deadlineNanoseconds % 1'000'000'000LL);
    const int saved = errno;
    // The deadline is absolute, so going round again after a signal does not lengthen the sleep,
    // and a deadline already past returns at once.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
    errno = saved;
}

long driverQueue(int fd)
{
    int pending = 0;
    const int saved = errno;
    // A failed ioctl answers 0 just as an empty queue does, and the caller's errno survives it.
    const bool known = ioctl(fd, TIOCOUTQ, &pending) == 0 && pending > 0;
    errno = saved;
    return known ? pending : 0;
}

bool waitHungUp(int fd, long long deadlineNanoseconds)
{
    const int saved = errno;
    int ready = 0;
    // No events asked for: poll reports only the hang-up and errors, which it always does.
    pollfd wait{fd, 0, 0};
    do {
        const long long left = deadlineNanoseconds - monotonicNanoseconds();
        wait.revents = 0;
        ready = poll(&wait, 1, left > 0 ? static_cast<int>((left + 999'999) / 1'000'000) : 0);
    } while (ready < 0 && errno == EINTR);
    errno = saved;
    return ready > 0 && (wait.revents & POLLHUP) != 0;
}

} // namespace korvel::platform
