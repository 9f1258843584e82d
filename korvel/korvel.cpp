#include "korvel.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int maxSettingsLength = 64;
constexpr int maxPortNumber = 255;
constexpr int defaultTimeoutMs = 300;

// Bytes allowed ahead of the line, 12.5 ms at 9600 baud. Enough to keep the line busy across the
// loop's turn between two random blocks, small enough that a click's bytes reach the line
// within about 40 ms while the line is saturated.
constexpr long queueBytes = 12;

struct Settings
{
    int port = 0;
    speed_t speed = B9600;
    long baud = 9600;
    char parity = 'N';
    int dataBits = 8;
    int stopBits = 1;
};

struct PortState
{
    int fd = -1;
    int timeoutMs = defaultTimeoutMs;
    long long byteNs = 0;     // one character on the line: start, data, parity, stop bits
    long long lineFreeAt = 0; // when the line will have sent every byte handed over so far
    bool stalled = false;     // the last byte timed out: do not wait again until the line moves
};

PortState state;

struct BaudRate
{
    long baud;
    speed_t speed;
};

constexpr BaudRate baudRates[] = {
    {50, B50},         {75, B75},         {110, B110},         {134, B134},
    {150, B150},       {200, B200},       {300, B300},         {600, B600},
    {1200, B1200},     {1800, B1800},     {2400, B2400},       {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},     {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800},   {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000},
};

long long monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

void sleepUntil(long long deadlineNs)
{
    timespec until{};
    until.tv_sec = static_cast<time_t>(deadlineNs / 1'000'000'000LL);
    until.tv_nsec = static_cast<long>(deadlineNs % 1'000'000'000LL);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

// Reads a decimal number without sign or leading zero; advances text past it.
bool readNumber(const char*& text, long maximum, long& value)
{
    if (*text < '0' || *text > '9' || (*text == '0' && text[1] >= '0' && text[1] <= '9'))
        return false;
    value = 0;
    while (*text >= '0' && *text <= '9') {
        value = value * 10 + (*text - '0');
        if (value > maximum)
            return false;
        ++text;
    }
    return true;
}

bool parseSettings(const char* text, Settings& settings)
{
    if (text == nullptr || strnlen(text, maxSettingsLength + 1) > maxSettingsLength)
        return false;
    if (strncasecmp(text, "COM", 3) != 0)
        return false;
    text += 3;
    long number = 0;
    if (!readNumber(text, maxPortNumber, number) || number < 1 || *text++ != ':')
        return false;
    settings.port = static_cast<int>(number);

    long baud = 0;
    if (!readNumber(text, 10'000'000, baud) || *text++ != ',')
        return false;
    bool known = false;
    for (const BaudRate& rate : baudRates) {
        if (rate.baud == baud) {
            settings.baud = rate.baud;
            settings.speed = rate.speed;
            known = true;
        }
    }
    if (!known)
        return false;

    const char parity = static_cast<char>(*text >= 'a' && *text <= 'z' ? *text - 32 : *text);
    if (parity != 'N' && parity != 'E' && parity != 'O')
        return false;
    settings.parity = parity;
    ++text;
    if (*text++ != ',')
        return false;
    if (*text != '7' && *text != '8')
        return false;
    settings.dataBits = *text++ - '0';
    if (*text++ != ',')
        return false;
    if (*text != '1' && *text != '2')
        return false;
    settings.stopBits = *text++ - '0';
    return *text == '\0';
}

// The device behind COMn: the user's own setting, or the n-th standard serial port.
bool devicePath(int port, char* path, size_t size)
{
    char variable[32];
    snprintf(variable, sizeof variable, "KORVEL_COM%d", port);
    const char* configured = getenv(variable);
    int written = 0;
    if (configured != nullptr && configured[0] != '\0')
        written = snprintf(path, size, "%s", configured);
    else
        written = snprintf(path, size, "/dev/ttyS%d", port - 1);
    return written > 0 && static_cast<size_t>(written) < size;
}

bool configure(int fd, const Settings& settings)
{
    termios options{};
    if (tcgetattr(fd, &options) != 0)
        return false;
    cfmakeraw(&options);
    options.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    options.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    options.c_cflag |= CLOCAL | CREAD | (settings.dataBits == 7 ? CS7 : CS8);
    if (settings.parity != 'N')
        options.c_cflag |= PARENB | (settings.parity == 'O' ? PARODD : 0);
    if (settings.stopBits == 2)
        options.c_cflag |= CSTOPB;
    if (cfsetospeed(&options, settings.speed) != 0 || cfsetispeed(&options, settings.speed) != 0)
        return false;
    return tcsetattr(fd, TCSANOW, &options) == 0;
}

void closePort()
{
    if (state.fd < 0)
        return;
    const int saved = errno;
    // A pseudo-terminal keeps its exclusive flag while its other side stays open, which would
    // refuse our own next open of the same port. The lock goes with the last descriptor; an
    // explicit unlock would also free it for a process that shares the descriptor.
    ioctl(state.fd, TIOCNXCL);
    close(state.fd);
    state.fd = -1;
    errno = saved;
}

bool deviceGone(int error)
{
    return error == EIO || error == ENXIO || error == ENODEV || error == EPIPE;
}

// Bytes the driver still holds for the line, where it reports them.
long driverQueue(int fd)
{
    int pending = 0;
    if (ioctl(fd, TIOCOUTQ, &pending) != 0 || pending < 0)
        return 0;
    return pending;
}

long long backlogNs(long long now)
{
    const long long modelled = state.lineFreeAt > now ? state.lineFreeAt - now : 0;
    const long long reported = driverQueue(state.fd) * state.byteNs;
    return modelled > reported ? modelled : reported;
}

// Waits until the queue ahead of the line has room for one more byte, or the deadline passes.
bool waitForRoom(long long deadline)
{
    const long long limit = queueBytes * state.byteNs;
    for (;;) {
        const long long now = monotonicNs();
        const long long backlog = backlogNs(now);
        if (backlog < limit)
            return true;
        if (state.stalled || now >= deadline)
            return false;
        long long wake = now + (backlog - limit) + state.byteNs / 4;
        if (wake > deadline)
            wake = deadline;
        sleepUntil(wake);
    }
}

// Writes one byte, retrying EINTR and waiting out EAGAIN until the deadline. -1 with errno set
// on failure, 0 when the deadline passed first, 1 when the byte was taken.
int writeByte(int fd, unsigned char byte, long long deadline)
{
    for (;;) {
        const ssize_t written = write(fd, &byte, 1);
        if (written == 1)
            return 1;
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        const long long now = monotonicNs();
        if (state.stalled || now >= deadline)
            return 0;
        pollfd wait{fd, POLLOUT, 0};
        const long long remainingMs = (deadline - now + 999'999) / 1'000'000;
        const int ready = poll(&wait, 1, static_cast<int>(remainingMs));
        if (ready < 0 && errno != EINTR)
            return -1;
        if (ready > 0 && (wait.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            errno = EIO;
            return -1;
        }
    }
}

} // namespace

extern "C" {

int16_t OPENCOM(const char* settings)
{
    closePort();
    Settings parsed;
    char path[4096];
    if (!parseSettings(settings, parsed) || !devicePath(parsed.port, path, sizeof path))
        return 0;

    const int fd = open(path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    termios probe{};
    bool usable = tcgetattr(fd, &probe) == 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (usable && ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY && errno != EINVAL)
        usable = false;
    if (usable)
        usable = configure(fd, parsed);
    if (!usable) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return 0;
    }

    const int bits = 1 + parsed.dataBits + (parsed.parity != 'N' ? 1 : 0) + parsed.stopBits;
    state.fd = fd;
    state.timeoutMs = defaultTimeoutMs;
    state.byteNs = bits * 1'000'000'000LL / parsed.baud;
    state.lineFreeAt = 0;
    state.stalled = false;
    return 1;
}

void CLOSECOM(void)
{
    closePort();
}

void SENDBYTE(int16_t value)
{
    if (state.fd < 0)
        return;
    const long long deadline = monotonicNs() + state.timeoutMs * 1'000'000LL;
    if (!waitForRoom(deadline)) {
        state.stalled = true; // dropped: the line has not moved for a whole time-out
        return;
    }
    const int result = writeByte(state.fd, static_cast<unsigned char>(value & 0xFF), deadline);
    if (result < 0) {
        if (deviceGone(errno))
            closePort();
        return;
    }
    if (result == 0) {
        state.stalled = true;
        return;
    }
    state.stalled = false;
    const long long now = monotonicNs();
    state.lineFreeAt = (state.lineFreeAt > now ? state.lineFreeAt : now) + state.byteNs;
}

void DTR(int16_t value)
{
    if (state.fd < 0)
        return;
    int line = TIOCM_DTR;
    ioctl(state.fd, value != 0 ? TIOCMBIS : TIOCMBIC, &line);
}

void TIMEINIT(void)
{
    // The pacing runs on CLOCK_MONOTONIC, which needs no preparation on POSIX; reading it once
    // here keeps any first-use cost out of the first SENDBYTE.
    monotonicNs();
}

void TIMEOUTS(int16_t milliseconds)
{
    state.timeoutMs = milliseconds > 0 ? milliseconds : 0;
}

} // extern "C"
