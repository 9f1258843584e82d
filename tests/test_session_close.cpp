// SPDX-License-Identifier: MIT
// Guards against a close that leaves bytes in the driver's queue of a device that has gone (the
// last close of a serial terminal then waits up to 30 s), whichever step of the close finds it
// gone; a close of a gone device's descriptor before the kernel has hung it up (it waits for the
// driver as long); a close on a stuck line that leaves the device inside a frame for good, or
// counts what the flush left in the transmitter as lost; a close that gives up at once on the
// held rest of a frame where the line was known to be stuck before it; a cut frame's rest sent
// to a new terminal of the old one's number; and a session that ends with its device left
// inside a frame without a word.
#include "session/port_session.h"
#include "support/case_name.h"
#include "support/fake_line.h"
#include "support/frame_order.h"
#include "support/pseudo_terminal.h"
#include "support/stderr_capture.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace lanterix {
namespace {

using test::FakeLine;
using test::PrintTo;
using test::SentFrame;
using test::StderrCapture;

constexpr long long byte9600 = 10'000'000'000LL / 9600; // 8N1: ten bits
constexpr long long millisecond = 1'000'000;
const char* panelSettings = "COM1:9600,N,8,1";

// The session on a fake line; the descriptor is a pseudo-terminal's, so the open is real.
class SessionOnFakeLine
{
public:
    SessionOnFakeLine(std::size_t bufferBytes, bool reportsQueue)
        : line(byte9600, bufferBytes, reportsQueue), session(line)
    {
        setenv("KORVEL_COM1", terminal.slavePath().c_str(), 1);
    }
    ~SessionOnFakeLine()
    {
        session.close();
        unsetenv("KORVEL_COM1");
    }

    // A frame that shows at once when it is read out of step: address 1, a channel, a level
    // of at least 16.
    void sendFrame(int number)
    {
        sent.push_back({1, static_cast<std::uint8_t>(1 + number % 8),
                        static_cast<std::uint8_t>(16 + number % 240)});
        for (std::uint8_t byte : sent.back())
            session.send(byte);
    }

    test::PseudoTerminal terminal;
    FakeLine line;
    korvel::PortSession session;
    std::vector<SentFrame> sent;
};

struct GoneCase
{
    const char* name;
    bool closedByTheUser; // CLOSECOM meets the gone line with a frame held, else a SENDBYTE
    // The stuck line moves on a byte before the device goes, so that the close's try to finish
    // the held frame is what finds it gone.
    bool movesAgain = false;
};

class GoneWithAQueue : public ::testing::TestWithParam<GoneCase>
{
};

TEST_P(GoneWithAQueue, DriverQueueIsFlushedBeforeTheClose)
{
    StderrCapture capture;
    // A driver of 4 bytes; for the close, a line stuck from the start, so that the fifth byte
    // is held; for the send, one that moves, and whose next write finds the device gone.
    SessionOnFakeLine bed(4, true);
    ASSERT_TRUE(bed.session.open(panelSettings));
    const long long stuckUntil =
        bed.line.now() + (GetParam().movesAgain ? 1'000 : 3'600'000) * millisecond;
    if (GetParam().closedByTheUser)
        bed.line.stick(bed.line.now(), stuckUntil);
    for (int number = 0; number < 2; ++number)
        bed.sendFrame(number);
    if (GetParam().movesAgain) {
        ASSERT_LT(bed.line.now(), stuckUntil) << "the frame was not held while the line stuck";
        bed.line.sleepUntil(stuckUntil + byte9600 + byte9600 / 2);
    }
    bed.line.goAwayHolding(bed.line.now());
    if (GetParam().closedByTheUser)
        bed.session.close();
    else
        bed.session.send(1);
    EXPECT_EQ(bed.line.queueAtClose(), 0) << "close() would wait for what can no longer go";
    EXPECT_GE(bed.line.flushes(), 1);
}

INSTANTIATE_TEST_SUITE_P(Paths, GoneWithAQueue,
                         ::testing::Values(GoneCase{"SendThatFindsItGone", false},
                                           GoneCase{"CloseThatFindsItGone", true},
                                           GoneCase{"CloseThatFindsItGoneFinishingTheFrame", true,
                                                    true}),
                         test::CaseName());

// How many of this process's descriptors are the file at path, removed since or not.
int descriptorsOn(const std::string& path)
{
    int count = 0;
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr)
        return -1;
    while (const dirent* entry = readdir(folder)) {
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        const std::string named(target, length > 0 ? static_cast<std::size_t>(length) : 0);
        count += named == path || named == path + " (deleted)";
    }
    closedir(folder);
    return count;
}

TEST(GoneBeforeItsHangUp, DescriptorIsClosedOnceTheTerminalIsHungUpAndNotBefore)
{
    StderrCapture capture;
    SessionOnFakeLine bed(4, true);
    const std::string path = bed.terminal.slavePath();
    const int before = descriptorsOn(path);
    if (before < 0)
        GTEST_SKIP() << "no /proc/self/fd to count descriptors in";
    ASSERT_TRUE(bed.session.open(panelSettings));
    // A write that finds the device gone while the kernel has not hung the terminal up yet, as
    // on ftdi_sio between an unplug and its disconnect: a close now would wait up to 30 s.
    bed.line.goAwayHolding(bed.line.now());
    bed.session.send(1);
    ASSERT_TRUE(capture.linesWith("went away").size() == 1u) << capture.text();
    EXPECT_EQ(descriptorsOn(path), before + 1) << "closed before the terminal was hung up";
    const int closes = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(closes, 0);
    ASSERT_GE(inotify_add_watch(closes, path.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE), 0);
    bed.terminal.closeMaster(); // the hang-up
    pollfd closed{closes, POLLIN, 0};
    EXPECT_EQ(poll(&closed, 1, 5000), 1) << "the descriptor is still open after the hang-up";
    close(closes);
    EXPECT_EQ(descriptorsOn(path), before);
}

struct CutCase
{
    const char* name;
    bool reportsQueue; // a UART's driver queue, flushed at the close, or a pseudo-terminal's
    int out;           // bytes of the frame that reached the device when the line stuck
    // Bytes the flush cannot take back, already in the UART's transmitter: they still reach
    // the device.
    std::size_t inFlight = 0;
};

class CutByTheClose : public ::testing::TestWithParam<CutCase>
{
};

TEST_P(CutByTheClose, NextOpenOfTheDeviceEndsTheFrameFirst)
{
    const CutCase& row = GetParam();
    StderrCapture capture;
    // A pseudo-terminal takes bytes until its buffer is full, so one of a frame and row.out
    // more: those reach the device, and the rest of that frame is held. A UART's driver keeps a
    // few bytes ahead of the line: the line sticks once row.out bytes of a frame have reached
    // the device, and the close flushes what the driver still holds.
    SessionOnFakeLine bed(row.reportsQueue ? 64 : static_cast<std::size_t>(3 + row.out),
                          row.reportsQueue);
    ASSERT_TRUE(bed.session.open(panelSettings));
    bed.session.setTimeout(50);
    bed.line.keepOnFlush(row.inFlight);
    int number = 0;
    for (; number < 10; ++number)
        bed.sendFrame(number);
    if (!row.reportsQueue)
        bed.line.drain();
    while (row.reportsQueue && bed.line.delivered().size() % 3 != static_cast<std::size_t>(row.out))
        bed.line.sleepUntil(bed.line.now() + byte9600 / 4);
    const long long stuckUntil = bed.line.now() + 10'000 * millisecond;
    bed.line.stick(bed.line.now(), stuckUntil);
    for (const int last = number + 6; number < last; ++number)
        bed.sendFrame(number);
    bed.session.close(); // while the line is still stuck
    bed.line.sleepUntil(stuckUntil + millisecond);
    bed.line.drain();
    ASSERT_TRUE(bed.session.open(panelSettings));
    for (const int last = number + 100; number < last; ++number)
        bed.sendFrame(number);
    bed.session.close();
    bed.line.drain();
    const std::vector<std::uint8_t> delivered = bed.line.delivered();
    EXPECT_EQ(test::frameOrderFault(delivered, bed.sent), "");
    int malformed = 0;
    for (std::size_t offset = 0; offset + 2 < delivered.size(); offset += 3) {
        malformed += delivered[offset] < 1 || delivered[offset] > 8 ||
                     delivered[offset + 1] < 1 || delivered[offset + 1] > 9;
    }
    EXPECT_EQ(malformed, 0);
    EXPECT_TRUE(capture.linesWith("inside a frame").empty()) << capture.text();
}

INSTANTIATE_TEST_SUITE_P(Lines, CutByTheClose,
                         ::testing::Values(CutCase{"PseudoTerminalOneByteOut", false, 1},
                                           CutCase{"PseudoTerminalTwoBytesOut", false, 2},
                                           CutCase{"UartOneByteOut", true, 1},
                                           CutCase{"UartTwoBytesOut", true, 2},
                                           CutCase{"UartOneByteOutOneInFlight", true, 1, 1},
                                           CutCase{"UartTwoBytesOutOneInFlight", true, 2, 1}),
                         test::CaseName());

struct HeldAtCloseCase
{
    const char* name;
    bool reportsQueue; // a UART's driver queue, or a pseudo-terminal's buffer
    int movesAfterMs;  // after the close begins; -1 for a line that stays stuck
};

class HeldAtTheClose : public ::testing::TestWithParam<HeldAtCloseCase>
{
};

TEST_P(HeldAtTheClose, RestGetsTheTimeOutOnALineKnownToBeStuck)
{
    const HeldAtCloseCase& row = GetParam();
    StderrCapture capture;
    constexpr int timeoutMs = 100;
    SessionOnFakeLine bed(row.reportsQueue ? 12 : 4, row.reportsQueue);
    ASSERT_TRUE(bed.session.open(panelSettings));
    bed.session.setTimeout(timeoutMs);
    int number = 0;
    for (; number < 4; ++number)
        bed.sendFrame(number);
    // A pseudo-terminal's buffer takes a frame and a byte, so the next frame's rest is held; a
    // UART's driver keeps 12 bytes: the line sticks as one byte of them has gone, so the next
    // frame has one byte in the driver and its rest held.
    if (!row.reportsQueue)
        bed.line.drain();
    while (row.reportsQueue && bed.line.delivered().size() % 3 != 1)
        bed.line.sleepUntil(bed.line.now() + byte9600 / 4);
    // Stuck until long after the close: a byte meets it for a whole time-out, and the line is
    // known to be stuck with the rest of a frame held back when the close begins.
    bed.line.stick(bed.line.now(), bed.line.now() + 3'600'000 * millisecond);
    for (const int last = number + 8; number < last; ++number)
        bed.sendFrame(number);
    bed.sent.push_back({1, 1, 99});
    bed.session.send(1); // a frame begun: its first byte or two on the line, the rest held
    const long long closing = bed.line.now();
    if (row.movesAfterMs >= 0)
        bed.line.unstick(closing + row.movesAfterMs * millisecond);
    bed.session.close();
    EXPECT_LE(bed.line.now() - closing, (timeoutMs + 50) * millisecond)
        << "the close waited past the time-out";
    if (row.movesAfterMs < 0)
        return; // the cut is the stuck line's, said at the session's end
    bed.line.drain();
    const std::vector<std::uint8_t> delivered = bed.line.delivered();
    EXPECT_EQ(delivered.size() % 3, 0u)
        << "the device was left inside a frame: " << ::testing::PrintToString(delivered);
    EXPECT_TRUE(capture.linesWith("inside a frame").empty()) << capture.text();
}

INSTANTIATE_TEST_SUITE_P(
    Lines, HeldAtTheClose,
    ::testing::Values(HeldAtCloseCase{"PseudoTerminalMovingAtTheClose", false, 0},
                      HeldAtCloseCase{"PseudoTerminalMovingWithinTheTimeOut", false, 60},
                      HeldAtCloseCase{"PseudoTerminalStayingStuck", false, -1},
                      HeldAtCloseCase{"UartMovingAtTheClose", true, 0},
                      HeldAtCloseCase{"UartMovingWithinTheTimeOut", true, 60},
                      HeldAtCloseCase{"UartStayingStuck", true, -1}),
    test::CaseName());

TEST(CutByTheClose, FrameThatNoOpenOfItsDeviceEndsIsSaidOnce)
{
    StderrCapture capture;
    {
        SessionOnFakeLine bed(4, false);
        ASSERT_TRUE(bed.session.open(panelSettings));
        bed.session.setTimeout(50);
        bed.line.stick(bed.line.now(), bed.line.now() + 3'600'000 * millisecond);
        for (int number = 0; number < 3; ++number)
            bed.sendFrame(number);
        bed.session.close();
        EXPECT_TRUE(capture.linesWith("inside a frame").empty())
            << "said before it is known that no open of the device follows";
        test::PseudoTerminal other;
        setenv("KORVEL_COM1", other.slavePath().c_str(), 1);
        ASSERT_TRUE(bed.session.open(panelSettings));
    }
    const auto said = capture.linesWith("inside a frame");
    ASSERT_EQ(said.size(), 1u) << capture.text();
    EXPECT_NE(said[0].find("(KORVEL_COM1): the port was closed while the line was stuck, 2 bytes "
                           "before the end of a frame; the device was left inside a frame"),
              std::string::npos)
        << said[0];
}

struct LeftInsideCase
{
    const char* name;
    std::function<void(SessionOnFakeLine&)> beforeTheClose;
    const char* said;
};

class LeftInsideAFrame : public ::testing::TestWithParam<LeftInsideCase>
{
};

TEST_P(LeftInsideAFrame, IsSaidOnceByTheEndOfTheSession)
{
    StderrCapture capture;
    {
        SessionOnFakeLine bed(4, false);
        ASSERT_TRUE(bed.session.open(panelSettings));
        bed.session.setTimeout(50);
        GetParam().beforeTheClose(bed);
        bed.session.close();
    } // the program's end: no open of its device follows
    const auto said = capture.linesWith("inside a frame");
    ASSERT_EQ(said.size(), 1u) << capture.text();
    EXPECT_NE(said[0].find(GetParam().said), std::string::npos) << said[0];
}

INSTANTIATE_TEST_SUITE_P(
    Ends, LeftInsideAFrame,
    ::testing::Values(LeftInsideCase{"CutOnAStuckLine",
                                     [](SessionOnFakeLine& bed) {
                                         bed.line.stick(bed.line.now(),
                                                        bed.line.now() + 3'600'000 * millisecond);
                                         for (int number = 0; number < 3; ++number)
                                             bed.sendFrame(number);
                                     },
                                     "2 bytes before the end of a frame"},
                      LeftInsideCase{"FrameNotGivenWhole",
                                     [](SessionOnFakeLine& bed) {
                                         bed.sendFrame(0);
                                         bed.session.send(1);
                                         bed.session.send(2);
                                     },
                                     "inside a frame that was not given whole"}),
    test::CaseName());

TEST(CutByTheClose, NewTerminalOfTheOldOnesNumberGetsNoneOfTheCutFrame)
{
    StderrCapture capture;
    FakeLine line(byte9600, 4, false);
    korvel::PortSession session(line);
    auto first = std::make_unique<test::PseudoTerminal>();
    const std::string path = first->slavePath();
    setenv("KORVEL_COM1", path.c_str(), 1);
    ASSERT_TRUE(session.open(panelSettings));
    session.setTimeout(50);
    const long long stuckUntil = line.now() + 10'000 * millisecond;
    line.stick(line.now(), stuckUntil);
    const std::vector<std::uint8_t> frames = {1, 1, 16, 1, 2, 17, 1, 3, 18};
    for (std::uint8_t byte : frames)
        session.send(byte);
    session.close(); // a frame cut, 2 bytes before its end
    // The device's program ends, and its terminal's number is free at once: a new terminal made
    // within the same tick of the kernel's clock carries the old one's very change time.
    first.reset();
    // The kernel gives the lowest free number: hold the others made until it is ours again.
    std::vector<std::unique_ptr<test::PseudoTerminal>> others;
    std::unique_ptr<test::PseudoTerminal> second;
    while (!second && others.size() < 64) {
        auto made = std::make_unique<test::PseudoTerminal>();
        (made->slavePath() == path ? second : others.emplace_back()) = std::move(made);
    }
    if (!second)
        GTEST_SKIP() << "another program took " << path << " in the meantime";
    line.sleepUntil(stuckUntil + millisecond);
    line.drain();
    const std::size_t before = line.delivered().size();
    ASSERT_TRUE(session.open(panelSettings));
    for (std::uint8_t byte : {1, 4, 19})
        session.send(static_cast<std::uint8_t>(byte));
    session.close();
    line.drain();
    const std::vector<std::uint8_t> delivered = line.delivered();
    EXPECT_EQ(std::vector<std::uint8_t>(delivered.begin() + static_cast<long>(before),
                                        delivered.end()),
              (std::vector<std::uint8_t>{1, 4, 19}))
        << "the new terminal got the old one's rest";
    EXPECT_EQ(capture.linesWith("inside a frame").size(), 1u) << capture.text();
    unsetenv("KORVEL_COM1");
}

} // namespace
} // namespace lanterix
