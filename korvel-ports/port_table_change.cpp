// SPDX-License-Identifier: MIT
#include "port_table_change.h"

#include "open/open_report.h"
#include "tables/port_table.h"
#include "port_table_edit.h"
#include "tables/port_table_file.h"
#include "serial_inventory.h"
#include "table_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvel {

namespace {

std::string withError(const std::string& what, int error)
{
    return what + ": " + strerror(error);
}

// Makes the folders above path that are missing, for their user alone, as configuration
// folders are.
bool makeFolders(const std::string& path, std::string& problem)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        struct stat status
        {
        };
        if (stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
            continue;
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            problem = withError("cannot make the folder " + folder, errno);
            return false;
        }
    }
    return true;
}

bool writeAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return false;
        if (written == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

// Puts text in path's place in one rename, so that a reader never sees part of it; the new file
// gets mode, so a table kept for its user alone stays so.
bool replaceFile(const std::string& path, const std::string& text, mode_t mode,
                 std::string& problem)
{
    const std::string folder = path.substr(0, path.rfind('/'));
    std::string temporary = folder + "/.ports.XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        problem = withError("cannot write in " + folder, errno);
        return false;
    }
    bool written = fchmod(fd, mode) == 0 && writeAll(fd, text) && fsync(fd) == 0;
    int error = errno;
    if (close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written && rename(temporary.c_str(), path.c_str()) != 0) {
        written = false;
        error = errno;
    }
    if (!written) {
        unlink(temporary.c_str());
        problem = withError("cannot write " + path, error);
        return false;
    }
    // The rename reaches the disk with its folder.
    const int directory = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        fsync(directory);
        close(directory);
    }
    return true;
}

// The by-id link of the device path names, when path is the device node itself.
std::string stableNameOf(const std::string& path)
{
    struct stat named
    {
    };
    if (lstat(path.c_str(), &named) != 0 || !S_ISCHR(named.st_mode))
        return {}; // a link already, or nothing there yet
    for (const SerialDevice& device : serialDevices()) {
        struct stat node
        {
        };
        if (!device.byId.empty() && stat(device.node.c_str(), &node) == 0 &&
            S_ISCHR(node.st_mode) && node.st_rdev == named.st_rdev)
            return device.byId;
    }
    return {};
}

bool isFolder(const std::string& path)
{
    struct stat status
    {
    };
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string refusal(const char* shown, const TableStatus& status)
{
    char line[reportLineSize];
    describeTableRefusal(shown, status, line, sizeof line);
    return std::string(line) + "; not changed";
}

// Whether the table now says of port what the change meant: path's entry, or none for an unset.
bool saysWhatWasMeant(const char* table, const AccountDatabase& accounts, int port,
                      const std::string& path, int& line)
{
    TableFile file;
    readTableFile(table, accounts, file);
    if (file.status.state == TableState::Missing)
        return path.empty();
    if (file.status.state != TableState::Read)
        return false;
    bool meant = path.empty();
    line = 0;
    forEachTableLine(file.text, file.length, [&](int number, const TableLine& entry) {
        if (entry.kind != TableLineKind::Entry || entry.port != port)
            return;
        line = number;
        meant = std::string(entry.path, entry.pathLength) == path;
    });
    return meant;
}

// path empty: unset.
TableChange changeTable(int port, const std::string& path)
{
    TableChange change;
    TablePlaces places;
    if (!tablePlaces(places, "") || places.user[0] == '\0') {
        change.problem = "no home folder to keep the user's port table in";
        return change;
    }
    change.table = places.userShown;
    const std::string user = places.user;
    const std::string folder = user.substr(0, user.rfind('/'));
    if (path.empty() && !isFolder(folder)) {
        change.done = true; // no table, so nothing to take out
        return change;
    }
    if (!makeFolders(user, change.problem))
        return change;
    // The folder first: a lock in a folder the library would not trust is nobody's business, and
    // a wait for it would hold up a change that is refused anyway.
    const TableStatus place = checkTableFolder(folder.c_str(), places.accounts);
    if (place.state != TableState::Read) {
        change.problem = refusal(places.userShown, place);
        return change;
    }
    const TableLock lock(folder + "/.ports.lock");
    if (!lock.held()) {
        change.problem = lock.problem();
        return change;
    }
    TableFile file;
    readTableFile(places.user, places.accounts, file);
    if (file.status.state != TableState::Missing && file.status.state != TableState::Read) {
        change.problem = refusal(places.userShown, file.status);
        return change;
    }
    const bool exists = file.status.state == TableState::Read;
    const std::string old = exists ? std::string(file.text, file.length) : std::string();
    const std::string text = rewriteTable(old, port, path);
    change.removed = path.empty() && text != old;
    if (text == old && exists) {
        change.done = true;
        change.line = entryLine(text, port).value_or(0);
        return change;
    }
    if (path.empty() && !exists) {
        change.done = true;
        return change;
    }
    std::string target = places.user;
    mode_t mode = 0644;
    char resolved[PATH_MAX];
    struct stat status
    {
    };
    if (exists && realpath(places.user, resolved) != nullptr && stat(resolved, &status) == 0) {
        target = resolved; // a linked table stays linked
        mode = status.st_mode & 07777;
    } else if (exists) {
        change.problem = withError("cannot find where " + user + " leads", errno);
        return change;
    }
    if (text.size() > maxTableSize) {
        // The library would ignore the whole table, every port with it.
        change.problem = change.table + " would be " + std::to_string(text.size()) +
                         " bytes, more than the " + std::to_string(maxTableSize / 1024) +
                         " KiB (" + std::to_string(maxTableSize) +
                         " bytes) a table may hold; not changed; take out lines it needs no more";
        return change;
    }
    if (!replaceFile(target, text, mode, change.problem))
        return change;
    // Another writer that takes no lock, such as an editor, may have come in between.
    int line = 0;
    if (!saysWhatWasMeant(places.user, places.accounts, port, path, line)) {
        change.problem = change.table + " changed while it was written; run the command again";
        return change;
    }
    change.line = line;
    change.done = true;
    return change;
}

} // namespace

std::string tablePathProblem(int port, const std::string& path)
{
    const std::string line = "COM" + std::to_string(port) + "=" + path;
    const TableLine read = readTableLine(line.c_str(), line.size());
    if (read.kind == TableLineKind::Malformed)
        return malformedWords(read.why);
    if (read.kind != TableLineKind::Entry || read.pathLength != path.size())
        return "a blank at the start or the end of the path";
    return {};
}

TableChange setTablePort(int port, const std::string& path)
{
    TableChange change = changeTable(port, path);
    if (change.done)
        change.stableName = stableNameOf(path);
    return change;
}

TableChange unsetTablePort(int port)
{
    return changeTable(port, std::string());
}

} // namespace korvel
