// SPDX-License-Identifier: MIT
// The virtual device's line: a pseudo-terminal whose slave side stands in for a serial port.
//
// Principles of operation: the panel's library opens the slave as COMn, and the device reads
// the master. The device holds the slave open itself, read-only, so the panel can open and close
// it at will without the device seeing a hang-up, and the panel's check for other writers passes.
// Optionally the line is paced: no byte arrives sooner than a real line at the given baud rate,
// 8N1, would have carried it, so the panel's backlog behaves as on hardware.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace lanterix::device {

// A pseudo-terminal whose slave side is open, read-only, and raw. On failure master is -1 and error
// says why.
struct PseudoTerminalPair
{
    int master = -1;
    int slave = -1;
    std::string slavePath;
    std::string error;
};

PseudoTerminalPair openPseudoTerminal();

// The clock the line stamps its bytes on, std::chrono::steady_clock, in nanoseconds, so that the
// device's window and the benchmark can compare their own times with the stamps.
inline long long steadyNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class PseudoTerminalLine
{
public:
    // baud 0: read as fast as bytes come. Otherwise bytes arrive at baud / 10 a second.
    explicit PseudoTerminalLine(long baud);
    ~PseudoTerminalLine();
    PseudoTerminalLine(const PseudoTerminalLine&) = delete;
    PseudoTerminalLine& operator=(const PseudoTerminalLine&) = delete;

    bool isOpen() const { return m_master >= 0; }
    const std::string& error() const { return m_error; }
    const std::string& slavePath() const { return m_slavePath; }

    // Reads until stop is set, handing each byte over with its arrival time in milliseconds
    // since start. Returns false, with error() set, if the line failed.
    bool run(const std::atomic<bool>& stop, const std::function<void(std::uint8_t, double)>& byte);

    // In nanoseconds of steadyNanoseconds().
    long long startNanoseconds() const { return m_start; }

private:
    int m_master = -1;
    int m_slave = -1;
    long long m_byteNanoseconds = 0;
    long long m_start = 0;
    std::string m_slavePath;
    std::string m_error;
};

} // namespace lanterix::device
