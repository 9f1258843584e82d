// SPDX-License-Identifier: MIT
// Guards against a state whose descriptor, once it could not be made (the program out of
// descriptors at its first PORTSTATE), is never made again.
#include "session/published_state.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace lanterix {
namespace {

// In a child of its own, which takes every descriptor it may have: 0 where the first read
// gave none, a later one (with descriptors free again) gave one, and the state came with both.
int firstReadOutOfDescriptors()
{
    korvel::PublishedState state;
    state.publish(KORVEL_PORT_OPEN, 4, "/dev/ttyUSB0");
    std::vector<int> taken;
    for (int fd = 0; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        taken.push_back(fd);
    KORVEL_PORTSTATE first{};
    if (state.read(&first) != -1 || first.port != 4)
        return 1;
    for (int fd : taken)
        close(fd);
    KORVEL_PORTSTATE later{};
    if (state.read(&later) < 0 || later.port != 4)
        return 2;
    return 0;
}

TEST(PublishedState, AFirstReadOutOfDescriptorsLeavesALaterOneToMakeIt)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(firstReadOutOfDescriptors());
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the first read made one; 2: the later made none";
}

} // namespace
} // namespace lanterix
