// SPDX-License-Identifier: MIT
// Guards against a port session that takes a stale hang-up for its own, keeps or loses DTR and
// the time-out wrongly across a re-plug or a user's open, sets DTR on a reopen that a close
// overtook, or closes a moving line as stuck and a stuck one without a flush.
#include "session/port_session.h"
#include "support/adapter_as_com1.h"
#include "support/case_name.h"
#include "support/fake_line.h"
#include "support/frame_order.h"
#include "support/fake_usb_adapter.h"
#include "support/pseudo_terminal.h"
#include "support/stderr_capture.h"
#include "support/watch_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace lanterix {
namespace {

using test::FakeLine;
using test::FakeUsbAdapter;
using test::PrintTo;
using test::StderrCapture;
using test::UsbIdentity;
using test::adapterA;
using namespace std::chrono_literals;

constexpr long long byte9600 = 10'000'000'000LL / 9600; // 8N1: ten bits
constexpr long long millisecond = 1'000'000;
constexpr long long forEver = 3'600'000 * millisecond;
const char* panelSettings = "COM1:9600,N,8,1";

// What a script does to the session, in the order of its row.
enum class Step { Open, Close, Raise, Lower, TimeoutOfOneSecond, Replug };

// The session on a fake line, behind COM1 on the adapter of a umockdev test bed: the port's
// descriptor is the adapter's, so the watch sees it go and come back, and what the session
// asks of the line is recorded on the fake.
class SessionOnAdapter : public test::AdapterAsCom1
{
protected:
    void TearDown() override
    {
        session.close();
        AdapterAsCom1::TearDown();
    }

    // The adapter goes away and comes back; returns once the session has said it is back.
    void replug()
    {
        const std::size_t gone = capture.linesWith("the device went away").size();
        const std::size_t back = capture.linesWith("is back").size();
        adapter.unplug();
        ASSERT_TRUE(capture.waitForLines("the device went away", 5s, gone + 1)) << capture.text();
        ASSERT_TRUE(adapter.plug(adapterA));
        ASSERT_TRUE(capture.waitForLines("is back", 5s, back + 1)) << capture.text();
    }
    void run(const std::vector<Step>& steps)
    {
        for (Step step : steps) {
            switch (step) {
            case Step::Open:
                ASSERT_TRUE(session.open(panelSettings)) << capture.text();
                break;
            case Step::Close:
                session.close();
                break;
            case Step::Raise:
                session.setDtr(true);
                break;
            case Step::Lower:
                session.setDtr(false);
                break;
            case Step::TimeoutOfOneSecond:
                session.setTimeout(1000);
                break;
            case Step::Replug:
                ASSERT_NO_FATAL_FAILURE(replug());
                break;
            }
        }
    }

    FakeLine line{byte9600, 4096, true};
    korvel::PortSession session{line};
};

struct DtrCase
{
    const char* name;
    std::vector<Step> steps;
    std::vector<bool> expected; // every DTR change the line was asked for
};

class DtrAcrossOpens : public SessionOnAdapter, public ::testing::WithParamInterface<DtrCase>
{
};

TEST_P(DtrAcrossOpens, IsSetAgainAtTheReconnectAndForgottenAtTheUsersOpen)
{
    ASSERT_NO_FATAL_FAILURE(run(GetParam().steps));
    session.close();
    EXPECT_EQ(line.dtr(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, DtrAcrossOpens,
    ::testing::Values(
        DtrCase{"LoweredIsLoweredAgain", {Step::Open, Step::Lower, Step::Replug}, {false, false}},
        DtrCase{"TheLastChangeCountsAtEachReconnect",
                {Step::Open, Step::Raise, Step::Lower, Step::Replug, Step::Replug},
                {true, false, false, false}},
        DtrCase{"ForgottenAtTheUsersOpen",
                {Step::Open, Step::Lower, Step::Close, Step::Open, Step::Replug},
                {false}},
        DtrCase{"NeverSetIsLeftToTheOpen", {Step::Open, Step::Replug}, {}}),
    test::CaseName());

struct TimeoutCase
{
    const char* name;
    std::vector<Step> steps;
    long long expected; // nanoseconds that a stuck line costs once
};

class TimeoutAcrossOpens : public SessionOnAdapter,
                           public ::testing::WithParamInterface<TimeoutCase>
{
};

TEST_P(TimeoutAcrossOpens, IsKeptForTheReconnectAndForgottenAtTheUsersOpen)
{
    ASSERT_NO_FATAL_FAILURE(run(GetParam().steps));
    // Stuck from now on: the first byte without room waits one time-out, and then nothing does.
    line.stick(line.now(), line.now() + forEver);
    const long long start = line.now();
    for (int index = 0; index < 30; ++index)
        session.send(static_cast<std::uint8_t>(index));
    const long long took = line.now() - start;
    EXPECT_GE(took, GetParam().expected);
    EXPECT_LE(took, GetParam().expected + 20 * millisecond);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, TimeoutAcrossOpens,
    ::testing::Values(
        TimeoutCase{"KeptForTheReconnect",
                    {Step::Open, Step::TimeoutOfOneSecond, Step::Replug},
                    1000 * millisecond},
        TimeoutCase{"DefaultWhereNoneWasSet", {Step::Open, Step::Replug}, 300 * millisecond},
        TimeoutCase{"ForgottenAtTheUsersOpen",
                    {Step::Open, Step::TimeoutOfOneSecond, Step::Close, Step::Open, Step::Replug},
                    300 * millisecond}),
    test::CaseName());

TEST_F(SessionOnAdapter, HangUpOfTheOldPortAfterAReconnectLeavesTheNewOneOpen)
{
    // The watch thread may have taken the old descriptor's hang-up in the same wait as the
    // change that brought the adapter back; the session hears of it after the reconnect.
    korvel::PortSession own;
    ASSERT_TRUE(own.open(panelSettings)) << capture.text();
    const std::vector<std::uint64_t> watchOwn = {0, 1}; // the watch's wake-up and inotify
    const auto before = test::epollTokensOtherThan(watchOwn);
    ASSERT_EQ(before.size(), 1u) << "the open port is not watched";
    ASSERT_NO_FATAL_FAILURE(replug());
    ASSERT_NE(test::epollTokensOtherThan(watchOwn), before) << "the new port has the old token";

    static_cast<korvel::PortWatch::Listener&>(own).portHungUp(before[0]);
    for (std::uint8_t byte : {1, 2, 60})
        own.send(byte);
    EXPECT_EQ(adapter.line().read(4, 500ms), (std::vector<unsigned char>{1, 2, 60}));
    EXPECT_EQ(capture.linesWith("the device went away").size(), 1u) << capture.text();
}

TEST_F(SessionOnAdapter, ReopenThatACloseOvertookLeavesDtrAlone)
{
    // A device that resets on DTR must get no pulse after the user closed: the close begins as
    // the watch thread has just reopened the returning adapter, and waits for it.
    ASSERT_TRUE(session.open(panelSettings)) << capture.text();
    session.setDtr(false);
    std::promise<void> closed;
    std::thread closing;
    line.onAttach([&] {
        std::atomic<pid_t> closer{0};
        closing = std::thread([&] {
            closer = static_cast<pid_t>(syscall(SYS_gettid));
            session.close();
            closed.set_value();
        });
        while (closer == 0)
            std::this_thread::yield();
        ASSERT_TRUE(test::waitUntilWaitingForALock(closer, 5s)) << "the close did not begin";
    });
    adapter.unplug();
    ASSERT_TRUE(capture.waitForLines("the device went away", 5s)) << capture.text();
    ASSERT_TRUE(adapter.plug(adapterA));
    ASSERT_EQ(closed.get_future().wait_for(5s), std::future_status::ready)
        << "the adapter was not reopened";
    closing.join();
    line.onAttach({});
    EXPECT_EQ(line.dtr(), std::vector<bool>{false}) << "DTR changed on a port the user closed";
    EXPECT_TRUE(capture.linesWith("is back").empty()) << capture.text();
}

// COM1 named as a fresh pseudo-terminal: a session on a fake line gets its descriptor. The
// session, a member of the test, closes before the terminal goes.
class TerminalAsCom1 : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(terminal.isOpen());
        setenv("KORVEL_COM1", terminal.slavePath().c_str(), 1);
    }
    void TearDown() override { unsetenv("KORVEL_COM1"); }

    test::PseudoTerminal terminal;
};

struct CloseCase
{
    const char* name;
    std::size_t queued;   // bytes the driver holds when the close begins
    long long stuckAfter; // nanoseconds after the close begins; -1 for a line that never sticks
    long long stuckFor;
    bool flushed;
};

// The session on a fake line whose driver still holds bytes when the port button closes the
// port; the descriptor is a pseudo-terminal's.
class CloseWithAQueue : public TerminalAsCom1, public ::testing::WithParamInterface<CloseCase>
{
protected:
    FakeLine line{byte9600, 4096, true};
    korvel::PortSession session{line};
};

TEST_P(CloseWithAQueue, WaitsWhileItMovesAndFlushesWhatStopped)
{
    const CloseCase& row = GetParam();
    ASSERT_TRUE(session.open(panelSettings));
    line.preload(row.queued, 0x55);
    const long long start = line.now();
    if (row.stuckAfter >= 0)
        line.stick(start + row.stuckAfter, start + row.stuckAfter + row.stuckFor);
    session.close();
    EXPECT_EQ(line.flushes(), row.flushed ? 1 : 0);
    EXPECT_EQ(line.delivered().size() + line.flushedBytes(), row.queued) << "bytes were lost unsaid";
    EXPECT_LE(line.now() - start, 300 * millisecond + 2 * byte9600)
        << "the close waited for longer than a time-out";
}

INSTANTIATE_TEST_SUITE_P(
    Queues, CloseWithAQueue,
    ::testing::Values(CloseCase{"StuckFromTheStartIsFlushed", 60, 0, forEver, true},
                      CloseCase{"MovingIsWaitedOut", 60, -1, 0, false},
                      CloseCase{"PauseShorterThanTheShortestTimeoutIsNoStall", 60,
                                10 * millisecond, 15 * millisecond, false},
                      CloseCase{"StuckHalfWayIsFlushed", 60, 30 * millisecond, forEver, true},
                      CloseCase{"MovingForLongerThanATimeoutIsFlushedThen", 400, -1, 0, true}),
    test::CaseName());

// Frames into a line that sticks for 400 ms after the first byte of frame 100, so the rest of
// that frame is held back; gives the time the line moves again.
long long sendIntoAStallInsideAFrame(korvel::PortSession& session, FakeLine& line,
                                     std::vector<test::SentFrame>& sent)
{
    long long stallEnd = 0;
    for (int index = 0; index < 150; ++index) {
        sent.push_back({1, static_cast<std::uint8_t>(1 + index % 8),
                        static_cast<std::uint8_t>(index * 7 % 251)});
        for (int slot = 0; slot < 3; ++slot) {
            if (index == 100 && slot == 1) {
                stallEnd = line.now() + 400 * millisecond;
                line.stick(line.now(), stallEnd);
            }
            session.send(sent.back()[static_cast<std::size_t>(slot)]);
        }
    }
    return stallEnd;
}

struct HeldCase
{
    const char* name;
    bool reportsQueue; // the line's moving shows in the driver's queue, or in writability
};

// The session on a fake line, stuck for a while after the first byte of a frame; the
// descriptor is a pseudo-terminal's.
class HeldFrameAtTheSession : public TerminalAsCom1,
                              public ::testing::WithParamInterface<HeldCase>
{
protected:
    FakeLine line{byte9600, 64, GetParam().reportsQueue};
    korvel::PortSession session{line};
};

TEST_P(HeldFrameAtTheSession, GoesOutWhenTheLineMovesWithoutAnotherByte)
{
    ASSERT_TRUE(session.open(panelSettings));
    session.setTimeout(50);
    std::vector<test::SentFrame> sent;
    const long long stallEnd = sendIntoAStallInsideAFrame(session, line, sent);
    // The line moves again, and the panel sends nothing more: the watch must see it move.
    line.sleepUntil(stallEnd + millisecond);
    std::vector<std::uint8_t> delivered;
    const auto limit = std::chrono::steady_clock::now() + 2s;
    for (;;) {
        line.drain();
        delivered = line.delivered();
        if (delivered.size() % 3 == 0 || std::chrono::steady_clock::now() > limit)
            break;
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(delivered.size() % 3, 0u) << "the held rest of a frame never went out";
    EXPECT_EQ(test::frameOrderFault(delivered, sent), "");
}

INSTANTIATE_TEST_SUITE_P(Lines, HeldFrameAtTheSession,
                         ::testing::Values(HeldCase{"OnAUartByLookingAtTheDriversQueue", true},
                                           HeldCase{"OnAPseudoTerminalWhenItIsWritable", false}),
                         test::CaseName());

// The session on a fake line, on a pseudo-terminal's descriptor.
class SessionOnTerminal : public TerminalAsCom1
{
protected:
    StderrCapture capture;
    FakeLine line{byte9600, 64, false};
    korvel::PortSession session{line};
};

TEST_F(SessionOnTerminal, GoingAwayThatASendMeetsIsSaidWithItsCause)
{
    ASSERT_TRUE(session.open(panelSettings));
    line.goAway(line.now());
    session.send(1);
    EXPECT_EQ(capture.linesWith("the device went away (Input/output error); the port is closed")
                  .size(),
              1u)
        << capture.text();
}

TEST_F(SessionOnTerminal, CloseFinishesAHeldFrameOnALineThatMovesAgain)
{
    // The line moves again just before the port button, sooner than the watch can tell: the
    // descriptor it watches for that is kept full, so only the close itself can finish the frame.
    // The filler is opened first: once the session has the terminal for itself, nobody but root
    // may open it again.
    const int filler = open(terminal.slavePath().c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY);
    ASSERT_GE(filler, 0);
    ASSERT_TRUE(session.open(panelSettings));
    const std::vector<unsigned char> block(4096, 0);
    while (write(filler, block.data(), block.size()) > 0) {
    }
    session.setTimeout(50);
    std::vector<test::SentFrame> sent;
    const long long stallEnd = sendIntoAStallInsideAFrame(session, line, sent);
    line.sleepUntil(stallEnd + millisecond);
    session.close();
    close(filler);
    line.drain();
    EXPECT_EQ(line.delivered().size() % 3, 0u) << "the close left the device out of step";
    EXPECT_EQ(test::frameOrderFault(line.delivered(), sent), "");
}

} // namespace
} // namespace lanterix
