// SPDX-License-Identifier: MIT
// Guards against a panel that keeps a mask its launcher left blocked: a logout's SIGTERM, a
// closed terminal's SIGHUP or a Ctrl+C would then never be taken, and the device would be left
// inside a frame.
#include "session_end.h"
#include "support/case_name.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lanterix {
namespace {

using test::PrintTo;

struct SignalCase
{
    const char* name;
    int signalNumber;
};

class BlockedAtStart : public ::testing::TestWithParam<SignalCase>
{
};

TEST_P(BlockedAtStart, SignalIsTakenAllTheSame)
{
    // In a child of its own, as the panel starts: the mask is what exec would have kept.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sigset_t blocked;
        sigemptyset(&blocked);
        for (const int signalNumber : {SIGTERM, SIGHUP, SIGINT})
            sigaddset(&blocked, signalNumber);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        SessionEnd sessionEnd;
        kill(getpid(), GetParam().signalNumber);
        pollfd wait{sessionEnd.descriptor(), POLLIN, 0};
        const bool taken = poll(&wait, 1, 2000) == 1 && sessionEnd.hasCome();
        _exit(taken ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the signal stayed blocked";
}

INSTANTIATE_TEST_SUITE_P(Signals, BlockedAtStart,
                         ::testing::Values(SignalCase{"Logout", SIGTERM},
                                           SignalCase{"ClosedTerminal", SIGHUP},
                                           SignalCase{"CtrlC", SIGINT}),
                         test::CaseName());

} // namespace
} // namespace lanterix
