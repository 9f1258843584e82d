// SPDX-License-Identifier: MIT
// One thing the command line asks of the running panel: the call on the panel's bus object
// that it stands for, with its argument as read from the command line. No Qt, so that the
// command line's reading stays a pure function of its arguments.
#pragma once

#include <string>
#include <vector>

namespace lanterix {

struct RemoteCall
{
    enum class Kind { Output, Random, Period, Address, MovingLight, Port, State };

    Kind kind = Kind::State;
    std::vector<std::string> levels; // Output: the texts between the commas
    int number = 0;                  // Period, Address, Port
    bool on = false;                 // Random

    bool operator==(const RemoteCall&) const = default;
};

} // namespace lanterix
