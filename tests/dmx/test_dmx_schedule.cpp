// SPDX-License-Identifier: MIT
// Guards lanterix-dmx's pure parts against: a slot mapped to the wrong device frame or sent
// where the map says nothing; a change sent with an overtaken value, twice, or not at all; one
// busy slot starving the others at saturation; the slow re-send taking more than its share of
// the line, or never reaching a slot; a pace that lets the library's queue run dry or makes
// SENDBYTE wait; options out of range taken.
#include "dmx_options.h"
#include "frame_scheduler.h"
#include "line_pace.h"
#include "universe_map.h"

#include "support/case_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lanterix::dmx {

// For GoogleTest's messages, found beside Frame.
void PrintTo(const Frame& frame, std::ostream* out)
{
    *out << '(' << int(frame.address) << ',' << int(frame.reg) << ',' << int(frame.value) << ')';
}

namespace {

// Times in this file are whole nanoseconds in a long long, the unit that next, wakeAt and the pace
// are given.
constexpr long long second = 1'000'000'000;
// One frame on the line takes 1,000,000,000 / 320 = 3,125,000 ns, or 3.125 ms, with nothing lost
// to rounding.
constexpr long long frameTime = second / 320;
// A million seconds between re-sends. Tests that compare exact frames use it so that no re-send
// falls among the changes they drain at time 0.
constexpr long long noRefresh = 1'000'000 * second;
// The default share, 5 %: a slot every 62.5 ms.
constexpr long long resendInterval = refreshIntervalFor(5);
// 5 % of 320 frames a second is 16 frames, and a second over 16 is 62.5 ms. The bounds in the
// re-send tests are worked out from this number, so a changed formula stops the build here.
static_assert(resendInterval == 62'500'000);

// --- The map -------------------------------------------------------------------------------

struct MapCase
{
    std::string name;
    // Counted from 1, as DMX channels are, while slot below counts from 0: slot s lies on channel
    // startChannel + s.
    int startChannel;
    bool movingLight;
    int slot;
    int value;
    // Empty where the map must send nothing: a slot outside the map, one past channel 512, or a
    // moving light value below 10.
    std::optional<Frame> frame;
};

class SlotFrame : public ::testing::TestWithParam<MapCase>
{
};

TEST_P(SlotFrame, IsTheMapsFrameOrNone)
{
    const MapCase& row = GetParam();
    const UniverseMap map(row.startChannel, row.movingLight);
    EXPECT_EQ(map.frameFor(row.slot, static_cast<std::uint8_t>(row.value)), row.frame);
}

// Slots 0 to 63 go address by address, eight channels each: slot 12 is 1 * 8 + 4, so address 2,
// channel 5. Slots 64 to 71 are register 9 of addresses 1 to 8. With start channel 500, slot 12
// lies on channel 512 and is the last that sends; slot 13 would be channel 513.
INSTANTIATE_TEST_SUITE_P(
    Map, SlotFrame,
    ::testing::Values(MapCase{"FirstSlotIsAddressOneChannelOne", 1, true, 0, 7, Frame{1, 1, 7}},
                      MapCase{"EighthSlotIsChannelEight", 1, true, 7, 0, Frame{1, 8, 0}},
                      MapCase{"NinthSlotIsAddressTwo", 1, true, 8, 255, Frame{2, 1, 255}},
                      MapCase{"LastChannelSlot", 1, true, 63, 128, Frame{8, 8, 128}},
                      MapCase{"MovingLightShortestStep", 1, true, 64, 10, Frame{1, 9, 10}},
                      MapCase{"MovingLightBelowShortestSendsNothing", 1, true, 64, 9, std::nullopt},
                      MapCase{"MovingLightZeroSendsNothing", 1, true, 70, 0, std::nullopt},
                      MapCase{"MovingLightOfAddressEight", 1, true, 71, 255, Frame{8, 9, 255}},
                      MapCase{"NoMovingLightSlotWhenOff", 1, false, 64, 100, std::nullopt},
                      MapCase{"SlotOnChannel512", 500, true, 12, 3, Frame{2, 5, 3}},
                      MapCase{"SlotPastChannel512SendsNothing", 500, true, 13, 3, std::nullopt},
                      MapCase{"NoSlotBeforeTheMap", 1, true, -1, 3, std::nullopt},
                      MapCase{"NoSlotAfterTheMap", 1, true, 72, 30, std::nullopt}),
    test::CaseName());

struct CoverCase
{
    std::string name;
    int startChannel;
    bool movingLight;
    std::size_t length;
    int slots;
};

class UniverseLength : public ::testing::TestWithParam<CoverCase>
{
};

// The count is the length less the channels before the start, held between 0 and the size of the
// map. Start 500 with 512 channels gives 512 - 499 = 13 slots; start 10 with 9 channels gives 0.
TEST_P(UniverseLength, CarriesTheSlotsItReaches)
{
    const CoverCase& row = GetParam();
    EXPECT_EQ(UniverseMap(row.startChannel, row.movingLight).slotsWithin(row.length), row.slots);
}

INSTANTIATE_TEST_SUITE_P(
    Map, UniverseLength,
    ::testing::Values(CoverCase{"Empty", 1, true, 0, 0}, CoverCase{"OneChannel", 1, true, 1, 1},
                      CoverCase{"ExactlyTheMap", 1, true, 72, 72},
                      CoverCase{"WholeUniverse", 1, true, 512, 72},
                      CoverCase{"WholeUniverseWithoutMovingLight", 1, false, 512, 64},
                      CoverCase{"EndsBeforeTheStart", 10, true, 9, 0},
                      CoverCase{"ReachesTheStart", 10, true, 10, 1},
                      CoverCase{"MapPastTheEnd", 500, true, 512, 13}),
    test::CaseName());

// --- Which frames, in which order ------------------------------------------------------------

std::vector<std::uint8_t> universe(std::size_t length, std::uint8_t value = 0)
{
    return std::vector<std::uint8_t>(length, value);
}

// Asks at one fixed time until nothing is due, so the result is the whole backlog in sending
// order. It also leaves the scheduler with nothing pending, which many tests need before they make
// the change they are about.
std::vector<Frame> drain(FrameScheduler& scheduler, long long now = 0)
{
    std::vector<Frame> frames;
    while (const auto next = scheduler.next(now))
        frames.push_back(next->frame);
    return frames;
}

// One universe and what it must cause. The steps of a case share one scheduler, so the frames
// expected of a step depend on the values left by the steps before it.
struct Step
{
    std::vector<std::uint8_t> channels;
    std::vector<Frame> frames; // what the line gets after it, when it can take all
};

struct OrderCase
{
    std::string name;
    int startChannel;
    bool movingLight;
    std::vector<Step> steps;
};

// The frames expected when all slots are due and the round starts at slot 0: 64 channel frames,
// address by address, then the eight moving lights.
std::vector<Frame> everySlot(std::uint8_t value, bool movingLight)
{
    std::vector<Frame> frames;
    for (int address = 1; address <= 8; ++address) {
        for (int channel = 1; channel <= 8; ++channel)
            frames.push_back(Frame{std::uint8_t(address), std::uint8_t(channel), value});
    }
    // The moving lights come last and only from value 10 up, so a universe of 9 gives 64 frames
    // and one of 20 gives 72.
    if (movingLight && value >= 10) {
        for (int address = 1; address <= 8; ++address)
            frames.push_back(Frame{std::uint8_t(address), 9, value});
    }
    return frames;
}

// Takes the channels by value, so the shared universe passed in stays as it was. Channels in the
// set count from 1 and must lie within the vector, since the index is not checked.
std::vector<std::uint8_t> with(std::vector<std::uint8_t> channels,
                               std::initializer_list<std::pair<int, int>> set)
{
    for (const auto& [channel, value] : set)
        channels[static_cast<std::size_t>(channel - 1)] = static_cast<std::uint8_t>(value);
    return channels;
}

class FrameOrder : public ::testing::TestWithParam<OrderCase>
{
};

// Drains after every universe, so each step is compared alone, and a frame left over or sent early
// shows up at the step where it happened.
TEST_P(FrameOrder, IsWhatTheMapSaysOfTheChanges)
{
    const OrderCase& row = GetParam();
    FrameScheduler scheduler(UniverseMap(row.startChannel, row.movingLight), noRefresh);
    for (std::size_t index = 0; index < row.steps.size(); ++index) {
        const Step& step = row.steps[index];
        scheduler.take(step.channels.data(), step.channels.size());
        EXPECT_EQ(drain(scheduler), step.frames) << "after universe " << index;
    }
}

const auto full = universe(512);

// Channel 12 is slot 11, so its frame is address 2, channel 4; channel 70 is slot 69, the moving
// light of address 6. A short universe touches only the slots it reaches: the others keep their
// values and send nothing, and a slot that has had no value yet is not sent as zero.
INSTANTIATE_TEST_SUITE_P(
    Scheduler, FrameOrder,
    ::testing::Values(
        OrderCase{"FirstUniverseSendsEverySlotInMapOrder",
                  1,
                  true,
                  {{universe(512, 20), everySlot(20, true)}}},
        OrderCase{"MovingLightsBelowTheirShortestStepSendNothing",
                  1,
                  true,
                  {{universe(512, 9), everySlot(9, true)}}},
        OrderCase{
            "SameUniverseAgainSendsNothing", 1, true, {{full, everySlot(0, true)}, {full, {}}}},
        OrderCase{"OneChangeOneFrame",
                  1,
                  true,
                  {{full, everySlot(0, true)}, {with(full, {{12, 99}}), {{2, 4, 99}}}}},
        OrderCase{
            "BackToTheValueTheDeviceHasStillSends",
            1,
            true,
            {{full, everySlot(0, true)}, {with(full, {{1, 5}}), {{1, 1, 5}}}, {full, {{1, 1, 0}}}}},
        OrderCase{"MovingLightFromZeroToAStepTime",
                  1,
                  true,
                  {{full, everySlot(0, true)}, {with(full, {{70, 40}}), {{6, 9, 40}}}}},
        OrderCase{"MovingLightBackBelowTenSendsNothing",
                  1,
                  true,
                  {{with(full, {{65, 40}}),
                    [] {
                        // Channel 65 is slot 64, the moving light of address 1. The other seven
                        // are still 0 and send nothing, so its frame follows directly after the 64
                        // channel frames.
                        auto frames = everySlot(0, true);
                        frames.push_back({1, 9, 40});
                        return frames;
                    }()},
                   {full, {}}}},
        OrderCase{"ChannelsOutsideTheMapSendNothing",
                  1,
                  true,
                  {{full, everySlot(0, true)}, {with(full, {{73, 1}, {512, 1}}), {}}}},
        OrderCase{"WithoutMovingLightItsChannelsAreOutside",
                  1,
                  false,
                  {{full, everySlot(0, false)}, {with(full, {{65, 50}}), {}}}},
        OrderCase{"StartChannelShiftsTheMap",
                  10,
                  true,
                  {{with(universe(10), {{10, 99}}), {{1, 1, 99}}},
                   {with(universe(10), {{9, 1}, {10, 99}}), {}}}},
        OrderCase{"EmptyUniverseSendsNothing", 1, true, {{{}, {}}}},
        OrderCase{"ShortUniverseKeepsTheOthersValues",
                  1,
                  true,
                  {{universe(512, 1), everySlot(1, true)},
                   {universe(3, 2), {{1, 1, 2}, {1, 2, 2}, {1, 3, 2}}},
                   {universe(0), {}}}},
        OrderCase{
            "ChannelsUnknownYetAreNotSent", 1, true, {{universe(2, 7), {{1, 1, 7}, {1, 2, 7}}}}},
        OrderCase{"MapPastTheUniversesEndSendsTheSlotsInside",
                  505,
                  true,
                  {{universe(512, 3),
                    {{1, 1, 3},
                     {1, 2, 3},
                     {1, 3, 3},
                     {1, 4, 3},
                     {1, 5, 3},
                     {1, 6, 3},
                     {1, 7, 3},
                     {1, 8, 3}}}}}),
    test::CaseName());

// Five universes arrive before the line takes a frame. A slot holds one pending value and not a
// queue, so only the last, 5, may go out, and only once.
TEST(FrameScheduler, AnOvertakenValueIsNeverSent)
{
    FrameScheduler scheduler(UniverseMap(1, true), noRefresh);
    auto channels = universe(72);
    scheduler.take(channels.data(), channels.size());
    drain(scheduler);
    for (int value = 1; value <= 5; ++value) {
        channels[4] = static_cast<std::uint8_t>(value);
        scheduler.take(channels.data(), channels.size());
    }
    EXPECT_EQ(drain(scheduler), (std::vector<Frame>{{1, 5, 5}}));
}

// The search for the next changed slot starts behind the slot sent last and wraps at the end of
// the map. A search that began at slot 0 each time would let low slots hold back high ones.
TEST(FrameScheduler, ChangesGoOnInTurnAfterTheSlotSentLast)
{
    FrameScheduler scheduler(UniverseMap(1, true), noRefresh);
    auto channels = universe(72);
    scheduler.take(channels.data(), channels.size());
    drain(scheduler);
    channels[5] = 1;
    scheduler.take(channels.data(), channels.size());
    ASSERT_EQ(scheduler.next(0)->slot, 5);
    // Slot 2 changed before slot 9, but the round goes on from slot 5.
    channels[2] = 1;
    channels[9] = 1;
    scheduler.take(channels.data(), channels.size());
    EXPECT_EQ(scheduler.next(0)->slot, 9);
    // Past slot 71 the round starts again at 0, which is how slot 2 gets its turn after slot 9.
    EXPECT_EQ(scheduler.next(0)->slot, 2);
}

// Slot 0 is changed before every frame, so it is always pending and next always has a frame to
// give. The round must still pass on to slot 40 after one frame of slot 0.
TEST(FrameScheduler, ABusySlotDoesNotHoldBackAnother)
{
    FrameScheduler scheduler(UniverseMap(1, true), noRefresh);
    auto channels = universe(72);
    scheduler.take(channels.data(), channels.size());
    drain(scheduler);
    channels[40] = 1;
    scheduler.take(channels.data(), channels.size());
    std::vector<int> slots;
    for (int frame = 0; frame < 4; ++frame) {
        channels[0] = static_cast<std::uint8_t>(frame + 10); // changes before every frame
        scheduler.take(channels.data(), channels.size());
        slots.push_back(scheduler.next(0)->slot);
    }
    // The order is 0, 40, 0, 0: the drain ended at slot 71, so slot 0 comes first and slot 40 must
    // be the second at the latest.
    EXPECT_NE(std::find(slots.begin(), slots.begin() + 2, 40), slots.begin() + 2);
}

// --- Saturation and the slow re-send, on a fake clock ---------------------------------------

struct LineRun
{
    // Counts by slot, without the re-sends. A slot that sent no change has no entry, so the size
    // of the map tells how many slots had a turn.
    std::map<int, unsigned> changeFrames;
    unsigned refreshFrames = 0;
    unsigned frames = 0;
    long long worstAge = 0; // of a slot's value at the device against its newest
    std::map<int, long long> lastSent;
    // Gathered only after the first 10 s, once the first universe and two rounds of the re-send,
    // 4.5 s each, are over.
    long long longestUnsent = 0; // the longest any slot went without a frame
};

// A universe whose changing slots take new values rate times a second, against a line that
// takes a frame every frame time, for the given time.
LineRun runLine(long long duration, int changing, double rate)
{
    const UniverseMap map(1, true);
    FrameScheduler scheduler(map, resendInterval);
    // Starts at 100 so that the moving lights, too, are sent with the first universe; below 10
    // they would send nothing and the counts of 72 would fail.
    std::vector<std::uint8_t> channels(72, 100);
    // When the value at the device stopped being the newest, or -1 while it is.
    std::array<long long, 72> overtakenAt{};
    // At time 0 the device has no value of any slot, so all of them count as overtaken until their
    // first frame.
    overtakenAt.fill(0);
    LineRun run;
    scheduler.take(channels.data(), channels.size());
    // At 44 a second this is 22,727,272 ns, a little over seven frame times.
    const long long changeEvery = static_cast<long long>(second / rate);
    long long nextChange = changeEvery;
    std::uint8_t counter = 100;
    for (long long now = 0; now < duration; now += frameTime) {
        while (nextChange <= now) {
            ++counter;
            for (int slot = 0; slot < changing; ++slot) {
                const auto at = static_cast<std::size_t>(slot);
                // Keeps the time of the first change not yet sent. Setting it at every change
                // would make a starved slot look fresh.
                if (overtakenAt[at] < 0)
                    overtakenAt[at] = nextChange;
                // Moving lights keep to step times, so every change sends.
                channels[at] = static_cast<std::uint8_t>(slot >= 64 ? 10 + counter % 240 : counter);
            }
            scheduler.take(channels.data(), channels.size());
            nextChange += changeEvery;
        }
        // Measured before the frame of this pass clears its slot, so the wait that ends now is
        // counted in full.
        for (const long long since : overtakenAt) {
            if (since >= 0)
                run.worstAge = std::max(run.worstAge, now - since);
        }
        const auto next = scheduler.next(now);
        if (!next)
            continue;
        ++run.frames;
        const auto at = static_cast<std::size_t>(next->slot);
        // Only the newest value ends the wait; a frame with an older one leaves the age running.
        if (next->frame.value == channels[at])
            overtakenAt[at] = -1;
        if (next->refresh)
            ++run.refreshFrames;
        else
            ++run.changeFrames[next->slot];
        // A slot's first frame has no predecessor to measure from, so only later frames give a
        // gap.
        const auto last = run.lastSent.find(next->slot);
        if (last != run.lastSent.end() && now > 10 * second)
            run.longestUnsent = std::max(run.longestUnsent, now - last->second);
        run.lastSent[next->slot] = now;
    }
    return run;
}

TEST(Saturation, EverySlotTakesItsTurnAndNoValueAgesBeyondOneRound)
{
    // 72 slots 44 times a second: ten times what the line carries.
    const LineRun run = runLine(30 * second, 72, 44);
    ASSERT_EQ(run.changeFrames.size(), 72u);
    // Starts at the largest unsigned so that the first count replaces it.
    unsigned fewest = ~0u;
    unsigned most = 0;
    for (const auto& [slot, count] : run.changeFrames) {
        fewest = std::min(fewest, count);
        most = std::max(most, count);
    }
    // In 30 s the line takes 9600 frames, and 9600 / 72 is 133.3: in a fair round each slot has
    // 133 or 134 of them.
    EXPECT_LE(most - fewest, 1u);
    // One round of 72 frames, and the frame in which the change came.
    EXPECT_LE(run.worstAge, 73 * frameTime);
    // The re-send takes nothing from a line that the changes keep busy with every slot.
    EXPECT_EQ(run.refreshFrames, 0u);
}

TEST(SlowResend, TakesAtMostFivePercentAndReachesEverySlot)
{
    // With no slot changing, the line is free after the first 72 frames, so what follows shows the
    // re-send alone.
    const long long duration = 60 * second;
    const LineRun run = runLine(duration, 0, 44);
    // The line could carry 60 s / 3.125 ms = 19,200 frames. The bounds below are therefore 960 and
    // 768 re-sent frames, and one every 62.5 ms comes to about 960.
    const double capacity = static_cast<double>(duration) / frameTime;
    // The first universe sends all 72 once; after that only the re-send.
    EXPECT_EQ(run.frames - run.refreshFrames, 72u);
    EXPECT_LE(run.refreshFrames, 0.05 * capacity);
    EXPECT_GE(run.refreshFrames, 0.04 * capacity);
    EXPECT_EQ(run.lastSent.size(), 72u);
    // Each slot once a round of visits, 72 times 62.5 ms.
    EXPECT_LE(run.longestUnsent, 72 * resendInterval + frameTime);
}

// 36 slots at 44 a second ask for 1584 frames where the line has 320, so changes are always
// waiting. The re-send must still get its turns for the still slots, or they would go unsent for
// as long as the others change.
TEST(SlowResend, PassesOverSlotsThatChangesCarry)
{
    // Half the slots change: the re-send is left with the still half.
    const LineRun run = runLine(60 * second, 36, 44);
    for (int slot = 36; slot < 72; ++slot)
        EXPECT_EQ(run.lastSent.count(slot), 1u) << slot;
    // Visits to the changing half cost no frame, so about half of the 5 % is left: 19,200 * 0.05 /
    // 2 = 480 frames, with one round of 72 as leeway.
    EXPECT_LE(run.refreshFrames, 60 * 320 * 0.05 / 2 + 72);
    EXPECT_LE(run.longestUnsent, 72 * resendInterval + frameTime);
}

// Ten seconds span 160 re-send intervals, yet no slot has a value to repeat. The wake time must
// say never, so that a caller sleeping until then is not woken for nothing.
TEST(SlowResend, NothingBeforeTheFirstUniverse)
{
    FrameScheduler scheduler(UniverseMap(1, true), resendInterval);
    for (long long now = 0; now < 10 * second; now += frameTime)
        ASSERT_FALSE(scheduler.next(now));
    EXPECT_EQ(scheduler.wakeAt(0), FrameScheduler::never);
}

// A minute holds 960 intervals of 62.5 ms. Were the missed visits made up for, they would fill the
// line for three seconds just as it returns, so the next visit is counted from the one made now.
TEST(SlowResend, AVisitMissedWhileTheLineWasAwayIsNoBurst)
{
    FrameScheduler scheduler(UniverseMap(1, true), resendInterval);
    const auto channels = universe(72, 50);
    scheduler.take(channels.data(), channels.size());
    drain(scheduler, 0);
    // The line was away for a minute: one visit now, the next one interval later.
    const long long back = 60 * second;
    EXPECT_TRUE(scheduler.next(back));
    EXPECT_FALSE(scheduler.next(back));
    EXPECT_EQ(scheduler.wakeAt(back), back + resendInterval);
}

// An interval of 0 turns the re-send off instead of making it due all the time. Changes do not
// depend on it: the first universe still sends its 72 frames.
TEST(SlowResend, OffSendsNothingAndNeverWakes)
{
    FrameScheduler scheduler(UniverseMap(1, true), 0);
    const auto channels = universe(72, 50);
    scheduler.take(channels.data(), channels.size());
    EXPECT_EQ(drain(scheduler, 0).size(), 72u);
    for (long long now = 0; now < 20 * second; now += frameTime)
        ASSERT_FALSE(scheduler.next(now));
    EXPECT_EQ(scheduler.wakeAt(20 * second), FrameScheduler::never);
}

TEST(FrameScheduler, MarkAllSendsEveryKnownSlotAgain)
{
    FrameScheduler scheduler(UniverseMap(1, true), noRefresh);
    const auto channels = universe(72, 30);
    scheduler.take(channels.data(), channels.size());
    drain(scheduler);
    // The values stay as they are and only count as unsent again. The drain above ended at slot
    // 71, so the round starts at slot 0 and gives map order; at 30 the moving lights are included.
    scheduler.markAll();
    EXPECT_EQ(drain(scheduler), everySlot(30, true));
}

// --- The pace ------------------------------------------------------------------------------

TEST(LinePace, HandsOverWhileTheLibraryCanTakeAWholeFrame)
{
    // roomAt is the earliest time at which another frame of three bytes fits the queue; a time not
    // after now means at once. A new pace has an empty queue.
    LinePace pace;
    EXPECT_LE(pace.roomAt(), 0);
    // Three frames at once fill 9 of the library's 12 bytes: the fourth still fits.
    for (int frame = 0; frame < 3; ++frame)
        pace.sent(0, 0);
    EXPECT_LE(pace.roomAt(), 0);
    pace.sent(0, 0);
    // Twelve ahead: room for a frame once three bytes are out.
    EXPECT_EQ(pace.roomAt(), 3 * byteNanoseconds);
}

TEST(LinePace, KeepsTheLineBusyAtItsOwnPace)
{
    // A sender that hands a frame over at every roomAt keeps 9 to 12 bytes ahead: the line
    // never idles, and the frames go at 320 a second.
    LinePace pace;
    long long now = 0;
    int frames = 0;
    while (now < second) {
        // roomAt may lie in the past while the queue has room, and the clock must not run
        // backwards.
        now = std::max(now, pace.roomAt());
        pace.sent(now, now);
        ++frames;
        // The very first frame has only its own three bytes ahead, which sets the bound; the next
        // three raise it to 6, 9 and 12.
        EXPECT_GE(pace.lineFreeAt() - now, 3 * byteNanoseconds);
    }
    // Four frames fill the empty queue at time 0, then one follows every three bytes, 320 in the
    // second. The leeway of one is for the send at the edge of the second and the rounding of the
    // byte time.
    EXPECT_NEAR(frames, 320 + 4, 1);
}

// The two times are those before and after the send. Counting only the frame's own three bytes
// would have the line free at 3, before the send even returned at 5. The wait shows that the queue
// was full, so the line is taken as busy for 11 more byte times.
TEST(LinePace, ASendThatWaitedStartsTheModelFromAFullQueue)
{
    LinePace pace;
    pace.sent(0, 5 * byteNanoseconds);
    EXPECT_EQ(pace.lineFreeAt(), 5 * byteNanoseconds + 11 * byteNanoseconds);
}

// --- The options ---------------------------------------------------------------------------

struct OptionCase
{
    std::string name;
    std::vector<std::string> arguments;
    int exitCode;     // -1: runs
    std::string said; // in stderr where refused, in stdout where it printed
};

class Options : public ::testing::TestWithParam<OptionCase>
{
};

TEST_P(Options, RunOrRefuseWithAClearLine)
{
    const OptionCase& row = GetParam();
    const DmxCommandLine line = readDmxCommandLine(row.arguments, "9.9");
    // Where the program is to run, no error text may come with it; the other cases must all end
    // without running.
    if (row.exitCode < 0) {
        EXPECT_TRUE(line.run);
        EXPECT_EQ(line.err, "");
        return;
    }
    EXPECT_FALSE(line.run);
    EXPECT_EQ(line.exitCode, row.exitCode);
    // Help and version are answers and go to the output with exit code 0; refusals go to the error
    // text with 2.
    const std::string& text = row.exitCode == 0 ? line.out : line.err;
    EXPECT_NE(text.find(row.said), std::string::npos) << text;
}

// Both ways of giving a value are taken, as the next argument or after an equals sign. 4294967296
// is 2 to the power of 32 and would turn into a valid 0 if it were cut to 32 bits before the range
// check. A control character in a refused value comes back as a question mark, so that the message
// cannot steer the terminal it is printed on.
INSTANTIATE_TEST_SUITE_P(
    Dmx, Options,
    ::testing::Values(
        OptionCase{"NoneRuns", {}, -1, ""},
        OptionCase{"AllInRange",
                   {"--universe", "0", "--start-channel=512", "--port", "COM4", "--no-moving-light",
                    "--olad-address", "10.0.0.2", "--olad-port", "65535"},
                   -1,
                   ""},
        OptionCase{"Help", {"--help"}, 0, "--start-channel N"},
        OptionCase{"Version", {"--version"}, 0, "lanterix-dmx 9.9"},
        OptionCase{"StartChannelZero", {"--start-channel", "0"}, 2, "1 to 512, not '0'"},
        OptionCase{"StartChannelPastTheEnd", {"--start-channel", "513"}, 2, "not '513'"},
        OptionCase{"StartChannelNegative", {"--start-channel", "-1"}, 2, "not '-1'"},
        OptionCase{"StartChannelNotANumber", {"--start-channel", "1x"}, 2, "not '1x'"},
        OptionCase{"UniverseTooLarge", {"--universe", "4294967296"}, 2, "not '4294967296'"},
        OptionCase{"PortFive", {"--port", "COM5"}, 2, "COM1, COM2, COM3 or COM4, not 'COM5'"},
        OptionCase{"PortAPath", {"--port", "/dev/ttyUSB0"}, 2, "not '/dev/ttyUSB0'"},
        OptionCase{"OladPortZero", {"--olad-port", "0"}, 2, "1 to 65535, not '0'"},
        OptionCase{"OladAddressAName", {"--olad-address", "localhost"}, 2, "not 'localhost'"},
        OptionCase{"ValueMissing", {"--universe"}, 2, "'--universe' needs a value"},
        OptionCase{"Unknown", {"--univers", "1"}, 2, "unknown argument '--univers'"},
        OptionCase{"ControlCharactersShownPrintable", {"--port", "\x1b[2J"}, 2, "'?[2J'"},
        OptionCase{"ResendShareOff", {"--resend-share", "0"}, -1, ""},
        OptionCase{"ResendShareAboveFive", {"--resend-share", "6"}, 2, "0 to 5 (percent), not '6'"},
        OptionCase{"HelpNotAlone", {"--help", "--universe", "1"}, 2, "stands alone"}),
    test::CaseName());

TEST(Options, MapPastChannel512IsSaidOnce)
{
    DmxOptions options;
    // The map's 72 slots end at channel 500 + 71 = 571, which is 59 past 512. The highest start
    // that holds them all is 512 - 71 = 441.
    options.startChannel = 500;
    EXPECT_EQ(mapWarning(options),
              "lanterix-dmx: the map runs from channel 500 to 571, past the universe's channel "
              "512: its 59 last slots are never sent; start at channel 441 or lower for all 72\n");
    // From 441 the last slot is on channel 512 exactly, so this is the first start, counting down,
    // without a warning.
    options.startChannel = 441;
    EXPECT_EQ(mapWarning(options), "");
}

} // namespace
} // namespace lanterix::dmx
