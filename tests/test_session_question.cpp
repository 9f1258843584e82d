// SPDX-License-Identifier: MIT
// Guards against a question to the kernel about a terminal's session whose child is never
// reaped: a zombie process for every open of a pseudo-terminal, one more at each port button.
#include "open/platform_probes.h"
#include "support/pseudo_terminal.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace lanterix {
namespace {

// This process's children that have ended and wait to be reaped, as /proc shows them.
int zombieChildren()
{
    int count = 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return -1;
    while (const dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        const std::string path = std::string("/proc/") + entry->d_name + "/stat";
        FILE* file = std::fopen(path.c_str(), "r");
        if (file == nullptr)
            continue;
        char stat[512] = {};
        const size_t got = std::fread(stat, 1, sizeof stat - 1, file);
        std::fclose(file);
        stat[got] = '\0';
        const char* afterName = std::strrchr(stat, ')');
        char state = 0;
        long parent = 0;
        if (afterName != nullptr && std::sscanf(afterName + 1, " %c %ld", &state, &parent) == 2 &&
            parent == getpid() && state == 'Z')
            ++count;
    }
    closedir(proc);
    return count;
}

TEST(SessionQuestion, LeavesNoChildBehindHoweverOftenItIsAsked)
{
    test::PseudoTerminal terminal;
    ASSERT_TRUE(terminal.isOpen());
    const int before = zombieChildren();
    ASSERT_GE(before, 0) << "no /proc to count children in";
    for (int open = 0; open < 5; ++open)
        EXPECT_EQ(korvel::platform::terminalSession(terminal.slave()),
                  korvel::platform::SessionAnswer::None);
    EXPECT_EQ(zombieChildren(), before) << "the question's child was not reaped";
}

} // namespace
} // namespace lanterix
