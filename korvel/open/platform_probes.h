// SPDX-License-Identifier: MIT
// What the open needs to know of a terminal beyond POSIX termios.
//
// Principles of operation: what is Linux's own sits behind these few functions, in
// platform_linux_ports.cpp, platform_linux_processes.cpp, platform_linux_sessions.cpp and
// platform_linux_programs.cpp: what /proc and /sys tell about a terminal (the console, a
// session's controlling terminal, the programs that write to it or hold its lock, a UART that is
// missing), what the kernel says of a pseudo-terminal's session, and whether a program that takes
// adapters away (brltty) runs; the line's own needs are in line/platform_line.h. A port of
// the library to another POSIX system starts with those files but does not
// end there: the default device paths (/dev/ttyS<n-1> in port_open.cpp, /dev/ptmx, /dev/console
// and /dev/tty there too), the /proc and /sys roots and the reopen through /proc/self/fd, the
// folders and names of the serial devices listed in a hint (open_report.cpp), the wording of
// the hints (the group dialout, udev rules, usermod), and korvel-ports, which lists devices
// through libudev, all assume Linux.
//
// Invariants: none of these functions prints or throws, and none keeps anything open or
// allocated after it returns; each answers "unknown" (false, 0, an empty name) where its host
// cannot tell.
#pragma once

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>

#include <atomic>

namespace korvel::platform {

// The device number of a terminal as /proc/<pid>/stat writes its tty_nr field.
bool sameTerminal(unsigned long ttyNumber, dev_t device);

// Whether device is the active kernel console, as <sysfsRoot>/class/tty/console/active names it
// (sysfsRoot is "/sys" outside tests).
bool isActiveConsole(dev_t device, const char* sysfsRoot);

// Whether a terminal driver of <procRoot>/tty/drivers serves the device number; true where that
// cannot be read, false for /dev/null and the like.
bool isTerminalDevice(dev_t device, const char* procRoot);

// A terminal as the look through /proc compares it: its device number, and the file system and
// inode of the node it was reached by. Each devpts instance numbers its terminals from 0, so two
// pseudo-terminals of two instances share a device number; only the node's file system tells
// them apart.
struct Terminal
{
    dev_t device = 0;
    dev_t fileSystem = 0;
    ino_t inode = 0;
};

// Whether the device is a pseudo-terminal's terminal side (/dev/pts/N of some devpts instance).
bool isPseudoTerminal(dev_t device);

// Whether a session has the terminal behind fd (open for reading, or by a caller with
// CAP_SYS_ADMIN) as its controlling terminal, as the kernel answers for that very node, whatever
// devpts instance or pid namespace the session lives in. Leaves the terminal as it was.
enum class SessionAnswer {
    None,
    Held,
    Unknown, // the question could not be put: no readable descriptor, or no child may be made
};
SessionAnswer terminalSession(int fd);

// Whether a file that some process has open (its stat through /proc/<pid>/fd/<n>) is the
// terminal.
bool isTerminal(const struct stat& file, const Terminal& terminal);

struct Process
{
    long pid = 0;
    char name[64] = {};
};

// The processor time that the looks at descriptors of one open may take, summed over every
// thread that looks, and what they have taken so far. Processor time, not time on the clock: a
// loaded machine makes the look wait for a processor, not see less.
struct LookBudget
{
    long long nanoseconds = 0; // 0 for none
    std::atomic<long long> spent{0};
};

// How far a look through <procRoot> goes. The look at sessions is always whole; the look at
// descriptors, which costs a few microseconds of processor time for every descriptor on the
// machine, ends once it has used up its budget, with what it has seen by then. A stop ends the
// whole look at once.
struct Look
{
    const char* procRoot = "/proc";
    bool sessions = true;    // a session's leader whose terminal has the number
    bool descriptors = true; // a process that has the terminal open
    LookBudget* budget = nullptr; // none for a whole look
    const std::atomic<bool>* stop = nullptr;
    size_t batch = 0; // of the pass over the processes; 0 for its own
};

// Who already uses a terminal, as one pass through the processes finds first: a session whose
// controlling terminal it is (this program's own included), or another process that has it open
// for writing. Processes whose folders cannot be read are passed over.
enum class Use {
    None,
    ControllingTerminal, // process is the session's leader, or a member where the leader is unseen
    Writer,
};
struct Sighting
{
    Use use = Use::None;
    Process process;
    // Where use is None, other processes seen on the way that have it open for reading only,
    // and one of them that holds a lock through it: for when the open or the lock then finds
    // the port busy.
    Process opener;
    Process locker;
    bool cut = false;     // the descriptor look used up its budget before its end
    // Of the processes listed, those whose descriptors were not looked at whole, for a cut look.
    unsigned long processes = 0;
    unsigned long unlooked = 0;
    bool stopped = false; // a stop came: nothing here counts
};
Sighting findUser(const Terminal& terminal, const Look& look);

// Who holds a terminal that the open (locked false) or its lock (locked true) found busy:
// another process that has it open, with a lock for locked. Where none can be seen, the owner
// of its lock as <procRoot>/locks names it; where that owner has exited (and a program it
// started holds on, unseen), process is empty and exitedOwner is the owner's pid.
struct Holder
{
    Process process;
    long exitedOwner = 0;
};
Holder findHolder(const Terminal& terminal, bool locked, const Look& look);

// True when the port is a UART port of the kernel's own serial driver with no UART behind it.
bool lacksUart(int fd, dev_t device);

// A process of <procRoot> whose name (comm) is name, into process; false where none is seen.
bool findProgram(const char* name, const char* procRoot, Process& process);

} // namespace korvel::platform
