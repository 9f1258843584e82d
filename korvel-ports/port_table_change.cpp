// SPDX-License-Identifier: MIT
#include "port_table_change.h"

#include "open_report.h"
#include "port_table.h"
#include "port_table_edit.h"
#include "port_table_file.h"
#include "serial_inventory.h"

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

// Puts text in path's place in one rename, so that a reader never sees part of it.
bool replaceFile(const std::string& path, const std::string& text, std::string& problem)
{
    const std::string folder = path.substr(0, path.rfind('/'));
    std::string temporary = folder + "/.ports.XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        problem = withError("cannot write in " + folder, errno);
        return false;
    }
    bool written = fchmod(fd, 0644) == 0 && writeAll(fd, text) && fsync(fd) == 0;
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
    TableFile file;
    readTableFile(places.user, file);
    if (file.state != TableState::Missing && file.state != TableState::Read) {
        char line[2048];
        describeTableRefusal(places.userShown, file, line, sizeof line);
        change.problem = std::string(line) + "; not changed";
        return change;
    }
    const std::string old =
        file.state == TableState::Read ? std::string(file.text, file.length) : std::string();
    const std::string text = rewriteTable(old, port, path);
    change.removed = path.empty() && text != old;
    if (text == old && file.state == TableState::Read) {
        change.done = true;
        change.line = entryLine(text, port).value_or(0);
        return change;
    }
    if (path.empty() && file.state == TableState::Missing) {
        change.done = true;
        return change;
    }
    std::string target = places.user;
    char resolved[PATH_MAX];
    if (file.state == TableState::Read && realpath(places.user, resolved) != nullptr)
        target = resolved; // a linked table stays linked
    if (!makeFolders(target, change.problem) || !replaceFile(target, text, change.problem))
        return change;
    change.line = entryLine(text, port).value_or(0);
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
