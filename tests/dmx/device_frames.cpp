// SPDX-License-Identifier: MIT
#include "device_frames.h"

#include <algorithm>

namespace lanterix::test {

// A read may end in the middle of a frame, so m_bytes carries the started frame over to the next
// call. Frames are told apart by count alone, which is why follow() empties m_bytes when it
// changes lines.
void DeviceFrames::take(const std::vector<unsigned char>& bytes)
{
    for (const unsigned char byte : bytes) {
        m_bytes.push_back(byte);
        if (m_bytes.size() < 3)
            continue;
        const DeviceFrame frame{m_bytes[0], m_bytes[1], m_bytes[2]};
        m_frames.push_back(frame);
        // A later frame for the same pair replaces the value here, while m_frames keeps them all
        // in order.
        m_state[{frame.address, frame.reg}] = frame.value;
        m_bytes.clear();
    }
}

bool DeviceFrames::waitFor(const State& expected, std::chrono::milliseconds patience)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // Pairs the devices show beyond the expected ones do not matter, and an empty expectation is
    // met without reading.
    auto shown = [&] {
        return std::all_of(expected.begin(), expected.end(), [&](const auto& pair) {
            const auto found = m_state.find(pair.first);
            return found != m_state.end() && found->second == pair.second;
        });
    };
    while (!shown()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        // Asks for one frame's length at a time, so that the state is checked again before much
        // more is taken off the line.
        take(m_line->read(3, std::min(left, std::chrono::milliseconds(100))));
    }
    return true;
}

void DeviceFrames::readFor(std::chrono::milliseconds time)
{
    const auto deadline = std::chrono::steady_clock::now() + time;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        take(m_line->read(4096, left));
    }
}

std::vector<std::string> DeviceFrames::strangeFrames() const
{
    std::vector<std::string> strange;
    for (const DeviceFrame& frame : m_frames) {
        if (frame.address < 1 || frame.address > 8 || frame.reg < 1 || frame.reg > 9 ||
            (frame.reg == 9 && frame.value < 10))
            strange.push_back(std::to_string(frame.address) + "," + std::to_string(frame.reg) +
                              "," + std::to_string(frame.value));
    }
    // Bytes still waiting here are a frame that was begun and not finished.
    if (!m_bytes.empty())
        strange.push_back("a frame cut after " + std::to_string(m_bytes.size()) + " bytes");
    return strange;
}

DeviceFrames::State mappedState(const std::vector<std::uint8_t>& channels, int startChannel)
{
    DeviceFrames::State state;
    // Slots 0 to 63 are registers 1 to 8 of addresses 1 to 8; slots 64 to 71 are register 9 of the
    // same addresses. Slot 10 gives (2, 3), slot 71 gives (8, 9).
    for (int slot = 0; slot < 72; ++slot) {
        const std::size_t channel = static_cast<std::size_t>(startChannel - 1 + slot);
        // A short universe leaves the remaining pairs out instead of making them 0, so waitFor()
        // does not ask for them. A register 9 value below 10 is left out likewise.
        if (channel >= channels.size())
            break;
        const int value = channels[channel];
        if (slot < 64)
            state[{slot / 8 + 1, slot % 8 + 1}] = value;
        else if (value >= 10)
            state[{slot - 63, 9}] = value;
    }
    return state;
}

} // namespace lanterix::test
