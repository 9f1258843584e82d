// Guards against a serial library that corrupts the line, shares a port or hangs on a stall.
#include "korvel.h"
#include "support/case_name.h"
#include "support/process.h"
#include "support/pseudo_terminal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace lanterix {
namespace {

using testing::PrintTo;
using testing::PseudoTerminal;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// COM1 is a fresh pseudo-terminal for every test.
class KorvelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(line.isOpen());
        setenv("KORVEL_COM1", line.slavePath().c_str(), 1);
    }
    void TearDown() override
    {
        CLOSECOM();
        unsetenv("KORVEL_COM1");
        unsetenv("KORVEL_COM2");
    }

    PseudoTerminal line;
};

struct ByteCase
{
    const char* name;
    std::vector<std::int16_t> values;
    std::vector<unsigned char> expected;
};

class SentBytes : public KorvelTest, public ::testing::WithParamInterface<ByteCase>
{
};

TEST_P(SentBytes, ArriveInCallOrderAsTheirLowByte)
{
    ASSERT_NE(OPENCOM("COM1:9600,N,8,1"), 0);
    for (std::int16_t value : GetParam().values)
        SENDBYTE(value);
    EXPECT_EQ(line.read(GetParam().expected.size() + 1, 300ms), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Values, SentBytes,
                         ::testing::Values(ByteCase{"Frame", {5, 9, 10}, {0x05, 0x09, 0x0A}},
                                           ByteCase{"LineFeedAndCarriageReturnPassRaw",
                                                    {0x0A, 0x0D, 0x11, 0x13, 0x7F, 0x03, 0x00},
                                                    {0x0A, 0x0D, 0x11, 0x13, 0x7F, 0x03, 0x00}},
                                           ByteCase{"OutOfByteRange",
                                                    {300, -1, 256, -32768, 32767, 255},
                                                    {0x2C, 0xFF, 0x00, 0x00, 0xFF, 0xFF}}),
                         testing::CaseName());

struct SettingsCase
{
    const char* name;
    const char* settings;
    speed_t speed;
    bool twoStopBits;
};

class PortSettings : public KorvelTest, public ::testing::WithParamInterface<SettingsCase>
{
};

TEST_P(PortSettings, PutTheLineInRawModeWithTheGivenFraming)
{
    ASSERT_NE(OPENCOM(GetParam().settings), 0);
    termios options{};
    ASSERT_EQ(tcgetattr(line.slave(), &options), 0);
    EXPECT_EQ(cfgetospeed(&options), GetParam().speed);
    // A pseudo-terminal always reports CS8 without parity, so only the panel's own framing
    // can be checked for its size and parity here.
    EXPECT_EQ(options.c_cflag & CSIZE, CS8);
    EXPECT_EQ(options.c_cflag & PARENB, 0u);
    EXPECT_EQ((options.c_cflag & CSTOPB) != 0, GetParam().twoStopBits);
    EXPECT_NE(options.c_cflag & CLOCAL, 0u);
    EXPECT_EQ(options.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(options.c_iflag & (IXON | IXOFF), 0u);
    EXPECT_EQ(options.c_oflag & OPOST, 0u) << "output processing would turn 0A into 0D 0A";
    EXPECT_EQ(options.c_lflag & (ICANON | ECHO | ISIG), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Framings, PortSettings,
    ::testing::Values(SettingsCase{"Panel", "COM1:9600,N,8,1", B9600, false},
                      SettingsCase{"EvenSevenTwo", "COM1:19200,E,7,2", B19200, true},
                      SettingsCase{"OddLowerCase", "com1:115200,o,8,1", B115200, false}),
    testing::CaseName());

struct MalformedCase
{
    const char* name;
    std::string settings;
};

class MalformedSettings : public KorvelTest, public ::testing::WithParamInterface<MalformedCase>
{
};

TEST_P(MalformedSettings, FailTheOpenAndCloseTheOpenPort)
{
    ASSERT_NE(OPENCOM("COM1:9600,N,8,1"), 0);
    EXPECT_EQ(OPENCOM(GetParam().settings.c_str()), 0);
    SENDBYTE(0x55);
    EXPECT_TRUE(line.read(1, 50ms).empty()) << "the earlier port should have been closed";
}

INSTANTIATE_TEST_SUITE_P(
    Strings, MalformedSettings,
    ::testing::Values(MalformedCase{"Empty", ""}, MalformedCase{"NameOnly", "COM1"},
                      MalformedCase{"NoBaud", "COM1:"}, MalformedCase{"BaudOnly", "COM1:9600"},
                      MalformedCase{"NoStopBits", "COM1:9600,N,8"},
                      MalformedCase{"TrailingComma", "COM1:9600,N,8,1,"},
                      MalformedCase{"LeadingBlank", " COM1:9600,N,8,1"},
                      MalformedCase{"TrailingBlank", "COM1:9600,N,8,1 "},
                      MalformedCase{"UnknownParity", "COM1:9600,X,8,1"},
                      MalformedCase{"NonStandardBaud", "COM1:9601,N,8,1"},
                      MalformedCase{"ZeroBaud", "COM1:0,N,8,1"},
                      MalformedCase{"LeadingZeroBaud", "COM1:09600,N,8,1"},
                      MalformedCase{"NegativeBaud", "COM1:-9600,N,8,1"},
                      MalformedCase{"HugeBaud", "COM1:99999999999999999999999,N,8,1"},
                      MalformedCase{"NineDataBits", "COM1:9600,N,9,1"},
                      MalformedCase{"ThreeStopBits", "COM1:9600,N,8,3"},
                      MalformedCase{"PortZero", "COM0:9600,N,8,1"},
                      MalformedCase{"PortLeadingZero", "COM01:9600,N,8,1"},
                      MalformedCase{"PortTooHigh", "COM256:9600,N,8,1"},
                      MalformedCase{"NotACom", "LPT1:9600,N,8,1"},
                      MalformedCase{"OverLong", "COM1:9600,N,8,1" + std::string(100, ' ')}),
    testing::CaseName());

TEST_F(KorvelTest, NullSettingsFailTheOpen)
{
    EXPECT_EQ(OPENCOM(nullptr), 0);
}

TEST_F(KorvelTest, CallsWithoutAnOpenPortAreHarmless)
{
    CLOSECOM();
    CLOSECOM();
    SENDBYTE(1);
    DTR(1);
    DTR(0);
    TIMEINIT();
    TIMEINIT();
    TIMEOUTS(300);
    EXPECT_TRUE(line.read(1, 30ms).empty());
}

TEST_F(KorvelTest, PortReopensAfterItsOwnClose)
{
    for (int round = 0; round < 3; ++round) {
        ASSERT_NE(OPENCOM("COM1:9600,N,8,1"), 0) << "round " << round;
        DTR(1); // a pseudo-terminal has no DTR: ignored
        SENDBYTE(static_cast<std::int16_t>(round));
        EXPECT_EQ(line.read(1, 300ms),
                  std::vector<unsigned char>{static_cast<unsigned char>(round)});
        CLOSECOM();
    }
}

TEST_F(KorvelTest, PortHeldByThisProgramIsRefusedToAnother)
{
    ASSERT_NE(OPENCOM("COM1:9600,N,8,1"), 0);
    const auto openElsewhere = [this] {
        return testing::runProcess({KORVEL_OPEN_PROBE}, {{"KORVEL_COM1", line.slavePath()}})
            .exitCode;
    };
    EXPECT_EQ(openElsewhere(), 1) << "two writers would interleave their frames";
    CLOSECOM();
    EXPECT_EQ(openElsewhere(), 0) << "a closed port is free again";
}

TEST_F(KorvelTest, PlainFileIsRefusedAndLeftUnchanged)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "korvel-plain-XXXXXX").string();
    char* path = pattern.data();
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string content = "keep me\n";
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    setenv("KORVEL_COM2", path, 1);
    EXPECT_EQ(OPENCOM("COM2:9600,N,8,1"), 0);
    SENDBYTE(0x41);
    std::ifstream file(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), content);
    unlink(path);
}

TEST_F(KorvelTest, MissingDeviceFailsTheOpen)
{
    setenv("KORVEL_COM2", "/dev/korvel-no-such-device", 1);
    EXPECT_EQ(OPENCOM("COM2:9600,N,8,1"), 0);
}

TEST_F(KorvelTest, LineThatGoesAwayClosesThePortPromptly)
{
    ASSERT_NE(OPENCOM("COM1:9600,N,8,1"), 0);
    SENDBYTE(1);
    line.closeMaster();
    const auto start = Clock::now();
    for (int byte = 0; byte < 100; ++byte)
        SENDBYTE(static_cast<std::int16_t>(byte));
    EXPECT_LT(secondsSince(start), 0.3) << "an unplugged line must not hold the window";

    PseudoTerminal replacement;
    ASSERT_TRUE(replacement.isOpen());
    setenv("KORVEL_COM1", replacement.slavePath().c_str(), 1);
    ASSERT_NE(OPENCOM("COM1:9600,N,8,1"), 0);
    SENDBYTE(0x42);
    EXPECT_EQ(replacement.read(1, 300ms), std::vector<unsigned char>{0x42});
}

TEST_F(KorvelTest, StalledReaderCostsAtMostOneTimeoutThenTheLineMovesAgain)
{
    // At 2 Mbaud the pseudo-terminal's buffer fills in a fraction of a second.
    ASSERT_NE(OPENCOM("COM1:2000000,N,8,1"), 0);
    TIMEOUTS(50);
    double longest = 0;
    const auto start = Clock::now();
    for (int byte = 0; byte < 100000; ++byte) {
        const auto before = Clock::now();
        SENDBYTE(0x33);
        longest = std::max(longest, secondsSince(before));
    }
    EXPECT_LT(longest, 0.05 + 0.1);
    EXPECT_LT(secondsSince(start), 3.0) << "each dropped byte must not wait out a time-out";

    EXPECT_GT(line.drain(), 0u);
    SENDBYTE(0x44);
    const auto after = line.read(1, 300ms);
    ASSERT_EQ(after.size(), 1u) << "a line that moves again takes bytes again";
    EXPECT_EQ(after[0], 0x44);
}

TEST_F(KorvelTest, BurstIsPacedToTheLine)
{
    ASSERT_NE(OPENCOM("COM1:9600,N,8,1"), 0);
    std::atomic<bool> done{false};
    std::size_t received = 0;
    std::thread reader([&] {
        while (!done)
            received += line.read(4096, 20ms).size();
        received += line.read(4096, 50ms).size();
    });
    const auto start = Clock::now();
    for (int byte = 0; byte < 480; ++byte)
        SENDBYTE(static_cast<std::int16_t>(byte));
    const double handOver = secondsSince(start);
    done = true;
    reader.join();
    // 480 bytes fill the line for 0.5 s; only a short queue may run ahead of it.
    EXPECT_GT(handOver, 0.4);
    EXPECT_LT(handOver, 1.5);
    EXPECT_EQ(received, 480u);
}

} // namespace
} // namespace lanterix
