// SPDX-License-Identifier: MIT
// What lanterix-dmx's command line asks for.
//
// Principles of operation: the answer is computed from the arguments alone; main applies it.
// Every option has a default, so no arguments follow universe 1 from channel 1 onto COM1 through
// olad on this machine. An option out of range, unknown or given without its value is refused
// with a line that names it and the range, and nothing starts: a mistyped universe or start
// channel must not drive the device from the wrong channels. The refusal shows the argument
// printable and shortened, as every line shows outside text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lanterix::dmx {

struct DmxOptions
{
    std::uint32_t universe = 1;
    int startChannel = 1;
    int port = 1; // n of COMn
    bool movingLight = true;
    std::string oladAddress = "127.0.0.1";
    int oladPort = 9010;
    int resendShare = 5; // percent of the line for the slow re-send, 0 to 5
};

struct DmxCommandLine
{
    bool run = false;
    int exitCode = 0; // when it does not run
    std::string out;  // for stdout
    std::string err;  // for stderr
    DmxOptions options;
};

// arguments: those after the program's name.
DmxCommandLine readDmxCommandLine(const std::vector<std::string>& arguments,
                                  const std::string& version);

// The warning for a map that reaches past channel 512, or empty.
std::string mapWarning(const DmxOptions& options);

} // namespace lanterix::dmx
