// SPDX-License-Identifier: MIT
#include "tables/port_table_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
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

// The length of a folder's name without the slashes at its end, which would double the one
// before the table's name: a home of "/" has none left.
size_t withoutEndingSlashes(const char* folder)
{
    size_t length = strlen(folder);
    while (length > 0 && folder[length - 1] == '/')
        --length;
    return length;
}

bool fits(int written, size_t size)
{
    return written >= 0 && static_cast<size_t>(written) < size;
}

bool isMissing(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

// Whether anyone but the owner of file may write to it: others, or a group that is not the
// owner's private group; status says which.
bool writableByOthers(const struct stat& file, const AccountDatabase& accounts,
                      TableStatus& status)
{
    if ((file.st_mode & S_IWOTH) != 0) {
        status.others = true;
    } else if ((file.st_mode & S_IWGRP) != 0) {
        status.group = judgeGroup(file.st_uid, file.st_gid, accounts);
        if (status.group.rule == GroupRule::Private) {
            status.group = GroupJudgement{};
            return false;
        }
    } else {
        return false;
    }
    status.mode = file.st_mode & 07777;
    return true;
}

// Whether a folder may hold a table: only this user or root may put a file there or rename one
// away, and in a sticky folder nobody else may touch what is this user's.
bool judgeFolder(const struct stat& folder, const char* path, const AccountDatabase& accounts,
                 TableStatus& status)
{
    if (folder.st_uid != geteuid() && folder.st_uid != 0) {
        status.state = TableState::FolderForeignOwner;
        status.owner = folder.st_uid;
    } else if ((folder.st_mode & S_ISVTX) == 0 && writableByOthers(folder, accounts, status)) {
        status.state = TableState::FolderWritableByOthers;
    } else {
        return true;
    }
    snprintf(status.folder, sizeof status.folder, "%s", path);
    return false;
}

// The folder part of path ("/" for a file at the root) into folder; false when there is none.
bool folderOf(const char* path, char* folder, size_t size, const char*& name)
{
    const char* slash = strrchr(path, '/');
    if (slash == nullptr || slash[1] == '\0')
        return false;
    const size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
    if (length >= size)
        return false;
    memcpy(folder, path, length);
    folder[length] = '\0';
    name = slash + 1;
    return true;
}

// The folder that the file behind a linked table lives in, judged like the link's own.
bool judgeLinkedFolder(const char* path, const struct stat& file, const AccountDatabase& accounts,
                       TableStatus& status)
{
    char resolved[PATH_MAX];
    char folder[PATH_MAX];
    const char* name = nullptr;
    struct stat found
    {
    };
    struct stat folderStatus
    {
    };
    if (realpath(path, resolved) == nullptr || stat(resolved, &found) != 0 ||
        found.st_dev != file.st_dev || found.st_ino != file.st_ino ||
        !folderOf(resolved, folder, sizeof folder, name) || stat(folder, &folderStatus) != 0) {
        // It moved while it was looked at: a table that cannot be judged is not read.
        status.state = TableState::Unreadable;
        status.error = EAGAIN;
        return false;
    }
    return judgeFolder(folderStatus, folder, accounts, status);
}

// Opens the plain file that checked refers to for reading, whatever its name leads to by now.
int openChecked(int checked, int folder, const char* name, bool linked)
{
    constexpr int flags = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", checked);
    const int fd = open(self, flags);
    if (fd >= 0 || errno != ENOENT || linked || access("/proc/self/fd", F_OK) == 0)
        return fd;
    // No /proc: the name once more, in the folder already judged, which only this user or root
    // may change, and never through a link; the caller compares what it opened.
    return openat(folder, name, flags | O_NOFOLLOW);
}

void readOpened(int fd, TableFile& file)
{
    // One byte more than a table may hold, to see a file that grew since it was looked at.
    file.text = static_cast<char*>(malloc(maxTableSize + 2));
    if (file.text == nullptr) {
        file.status.state = TableState::Unreadable;
        file.status.error = ENOMEM;
        return;
    }
    file.status.state = TableState::Read;
    while (file.length <= maxTableSize) {
        const ssize_t got = read(fd, file.text + file.length, maxTableSize + 1 - file.length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            file.status.error = errno;
            file.status.state = TableState::Unreadable;
        }
        if (got <= 0)
            break;
        file.length += static_cast<size_t>(got);
    }
    if (file.status.state == TableState::Read && file.length > maxTableSize)
        file.status.state = TableState::TooLarge;
    if (file.status.state == TableState::Read) {
        file.text[file.length] = '\0';
        return;
    }
    free(file.text);
    file.text = nullptr;
    file.length = 0;
}

// Judges the table on descriptors that open nothing, and reads it only when it passed: a link to
// a terminal is followed to the terminal's node and found no plain file, and the terminal never
// sees an open.
void checkAndRead(const char* path, int folder, const char* folderPath, const char* name,
                  const AccountDatabase& accounts, TableFile& file)
{
    TableStatus& status = file.status;
    const int checked = openat(folder, name, O_PATH | O_CLOEXEC);
    if (checked < 0) {
        status.error = errno;
        status.state = isMissing(errno) ? TableState::Missing : TableState::Unreadable;
        return;
    }
    struct stat named
    {
    };
    struct stat table
    {
    };
    struct stat folderStatus
    {
    };
    const bool linked =
        fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(named.st_mode);
    bool trusted = false;
    if (fstat(checked, &table) != 0 || fstat(folder, &folderStatus) != 0) {
        status.error = errno;
        status.state = TableState::Unreadable;
    } else if (!S_ISREG(table.st_mode)) {
        status.state = TableState::NotAFile;
    } else if (table.st_uid != geteuid() && table.st_uid != 0) {
        status.owner = table.st_uid;
        status.state = TableState::ForeignOwner;
    } else if (writableByOthers(table, accounts, status)) {
        status.state = TableState::WritableByOthers;
    } else if (!judgeFolder(folderStatus, folderPath, accounts, status) ||
               (linked && !judgeLinkedFolder(path, table, accounts, status))) {
        // status names the folder
    } else if (static_cast<unsigned long long>(table.st_size) > maxTableSize) {
        status.state = TableState::TooLarge;
    } else {
        trusted = true;
    }
    if (!trusted) {
        close(checked);
        return;
    }
    const int fd = openChecked(checked, folder, name, linked);
    struct stat opened
    {
    };
    if (fd < 0) {
        status.error = errno;
        status.state = TableState::Unreadable;
    } else if (fstat(fd, &opened) != 0 || opened.st_dev != table.st_dev ||
               opened.st_ino != table.st_ino) {
        status.error = EAGAIN; // another file took the name in between
        status.state = TableState::Unreadable;
    } else {
        readOpened(fd, file);
    }
    if (fd >= 0)
        close(fd);
    close(checked);
}

} // namespace

TableFile::~TableFile()
{
    free(text);
}

void readTableFile(const char* path, const AccountDatabase& accounts, TableFile& file)
{
    file.status = TableStatus{};
    char folderPath[maxTablePath];
    const char* name = nullptr;
    if (!folderOf(path, folderPath, sizeof folderPath, name)) {
        file.status.state = TableState::Unreadable;
        file.status.error = EINVAL;
        return;
    }
    const int folder = open(folderPath, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        file.status.error = errno;
        file.status.state = isMissing(errno) ? TableState::Missing : TableState::Unreadable;
        return;
    }
    checkAndRead(path, folder, folderPath, name, accounts, file);
    close(folder);
}

TableStatus checkTableFolder(const char* folder, const AccountDatabase& accounts)
{
    TableStatus status;
    const int fd = open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat found
    {
    };
    if (fd < 0 || fstat(fd, &found) != 0) {
        status.error = errno;
        status.state = isMissing(errno) ? TableState::Missing : TableState::Unreadable;
    } else if (judgeFolder(found, folder, accounts, status)) {
        status.state = TableState::Read;
    }
    if (fd >= 0)
        close(fd);
    return status;
}

bool tablePlaces(TablePlaces& places, const char* systemRoot)
{
    places = TablePlaces{};
    if (!fits(snprintf(places.system, sizeof places.system, "%s%s", systemRoot, systemTableName),
              sizeof places.system))
        return false;
    char home[maxTablePath] = {};
    const bool haveHome = homeFolder(home, sizeof home);
    const size_t homeLength = withoutEndingSlashes(home);
    const char* configuration = getenv("XDG_CONFIG_HOME");
    int written = 0;
    if (isAbsolute(configuration))
        written = snprintf(places.user, sizeof places.user, "%.*s/%s",
                           static_cast<int>(withoutEndingSlashes(configuration)), configuration,
                           userTableName);
    else if (haveHome)
        written = snprintf(places.user, sizeof places.user, "%.*s/.config/%s",
                           static_cast<int>(homeLength), home, userTableName);
    else
        return true; // no user's table to read
    if (!fits(written, sizeof places.user))
        return false;
    if (haveHome && strncmp(places.user, home, homeLength) == 0 && places.user[homeLength] == '/')
        snprintf(places.userShown, sizeof places.userShown, "~%s", places.user + homeLength);
    else
        snprintf(places.userShown, sizeof places.userShown, "%s", places.user);
    return true;
}

bool tableEntry(const char* path, const AccountDatabase& accounts, int port, char* found,
                size_t size, int& lineNumber, TableFindings& findings)
{
    findings = TableFindings{};
    TableFile file;
    readTableFile(path, accounts, file);
    findings.status = file.status;
    if (file.status.state != TableState::Read)
        return false;
    bool matched = false;
    forEachTableLine(file.text, file.length, [&](int number, const TableLine& entry) {
        if (entry.kind == TableLineKind::Malformed && findings.malformedCount++ < maxMalformedLines)
            findings.malformed[findings.malformedCount - 1] = {number, entry.why};
        if (entry.kind == TableLineKind::Entry && entry.port == port && entry.pathLength < size) {
            memcpy(found, entry.path, entry.pathLength);
            found[entry.pathLength] = '\0';
            lineNumber = number;
            matched = true;
        }
    });
    return matched;
}

} // namespace korvel
