// SPDX-License-Identifier: MIT
// Guards the real lanterix-dmx, against a real olad of the test's own, against: values set
// through olad or sent by a console over sACN that never reach the device, or reach it as cut
// or foreign frames; a program that stops following when olad restarts, or says nothing; a
// short universe that zeroes the rest; a missing port never tried again, or tried in a busy
// loop; values lost while the line was stuck; an end signal that cuts a frame or leaves the
// port open.
#include "device_frames.h"
#include "olad_test_bed.h"

#include "support/process.h"
#include "support/pseudo_terminal.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace lanterix::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> ramp(std::size_t length, int offset)
{
    std::vector<std::uint8_t> channels(length);
    for (std::size_t index = 0; index < length; ++index)
        channels[index] =
            static_cast<std::uint8_t>((index * 3 + static_cast<std::size_t>(offset)) % 256);
    return channels;
}

class DmxFollowsOlad : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!bed.notReady().empty())
            GTEST_SKIP() << bed.notReady();
        sacnTaken = sacnPortTaken();
        ASSERT_TRUE(line.isOpen());
        ASSERT_TRUE(bed.start()) << "olad did not start";
    }

    // lanterix-dmx on the test's line (or the given port path), its stderr read as its stdout.
    void startDmx(std::vector<std::string> extra = {}, std::string portPath = {})
    {
        std::vector<std::string> arguments = {
            "/bin/sh",    "-c",          "exec \"$0\" \"$@\" 2>&1",
            LANTERIX_DMX, "--olad-port", std::to_string(bed.rpcPort())};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        std::vector<std::pair<std::string, std::string>> environment = {
            {"KORVEL_COM1", portPath.empty() ? line.slavePath() : portPath}};
        if (const char* libraries = SANITIZED_LIBRARY_PATH; libraries[0] != '\0')
            environment.emplace_back("LD_LIBRARY_PATH", libraries);
        dmx = std::make_unique<ChildProcess>(endingWithTheTest(arguments), environment);
        ASSERT_TRUE(dmx->isRunning());
    }

    // The next line of lanterix-dmx's that holds the text, within the time.
    bool said(const std::string& text, std::chrono::milliseconds patience)
    {
        const auto deadline = Clock::now() + patience;
        while (Clock::now() < deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            const auto next = dmx->readLine(left);
            if (!next)
                return false;
            lines.push_back(*next);
            if (next->find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    OladTestBed bed;
    PseudoTerminal line;
    DeviceFrames device{line};
    std::unique_ptr<ChildProcess> dmx;
    std::vector<std::string> lines;
    bool sacnTaken = false; // before the test's own olad took the port
};

TEST_F(DmxFollowsOlad, ValuesSetThroughOladReachTheDeviceAsWholeFrames)
{
    startDmx();
    const auto first = ramp(512, 0);
    ASSERT_TRUE(bed.sendUniverse(first));
    EXPECT_TRUE(device.waitFor(mappedState(first), 10s));
    // A few changed channels, the same universe again, then another change.
    auto second = first;
    second[0] = 200;
    second[63] = 1;
    second[71] = 44;
    ASSERT_TRUE(bed.sendUniverse(second));
    ASSERT_TRUE(bed.sendUniverse(second));
    second[20] = 7;
    ASSERT_TRUE(bed.sendUniverse(second));
    EXPECT_TRUE(device.waitFor(mappedState(second), 5s));
    EXPECT_EQ(device.strangeFrames(), std::vector<std::string>{});
}

TEST_F(DmxFollowsOlad, AShortUniverseIsSaidAndTheRestKeepItsValues)
{
    startDmx();
    const auto full = ramp(512, 1);
    ASSERT_TRUE(bed.sendUniverse(full));
    ASSERT_TRUE(device.waitFor(mappedState(full), 10s));
    // olad keeps a universe at the length its source last gave it.
    const auto shorter = ramp(10, 5);
    ASSERT_TRUE(bed.sendUniverse(shorter));
    EXPECT_TRUE(said("has 10 channels: channels 11 to 72 of the map keep their last values", 5s));
    auto expected = mappedState(full);
    for (const auto& [pair, value] : mappedState(shorter))
        expected[pair] = value;
    EXPECT_TRUE(device.waitFor(expected, 5s));
    device.readFor(300ms);
    EXPECT_EQ(device.state(), expected);
}

TEST_F(DmxFollowsOlad, AnSacnPacketFromTheNetworkReachesTheDevice)
{
    if (sacnTaken)
        GTEST_SKIP() << "another program listens on the sACN port 5568 and may take the packets";
    startDmx();
    // lanterix-dmx is registered once olad has the universe's first values, as a console's.
    const auto values = ramp(512, 2);
    bool shown = false;
    for (int attempt = 0; attempt < 20 && !shown; ++attempt) {
        ASSERT_TRUE(sendSacn(
            sacnPacket(OladTestBed::universe, values, static_cast<std::uint8_t>(attempt))));
        shown = device.waitFor(mappedState(values), 500ms);
    }
    EXPECT_TRUE(shown) << "the sACN packet's values never reached the device";
    EXPECT_EQ(device.strangeFrames(), std::vector<std::string>{});
}

TEST_F(DmxFollowsOlad, OladStoppedAndStartedAgainIsFollowedAgain)
{
    startDmx();
    const auto before = ramp(512, 3);
    ASSERT_TRUE(bed.sendUniverse(before));
    ASSERT_TRUE(device.waitFor(mappedState(before), 10s));

    bed.stop();
    EXPECT_TRUE(said("went away: the devices keep their last values", 5s));
    device.readFor(500ms);
    EXPECT_EQ(device.state(), mappedState(before)); // nothing but the last values

    ASSERT_TRUE(bed.start());
    const auto answered = Clock::now();
    EXPECT_TRUE(said("answers again", 5s));
    // The reconnect timer: a quarter of a second; more only on a busy machine.
    EXPECT_LT(Clock::now() - answered, 3s);
    const auto after = ramp(512, 4);
    ASSERT_TRUE(bed.sendUniverse(after));
    EXPECT_TRUE(device.waitFor(mappedState(after), 5s));
    EXPECT_EQ(device.strangeFrames(), std::vector<std::string>{});
}

TEST_F(DmxFollowsOlad, AMissingPortIsTriedAgainWithoutABusyLoop)
{
    // The port's device file is a link that appears only later, as an adapter that comes.
    char folder[] = "/tmp/lanterix-dmx-port.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    struct Removal
    {
        const char* folder;
        ~Removal() { std::filesystem::remove_all(folder); }
    } removal{folder};
    const std::string link = std::string(folder) + "/adapter";
    startDmx({}, link);
    const auto values = ramp(512, 6);
    ASSERT_TRUE(bed.sendUniverse(values));
    // The library's line for the failed open, then one more after the first retry, a second on.
    ASSERT_TRUE(said("no such device", 5s));
    const auto firstLine = Clock::now();
    ASSERT_TRUE(said("no such device", 5s));
    EXPECT_GE(Clock::now() - firstLine, 900ms);
    ASSERT_EQ(symlink(line.slavePath().c_str(), link.c_str()), 0);
    // The next retry, at most 4 s on, opens it and sends what olad holds.
    EXPECT_TRUE(device.waitFor(mappedState(values), 10s));
}

TEST_F(DmxFollowsOlad, ValuesChangedWhileTheLineWasStuckReachTheDeviceOnceItMoves)
{
    startDmx();
    const auto first = ramp(512, 9);
    ASSERT_TRUE(bed.sendUniverse(first));
    ASSERT_TRUE(device.waitFor(mappedState(first), 10s));
    // Flow control held on the device's side while every slot changes: the line takes nothing.
    ASSERT_EQ(tcflow(line.slave(), TCOOFF), 0);
    ASSERT_TRUE(bed.sendUniverse(ramp(512, 10)));
    ASSERT_TRUE(said("frames are dropped whole until it moves again", 5s));
    // The newest values come while the library drops frames.
    const auto last = ramp(512, 11);
    ASSERT_TRUE(bed.sendUniverse(last));
    device.readFor(300ms);
    ASSERT_EQ(tcflow(line.slave(), TCOON), 0);
    EXPECT_TRUE(said("the line moves again", 5s));
    // Well before the slow re-send would have gone round: every slot is sent again at once.
    EXPECT_TRUE(device.waitFor(mappedState(last), 2s));
    EXPECT_EQ(device.strangeFrames(), std::vector<std::string>{});
}

struct EndCase
{
    std::string name;
    int signalNumber;
    std::string word;
};

class DmxEnds : public DmxFollowsOlad, public ::testing::WithParamInterface<EndCase>
{
};

TEST_P(DmxEnds, TheFrameInHandEndsWholeThenThePortCloses)
{
    startDmx();
    ASSERT_TRUE(bed.sendUniverse(ramp(512, 7)));
    // Busy: every slot changed, so the line is full when the signal comes.
    ASSERT_TRUE(device.waitFor({{{1, 1}, 7}}, 10s));
    ASSERT_TRUE(bed.sendUniverse(ramp(512, 8)));
    ASSERT_TRUE(device.waitFor({{{1, 1}, 8}}, 5s));
    EXPECT_EQ(dmx->endWith(GetParam().signalNumber), 0) << dmx->output();
    device.readFor(200ms);
    EXPECT_NE(dmx->output().find(GetParam().word + ": the port is closed"), std::string::npos)
        << dmx->output();
    EXPECT_EQ(device.strangeFrames(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Signals, DmxEnds,
                         ::testing::Values(EndCase{"Term", SIGTERM, "SIGTERM"},
                                           EndCase{"Int", SIGINT, "SIGINT"},
                                           EndCase{"Hup", SIGHUP, "SIGHUP"}),
                         [](const auto& row) { return row.param.name; });

} // namespace
} // namespace lanterix::test
