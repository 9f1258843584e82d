// SPDX-License-Identifier: MIT
// Command frames for the LED device: the three sequences that send them, and the random source.
//
// Principles of operation: a frame is three bytes, address, register, value, with nothing
// between frames, so the device stays in step only while every frame goes out whole. Each
// byte is one SENDBYTE call with a 16-bit signed value. Channel blocks always carry address 1;
// only the moving-light frame carries the chosen device address.
//
// Typed levels become value bytes by the text rule and the rounding rule (text_rule.h).
//
// Invariants:
// - Every sequence is made of whole frames: a level that cannot be read still sends a byte.
// - RandomSource starts from the same state in every run and is never reseeded, on any
//   standard library, so every run sends the same succession of random blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>

namespace lanterix {

class SerialPort;

inline constexpr std::int16_t movingLightRegister = 9;
inline constexpr int channelCount = 8;

class RandomSource
{
public:
    // Uniform in [0, 1), single precision, 24 random bits.
    float next();

private:
    std::mt19937 m_generator; // default seed: the same state at every start
};

// Reads the text of level box index (0 to 7) at the moment the block needs it.
using LevelTextReader = std::function<std::string(int index)>;

void sendOutputBlock(SerialPort& port, const LevelTextReader& readLevelText);
void sendRandomBlock(SerialPort& port, RandomSource& random);
void sendMovingLightFrame(SerialPort& port, std::int16_t deviceAddress, std::int16_t stepTime);

} // namespace lanterix
