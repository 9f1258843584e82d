// SPDX-License-Identifier: MIT
// Guards against a line thread that reorders, loses or adds library calls, makes its caller wait
// for a byte, or answers OPENCOM before the calls ahead of it have run.
#include "line_thread.h"
#include "support/case_name.h"
#include "support/gated_port.h"
#include "support/recording_port.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace lanterix {
namespace {

using namespace std::chrono_literals;
using test::CallLog;
using test::GatedPort;
using test::PrintTo;
using test::RecordingPort;

struct ScriptCase
{
    const char* name;
    // Takes the interface, so one script can drive both the plain recorder and the line thread.
    std::function<void(SerialPort&)> script;
};

class SameCallsInTheSameOrder : public ::testing::TestWithParam<ScriptCase>
{
};

// Runs the script twice, once straight into a recorder and once through the line thread, and takes
// the first log as the truth for the second.
TEST_P(SameCallsInTheSameOrder, AsCalledStraight)
{
    CallLog straight;
    RecordingPort reference(straight);
    GetParam().script(reference);

    GatedPort port;
    // Opened beforehand, so no byte is held and the destructor below can finish.
    port.open();
    {
        // The inner scope destroys the line thread before the log is read; calls still queued at
        // that point must have reached the port by then.
        LineThread line(port);
        GetParam().script(line);
    }
    EXPECT_EQ(port.log(), straight);
    // At most one rather than exactly one, because the Nothing script makes no call.
    EXPECT_LE(port.callers().size(), 1u) << "the library was called from more than one thread";
    EXPECT_EQ(port.callers().count(std::this_thread::get_id()), 0u)
        << "the library was called from the caller's thread";
}

// Sends 24 consecutive values, so a lost or swapped byte shows in the log.
void block(SerialPort& port, int first)
{
    for (int byte = first; byte < first + 24; ++byte)
        port.SENDBYTE(static_cast<std::int16_t>(byte));
}

INSTANTIATE_TEST_SUITE_P(Scripts, SameCallsInTheSameOrder,
                         ::testing::Values(ScriptCase{"EverySixOperations",
                                                      [](SerialPort& port) {
                                                          port.OPENCOM("COM1:9600,N,8,1");
                                                          port.DTR(1);
                                                          port.TIMEINIT();
                                                          port.TIMEOUTS(300);
                                                          port.SENDBYTE(-1);
                                                          port.CLOSECOM();
                                                      }},
                                           ScriptCase{"PortButtonBetweenBlocks",
                                                      [](SerialPort& port) {
                                                          block(port, 0);
                                                          port.CLOSECOM();
                                                          port.OPENCOM("COM2:9600,N,8,1");
                                                          port.TIMEOUTS(300);
                                                          block(port, 100);
                                                      }},
                                           ScriptCase{"TwoOpensInARow",
                                                      [](SerialPort& port) {
                                                          port.OPENCOM("COM3:9600,N,8,1");
                                                          port.OPENCOM("COM4:9600,N,8,1");
                                                      }},
                                           ScriptCase{"ThousandBlocksLeftToTheDestructor",
                                                      [](SerialPort& port) {
                                                          // 24000 bytes with no call that waits, so the
                                                          // backlog is left to the destructor; starts up to
                                                          // 199 keep the values at 222 or below.
                                                          for (int index = 0; index < 1000; ++index)
                                                              block(port, index % 200);
                                                      }},
                                           ScriptCase{"Nothing", [](SerialPort&) {}}),
                         test::CaseName());

TEST(LineThreadWaiting, CallsWithoutAnAnswerReturnWhileTheLineIsHeld)
{
    GatedPort port;
    // Declared after the port, so it is destroyed first and its thread never calls a port that is
    // gone.
    LineThread line(port);
    block(line, 0);
    line.DTR(0);
    line.TIMEOUTS(300);
    line.CLOSECOM();
    // Reaching this line at all shows that the calls above returned; the held byte then proves
    // that the line was stuck, not merely quick.
    ASSERT_TRUE(port.waitUntilHeld()) << "the first byte never reached the port";
    EXPECT_TRUE(port.log().empty());
    port.open();
    line.waitForCalls();
    // 24 bytes plus DTR, TIMEOUTS and CLOSECOM.
    EXPECT_EQ(port.log().size(), 27u);
    EXPECT_EQ(port.log().back(), "CLOSECOM");
}

class OpenAnswer : public ::testing::TestWithParam<std::int16_t>
{
};

TEST_P(OpenAnswer, ComesAfterTheCallsBeforeIt)
{
    GatedPort port(GetParam());
    LineThread line(port);
    line.SENDBYTE(7);
    line.CLOSECOM();
    // A value that no row uses, so an answer that was never written can't pass for a right one.
    std::int16_t answer = 12345;
    CallLog seenAtAnswer;
    // OPENCOM blocks until it is answered, and the byte ahead of it is released only further down,
    // so it needs a thread of its own. The log is copied straight after the answer, to catch one
    // that came early.
    std::thread window([&] {
        answer = line.OPENCOM("COM2:9600,N,8,1");
        seenAtAnswer = port.log();
    });
    ASSERT_TRUE(port.waitUntilHeld());
    port.letThrough(1);
    // After the join, answer and seenAtAnswer can be read without a race.
    window.join();
    EXPECT_EQ(answer, GetParam());
    EXPECT_EQ(seenAtAnswer, (CallLog{"SENDBYTE 7", "CLOSECOM", "OPENCOM COM2:9600,N,8,1"}));
}

INSTANTIATE_TEST_SUITE_P(Results, OpenAnswer, ::testing::Values(0, 1, -7),
                         [](const ::testing::TestParamInfo<std::int16_t>& row) {
                             // Only zero is a failure; the names also keep 1 and -7 apart, as each
                             // case needs its own.
                             return row.param == 0  ? std::string("Failed")
                                    : row.param > 0 ? std::string("Opened")
                                                    : std::string("NegativeMeansOpened");
                         });

TEST(LineThreadWaiting, OpenReturnsOnlyOnceTheLibrarysOpenHasReturned)
{
    // Here the gate holds OPENCOM as well, so the time the library spends inside it can be
    // stretched.
    GatedPort port(1, GatedPort::Gated::SendByteAndOpen);
    LineThread line(port);
    std::int16_t answer = 12345;
    std::thread window([&] {
        answer = line.OPENCOM("COM1:9600,N,8,1");
        port.note("ANSWERED");
    });
    ASSERT_TRUE(port.waitUntilHeld());
    // The log is still empty, so an early return would add ANSWERED as its first entry within the
    // 50 ms.
    EXPECT_FALSE(port.waitForEntries(1, 50ms)) << "OPENCOM returned while the library still ran it";
    port.letThrough(1);
    window.join();
    EXPECT_EQ(port.log(), (CallLog{"OPENCOM COM1:9600,N,8,1", "ANSWERED"}));
    EXPECT_EQ(answer, 1);
}

TEST(LineThreadWaiting, WaitForCallsReturnsOnlyOnceTheHeldByteHasGone)
{
    GatedPort port;
    LineThread line(port);
    line.SENDBYTE(1);
    line.SENDBYTE(2);
    ASSERT_TRUE(port.waitUntilHeld());
    std::thread window([&] {
        line.waitForCalls();
        port.note("WAITED");
    });
    // The window must still be waiting: nothing has been let through.
    EXPECT_FALSE(port.waitForEntries(1, 50ms)) << "waitForCalls returned before the line moved";
    // One pass for each byte; WAITED may come only after both.
    port.letThrough(2);
    window.join();
    EXPECT_EQ(port.log(), (CallLog{"SENDBYTE 1", "SENDBYTE 2", "WAITED"}));
}

TEST(LineThreadActions, AfterCallsRunsBetweenTheCallsBeforeAndAfterIt)
{
    GatedPort port;
    port.open();
    // Atomic because the line's thread writes it while the test's thread owns it.
    std::atomic<bool> onTheCallersThread{false};
    const std::thread::id caller = std::this_thread::get_id();
    {
        LineThread line(port);
        block(line, 0);
        line.afterCalls([&] {
            onTheCallersThread = std::this_thread::get_id() == caller;
            port.note("BLOCK LEFT");
        });
        line.SENDBYTE(99);
    }
    const CallLog log = port.log();
    // 24 bytes, the note and the last byte; the size is asserted first because the indexes below
    // rely on it.
    ASSERT_EQ(log.size(), 26u);
    EXPECT_EQ(log[23], "SENDBYTE 23");
    EXPECT_EQ(log[24], "BLOCK LEFT");
    EXPECT_EQ(log[25], "SENDBYTE 99");
    // False is also the starting value; it is the BLOCK LEFT entry above that shows the action
    // ran.
    EXPECT_FALSE(onTheCallersThread);
}

TEST(LineThreadActions, AfterCallsWaitsForAHeldByte)
{
    GatedPort port;
    LineThread line(port);
    line.SENDBYTE(1);
    // The note goes into the same log as the port's calls, so their order can be compared
    // directly.
    line.afterCalls([&] { port.note("BLOCK LEFT"); });
    ASSERT_TRUE(port.waitUntilHeld());
    EXPECT_FALSE(port.waitForEntries(1, 50ms)) << "the action ran before the byte had gone";
    port.letThrough(1);
    line.waitForCalls();
    EXPECT_EQ(port.log(), (CallLog{"SENDBYTE 1", "BLOCK LEFT"}));
}

} // namespace
} // namespace lanterix
