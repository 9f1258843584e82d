// SPDX-License-Identifier: MIT
// Which frame goes on the line next: the slots that changed, each in turn, and a slow re-send
// of every slot.
//
// Principles of operation: a universe can change far more slots than the line can carry (72
// slots 44 times a second against 320 frames a second), so the scheduler keeps no queue of
// changes. Each slot holds only its newest value and a mark that it changed since it was last
// sent. When the line can take a frame, the next marked slot after the one sent last goes, with
// the value it holds at that moment: every changed slot goes within one round of the marked
// slots, however often the others change meanwhile, and the line never carries a value that
// was already overtaken when it was chosen.
//
// The slow re-send: a device switched off and on again knows nothing until each slot is sent
// once more. One slot of the map is visited every refresh interval, in turn; a slot that the
// line carried within the last whole round of visits, or that is marked anyway, is passed over
// without a frame. So the re-send takes at most one frame per interval (the share of the line
// that the interval sets), and none at all while the changes alone carry every slot, as at
// saturation. A visit due while the line was away is not made up for in a burst. An interval of
// 0 turns the re-send off.
//
// Invariants:
// - Only slots that got a value from a universe are ever sent, and only as the map's frames.
// - A value that did not change (the same universe again) marks nothing.
// - Pure: the time is handed in (nanoseconds on one monotonic clock), nothing waits.
#pragma once

#include "universe_map.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace lanterix::dmx {

// The re-send's interval for a share of the line's 320 frames a second, in percent: 5 % is a
// slot every 62.5 ms, every slot of 72 once in 4.5 s. 0 turns it off.
inline constexpr long long refreshIntervalFor(int sharePercent)
{
    return sharePercent > 0 ? 312'500'000LL / sharePercent : 0;
}

struct ScheduledFrame
{
    int slot = 0;
    Frame frame;
    bool refresh = false; // the slow re-send, not a change
};

class FrameScheduler
{
public:
    static constexpr long long never = std::numeric_limits<long long>::max();

    FrameScheduler(const UniverseMap& map, long long refreshIntervalNanoseconds);

    // Takes a universe's channels (0 to 512 of them): the slots it carries get their values,
    // the others keep theirs. Returns how many slots changed.
    int take(const std::uint8_t* channels, std::size_t length);
    // Marks every slot that has a value, as after the line was away.
    void markAll();

    // The frame to send now that the line can take one, or none; the slot it names is no
    // longer marked.
    std::optional<ScheduledFrame> next(long long now);
    // When next may have a frame without a new universe: now while slots are marked, else the
    // next visit of the re-send, or never.
    long long wakeAt(long long now) const;

    bool marked(int slot) const { return m_slots[static_cast<std::size_t>(slot)].marked; }
    int markedCount() const { return m_markedCount; }

private:
    struct Slot
    {
        bool known = false;  // got a value from a universe
        bool marked = false; // changed since last sent
        std::uint8_t value = 0;
        long long sentAt = 0;
        bool sent = false;
    };

    std::optional<ScheduledFrame> refreshVisit(long long now);
    std::optional<ScheduledFrame> nextChange(long long now);
    void unmark(Slot& slot);

    UniverseMap m_map;
    long long m_refreshInterval;
    std::vector<Slot> m_slots;
    int m_markedCount = 0;
    int m_knownCount = 0;
    int m_lastChanged = -1; // the slot of the change sent last, where the round goes on
    int m_nextVisit = 0;
    long long m_visitDueAt = never; // set by the first value
};

} // namespace lanterix::dmx
