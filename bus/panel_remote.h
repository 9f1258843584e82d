// SPDX-License-Identifier: MIT
// The command line's side of the bus: the calls it reads, made on the running panel in the order
// given, and what they print.
//
// Principles of operation: each call goes to the panel's object on the session bus and waits for
// its answer, so the next one finds the change done; the first that fails ends the run. Nothing
// here opens a window or a port: the panel that got the name does the work. What the panel says
// (an error's message, a level's text, the port's state) is outside text and goes through the
// one filter for outside text before it reaches the terminal.
//
// Exit codes: 0 when every call was done; 1 with one line when there is no session bus, no panel
// on it, or the panel could not do the call; 2 with one line when the panel refused an argument.
#pragma once

#include "remote_call.h"

#include <cstdio>
#include <vector>

namespace lanterix {

// Needs a QCoreApplication.
int runRemoteCalls(const std::vector<RemoteCall>& calls, std::FILE* out, std::FILE* err);

} // namespace lanterix
