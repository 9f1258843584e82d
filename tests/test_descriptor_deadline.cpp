// SPDX-License-Identifier: MIT
// Guards against a look through /proc whose budget is looked at only between processes, or
// that does not count the descriptors it has looked at: one process with very many descriptors
// then makes every open take as long as a look through all of them.
#include "open/platform_probes.h"
#include "support/pseudo_terminal.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace lanterix {
namespace {

namespace fs = std::filesystem;

constexpr long fakePid = 5'000'001; // above the highest pid_max, so no process has it

TEST(DescriptorDeadline, EndsTheLookInsideAProcessOfManyDescriptors)
{
    char pattern[] = "/tmp/korvel-proc-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    // One process of 3,000 descriptors, none of them the terminal.
    const fs::path folder = root / std::to_string(fakePid);
    fs::create_directories(folder / "fd");
    fs::create_directories(folder / "fdinfo");
    std::ofstream(folder / "stat")
        << fakePid << " (crowded) S 1 " << fakePid << ' ' << fakePid << " 0 0 0\n";
    std::ofstream(folder / "comm") << "crowded\n";
    for (int n = 0; n < 3000; ++n)
        fs::create_symlink("/dev/null", folder / "fd" / std::to_string(n));

    test::PseudoTerminal line;
    struct stat file
    {
    };
    ASSERT_EQ(stat(line.slavePath().c_str(), &file), 0);
    korvel::platform::Look look;
    const std::string proc = root.string();
    look.procRoot = proc.c_str();
    korvel::platform::LookBudget budget;
    budget.nanoseconds = 1; // used up within the first few descriptors
    look.budget = &budget;
    const auto sighting =
        korvel::platform::findUser({file.st_rdev, file.st_dev, file.st_ino}, look);
    EXPECT_TRUE(sighting.cut) << "the look went through every descriptor past its budget";
    fs::remove_all(root);
}

} // namespace
} // namespace lanterix
