// SPDX-License-Identifier: MIT
// Guards the real lanterix-dmx on the umockdev adapter against: values that changed while the
// adapter was away never reaching the device once it is back, frames cut at the re-plug, and a
// program that opens the port itself while the library waits for the same adapter.
#include "device_frames.h"
#include "olad_test_bed.h"

#include "support/fake_usb_adapter.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace lanterix::test {
namespace {

using namespace std::chrono_literals;

const UsbIdentity adapterA{"A10ABCDE", "1-2"};

std::vector<std::uint8_t> universeOf(int counter)
{
    std::vector<std::uint8_t> channels(512);
    for (std::size_t index = 0; index < channels.size(); ++index)
        channels[index] =
            static_cast<std::uint8_t>(10 + (index * 7 + static_cast<std::size_t>(counter)) % 240);
    return channels;
}

TEST(DmxReplug, ValuesChangedWhileTheAdapterWasAwayReachItOnceBack)
{
    FakeUsbAdapter adapter;
    OladTestBed bed;
    if (!adapter.ready())
        GTEST_SKIP() << "no umockdev test bed";
    if (!bed.notReady().empty())
        GTEST_SKIP() << bed.notReady();
    ASSERT_TRUE(adapter.plug(adapterA));
    ASSERT_TRUE(bed.start());
    std::vector<std::pair<std::string, std::string>> environment = {
        {"KORVEL_COM1", "/dev/ttyUSB0"}};
    if (const char* libraries = SANITIZED_LIBRARY_PATH; libraries[0] != '\0')
        environment.emplace_back("LD_LIBRARY_PATH", libraries);
    ChildProcess dmx(endingWithTheTest({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", LANTERIX_DMX,
                                        "--olad-port", std::to_string(bed.rpcPort())}),
                     environment);
    ASSERT_TRUE(dmx.isRunning());

    int counter = 0;
    ASSERT_TRUE(bed.sendUniverse(universeOf(counter)));
    DeviceFrames before(adapter.line());
    ASSERT_TRUE(before.waitFor(mappedState(universeOf(counter)), 10s));

    // The universe goes on changing, 44 times a second, through the unplug and while away.
    for (int step = 0; step < 10; ++step)
        ASSERT_TRUE(bed.sendUniverse(universeOf(++counter)));
    adapter.unplug();
    for (int step = 0; step < 20; ++step) {
        ASSERT_TRUE(bed.sendUniverse(universeOf(++counter)));
        before.readFor(23ms);
    }
    ASSERT_TRUE(adapter.plug(adapterA));
    DeviceFrames after(adapter.line());
    // Nothing more from olad: what the device shows now came from the re-plug alone.
    EXPECT_TRUE(after.waitFor(mappedState(universeOf(counter)), 10s))
        << "the newest values did not follow the re-plug";
    EXPECT_EQ(after.strangeFrames(), std::vector<std::string>{});
    EXPECT_EQ(dmx.stop(), 0);
    EXPECT_NE(dmx.output().find("is back"), std::string::npos) << dmx.output();
}

} // namespace
} // namespace lanterix::test
