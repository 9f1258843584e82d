// SPDX-License-Identifier: MIT
// Guards against a send queue that loses bytes on a healthy line, leaves a part frame behind a
// stuck one, runs deeper than its 12 bytes, or stays stuck when a stalled line goes away.
#include "line/send_queue.h"
#include "support/case_name.h"
#include "support/fake_line.h"
#include "support/frame_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <ostream>
#include <vector>

namespace korvel {

// Drives a SendQueue against a FakeLine that keeps its own clock, so stalls of seconds or an hour
// are measured in the line's nanoseconds. A test resets the queue with a byte time and a time-out,
// hands it bytes singly, and sets when the line sticks, moves again or goes away. Outcomes of send
// and finishHeld are checked where they are certain; elsewhere the line is drained and what it
// delivered is compared with what was sent. Bytes travel as three-byte frames, and a frame may be
// dropped whole but must not arrive in part.
void PrintTo(SendQueue::Outcome outcome, std::ostream* stream)
{
    // There is no default, so an outcome added to the enum prints nothing in a failure message
    // until it has a case here.
    switch (outcome) {
    case SendQueue::Outcome::Sent:
        *stream << "Sent";
        break;
    case SendQueue::Outcome::Held:
        *stream << "Held";
        break;
    case SendQueue::Outcome::Dropped:
        *stream << "Dropped";
        break;
    case SendQueue::Outcome::Gone:
        *stream << "Gone";
        break;
    }
}

} // namespace korvel

namespace lanterix {
namespace {

using korvel::SendQueue;
using test::FakeLine;
using test::PrintTo;
using Frame = test::SentFrame;

// Integer division gives 1,041,666 ns, a little over a millisecond a byte; the bounds below are
// built from it.
constexpr long long byte9600 = 10'000'000'000LL / 9600; // 8N1: ten bits
constexpr long long millisecond = 1'000'000;

// Channel frames whose register and value both follow the index, so a shifted stream shows.
std::vector<Frame> frames(int count)
{
    // The register repeats after 8 frames and the value after 251, so a pair comes back only after
    // 2008 frames. The longest list used here has 1000, so no two of its frames are equal and a
    // lost or repeated one can be told apart.
    std::vector<Frame> result;
    for (int index = 0; index < count; ++index)
        result.push_back({1, static_cast<std::uint8_t>(1 + index % 8),
                          static_cast<std::uint8_t>(index * 7 % 251)});
    return result;
}

::testing::AssertionResult wholeFramesInOrder(const std::vector<std::uint8_t>& delivered,
                                              const std::vector<Frame>& sent)
{
    // The stall tests pass every frame they sent while expecting fewer bytes delivered, so frames
    // missing whole must not count as a fault here; only damaged or misplaced ones may.
    const std::string fault = test::frameOrderFault(delivered, sent);
    if (fault.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << fault;
}

// One line and one time-out to try on it. reportsQueue is false for a line that does not tell how
// many bytes its driver still holds, so the queue has to manage without that count.
struct HealthyCase
{
    const char* name;
    int timeout;
    bool reportsQueue;
    std::size_t bufferBytes;
};

class HealthyLine : public ::testing::TestWithParam<HealthyCase>
{
};

TEST_P(HealthyLine, LosesNoByteWhateverTheTimeout)
{
    FakeLine line(byte9600, GetParam().bufferBytes, GetParam().reportsQueue);
    SendQueue queue;
    // The time-out of the row is set after the reset, since the reset takes one of its own and
    // would otherwise decide the test.
    queue.reset(byte9600, 300);
    queue.setTimeout(GetParam().timeout);
    std::vector<std::uint8_t> sent;
    for (int index = 0; index < 240; ++index) {
        // With 240 bytes the values 0 to 239 each occur once, so the comparison at the end shows
        // exactly which byte was lost or moved.
        sent.push_back(static_cast<std::uint8_t>(index));
        EXPECT_EQ(queue.send(line, sent.back()), SendQueue::Outcome::Sent) << "byte " << index;
    }
    line.drain();
    EXPECT_EQ(line.delivered(), sent);
}

// Zero and negative time-outs are included because they must not turn into "do not wait". The
// 16-byte buffers hold more than the queue's 12 bytes, while the 2-byte one fills first and makes
// the buffer the limit.
INSTANTIATE_TEST_SUITE_P(Timeouts, HealthyLine,
                         ::testing::Values(HealthyCase{"ZeroOnAUart", 0, true, 16},
                                           HealthyCase{"MinusOneOnAUart", -1, true, 16},
                                           HealthyCase{"LowestOnAUart", -32768, true, 16},
                                           HealthyCase{"OneMillisecondOnAUart", 1, true, 16},
                                           HealthyCase{"ZeroOnAPseudoTerminal", 0, false, 4096},
                                           HealthyCase{"LowestOnATightBuffer", -32768, false, 2},
                                           HealthyCase{"DefaultOnAUart", 300, true, 16}),
                         test::CaseName());

// The stall start picks the place within a frame: 300 bytes are 100 whole frames, 301 and 302 fall
// after the first and second byte of the next, and 400 is 133 frames and one byte.
struct StallCase
{
    const char* name;
    int stallStartByte; // the line sticks once this many bytes have been handed over
    long long stallMilliseconds;
    bool reportsQueue;
};

class StuckLine : public ::testing::TestWithParam<StallCase>
{
};

TEST_P(StuckLine, CarriesOnlyWholeFramesAndRecovers)
{
    // Each row's stall starts before byte 900, where the sender pauses, so stallEnd is already set
    // when the pause uses it.
    const StallCase& row = GetParam();
    FakeLine line(byte9600, 64, row.reportsQueue);
    SendQueue queue;
    queue.reset(byte9600, 300);
    const std::vector<Frame> sent = frames(600);
    int handedOver = 0;
    long long longestSend = 0;
    long long stallEnd = 0;
    for (std::size_t index = 0; index < sent.size(); ++index) {
        // Half way through, the sender pauses until the line has come back.
        if (index == sent.size() / 2)
            line.sleepUntil(stallEnd + millisecond);
        for (std::uint8_t byte : sent[index]) {
            // The count rises with every byte, so this holds once only, just before the byte with
            // that index is sent.
            if (handedOver++ == row.stallStartByte) {
                stallEnd = line.now() + row.stallMilliseconds * millisecond;
                line.stick(line.now(), stallEnd);
            }
            const long long before = line.now();
            // The outcome is not checked, because sent, held and dropped can all be right during a
            // stall; the delivered bytes decide.
            queue.send(line, byte);
            longestSend = std::max(longestSend, line.now() - before);
        }
    }
    line.drain();
    EXPECT_TRUE(wholeFramesInOrder(line.delivered(), sent));
    // This must stop the test rather than just report, as the subtraction of 3 below would wrap
    // round on a shorter result.
    ASSERT_GE(line.delivered().size(), 3u);
    const Frame last{line.delivered()[line.delivered().size() - 3],
                     line.delivered()[line.delivered().size() - 2], line.delivered().back()};
    // Frame 599 is {1, 8, 177}, and no other frame in the list equals it, so a match proves that
    // the queue recovered after the stall.
    EXPECT_EQ(last, sent.back()) << "the line moved again, so the last frame must reach it";
    // All 600 frames would be 1800 bytes. Fewer must arrive, or the row never made the queue drop
    // and proves nothing about dropping.
    EXPECT_LT(line.delivered().size(), sent.size() * 3) << "a stall this long must drop";
    // One time-out of waiting at the most, plus the queue's own time ahead of the line.
    EXPECT_LE(longestSend, 300 * millisecond + (SendQueue::queueBytes + 2) * byte9600);
}

INSTANTIATE_TEST_SUITE_P(Stalls, StuckLine,
                         ::testing::Values(StallCase{"AtAFrameBoundaryOnAUart", 300, 2000, true},
                                           StallCase{"AfterTheFirstByteOnAUart", 301, 2000, true},
                                           StallCase{"AfterTheSecondByteOnAUart", 302, 2000, true},
                                           StallCase{"AtAFrameBoundaryOnAPseudoTerminal", 300, 2000,
                                                     false},
                                           StallCase{"MidFrameOnAPseudoTerminal", 400, 5000, false},
                                           StallCase{"JustOverTheTimeout", 302, 400, true}),
                         test::CaseName());

// The counterpart of the stalls above: 250 ms stays under the 300 ms time-out, so every byte must
// report Sent and the stream must arrive complete, not merely in whole frames.
TEST(StuckLine, ShorterThanTheTimeoutLosesNothing)
{
    FakeLine line(byte9600, 64, true);
    SendQueue queue;
    queue.reset(byte9600, 300);
    const std::vector<Frame> sent = frames(200);
    std::vector<std::uint8_t> bytes;
    for (const Frame& frame : sent) {
        for (std::uint8_t byte : frame) {
            // The size is 100 only once, as a byte is added straight after. That is 33 frames and
            // one byte, so the stall falls inside a frame.
            if (bytes.size() == 100)
                line.stick(line.now(), line.now() + 250 * millisecond);
            bytes.push_back(byte);
            EXPECT_EQ(queue.send(line, byte), SendQueue::Outcome::Sent);
        }
    }
    line.drain();
    EXPECT_EQ(line.delivered(), bytes);
}

TEST(SlowLine, DeepDriverQueueThatKeepsMovingIsWaitedOut)
{
    // 200 bytes already in the driver take 208 ms to go, four time-outs of 50 ms: the line
    // moves all along, so nothing may be dropped.
    FakeLine line(byte9600, 512, true);
    // These bytes go to the line directly, past the queue, as if the driver had been filled before
    // the queue came into use.
    for (int index = 0; index < 200; ++index)
        line.write(0);
    SendQueue queue;
    // About 48 bytes leave in 50 ms, so the line is seen to move within each time-out. A time-out
    // counted from the start of the wait, and not from the last movement, would drop the frame.
    queue.reset(byte9600, 50);
    for (std::uint8_t byte : {1, 2, 3})
        EXPECT_EQ(queue.send(line, byte), SendQueue::Outcome::Sent);
}

// The line is stuck before the first byte and stays so for a minute, far longer than the sending
// may take.
TEST(StuckLine, CostsOneTimeoutThenNoFurtherWait)
{
    FakeLine line(byte9600, 64, true);
    SendQueue queue;
    queue.reset(byte9600, 300);
    line.stick(line.now(), line.now() + 60'000 * millisecond);
    const long long start = line.now();
    for (const Frame& frame : frames(1000)) {
        for (std::uint8_t byte : frame)
            queue.send(line, byte);
    }
    // The bound is about 383 ms: one time-out and 80 byte times. A second wait of 300 ms would
    // already exceed it.
    EXPECT_LE(line.now() - start, 300 * millisecond + 80 * byte9600)
        << "every dropped frame waited again";
}

// The buffer of 4096 is larger than the 600 bytes sent, so it can never be what limits the depth.
TEST(SaturatedLine, QueueRunsTwelveBytesAheadAndNoMore)
{
    // A UART's driver holds whatever it is given; only the queue's own depth keeps it short.
    FakeLine line(byte9600, 4096, true);
    SendQueue queue;
    queue.reset(byte9600, 300);
    long deepest = 0;
    for (int index = 0; index < 600; ++index) {
        ASSERT_EQ(queue.send(line, static_cast<std::uint8_t>(index)), SendQueue::Outcome::Sent);
        // The depth is taken right after each send, before the line's clock can be moved on by the
        // next one.
        deepest = std::max(deepest, line.driverQueue());
    }
    // Together the two checks pin the greatest depth to exactly 12; either alone would let a queue
    // pass that is too deep or too shallow.
    EXPECT_LE(deepest, 12) << "the queue ran deeper than 12 bytes ahead";
    EXPECT_GE(deepest, 12) << "the queue never filled its 12 bytes: the line would go idle";
}

struct SlowCase
{
    const char* name;
    int lineTenths; // the line's time for a byte, in tenths of a character time
    bool reportsQueue;
};

class SlowLineAtTheShortestTimeout : public ::testing::TestWithParam<SlowCase>
{
};

// The queue is told the nominal 33.3 ms a character while the line needs 50 or 83.3 ms. Three
// character times are 100 ms and cover both; a floor of two, 66.7 ms, would be shorter than one
// byte on the slowest line.
TEST_P(SlowLineAtTheShortestTimeout, WaitsOutThreeCharacterTimes)
{
    // At 300 baud a character takes 33 ms; this line takes longer. TIMEOUTS(0) must still wait
    // longer than it takes one byte to go, or a healthy line would lose bytes.
    constexpr long long byte300 = 10'000'000'000LL / 300;
    // Multiplying before dividing keeps the half: 25 tenths give 2.5 character times, where 25 /
    // 10 first would give 2.
    FakeLine line(byte300 * GetParam().lineTenths / 10, 64, GetParam().reportsQueue);
    SendQueue queue;
    queue.reset(byte300, 300);
    queue.setTimeout(0);
    std::vector<std::uint8_t> sent;
    for (int index = 0; index < 120; ++index) {
        sent.push_back(static_cast<std::uint8_t>(index));
        ASSERT_EQ(queue.send(line, sent.back()), SendQueue::Outcome::Sent) << "byte " << index;
    }
    line.drain();
    EXPECT_EQ(line.delivered(), sent);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SlowLineAtTheShortestTimeout,
    ::testing::Values(SlowCase{"HalfAgainAsSlowOnAUart", 15, true},
                      SlowCase{"TwoAndAHalfTimesAsSlowOnAUart", 25, true},
                      SlowCase{"TwoAndAHalfTimesAsSlowOnAPseudoTerminal", 25, false}),
    test::CaseName());

struct GoneCase
{
    const char* name;
    int stallStartByte; // as in the stall table: 300 a frame boundary, 301 and 302 inside one
    bool reportsQueue;
};

class LineGoneWhileStalled : public ::testing::TestWithParam<GoneCase>
{
protected:
    // Frames into a line that sticks at the row's byte for good, until a time-out has passed.
    void stallForGood()
    {
        // The short time-out passes soon after the line sticks. The 600 bytes sent are whole
        // frames, so the next byte a test sends begins a new one.
        queue.reset(byte9600, 50);
        int handedOver = 0;
        for (const Frame& frame : frames(200)) {
            for (std::uint8_t byte : frame) {
                if (handedOver++ == GetParam().stallStartByte)
                    line.stick(line.now(), line.now() + 3'600'000 * millisecond);
                queue.send(line, byte);
            }
        }
    }

    // The test framework sets the parameter before it builds the fixture, so GetParam can be used
    // in this initialiser, and each test gets a line and queue of its own.
    FakeLine line{byte9600, 64, GetParam().reportsQueue};
    SendQueue queue;
};

TEST_P(LineGoneWhileStalled, IsGoneWithinOneFrame)
{
    stallForGood();
    line.goAway(line.now());
    std::vector<SendQueue::Outcome> outcomes;
    // Two frames are offered though Gone is due within the first, so an answer that comes late
    // fails on the count below instead of looking like none at all.
    for (std::uint8_t byte : {1, 2, 3, 4, 5, 6}) {
        outcomes.push_back(queue.send(line, byte));
        if (outcomes.back() == SendQueue::Outcome::Gone)
            break;
    }
    EXPECT_EQ(outcomes.back(), SendQueue::Outcome::Gone)
        << "a stalled line that went away stays stalled for ever";
    EXPECT_LE(outcomes.size(), 3u);
}

// Here no new byte is sent. A queue that holds the rest of a frame must find the line gone when it
// tries to write it; one that holds nothing has nothing to write, and Sent is expected although
// the line has gone.
TEST_P(LineGoneWhileStalled, IsGoneForTheWatchThatFinishesAHeldFrame)
{
    stallForGood();
    line.goAway(line.now());
    EXPECT_EQ(queue.finishHeld(line, 50 * millisecond),
              queue.holding() ? SendQueue::Outcome::Gone : SendQueue::Outcome::Sent);
}

INSTANTIATE_TEST_SUITE_P(Stalls, LineGoneWhileStalled,
                         ::testing::Values(GoneCase{"AtAFrameBoundaryOnAPseudoTerminal", 300,
                                                    false},
                                           GoneCase{"HoldingTwoBytesOnAPseudoTerminal", 301, false},
                                           GoneCase{"HoldingOneByteOnAPseudoTerminal", 302, false},
                                           GoneCase{"AtAFrameBoundaryOnAUart", 300, true},
                                           GoneCase{"HoldingTwoBytesOnAUart", 301, true}),
                         test::CaseName());

struct HeldCase
{
    const char* name;
    int stallStartByte;
    bool reportsQueue;
};

class HeldFrame : public ::testing::TestWithParam<HeldCase>
{
};

// Sends the frames into a line that sticks for 400 ms once stallStartByte bytes have been
// handed over; gives the time the line moves again.
long long sendIntoAStall(FakeLine& line, SendQueue& queue, const std::vector<Frame>& sent,
                         int stallStartByte)
{
    // The stall must outlast the queue's time-out, 50 ms in the callers, so that the frame is
    // given up as held and the remaining ones are handed over while the line is still stuck.
    int handedOver = 0;
    long long stallEnd = 0;
    for (const Frame& frame : sent) {
        for (std::uint8_t byte : frame) {
            if (handedOver++ == stallStartByte) {
                stallEnd = line.now() + 400 * millisecond;
                line.stick(line.now(), stallEnd);
            }
            queue.send(line, byte);
        }
    }
    return stallEnd;
}

// Without a further send, finishHeld is the only call that can complete the frame, so it must do
// nothing on a stuck line and write the rest once the line moves.
TEST_P(HeldFrame, GoesOutWhenTheLineMovesWithoutAnotherByte)
{
    const HeldCase& row = GetParam();
    FakeLine line(byte9600, 64, row.reportsQueue);
    SendQueue queue;
    queue.reset(byte9600, 50);
    const std::vector<Frame> sent = frames(150);
    const long long stallEnd = sendIntoAStall(line, queue, sent, row.stallStartByte);
    ASSERT_TRUE(queue.holding()) << "the row must stall inside a frame";
    const long long stillStuck = line.now();
    EXPECT_EQ(queue.finishHeld(line, 50 * millisecond), SendQueue::Outcome::Held);
    // The clock is the line's own and moves only with it, so exact equality can be asked for.
    EXPECT_EQ(line.now(), stillStuck) << "a try on a stuck line must not wait";

    line.sleepUntil(stallEnd + millisecond);
    EXPECT_EQ(queue.finishHeld(line, 50 * millisecond), SendQueue::Outcome::Sent);
    EXPECT_FALSE(queue.holding());
    line.drain();
    // Dropped frames take three bytes off the total, so a remainder of 1 or 2 means a frame that
    // was cut short.
    EXPECT_EQ(line.delivered().size() % 3, 0u) << "the held rest of a frame never went out";
    EXPECT_TRUE(wholeFramesInOrder(line.delivered(), sent));
}

INSTANTIATE_TEST_SUITE_P(Stalls, HeldFrame,
                         ::testing::Values(HeldCase{"TwoBytesOnAUart", 301, true},
                                           HeldCase{"OneByteOnAUart", 302, true},
                                           HeldCase{"TwoBytesOnAPseudoTerminal", 301, false},
                                           HeldCase{"OneByteOnAPseudoTerminal", 302, false}),
                         test::CaseName());

// A first try that gets only part of the rest out must remember how far it came: starting again
// would repeat a byte, and giving up would leave a part frame on the line.
TEST(HeldFrame, RestThatTheLineTakesInPartsKeepsItsOrder)
{
    // Two bytes held; the line then takes one of them and sticks again before the other.
    FakeLine line(byte9600, 64, false);
    SendQueue queue;
    queue.reset(byte9600, 50);
    const std::vector<Frame> sent = frames(150);
    const long long stallEnd = sendIntoAStall(line, queue, sent, 301);
    // Times are in nanoseconds, so the second stall begins 1 ns after the first ends, and it is
    // set before the clock gets there.
    line.stick(stallEnd + 1, stallEnd + 800 * millisecond);
    ASSERT_TRUE(queue.holding());
    line.sleepUntil(stallEnd + millisecond); // room for one byte only
    // Still Held, not Sent, since one of the two bytes remains; it may go only after the second
    // stall ends at 800 ms.
    EXPECT_EQ(queue.finishHeld(line, 50 * millisecond), SendQueue::Outcome::Held);
    line.sleepUntil(stallEnd + 801 * millisecond);
    EXPECT_EQ(queue.finishHeld(line, 50 * millisecond), SendQueue::Outcome::Sent);
    line.drain();
    EXPECT_TRUE(wholeFramesInOrder(line.delivered(), sent));
}

} // namespace
} // namespace lanterix
