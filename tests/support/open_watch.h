// SPDX-License-Identifier: MIT
// Counts the opens of one file, such as a terminal, by anyone, through inotify: a test can tell
// that a look at a file never opened it. The kernel queues the event during the open itself, so
// what has returned is counted without waiting.
//
// A look through O_PATH opens nothing, but kernels before 6.5 report it as an open all the same;
// there, and where inotify cannot watch the file, tellsOpens() is false and reason() says why.
#pragma once

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <string>

namespace lanterix::test {

class OpenWatch
{
public:
    explicit OpenWatch(const std::string& path) : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (m_fd < 0 || inotify_add_watch(m_fd, path.c_str(), IN_OPEN) < 0) {
            m_reason = "inotify cannot watch " + path;
            return;
        }
        const int look = open(path.c_str(), O_PATH | O_CLOEXEC);
        if (look >= 0)
            close(look);
        if (opens() != 0) {
            m_reason = "this kernel reports a look through O_PATH as an open";
            return;
        }
        const int opened = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (opened >= 0)
            close(opened);
        if (opens() == 0) {
            m_reason = "inotify does not report the opens of " + path;
            return;
        }
        m_tellsOpens = true;
    }
    ~OpenWatch()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    bool tellsOpens() const { return m_tellsOpens; }
    const std::string& reason() const { return m_reason; }

    // The opens since the last call.
    int opens() const
    {
        int count = 0;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t got = read(m_fd, buffer, sizeof buffer);
            if (got <= 0)
                return count;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                count += (event->mask & IN_OPEN) != 0 ? 1 : 0;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    int m_fd;
    bool m_tellsOpens = false;
    std::string m_reason;
};

} // namespace lanterix::test
