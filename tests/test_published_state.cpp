// SPDX-License-Identifier: MIT
// Guards against a published port state that takes a change of one field alone for no change
// (the window's title then keeps an old cause or path, and is never woken for the new one), and
// against a state whose descriptor, once it could not be made (the program out of descriptors at
// its first PORTSTATE), is never made again.
#include "session/published_state.h"
#include "support/case_name.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace lanterix {
namespace {

using test::PrintTo;

struct Published
{
    int state;
    int port;
    const char* path;
    const char* cause;
};

struct ChangeCase
{
    const char* name;
    Published first;
    Published second;
};

class OneFieldChange : public ::testing::TestWithParam<ChangeCase>
{
};

bool readable(int descriptor)
{
    pollfd wait{descriptor, POLLIN, 0};
    return poll(&wait, 1, 0) == 1;
}

TEST_P(OneFieldChange, IsPublishedAndWakesTheReader)
{
    korvel::PublishedState published;
    KORVEL_PORTSTATE seen{};
    const int descriptor = published.read(&seen);
    ASSERT_GE(descriptor, 0);
    const Published& first = GetParam().first;
    const Published& second = GetParam().second;
    published.publish(first.state, first.port, first.path, first.cause);
    published.read(&seen);
    const int changes = seen.changes;
    ASSERT_FALSE(readable(descriptor));
    published.publish(second.state, second.port, second.path, second.cause);
    EXPECT_TRUE(readable(descriptor)) << "the reader was not woken";
    published.read(&seen);
    EXPECT_EQ(seen.changes, changes + 1);
    EXPECT_EQ(seen.state, second.state);
    EXPECT_EQ(seen.port, second.port);
    EXPECT_STREQ(seen.path, second.path);
    EXPECT_STREQ(seen.cause, second.cause);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, OneFieldChange,
    ::testing::Values(ChangeCase{"CauseAlone",
                                 {KORVEL_PORT_NOT_OPEN, 1, "/dev/ttyUSB0", "busy, held by minicom"},
                                 {KORVEL_PORT_NOT_OPEN, 1, "/dev/ttyUSB0", "permission denied"}},
                      ChangeCase{"PathAlone",
                                 {KORVEL_PORT_NOT_OPEN, 1, "/dev/ttyUSB0", "no such device"},
                                 {KORVEL_PORT_NOT_OPEN, 1, "/dev/ttyUSB1", "no such device"}},
                      ChangeCase{"PortAlone",
                                 {KORVEL_PORT_OPEN, 1, "/dev/ttyUSB0", ""},
                                 {KORVEL_PORT_OPEN, 2, "/dev/ttyUSB0", ""}},
                      ChangeCase{"StateAlone",
                                 {KORVEL_PORT_OPEN, 1, "/dev/ttyUSB0", ""},
                                 {KORVEL_PORT_STUCK, 1, "/dev/ttyUSB0", ""}}),
    test::CaseName());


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
