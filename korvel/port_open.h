// SPDX-License-Identifier: MIT
// Opening COMn: which device file it is, whether that file may be used, and the open itself.
//
// Principles of operation: COMn is the path KORVEL_COMn or else a port table names for it, and
// /dev/ttyS<n-1> otherwise. The path is looked at before it is opened, so that nothing is
// opened that must not be: anything but a character device (a FIFO's reader would see an end of
// file), a pseudo-terminal master (it would make a terminal nobody reads), the system console
// and any session's controlling terminal (a login line, a getty, a terminal window). After the
// open, fstat must show the same device. Only then is the port taken for exclusive use (flock
// and TIOCEXCL) and set up.
//
// The variable counts when it is set and not empty; then the user's table, then the system's.
// A table is read only when nothing before it names the port.
//
// Every refusal and failure comes back as a Cause with the facts that explain it; the caller
// decides what to say. A check (for korvel-ports) opens only for as long as it looks, takes
// nothing and changes no setting.
#pragma once

#include "platform.h"
#include "port_table_file.h"
#include "settings.h"

#include <sys/types.h>

namespace korvel {

enum class Cause {
    Opened,
    BadSettings,
    NoSuchDevice,
    PermissionDenied,
    NotCharacterDevice,
    PseudoTerminalMaster,
    Console,
    ControllingTerminal,
    Changed, // the path named another file by the time it was opened
    NotATerminal,
    NoUart,
    Busy,
    Failed,
};

enum class PortSource {
    Variable,
    UserTable,
    SystemTable,
    Default,
};

struct PortPath
{
    char path[4096] = {};
    // The variable that named it, the table line as ~/.config/korvel/ports:2, or "default".
    char source[maxTablePath + 16] = {};
    PortSource kind = PortSource::Default;
};

// Where a port's device file is looked for beyond KORVEL_COMn, and where the lines about the
// tables go.
struct PortSources
{
    TablePlaces tables;
    TableNotices notices;
};

// The tables at their places outside tests, their lines to stderr.
void standardSources(PortSources& sources);

struct OpenAttempt
{
    Cause cause = Cause::Failed;
    int error = 0; // the errno behind the cause, where there is one
    int fd = -1;   // open when cause is Opened
    PortPath where;
    mode_t fileType = 0;       // of a refused path
    gid_t group = 0;           // of a device that may not be opened
    platform::Process process; // the holder, or the session whose terminal it is
};

enum class Purpose {
    Use,   // take the port and set it up
    Check, // see whether it could be taken, and let go at once
};

// False when the path does not fit.
bool portPath(int port, PortPath& where, const PortSources& sources);

OpenAttempt openPort(const Settings& settings, Purpose purpose, const PortSources& sources);
OpenAttempt openPort(const Settings& settings, Purpose purpose); // with the standard sources

// What openPort would refuse a path for without opening it, or Opened; looks only, opens
// nothing.
Cause refusedPath(const char* path, platform::Process& process);

} // namespace korvel
