// SPDX-License-Identifier: MIT
// Guards against a state query that lags behind the port, wakes its watcher for nothing or never
// stops waking it, or says a cause other than its stderr line's.
#include "korvel.h"
#include "support/pseudo_terminal.h"
#include "support/stderr_capture.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <termios.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace lanterix {
namespace {

using test::PseudoTerminal;
using namespace std::chrono_literals;

// Whether descriptor turns readable within patience.
bool turnsReadable(int descriptor, std::chrono::milliseconds patience)
{
    pollfd watched{descriptor, POLLIN, 0};
    return poll(&watched, 1, static_cast<int>(patience.count())) == 1;
}

class PortState : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(line.isOpen());
        setenv("KORVEL_COM1", line.slavePath().c_str(), 1);
        descriptor = PORTSTATE(&state);
        ASSERT_GE(descriptor, 0);
    }
    void TearDown() override
    {
        CLOSECOM();
        unsetenv("KORVEL_COM1");
    }

    // Waits for the wake of a change, then reads the state.
    bool nextState()
    {
        if (!turnsReadable(descriptor, 1000ms))
            return false;
        const unsigned before = state.changes;
        EXPECT_EQ(PORTSTATE(&state), descriptor) << "the descriptor must stay the same";
        return state.changes > before;
    }

    PseudoTerminal line;
    KORVEL_PORTSTATE state{};
    int descriptor = -1;
};

TEST_F(PortState, OpenWakesOnceAndTheReadQuietsTheDescriptor)
{
    ASSERT_NE(OPENCOM("COM1:9600,N,8,1"), 0);
    ASSERT_TRUE(nextState());
    EXPECT_EQ(state.state, KORVEL_PORT_OPEN);
    EXPECT_EQ(state.port, 1);
    EXPECT_EQ(std::string(state.path), line.slavePath());
    EXPECT_FALSE(turnsReadable(descriptor, 0ms)) << "a fetched change still wakes the window";
    SENDBYTE(1);
    DTR(1);
    TIMEOUTS(300);
    ASSERT_NE(OPENCOM("COM1:9600,N,8,1"), 0); // the same port again: open as it was
    EXPECT_FALSE(turnsReadable(descriptor, 50ms)) << "a call that changes nothing woke it";
}

TEST_F(PortState, HangUpIsGoneWithNothingToWaitFor)
{
    ASSERT_NE(OPENCOM("COM1:9600,N,8,1"), 0);
    ASSERT_TRUE(nextState());
    line.closeMaster();
    ASSERT_TRUE(nextState());
    EXPECT_EQ(state.state, KORVEL_PORT_GONE);
    EXPECT_EQ(std::string(state.path), line.slavePath());
}

TEST_F(PortState, FailedOpenGivesTheCauseOfItsLineAndCloseIsClosed)
{
    test::StderrCapture capture;
    setenv("KORVEL_COM1", "/dev/lanterix-no-such-port", 1);
    ASSERT_EQ(OPENCOM("COM1:9600,N,8,1"), 0);
    ASSERT_TRUE(nextState());
    EXPECT_EQ(state.state, KORVEL_PORT_NOT_OPEN);
    EXPECT_EQ(std::string(state.cause), "no such device");
    EXPECT_EQ(std::string(state.path), "/dev/lanterix-no-such-port");
    EXPECT_NE(capture.text().find(": no such device; "), std::string::npos) << capture.text();
    CLOSECOM();
    ASSERT_TRUE(nextState());
    EXPECT_EQ(state.state, KORVEL_PORT_CLOSED);
}

TEST_F(PortState, StuckLineIsSaidOnceAndSoIsItsMovingAgain)
{
    ASSERT_NE(OPENCOM("COM1:9600,N,8,1"), 0);
    ASSERT_TRUE(nextState());
    TIMEOUTS(50);
    test::StderrCapture capture;
    // Flow control held on the terminal's side: the line takes nothing, and all four frames
    // are dropped whole.
    ASSERT_EQ(tcflow(line.slave(), TCOOFF), 0);
    for (int frame = 0; frame < 4; ++frame) {
        for (std::int16_t byte : {1, 2, 3})
            SENDBYTE(byte);
    }
    ASSERT_TRUE(nextState());
    EXPECT_EQ(state.state, KORVEL_PORT_STUCK);
    ASSERT_EQ(tcflow(line.slave(), TCOON), 0);
    for (std::int16_t byte : {1, 2, 3})
        SENDBYTE(byte);
    ASSERT_TRUE(nextState());
    EXPECT_EQ(state.state, KORVEL_PORT_OPEN);
    const std::string prefix = "libKORVEL: COM1 -> " + line.slavePath() + " (KORVEL_COM1): ";
    EXPECT_EQ(capture.text(),
              prefix +
                  "the line has taken nothing for 50 ms; frames are dropped whole until it "
                  "moves again\n" +
                  prefix + "the line moves again; 4 frames dropped while it was stuck\n");
}

} // namespace
} // namespace lanterix
