// SPDX-License-Identifier: MIT
#include "line_rate.h"

namespace lanterix::device {

// Accepts one to seven digits within the range; checking the length first keeps the value at or
// below 9999999, so the sum cannot overflow a long.
std::optional<long> parseBaud(const std::string& text)
{
    if (text.empty() || text.size() > 7)
        return std::nullopt;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < 50 || value > 4'000'000)
        return std::nullopt;
    return value;
}

} // namespace lanterix::device
