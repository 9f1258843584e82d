// SPDX-License-Identifier: MIT
// The six operations: the one open port, its queue, and the lines that explain a failure.
#include "korvel.h"

#include "open_report.h"
#include "platform.h"
#include "port_open.h"
#include "send_queue.h"
#include "settings.h"

#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using korvel::Line;

constexpr int defaultTimeoutMilliseconds = 300;

bool deviceGone(int error)
{
    return error == EIO || error == ENXIO || error == ENODEV || error == EPIPE;
}

// The open port's descriptor as the queue sees it.
class DescriptorLine final : public Line
{
public:
    int fd = -1;

    long long now() override { return korvel::platform::monotonicNanoseconds(); }
    void sleepUntil(long long nanoseconds) override { korvel::platform::sleepUntil(nanoseconds); }
    Result write(uint8_t byte) override
    {
        for (;;) {
            if (::write(fd, &byte, 1) == 1)
                return Result::Done;
            if (errno == EINTR)
                continue;
            return deviceGone(errno) ? Result::Gone : Result::Full;
        }
    }
    Result waitWritable(long long deadline) override
    {
        for (;;) {
            const long long left = deadline - now();
            pollfd wait{fd, POLLOUT, 0};
            const int ready =
                poll(&wait, 1, left > 0 ? static_cast<int>((left + 999'999) / 1'000'000) : 0);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready > 0 && (wait.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                errno = EIO;
                return Result::Gone;
            }
            return ready > 0 ? Result::Done : Result::Full;
        }
    }
    long driverQueue() override { return korvel::platform::driverQueue(fd); }
};

struct PortState
{
    DescriptorLine line;
    korvel::SendQueue queue;
    int port = 0;
    korvel::PortPath where;
};

PortState state;

void closePort()
{
    if (state.line.fd < 0)
        return;
    const int saved = errno;
    // A pseudo-terminal keeps its exclusive flag while its other side stays open, which would
    // refuse our own next open of the same port. The lock goes with the last descriptor; an
    // explicit unlock would also free it for a process that shares the descriptor.
    ioctl(state.line.fd, TIOCNXCL);
    close(state.line.fd);
    state.line.fd = -1;
    errno = saved;
}

} // namespace

extern "C" {

int16_t OPENCOM(const char* settings)
{
    closePort();
    korvel::Settings parsed;
    korvel::OpenAttempt attempt;
    if (korvel::parseSettings(settings, parsed))
        attempt = korvel::openPort(parsed, korvel::Purpose::Use);
    else
        attempt.cause = korvel::Cause::BadSettings;
    if (attempt.cause != korvel::Cause::Opened) {
        char line[1536];
        korvel::describeFailure(attempt, parsed.port, settings, line, sizeof line);
        korvel::report(line);
        return 0;
    }
    state.line.fd = attempt.fd;
    state.port = parsed.port;
    state.where = attempt.where;
    state.queue.reset(korvel::bitsPerCharacter(parsed) * 1'000'000'000LL / parsed.baud,
                      defaultTimeoutMilliseconds);
    return 1;
}

void CLOSECOM(void)
{
    closePort();
}

void SENDBYTE(int16_t value)
{
    if (state.line.fd < 0)
        return;
    const auto byte = static_cast<uint8_t>(value & 0xFF);
    if (state.queue.send(state.line, byte) == korvel::SendQueue::Outcome::Gone) {
        const int error = errno != 0 ? errno : EIO;
        char line[1536];
        korvel::describeUnplug(state.port, state.where, error, line, sizeof line);
        closePort();
        korvel::report(line);
    }
}

void DTR(int16_t value)
{
    if (state.line.fd < 0)
        return;
    int line = TIOCM_DTR;
    const int saved = errno;
    ioctl(state.line.fd, value != 0 ? TIOCMBIS : TIOCMBIC, &line);
    errno = saved;
}

void TIMEINIT(void)
{
    // The pacing runs on CLOCK_MONOTONIC, which needs no preparation on POSIX; reading it once
    // here keeps any first-use cost out of the first SENDBYTE.
    korvel::platform::monotonicNanoseconds();
}

void TIMEOUTS(int16_t milliseconds)
{
    state.queue.setTimeout(milliseconds);
}

} // extern "C"
