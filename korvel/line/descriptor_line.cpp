// SPDX-License-Identifier: MIT
#include "line/descriptor_line.h"

#include "line/platform_line.h"

#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace korvel {

namespace {

// These errors mean the terminal behind the descriptor went away; write treats other failures,
// such as EAGAIN from a full non-blocking descriptor, as Full.
bool deviceGone(int error)
{
    return error == EIO || error == ENXIO || error == ENODEV || error == EPIPE;
}

} // namespace

long long DescriptorLine::now()
{
    return platform::monotonicNanoseconds();
}

void DescriptorLine::sleepUntil(long long nanoseconds)
{
    platform::sleepUntil(nanoseconds);
}

Line::Result DescriptorLine::write(uint8_t byte)
{
    for (;;) {
        if (::write(m_fd, &byte, 1) == 1)
            return Result::Done;
        if (errno == EINTR)
            continue;
        return deviceGone(errno) ? Result::Gone : Result::Full;
    }
}

Line::Result DescriptorLine::waitWritable(long long deadline)
{
    for (;;) {
        const long long left = deadline - now();
        pollfd wait{m_fd, POLLOUT, 0};
        // Poll counts whole milliseconds, so the rest is rounded up: 1 ns left waits 1 ms instead
        // of spinning at 0, and a passed deadline only looks.
        const int ready =
            poll(&wait, 1, left > 0 ? static_cast<int>((left + 999'999) / 1'000'000) : 0);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready > 0 && (wait.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            // Poll reports a hang-up in revents without setting errno, while the caller reads
            // errno to learn how the device went.
            errno = EIO;
            return Result::Gone;
        }
        return ready > 0 ? Result::Done : Result::Full;
    }
}

long DescriptorLine::driverQueue()
{
    return platform::driverQueue(m_fd);
}

void DescriptorLine::setDtr(bool raised)
{
    int line = TIOCM_DTR;
    // A line without DTR fails the ioctl, which must not disturb the errno the caller sees.
    const int saved = errno;
    ioctl(m_fd, raised ? TIOCMBIS : TIOCMBIC, &line);
    errno = saved;
}

void DescriptorLine::flushOutput()
{
    const int saved = errno;
    tcflush(m_fd, TCOFLUSH);
    errno = saved;
}

} // namespace korvel
