// SPDX-License-Identifier: MIT
// Guards against a device that misreads frames, outruns its line, dies on bad bytes, steps late.
#include "device_state.h"
#include "line_rate.h"
#include "support/case_name.h"
#include "support/process.h"
#include "support/virtual_device.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace lanterix::device {
namespace {

using test::PrintTo;

// Feeds the bytes to a new decoder one millisecond apart, the first at 1 ms, and applies each
// frame as its third byte completes it. The tables rely on this clock: {5, 9, 20} is complete at 3
// ms. Bytes left over at the end never reach the state.
DeviceState applyAll(const std::vector<std::uint8_t>& bytes)
{
    FrameDecoder decoder;
    DeviceState state;
    double milliseconds = 0;
    for (std::uint8_t byte : bytes) {
        if (const auto frame = decoder.feed(byte, milliseconds += 1))
            state.apply(*frame);
    }
    return state;
}

// address and channel say where the test looks, which need not be where the frame was sent. frames
// counts every complete frame, the malformed ones included.
struct StateCase
{
    const char* name;
    std::vector<std::uint8_t> bytes;
    int address;
    int channel;
    int level;
    int stepTime;
    long long frames;
    long long malformed;
};

class DeviceStateTable : public ::testing::TestWithParam<StateCase>
{
};

TEST_P(DeviceStateTable, FramesSetWhatTheyAddress)
{
    const StateCase& row = GetParam();
    const DeviceState state = applyAll(row.bytes);
    EXPECT_EQ(state.level(row.address, row.channel), row.level);
    // Checked in every row, so a row that sets a level also shows that no moving light was
    // started.
    EXPECT_EQ(state.movingLight(row.address).stepTime, row.stepTime);
    EXPECT_EQ(state.frames(), row.frames);
    EXPECT_EQ(state.malformedFrames(), row.malformed);
}

// The malformed rows expect both counters at 1 and nothing set. AddressNineIsMalformed looks at
// address 8, where a clamped address would have left its 9. PartFrameIsNotCounted sends five
// bytes: the first three set level 99, and the last two neither count nor change it.
INSTANTIATE_TEST_SUITE_P(
    Frames, DeviceStateTable,
    ::testing::Values(StateCase{"ChannelLevel", {1, 3, 200}, 1, 3, 200, 0, 1, 0},
                      StateCase{"LastChannelOfLastAddress", {8, 8, 17}, 8, 8, 17, 0, 1, 0},
                      StateCase{"LaterFrameWins", {2, 1, 5, 2, 1, 6}, 2, 1, 6, 0, 2, 0},
                      StateCase{"MovingLightLeavesLevels", {5, 9, 10}, 5, 1, 0, 10, 1, 0},
                      StateCase{"AddressZeroIsMalformed", {0, 1, 9}, 1, 1, 0, 0, 1, 1},
                      StateCase{"AddressNineIsMalformed", {9, 1, 9}, 8, 1, 0, 0, 1, 1},
                      StateCase{"RegisterZeroIsMalformed", {1, 0, 9}, 1, 1, 0, 0, 1, 1},
                      StateCase{"RegisterTenIsMalformed", {1, 10, 9}, 1, 1, 0, 0, 1, 1},
                      StateCase{"PartFrameIsNotCounted", {1, 4, 99, 1, 4}, 1, 4, 99, 0, 1, 0}),
    test::CaseName{});

// The channel is the number of whole steps since the start, modulo 8, plus 1. At 139 ms, 39 ms
// have passed, one whole step of 20, so channel 2; at 260 ms eight steps have passed and it is
// channel 1 again. 0 stands for no light, which is also the answer for a time before the start.
TEST(MovingLight, StepsAlongTheChannelsAtItsStepTimeAndWraps)
{
    FrameDecoder decoder;
    DeviceState state;
    decoder.feed(3, 0);
    decoder.feed(9, 0);
    // The dereference relies on this being the frame's third byte, the one for which feed returns
    // a frame. Its time counts as the light's start, not the 0 ms of the two bytes before it.
    state.apply(*decoder.feed(20, 100)); // started at 100 ms, 20 ms a step
    EXPECT_EQ(state.movingLightChannel(3, 50), 0);
    EXPECT_EQ(state.movingLightChannel(3, 100), 1);
    EXPECT_EQ(state.movingLightChannel(3, 139), 2);
    EXPECT_EQ(state.movingLightChannel(3, 100 + 8 * 20), 1);
    EXPECT_EQ(state.movingLightChannel(4, 200), 0) << "another address has no light";

    decoder.feed(3, 300);
    decoder.feed(9, 300);
    state.apply(*decoder.feed(0, 300));
    EXPECT_EQ(state.movingLightChannel(3, 400), 0) << "step time 0 stops the light";
}

// next is the time expected from nextStepAt(now); nullopt means that no change is to come.
struct StepCase
{
    const char* name;
    std::vector<std::uint8_t> bytes; // one byte a millisecond, from 1 ms
    double now;
    std::optional<double> next;
};

class NextStepTable : public ::testing::TestWithParam<StepCase>
{
};

// A light changes at its start and then after each step time. With a start at 3 ms and 20 ms a
// step, the changes fall at 3, 23, 43, 63, so 50 gives 63, and 63 itself gives 83, as the answer
// must lie after now. With two lights, address 2's starts at 6 ms with 7 ms a step, and its change
// at 13 comes before address 5's at 23.
TEST_P(NextStepTable, IsTheEarliestChangeOfAnyMovingLight)
{
    EXPECT_EQ(applyAll(GetParam().bytes).nextStepAt(GetParam().now), GetParam().next);
}

// {5, 9, 20} ends at 3 ms: address 5's light starts there, 20 ms a step.
INSTANTIATE_TEST_SUITE_P(
    MovingLights, NextStepTable,
    ::testing::Values(StepCase{"NoLightNeverSteps", {1, 1, 200}, 10, std::nullopt},
                      StepCase{"StoppedLightNeverSteps", {5, 9, 20, 5, 9, 0}, 10, std::nullopt},
                      StepCase{"BeforeItStartsItsStart", {5, 9, 20}, 1, 3},
                      StepCase{"AtItsStartTheFirstStep", {5, 9, 20}, 3, 23},
                      StepCase{"InsideAStepTheNextOne", {5, 9, 20}, 50, 63},
                      StepCase{"AtAStepTheOneAfter", {5, 9, 20}, 63, 83},
                      StepCase{"TheSoonerOfTwoLights", {5, 9, 20, 2, 9, 7}, 7, 13},
                      StepCase{"MalformedFrameStartsNothing", {9, 9, 20}, 1, std::nullopt}),
    test::CaseName{});

TEST(FrameDecoder, RandomFramesAreCountedAndSortedExactly)
{
    // Each frame is made well formed or malformed on purpose, so the count of malformed frames
    // is known without asking the decoder.
    std::mt19937 generator(7);
    std::vector<std::uint8_t> bytes;
    long long malformed = 0;
    for (int frame = 0; frame < 100'000; ++frame) {
        // Both start within the valid ranges, 1 to 8 and 1 to 9. Each case below spoils just one
        // of them, so no frame is counted as malformed twice.
        auto address = static_cast<std::uint8_t>(1 + generator() % 8);
        auto registerNumber = static_cast<std::uint8_t>(1 + generator() % 9);
        switch (generator() % 4) {
        case 0: // an address outside 1 to 8
            // Either 0 or 9 to 255: the remainder is at most 246, so the sum still fits a byte and
            // can't wrap round to a valid address.
            address = static_cast<std::uint8_t>(generator() % 2 == 0 ? 0 : 9 + generator() % 247);
            ++malformed;
            break;
        case 1: // a register outside 1 to 9
            // Likewise 0 or 10 to 255, as the remainder is at most 245.
            registerNumber =
                static_cast<std::uint8_t>(generator() % 2 == 0 ? 0 : 10 + generator() % 246);
            ++malformed;
            break;
        default:
            break;
        }
        bytes.insert(bytes.end(),
                     {address, registerNumber, static_cast<std::uint8_t>(generator())});
    }
    // A last valid frame with a known level. Had the decoder lost or gained a byte at a malformed
    // frame, the grouping in threes would have shifted and this level would not be expected to
    // arrive.
    bytes.insert(bytes.end(), {4, 2, 77});
    const DeviceState state = applyAll(bytes);
    EXPECT_EQ(state.frames(), 100'001);
    EXPECT_EQ(state.malformedFrames(), malformed);
    EXPECT_EQ(state.level(4, 2), 77);
}

// 0 can stand for a refusal because it lies below the lowest accepted rate, 50.
struct BaudCase
{
    const char* name;
    const char* text;
    long expected; // 0: refused
};

class BaudTable : public ::testing::TestWithParam<BaudCase>
{
};

TEST_P(BaudTable, AcceptsOnlyAWholeRateInRange)
{
    const auto parsed = parseBaud(GetParam().text);
    // The two branches keep a refusal apart from a wrong number; in the second, an empty result
    // fails too, since it equals no value.
    if (GetParam().expected == 0)
        EXPECT_FALSE(parsed.has_value());
    else
        EXPECT_EQ(parsed, GetParam().expected);
}

// Both limits are tried from either side: 49 and 50, 4000000 and 4000001. Huge does not fit a
// 64-bit integer, so the parser has to notice the overflow and not use a wrapped or cut-off
// number.
INSTANTIATE_TEST_SUITE_P(
    Rates, BaudTable,
    ::testing::Values(BaudCase{"Common", "9600", 9600}, BaudCase{"Lowest", "50", 50},
                      BaudCase{"Highest", "4000000", 4000000}, BaudCase{"TooLow", "49", 0},
                      BaudCase{"TooHigh", "4000001", 0}, BaudCase{"Empty", "", 0},
                      BaudCase{"Negative", "-9600", 0}, BaudCase{"TrailingLetters", "9600x", 0},
                      BaudCase{"Fraction", "9600.5", 0},
                      BaudCase{"Huge", "99999999999999999999", 0}),
    test::CaseName{});

// message need only occur somewhere in stderr, so a row can give just the part that tells its
// error from others.
struct ArgumentCase
{
    const char* name;
    std::vector<std::string> arguments;
    const char* message;
};

class BadArguments : public ::testing::TestWithParam<ArgumentCase>
{
};

// The device must refuse before it offers a terminal: a caller that reads the first line of stdout
// as the path must not find one there.
TEST_P(BadArguments, GetAMessageAndExitCodeTwo)
{
    std::vector<std::string> command = {LANTERIX_DEVICE};
    command.insert(command.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    const auto result = test::runProcess(command, {});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.err.find(GetParam().message), std::string::npos) << result.err;
    EXPECT_TRUE(result.out.empty()) << "no terminal is offered: " << result.out;
}

// The last two rows put an escape byte into the argument and expect a question mark in its place.
// Sent to a terminal as it is, the sequence would clear the screen instead of showing what was
// typed.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, BadArguments,
    ::testing::Values(ArgumentCase{"UnknownOption", {"--bogus"}, "unknown or incomplete option"},
                      ArgumentCase{"LineWithoutRate", {"--line"}, "unknown or incomplete option"},
                      ArgumentCase{"LineWithBadRate", {"--line", "fast"}, "--line needs a baud"},
                      ArgumentCase{"LineWithZero", {"--print", "--line", "0"}, "--line needs"},
                      ArgumentCase{"UnknownOptionNamedPrintably",
                                   {"--x\x1b[2J"},
                                   "unknown or incomplete option '--x?[2J'"},
                      ArgumentCase{"BadRateNamedPrintably",
                                   {"--line", "96\x1b[2J"},
                                   "not '96?[2J'"}),
    test::CaseName{});

// Help that was asked for is no error: it goes to stdout with exit code 0 and leaves stderr empty,
// the reverse of a bad argument.
TEST(DeviceHelp, SaysWhatItIsAndThatItPrintsTheTerminalForCom1)
{
    const auto result = test::runProcess({LANTERIX_DEVICE, "--help"}, {});
    EXPECT_EQ(result.exitCode, 0);
    for (const char* part : {"usage: lanterix-device", "virtual LED device", "pseudo-terminal",
                             "prints its path", "KORVEL_COM1", "--line BAUD"})
        EXPECT_NE(result.out.find(part), std::string::npos) << part << " not in:\n" << result.out;
    EXPECT_EQ(result.err, "");
}

// The device as a process: bytes written to its terminal, frames read from its stdout.
class DeviceProcess : public ::testing::Test
{
protected:
    // Not done in SetUp because each test passes its own options. Starting the device comes first,
    // as the path to open is known only once it has printed it.
    void open(const std::vector<std::string>& options)
    {
        m_device = std::make_unique<test::VirtualDevice>(LANTERIX_DEVICE, options);
        ASSERT_FALSE(m_device->path().empty());
        // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal, and
        // O_CLOEXEC keeps the descriptor out of programs started later.
        m_port = ::open(m_device->path().c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(m_port, 0);
    }
    // Runs after a failed ASSERT as well, when the port may never have been opened and m_port is
    // still -1. The device itself goes later, with the fixture's members.
    void TearDown() override
    {
        if (m_port >= 0)
            close(m_port);
    }
    void send(const std::vector<std::uint8_t>& bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // A write to a terminal may take fewer bytes than it is offered, so the loop goes on
            // from where the last one stopped.
            const ssize_t count = write(m_port, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(count, 0);
            done += static_cast<std::size_t>(count);
        }
    }

    // A pointer, because constructing a VirtualDevice already starts the process, and the fixture
    // exists before the options are known.
    std::unique_ptr<test::VirtualDevice> m_device;
    int m_port = -1;
};

// Random bytes are mostly malformed frames, and these are printed too, so the number of lines
// follows from the number of bytes alone.
TEST_F(DeviceProcess, PrintsEveryFrameInDecimalAndSurvivesRandomBytes)
{
    open({});
    std::mt19937 generator(11);
    // Small enough that the printed lines fit the pipe while the test is still writing.
    std::vector<std::uint8_t> bytes(6'000);
    for (auto& byte : bytes)
        byte = static_cast<std::uint8_t>(generator());
    // 6000 divides by 3, so these bytes form a frame of their own: 2000 random frames and this one
    // make the 2001 lines expected.
    bytes.insert(bytes.end(), {5, 9, 255});
    send(bytes);
    const auto lines = m_device->frames();
    // An ASSERT, because back() on an empty list would be undefined.
    ASSERT_EQ(lines.size(), 2'001u);
    EXPECT_EQ(lines.back().address, 5);
    EXPECT_EQ(lines.back().registerNumber, 9);
    EXPECT_EQ(lines.back().value, 255);
    EXPECT_EQ(m_device->stop(), 0) << "SIGTERM ends it cleanly";
}

// At 9600 baud and 10 bits a byte, 93 bytes take 93 * 10 / 9.6 = 96.875 ms; half a millisecond is
// allowed off that. Only a lower bound is checked, so a busy machine that makes the device slower
// does not fail the test.
TEST_F(DeviceProcess, LineTakesNoMoreThanATenthOfItsBaudInBytesASecond)
{
    open({"--line", "9600"});
    std::vector<std::uint8_t> bytes;
    // 32 frames are 96 bytes. The first frame is printed after its third byte, which leaves 93 to
    // be timed.
    for (int frame = 0; frame < 32; ++frame)
        bytes.insert(bytes.end(), {1, static_cast<std::uint8_t>(frame % 8 + 1), 0});
    send(bytes);
    const auto lines = m_device->frames();
    ASSERT_EQ(lines.size(), 32u);
    // 93 more bytes after the first frame's last one, at 10 bit times each.
    EXPECT_GE(lines.back().milliseconds - lines.front().milliseconds, 93 * 10 / 9.6 - 0.5);
}

} // namespace
} // namespace lanterix::device
