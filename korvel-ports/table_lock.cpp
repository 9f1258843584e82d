// SPDX-License-Identifier: MIT
#include "table_lock.h"

#include "text/printable_text.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <fstream>

namespace korvel {

namespace {

constexpr long retryNanoseconds = 50'000'000;

// Unaffected by someone setting the wall clock, which could otherwise stretch or cut short the
// wait.
long long monotonicMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

std::string printable(const std::string& text)
{
    std::string shown(text.size() * 4 + 1, '\0');
    shown.resize(printableText(text.data(), text.size(), shown.data(), shown.size()));
    return shown;
}

// What a person can tell a process by: its name and its user.
std::string describeProcess(long pid)
{
    const std::string folder = "/proc/" + std::to_string(pid);
    std::string name;
    std::getline(std::ifstream(folder + "/comm"), name);
    struct stat status
    {
    };
    // A flock belongs to the open file description, so a child that inherited the descriptor can
    // keep the lock after the process that took it is gone.
    if (name.empty() || stat(folder.c_str(), &status) != 0)
        return "pid " + std::to_string(pid) + ", which has exited; a program it started holds it";
    std::string user = "uid " + std::to_string(status.st_uid);
    char buffer[4096];
    passwd entry{};
    passwd* result = nullptr;
    // A uid without a passwd entry gives 0 with a null result; the number is then shown instead.
    if (getpwuid_r(status.st_uid, &entry, buffer, sizeof buffer, &result) == 0 &&
        result != nullptr)
        user = "user " + printable(result->pw_name);
    return printable(name) + " (pid " + std::to_string(pid) + ", " + user + ")";
}

// Takes the lock if it is free now: 0 when taken, else errno.
int tryLock(int fd)
{
    int locked = 0;
    // A signal can interrupt the call; that says nothing about whether the lock is free, so it is
    // tried again.
    while ((locked = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    return locked == 0 ? 0 : errno;
}

} // namespace

// Matches the file by device and inode, since /proc/locks gives no path. In "08:01:1234" the
// device numbers are hexadecimal and the inode decimal. Waiters' lines are passed over, so only a
// holder is named.
std::string lockHolder(int fd)
{
    struct stat file
    {
    };
    if (fstat(fd, &file) != 0)
        return {};
    std::ifstream locks("/proc/locks");
    const long self = static_cast<long>(getpid());
    for (std::string line; std::getline(locks, line);) {
        long pid = 0;
        unsigned major = 0;
        unsigned minor = 0;
        unsigned long long inode = 0;
        // "1: FLOCK  ADVISORY  WRITE 812 08:01:1234 0 EOF"; a waiter's line starts "1: ->".
        if (line.find("->") == std::string::npos &&
            sscanf(line.c_str(), "%*d: %*s %*s %*s %ld %x:%x:%llu", &pid, &major, &minor,
                   &inode) == 4 &&
            makedev(major, minor) == file.st_dev && inode == file.st_ino && pid != self && pid > 0)
            return describeProcess(pid);
    }
    return {};
}

TableLock::TableLock(const std::string& path) : m_path(path)
{
    // Set once, before the loop, so a round that starts over on a new file waits on what is left
    // of the same 3 seconds.
    const long long deadline = monotonicMilliseconds() + lockPatienceMilliseconds;
    bool said = false;
    for (;;) {
        // Opened anew each round, because the name may by then belong to another file. O_NOFOLLOW
        // makes a symbolic link at the path an error instead of locking or creating its target.
        m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
        if (m_fd < 0) {
            m_problem = "cannot lock " + path + ": " + strerror(errno);
            return;
        }
        int error = tryLock(m_fd);
        while (error == EWOULDBLOCK && monotonicMilliseconds() < deadline) {
            if (!said) {
                const std::string holder = lockHolder(m_fd);
                fprintf(stderr, "korvel-ports: waiting for %s, held by %s\n",
                        printable(path).c_str(),
                        holder.empty() ? "another program" : holder.c_str());
                said = true;
            }
            const timespec pause{0, retryNanoseconds};
            nanosleep(&pause, nullptr);
            error = tryLock(m_fd);
        }
        struct stat held
        {
        };
        struct stat named
        {
        };
        // The lock is on the inode, not the name. If the last holder unlinked the file while this
        // one waited, a newcomer could create and lock another at the same path, and both would
        // believe they held it. Only a descriptor that still matches the path counts.
        if (error == 0 && fstat(m_fd, &held) == 0 && lstat(path.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            return;
        if (error == EWOULDBLOCK) {
            // Looked up again, as the holder may have changed during the wait, and before the
            // close, as it needs the descriptor.
            const std::string holder = lockHolder(m_fd);
            m_problem = path + " is still held by " +
                        (holder.empty() ? std::string("another program") : holder) + " after " +
                        std::to_string(lockPatienceMilliseconds / 1000) +
                        " s; not changed; run the command again once it has let go";
        } else if (error != 0) {
            m_problem = "cannot lock " + path + ": " + strerror(error);
        }
        close(m_fd);
        m_fd = -1;
        if (error != 0)
            return;
        // Taken, but the file was removed meanwhile: the next holder's is a new one.
    }
}

TableLock::~TableLock()
{
    if (m_fd < 0)
        return;
    // Removed while still locked: after the close another program could already hold this file,
    // and the unlink would take the name from under it.
    unlink(m_path.c_str());
    close(m_fd);
}

} // namespace korvel
