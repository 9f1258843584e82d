// SPDX-License-Identifier: MIT
#include "port_open.h"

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

// Compares the device number the node stands for (st_rdev), so a second node or a symbolic link to
// the same device matches too. A path that is absent matches nothing.
bool sameDevice(const char* path, dev_t device)
{
    struct stat other
    {
    };
    return stat(path, &other) == 0 && S_ISCHR(other.st_mode) && other.st_rdev == device;
}

// Serves stat, open, tcgetattr and tcsetattr alike. EIO stands with the missing devices because
// the kernel's serial driver answers it for a port without a working UART.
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

// The refusals decided before opening; the session whose terminal it is goes to process.
Cause refusal(const struct stat& file, platform::Process& process)
{
    // This must come first: st_rdev means something only for a device file, and the checks below
    // all compare it.
    if (!S_ISCHR(file.st_mode))
        return Cause::NotCharacterDevice;
    if (sameDevice("/dev/ptmx", file.st_rdev) || sameDevice("/dev/pts/ptmx", file.st_rdev))
        return Cause::PseudoTerminalMaster;
    if (sameDevice("/dev/console", file.st_rdev) ||
        platform::isActiveConsole(file.st_rdev, sysfsRoot))
        return Cause::Console;
    // /dev/tty has a device number of its own, while /proc gives the real terminal's number for
    // each process, so the search below would not find it. process stays empty here.
    if (sameDevice("/dev/tty", file.st_rdev))
        return Cause::ControllingTerminal; // this program's own, whichever it is
    // The search reads a stat file for process after process, so it comes after the cheaper
    // checks. Opened here means only that nothing speaks against opening.
    process = platform::controllingProcess(file.st_rdev, procRoot);
    return process.pid != 0 ? Cause::ControllingTerminal : Cause::Opened;
}

// Ends an attempt in one place: sets cause and errno value, and closes the descriptor if there is
// one, which also drops its flock. The error comes by value, so close cannot change it; process
// and the file facts are left as the caller filled them.
void fail(OpenAttempt& attempt, Cause cause, int error)
{
    attempt.cause = cause;
    attempt.error = error;
    if (attempt.fd >= 0)
        close(attempt.fd);
    attempt.fd = -1;
}

} // namespace

Cause refusedPath(const char* path, platform::Process& process)
{
    struct stat file
    {
    };
    // stat follows symbolic links, so a /dev/serial/by-id name is judged by the device it leads
    // to.
    if (stat(path, &file) != 0)
        return causeOfOpenError(errno);
    return refusal(file, process);
}

void standardSources(PortSources& sources)
{
    sources = PortSources{};
    // An empty user path is the mark for "no user table"; portPath skips a table whose path is
    // empty.
    if (!tablePlaces(sources.tables, ""))
        sources.tables.user[0] = '\0'; // a home too long for any path is no home
}

bool portPath(int port, PortPath& where, const PortSources& sources)
{
    where = PortPath{};
    char variable[32];
    snprintf(variable, sizeof variable, "KORVEL_COM%d", port);
    const char* configured = getenv(variable);
    // A variable set to nothing counts as unset, and the search goes on to the tables.
    if (configured != nullptr && configured[0] != '\0') {
        where.kind = PortSource::Variable;
        snprintf(where.source, sizeof where.source, "%s", variable);
        // snprintf returns the length it wanted, so a path of 4096 bytes or more is refused here
        // instead of being used cut short. Kind and source are already set by then, so a report
        // can still name the variable.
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
    // The array's order is the precedence: the first table that names the port ends the search,
    // and the system's table is then not read.
    for (const auto& table : tables) {
        int line = 0;
        if (table.path[0] != '\0' && tableEntry(table.path, table.shown, port, sources.notices,
                                                where.path, sizeof where.path, line)) {
            where.kind = table.kind;
            snprintf(where.source, sizeof where.source, "%s:%d", table.shown, line);
            return true; // a table's path always fits
        }
    }
    snprintf(where.source, sizeof where.source, "default");
    // COM numbers start at 1 and the kernel's at 0, so COM1 is /dev/ttyS0 and COM4 is /dev/ttyS3.
    snprintf(where.path, sizeof where.path, "/dev/ttyS%d", port - 1);
    return true;
}

OpenAttempt openPort(const Settings& settings, Purpose purpose)
{
    PortSources sources;
    standardSources(sources);
    return openPort(settings, purpose, sources);
}

OpenAttempt openPort(const Settings& settings, Purpose purpose, const PortSources& sources)
{
    OpenAttempt attempt;
    if (!portPath(settings.port, attempt.where, sources)) {
        fail(attempt, Cause::NoSuchDevice, ENAMETOOLONG);
        return attempt;
    }
    const char* path = attempt.where.path;

    struct stat file
    {
    };
    if (stat(path, &file) != 0) {
        fail(attempt, causeOfOpenError(errno), errno);
        return attempt;
    }
    // Kept before the refusal check, so that a report on a refused or unopenable path has the
    // file's type and group.
    attempt.fileType = file.st_mode & S_IFMT;
    attempt.group = file.st_gid;
    const Cause refused = refusal(file, attempt.process);
    if (refused != Cause::Opened) {
        fail(attempt, refused, 0);
        return attempt;
    }

    // O_NONBLOCK keeps the open from waiting for a modem's carrier, and O_NOCTTY keeps the port
    // from becoming this program's controlling terminal. The descriptor can only write.
    attempt.fd = open(path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (attempt.fd < 0) {
        // Saved at once, because the search for the holder makes system calls that set errno
        // themselves.
        const int error = errno;
        if (error == EBUSY)
            attempt.process = platform::holdingProcess(file.st_dev, file.st_ino, procRoot);
        fail(attempt, causeOfOpenError(error), error);
        return attempt;
    }
    // The same node on the same file system is the same device; its number is not compared,
    // since a device test bed reports the node's number for the path and the terminal's own
    // behind the descriptor.
    struct stat opened
    {
    };
    // The refusals were decided on the file that stat saw. If the path now leads to another node,
    // they say nothing about this descriptor, so it is closed before any terminal call is made on
    // it.
    if (fstat(attempt.fd, &opened) != 0 || opened.st_dev != file.st_dev ||
        opened.st_ino != file.st_ino) {
        fail(attempt, Cause::Changed, 0);
        return attempt;
    }
    // One call does two jobs: it proves that the device is a terminal, and it gets the settings
    // that lineSettings starts from.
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
    // The lock is advisory: it keeps out programs that also use flock, and LOCK_NB makes a held
    // port an answer instead of a wait. A check takes it too, since that is how it learns that the
    // port is busy.
    if (flock(attempt.fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        attempt.process = platform::holdingProcess(file.st_dev, file.st_ino, procRoot);
        fail(attempt, error == EWOULDBLOCK ? Cause::Busy : Cause::Failed, error);
        return attempt;
    }
    // A check leaves before TIOCEXCL and tcsetattr, so the line's settings stay untouched.
    if (purpose == Purpose::Check) {
        close(attempt.fd); // the lock goes with it
        attempt.fd = -1;
        attempt.cause = Cause::Opened;
        return attempt;
    }
    // ENOTTY and EINVAL mean a terminal without an exclusive mode; the port is still used then,
    // held by the flock alone.
    if (ioctl(attempt.fd, TIOCEXCL) != 0 && errno != ENOTTY && errno != EINVAL) {
        fail(attempt, Cause::Failed, errno);
        return attempt;
    }
    const termios wanted = lineSettings(current, settings);
    if (tcsetattr(attempt.fd, TCSANOW, &wanted) != 0) {
        const int error = errno;
        // Exclusive mode belongs to the terminal, not to this descriptor, and would outlast the
        // close while another program has the port open. It must be undone while the descriptor is
        // still there, and after errno has been saved.
        ioctl(attempt.fd, TIOCNXCL);
        fail(attempt, causeOfOpenError(error), error);
        return attempt;
    }
    attempt.cause = Cause::Opened;
    return attempt;
}

} // namespace korvel
