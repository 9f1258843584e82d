// SPDX-License-Identifier: MIT
#include "frame_scheduler.h"

namespace lanterix::dmx {

// Chooses the next frame from the values that universes bring and the time the caller hands in.
// take stores new values and marks their slots, next gives a due re-send visit its chance before
// it picks a marked slot, and wakeAt tells how long the caller may sleep. The known and marked
// counters change together with the flags they count. Nothing here locks, so callers on several
// threads must take turns.
FrameScheduler::FrameScheduler(const UniverseMap& map, long long refreshIntervalNanoseconds)
    : m_map(map), m_refreshInterval(refreshIntervalNanoseconds),
      m_slots(static_cast<std::size_t>(map.slotCount()))
{
}

int FrameScheduler::take(const std::uint8_t* channels, std::size_t length)
{
    const int carried = m_map.slotsWithin(length);
    int changed = 0;
    for (int index = 0; index < carried; ++index) {
        Slot& slot = m_slots[static_cast<std::size_t>(index)];
        const std::uint8_t value = channels[m_map.channelOf(index) - 1];
        // The known test matters for a first value of 0: it equals the slot's initial value but
        // must still be sent.
        if (slot.known && slot.value == value)
            continue;
        if (!slot.known) {
            slot.known = true;
            ++m_knownCount;
        }
        slot.value = value;
        if (!slot.marked) {
            slot.marked = true;
            ++m_markedCount;
        }
        ++changed;
    }
    return changed;
}

void FrameScheduler::markAll()
{
    for (Slot& slot : m_slots) {
        if (slot.known && !slot.marked) {
            slot.marked = true;
            ++m_markedCount;
        }
    }
}

void FrameScheduler::unmark(Slot& slot)
{
    if (slot.marked) {
        slot.marked = false;
        --m_markedCount;
    }
}

std::optional<ScheduledFrame> FrameScheduler::next(long long now)
{
    if (m_refreshInterval > 0 && m_knownCount > 0 && m_visitDueAt == never)
        m_visitDueAt = now + m_refreshInterval;
    // The visit comes before the changes, since a steady stream of changes would otherwise hold it
    // back for good.
    if (auto visit = refreshVisit(now))
        return visit;
    return nextChange(now);
}

std::optional<ScheduledFrame> FrameScheduler::refreshVisit(long long now)
{
    if (m_visitDueAt > now)
        return std::nullopt;
    // One visit per interval; an interval missed while the line was away is not made up.
    m_visitDueAt = m_visitDueAt + m_refreshInterval > now ? m_visitDueAt + m_refreshInterval
                                                          : now + m_refreshInterval;
    const int count = static_cast<int>(m_slots.size());
    const long long round = m_refreshInterval * count;
    const int index = m_nextVisit;
    m_nextVisit = (m_nextVisit + 1) % count;
    Slot& slot = m_slots[static_cast<std::size_t>(index)];
    if (!slot.known || slot.marked || (slot.sent && now - slot.sentAt < round))
        return std::nullopt;
    const auto frame = m_map.frameFor(index, slot.value);
    if (!frame)
        return std::nullopt;
    slot.sent = true;
    slot.sentAt = now;
    return ScheduledFrame{index, *frame, true};
}

std::optional<ScheduledFrame> FrameScheduler::nextChange(long long now)
{
    const int count = static_cast<int>(m_slots.size());
    while (m_markedCount > 0) {
        // The search ends because a count above 0 means a marked slot exists. With 72 slots, slot
        // 5 sent last and only slot 2 marked, it walks 6 to 71, then 0, 1 and 2.
        int index = m_lastChanged;
        do
            index = (index + 1) % count;
        while (!m_slots[static_cast<std::size_t>(index)].marked);
        m_lastChanged = index;
        Slot& slot = m_slots[static_cast<std::size_t>(index)];
        // The mark goes before the map is asked, so a slot that yields no frame also leaves the
        // count and the loop can end.
        unmark(slot);
        if (const auto frame = m_map.frameFor(index, slot.value)) {
            slot.sent = true;
            slot.sentAt = now;
            return ScheduledFrame{index, *frame, false};
        }
        // A moving light below its shortest step time, or a slot past the universe: nothing.
    }
    return std::nullopt;
}

long long FrameScheduler::wakeAt(long long now) const
{
    if (m_markedCount > 0)
        return now;
    if (m_knownCount == 0 || m_refreshInterval <= 0)
        return never;
    // Answering now makes the caller run next once more, which sets the first visit.
    return m_visitDueAt == never ? now : m_visitDueAt;
}

} // namespace lanterix::dmx
