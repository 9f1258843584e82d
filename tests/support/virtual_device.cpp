// SPDX-License-Identifier: MIT
#include "virtual_device.h"

#include <chrono>
#include <cstdio>

namespace lanterix::test {

using namespace std::chrono_literals;

// The program comes first because it becomes the child's argument 0, then --print, so that the
// device writes the frame lines parseFrame reads, then the caller's options. Being static, it can
// run in the constructor's initializer list before m_process exists.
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
    // The device's first line of output is taken as its terminal's path. Without a line inside
    // five seconds m_path stays empty, which callers test through path().
    if (auto path = m_process.readLine(5s))
        m_path = *path;
}

namespace {

std::optional<PrintedFrame> parseFrame(const std::string& line)
{
    PrintedFrame frame;
    // All four numbers must convert, so a line such as a terminal's path converts none and is
    // skipped, not reported as a frame.
    if (std::sscanf(line.c_str(), "%lf %d %d %d", &frame.milliseconds, &frame.address,
                    &frame.registerNumber, &frame.value) != 4)
        return std::nullopt;
    return frame;
}

} // namespace

std::vector<PrintedFrame> VirtualDevice::frames()
{
    m_process.readUntilQuiet(400ms, 20s);
    std::vector<PrintedFrame> frames;
    for (const std::string& line : splitLines(m_process.output())) {
        if (const auto frame = parseFrame(line))
            frames.push_back(*frame);
    }
    return frames;
}

std::optional<PrintedFrame> VirtualDevice::nextFrame(std::chrono::milliseconds patience)
{
    // One deadline covers the whole call, so lines that are no frames use up the patience instead
    // of renewing it.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Past the deadline the difference is negative, so zero is passed instead.
        const auto line = m_process.readLine(left.count() > 0 ? left : 0ms);
        if (!line)
            return std::nullopt;
        if (const auto frame = parseFrame(*line))
            return frame;
    }
}

} // namespace lanterix::test
