// SPDX-License-Identifier: MIT
#include "virtual_device.h"

#include <chrono>
#include <cstdio>

namespace lanterix::test {

using namespace std::chrono_literals;

std::vector<std::string> VirtualDevice::commandLine(const std::string& program,
                                                    const std::vector<std::string>& options)
{
    std::vector<std::string> arguments = {program, "--print"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return arguments;
}

VirtualDevice::VirtualDevice(const std::string& program, const std::vector<std::string>& options)
    : m_process(commandLine(program, options), {})
{
    if (auto path = m_process.readLine(5s))
        m_path = *path;
}

std::vector<PrintedFrame> VirtualDevice::frames()
{
    m_process.readUntilQuiet(400ms, 20s);
    std::vector<PrintedFrame> frames;
    for (const std::string& line : splitLines(m_process.output())) {
        PrintedFrame frame;
        if (std::sscanf(line.c_str(), "%lf %d %d %d", &frame.milliseconds, &frame.address,
                        &frame.registerNumber, &frame.value) == 4)
            frames.push_back(frame);
    }
    return frames;
}

} // namespace lanterix::test
