// SPDX-License-Identifier: MIT
// The last frame handed over for each (address, register) pair, in the order those frames were
// last handed over: what a device that lost power with its adapter must be told again.
//
// Principles of operation: the library knows the panel's frame layout for this purpose only,
// as it does for the count in threes: three bytes, address, register, value, counted from the
// open. Every frame is remembered whether or not the line carried it, because what the device
// should show is what the panel last asked for. The table is bounded: the panel uses 8
// addresses with 9 registers each, and past the bound the pair sent longest ago is forgotten.
// Pure: no descriptor, no clock.
#pragma once

#include <stdint.h>

namespace korvel {

class FrameMemory
{
public:
    static constexpr int capacity = 128;

    struct Frame
    {
        uint8_t bytes[3];
    };

    void clear();
    // One byte as handed over; every third completes a frame.
    void add(uint8_t byte);
    // Of the next byte within its frame: 0 at a frame boundary.
    int position() const { return m_position; }
    int count() const { return m_count; }
    // Oldest first: index 0 was last sent before every other pair's last frame.
    const Frame& at(int index) const { return m_frames[index]; }

private:
    Frame m_frames[capacity] = {};
    int m_count = 0;
    Frame m_partial = {};
    int m_position = 0;
};

} // namespace korvel
