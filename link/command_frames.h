// Command frames for the LED device, and the number conversions that fill them.
//
// Principles of operation: a frame is three bytes, address, register, value, with nothing
// between frames, so the device stays in step only while every frame goes out whole. Each
// byte is one SENDBYTE call with a 16-bit signed value. Channel blocks always carry address 1;
// only the moving-light frame carries the chosen device address.
//
// Invariants:
// - textToNumber never depends on the host's locale: only the period is a decimal point.
// - roundHalfEven always yields a value in the 16-bit signed range; a level outside it is
//   saturated, because by the time a text is read its frame's first two bytes are already on
//   the line, and only a finished frame keeps the device in step.
// - RandomSource starts from the same state in every run and is never reseeded, on any
//   standard library, so every run sends the same succession of random blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>

namespace lanterix {

class SerialPort;

inline constexpr std::int16_t movingLightRegister = 9;
inline constexpr int channelCount = 8;

// The text rule: blanks, tabs and line feeds are dropped; then the longest leading decimal
// number (sign, digits, one period, exponent with E), or &H hexadecimal, or &O octal, is read.
// Anything else, the empty text included, reads as 0.
double textToNumber(std::string_view text);

// To the nearest integer, halves to the even neighbour, saturated to -32768..32767.
std::int16_t roundHalfEven(double value);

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
