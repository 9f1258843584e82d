// SPDX-License-Identifier: MIT
// Guards against an open that overrules the kernel where /proc sees no session: a panel in a
// pid namespace of its own (a container, a sandbox) would open somebody's shell terminal.
#include "support/process.h"
#include "support/pseudo_terminal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace lanterix {
namespace {

TEST(OpenInAnotherPidNamespace, RefusesASessionsTerminalThatProcDoesNotShow)
{
    if (access("/usr/bin/unshare", X_OK) != 0)
        GTEST_SKIP() << "unshare is not installed (Debian package util-linux)";
    test::PseudoTerminal terminal;
    ASSERT_TRUE(terminal.isOpen());
    const std::string path = terminal.slavePath();
    // A login shell's terminal: a session of its own whose controlling terminal it is.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t leader = fork();
    ASSERT_GE(leader, 0);
    if (leader == 0) {
        setsid();
        const int fd = open(path.c_str(), O_RDWR); // no O_NOCTTY: it becomes the session's
        const char answer = fd >= 0 ? 'y' : 'n';
        (void)!write(ready[1], &answer, 1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char answer = 'n';
    (void)!read(ready[0], &answer, 1);
    close(ready[0]);
    ASSERT_EQ(answer, 'y') << "the session could not take the terminal";

    // The other program in a pid namespace of its own, with a /proc that shows only it.
    const auto result = test::runProcess(
        {"/usr/bin/unshare", "-Urpf", "--mount-proc", KORVEL_OPEN_PROBE}, {{"KORVEL_COM1", path}});
    kill(leader, SIGKILL);
    waitpid(leader, nullptr, 0);
    if (result.err.find("unshare:") != std::string::npos)
        GTEST_SKIP() << "no pid namespace of its own here: " << result.err;
    EXPECT_EQ(result.exitCode, 1) << "the shell's terminal was opened";
    EXPECT_NE(result.err.find("(KORVEL_COM1): a session's controlling terminal"), std::string::npos)
        << result.err;
}

} // namespace
} // namespace lanterix
