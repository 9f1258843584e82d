// SPDX-License-Identifier: MIT
// What the library needs of its host beyond POSIX termios, in one place.
//
// Principles of operation: everything the rest of the library does is plain POSIX. What is
// Linux's own sits behind these few functions, in platform_linux_*.cpp: the baud rates above
// 460800, the absolute monotonic sleep, the driver's output queue, and what /proc and /sys tell
// about a terminal (the console, a session's controlling terminal, a UART that is missing, the
// program that holds a port). A port of the library to another system replaces those files.
//
// Invariants: none of these functions prints or throws, and none keeps anything open or
// allocated after it returns; each answers "unknown" (false, 0, an empty name) where its host
// cannot tell.
#pragma once

#include <stddef.h>
#include <sys/types.h>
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

// The device number of a terminal as /proc/<pid>/stat writes its tty_nr field.
bool sameTerminal(unsigned long ttyNumber, dev_t device);

// Whether device is the active kernel console, as <sysfsRoot>/class/tty/console/active names it
// (sysfsRoot is "/sys" outside tests).
bool isActiveConsole(dev_t device, const char* sysfsRoot);

// The process (of <procRoot>, "/proc" outside tests) whose controlling terminal is device:
// its pid and name, or pid 0.
struct Process
{
    long pid = 0;
    char name[64] = {};
};
Process controllingProcess(dev_t device, const char* procRoot);

// A process other than this one that has the file open, found through <procRoot>/locks and
// <procRoot>/<pid>/fd; pid 0 where none can be seen.
Process holdingProcess(dev_t fileSystem, ino_t inode, const char* procRoot);

// True when the port is a UART port of the kernel's own serial driver with no UART behind it.
bool lacksUart(int fd, dev_t device);

} // namespace korvel::platform
