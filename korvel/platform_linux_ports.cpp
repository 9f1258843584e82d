// SPDX-License-Identifier: MIT
// What Linux's /proc and /sys tell about a terminal: whether it is the console or a session's
// controlling terminal, whether a UART stands behind it, and who holds it.
#include "platform.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace korvel::platform {

namespace {

// The kernel's own serial driver: /dev/ttyS* is major 4 from minor 64 on.
constexpr unsigned ttyMajor = 4;
// Minors below 64 under major 4 are the virtual consoles (tty0, tty1 and so on), so the major
// alone does not tell a serial port.
constexpr unsigned firstSerialMinor = 64;

// Reads up to size-1 bytes of a small file; false when it cannot be read.
bool readSmallFile(const char* path, char* buffer, size_t size)
{
    // O_NOCTTY keeps an open from ever giving this process a controlling terminal, and O_CLOEXEC
    // keeps the descriptor out of programs started meanwhile.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    size_t filled = 0;
    // The loop goes on after short reads and always leaves one byte for the terminator: a buffer
    // of 64 takes at most 63 bytes, and the rest of a longer file is dropped without notice. Size
    // must be at least 1. A read error other than EINTR ends the text like an end of file, so a
    // caller may get an empty string with true.
    while (filled + 1 < size) {
        const ssize_t got = read(fd, buffer + filled, size - 1 - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        filled += static_cast<size_t>(got);
    }
    close(fd);
    buffer[filled] = '\0';
    return true;
}

// Picks process and descriptor folders out of a listing: "812" passes, while "self", "." and ".."
// do not. The cast matters because isdigit is undefined for negative char values.
bool isNumber(const char* text)
{
    if (*text == '\0')
        return false;
    for (; *text != '\0'; ++text) {
        if (!isdigit(static_cast<unsigned char>(*text)))
            return false;
    }
    return true;
}

// The process may have ended since its pid was found; the name is then "?" while the pid stays.
// The kernel ends comm with a newline, which is cut here.
void processName(const char* procRoot, long pid, char* name, size_t size)
{
    char path[256];
    snprintf(path, sizeof path, "%s/%ld/comm", procRoot, pid);
    if (!readSmallFile(path, name, size))
        snprintf(name, size, "?");
    name[strcspn(name, "\n")] = '\0';
}

// Calls visit(pid) for every process directory; stops when it returns true.
template <typename Visit>
long findProcess(const char* procRoot, Visit visit)
{
    DIR* directory = opendir(procRoot);
    if (directory == nullptr)
        return 0;
    long found = 0;
    // This process is passed over without a visit, so its own descriptors or terminal never count
    // as somebody else's.
    const long self = static_cast<long>(getpid());
    while (const dirent* entry = readdir(directory)) {
        if (!isNumber(entry->d_name))
            continue;
        // isNumber has let only digits through, so strtol needs no check for trailing text. The
        // first match in readdir's order wins, and the directory is closed on both ways out of the
        // loop.
        const long pid = strtol(entry->d_name, nullptr, 10);
        if (pid != self && visit(pid)) {
            found = pid;
            break;
        }
    }
    closedir(directory);
    return found;
}

} // namespace

bool sameTerminal(unsigned long ttyNumber, dev_t device)
{
    // The kernel's encoding: minor's low byte, then 12 bits of major, then minor's high bits.
    const unsigned long ttyMajorNumber = (ttyNumber >> 8) & 0xFFF;
    // Shifting by 12 brings bits 20 and up down to bit 8, where the minor's high part belongs. For
    // example 1088 is 0x440: major 4, minor 0x40 = 64, which is ttyS0; 0x108800 gives major 136
    // and minor 256. Zero is what the kernel writes for a process without a terminal, so it
    // matches no device.
    const unsigned long ttyMinorNumber = (ttyNumber & 0xFF) | ((ttyNumber >> 12) & 0xFFF00);
    return ttyNumber != 0 && ttyMajorNumber == major(device) && ttyMinorNumber == minor(device);
}

bool isActiveConsole(dev_t device, const char* sysfsRoot)
{
    char path[512];
    char active[512];
    snprintf(path, sizeof path, "%s/class/tty/console/active", sysfsRoot);
    if (!readSmallFile(path, active, sizeof active))
        return false;
    // The file can name several consoles on one line, such as "tty0 ttyS0", and a match with one
    // of them is enough. path can be reused inside the loop because the names live in active,
    // which strtok_r cuts up in place.
    char* save = nullptr;
    for (char* name = strtok_r(active, " \t\n", &save); name != nullptr;
         name = strtok_r(nullptr, " \t\n", &save)) {
        // Each name becomes one component of a path below class/tty; one with a slash, or "..",
        // would lead out of that folder.
        if (strchr(name, '/') != nullptr || strcmp(name, "..") == 0)
            continue;
        char numbers[64];
        snprintf(path, sizeof path, "%s/class/tty/%s/dev", sysfsRoot, name);
        unsigned major = 0;
        unsigned minor = 0;
        // The dev file holds decimal "major:minor", for example "4:64". A name whose file is
        // absent or reads otherwise is skipped, and the next name gets its turn.
        if (readSmallFile(path, numbers, sizeof numbers) &&
            sscanf(numbers, "%u:%u", &major, &minor) == 2 && makedev(major, minor) == device)
            return true;
    }
    return false;
}

Process controllingProcess(dev_t device, const char* procRoot)
{
    Process process;
    // A process that ends between the listing and the read of its stat file just counts as no
    // match, and the search goes on.
    process.pid = findProcess(procRoot, [&](long pid) {
        char path[256];
        char stat[1024];
        snprintf(path, sizeof path, "%s/%ld/stat", procRoot, pid);
        if (!readSmallFile(path, stat, sizeof stat))
            return false;
        // pid (comm) state ppid pgrp session tty_nr ...; comm may hold blanks and brackets.
        const char* afterName = strrchr(stat, ')');
        // The last bracket ends the name even for a line like "77 (a) b) S 1 77 77 1088": what
        // follows is " S 1 77 77 1088". State, ppid, pgrp and session are skipped with %*, which
        // sscanf does not count, so a result of 1 means that tty_nr was read.
        unsigned long ttyNumber = 0;
        return afterName != nullptr &&
               sscanf(afterName + 1, " %*c %*d %*d %*d %lu", &ttyNumber) == 1 &&
               sameTerminal(ttyNumber, device);
    });
    if (process.pid != 0)
        processName(procRoot, process.pid, process.name, sizeof process.name);
    return process;
}

// Asks the kernel's lock table first, since one read can name the holder, and walks the
// descriptors of the other processes only when that gives no pid. The file is known by its file
// system and inode, so both must come from stat on the device node, not from st_rdev.
Process holdingProcess(dev_t fileSystem, ino_t inode, const char* procRoot)
{
    Process process;
    char path[512];
    char locks[16384];
    snprintf(path, sizeof path, "%s/locks", procRoot);
    if (readSmallFile(path, locks, sizeof locks)) {
        char* save = nullptr;
        for (char* line = strtok_r(locks, "\n", &save); line != nullptr && process.pid == 0;
             line = strtok_r(nullptr, "\n", &save)) {
            long pid = 0;
            unsigned major = 0;
            unsigned minor = 0;
            unsigned long long number = 0;
            // A line such as "1: FLOCK ADVISORY WRITE 812 00:05:94 0 EOF" gives pid 812, device
            // 0:5 in hexadecimal and inode 94 in decimal. A waiter's line has an extra "->" before
            // the type, so %ld meets a word and the line is passed over: only holders match.
            if (sscanf(line, "%*d: %*s %*s %*s %ld %x:%x:%llu", &pid, &major, &minor, &number) ==
                    4 &&
                makedev(major, minor) == fileSystem && number == inode &&
                pid != static_cast<long>(getpid()))
                process.pid = pid;
        }
    }
    if (process.pid == 0) {
        process.pid = findProcess(procRoot, [&](long pid) {
            snprintf(path, sizeof path, "%s/%ld/fd", procRoot, pid);
            // The fd folder of another user's process usually cannot be opened without privileges.
            // Such a process counts as not holding the file, so pid 0 means that no holder was
            // seen, not that there is none.
            DIR* descriptors = opendir(path);
            if (descriptors == nullptr)
                return false;
            bool holds = false;
            while (const dirent* entry = readdir(descriptors)) {
                if (!isNumber(entry->d_name))
                    continue;
                // Room for path, a slash, the longest entry name and the terminator, so the joined
                // path is not cut short.
                char link[sizeof path + sizeof entry->d_name + 2];
                struct stat target
                {
                };
                snprintf(link, sizeof link, "%s/%s", path, entry->d_name);
                // stat follows the descriptor's link to the open file itself, so the match does
                // not depend on the name it was opened by.
                if (stat(link, &target) == 0 && target.st_dev == fileSystem &&
                    target.st_ino == inode) {
                    holds = true;
                    break;
                }
            }
            closedir(descriptors);
            return holds;
        });
    }
    if (process.pid != 0)
        processName(procRoot, process.pid, process.name, sizeof process.name);
    return process;
}

bool lacksUart(int fd, dev_t device)
{
    // Only the kernel's own driver reports a missing UART this way; USB adapters such as
    // cdc-acm leave the type unset even though they work.
    if (major(device) != ttyMajor || minor(device) < firstSerialMinor)
        return false;
    serial_struct serial{};
    // The probe leaves errno as it was. A driver that refuses TIOCGSERIAL has said nothing about
    // its UART, so the answer is then false.
    const int saved = errno;
    const bool missing = ioctl(fd, TIOCGSERIAL, &serial) == 0 && serial.type == PORT_UNKNOWN;
    errno = saved;
    return missing;
}

} // namespace korvel::platform
