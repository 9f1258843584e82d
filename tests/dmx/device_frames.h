// SPDX-License-Identifier: MIT
// What the LED devices behind a test's line have been sent: the frames read off the line in
// threes from the open, and the last value of each (address, register) pair.
#pragma once

#include "support/pseudo_terminal.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace lanterix::test {

struct DeviceFrame
{
    std::uint8_t address;
    std::uint8_t reg;
    std::uint8_t value;
};

class DeviceFrames
{
public:
    using State = std::map<std::pair<int, int>, int>;

    explicit DeviceFrames(PseudoTerminal& line) : m_line(&line) {}

    // Reads until the devices show every pair of expected, or the time is up.
    bool waitFor(const State& expected, std::chrono::milliseconds patience);
    // Reads what comes within the time.
    void readFor(std::chrono::milliseconds time);
    // Frames that no device knows: an address outside 1 to 8, a register outside 1 to 9, a step
    // time below 10; a byte count that is no whole number of frames counts as one.
    std::vector<std::string> strangeFrames() const;
    const std::vector<DeviceFrame>& frames() const { return m_frames; }
    const State& state() const { return m_state; }
    std::size_t bytes() const { return m_bytes.size(); }
    void follow(PseudoTerminal& line)
    {
        m_line = &line;
        m_bytes.clear();
    }

private:
    void take(const std::vector<unsigned char>& bytes);

    PseudoTerminal* m_line;
    std::vector<unsigned char> m_bytes; // of the frame being read
    std::vector<DeviceFrame> m_frames;
    State m_state;
};

// The state the map gives a universe's channels from the start channel, moving lights included.
DeviceFrames::State mappedState(const std::vector<std::uint8_t>& channels, int startChannel = 1);

} // namespace lanterix::test
