// SPDX-License-Identifier: MIT
// The virtual LED device as a child process in --print mode: the terminal it offers, and the
// frames it printed, read back from its "<ms> <address> <register> <value>" lines.
#pragma once

#include "process.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace lanterix::test {

struct PrintedFrame
{
    double milliseconds = 0;
    int address = 0;
    int registerNumber = 0;
    int value = 0;
};

class VirtualDevice
{
public:
    // program: the device's executable; options come after --print.
    VirtualDevice(const std::string& program, const std::vector<std::string>& options);

    // Empty if the device offered no terminal.
    const std::string& path() const { return m_path; }
    // Waits until the device has printed nothing for a while, then gives every frame so far.
    std::vector<PrintedFrame> frames();
    // The next frame it prints, or nothing if none came in time. Not to be mixed with frames().
    std::optional<PrintedFrame> nextFrame(std::chrono::milliseconds patience);
    // SIGTERM, then the device's exit code.
    int stop() { return m_process.stop(); }

private:
    static std::vector<std::string> commandLine(const std::string& program,
                                                const std::vector<std::string>& options);

    ChildProcess m_process;
    std::string m_path;
};

} // namespace lanterix::test
