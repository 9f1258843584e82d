// SPDX-License-Identifier: MIT
// The port's state as the serial-port library reports it, for the window to show.
//
// Principles of operation: the library says what its one port is doing through its own query
// beside the six operations, and hands out a descriptor that turns readable when that changes,
// so the window follows the port without asking again and again. The query is the library's
// one answer that the window takes on its own thread: it never waits for the line (the library
// answers it under a lock of its own), so a stuck line, which holds the line thread for a whole
// time-out, reaches the title at once. A library without the query has no descriptor, and its
// state stays Closed.
#pragma once

#include <string>

namespace lanterix {

struct PortState
{
    enum class Kind {
        Closed,   // nothing opened, or closed
        Open,     // open, the line moving
        NotOpen,  // the last open failed: cause says why
        Waiting,  // the device went away; the same adapter is waited for
        Gone,     // the device went away with no identity to wait for
        Stranger, // another device is at path, not used
        Stuck,    // the line took nothing for a time-out: frames are dropped
        Back,     // the same adapter came back: open again
    };

    Kind kind = Kind::Closed;
    int port = 0; // n of COMn
    std::string path;
    std::string cause;

    bool operator==(const PortState&) const = default;
};

class PortStates
{
public:
    virtual ~PortStates() = default;

    // Readable while a change has not been fetched by portState(); -1 where there is nothing to
    // watch. The same at every call; never read or closed by the caller.
    virtual int stateDescriptor() = 0;
    // The state now; fetches the change the descriptor showed.
    virtual PortState portState() = 0;
};

} // namespace lanterix
