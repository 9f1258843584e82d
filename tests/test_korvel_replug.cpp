// SPDX-License-Identifier: MIT
// Guards against a library that keeps a vanished adapter's port open, opens another adapter
// that takes its name, cuts frames at a re-plug, forgets what the device showed, leaves a
// watch running after a close, reopens or says "is back" after a close has begun, or never
// opens an adapter that another program held as it came back.
#include "korvel.h"
#include "replug/port_watch.h"
#include "support/adapter_as_com1.h"
#include "support/case_name.h"
#include "support/fake_usb_adapter.h"
#include "support/file_modes.h"
#include "support/holding_child.h"
#include "support/process.h"
#include "support/stderr_capture.h"
#include "support/watch_thread.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace lanterix {
namespace {

using test::FakeUsbAdapter;
using test::PrintTo;
using test::StderrCapture;
using test::UsbIdentity;
using test::adapterA;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;

// Descriptors of this process that lead to the terminal at path.
int descriptorsOn(const std::string& path)
{
    int count = 0;
    if (DIR* descriptors = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(descriptors)) {
            char target[PATH_MAX] = {};
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            // A terminal whose master side has gone reads "/dev/pts/N (deleted)".
            if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
                (path == target || path + " (deleted)" == target))
                ++count;
        }
        closedir(descriptors);
    }
    return count;
}

void sendFrame(Bytes frame)
{
    for (unsigned char byte : frame)
        SENDBYTE(byte);
}

class Replug : public test::AdapterAsCom1
{
protected:
    void TearDown() override
    {
        CLOSECOM();
        unsetenv("XDG_CONFIG_HOME");
        EXPECT_TRUE(capture.linesWith("(default)").empty())
            << "a port fell through to its default device, which only a test bed's stand-in "
               "kept from this machine's own:\n"
            << capture.text();
        AdapterAsCom1::TearDown();
    }

    // The port open on the adapter, with these frames at the device.
    void openAndShow(const std::vector<Bytes>& frames)
    {
        ASSERT_NE(OPENCOM("COM1:9600,N,8,1"), 0) << capture.text();
        Bytes expected;
        for (const Bytes& frame : frames) {
            sendFrame(frame);
            expected.insert(expected.end(), frame.begin(), frame.end());
        }
        ASSERT_EQ(adapter.line().read(expected.size(), 1s), expected);
    }
};

TEST_F(Replug, IdleUnplugClosesAtOnceAndReplugRestoresTheDeviceWithoutACall)
{
    // Levels on address 1, a moving light on 5, then channel 3 again: the order last sent.
    std::vector<Bytes> shown;
    for (unsigned char channel = 1; channel <= 8; ++channel)
        shown.push_back({1, channel, static_cast<unsigned char>(20 + channel)});
    shown.push_back({5, 9, 100});
    shown.push_back({1, 3, 77});
    openAndShow(shown);
    const std::string oldLine = adapter.line().slavePath();

    adapter.unplug();
    ASSERT_TRUE(capture.waitForLines("the device went away", 1s)) << capture.text();
    EXPECT_EQ(descriptorsOn(oldLine), 1) << "only the test's own side may hold the old node";
    const auto gone = capture.linesWith("the device went away");
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_NE(gone[0].find("waiting for USB 0403:6001 serial A10ABCDE interface 00"),
              std::string::npos)
        << gone[0];

    ASSERT_TRUE(adapter.plug(adapterA));
    Bytes expected;
    for (int index : {0, 1, 3, 4, 5, 6, 7, 8, 9})
        expected.insert(expected.end(), shown[index].begin(), shown[index].end());
    EXPECT_EQ(adapter.line().read(expected.size() + 1, 1s), expected);
    const auto back = capture.linesWith("is back");
    ASSERT_EQ(back.size(), 1u) << capture.text();
    EXPECT_NE(back[0].find("USB 0403:6001 serial A10ABCDE interface 00 is back; the port is "
                           "open again with its settings, 9 frames sent again"),
              std::string::npos)
        << back[0];
}

// Frames as the random pattern sends them: address 1, a channel, a level of at least 16, so a
// frame read out of step shows at once.
bool wholeFrames(const Bytes& bytes, std::string& fault)
{
    if (bytes.size() % 3 != 0)
        fault = std::to_string(bytes.size()) + " bytes: a frame is cut";
    for (std::size_t offset = 0; fault.empty() && offset + 2 < bytes.size(); offset += 3) {
        if (bytes[offset] != 1 || bytes[offset + 1] < 1 || bytes[offset + 1] > 8 ||
            bytes[offset + 2] < 16)
            fault = "frame " + std::to_string(offset / 3) + " is out of step";
    }
    return fault.empty();
}

TEST_F(Replug, SameAdapterComesBackWithinASecondWhileSendingWithWholeFrames)
{
    ASSERT_NE(OPENCOM("COM1:9600,N,8,1"), 0);
    std::atomic<bool> sending{true};
    std::thread panel([&] {
        for (unsigned counter = 0; sending; ++counter) {
            sendFrame({1, static_cast<unsigned char>(1 + counter % 8),
                       static_cast<unsigned char>(16 + counter % 200)});
            std::this_thread::sleep_for(1ms);
        }
    });
    // The panel stops however the test ends.
    struct Stop
    {
        std::atomic<bool>& sending;
        std::thread& panel;
        ~Stop()
        {
            sending = false;
            if (panel.joinable())
                panel.join();
        }
    } stop{sending, panel};
    // Frames are on their way when the adapter goes, and the panel goes on sending while it is
    // away, until the library has said so.
    ASSERT_FALSE(adapter.line().read(30, 5s).empty()) << "nothing was sent before the unplug";
    adapter.line().drain();
    adapter.unplug();
    ASSERT_TRUE(capture.waitForLines("the device went away", 5s)) << capture.text();
    ASSERT_TRUE(adapter.plug(adapterA));
    const auto plugged = Clock::now();
    Bytes first = adapter.line().read(1, 1500ms);
    const double seconds = std::chrono::duration<double>(Clock::now() - plugged).count();
    Bytes rest = adapter.line().read(1 << 16, 300ms);
    sending = false;
    panel.join();
    ASSERT_FALSE(first.empty()) << "the adapter did not come back by itself";
    EXPECT_LT(seconds, 1.0);
    first.insert(first.end(), rest.begin(), rest.end());
    first.resize(first.size() - first.size() % 3); // the read may end inside the last frame
    std::string fault;
    EXPECT_TRUE(wholeFrames(first, fault)) << fault;
    EXPECT_EQ(capture.linesWith("the device went away").size(), 1u) << capture.text();
    EXPECT_EQ(capture.linesWith("is back").size(), 1u) << capture.text();
}

TEST_F(Replug, PortTableLinesAreNotSaidAgainAtTheReconnect)
{
    // COM1 from the user's table, which holds a line it cannot read: said once, at the open.
    const test::TemporaryFolder home("korvel-replug");
    ASSERT_FALSE(home.path().empty());
    ASSERT_TRUE(test::makeFolders(home.path() / "korvel", 0700));
    ASSERT_TRUE(
        test::writeFile(home.path() / "korvel" / "ports", "COM1=/dev/ttyUSB0\nnot a line\n", 0600));
    unsetenv("KORVEL_COM1");
    setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
    openAndShow({{1, 1, 40}});
    const std::size_t notices = capture.linesWith("line ignored").size();
    adapter.unplug();
    ASSERT_TRUE(capture.waitForLines("the device went away", 1s)) << capture.text();
    adapter.touchFolder();
    ASSERT_TRUE(adapter.plug(adapterA));
    EXPECT_EQ(adapter.line().read(3, 1s), (Bytes{1, 1, 40}));
    EXPECT_EQ(notices, 1u) << capture.text();
    EXPECT_EQ(capture.linesWith("line ignored").size(), notices) << capture.text();
}

TEST_F(Replug, ByIdLinkWhoseFoldersGoAndComeBackIsFollowed)
{
    // The stable name of the README: udev removes /dev/serial with the last adapter's link.
    setenv("KORVEL_COM1", FakeUsbAdapter::byIdPath(adapterA).c_str(), 1);
    openAndShow({{1, 1, 40}, {5, 9, 100}});
    adapter.unplug();
    ASSERT_TRUE(capture.waitForLines("the device went away", 1s)) << capture.text();
    // The tries after the last change in the folders have ended: only the folder's watch is left.
    // Only the watch itself: the threads of a look it has begun end with the look.
    const auto watches = test::waitForWatchThreads(1, 10s);
    ASSERT_EQ(watches.size(), 1u);
    ASSERT_TRUE(test::waitUntilIdleWithoutTimer(watches[0], 10s));
    EXPECT_EQ(test::inotifyWatches(), 1) << "the folder that went is still watched";
    ASSERT_TRUE(adapter.plug(adapterA));
    // The line comes after the frames sent again; on a busy machine that may take a while.
    ASSERT_TRUE(capture.waitForLines("is back", 5s)) << capture.text();
    EXPECT_EQ(adapter.line().read(7, 100ms), (Bytes{1, 1, 40, 5, 9, 100}));
    EXPECT_EQ(capture.linesWith("is back").size(), 1u) << capture.text();
    EXPECT_EQ(test::inotifyWatches(), 0) << "a folder on the way is still watched";
}

TEST_F(Replug, UsersOpenForgetsTheFramesSentBeforeIt)
{
    openAndShow({{1, 1, 40}, {1, 2, 50}});
    CLOSECOM();
    openAndShow({{1, 3, 60}});
    adapter.unplug();
    ASSERT_TRUE(capture.waitForLines("the device went away", 1s)) << capture.text();
    ASSERT_TRUE(adapter.plug(adapterA));
    ASSERT_TRUE(capture.waitForLines("is back", 5s)) << capture.text();
    EXPECT_EQ(adapter.line().read(4, 100ms), (Bytes{1, 3, 60}));
}

// Of the frame {1, 2, 50} that the panel was in the middle of: what it gave before the unplug,
// while the port was gone, and after it was back.
struct MidFrameCase
{
    const char* name;
    Bytes before;
    Bytes away;
    Bytes after;
};

class MidFrame : public Replug, public ::testing::WithParamInterface<MidFrameCase>
{
};

TEST_P(MidFrame, FrameThePanelWasInTheMiddleOfReachesTheDeviceWhole)
{
    const MidFrameCase& row = GetParam();
    openAndShow({{1, 1, 40}});
    sendFrame(row.before);
    ASSERT_EQ(adapter.line().read(row.before.size(), 1s), row.before);
    adapter.unplug();
    ASSERT_TRUE(capture.waitForLines("the device went away", 1s)) << capture.text();
    sendFrame(row.away);
    ASSERT_TRUE(adapter.plug(adapterA));
    ASSERT_TRUE(capture.waitForLines("is back", 5s)) << capture.text();
    sendFrame(row.after);
    EXPECT_EQ(adapter.line().read(7, 300ms), (Bytes{1, 1, 40, 1, 2, 50}));
}

INSTANTIATE_TEST_SUITE_P(Frames, MidFrame,
                         ::testing::Values(MidFrameCase{"AfterItsFirstByte", {1}, {}, {2, 50}},
                                           MidFrameCase{"AfterItsSecondByte", {1, 2}, {}, {50}},
                                           MidFrameCase{"SecondByteWhileAway", {1}, {2}, {50}},
                                           MidFrameCase{"FinishedWhileAway", {1}, {2, 50}, {}}),
                         test::CaseName());

TEST_F(Replug, ClosingDuringTheResendEndsIt)
{
    // 128 pairs take 1.6 s at 2400 baud to be sent again.
    ASSERT_NE(OPENCOM("COM1:2400,N,8,1"), 0);
    for (unsigned char address = 1; address <= 16; ++address) {
        for (unsigned char channel = 1; channel <= 8; ++channel)
            sendFrame({address, channel, 16});
    }
    ASSERT_EQ(adapter.line().read(3 * 128, 5s).size(), 3u * 128);
    adapter.unplug();
    ASSERT_TRUE(capture.waitForLines("the device went away", 1s)) << capture.text();
    ASSERT_TRUE(adapter.plug(adapterA));
    ASSERT_EQ(adapter.line().read(1, 2s).size(), 1u) << "the resend did not begin";
    const auto start = Clock::now();
    CLOSECOM();
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 0.5);
}

TEST_F(Replug, AnotherDeviceIsNamedAgainInALaterWaiting)
{
    const UsbIdentity adapterB{"B20FGHIJ", "1-2"};
    openAndShow({{1, 1, 40}});
    adapter.unplug();
    ASSERT_TRUE(capture.waitForLines("the device went away", 1s)) << capture.text();
    ASSERT_TRUE(adapter.plug(adapterB));
    ASSERT_TRUE(capture.waitForLines("another device is there now", 1s)) << capture.text();
    // The port button, on the first adapter again; it goes away once more, and the other one
    // takes its place once more: that is news for this waiting.
    CLOSECOM();
    ASSERT_TRUE(adapter.plug(adapterA));
    openAndShow({{1, 1, 40}});
    adapter.unplug();
    ASSERT_TRUE(capture.waitForLines("the device went away", 1s, 2)) << capture.text();
    ASSERT_TRUE(adapter.plug(adapterB));
    EXPECT_TRUE(capture.waitForLines("another device is there now", 1s, 2)) << capture.text();
}

TEST_F(Replug, AnotherDeviceThatGoesTooLeavesThePortWaitingForItsOwnAdapter)
{
    openAndShow({{1, 1, 40}});
    adapter.unplug();
    ASSERT_TRUE(capture.waitForLines("the device went away", 1s)) << capture.text();
    ASSERT_TRUE(adapter.plug({"B20FGHIJ", "1-2"}));
    ASSERT_TRUE(capture.waitForLines("another device is there now", 1s)) << capture.text();
    KORVEL_PORTSTATE stranger{};
    PORTSTATE(&stranger);
    ASSERT_EQ(stranger.state, KORVEL_PORT_STRANGER);
    adapter.unplug();
    ASSERT_TRUE(capture.waitForLines("the device went away", 1s, 2)) << capture.text();
    EXPECT_NE(capture.linesWith("the device went away").back().find("serial A10ABCDE"),
              std::string::npos)
        << capture.text();
    KORVEL_PORTSTATE waiting{};
    PORTSTATE(&waiting);
    EXPECT_EQ(waiting.state, KORVEL_PORT_WAITING);
    EXPECT_STREQ(waiting.path, "/dev/ttyUSB0");
    EXPECT_GT(waiting.changes, stranger.changes);
    // Still waiting for the first adapter: it opens again when it comes back.
    ASSERT_TRUE(adapter.plug(adapterA));
    EXPECT_TRUE(capture.waitForLines("is back", 1s)) << capture.text();
}

TEST_F(Replug, AnotherDeviceAtThePathIsNotLookedAtAgain)
{
    openAndShow({{1, 1, 40}});
    adapter.unplug();
    ASSERT_TRUE(capture.waitForLines("the device went away", 1s)) << capture.text();
    ASSERT_TRUE(adapter.plug({"B20FGHIJ", "1-2"}));
    ASSERT_TRUE(capture.waitForLines("another device is there now", 1s)) << capture.text();
    // Only the watch itself: the threads of a look it has begun end with the look.
    const auto watches = test::waitForWatchThreads(1, 10s);
    ASSERT_EQ(watches.size(), 1u);
    ASSERT_TRUE(test::waitUntilIdleWithoutTimer(watches[0], 5s))
        << "the watch still looks at the path";
    // Asleep without a timer, the thread wakes only for a change, and nothing changes now.
    const long long wakeUps = test::wakeUps(watches[0]);
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(test::wakeUps(watches[0]), wakeUps + 1) << "the thread woke by itself";
}

struct ReturnCase
{
    const char* name;
    UsbIdentity first;
    UsbIdentity returning;
    bool reopened;
    const char* said; // on the one line for another device, where it is not reopened
};

class Returning : public Replug, public ::testing::WithParamInterface<ReturnCase>
{
};

TEST_P(Returning, OnlyTheSameAdapterIsOpenedAgain)
{
    const ReturnCase& row = GetParam();
    ASSERT_TRUE(adapter.plug(row.first));
    openAndShow({{1, 1, 40}, {1, 2, 50}});
    adapter.unplug();
    ASSERT_TRUE(capture.waitForLines("the device went away", 1s)) << capture.text();
    ASSERT_TRUE(adapter.plug(row.returning));
    const Bytes arrived = adapter.line().read(7, row.reopened ? 1000ms : 1200ms);
    if (row.reopened) {
        EXPECT_EQ(arrived, (Bytes{1, 1, 40, 1, 2, 50}));
        EXPECT_TRUE(capture.waitForLines("is back", 1s)) << capture.text();
        EXPECT_EQ(capture.linesWith("is back").size(), 1u) << capture.text();
        EXPECT_TRUE(capture.linesWith("another device").empty()) << capture.text();
        return;
    }
    EXPECT_TRUE(arrived.empty()) << "another adapter was used";
    // All the thread says of a change is said once it has woken for it and sleeps again
    // without a timer.
    const auto watches = test::watchThreads();
    ASSERT_EQ(watches.size(), 1u);
    ASSERT_TRUE(test::waitUntilIdleWithoutTimer(watches[0], 5s)) << "the watch still looks";
    const long long wakeUps = test::wakeUps(watches[0]);
    adapter.touchFolder();
    const auto touched = Clock::now();
    while (test::wakeUps(watches[0]) == wakeUps && Clock::now() - touched < 5s)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(test::waitUntilIdleWithoutTimer(watches[0], 5s)) << "the watch still looks";
    const auto another = capture.linesWith("another device is there now");
    ASSERT_EQ(another.size(), 1u) << capture.text();
    EXPECT_NE(another[0].find(row.said), std::string::npos) << another[0];
    EXPECT_TRUE(capture.linesWith("is back").empty()) << capture.text();
}

INSTANTIATE_TEST_SUITE_P(
    Adapters, Returning,
    ::testing::Values(
        ReturnCase{"SameSerialSamePort", adapterA, adapterA, true, ""},
        ReturnCase{"SameSerialInAnotherPort", adapterA, {"A10ABCDE", "1-3.1"}, true, ""},
        ReturnCase{"AnotherSerial",
                   adapterA,
                   {"B20FGHIJ", "1-2"},
                   false,
                   "another device is there now, USB 0403:6001 serial B20FGHIJ interface 00; not "
                   "used; still waiting for USB 0403:6001 serial A10ABCDE interface 00"},
        ReturnCase{"NoSerialSamePort", {"", "1-2"}, {"", "1-2"}, true, ""},
        ReturnCase{"NoSerialInAnotherPort",
                   {"", "1-2"},
                   {"", "1-3"},
                   false,
                   "USB 0403:6001 interface 00 in USB port 1-3; not used; still waiting for USB "
                   "0403:6001 interface 00 in USB port 1-2"},
        ReturnCase{
            "SerialWhereThereWasNone", {"", "1-2"}, {"A10ABCDE", "1-2"}, false, "serial A10ABCDE"}),
    test::CaseName());

// While an adapter goes away, its node may stand a moment after its sysfs folders have gone:
// a node whose identity cannot be read yet is no other device.
TEST_F(Replug, NodeThatOutlivesItsSysfsFoldersIsNoOtherDevice)
{
    openAndShow({{1, 1, 40}});
    adapter.unplugNodeLast(300ms);
    ASSERT_TRUE(capture.waitForLines("the device went away", 1s)) << capture.text();
    ASSERT_TRUE(adapter.plug(adapterA));
    ASSERT_TRUE(capture.waitForLines("is back", 5s)) << capture.text();
    EXPECT_EQ(adapter.line().read(4, 100ms), (Bytes{1, 1, 40}));
    EXPECT_TRUE(capture.linesWith("another device").empty()) << capture.text();
}

TEST_F(Replug, PortButtonWhileWaitingOpensWhatTheUserAskedAndEndsTheWaiting)
{
    openAndShow({{1, 1, 40}});
    adapter.unplug();
    ASSERT_TRUE(capture.waitForLines("the device went away", 1s)) << capture.text();
    test::PseudoTerminal other;
    setenv("KORVEL_COM1", other.slavePath().c_str(), 1);
    CLOSECOM();
    ASSERT_NE(OPENCOM("COM1:9600,N,8,1"), 0);
    sendFrame({1, 2, 60});
    EXPECT_EQ(other.read(4, 500ms), (Bytes{1, 2, 60}));
    ASSERT_TRUE(adapter.plug(adapterA));
    EXPECT_TRUE(adapter.line().read(1, 700ms).empty()) << "the waiting went on after the button";
    EXPECT_TRUE(capture.linesWith("is back").empty()) << capture.text();
}

TEST_F(Replug, ClosingWhileWaitingIsQuickAndLeavesNoThread)
{
    openAndShow({{1, 1, 40}});
    ASSERT_EQ(test::waitForWatchThreads(1, 10s).size(), 1u) << "the open port is not watched";
    adapter.unplug();
    ASSERT_TRUE(capture.waitForLines("the device went away", 1s)) << capture.text();
    const auto start = Clock::now();
    CLOSECOM();
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 0.2);
    EXPECT_EQ(test::watchThreads().size(), 0u) << "a watch thread was left behind";
    ASSERT_TRUE(adapter.plug(adapterA));
    EXPECT_TRUE(adapter.line().read(1, 700ms).empty()) << "a closed port opened again";
}

// Another program that holds the adapter's line as it comes back, as a daemon that probes
// every new ttyUSB device does: open for writing, or read-only under a lock, until the test
// lets it go.
class Holder
{
public:
    bool take(const std::string& line, bool locked)
    {
        return m_child.take(line, locked ? O_RDONLY : O_WRONLY, locked);
    }
    void release() { m_child.release(); }

private:
    test::HoldingChild m_child;
};

struct HoldCase
{
    const char* name;
    bool byId; // the port named by its /dev/serial/by-id link, else by its kernel name
    bool locked;
};

class HeldOnReturn : public Replug, public ::testing::WithParamInterface<HoldCase>
{
};

TEST_P(HeldOnReturn, AdapterOpensWithinASecondOfTheReleaseHoweverLongTheHold)
{
    if (GetParam().byId)
        setenv("KORVEL_COM1", FakeUsbAdapter::byIdPath(adapterA).c_str(), 1);
    openAndShow({{1, 1, 40}, {5, 9, 100}});
    adapter.unplug();
    ASSERT_TRUE(capture.waitForLines("the device went away", 1s)) << capture.text();
    Holder holder;
    bool held = false;
    ASSERT_TRUE(adapter.plug(adapterA, [&](const std::string& line) {
        held = holder.take(line, GetParam().locked);
    }));
    const auto plugged = Clock::now();
    ASSERT_TRUE(held) << "the holder could not take the line";
    // The tries after the adapter's return end, and the wait for the release costs nothing: the
    // thread sleeps without a timer and does not wake while the holder keeps the line.
    // Only the watch itself: the threads of a look it has begun end with the look.
    const auto watches = test::waitForWatchThreads(1, 10s);
    ASSERT_EQ(watches.size(), 1u);
    ASSERT_TRUE(test::waitUntilIdleWithoutTimer(watches[0], 10s));
    const long long wakeUps = test::wakeUps(watches[0]);
    // A hold of 3 s in all, longer than those tries.
    EXPECT_TRUE(adapter.line().read(1, std::chrono::duration_cast<std::chrono::milliseconds>(
                                           plugged + 3s - Clock::now()))
                    .empty())
        << "the library wrote beside the holder:\n"
        << capture.text();
    EXPECT_LE(test::wakeUps(watches[0]), wakeUps + 1) << "the thread woke while it waited";
    holder.release();
    const auto released = Clock::now();
    Bytes arrived = adapter.line().read(1, 2s);
    const double seconds = std::chrono::duration<double>(Clock::now() - released).count();
    ASSERT_FALSE(arrived.empty()) << "the adapter was not opened after its release";
    EXPECT_LT(seconds, 1.0);
    RecordProperty("release_to_first_byte_ms", static_cast<int>(seconds * 1000));
    const Bytes rest = adapter.line().read(5, 1s);
    arrived.insert(arrived.end(), rest.begin(), rest.end());
    EXPECT_EQ(arrived, (Bytes{1, 1, 40, 5, 9, 100}));
    // The line follows the frames sent again.
    EXPECT_TRUE(capture.waitForLines("is back", 1s)) << capture.text();
    EXPECT_EQ(capture.linesWith("is back").size(), 1u) << capture.text();
    EXPECT_TRUE(capture.linesWith("another device").empty()) << capture.text();
}

INSTANTIATE_TEST_SUITE_P(Holders, HeldOnReturn,
                         ::testing::Values(HoldCase{"WriterByKernelName", false, false},
                                           HoldCase{"LockedReaderByKernelName", false, true},
                                           HoldCase{"WriterByIdLink", true, false},
                                           HoldCase{"LockedReaderByIdLink", true, true}),
                         test::CaseName());

struct CloseCase
{
    const char* name;
    bool afterFirstByte; // the close begins once the reopen has sent a byte, else at the plug
};

class CloseDuringReopen : public Replug, public ::testing::WithParamInterface<CloseCase>
{
};

TEST_P(CloseDuringReopen, CloseThatHasBegunWinsAndNothingFalseIsSaid)
{
    // 64 pairs, so that sending them again takes some 200 ms at 9600 baud.
    std::vector<Bytes> shown;
    for (unsigned char address = 1; address <= 8; ++address) {
        for (unsigned char channel = 1; channel <= 8; ++channel)
            shown.push_back({address, channel, static_cast<unsigned char>(address * channel)});
    }
    openAndShow(shown);
    adapter.unplug();
    ASSERT_TRUE(capture.waitForLines("the device went away", 1s)) << capture.text();
    ASSERT_TRUE(adapter.plug(adapterA));
    if (GetParam().afterFirstByte) {
        ASSERT_FALSE(adapter.line().read(1, 1s).empty()) << "the adapter was not reopened";
    }
    CLOSECOM();
    // A reopen either ended before the close began, with every frame sent again, or it is
    // not said at all.
    for (const std::string& line : capture.linesWith("is back"))
        EXPECT_NE(line.find("64 frames sent again"), std::string::npos) << line;
    EXPECT_EQ(descriptorsOn(adapter.line().slavePath()), 1) << "the port is open after its close";
    EXPECT_TRUE(test::watchThreads().empty()) << "a watch thread was left behind";
    adapter.line().drain();
    EXPECT_TRUE(adapter.line().read(1, 300ms).empty()) << "bytes went out after the close";
}

INSTANTIATE_TEST_SUITE_P(Orders, CloseDuringReopen,
                         ::testing::Values(CloseCase{"AsTheAdapterComesBack", false},
                                           CloseCase{"WhileTheFramesGoOutAgain", true}),
                         test::CaseName());

} // namespace
} // namespace lanterix
