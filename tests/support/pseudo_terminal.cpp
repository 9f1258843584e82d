// SPDX-License-Identifier: MIT
#include "pseudo_terminal.h"

#include "pseudo_terminal_line.h"

#include <algorithm>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace lanterix::test {

// Opens a pseudo-terminal pair and reads what arrives on its master side, which is set
// non-blocking so that drain can stop when nothing is left. read waits in poll instead, against
// one deadline. A master of -1 means failed or closed, and both reads then return what they have.
PseudoTerminal::PseudoTerminal()
{
    const device::PseudoTerminalPair terminal = device::openPseudoTerminal();
    m_master = terminal.master;
    m_slave = terminal.slave;
    m_slavePath = terminal.slavePath;
    if (m_master >= 0)
        fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
}

PseudoTerminal::~PseudoTerminal()
{
    closeMaster();
    if (m_slave >= 0)
        close(m_slave);
}

// Resetting the descriptor makes a second call harmless, so the destructor can follow an earlier
// hang-up.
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
        // Asking for no more than is missing leaves later bytes queued for the next call: with 7
        // of 10 read, at most 3 are taken.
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

} // namespace lanterix::test
