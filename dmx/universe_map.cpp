// SPDX-License-Identifier: MIT
#include "universe_map.h"

#include "command_frames.h"

namespace lanterix::dmx {

// Works out by arithmetic on the start channel alone how many slots a universe reaches and which
// frame a slot's value becomes.
UniverseMap::UniverseMap(int startChannel, bool movingLight)
    : m_startChannel(startChannel), m_movingLight(movingLight)
{
}

int UniverseMap::slotsWithin(std::size_t universeLength) const
{
    // Signed, so a universe ending before the start channel cannot wrap to a huge count: from
    // start 100, 99 channels carry 0 slots and 105 carry 6.
    const long long carried = static_cast<long long>(universeLength) - (m_startChannel - 1);
    if (carried <= 0)
        return 0;
    return carried < slotCount() ? static_cast<int>(carried) : slotCount();
}

std::optional<Frame> UniverseMap::frameFor(int slot, std::uint8_t value) const
{
    if (slot < 0 || slot >= slotCount() || channelOf(slot) > universeChannels)
        return std::nullopt;
    // Slot 10 gives address 2, channel 3.
    if (slot < channelSlots) {
        return Frame{static_cast<std::uint8_t>(slot / channelCount + 1),
                     static_cast<std::uint8_t>(slot % channelCount + 1), value};
    }
    if (value < shortestStepTime)
        return std::nullopt;
    // Slot 64 is address 1 again.
    return Frame{static_cast<std::uint8_t>(slot - channelSlots + 1),
                 static_cast<std::uint8_t>(movingLightRegister), value};
}

} // namespace lanterix::dmx
