// SPDX-License-Identifier: MIT
// Guards against a settings string that sets the wrong rate or framing, and a console check that
// misses the console.
#include "open/platform_probes.h"
#include "line/settings.h"
#include "support/case_name.h"

#include <gtest/gtest.h>

#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace lanterix {
namespace {

using test::PrintTo;

// Pairs a rate as the settings text writes it with the termios constant for it. The two are kept
// apart because a B constant is a code and need not equal the number in its name.
struct RateCase
{
    long baud;
    speed_t speed;
};

// Every rate the parser takes, with the termios constant it must set.
constexpr RateCase rates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000},
};

TEST(LineSettings, EveryAcceptedRateSetsItsSpeedBothWays)
{
    for (const RateCase& rate : rates) {
        // Only the rate changes from one pass to the next: 9600 gives "COM1:9600,N,8,1".
        const std::string text = "COM1:" + std::to_string(rate.baud) + ",N,8,1";
        korvel::Settings settings;
        // A refused text must end the test here, or the checks below would judge a Settings that
        // the parser did not fill.
        ASSERT_TRUE(korvel::parseSettings(text.c_str(), settings)) << text;
        EXPECT_EQ(settings.baud, rate.baud);
        // The zeroed termios holds none of the speeds in the table, so a match below can only come
        // from lineSettings.
        const termios options = korvel::lineSettings(termios{}, settings);
        EXPECT_EQ(cfgetospeed(&options), rate.speed) << text;
        EXPECT_EQ(cfgetispeed(&options), rate.speed) << text;
    }
}

struct FramingCase
{
    const char* name;
    const char* text;
    int port;
    // Compared after masking with CSIZE, so it must be one CS constant and nothing else.
    tcflag_t size;
    tcflag_t parity; // PARENB and PARODD as they must be
    bool twoStopBits;
    // Start bit, data bits, parity bit if there is one, and stop bits: 8,N,1 is 1+8+0+1 = 10 and
    // 8,E,2 is 1+8+1+2 = 12.
    int bitsPerCharacter;
};

class Framing : public ::testing::TestWithParam<FramingCase>
{
};

TEST_P(Framing, SetsSizeParityAndStopBitsInRawModeWithoutFlowControl)
{
    const FramingCase& row = GetParam();
    korvel::Settings settings;
    ASSERT_TRUE(korvel::parseSettings(row.text, settings));
    EXPECT_EQ(settings.port, row.port);
    EXPECT_EQ(korvel::bitsPerCharacter(settings), row.bitsPerCharacter);

    // Start from a cooked terminal with every bit the port must clear set.
    termios cooked{};
    cooked.c_iflag = ICRNL | IXON | IXOFF | IXANY | ISTRIP;
    cooked.c_oflag = OPOST | ONLCR;
    cooked.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
    // PARODD, CSTOPB and CRTSCTS start set, so code that merely adds flags fails: an even row
    // would keep PARODD and a one-stop row CSTOPB.
    cooked.c_cflag = CS7 | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL;
    const termios options = korvel::lineSettings(cooked, settings);
    EXPECT_EQ(options.c_cflag & CSIZE, row.size);
    EXPECT_EQ(options.c_cflag & (PARENB | PARODD), row.parity);
    EXPECT_EQ((options.c_cflag & CSTOPB) != 0, row.twoStopBits);
    // Neither flag is in the cooked start value, so lineSettings has to add both: CREAD turns the
    // receiver on, CLOCAL ignores the modem control lines.
    EXPECT_EQ(options.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
    EXPECT_EQ(options.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(options.c_cflag & HUPCL, tcflag_t(HUPCL)) << "bits the settings do not name stay";
    // Left on, these would change binary input: ICRNL turns 0D into 0A, ISTRIP cuts the eighth
    // bit, and IXON swallows 11 and 13.
    EXPECT_EQ(options.c_iflag & (IXON | IXOFF | IXANY | ICRNL | ISTRIP), 0u);
    EXPECT_EQ(options.c_oflag & OPOST, 0u) << "output processing would turn 0A into 0D 0A";
    EXPECT_EQ(options.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, Framing,
    ::testing::Values(
        FramingCase{"Panel", "COM1:9600,N,8,1", 1, CS8, 0, false, 10},
        FramingCase{"EvenSevenTwo", "COM2:19200,E,7,2", 2, CS7, PARENB, true, 11},
        FramingCase{"OddLowerCase", "com3:115200,o,8,1", 3, CS8, PARENB | PARODD, false, 11},
        FramingCase{"NoneSevenOne", "COM4:9600,n,7,1", 4, CS7, 0, false, 9},
        FramingCase{"EvenEightTwo", "COM255:9600,e,8,2", 255, CS8, PARENB, true, 12},
        FramingCase{"OddSevenTwo", "Com9:300,O,7,2", 9, CS7, PARENB | PARODD, true, 11}),
    test::CaseName());

struct ConsoleCase
{
    // Also ends the name of the fake sysfs directory, so it must be fit for a path and unique
    // among the rows.
    const char* name;
    const char* active; // the content of class/tty/console/active; nullptr: no such file
    unsigned major;
    unsigned minor;
    bool console;
};

class ActiveConsole : public ::testing::TestWithParam<ConsoleCase>
{
protected:
    // A fake sysfs with ttyS0 (4:64), ttyS1 (4:65) and tty0 (4:0).
    void SetUp() override
    {
        // The process id and the row's name keep test processes that run at the same time out of
        // each other's trees.
        root = std::filesystem::temp_directory_path() /
               ("korvel-sysfs-" + std::to_string(getpid()) + "-" + GetParam().name);
        for (const auto& [name, numbers] :
             {std::pair{"ttyS0", "4:64"}, std::pair{"ttyS1", "4:65"}, std::pair{"tty0", "4:0"}}) {
            std::filesystem::create_directories(root / "class/tty" / name);
            // Same form as sysfs: major, colon, minor, newline.
            std::ofstream(root / "class/tty" / name / "dev") << numbers << "\n";
        }
        // Made for every row, so that NoConsoleFile lacks the file alone and not its directory
        // too.
        std::filesystem::create_directories(root / "class/tty/console");
        if (GetParam().active != nullptr)
            std::ofstream(root / "class/tty/console/active") << GetParam().active;
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    // Handed to isActiveConsole as its sysfs root, so the answer depends on this tree and not on
    // the machine's own console.
    std::filesystem::path root;
};

TEST_P(ActiveConsole, IsFoundByItsDeviceNumber)
{
    const ConsoleCase& row = GetParam();
    EXPECT_EQ(korvel::platform::isActiveConsole(makedev(row.major, row.minor), root.c_str()),
              row.console);
}

// SecondOfTwoConsoles needs the whole list read, not just its first name. ttyS7 has no dev file
// here, so 4:71 must give false even though the name is listed. From class/tty, "../../etc" leads
// to etc under the root, which SetUp does not make.
INSTANTIATE_TEST_SUITE_P(
    Trees, ActiveConsole,
    ::testing::Values(ConsoleCase{"SerialConsole", "ttyS0\n", 4, 64, true},
                      ConsoleCase{"OtherSerialPort", "ttyS0\n", 4, 65, false},
                      ConsoleCase{"SecondOfTwoConsoles", "tty0 ttyS1\n", 4, 65, true},
                      ConsoleCase{"VirtualConsoleOnly", "tty0\n", 4, 64, false},
                      ConsoleCase{"NoConsoleFile", nullptr, 4, 64, false},
                      ConsoleCase{"ConsoleWithoutDevFile", "ttyS7\n", 4, 71, false},
                      ConsoleCase{"NameThatClimbsOut", "../../etc\n", 4, 64, false}),
    test::CaseName());

struct TerminalNumberCase
{
    const char* name;
    // The minor's low eight bits come first, the major starts at bit 8 and the rest of the minor
    // at bit 20. HighMinor splits 0x12C into 0x2C and 0x1 << 20, which with major 136 makes
    // 0x10882C.
    unsigned long ttyNumber;
    unsigned major;
    unsigned minor;
    bool same;
};

class TerminalNumber : public ::testing::TestWithParam<TerminalNumberCase>
{
};

TEST_P(TerminalNumber, DecodesTheKernelsEncoding)
{
    const TerminalNumberCase& row = GetParam();
    EXPECT_EQ(korvel::platform::sameTerminal(row.ttyNumber, makedev(row.major, row.minor)),
              row.same);
}

// NoTerminal expects false although both sides are zero: a terminal number of 0 means that the
// process has no terminal, so it must not match device 0:0.
INSTANTIATE_TEST_SUITE_P(
    Numbers, TerminalNumber,
    ::testing::Values(TerminalNumberCase{"SerialPort", (4u << 8) | 64u, 4, 64, true},
                      TerminalNumberCase{"PseudoTerminalThree", (136u << 8) | 3u, 136, 3, true},
                      TerminalNumberCase{"HighMinor", (136u << 8) | 0x2Cu | (0x1u << 20), 136,
                                         0x12C, true},
                      TerminalNumberCase{"OtherMinor", (136u << 8) | 4u, 136, 3, false},
                      TerminalNumberCase{"NoTerminal", 0, 0, 0, false}),
    test::CaseName());

} // namespace
} // namespace lanterix
