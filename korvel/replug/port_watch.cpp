// SPDX-License-Identifier: MIT
#include "replug/port_watch.h"

#include "line/platform_line.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvel {

namespace {

constexpr uint64_t wakeToken = 0;
constexpr uint64_t inotifyToken = 1;
// A node that goes (IN_DELETE, IN_MOVED_FROM) counts too: another device at the path that goes
// away leaves the port waiting for its own adapter again.
constexpr uint32_t folderEvents = IN_CREATE | IN_ATTRIB | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM |
                                  IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t nodeEvents = IN_CLOSE_WRITE | IN_CLOSE_NOWRITE;

void closeIfOpen(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// The folder that path is in, or the nearest existing folder above it.
void nearestFolder(const char* path, char* folder, size_t size)
{
    snprintf(folder, size, "%s", path);
    for (;;) {
        char* slash = strrchr(folder, '/');
        if (slash == nullptr) {
            snprintf(folder, size, ".");
            return;
        }
        if (slash == folder) {
            folder[1] = '\0';
            return;
        }
        *slash = '\0';
        struct stat file
        {
        };
        if (stat(folder, &file) == 0 && S_ISDIR(file.st_mode))
            return;
    }
}

} // namespace

bool PortWatch::start(Listener& listener)
{
    if (m_running)
        return true;
    const int saved = errno;
    m_listener = &listener;
    m_stopping = false;
    m_timer = 0;
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    bool ready = m_epoll >= 0 && m_wake >= 0 && m_inotify >= 0;
    epoll_event wakeEvent{EPOLLIN, {.u64 = wakeToken}};
    epoll_event inotifyEvent{EPOLLIN, {.u64 = inotifyToken}};
    ready = ready && epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &wakeEvent) == 0 &&
            epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_inotify, &inotifyEvent) == 0;
    if (ready) {
        // The thread takes no signal meant for the program.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        ready = pthread_create(&m_thread, nullptr, &PortWatch::run, this) == 0;
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        // Named before start() returns, so that a user's "top -H" and the tests can tell it
        // from the program's own threads from the first moment on.
        if (ready)
            pthread_setname_np(m_thread, watchThreadName);
    }
    if (!ready) {
        closeIfOpen(m_epoll);
        closeIfOpen(m_wake);
        closeIfOpen(m_inotify);
    }
    m_running = ready;
    errno = saved;
    return ready;
}

void PortWatch::requestStop()
{
    if (!m_running)
        return;
    m_stopping = true;
    wake();
}

void PortWatch::stop()
{
    if (!m_running)
        return;
    const int saved = errno;
    requestStop();
    pthread_join(m_thread, nullptr);
    m_running = false;
    closeIfOpen(m_epoll);
    closeIfOpen(m_wake);
    closeIfOpen(m_inotify); // its watches go with it
    m_folderWatch = -1;
    m_nodeWatch = -1;
    m_formerNodeWatch = -1;
    m_port = -1;
    errno = saved;
}

void PortWatch::watchPort(int fd, bool writable, uint64_t token)
{
    if (!m_running)
        return;
    if (fd == m_port && writable == m_portWritable && token == m_portToken)
        return;
    const int saved = errno;
    epoll_event event{writable ? uint32_t(EPOLLOUT) : 0u, {.u64 = token}};
    if (fd != m_port) {
        unwatchPort();
        if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) == 0)
            m_port = fd;
    } else {
        epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event);
    }
    m_portWritable = writable;
    m_portToken = token;
    errno = saved;
}

void PortWatch::unwatchPort()
{
    if (m_port < 0)
        return;
    const int saved = errno;
    epoll_ctl(m_epoll, EPOLL_CTL_DEL, m_port, nullptr);
    m_port = -1;
    errno = saved;
}

void PortWatch::watchPath(const char* path)
{
    if (!m_running)
        return;
    // Added again each time: the same folder gives the same watch, and a folder that was
    // removed and made again under the same name gets a new one.
    // A folder on the way that appears between the look and the watch would go unseen: look
    // again after each watch, until the nearest folder stays the same.
    const int saved = errno;
    char folder[4096];
    char again[4096];
    nearestFolder(path, folder, sizeof folder);
    for (int round = 0; round < 16; ++round) {
        const int added = inotify_add_watch(m_inotify, folder, folderEvents);
        if (m_folderWatch >= 0 && m_folderWatch != added)
            inotify_rm_watch(m_inotify, m_folderWatch);
        m_folderWatch = added;
        nearestFolder(path, again, sizeof again);
        if (strcmp(again, folder) == 0)
            break;
        memcpy(folder, again, sizeof folder);
    }
    errno = saved;
}

void PortWatch::unwatchPath()
{
    if (m_folderWatch >= 0)
        inotify_rm_watch(m_inotify, m_folderWatch);
    m_folderWatch = -1;
}

void PortWatch::watchNode(const char* path)
{
    if (!m_running)
        return;
    const int saved = errno;
    // A new watch each time, since the owner's own open of the node, which found it busy, is a
    // close of the node too: what the former watch has seen so far is not counted. A release
    // among it falls to the owner's next try.
    if (m_nodeWatch >= 0)
        inotify_rm_watch(m_inotify, m_nodeWatch);
    m_formerNodeWatch = m_nodeWatch;
    m_nodeWatch = inotify_add_watch(m_inotify, path, nodeEvents);
    errno = saved;
}

void PortWatch::unwatchNode()
{
    if (m_nodeWatch >= 0)
        inotify_rm_watch(m_inotify, m_nodeWatch);
    m_formerNodeWatch = m_nodeWatch;
    m_nodeWatch = -1;
}

void PortWatch::setTimer(long long deadline)
{
    if (m_timer.exchange(deadline) != deadline)
        wake();
}

void PortWatch::wake()
{
    if (m_wake < 0)
        return;
    const uint64_t one = 1;
    const int saved = errno;
    while (write(m_wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
    errno = saved;
}

bool PortWatch::readChanges()
{
    bool changed = false;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t got = 0; (got = read(m_inotify, buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            inotify_event event;
            memcpy(&event, buffer + at, sizeof event);
            if (event.wd != m_formerNodeWatch.load() && (event.mask & IN_IGNORED) == 0)
                changed = true;
            at += static_cast<ssize_t>(sizeof event + event.len);
        }
    }
    return changed;
}

void* PortWatch::run(void* self)
{
    static_cast<PortWatch*>(self)->loop();
    return nullptr;
}

void PortWatch::loop()
{
    while (!m_stopping) {
        const long long timer = m_timer.load();
        int timeout = -1;
        if (timer != 0) {
            const long long left = timer - platform::monotonicNanoseconds();
            timeout = left > 0 ? static_cast<int>((left + 999'999) / 1'000'000) : 0;
        }
        epoll_event events[4];
        const int count = epoll_wait(m_epoll, events, 4, timeout);
        if (m_stopping)
            break;
        if (count < 0 && errno != EINTR)
            break; // nothing more can be watched; the port goes on as without a watch
        for (int index = 0; index < count; ++index) {
            const uint64_t token = events[index].data.u64;
            if (token == wakeToken) {
                uint64_t value = 0;
                while (read(m_wake, &value, sizeof value) < 0 && errno == EINTR) {
                }
            } else if (token == inotifyToken) {
                if (readChanges())
                    m_listener->pathChanged();
            } else if ((events[index].events & (EPOLLHUP | EPOLLERR)) != 0) {
                m_listener->portHungUp(token);
            } else if ((events[index].events & EPOLLOUT) != 0) {
                m_listener->portWritable(token);
            }
        }
        long long due = m_timer.load();
        if (due != 0 && platform::monotonicNanoseconds() >= due &&
            m_timer.compare_exchange_strong(due, 0))
            m_listener->timerExpired();
    }
}

} // namespace korvel
