// SPDX-License-Identifier: MIT
// What the frames set at the virtual device: a level per channel and address, and a moving
// light per address.
//
// Invariant: a malformed frame (an address outside 1 to 8, a register outside 1 to 9) is
// counted and changes nothing else.
#pragma once

#include "frame_decoder.h"

#include <array>
#include <optional>

namespace lanterix::device {

struct MovingLight
{
    int stepTime = 0; // milliseconds per step; 0: not running
    double startedAt = 0;
};

class DeviceState
{
public:
    void apply(const Frame& frame);

    int level(int address, int channel) const { return m_levels.at(address - 1).at(channel - 1); }
    const MovingLight& movingLight(int address) const { return m_movingLights.at(address - 1); }
    // The channel (1 to 8) the moving light of this address lights at the given time, or 0.
    // This stepping is our own simulation of the device's light.
    int movingLightChannel(int address, double milliseconds) const;
    // The first time after the given one at which any moving light lights another channel; none
    // while no light runs. The window needs to paint only then and when a frame arrives.
    std::optional<double> nextStepAt(double milliseconds) const;
    long long frames() const { return m_frames; }
    long long malformedFrames() const { return m_malformed; }

private:
    std::array<std::array<int, channelCount>, addressCount> m_levels{};
    std::array<MovingLight, addressCount> m_movingLights{};
    long long m_frames = 0;
    long long m_malformed = 0;
};

} // namespace lanterix::device
