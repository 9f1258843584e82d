// SPDX-License-Identifier: MIT
// The text rule and the rounding rule: how a typed level becomes the value byte of its frame.
//
// Principles of operation: a level box holds free text. It reads as the longest leading number
// once blanks, tabs and line feeds are gone, and that number rounds half to even.
//
// Invariants:
// - textToNumber never depends on the host's locale: only the period is a decimal point.
// - roundHalfEven always yields a value in the 16-bit signed range; a level outside it is
//   saturated, because by the time a text is read its frame's first two bytes are already on
//   the line, and only a finished frame keeps the device in step.
#pragma once

#include <cstdint>
#include <string_view>

namespace lanterix {

// Blanks, tabs and line feeds are dropped; then the longest leading decimal number (sign,
// digits, one period, exponent with E), or &H hexadecimal, or &O octal, is read. Anything else,
// the empty text included, reads as 0.
double textToNumber(std::string_view text);

// To the nearest integer, halves to the even neighbour, saturated to -32768..32767.
std::int16_t roundHalfEven(double value);

} // namespace lanterix
