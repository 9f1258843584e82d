// SPDX-License-Identifier: MIT
// What the kernel itself says about a terminal's session: whether some session has it as its
// controlling terminal.
//
// The kernel answers only a session's own members about their terminal (TIOCGSID on a terminal
// that is not the caller's gives ENOTTY, whoever has it), so the question is put the one way it
// answers everyone: a short-lived child in a session of its own, with no terminal, asks for this
// one as its controlling terminal with TIOCSCTTY and no stealing (argument 0). EPERM means a
// session has it; success means none had it, and the child's exit gives it back at once (for a
// pseudo-terminal the kernel then signals only the child's own, empty, process group). The
// child shares the memory, the descriptors and the stack of the caller, which waits for it as
// for vfork, and runs with every signal blocked, so no handler of the host program runs in it;
// it sends no SIGCHLD, so the host program's own handling of its children never sees it.
#include "open/platform_probes.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace korvel::platform {

namespace {

constexpr size_t childStack = 64 * 1024;

struct Question
{
    int fd;
    volatile int answer; // a SessionAnswer, written by the child before it exits
};

__attribute__((no_sanitize("address", "undefined"))) int askForTerminal(void* argument)
{
    Question& question = *static_cast<Question*>(argument);
    if (setsid() < 0) {
        question.answer = static_cast<int>(SessionAnswer::Unknown);
        _exit(0);
    }
    const int result = ioctl(question.fd, TIOCSCTTY, 0);
    question.answer = static_cast<int>(result == 0      ? SessionAnswer::None
                                       : errno == EPERM ? SessionAnswer::Held
                                                        : SessionAnswer::Unknown);
    _exit(0); // as the session's leader exits, the kernel lets go of a terminal it took
}

} // namespace

SessionAnswer terminalSession(int fd)
{
    const int saved = errno;
    void* stack = mmap(nullptr, childStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
        errno = saved;
        return SessionAnswer::Unknown;
    }
    Question question{fd, static_cast<int>(SessionAnswer::Unknown)};
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t child = clone(askForTerminal, static_cast<char*>(stack) + childStack,
                              CLONE_VM | CLONE_VFORK | CLONE_FILES, &question);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (child > 0) {
        while (waitpid(child, nullptr, __WALL) < 0 && errno == EINTR) {
        }
    }
    munmap(stack, childStack);
    errno = saved;
    return child > 0 ? static_cast<SessionAnswer>(question.answer) : SessionAnswer::Unknown;
}

} // namespace korvel::platform
