// SPDX-License-Identifier: MIT
// Guards against the built panel sending wrong, partial or misdirected frames to a device.
#include "command_frames.h"
#include "support/process.h"
#include "support/recording_port.h"
#include "support/virtual_device.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace lanterix {
namespace {

struct Frame
{
    int address = 0;
    int registerNumber = 0;
    int value = 0;
    bool operator==(const Frame&) const = default;
};

void PrintTo(const Frame& frame, std::ostream* stream)
{
    *stream << "(" << frame.address << " " << frame.registerNumber << " " << frame.value << ")";
}

using Frames = std::vector<Frame>;

Frames outputBlock(const std::array<int, 8>& levels)
{
    Frames frames;
    for (int channel = 1; channel <= 8; ++channel)
        frames.push_back({1, channel, levels[static_cast<std::size_t>(channel - 1)]});
    return frames;
}

// The succession of random blocks the panel sends from its start, frame by frame.
Frames randomFrames(int blocks)
{
    test::CallLog log;
    test::RecordingPort port(log);
    RandomSource random;
    for (int block = 0; block < blocks; ++block)
        sendRandomBlock(port, random);
    Frames frames;
    for (std::size_t index = 0; index + 2 < port.bytes.size(); index += 3)
        frames.push_back({port.bytes[index], port.bytes[index + 1], port.bytes[index + 2] & 0xFF});
    return frames;
}

// A virtual device at 9600 baud, decoding what arrives.
class Device
{
public:
    const std::string& path() const { return m_device.path(); }

    // Waits until the line has been quiet for a while, then decodes everything so far.
    Frames frames()
    {
        Frames decoded;
        for (const test::PrintedFrame& frame : m_device.frames())
            decoded.push_back({frame.address, frame.registerNumber, frame.value});
        return decoded;
    }

private:
    test::VirtualDevice m_device{LANTERIX_DEVICE, {"--line", "9600"}};
};

class EndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(first.path().empty()) << "the first device gave no terminal";
        ASSERT_FALSE(second.path().empty()) << "the second device gave no terminal";
    }

    // Runs the real panel, worked by the driver's script, on COM1 and COM2 at the two devices.
    // COM3 and COM4 name a port that does not exist: neither the shell's variable nor this
    // machine's table can lead one to a device.
    test::ProcessResult runPanel(const std::string& script, const std::string& com1 = {})
    {
        std::string sanitizerOptions = "verify_asan_link_order=0";
        if (const char* options = std::getenv("ASAN_OPTIONS"))
            sanitizerOptions = std::string(options) + ":" + sanitizerOptions;
        return test::runProcess(
            {LANTERIX_PANEL},
            {{"QT_QPA_PLATFORM", "offscreen"},
             {"LD_PRELOAD", PANEL_DRIVER},
             {"ASAN_OPTIONS", sanitizerOptions},
             // Empty, and so unset, unless a sanitizer hides the panel's RUNPATH from dlopen.
             {"LD_LIBRARY_PATH", SANITIZED_LIBRARY_PATH},
             {"LANTERIX_DRIVER_SCRIPT", script},
             {"KORVEL_COM1", com1.empty() ? first.path() : com1},
             {"KORVEL_COM2", second.path()},
             {"KORVEL_COM3", "/dev/lanterix-no-such-port"},
             {"KORVEL_COM4", "/dev/lanterix-no-such-port"}});
    }

    static void expectCleanRun(const test::ProcessResult& run)
    {
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("driver: done"), std::string::npos) << run.out;
    }

    Device first;
    Device second;
};

TEST_F(EndToEnd, OutputBlockCarriesTheTypedLevelsByTheTextRule)
{
    const auto run = runPanel("type Text1(0) 1;type Text1(1) 2.5;type Text1(2) 3.5;"
                              "type Text1(3) 1E2;type Text1(4) &HFF;type Text1(5) 300;"
                              "type Text1(6) -1;type Text1(7) abc;click Ausgabe;close");
    expectCleanRun(run);
    // 300 and -1 reach the line as their low bytes.
    EXPECT_EQ(first.frames(), outputBlock({1, 2, 4, 100, 255, 44, 255, 0}));
    EXPECT_TRUE(second.frames().empty());
}

TEST_F(EndToEnd, MovingLightGoesToTheChosenAddressWithTheScrollBarsStepTime)
{
    const auto run = runPanel("click Option1(4);click Lauflicht;"
                              "key HScroll1 Right;key HScroll1 Right;key HScroll1 PageDown;"
                              "click Lauflicht;click Ausgabe;close");
    expectCleanRun(run);
    Frames expected = {{5, 9, 10}, {5, 9, 22}};
    const Frames zeros = outputBlock({});
    expected.insert(expected.end(), zeros.begin(), zeros.end()); // still address 1
    EXPECT_EQ(first.frames(), expected);
}

TEST_F(EndToEnd, RandomPatternSendsWholeBlocksAndStopsWhenSwitchedOff)
{
    const auto run = runPanel("click Command7;wait 600;click Command8;wait 300;"
                              "type Text1(0) 7;click Ausgabe;close");
    expectCleanRun(run);
    const Frames frames = first.frames();
    ASSERT_GE(frames.size(), 8u * 3 + 8) << "fewer than three random blocks went out";
    ASSERT_EQ(frames.size() % 8, 0u) << "a block was cut short";
    const std::size_t randomCount = frames.size() - 8;
    // Off means off: after the output block there is nothing, and before it only the
    // random succession from its start, block after whole block.
    EXPECT_EQ(Frames(frames.begin(), frames.begin() + static_cast<long>(randomCount)),
              randomFrames(static_cast<int>(randomCount / 8)));
    EXPECT_EQ(Frames(frames.end() - 8, frames.end()), outputBlock({7, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(EndToEnd, PortButtonsMoveTheFramesToTheirPort)
{
    const auto run = runPanel("type Text1(0) 11;click Ausgabe;"
                              "click CommandCOM2;type Text1(0) 22;click Ausgabe;"
                              "click CommandCOM3;ok;type Text1(0) 33;click Ausgabe;"
                              "click CommandCOM1;type Text1(0) 44;click Ausgabe;close");
    expectCleanRun(run);
    EXPECT_NE(run.out.find("driver: message \"COM Interface Error\" while the window is shown"),
              std::string::npos)
        << run.out;
    Frames onFirst = outputBlock({11, 0, 0, 0, 0, 0, 0, 0});
    const Frames back = outputBlock({44, 0, 0, 0, 0, 0, 0, 0});
    onFirst.insert(onFirst.end(), back.begin(), back.end());
    EXPECT_EQ(first.frames(), onFirst);
    EXPECT_EQ(second.frames(), outputBlock({22, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(EndToEnd, StartWithoutPortReportsFirstAndThenWorksOnAnotherPort)
{
    const auto run =
        runPanel("ok;type Text1(0) 5;click Ausgabe;click CommandCOM2;click Ausgabe;close",
                 "/dev/lanterix-no-such-port");
    expectCleanRun(run);
    EXPECT_NE(run.out.find("driver: message \"COM Interface Error\" while the window is not yet "
                           "shown"),
              std::string::npos)
        << run.out;
    EXPECT_TRUE(first.frames().empty());
    EXPECT_EQ(second.frames(), outputBlock({5, 0, 0, 0, 0, 0, 0, 0}));
}

// Every operation by keys alone, from the focus the panel starts with, with the frames at the
// devices to show that each key reached its operation. Option buttons share one tab stop, the
// one selected, as on the desktop the panel was designed for.
TEST_F(EndToEnd, KeyboardAloneReachesEveryOperation)
{
    const std::string tab = "press Tab;";
    const std::string back = "press Shift+Tab;";
    std::string script = "focus CommandCOM1;" + tab + "focus CommandCOM2;press Return;";
    script += tab + tab + tab + "focus HScroll1;" + tab + "focus Lauflicht;press Space;";
    script += back + back + back + back + back + "focus CommandCOM1;press Enter;";
    script += tab + tab + tab + tab + "focus HScroll1;press Right;press Right;press PgDown;";
    script += tab + tab + tab + tab + "focus Option1(0);";
    script += "press Right;press Right;press Right;press Right;focus Option1(4);";
    script += back + back + back + "focus Lauflicht;press Return;";
    script += tab + "focus Command7;press Space;wait 400;" + tab + "focus Command8;press Enter;";
    script +=
        "wait 300;" + tab + "focus Option1(4);" + tab + "focus Text1(0);text 7;" + tab + "text 8;";
    for (int box = 2; box < 8; ++box)
        script += tab;
    script += "focus Text1(7);" + tab + "focus Ausgabe;press Return;press Ctrl+Q";

    const auto run = runPanel(script);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(second.frames(), (Frames{{1, 9, 10}}));
    const Frames frames = first.frames();
    ASSERT_GE(frames.size(), 1u + 8 * 3 + 8) << "fewer than three random blocks went out";
    EXPECT_EQ(frames.front(), (Frame{5, 9, 22}));
    const std::size_t randomCount = frames.size() - 1 - 8;
    ASSERT_EQ(randomCount % 8, 0u) << "a block was cut short";
    EXPECT_EQ(Frames(frames.begin() + 1, frames.end() - 8),
              randomFrames(static_cast<int>(randomCount / 8)));
    EXPECT_EQ(Frames(frames.end() - 8, frames.end()), outputBlock({7, 8, 0, 0, 0, 0, 0, 0}));
}

} // namespace
} // namespace lanterix
