// SPDX-License-Identifier: MIT
// Guards against a session question that kills or cripples its host program: a host under a
// seccomp filter that forbids new processes dies by SIGSYS at its first OPENCOM on a
// pseudo-terminal, even with a SIGSYS handler of its own; a host that has unshared its pid
// namespace without a fork gets ENOMEM from every fork after that OPENCOM.
#include "korvel.h"
#include "support/case_name.h"
#include "support/pseudo_terminal.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lanterix {
namespace {

using test::PrintTo;

// What the child of the test tells by its exit status.
enum Outcome {
    Opened = 0,
    NotOpened = 1,
    NoFilter = 2,   // the filter could not be installed
    NoNamespace = 3, // no pid namespace could be made
    ForkFailed = 4,  // a fork after the open failed
};

// The exit of a child that ran body, or -1 for one that a signal ended (its number in signal).
int runInChild(int (*body)(const char* path), const char* path, int& signal)
{
    const pid_t child = fork();
    if (child == 0)
        _exit(body(path));
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return -2;
    signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int openCom1(const char* path)
{
    setenv("KORVEL_COM1", path, 1);
    const bool opened = OPENCOM("COM1:9600,N,8,1") != 0;
    CLOSECOM();
    return opened ? Opened : NotOpened;
}

// A filter as sandboxes have them: threads may be made, new processes not. clone3 answers
// ENOSYS, so that the C library makes its threads through clone, whose flags a filter can see.
template <unsigned action>
int openUnderFilter(const char* path)
{
#if defined(__x86_64__)
    sock_filter rules[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fork, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_vfork, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, action),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof rules / sizeof rules[0]), rules};
    if (action == SECCOMP_RET_TRAP) {
        // The host's own handler: a SIGSYS that reaches it lets the host live on.
        struct sigaction handler{};
        handler.sa_handler = [](int) {};
        sigaction(SIGSYS, &handler, nullptr);
    }
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        return NoFilter;
    return openCom1(path);
#else
    (void)path;
    return NoFilter;
#endif
}

struct FilterCase
{
    const char* name;
    int (*body)(const char*);
};

class SessionQuestionHost : public ::testing::TestWithParam<FilterCase>
{
protected:
    test::PseudoTerminal line;
};

TEST_P(SessionQuestionHost, ASeccompFilterAgainstNewProcessesLeavesTheHostAlive)
{
    ASSERT_TRUE(line.isOpen());
    int signal = 0;
    const int outcome = runInChild(GetParam().body, line.slavePath().c_str(), signal);
    if (outcome == NoFilter)
        GTEST_SKIP() << "no seccomp filter can be installed here";
    EXPECT_EQ(signal, 0) << "the host died by signal " << signal;
    EXPECT_EQ(outcome, Opened);
}

INSTANTIATE_TEST_SUITE_P(Filters, SessionQuestionHost,
                         ::testing::Values(FilterCase{"KillsTheProcess",
                                                      &openUnderFilter<SECCOMP_RET_KILL_PROCESS>},
                                           FilterCase{"TrapsWithAHandler",
                                                      &openUnderFilter<SECCOMP_RET_TRAP>}),
                         test::CaseName());

// After unshare(CLONE_NEWPID) without a fork: the open, then a fork of the host's own.
int openInUnsharedPidNamespace(const char* path)
{
    if (unshare(CLONE_NEWPID) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0)
        return NoNamespace;
    const int opened = openCom1(path);
    const pid_t child = fork();
    if (child < 0)
        return ForkFailed;
    if (child == 0)
        _exit(0);
    waitpid(child, nullptr, 0);
    return opened;
}

TEST(SessionQuestionHostNamespace, AForkAfterTheOpenInAnUnsharedPidNamespaceStillWorks)
{
    test::PseudoTerminal line;
    ASSERT_TRUE(line.isOpen());
    int signal = 0;
    const int outcome = runInChild(&openInUnsharedPidNamespace, line.slavePath().c_str(), signal);
    if (outcome == NoNamespace)
        GTEST_SKIP() << "no pid namespace can be made here (neither privileged nor through an "
                        "unprivileged user namespace)";
    EXPECT_EQ(signal, 0);
    EXPECT_NE(outcome, ForkFailed) << "the host's own fork failed after the open";
    EXPECT_EQ(outcome, Opened);
}

} // namespace
} // namespace lanterix
