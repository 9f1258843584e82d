// SPDX-License-Identifier: MIT
// The lock file beside the user's port table that korvel-ports --set and --unset hold for one
// change at a time.
//
// Principles of operation: every change holds it from the read to the rename, so that two at
// once cannot both start from the same old table and the later rename lose the earlier change.
// It is opened for writing, as NFS needs of a lock, and removed before it is let go; whoever
// waited on a file removed meanwhile takes the new one. A change waits for it a few seconds at
// most (lockPatienceMilliseconds), and says once that it waits and for whom: a lock that another
// program keeps, or another user's in a folder both may write to, must not make the command hang
// without a word. The holder is found in /proc/locks, which names the process that took the
// lock, where this machine shows it.
//
// Invariant: a lock that is held is let go, and its file removed, when the object goes.
#pragma once

#include <string>

namespace korvel {

constexpr int lockPatienceMilliseconds = 3000;

class TableLock
{
public:
    // waiting is said (to stderr, whole lines) once, when the lock is not free at once.
    explicit TableLock(const std::string& path);
    ~TableLock();
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

    bool held() const { return m_fd >= 0; }
    // When not held: why, in words that name the lock and, where it can be seen, its holder.
    const std::string& problem() const { return m_problem; }

private:
    std::string m_path;
    std::string m_problem;
    int m_fd = -1;
};

// Who holds a lock on the file that fd is open on, as /proc/locks names it: "flock (pid 812,
// user bob)", or empty where it cannot be seen.
std::string lockHolder(int fd);

} // namespace korvel
