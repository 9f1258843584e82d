// SPDX-License-Identifier: MIT
#include "device_state.h"

#include <algorithm>
#include <cmath>

namespace lanterix::device {

// Turns frames into the levels and moving lights that the window draws. The moving-light register
// restarts that address's light at the frame's own arrival time, while registers 1 to 8 each set
// one level. Steps are worked out on request from the start time, so no counter has to be
// advanced, but times passed in must count from the same start as the frames'.
void DeviceState::apply(const Frame& frame)
{
    ++m_frames;
    if (!isWellFormed(frame)) {
        ++m_malformed;
        return;
    }
    const auto address = static_cast<std::size_t>(frame.address - 1);
    if (frame.registerNumber == movingLightRegister)
        m_movingLights[address] = MovingLight{frame.value, frame.milliseconds};
    else
        m_levels[address][static_cast<std::size_t>(frame.registerNumber - 1)] = frame.value;
}

int DeviceState::movingLightChannel(int address, double milliseconds) const
{
    const MovingLight& light = movingLight(address);
    if (light.stepTime <= 0 || milliseconds < light.startedAt)
        return 0;
    const auto steps = static_cast<long long>((milliseconds - light.startedAt) / light.stepTime);
    // A step time of 100 started at 1000 has made 2 whole steps at 1250, which lights channel 3;
    // the eighth step returns to channel 1.
    return static_cast<int>(steps % channelCount) + 1;
}

std::optional<double> DeviceState::nextStepAt(double milliseconds) const
{
    std::optional<double> next;
    for (const MovingLight& light : m_movingLights) {
        if (light.stepTime <= 0)
            continue;
        double step = light.startedAt;
        // The + 1 keeps the result strictly after the given time: in that example, asking at
        // exactly 1200 gives 1300.
        if (milliseconds >= light.startedAt)
            step += (std::floor((milliseconds - light.startedAt) / light.stepTime) + 1) *
                    light.stepTime;
        next = next ? std::min(*next, step) : step;
    }
    return next;
}

} // namespace lanterix::device
