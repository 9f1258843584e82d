// SPDX-License-Identifier: MIT
// Where the LED devices sit in a DMX universe.
//
// Principles of operation: from a start channel on, the universe carries 64 slots in
// address-major order, one for each of channels 1 to 8 of device addresses 1 to 8, and then,
// where the moving light is used, 8 more, one for the moving light of each address. A channel
// slot becomes the frame (address, channel, value). A moving-light slot becomes the frame
// (address, 9, value) for a value of 10 to 255, the step times the device knows; a smaller value
// means "no moving light" and sends nothing.
//
// Invariants:
// - Slot s lies on universe channel startChannel + s (channels counted from 1). Slots past
//   channel 512 lie outside every universe: they never get a value and never send.
// - frameFor gives a frame only for a slot of the map and a value the map says to send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace lanterix::dmx {

inline constexpr int universeChannels = 512;
inline constexpr int deviceAddresses = 8;
inline constexpr int channelSlots = 64;
inline constexpr int movingLightSlots = 8;
inline constexpr int shortestStepTime = 10;

struct Frame
{
    std::uint8_t address = 0;
    std::uint8_t reg = 0;
    std::uint8_t value = 0;

    bool operator==(const Frame&) const = default;
};

class UniverseMap
{
public:
    // startChannel: 1 to 512, checked by the options.
    UniverseMap(int startChannel, bool movingLight);

    int startChannel() const { return m_startChannel; }
    bool movingLight() const { return m_movingLight; }
    int slotCount() const { return m_movingLight ? channelSlots + movingLightSlots : channelSlots; }
    // The universe channel of slot s, 1-based; may lie past 512.
    int channelOf(int slot) const { return m_startChannel + slot; }
    int lastChannel() const { return channelOf(slotCount() - 1); }
    // How many slots, from the first, a universe of this many channels carries.
    int slotsWithin(std::size_t universeLength) const;
    std::optional<Frame> frameFor(int slot, std::uint8_t value) const;

private:
    int m_startChannel;
    bool m_movingLight;
};

} // namespace lanterix::dmx
