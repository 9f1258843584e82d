// SPDX-License-Identifier: MIT
#include "pseudo_terminal_line.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace lanterix::device {

PseudoTerminalPair openPseudoTerminal()
{
    PseudoTerminalPair terminal;
    terminal.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    const char* name = nullptr;
    if (terminal.master < 0 || grantpt(terminal.master) != 0 || unlockpt(terminal.master) != 0 ||
        (name = ptsname(terminal.master)) == nullptr) {
        terminal.error = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
        if (terminal.master >= 0)
            close(terminal.master);
        terminal.master = -1;
        return terminal;
    }
    terminal.slavePath = name;
    // Read-only: it is held only so that the master never sees a hang-up, and a writer would
    // make the panel's library refuse the line as busy.
    terminal.slave = open(name, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    termios options{};
    if (terminal.slave >= 0 && tcgetattr(terminal.slave, &options) == 0) {
        cfmakeraw(&options);
        tcsetattr(terminal.slave, TCSANOW, &options);
    }
    return terminal;
}

PseudoTerminalLine::PseudoTerminalLine(long baud)
    : m_byteNanoseconds(baud > 0 ? 10'000'000'000LL / baud : 0), m_start(steadyNanoseconds())
{
    PseudoTerminalPair terminal = openPseudoTerminal();
    m_master = terminal.master;
    m_slave = terminal.slave;
    m_slavePath = std::move(terminal.slavePath);
    m_error = std::move(terminal.error);
}

PseudoTerminalLine::~PseudoTerminalLine()
{
    if (m_slave >= 0)
        close(m_slave);
    if (m_master >= 0)
        close(m_master);
}

bool PseudoTerminalLine::run(const std::atomic<bool>& stop,
                             const std::function<void(std::uint8_t, double)>& byte)
{
    long long lineFree = 0;
    std::uint8_t buffer[4096];
    while (!stop.load()) {
        // A byte already waiting when the line falls free goes out back to back with the one
        // before; sleeping a little late must not make the line slower than its baud rate.
        pollfd wait{m_master, POLLIN, 0};
        int ready = poll(&wait, 1, 0);
        const bool waited = ready == 0;
        if (waited)
            ready = poll(&wait, 1, 100);
        if (ready < 0 && errno != EINTR) {
            m_error = std::string("poll: ") + std::strerror(errno);
            return false;
        }
        if (ready <= 0)
            continue;
        if ((wait.revents & POLLIN) == 0) {
            // Hang-up without data: nothing holds the slave; wait for the panel to open it.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        std::size_t wanted = sizeof buffer;
        long long arrival = 0;
        if (m_byteNanoseconds > 0) {
            // One byte at a time, each taking a character time on the line.
            const long long now = steadyNanoseconds();
            const long long start = waited || lineFree == 0 ? std::max(lineFree, now) : lineFree;
            arrival = start + m_byteNanoseconds;
            std::this_thread::sleep_until(
                std::chrono::steady_clock::time_point(std::chrono::nanoseconds(arrival)));
            wanted = 1;
        }
        const ssize_t got = read(m_master, buffer, wanted);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EIO))
            continue;
        if (got < 0) {
            m_error = std::string("read: ") + std::strerror(errno);
            return false;
        }
        if (m_byteNanoseconds > 0)
            lineFree = arrival;
        else
            arrival = steadyNanoseconds();
        const double milliseconds = static_cast<double>(arrival - m_start) / 1e6;
        for (ssize_t index = 0; index < got; ++index)
            byte(buffer[index], milliseconds);
    }
    return true;
}

} // namespace lanterix::device
