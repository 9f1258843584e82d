// SPDX-License-Identifier: MIT
// Another program that holds a file until the test lets it go: a child that opens it (for
// writing, or read-only) and, where asked, takes a flock on it, as a daemon that probes a new
// serial device or another korvel-ports holding the table's lock does.
//
// The child makes raw system calls only, past umockdev's preload, whose locks another thread may
// have held at the fork; it keeps only the file and its two pipes open, no copy of the test's
// own descriptors. take() returns once the child holds the file; release() once it has let it go
// and exited.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace lanterix::test {

class HoldingChild
{
public:
    HoldingChild() = default;
    ~HoldingChild() { release(); }
    HoldingChild(const HoldingChild&) = delete;
    HoldingChild& operator=(const HoldingChild&) = delete;

    // flags as for open(2); mode for a file that O_CREAT makes.
    bool take(const std::string& path, int flags, bool locked, mode_t mode = 0600)
    {
        int ready[2];
        int hold[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0)
            return false;
        m_pid = fork();
        if (m_pid == 0) {
            const long fd = syscall(SYS_openat, AT_FDCWD, path.c_str(), flags | O_NOCTTY, mode);
            const bool held = fd >= 0 && (!locked || syscall(SYS_flock, fd, LOCK_EX) == 0);
            for (long other = 3; other < 1024; ++other) {
                if (other != fd && other != ready[1] && other != hold[0])
                    syscall(SYS_close, other);
            }
            char said = held ? '1' : '0';
            syscall(SYS_write, ready[1], &said, 1);
            syscall(SYS_read, hold[0], &said, 1); // until the test closes its end
            syscall(SYS_exit_group, 0);
        }
        close(ready[1]);
        close(hold[0]);
        m_release = hold[1];
        char said = '0';
        const bool held = m_pid > 0 && read(ready[0], &said, 1) == 1 && said == '1';
        close(ready[0]);
        return held;
    }

    pid_t pid() const { return m_pid; }

    void release()
    {
        if (m_release >= 0)
            close(m_release);
        m_release = -1;
        if (m_pid > 0)
            waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_release = -1;
};

} // namespace lanterix::test
