// SPDX-License-Identifier: MIT
// One thread that watches the open port while the panel is not calling: a hang-up of its
// descriptor, its turning writable while the rest of a frame is held back, the return of a
// device file that went away, the release of a device that another program holds, and a timer.
//
// Principles of operation: the thread sleeps in epoll_wait and costs nothing while it waits:
// no polling loop. It watches the descriptor for EPOLLHUP and EPOLLERR (and EPOLLOUT only when
// asked), the folder of a path through inotify, an eventfd that wakes or stops it, and at most
// one deadline. What it sees it hands to a Listener, on its own thread; the listener guards its
// own state. The descriptor stays the owner's: the watch never reads, writes or closes it, and
// the owner stops watching it before it closes it, so a reused descriptor number is never
// watched by mistake; each event carries the token the owner gave, for the owner to check.
//
// Invariants: the setters are called under the owner's lock, from any thread. requestStop() may
// be called from any thread without it, and from then on stopping() is true, so a listener that
// is in the middle of something sees a close that has begun. stop() is not called under the
// owner's lock, since the listener may be waiting for that lock; it returns only once the thread
// has ended. No signal is ever delivered to the thread.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

namespace korvel {

// The watch thread's name as /proc/<pid>/task/<tid>/comm shows it.
constexpr char watchThreadName[] = "korvel-watch";

class PortWatch
{
public:
    class Listener
    {
    public:
        virtual void portHungUp(uint64_t token) = 0;
        virtual void portWritable(uint64_t token) = 0;
        virtual void pathChanged() = 0;
        virtual void timerExpired() = 0;

    protected:
        ~Listener() = default;
    };

    PortWatch() = default;
    ~PortWatch() { stop(); }
    PortWatch(const PortWatch&) = delete;
    PortWatch& operator=(const PortWatch&) = delete;

    // False where the host gives no thread, epoll, inotify or eventfd: then nothing is watched.
    bool start(Listener& listener);
    // The first half of stop(): it only marks the watch as stopping and wakes its thread.
    void requestStop();
    void stop();
    bool running() const { return m_running; }
    // True once stop() has begun: a listener that works for long checks it between steps.
    bool stopping() const { return m_stopping.load(); }
    // The same, for a step that takes a flag to look at as it goes (the open's look at /proc).
    const std::atomic<bool>* stopFlag() const { return &m_stopping; }

    void watchPort(int fd, bool writable, uint64_t token);
    void unwatchPort();
    // Watches the nearest folder of path that exists, for path or a folder on its way to
    // appearing; again after each change, so a folder that goes and comes back is followed.
    void watchPath(const char* path);
    void unwatchPath();
    // Watches the file path names itself, the node behind any link, for its closes by anyone
    // (pathChanged): how a device that another program holds is seen to be let go. A watch on
    // the node costs nothing while the holder keeps it; one on its folder would wake for every
    // close of /dev/null.
    void watchNode(const char* path);
    void unwatchNode();
    // CLOCK_MONOTONIC nanoseconds; 0 for none.
    void setTimer(long long deadline);

private:
    static void* run(void* self);
    void loop();
    void wake();
    // Reads what inotify holds; true where something counts as a change.
    bool readChanges();

    Listener* m_listener = nullptr;
    pthread_t m_thread{};
    bool m_running = false;
    std::atomic<bool> m_stopping{false};
    std::atomic<long long> m_timer{0};
    int m_epoll = -1;
    int m_wake = -1;
    int m_inotify = -1;
    int m_folderWatch = -1;
    int m_nodeWatch = -1;
    std::atomic<int> m_formerNodeWatch{-1}; // its events are not counted
    int m_port = -1;
    bool m_portWritable = false;
    uint64_t m_portToken = 0;
};

} // namespace korvel
