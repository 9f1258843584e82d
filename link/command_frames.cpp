// SPDX-License-Identifier: MIT
#include "command_frames.h"

#include "serial_port.h"
#include "text_rule.h"

namespace lanterix {

float RandomSource::next()
{
    // 24 bits fill a float's significand exactly, so the value is uniform and below 1.
    constexpr float scale = 1.0f / 16777216.0f;
    // The shift leaves at most 16777215, which a float holds exactly, so the largest result is one
    // step of 2^-24 below 1.
    return static_cast<float>(m_generator() >> 8) * scale;
}

void sendOutputBlock(SerialPort& port, const LevelTextReader& readLevelText)
{
    for (int channel = 1; channel <= channelCount; ++channel) {
        port.SENDBYTE(1);
        port.SENDBYTE(static_cast<std::int16_t>(channel));
        // Level boxes count from 0 and channels from 1, so box 0 gives the value for channel 1.
        port.SENDBYTE(roundHalfEven(textToNumber(readLevelText(channel - 1))));
    }
}

void sendRandomBlock(SerialPort& port, RandomSource& random)
{
    for (int channel = 1; channel <= channelCount; ++channel) {
        port.SENDBYTE(1);
        port.SENDBYTE(static_cast<std::int16_t>(channel));
        // Each channel draws one number, so a block moves the source on by eight. The product
        // stays below 255 before rounding.
        const float level = 255.0f * random.next();
        port.SENDBYTE(roundHalfEven(level));
    }
}

void sendMovingLightFrame(SerialPort& port, std::int16_t deviceAddress, std::int16_t stepTime)
{
    port.SENDBYTE(deviceAddress);
    port.SENDBYTE(movingLightRegister);
    port.SENDBYTE(stepTime);
}

} // namespace lanterix
