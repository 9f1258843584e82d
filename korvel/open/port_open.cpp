// SPDX-License-Identifier: MIT
#include "open/port_open.h"

#include "open/open_report.h"
#include "line/platform_line.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace korvel {

namespace {

constexpr const char* sysfsRoot = "/sys";
constexpr const char* procRoot = "/proc";

// Whether path is the device of that number: /dev/ptmx, /dev/console and /dev/tty name one
// device each wherever they are reached from.
bool pathIsDevice(const char* path, dev_t device)
{
    struct stat other
    {
    };
    return stat(path, &other) == 0 && S_ISCHR(other.st_mode) && other.st_rdev == device;
}

Cause causeOfOpenError(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return Cause::NoSuchDevice;
    case EACCES:
    case EPERM:
    case EROFS:
        return Cause::PermissionDenied;
    case EBUSY:
        return Cause::Busy;
    case EIO:
    case ENXIO:
    case ENODEV:
        return Cause::NoUart;
    default:
        return Cause::Failed;
    }
}

platform::Terminal terminalOf(const struct stat& file)
{
    return {file.st_rdev, file.st_dev, file.st_ino};
}

// The refusals decided before opening, the certain ones first; the session whose terminal it
// is, or the program that writes to it, goes to sighting.
Cause refusal(const struct stat& file, platform::Sighting& sighting, platform::LookBudget& budget,
              const std::atomic<bool>* stop)
{
    if (!S_ISCHR(file.st_mode))
        return Cause::NotCharacterDevice;
    if (pathIsDevice("/dev/ptmx", file.st_rdev) || pathIsDevice("/dev/pts/ptmx", file.st_rdev))
        return Cause::PseudoTerminalMaster;
    if (pathIsDevice("/dev/console", file.st_rdev) ||
        platform::isActiveConsole(file.st_rdev, sysfsRoot))
        return Cause::Console;
    if (pathIsDevice("/dev/tty", file.st_rdev))
        return Cause::ControllingTerminal; // this program's own, whichever it is
    if (!platform::isTerminalDevice(file.st_rdev, procRoot))
        return Cause::NotRefused; // no session's terminal, and the open will find it no port
    platform::Look look;
    look.procRoot = procRoot;
    look.sessions = !platform::isPseudoTerminal(file.st_rdev); // asked of the kernel, once open
    look.budget = &budget;
    look.stop = stop;
    sighting = platform::findUser(terminalOf(file), look);
    if (sighting.stopped)
        return Cause::Stopped;
    switch (sighting.use) {
    case platform::Use::ControllingTerminal:
        return Cause::ControllingTerminal;
    case platform::Use::Writer:
        // A pseudo-terminal's session, which only the open can tell, is the first refusal.
        return look.sessions ? Cause::Busy : Cause::NotRefused;
    case platform::Use::None:
        break;
    }
    return Cause::NotRefused;
}

// Whether a session has the pseudo-terminal open as fd (any mode) as its controlling terminal,
// the kernel asked through a descriptor of it for reading; its leader, where /proc shows one,
// goes to process. Where the kernel cannot be asked (this user may only write to it), the
// number in /proc/<pid>/stat decides, as for other terminals.
Cause sessionRefusal(int fd, const struct stat& file, platform::Process& process,
                     const std::atomic<bool>* stop)
{
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    const int reader = open(self, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct stat opened
    {
    };
    platform::SessionAnswer answer = platform::SessionAnswer::Unknown;
    if (reader >= 0 && fstat(reader, &opened) == 0 && sameOpenedFile(file, opened))
        answer = platform::terminalSession(reader);
    if (reader >= 0)
        close(reader);
    if (answer == platform::SessionAnswer::None)
        return Cause::NotRefused;
    platform::Look look;
    look.procRoot = procRoot;
    look.descriptors = false;
    look.stop = stop;
    const platform::Sighting sighting = platform::findUser(terminalOf(file), look);
    if (sighting.stopped)
        return Cause::Stopped;
    if (answer == platform::SessionAnswer::Unknown && sighting.use == platform::Use::None)
        return Cause::NotRefused;
    process = sighting.process; // only a name: the kernel has said whether
    return Cause::ControllingTerminal;
}

bool hasGroup(gid_t group)
{
    if (getegid() == group)
        return true;
    gid_t groups[256];
    const int count = getgroups(sizeof groups / sizeof groups[0], groups);
    for (int index = 0; index < count; ++index) {
        if (groups[index] == group)
            return true;
    }
    return false;
}

// The length of the first folder on path that this user cannot enter, or 0.
size_t blockedFolderOf(const char* path)
{
    char folder[sizeof PortPath::path];
    for (size_t end = 1; path[end] != '\0'; ++end) {
        if (path[end] != '/')
            continue;
        memcpy(folder, path, end);
        folder[end] = '\0';
        if (faccessat(AT_FDCWD, folder, X_OK, AT_EACCESS) != 0 && errno == EACCES)
            return end;
    }
    return 0;
}

// Why this user may not open the device for writing, from what the checked node shows.
void explainPermission(OpenAttempt& attempt, const struct stat* file)
{
    if (file == nullptr) {
        attempt.barrier = Barrier::Folder;
        attempt.blockedFolder = blockedFolderOf(attempt.where.path);
        return;
    }
    attempt.mode = file->st_mode;
    attempt.owner = file->st_uid;
    attempt.group = file->st_gid;
    attempt.barrier = permissionBarrier(file->st_mode, file->st_gid, hasGroup(file->st_gid));
}

// Opens the file that checked refers to, whatever its path names by now.
int reopen(int checked, const char* path, int flags)
{
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", checked);
    const int fd = open(self, flags);
    if (fd >= 0 || errno != ENOENT || access("/proc/self/fd", F_OK) == 0)
        return fd;
    // No /proc: the path once more, and the check after the open must catch a change.
    return open(path, flags);
}

// The holder of a port that the open (locked false) or its lock (locked true) found busy: the
// one seen in the look before the open, or where that saw none, one that came since.
void noteHolder(OpenAttempt& attempt, const struct stat& file, bool locked,
                const platform::Sighting& sighting, platform::LookBudget& budget,
                const std::atomic<bool>* stop)
{
    const platform::Process& seen = locked ? sighting.locker : sighting.opener;
    if (seen.pid != 0) {
        attempt.process = seen;
        return;
    }
    platform::Look look;
    look.procRoot = procRoot;
    look.budget = &budget; // the open's own: the look before it may have used it up
    look.stop = stop;
    const platform::Holder holder = platform::findHolder(terminalOf(file), locked, look);
    attempt.process = holder.process;
    attempt.exitedOwner = holder.exitedOwner;
}

void fail(OpenAttempt& attempt, Cause cause, int error)
{
    attempt.cause = cause;
    attempt.error = error;
    if (attempt.fd >= 0)
        close(attempt.fd);
    attempt.fd = -1;
}

} // namespace

Barrier permissionBarrier(mode_t mode, gid_t group, bool inGroup)
{
    if (group == 0 || (mode & S_IWGRP) == 0)
        return Barrier::Mode; // joining root would give away the whole machine
    return inGroup ? Barrier::Unknown : Barrier::Group;
}

bool sameOpenedFile(const struct stat& checked, const struct stat& opened)
{
    return (checked.st_mode & S_IFMT) == (opened.st_mode & S_IFMT) &&
           checked.st_dev == opened.st_dev && checked.st_ino == opened.st_ino &&
           checked.st_rdev == opened.st_rdev;
}

Cause refusedPath(const char* path, platform::Process& process)
{
    struct stat file
    {
    };
    if (stat(path, &file) != 0)
        return causeOfOpenError(errno);
    platform::Sighting sighting;
    platform::LookBudget budget;
    budget.nanoseconds = descriptorLookNanoseconds;
    Cause cause = refusal(file, sighting, budget, nullptr);
    if (cause == Cause::Busy)
        return Cause::NotRefused; // in use now, but not refused
    process = sighting.process;
    if (cause != Cause::NotRefused || !platform::isPseudoTerminal(file.st_rdev))
        return cause;
    // Opening a pseudo-terminal does nothing to its line, so the kernel can be asked.
    const int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return Cause::NotRefused;
    struct stat opened
    {
    };
    if (fstat(fd, &opened) == 0 && sameOpenedFile(file, opened))
        cause = sessionRefusal(fd, file, process, nullptr);
    close(fd);
    return cause;
}

void standardSources(PortSources& sources)
{
    sources = PortSources{};
    if (!tablePlaces(sources.tables, ""))
        sources.tables.user[0] = '\0'; // a home too long for any path is no home
}

bool portPath(int port, PortPath& where, const PortSources& sources)
{
    where = PortPath{};
    char variable[32];
    snprintf(variable, sizeof variable, "KORVEL_COM%d", port);
    const char* configured = getenv(variable);
    if (configured != nullptr && configured[0] != '\0') {
        where.kind = PortSource::Variable;
        snprintf(where.source, sizeof where.source, "%s", variable);
        const int written = snprintf(where.path, sizeof where.path, "%s", configured);
        return written > 0 && static_cast<size_t>(written) < sizeof where.path;
    }
    const struct
    {
        const char* path;
        const char* shown;
        PortSource kind;
    } tables[] = {
        {sources.tables.user, sources.tables.userShown, PortSource::UserTable},
        {sources.tables.system, sources.tables.system, PortSource::SystemTable},
    };
    for (const auto& table : tables) {
        if (table.path[0] == '\0')
            continue;
        int line = 0;
        TableFindings findings;
        const bool named = tableEntry(table.path, sources.tables.accounts, port, where.path,
                                      sizeof where.path, line, findings);
        const TableState state = findings.status.state;
        if (state != TableState::Read && state != TableState::Missing) {
            // The open's own line says it, with its fix: no default past a table that could
            // have named the port.
            where.kind = PortSource::IgnoredTable;
            where.path[0] = '\0';
            where.table = findings.status;
            snprintf(where.source, sizeof where.source, "%s", table.shown);
            return true;
        }
        reportTableFindings(table.shown, findings, sources.notices);
        if (named) {
            where.kind = table.kind;
            snprintf(where.source, sizeof where.source, "%s:%d", table.shown, line);
            return true; // a table's path always fits
        }
    }
    snprintf(where.source, sizeof where.source, "default");
    snprintf(where.path, sizeof where.path, "/dev/ttyS%d", port - 1);
    return true;
}

OpenAttempt openPort(const Settings& settings, Purpose purpose)
{
    PortSources sources;
    standardSources(sources);
    return openPort(settings, purpose, sources);
}

OpenAttempt openPort(const Settings& settings, Purpose purpose, const PortSources& sources,
                     const std::atomic<bool>* stop)
{
    OpenAttempt attempt;
    if (!portPath(settings.port, attempt.where, sources)) {
        fail(attempt, Cause::NoSuchDevice, ENAMETOOLONG);
        return attempt;
    }
    if (attempt.where.kind == PortSource::IgnoredTable) {
        fail(attempt, Cause::TableIgnored, 0);
        return attempt;
    }
    const char* path = attempt.where.path;

    // Held from the look to the open, so that the open opens the very file looked at.
    const int checked = open(path, O_PATH | O_CLOEXEC);
    if (checked < 0) {
        const int error = errno;
        if (error == EACCES)
            explainPermission(attempt, nullptr);
        if (error == ENOENT)
            platform::findProgram("brltty", procRoot, attempt.taker);
        fail(attempt, causeOfOpenError(error), error);
        return attempt;
    }
    struct stat file
    {
    };
    if (fstat(checked, &file) != 0) {
        const int error = errno;
        close(checked);
        fail(attempt, causeOfOpenError(error), error);
        return attempt;
    }
    attempt.fileType = file.st_mode & S_IFMT;
    // One budget for every look at descriptors this open makes.
    platform::LookBudget budget;
    budget.nanoseconds = descriptorLookNanoseconds;
    platform::Sighting sighting;
    const Cause refused = refusal(file, sighting, budget, stop);
    attempt.process = sighting.process;
    if (sighting.cut) {
        attempt.listedProcesses = sighting.processes;
        attempt.unlookedProcesses = sighting.unlooked;
    }
    if (refused != Cause::NotRefused) {
        close(checked);
        fail(attempt, refused, 0);
        return attempt;
    }

    attempt.fd = reopen(checked, path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    const int openError = errno;
    close(checked);
    if (attempt.fd < 0) {
        if (openError == EACCES || openError == EPERM)
            explainPermission(attempt, &file);
        if (openError == EBUSY)
            noteHolder(attempt, file, false, sighting, budget, stop);
        fail(attempt, causeOfOpenError(openError), openError);
        return attempt;
    }
    // Both come from descriptors, so even a device test bed that fakes what a path shows cannot
    // make them differ where the file is the same.
    struct stat opened
    {
    };
    if (fstat(attempt.fd, &opened) != 0 || !sameOpenedFile(file, opened)) {
        fail(attempt, Cause::Changed, 0);
        return attempt;
    }
    if (platform::isPseudoTerminal(file.st_rdev)) {
        const Cause session = sessionRefusal(attempt.fd, file, attempt.process, stop);
        if (session != Cause::NotRefused || sighting.use == platform::Use::Writer) {
            fail(attempt, session != Cause::NotRefused ? session : Cause::Busy, 0);
            return attempt;
        }
    }
    termios current{};
    if (tcgetattr(attempt.fd, &current) != 0) {
        fail(attempt,
             errno == ENOTTY || errno == EINVAL ? Cause::NotATerminal : causeOfOpenError(errno),
             errno);
        return attempt;
    }
    if (platform::lacksUart(attempt.fd, file.st_rdev)) {
        fail(attempt, Cause::NoUart, 0);
        return attempt;
    }
    if (flock(attempt.fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        noteHolder(attempt, file, true, sighting, budget, stop);
        fail(attempt, error == EWOULDBLOCK ? Cause::Busy : Cause::Failed, error);
        return attempt;
    }
    if (purpose == Purpose::Check) {
        close(attempt.fd); // the lock goes with it
        attempt.fd = -1;
        attempt.cause = Cause::Opened;
        return attempt;
    }
    if (ioctl(attempt.fd, TIOCEXCL) != 0 && errno != ENOTTY && errno != EINVAL) {
        fail(attempt, Cause::Failed, errno);
        return attempt;
    }
    const termios wanted = lineSettings(current, settings);
    if (tcsetattr(attempt.fd, TCSANOW, &wanted) != 0) {
        const int error = errno;
        ioctl(attempt.fd, TIOCNXCL);
        fail(attempt, causeOfOpenError(error), error);
        return attempt;
    }
    attempt.cause = Cause::Opened;
    return attempt;
}

} // namespace korvel
