// SPDX-License-Identifier: MIT
// Opening COMn: which device file it is, whether that file may be used, and the open itself.
//
// Principles of operation: COMn is the path KORVEL_COMn or else a port table names for it, and
// /dev/ttyS<n-1> otherwise. The path is looked at before it is opened, so that nothing is
// opened that must not be: anything but a character device (a FIFO's reader would see an end of
// file), a pseudo-terminal master (it would make a terminal nobody reads), the system console,
// any session's controlling terminal (a login line, a getty, a terminal window, this program's
// own) and a device that another program has open for writing (two writers would interleave
// their frames). The look goes through an O_PATH descriptor, and the open reopens that very
// file, so a link changed in between cannot swap another file in; fstat must then show the same
// device. Only then is the port taken for exclusive use (flock and TIOCEXCL) and set up. The
// certain checks come first, the look through every process last.
//
// A session's controlling terminal is known in /proc only by its device number. That number is
// unique for a UART or a USB adapter, whose open would raise DTR, so for those the look comes
// before the open. Every devpts instance (a container's, a chroot's) counts its
// pseudo-terminals from 0, so for a pseudo-terminal, whose opening does nothing to the line, the
// kernel is asked after the open about that very node, and a terminal some session has is
// closed again. The look for other programs that have the port open is bounded in processor
// time (descriptorLookNanoseconds), not in time on the clock, so a loaded machine sees as much
// as an idle one: a machine's descriptors can run to hundreds of thousands, and the window
// waits for the open. Where it is cut short, the attempt says how much it did not look at.
//
// The variable counts when it is set and not empty; then the user's table, then the system's.
// A table is read only when nothing before it names the port. A table that is there but cannot
// be trusted or read could have named any port, so no port that the variable does not name goes
// past it: the open fails with the table's problem (Cause::TableIgnored), and never falls to the
// default, which may be a real serial port or the console. A missing table is no such problem.
//
// Every refusal and failure comes back as a Cause with the facts that explain it; the caller
// decides what to say. A check (for korvel-ports) opens only for as long as it looks, takes
// nothing and changes no setting.
#pragma once

#include "open/platform_probes.h"
#include "tables/port_table_file.h"
#include "line/settings.h"

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace korvel {

enum class Cause {
    Opened,
    NotRefused, // of a look alone: nothing against opening it; never an attempt's cause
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
    Stopped, // a close came during the open, which let go of everything
    TableIgnored, // a table that could name the port is there but not read: where.table says why
    Failed,
};

enum class PortSource {
    Variable,
    UserTable,
    SystemTable,
    Default,
    IgnoredTable, // no path: a table that could have named it is not read
};

struct PortPath
{
    char path[4096] = {};
    // The variable that named it, the table line as ~/.config/korvel/ports:2, "default", or of
    // an IgnoredTable, the table as ~/.config/korvel/ports.
    char source[maxTablePath + 16] = {};
    PortSource kind = PortSource::Default;
    TableStatus table; // of an IgnoredTable: why it is not read
};

// Where the lines about the tables go; write == nullptr means stderr.
struct TableNotices
{
    void (*write)(void* context, const char* line) = nullptr;
    void* context = nullptr;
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

// What keeps this user from opening a device for writing.
enum class Barrier {
    Unknown, // the mode lets this user in: an ACL or a security module refuses
    Folder,  // a folder on the way cannot be entered
    Group,   // the device's group may write, and this user is not in it
    Mode,    // no group this user could join may write: only its owner, or the group root
};

struct OpenAttempt
{
    Cause cause = Cause::Failed;
    int error = 0; // the errno behind the cause, where there is one
    int fd = -1;   // open when cause is Opened
    PortPath where;
    mode_t fileType = 0; // of a refused path
    // Of a device that may not be opened: its mode, owner and group, what blocks, and for a
    // folder, how many leading bytes of where.path name it (0 where it could not be told).
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    Barrier barrier = Barrier::Unknown;
    size_t blockedFolder = 0;
    platform::Process process; // the holder, or the session whose terminal it is
    long exitedOwner = 0;      // of a lock that a program started by it holds on, unseen
    // Of a device that is not there: brltty, where it runs, which takes USB serial adapters
    // that it takes for braille displays, so that their node goes as soon as it comes.
    platform::Process taker;
    // Where the look for programs that have it open was cut short: the processes listed, and
    // those whose descriptors it did not look at whole (0 for a whole look).
    unsigned long listedProcesses = 0;
    unsigned long unlookedProcesses = 0;
};

// The barrier for a device of that mode and group that refused to open for writing, with
// inGroup whether this user has that group already.
Barrier permissionBarrier(mode_t mode, gid_t group, bool inGroup);

// Whether the file opened is the one that was checked: the same node of the same device.
bool sameOpenedFile(const struct stat& checked, const struct stat& opened);

enum class Purpose {
    Use,   // take the port and set it up
    Check, // see whether it could be taken, and let go at once
};

// False when the path does not fit.
bool portPath(int port, PortPath& where, const PortSources& sources);

// The processor time, summed over its threads, that the look for other programs that have the
// port open may take: some 16,000 descriptors, newest processes first, so that a program started
// after the desktop's long-lived ones is seen whatever they hold; what it has not reached by
// then it does not see, and says so. A session's controlling terminal is always looked for
// whole.
constexpr long long descriptorLookNanoseconds = 50'000'000;

// stop, where given, ends the open at once once it is set, with Cause::Stopped.
OpenAttempt openPort(const Settings& settings, Purpose purpose, const PortSources& sources,
                     const std::atomic<bool>* stop = nullptr);
OpenAttempt openPort(const Settings& settings, Purpose purpose); // with the standard sources

// What openPort would refuse a path for, or NotRefused; changes nothing: a device other than a
// pseudo-terminal is not opened at all.
Cause refusedPath(const char* path, platform::Process& process);

} // namespace korvel
