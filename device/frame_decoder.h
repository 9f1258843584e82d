// SPDX-License-Identifier: MIT
// The virtual device's frame decoder: bytes from the line, grouped into command frames.
//
// Principles of operation: a frame is three bytes, address, register, value, in arrival order.
// The protocol has no framing byte, so the decoder counts bytes in threes from the first byte it
// ever sees, as the real device must.
//
// Invariant: any byte stream is survivable; every third byte completes exactly one frame.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace lanterix::device {

inline constexpr int addressCount = 8;
inline constexpr int channelCount = 8;
inline constexpr int movingLightRegister = 9;

struct Frame
{
    double milliseconds = 0; // when its last byte arrived, since the device started
    double firstByteMilliseconds = 0;
    std::uint8_t address = 0;
    std::uint8_t registerNumber = 0;
    std::uint8_t value = 0;
};

// An address from 1 to 8 and a register from 1 to 9.
bool isWellFormed(const Frame& frame);

class FrameDecoder
{
public:
    // Returns the frame that this byte completes, if any.
    std::optional<Frame> feed(std::uint8_t byte, double milliseconds);

private:
    std::array<std::uint8_t, 2> m_pending{};
    int m_count = 0;
    double m_firstByteMilliseconds = 0;
};

} // namespace lanterix::device
