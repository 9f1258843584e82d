// SPDX-License-Identifier: MIT
// Guards against frames with wrong bytes, order or address, and random patterns that vary.
#include "command_frames.h"
#include "support/case_name.h"
#include "support/recording_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace lanterix {
namespace {

using test::PrintTo;

using test::CallLog;
using test::RecordingPort;
using Bytes = std::vector<std::int16_t>;

// Builds the 24 values one block should send: address 1, channel, level, for channels 1 to 8.
// Levels starting 2, 4 give 1, 1, 2, 1, 2, 4 and so on.
Bytes channelBlock(const std::array<std::int16_t, 8>& levels)
{
    Bytes bytes;
    for (int channel = 1; channel <= 8; ++channel) {
        bytes.push_back(1);
        bytes.push_back(static_cast<std::int16_t>(channel));
        bytes.push_back(levels[static_cast<std::size_t>(channel - 1)]);
    }
    return bytes;
}

// texts[i] is what box i holds and levels[i] the value expected in the frame of channel i + 1.
struct OutputCase
{
    const char* name;
    std::array<std::string, 8> texts;
    std::array<std::int16_t, 8> levels;
};

class OutputBlock : public ::testing::TestWithParam<OutputCase>
{
};

// Comparing the whole sequence also catches a missing or an extra byte. at() throws on an index
// outside 0 to 7, so a wrong box number fails the test instead of reading past the array.
TEST_P(OutputBlock, SendsEightFramesAtAddressOne)
{
    CallLog log;
    RecordingPort port(log);
    const auto& texts = GetParam().texts;
    sendOutputBlock(port, [&](int index) { return texts.at(static_cast<std::size_t>(index)); });
    EXPECT_EQ(port.bytes, channelBlock(GetParam().levels));
}

// Halves go to the even neighbour: 2.5 gives 2, 3.5 gives 4 and 254.5 gives 254. Reading stops at
// the first character that does not fit, so "12abc" gives 12 and "1,9" gives 1, while the blank in
// "1 2" is passed over and gives 12. Values beyond a byte stay as they are up to the 16-bit
// limits, where 40000 becomes 32767 and -40000 becomes -32768; the 7, 8, 9 behind them show that
// the block is still completed.
INSTANTIATE_TEST_SUITE_P(
    Levels, OutputBlock,
    ::testing::Values(
        OutputCase{"AllZero", {"0", "0", "0", "0", "0", "0", "0", "0"}, {0, 0, 0, 0, 0, 0, 0, 0}},
        OutputCase{"RoundingAndNotation",
                   {"2.5", "3.5", "1E2", "&HFF", "", "abc", "12abc", "1 2"},
                   {2, 4, 100, 255, 0, 0, 12, 12}},
        OutputCase{"NoClampToAByte",
                   {"300", "-1", "255", "256", "-0.5", "0.5", "254.5", "1,9"},
                   {300, -1, 255, 256, 0, 0, 254, 1}},
        OutputCase{"OutOfRangeSaturatesAndTheBlockGoesOn",
                   {"40000", "-40000", "1E400", "&HFFFFFFFFFF", "-1E400", "7", "8", "9"},
                   {32767, -32768, 32767, 32767, -32768, 7, 8, 9}}),
    test::CaseName());

// The port and the callback write into the same log, which makes the order between sending and
// reading visible. A version that read all eight boxes first would send the same bytes and fail
// only here.
TEST(OutputBlockOrder, ReadsEachBoxOnlyAfterItsFramesFirstTwoBytes)
{
    CallLog log;
    RecordingPort port(log);
    sendOutputBlock(port, [&](int index) {
        log.push_back("READ " + std::to_string(index));
        return std::string("5");
    });
    CallLog expected;
    for (int channel = 1; channel <= 8; ++channel) {
        expected.push_back("SENDBYTE 1");
        expected.push_back("SENDBYTE " + std::to_string(channel));
        // Boxes count from 0 and channels from 1, so channel 1 takes its level from box 0.
        expected.push_back("READ " + std::to_string(channel - 1));
        expected.push_back("SENDBYTE 5");
    }
    EXPECT_EQ(log, expected);
}

// expected is the whole frame: the address, the fixed 9, then the step time.
struct MovingLightCase
{
    const char* name;
    std::int16_t address;
    std::int16_t stepTime;
    Bytes expected;
};

class MovingLightFrame : public ::testing::TestWithParam<MovingLightCase>
{
};

TEST_P(MovingLightFrame, SendsAddressNineAndStepTime)
{
    CallLog log;
    RecordingPort port(log);
    sendMovingLightFrame(port, GetParam().address, GetParam().stepTime);
    EXPECT_EQ(port.bytes, GetParam().expected);
}

// The values are compared as 16-bit numbers, so 0x80 and 0xFF must arrive as 128 and 255, not as
// negative signed bytes.
INSTANTIATE_TEST_SUITE_P(
    Frames, MovingLightFrame,
    ::testing::Values(MovingLightCase{"AddressFiveShortest", 5, 10, {0x05, 0x09, 0x0A}},
                      MovingLightCase{"AddressOneLongest", 1, 255, {0x01, 0x09, 0xFF}},
                      MovingLightCase{"AddressEight", 8, 128, {0x08, 0x09, 0x80}}),
    test::CaseName());

TEST(RandomBlock, SendsLevelsInRangeAtAddressOne)
{
    CallLog log;
    RecordingPort port(log);
    RandomSource random;
    for (int block = 0; block < 200; ++block)
        sendRandomBlock(port, random);
    // A block is 8 frames of 3 bytes. This has to be an ASSERT, since the loop below reads two
    // places past each index and relies on whole frames.
    ASSERT_EQ(port.bytes.size(), 200u * 24u);
    // Each starts at the opposite end of the range, so the first level in range can replace it.
    std::int16_t lowest = 255;
    std::int16_t highest = 0;
    for (std::size_t index = 0; index < port.bytes.size(); index += 3) {
        EXPECT_EQ(port.bytes[index], 1);
        // index / 3 is the frame's number over all blocks, and the remainder by 8 starts the
        // channels again with each block: index 27 is frame 9, so channel 2.
        EXPECT_EQ(port.bytes[index + 1], static_cast<std::int16_t>(index / 3 % 8 + 1));
        lowest = std::min(lowest, port.bytes[index + 2]);
        highest = std::max(highest, port.bytes[index + 2]);
    }
    EXPECT_GE(lowest, 0);
    EXPECT_LE(highest, 255);
    // 1600 draws spread over the whole range, not a constant or a narrow band.
    EXPECT_LT(lowest, 10);
    EXPECT_GT(highest, 245);
}

// The two sources draw in turn, so a generator shared between them would hand each a different
// part of one succession and the bytes would not agree.
TEST(RandomBlock, EveryStartSendsTheSameSuccession)
{
    CallLog firstLog;
    CallLog secondLog;
    RecordingPort first(firstLog);
    RecordingPort second(secondLog);
    RandomSource firstSource;
    RandomSource secondSource;
    for (int block = 0; block < 50; ++block) {
        sendRandomBlock(first, firstSource);
        sendRandomBlock(second, secondSource);
    }
    EXPECT_EQ(first.bytes, second.bytes);
    // Successive blocks differ: the source moves on and is not restarted per block.
    EXPECT_FALSE(
        std::equal(first.bytes.begin(), first.bytes.begin() + 24, first.bytes.begin() + 24));
}

// The upper bound is exclusive: a draw of exactly 1 fails. ASSERT ends the test at the first bad
// draw instead of reporting up to 100000 of them.
TEST(RandomSourceValues, StayBelowOne)
{
    RandomSource random;
    for (int draw = 0; draw < 100000; ++draw) {
        const float value = random.next();
        ASSERT_GE(value, 0.0f);
        ASSERT_LT(value, 1.0f);
    }
}

TEST(RandomSourceValues, FirstBlocksAreFixedOnEveryStandardLibrary)
{
    // mt19937's default-seeded output is fixed by the C++ standard, so these levels come out of
    // every conforming library; a change here changes every user's pattern.
    CallLog log;
    RecordingPort port(log);
    RandomSource random;
    sendRandomBlock(port, random);
    sendRandomBlock(port, random);
    std::vector<std::int16_t> levels;
    // Every third value from index 2 is a level, which gives 16 from the two blocks. The first
    // eight expected numbers are the first block's, so the list also fixes that the second block
    // carries on from the first.
    for (std::size_t index = 2; index < port.bytes.size(); index += 3)
        levels.push_back(port.bytes[index]);
    EXPECT_EQ(levels, (std::vector<std::int16_t>{208, 35, 231, 213, 32, 247, 233, 56, 161, 79, 25,
                                                 140, 71, 48, 139, 253}));
}

} // namespace
} // namespace lanterix
