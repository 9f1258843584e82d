// SPDX-License-Identifier: MIT
// Guards against Form1 operations that call the library out of order or send a wrong byte.
#include "form1_logic.h"
#include "support/case_name.h"
#include "support/recording_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

namespace lanterix {
namespace {

using test::PrintTo;

using test::CallLog;
using test::concat;
using test::RecordingPort;
using test::RecordingView;

// One log serves both the port and the view, so calls to the library and to the window land in a
// single sequence and their order relative to each other can be checked. The members are built in
// the order they stand: log has to come before port and view, which are bound to it, and logic
// last, since it takes both.
class Form1LogicTest : public ::testing::Test
{
protected:
    CallLog log;
    RecordingPort port{log};
    RecordingView view{log};
    Form1Logic logic{port, view};
};

struct OrderCase
{
    const char* name;
    // What OPENCOM gives back: 0 means the port did not open, and any other value, -7 included,
    // counts as open.
    std::int16_t openResult;
    std::function<void(Form1Logic&)> operation;
    CallLog expected;
};

class CallOrder : public Form1LogicTest, public ::testing::WithParamInterface<OrderCase>
{
};

TEST_P(CallOrder, MatchesTheOperationsSteps)
{
    // Set before the operation runs, because the operation opens the port itself.
    port.openResult = GetParam().openResult;
    GetParam().operation(logic);
    // The whole log is compared, so one call too many fails the case just as a missing or swapped
    // one does.
    EXPECT_EQ(log, GetParam().expected);
}

// Load ends with these steps whether or not the port opened; a failure changes only what comes
// between OPENCOM and TIMEINIT.
const CallLog loadTail{"TIMEINIT", "TIMEOUTS 300", "TIMER OFF"};

INSTANTIATE_TEST_SUITE_P(
    Operations, CallOrder,
    ::testing::Values(
        OrderCase{"LoadWithCom1Present", 1, [](Form1Logic& l) { l.load(); },
                  concat({"OPENCOM COM1:9600,N,8,1", "DTR 1"}, loadTail)},
        OrderCase{"LoadWithoutAPortShowsTheErrorAndRaisesNoDtr", 0, [](Form1Logic& l) { l.load(); },
                  concat({"OPENCOM COM1:9600,N,8,1", "MESSAGE COM Interface Error"}, loadTail)},
        OrderCase{"LoadTakesAnyNonzeroResultAsOpen", -7, [](Form1Logic& l) { l.load(); },
                  concat({"OPENCOM COM1:9600,N,8,1", "DTR 1"}, loadTail)},
        OrderCase{"Com1SetsNoTimeout",
                  1,
                  [](Form1Logic& l) { l.commandComClick(1); },
                  {"CLOSECOM", "OPENCOM COM1:9600,N,8,1"}},
        OrderCase{"Com1FailedShowsTheError",
                  0,
                  [](Form1Logic& l) { l.commandComClick(1); },
                  {"CLOSECOM", "OPENCOM COM1:9600,N,8,1", "MESSAGE COM Interface Error"}},
        OrderCase{"Com2",
                  1,
                  [](Form1Logic& l) { l.commandComClick(2); },
                  {"CLOSECOM", "OPENCOM COM2:9600,N,8,1", "TIMEOUTS 300"}},
        OrderCase{"Com3",
                  1,
                  [](Form1Logic& l) { l.commandComClick(3); },
                  {"CLOSECOM", "OPENCOM COM3:9600,N,8,1", "TIMEOUTS 300"}},
        OrderCase{
            "Com3FailedStillSetsTheTimeoutAfterTheMessage",
            0,
            [](Form1Logic& l) { l.commandComClick(3); },
            {"CLOSECOM", "OPENCOM COM3:9600,N,8,1", "MESSAGE COM Interface Error", "TIMEOUTS 300"}},
        OrderCase{"Com4",
                  1,
                  [](Form1Logic& l) { l.commandComClick(4); },
                  {"CLOSECOM", "OPENCOM COM4:9600,N,8,1", "TIMEOUTS 300"}},
        OrderCase{"Unload", 1, [](Form1Logic& l) { l.unload(); }, {"CLOSECOM"}},
        OrderCase{"RandomOn", 1, [](Form1Logic& l) { l.command7Click(); }, {"TIMER ON"}},
        OrderCase{"RandomOff", 1, [](Form1Logic& l) { l.command8Click(); }, {"TIMER OFF"}},
        OrderCase{"AddressAndScrollBarSendNothing",
                  1,
                  [](Form1Logic& l) {
                      l.option1Click(4);
                      l.hScroll1Change();
                  },
                  {}}),
    test::CaseName());

// Address and step time are first moved off their defaults, to 7 and 200, so that load has to set
// them back. The scroll bar still stands at 200 afterwards, which shows that load takes 10 as a
// fixed value and does not read the bar.
TEST_F(Form1LogicTest, LoadSetsTheStartValues)
{
    logic.option1Click(6);
    view.scrollValue = 200;
    logic.hScroll1Change();
    logic.load();
    EXPECT_EQ(logic.deviceAddress(), 1);
    EXPECT_EQ(logic.stepTime(), 10);
    EXPECT_FALSE(view.timerEnabled);
}

TEST_F(Form1LogicTest, FailedOpensStillHandTheirBytesToTheLibrary)
{
    port.openResult = 0;
    logic.load();
    logic.lauflichtClick();
    logic.ausgabeClick();
    logic.timer1Timer();
    // The moving light is one frame of three bytes; output and tick are a block of eight frames
    // each, 8 x 3 = 24. The total is 51.
    EXPECT_EQ(port.bytes.size(), 3u + 24u + 24u);
}

TEST_F(Form1LogicTest, MovingLightCarriesTheAddressAndTheLastScrollChange)
{
    logic.load();
    logic.option1Click(4);
    port.bytes.clear();
    logic.lauflichtClick();
    // Option index 4 gives address 5, the 9 is the same in every moving light frame here, and 10
    // is the step time left by load.
    EXPECT_EQ(port.bytes, (std::vector<std::int16_t>{5, 9, 10}));

    view.scrollValue = 255;
    logic.hScroll1Change();
    logic.option1Click(7);
    port.bytes.clear();
    logic.lauflichtClick();
    EXPECT_EQ(port.bytes, (std::vector<std::int16_t>{8, 9, 255}));

    // The step time is the value at the last change, not the scroll bar's present value.
    view.scrollValue = 40;
    port.bytes.clear();
    logic.lauflichtClick();
    EXPECT_EQ(port.bytes, (std::vector<std::int16_t>{8, 9, 255}));
}

TEST_F(Form1LogicTest, BlocksAlwaysCarryAddressOneWhateverTheOptionSays)
{
    logic.load();
    logic.option1Click(4);
    port.bytes.clear();
    logic.ausgabeClick();
    logic.timer1Timer();
    ASSERT_EQ(port.bytes.size(), 48u);
    // Steps from frame to frame: the address is the first byte of each three, so indexes 0, 3, 6
    // up to 45 cover the sixteen frames of both blocks.
    for (std::size_t index = 0; index < port.bytes.size(); index += 3)
        EXPECT_EQ(port.bytes[index], 1) << "frame " << index / 3;
}

TEST_F(Form1LogicTest, OutputSendsTheBoxesThenTakesThePeriodFromTheScrollBar)
{
    logic.load();
    logic.command7Click();
    view.texts = {"1", "2", "3", "4", "5", "6", "7", "8"};
    view.scrollValue = 77;
    log.clear();
    logic.ausgabeClick();
    // back() and end()[-2] need entries to read, so an empty log must end the test here.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "INTERVAL 77");
    EXPECT_EQ(std::count(log.begin(), log.end(), std::string("INTERVAL 77")), 1);
    EXPECT_EQ(log.end()[-2], "SENDBYTE 8");
    EXPECT_TRUE(view.timerEnabled) << "output leaves the timer running";

    // Setting the period must not start a timer that is off, so output runs a second time after
    // random off.
    logic.command8Click();
    logic.ausgabeClick();
    EXPECT_FALSE(view.timerEnabled) << "output leaves a stopped timer stopped";
}

TEST_F(Form1LogicTest, EachTickSendsARandomBlockThenReadsThePeriodFromTheScrollBar)
{
    logic.load();
    view.scrollValue = 10;
    logic.hScroll1Change();
    view.scrollValue = 123; // moved without a change event reaching the logic yet
    log.clear();
    logic.timer1Timer();
    // 24 bytes of the block and then one INTERVAL entry.
    ASSERT_EQ(log.size(), 25u);
    EXPECT_EQ(log.back(), "INTERVAL 123");
    // The tick used 123 for the period straight from the bar, while the step time keeps the 10 of
    // the last change event.
    EXPECT_EQ(logic.stepTime(), 10);
}

TEST_F(Form1LogicTest, OutputAfterATickOverwritesTheRandomLevels)
{
    logic.load();
    view.texts = {"11", "22", "33", "44", "55", "66", "77", "88"};
    logic.timer1Timer();
    port.bytes.clear();
    logic.ausgabeClick();
    // Each frame is address 1, channel 1 to 8, then that box's level, so a random level left over
    // from the tick would show as a wrong third byte.
    EXPECT_EQ(port.bytes, (std::vector<std::int16_t>{1, 1, 11, 1, 2, 22, 1, 3, 33, 1, 4, 44,
                                                     1, 5, 55, 1, 6, 66, 1, 7, 77, 1, 8, 88}));
}

} // namespace
} // namespace lanterix
