// SPDX-License-Identifier: MIT
// Fuzzes the virtual device's decoder: every third byte makes exactly one frame, and no byte
// stream sets a level or a light outside what a byte can say.
#include "device_state.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    lanterix::device::FrameDecoder decoder;
    lanterix::device::DeviceState state;
    for (std::size_t index = 0; index < size; ++index) {
        if (const auto frame = decoder.feed(data[index], static_cast<double>(index)))
            state.apply(*frame);
    }
    if (state.frames() != static_cast<long long>(size / 3) ||
        state.malformedFrames() > state.frames())
        std::abort();
    for (int address = 1; address <= lanterix::device::addressCount; ++address) {
        const int light = state.movingLightChannel(address, static_cast<double>(size) * 7);
        if (light < 0 || light > lanterix::device::channelCount)
            std::abort();
        for (int channel = 1; channel <= lanterix::device::channelCount; ++channel) {
            if (state.level(address, channel) < 0 || state.level(address, channel) > 255)
                std::abort();
        }
    }
    return 0;
}
