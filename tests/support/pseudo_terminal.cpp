#include "pseudo_terminal.h"

#include <algorithm>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace lanterix::testing {

PseudoTerminal::PseudoTerminal()
{
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0)
        return;
    const char* name = nullptr;
    if (grantpt(m_master) != 0 || unlockpt(m_master) != 0 || (name = ptsname(m_master)) == nullptr) {
        closeMaster();
        return;
    }
    m_slavePath = name;
    m_slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios options{};
    if (m_slave >= 0 && tcgetattr(m_slave, &options) == 0) {
        cfmakeraw(&options);
        tcsetattr(m_slave, TCSANOW, &options);
    }
    fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
}

PseudoTerminal::~PseudoTerminal()
{
    closeMaster();
    if (m_slave >= 0)
        close(m_slave);
}

void PseudoTerminal::closeMaster()
{
    if (m_master >= 0)
        close(m_master);
    m_master = -1;
}

std::vector<unsigned char> PseudoTerminal::read(std::size_t count,
                                                std::chrono::milliseconds patience)
{
    std::vector<unsigned char> bytes;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (bytes.size() < count && m_master >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd wait{m_master, POLLIN, 0};
        if (poll(&wait, 1, static_cast<int>(left.count())) <= 0)
            continue;
        unsigned char buffer[4096];
        const ssize_t got = ::read(m_master, buffer, std::min(sizeof buffer, count - bytes.size()));
        if (got > 0)
            bytes.insert(bytes.end(), buffer, buffer + got);
    }
    return bytes;
}

std::size_t PseudoTerminal::drain()
{
    std::size_t total = 0;
    unsigned char buffer[4096];
    ssize_t got = 0;
    while (m_master >= 0 && (got = ::read(m_master, buffer, sizeof buffer)) > 0)
        total += static_cast<std::size_t>(got);
    return total;
}

} // namespace lanterix::testing
