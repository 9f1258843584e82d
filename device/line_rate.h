// SPDX-License-Identifier: MIT
// The baud rate of the device's --line option.
#pragma once

#include <optional>
#include <string>

namespace lanterix::device {

// A whole number from 50 to 4000000, nothing else.
std::optional<long> parseBaud(const std::string& text);

} // namespace lanterix::device
