// SPDX-License-Identifier: MIT
#include "session_end.h"

#include "line_thread.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace lanterix {

namespace {

constexpr int endSignals[] = {SIGTERM, SIGHUP, SIGINT};

// What the handler may touch: plain values and lock-free atomics only.
static_assert(std::atomic<int>::is_always_lock_free);
int pipeWrite = -1;
pid_t panelProcess = 0;
std::atomic<int> firstSignal{0};
std::atomic<SerialLine*> lineAtExit{nullptr};
bool handled[NSIG] = {};

void onEndSignal(int signalNumber)
{
    const int savedErrno = errno;
    if (getpid() != panelProcess) {
        // A child that a library forked and that has not yet run its program: the signal is
        // its own, and must not end the panel. It takes its course once this handler returns.
        signal(signalNumber, SIG_DFL);
        raise(signalNumber);
        errno = savedErrno;
        return;
    }
    int none = 0;
    firstSignal.compare_exchange_strong(none, signalNumber);
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    // A full pipe already holds a byte that wakes the window.
    [[maybe_unused]] const ssize_t written = write(pipeWrite, &byte, 1);
    errno = savedErrno;
}

void closeLineOnExit()
{
    if (SerialLine* line = lineAtExit.exchange(nullptr)) {
        line->CLOSECOM();
        line->waitForCalls();
    }
}

} // namespace

SessionEnd::SessionEnd()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return; // the signals keep their default: the panel still ends, if not in step
    m_read = ends[0];
    pipeWrite = ends[1];
    panelProcess = getpid();

    struct sigaction action
    {
    };
    action.sa_handler = onEndSignal;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : endSignals)
        sigaddset(&action.sa_mask, signalNumber);
    action.sa_flags = SA_RESTART;
    sigset_t taken;
    sigemptyset(&taken);
    for (const int signalNumber : endSignals) {
        struct sigaction previous
        {
        };
        if (sigaction(signalNumber, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
            continue;
        if (sigaction(signalNumber, &action, nullptr) == 0) {
            handled[signalNumber] = true;
            sigaddset(&taken, signalNumber);
        }
    }
    // A mask inherited from whoever started the panel would keep them from it for good.
    pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
}

SessionEnd::~SessionEnd()
{
    lineAtExit = nullptr;
    for (const int signalNumber : endSignals) {
        if (handled[signalNumber]) {
            signal(signalNumber, SIG_DFL);
            handled[signalNumber] = false;
        }
    }
    if (m_read >= 0) {
        close(m_read);
        close(pipeWrite);
        pipeWrite = -1;
    }
}

void SessionEnd::take()
{
    unsigned char bytes[64];
    while (m_read >= 0) {
        const ssize_t count = read(m_read, bytes, sizeof bytes);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < static_cast<ssize_t>(sizeof bytes))
            return;
    }
}

bool SessionEnd::hasCome() const
{
    return firstSignal.load() != 0;
}

void SessionEnd::closeOnExit(SerialLine* line)
{
    static const bool registered = std::atexit(closeLineOnExit) == 0;
    if (registered)
        lineAtExit = line;
}

void SessionEnd::finish()
{
    const int signalNumber = firstSignal.load();
    if (signalNumber == 0)
        return;
    // The default action ends the program without flushing what stdio still holds.
    std::fflush(nullptr);
    signal(signalNumber, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signalNumber);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signalNumber);
}

} // namespace lanterix
