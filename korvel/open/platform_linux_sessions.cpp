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
// for vfork, and runs with every signal blocked but SIGSYS, so no handler of the host program
// runs in it; it sends no SIGCHLD, so the host program's own handling of its children never
// sees it.
//
// The host comes first: where a child must not or cannot be made, the question is not put and
// the open answers through /proc, as for a terminal it cannot read. That is where a seccomp
// filter is in force (Seccomp: in /proc/thread-self/status; a filter may kill or trap a new
// process, and SIGSYS, never blocked here, then reaches the host's own handler), where children
// would land in another pid namespace (after unshare(CLONE_NEWPID) without a fork the child
// would be that namespace's first process, and its exit would end the namespace for every
// later fork of the host), and where the clone fails. In a build under ThreadSanitizer, whose
// runtime ends a program whose child shares its memory once it has threads, the child is a copy
// of the host instead, made by the system call itself.
#include "open/platform_probes.h"

#include "line/platform_linux_files.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace korvel::platform {

namespace {

constexpr size_t childStack = 64 * 1024;

#if defined(__SANITIZE_THREAD__)
constexpr bool underThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool underThreadSanitizer = true;
#else
constexpr bool underThreadSanitizer = false;
#endif
#else
constexpr bool underThreadSanitizer = false;
#endif

// The number after name (as "Seccomp:") in a /proc status file, or -1 where there is none.
long statusField(const char* status, const char* name)
{
    const char* field = strstr(status, name);
    return field != nullptr ? strtol(field + strlen(name), nullptr, 10) : -1;
}

// Whether a child made now would land in another pid namespace than this thread's own. Where
// the kernel is too old to tell (no pid_for_children), it cannot have been asked for one.
bool childrenInAnotherPidNamespace()
{
    struct stat own
    {
    };
    struct stat children
    {
    };
    if (stat("/proc/thread-self/ns/pid", &own) != 0)
        return false; // no /proc to tell: as ever
    if (stat("/proc/thread-self/ns/pid_for_children", &children) != 0)
        return errno != ENOENT;
    return own.st_ino != children.st_ino || own.st_dev != children.st_dev;
}

// Whether this host lets the question's child be made: see above.
bool childAllowed()
{
    char status[4096];
    if (readSmallFile(AT_FDCWD, "/proc/thread-self/status", status, sizeof status) ||
        readSmallFile(AT_FDCWD, "/proc/self/status", status, sizeof status)) {
        if (statusField(status, "\nSeccomp:") > 0)
            return false;
    }
    return !childrenInAnotherPidNamespace();
}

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

// The child shares this process's memory and stack, and this thread waits for it as for vfork.
SessionAnswer askBesideTheHost(int fd)
{
    void* stack = mmap(nullptr, childStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED)
        return SessionAnswer::Unknown;
    Question question{fd, static_cast<int>(SessionAnswer::Unknown)};
    const pid_t child = clone(askForTerminal, static_cast<char*>(stack) + childStack,
                              CLONE_VM | CLONE_VFORK | CLONE_FILES, &question);
    if (child > 0) {
        while (waitpid(child, nullptr, __WALL) < 0 && errno == EINTR) {
        }
    }
    munmap(stack, childStack);
    return child > 0 ? static_cast<SessionAnswer>(question.answer) : SessionAnswer::Unknown;
}

// Under ThreadSanitizer, whose runtime follows neither a child that shares the memory nor a
// fork of a program with threads: a copy of this process that the system call makes (as fork,
// sending no signal at its exit), which asks through system calls alone and answers by its
// exit status.
SessionAnswer askInACopy(int fd)
{
    const long child = syscall(SYS_clone, 0L, 0L, nullptr, nullptr, 0L);
    if (child == 0) {
        long answer = static_cast<long>(SessionAnswer::Unknown);
        if (syscall(SYS_setsid) >= 0) {
            const long result = syscall(SYS_ioctl, fd, TIOCSCTTY, 0L);
            answer = static_cast<long>(result == 0      ? SessionAnswer::None
                                       : errno == EPERM ? SessionAnswer::Held
                                                        : SessionAnswer::Unknown);
        }
        syscall(SYS_exit_group, answer);
    }
    int status = 0;
    if (child <= 0)
        return SessionAnswer::Unknown;
    while (waitpid(static_cast<pid_t>(child), &status, __WALL) < 0 && errno == EINTR) {
    }
    const int answer = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return answer == static_cast<int>(SessionAnswer::None)   ? SessionAnswer::None
           : answer == static_cast<int>(SessionAnswer::Held) ? SessionAnswer::Held
                                                             : SessionAnswer::Unknown;
}

} // namespace

SessionAnswer terminalSession(int fd)
{
    const int saved = errno;
    if (!childAllowed()) {
        errno = saved;
        return SessionAnswer::Unknown;
    }
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    // Blocked, a SIGSYS that a seccomp filter sends for the clone would kill the host even
    // where it has a handler for it.
    sigdelset(&all, SIGSYS);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const SessionAnswer answer = underThreadSanitizer ? askInACopy(fd) : askBesideTheHost(fd);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = saved;
    return answer;
}

} // namespace korvel::platform
