// SPDX-License-Identifier: MIT
// What the line needs of its host beyond POSIX termios: the baud rates above 460800, one
// monotonic clock and its absolute sleep, and the driver's output queue.
//
// Principles of operation: these are Linux's own, in platform_linux_line.cpp; the terminal
// probes that the open uses are in open/platform_probes.h. A port of the library to another
// POSIX system starts with both.
//
// Invariants: none of these functions prints or throws, and none keeps anything open or
// allocated after it returns; each answers "unknown" (0) where its host cannot tell.
#pragma once

#include <stddef.h>
#include <termios.h>

namespace korvel::platform {

struct BaudRate
{
    long baud;
    speed_t speed;
};

// The host's rates beyond POSIX's own table, which ends at 38400 (plus the common 57600 to
// 460800).
const BaudRate* extraBaudRates(size_t& count);

long long monotonicNanoseconds();
void sleepUntil(long long deadlineNanoseconds); // through any signal

// Bytes the driver still holds for the line, or 0 where it does not report them.
long driverQueue(int fd);

// Whether the kernel has hung the terminal up (its device went away, or a pseudo-terminal's
// other side was closed), waiting for it until the deadline at most; a deadline already passed
// only looks. Once hung up, the last close of the terminal no longer waits for its driver.
bool waitHungUp(int fd, long long deadlineNanoseconds);

} // namespace korvel::platform
