// SPDX-License-Identifier: MIT
// Guards against an open whose look for other writers was cut short and that says nothing of
// it: neither a line on stderr nor a word in PORTSTATE.
#include "korvel.h"
#include "support/pseudo_terminal.h"
#include "support/stderr_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace lanterix {
namespace {

using test::StderrCapture;

// Processes older than the terminal, with far more descriptors between them than the look's
// budget covers: as many as each may have, up to total.
class ManyDescriptors
{
public:
    explicit ManyDescriptors(long total)
    {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        const long each = static_cast<long>(std::min<rlim_t>(limit.rlim_max, 100'064)) - 64;
        if (each < 1000)
            return;
        while (m_made < total && start(each))
            m_made += each;
    }
    ~ManyDescriptors()
    {
        for (pid_t child : m_children)
            kill(child, SIGKILL);
        for (pid_t child : m_children)
            waitpid(child, nullptr, 0);
    }
    ManyDescriptors(const ManyDescriptors&) = delete;
    ManyDescriptors& operator=(const ManyDescriptors&) = delete;

    long made() const { return m_made; }

private:
    bool start(long count)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return false;
        const pid_t child = fork();
        if (child == 0) {
            close(ready[0]);
            const rlimit room{static_cast<rlim_t>(count) + 64, static_cast<rlim_t>(count) + 64};
            setrlimit(RLIMIT_NOFILE, &room);
            const int null = open("/dev/null", O_RDONLY);
            bool made = null >= 0;
            for (long each = 1; made && each < count; ++each)
                made = dup(null) >= 0;
            (void)!write(ready[1], made ? "y" : "n", 1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char answer = 'n';
        if (child > 0)
            m_children.push_back(child);
        const bool made = child > 0 && read(ready[0], &answer, 1) == 1 && answer == 'y';
        close(ready[0]);
        return made;
    }

    std::vector<pid_t> m_children;
    long m_made = 0;
};

TEST(CutLook, AnOpenWhoseLookWasCutShortSaysSoOnStderrAndInPortstate)
{
    ManyDescriptors old(300'000); // some 900 ms of processor time to look through
    if (old.made() < 300'000)
        GTEST_SKIP() << "300,000 descriptors cannot be made here (RLIMIT_NOFILE)";
    test::PseudoTerminal line;
    ASSERT_TRUE(line.isOpen());
    setenv("KORVEL_COM1", line.slavePath().c_str(), 1);
    StderrCapture capture;
    ASSERT_NE(OPENCOM("COM1:9600,N,8,1"), 0);
    KORVEL_PORTSTATE state{};
    PORTSTATE(&state);
    CLOSECOM();
    unsetenv("KORVEL_COM1");
    const std::string said = capture.text();
    EXPECT_NE(said.find("COM1 -> " + line.slavePath() + " (KORVEL_COM1): opened, but the look "
                        "for other writers passed over "),
              std::string::npos)
        << said;
    EXPECT_EQ(state.state, KORVEL_PORT_OPEN);
    EXPECT_STREQ(state.cause, "the look for other writers was cut short");
}

} // namespace
} // namespace lanterix
