// SPDX-License-Identifier: MIT
// What the panel's command line asks for, decided before anything else starts.
//
// Principles of operation: the answer is computed from the arguments alone; main applies it.
// Only no arguments starts the window (and, with it, a port); --help and --version print and
// end; the calls (--output, --random, --period, --address, --moving-light, --port, --state)
// are for the panel that already runs, and open neither a window nor a port here; anything
// else is refused, since a mistyped option must not silently open a port. The
// refusal names the argument, made printable and shortened as every line shows outside text.
// Qt's own options (-platform, -style) are refused too: QT_QPA_PLATFORM and QT_STYLE_OVERRIDE
// do their work.
#pragma once

#include "remote_call.h"

#include <string>
#include <vector>

namespace lanterix {

struct CommandLine
{
    bool startWindow = false;
    int exitCode = 0; // when the window does not start
    std::string out;  // for stdout
    std::string err;  // for stderr
    std::vector<RemoteCall> calls; // for the running panel, in the order given; none: print
};

// arguments: those after the program's name.
CommandLine readCommandLine(const std::vector<std::string>& arguments, const std::string& version);

} // namespace lanterix
