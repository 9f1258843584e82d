// SPDX-License-Identifier: MIT
// Guards against a panel that a session's signal or a lost display ends inside a frame.
#include "support/case_name.h"
#include "support/process.h"
#include "support/virtual_device.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lanterix {
namespace {

using namespace std::chrono_literals;
using test::PrintTo;
using Environment = std::vector<std::pair<std::string, std::string>>;

constexpr int framesPerBlock = 8;

std::string sanitizerOptions()
{
    std::string options = "verify_asan_link_order=0";
    if (const char* inherited = std::getenv("ASAN_OPTIONS"))
        options = std::string(inherited) + ":" + options;
    return options;
}
// What the next program sends: on an address random never uses, so that a device out of step
// cannot show them whole.
constexpr std::array<std::array<unsigned char, 3>, 3> knownFrames{
    {{2, 1, 11}, {2, 2, 22}, {2, 3, 33}}};

// Runs the real panel, its random pattern on from the start, on a virtual device at 9600 baud.
class PanelEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_device.path().empty()) << "the device gave no terminal";
    }

    std::unique_ptr<test::ChildProcess> startPanel(const std::string& script,
                                                   Environment extra = {})
    {
        Environment environment{{"QT_QPA_PLATFORM", "offscreen"},
                                {"DISPLAY", ""},
                                {"WAYLAND_DISPLAY", ""},
                                {"LD_PRELOAD", PANEL_DRIVER},
                                {"ASAN_OPTIONS", sanitizerOptions()},
                                {"LD_LIBRARY_PATH", SANITIZED_LIBRARY_PATH},
                                {"LANTERIX_DRIVER_SCRIPT", script},
                                {"KORVEL_COM1", m_device.path()},
                                {"KORVEL_COM2", ""},
                                {"KORVEL_COM3", ""},
                                {"KORVEL_COM4", ""}};
        environment.insert(environment.end(), extra.begin(), extra.end());
        return std::make_unique<test::ChildProcess>(std::vector<std::string>{LANTERIX_PANEL},
                                                    environment);
    }

    // Returns once the device has decoded two whole blocks and then framesIntoBlock frames.
    void waitIntoRandom(int framesIntoBlock)
    {
        for (int count = 0; count < 2 * framesPerBlock + framesIntoBlock; ++count)
            ASSERT_TRUE(m_device.nextFrame(10s)) << "random sent too little";
    }

    // Another program's three frames, straight onto the terminal the panel had open.
    void sendKnownFrames()
    {
        const int line = open(m_device.path().c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(line, 0) << m_device.path();
        std::vector<unsigned char> bytes;
        for (const auto& frame : knownFrames)
            bytes.insert(bytes.end(), frame.begin(), frame.end());
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t count = write(line, bytes.data() + done, bytes.size() - done);
            if (count < 0 && errno == EINTR)
                continue;
            ASSERT_GT(count, 0) << "the terminal took no byte";
            done += static_cast<std::size_t>(count);
        }
        close(line);
    }

    // Every byte since the device started counts in threes: whatever the panel still sent is
    // whole frames, and the known frames come out as they were sent.
    void expectInStep()
    {
        std::vector<test::PrintedFrame> frames;
        const auto isLastKnown = [](const test::PrintedFrame& frame) {
            return frame.address == 2 && frame.registerNumber == 3 && frame.value == 33;
        };
        while (frames.empty() || !isLastKnown(frames.back())) {
            const std::optional<test::PrintedFrame> frame = m_device.nextFrame(10s);
            ASSERT_TRUE(frame) << "the known frames never came out whole: the device is out of "
                                  "step";
            frames.push_back(*frame);
        }
        ASSERT_GE(frames.size(), knownFrames.size());
        const std::size_t first = frames.size() - knownFrames.size();
        for (std::size_t index = 0; index < knownFrames.size(); ++index) {
            EXPECT_EQ(frames[first + index].address, knownFrames[index][0]);
            EXPECT_EQ(frames[first + index].registerNumber, knownFrames[index][1]);
            EXPECT_EQ(frames[first + index].value, knownFrames[index][2]);
        }
        for (std::size_t index = 0; index < first; ++index) {
            EXPECT_EQ(frames[index].address, 1) << "frame " << index << " is not random's";
            EXPECT_GE(frames[index].registerNumber, 1);
            EXPECT_LE(frames[index].registerNumber, framesPerBlock);
        }
    }

    test::VirtualDevice m_device{LANTERIX_DEVICE, {"--line", "9600"}};
};

const std::string randomScript = "click Command7;wait 15000";

struct SignalCase
{
    const char* name;
    int signalNumber;
};

class PanelEndBySignal : public PanelEnd, public ::testing::WithParamInterface<SignalCase>
{
};

// One panel after another on the same device, the signal a frame later into the block each
// time: a panel that dies unclosed cuts a frame at most moments, and the device stays out of
// step for every panel after it.
TEST_P(PanelEndBySignal, ClosesAsCtrlQAtEveryMomentOfABlockAndEndsByTheSignal)
{
    const SignalCase& row = GetParam();
    for (int framesIntoBlock = 0; framesIntoBlock < framesPerBlock; ++framesIntoBlock) {
        SCOPED_TRACE("the signal " + std::to_string(framesIntoBlock) +
                     " frames into a block at the device");
        const auto panel = startPanel(randomScript);
        waitIntoRandom(framesIntoBlock);
        EXPECT_EQ(panel->endWith(row.signalNumber), 128 + row.signalNumber)
            << "the panel did not end by the signal after its close";
        sendKnownFrames();
        expectInStep();
        if (HasFatalFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(DuringRandom, PanelEndBySignal,
                         ::testing::Values(SignalCase{"Terminate", SIGTERM},
                                           SignalCase{"HangUp", SIGHUP},
                                           SignalCase{"Interrupt", SIGINT}),
                         test::CaseName());

// nohup: a panel started with SIGHUP ignored outlives its terminal, and still ends in step.
TEST_F(PanelEnd, HangUpIgnoredAtStartStaysIgnored)
{
    struct sigaction ignore
    {
    };
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous
    {
    };
    sigaction(SIGHUP, &ignore, &previous);
    const auto panel = startPanel(randomScript);
    sigaction(SIGHUP, &previous, nullptr);
    waitIntoRandom(3);
    // A standard signal of a lower number is taken first: were SIGHUP answered, it would end
    // the panel.
    kill(panel->pid(), SIGHUP);
    EXPECT_EQ(panel->endWith(SIGTERM), 128 + SIGTERM);
    sendKnownFrames();
    expectInStep();
}

TEST_F(PanelEnd, SignalDuringTheStartsMessageBoxEndsWithoutAnAnswer)
{
    const auto panel =
        startPanel("message;wait 15000", {{"KORVEL_COM1", "/dev/lanterix-no-such-port"}});
    const std::optional<std::string> report = panel->readLine(20s);
    ASSERT_TRUE(report);
    ASSERT_EQ(*report, "driver: message \"COM Interface Error\" while the window is not yet shown");
    EXPECT_EQ(panel->endWith(SIGTERM), 128 + SIGTERM)
        << "the box waited for an answer, or the window opened after the signal";
}

// Qt's xcb platform ends the program with exit(1) when the X server goes away.
TEST_F(PanelEnd, LostDisplayEndsInStep)
{
    const char* server = "/usr/bin/Xvfb";
    if (access(server, X_OK) != 0)
        GTEST_SKIP() << "no Xvfb";
    test::ChildProcess display({server, "-displayfd", "1", "-nolisten", "tcp"}, {});
    const std::optional<std::string> number = display.readLine(20s);
    ASSERT_TRUE(number) << "Xvfb gave no display";
    // Qt's exit() leaves its libraries' memory to the leak check of a sanitized build.
    const auto panel =
        startPanel(randomScript, {{"QT_QPA_PLATFORM", "xcb"},
                                  {"DISPLAY", ":" + *number},
                                  {"ASAN_OPTIONS", sanitizerOptions() + ":detect_leaks=0"}});
    waitIntoRandom(4);
    display.stop();
    EXPECT_EQ(panel->waitForEnd(), 1);
    sendKnownFrames();
    expectInStep();
}

} // namespace
} // namespace lanterix
