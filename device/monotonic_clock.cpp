// SPDX-License-Identifier: MIT
#include "monotonic_clock.h"

#include <cerrno>
#include <ctime>

namespace lanterix::device {

// Reads CLOCK_MONOTONIC as a single count of nanoseconds and sleeps until a point on that same
// count.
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
    // The deadline is absolute, so sleeping again after a signal adds no delay, and one already
    // past returns at once. The error is the return value, not errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

} // namespace lanterix::device
