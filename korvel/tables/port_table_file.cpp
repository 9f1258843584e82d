// SPDX-License-Identifier: MIT
#include "port_table_file.h"

#include "open_report.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvel {

namespace {

constexpr const char* userTableName = "korvel/ports";
constexpr const char* systemTableName = "/etc/korvel/ports";

bool isAbsolute(const char* path)
{
    return path != nullptr && path[0] == '/';
}

// The user's home: HOME where that is absolute, else the password database's.
bool homeFolder(char* home, size_t size)
{
    const char* variable = getenv("HOME");
    if (isAbsolute(variable))
        return static_cast<size_t>(snprintf(home, size, "%s", variable)) < size;
    char buffer[4096];
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &result) != 0 || result == nullptr ||
        !isAbsolute(result->pw_dir))
        return false;
    return static_cast<size_t>(snprintf(home, size, "%s", result->pw_dir)) < size;
}

void notify(const TableNotices& notices, const char* line)
{
    if (notices.write != nullptr)
        notices.write(notices.context, line);
    else
        report(line);
}

bool fits(int written, size_t size)
{
    return written >= 0 && static_cast<size_t>(written) < size;
}

} // namespace

TableFile::~TableFile()
{
    free(text);
}

void readTableFile(const char* path, TableFile& file)
{
    // Not following the path twice: every check below is on this descriptor. O_NONBLOCK keeps
    // a FIFO planted as the table from holding the open; it is refused as no plain file.
    const int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        file.error = errno;
        file.state =
            errno == ENOENT || errno == ENOTDIR ? TableState::Missing : TableState::Unreadable;
        return;
    }
    struct stat status
    {
    };
    if (fstat(fd, &status) != 0) {
        file.error = errno;
        file.state = TableState::Unreadable;
    } else if (!S_ISREG(status.st_mode)) {
        file.state = TableState::NotAFile;
    } else if (status.st_uid != geteuid() && status.st_uid != 0) {
        file.owner = status.st_uid;
        file.state = TableState::ForeignOwner;
    } else if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        file.mode = status.st_mode & 07777;
        file.state = TableState::WritableByOthers;
    } else if (static_cast<unsigned long long>(status.st_size) > maxTableSize) {
        file.state = TableState::TooLarge;
    } else {
        // One byte more than a table may hold, to see a file that grew since fstat.
        file.text = static_cast<char*>(malloc(maxTableSize + 2));
        file.state = file.text != nullptr ? TableState::Read : TableState::Unreadable;
        file.error = file.text != nullptr ? 0 : ENOMEM;
        while (file.state == TableState::Read && file.length <= maxTableSize) {
            const ssize_t got = read(fd, file.text + file.length, maxTableSize + 1 - file.length);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                file.error = errno;
                file.state = TableState::Unreadable;
            }
            if (got <= 0)
                break;
            file.length += static_cast<size_t>(got);
        }
        if (file.state == TableState::Read && file.length > maxTableSize)
            file.state = TableState::TooLarge;
        if (file.state == TableState::Read) {
            file.text[file.length] = '\0';
        } else {
            free(file.text);
            file.text = nullptr;
            file.length = 0;
        }
    }
    close(fd);
}

bool tablePlaces(TablePlaces& places, const char* systemRoot)
{
    places = TablePlaces{};
    if (!fits(snprintf(places.system, sizeof places.system, "%s%s", systemRoot, systemTableName),
              sizeof places.system))
        return false;
    char home[maxTablePath] = {};
    const bool haveHome = homeFolder(home, sizeof home);
    const char* configuration = getenv("XDG_CONFIG_HOME");
    int written = 0;
    if (isAbsolute(configuration))
        written = snprintf(places.user, sizeof places.user, "%s/%s", configuration, userTableName);
    else if (haveHome)
        written = snprintf(places.user, sizeof places.user, "%s/.config/%s", home, userTableName);
    else
        return true; // no user's table to read
    if (!fits(written, sizeof places.user))
        return false;
    const size_t homeLength = strlen(home);
    if (haveHome && homeLength > 1 && strncmp(places.user, home, homeLength) == 0 &&
        places.user[homeLength] == '/')
        snprintf(places.userShown, sizeof places.userShown, "~%s", places.user + homeLength);
    else
        snprintf(places.userShown, sizeof places.userShown, "%s", places.user);
    return true;
}

bool tableEntry(const char* path, const char* shown, int port, const TableNotices& notices,
                char* found, size_t size, int& lineNumber)
{
    TableFile file;
    readTableFile(path, file);
    char line[2048];
    if (file.state != TableState::Read) {
        if (file.state != TableState::Missing) {
            describeTableRefusal(shown, file, line, sizeof line);
            notify(notices, line);
        }
        return false;
    }
    bool matched = false;
    int malformed = 0;
    forEachTableLine(file.text, file.length, [&](int number, const TableLine& entry) {
        if (entry.kind == TableLineKind::Malformed && ++malformed <= maxMalformedLines) {
            describeMalformedLine(shown, number, entry.why, line, sizeof line);
            notify(notices, line);
        }
        if (entry.kind == TableLineKind::Entry && entry.port == port && entry.pathLength < size) {
            memcpy(found, entry.path, entry.pathLength);
            found[entry.pathLength] = '\0';
            lineNumber = number;
            matched = true;
        }
    });
    if (malformed > maxMalformedLines) {
        describeMoreMalformedLines(shown, malformed - maxMalformedLines, line, sizeof line);
        notify(notices, line);
    }
    return matched;
}

} // namespace korvel
