// SPDX-License-Identifier: MIT
// A pseudo-terminal that stands in for a serial line: the library opens the slave side as a
// port, and a test reads what went out on the master side.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace lanterix::test {

class PseudoTerminal
{
public:
    PseudoTerminal();
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    bool isOpen() const { return m_master >= 0; }
    const std::string& slavePath() const { return m_slavePath; }
    int master() const { return m_master; }
    int slave() const { return m_slave; }

    // Reads until count bytes have arrived or the time is up.
    std::vector<unsigned char> read(std::size_t count, std::chrono::milliseconds patience);
    // Reads whatever is there now, without waiting.
    std::size_t drain();
    void closeMaster();

private:
    int m_master = -1;
    int m_slave = -1; // held read-only, so the master never sees a hang-up between the library's
                      // opens and the library sees no other writer
    std::string m_slavePath;
};

} // namespace lanterix::test
