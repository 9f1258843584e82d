// SPDX-License-Identifier: MIT
#include "line/send_queue.h"

namespace korvel {

void SendQueue::reset(long long byteNanoseconds, int timeoutMilliseconds)
{
    *this = SendQueue();
    // Goes in before setTimeout, whose lower bound is worked out from the character time.
    m_byteNanoseconds = byteNanoseconds;
    setTimeout(timeoutMilliseconds);
}

long long SendQueue::shortestTimeout(long long byteNanoseconds)
{
    // At 10 bits and 9600 baud a byte takes 1,041,666 ns, so three take about 3.1 ms and 20 ms
    // wins; at 300 baud three take about 100 ms and win.
    const long long threeBytes = 3 * byteNanoseconds;
    return threeBytes > shortestTimeoutNanoseconds ? threeBytes : shortestTimeoutNanoseconds;
}

void SendQueue::setTimeout(int milliseconds)
{
    const long long shortest = shortestTimeout(m_byteNanoseconds);
    const long long requested = static_cast<long long>(milliseconds) * 1'000'000LL;
    m_timeoutNanoseconds = requested > shortest ? requested : shortest;
}

SendQueue::Outcome SendQueue::send(Line& line, uint8_t byte)
{
    const int slot = m_position;
    // The position advances for each byte handed in, whether it is sent, held or dropped, so
    // frames stay counted in step with the caller.
    m_position = (m_position + 1) % frameSize;
    if (slot == 0)
        m_droppingFrame = false;
    if (m_droppingFrame)
        return Outcome::Dropped;
    // A stuck line that then goes away must close the port, not stay stuck for ever.
    if (resumeIfMoved(line) == Line::Result::Gone)
        return Outcome::Gone;

    if (m_heldCount > 0) {
        // Appended before the flush so that order is kept. It fits: a byte inside a frame finds at
        // most one held byte here, because a new frame is dropped while an older rest remains.
        if (slot != 0)
            m_held[m_heldCount++] = byte; // the held frame goes on behind its first bytes
        if (!m_stalled) {
            // The line moves again: the held rest of a frame goes before anything new.
            const Line::Result flushed = flushHeld(line, m_timeoutNanoseconds);
            if (flushed == Line::Result::Gone)
                return Outcome::Gone;
            // The current byte was the last of the held ones, so it has gone out with them and
            // must not be put again.
            if (flushed == Line::Result::Done && slot != 0)
                return Outcome::Sent;
            if (flushed != Line::Result::Done)
                stall(line);
        }
        if (m_heldCount > 0) {
            if (slot != 0)
                return Outcome::Held;
            // The older rest still goes first, so a new frame cannot start; none of it is on the
            // line, so it can be dropped whole.
            m_droppingFrame = true;
            return Outcome::Dropped;
        }
    }

    // A stall with nothing held also ends here, answering Full at once instead of waiting a
    // time-out for each byte.
    const Line::Result result =
        m_stalled ? Line::Result::Full : put(line, byte, m_timeoutNanoseconds);
    if (result == Line::Result::Done)
        return Outcome::Sent;
    if (result == Line::Result::Gone)
        return Outcome::Gone;
    stall(line);
    if (slot == 0) {
        m_droppingFrame = true;
        return Outcome::Dropped;
    }
    m_held[m_heldCount++] = byte;
    return Outcome::Held;
}

void SendQueue::stall(Line& line)
{
    // The queue as it stuck: what a later look compares with, however many frames meet the
    // stall meanwhile.
    if (m_stalled)
        return;
    m_stalled = true;
    m_stalledQueue = line.driverQueue();
}

void SendQueue::resumeInsideFrame(const uint8_t* rest, int count)
{
    if (count <= 0 || count >= frameSize || m_written != 0 || m_heldCount != 0)
        return;
    for (int index = 0; index < count; ++index)
        m_held[index] = rest[index];
    m_heldCount = count;
    // With two bytes to come, the first one written is at offset 1 of its frame, and cutRest
    // counts from there. m_position stays 0, as the caller starts a new frame.
    m_firstOffset = frameSize - count;
}

int SendQueue::cutRest(long lost, uint8_t* rest) const
{
    if (lost < 0 || lost > m_written)
        return -1;
    // With first offset 0, 7 bytes written and 2 lost, 5 were delivered: the offset is 2, so one
    // byte is missing, the one at index 5, still in m_recent.
    const long long delivered = m_written - lost;
    const int offset = static_cast<int>((m_firstOffset + delivered) % frameSize);
    if (offset == 0)
        return 0;
    const int count = frameSize - offset;
    for (int index = 0; index < count; ++index) {
        const long long at = delivered + index;
        if (at < m_written) {
            if (m_written - at > recentBytes)
                return -1;
            rest[index] = m_recent[at % recentBytes];
        } else if (at - m_written < m_heldCount) {
            rest[index] = m_held[at - m_written];
        } else {
            return -1; // the panel had not given the frame whole
        }
    }
    return count;
}

SendQueue::Outcome SendQueue::finishHeld(Line& line, long long patienceNanoseconds)
{
    if (m_heldCount == 0)
        return Outcome::Sent;
    const Line::Result moved = resumeIfMoved(line);
    if (moved == Line::Result::Gone)
        return Outcome::Gone;
    if (moved == Line::Result::Full)
        return Outcome::Held;
    const long long patience =
        patienceNanoseconds < m_timeoutNanoseconds ? patienceNanoseconds : m_timeoutNanoseconds;
    const Line::Result flushed = flushHeld(line, patience > 0 ? patience : 0);
    if (flushed == Line::Result::Gone)
        return Outcome::Gone;
    if (flushed == Line::Result::Full)
        stall(line);
    return m_heldCount == 0 ? Outcome::Sent : Outcome::Held;
}

SendQueue::Outcome SendQueue::finishHeldWaiting(Line& line, long long patienceNanoseconds)
{
    // The deadline is fixed once, so repeated attempts share one patience instead of each getting
    // a new one.
    const long long deadline = line.now() + patienceNanoseconds;
    for (;;) {
        const long long now = line.now();
        const Outcome outcome = finishHeld(line, deadline > now ? deadline - now : 0);
        if (outcome != Outcome::Held || line.now() >= deadline)
            return outcome;
        // Still stuck: until it moves, as it shows on this line, or the deadline.
        if (m_stalled && m_stalledQueue > 0) {
            // A shrinking driver queue cannot be polled for, so it is looked at again after one
            // character time, or 1 ms on faster lines, which keeps the loop from spinning.
            const long long step = m_byteNanoseconds > 1'000'000 ? m_byteNanoseconds : 1'000'000;
            const long long wake = line.now() + step;
            line.sleepUntil(wake < deadline ? wake : deadline);
        } else if (line.waitWritable(deadline) == Line::Result::Gone) {
            return Outcome::Gone;
        }
    }
}

Line::Result SendQueue::resumeIfMoved(Line& line)
{
    if (!m_stalled)
        return Line::Result::Done;
    // Where the driver reports its queue, the queue has shrunk; elsewhere, the descriptor takes
    // bytes again. Neither waits. A descriptor that says the device is gone is believed at once.
    const Line::Result moved =
        m_stalledQueue > 0
            ? (line.driverQueue() < m_stalledQueue ? Line::Result::Done : Line::Result::Full)
            : line.waitWritable(line.now());
    if (moved == Line::Result::Done)
        m_stalled = false;
    return moved;
}

Line::Result SendQueue::flushHeld(Line& line, long long patience)
{
    int sent = 0;
    Line::Result result = Line::Result::Done;
    while (sent < m_heldCount) {
        result = put(line, m_held[sent], patience);
        if (result != Line::Result::Done)
            break;
        ++sent;
    }
    // A partial flush moves the unsent bytes to the front: with two held and one sent, m_held[1]
    // becomes m_held[0].
    for (int index = sent; index < m_heldCount; ++index)
        m_held[index - sent] = m_held[index];
    m_heldCount -= sent;
    return m_heldCount == 0 ? Line::Result::Done : result;
}

Line::Result SendQueue::waitForRoom(Line& line, long long patience)
{
    const long long limit = queueBytes * m_byteNanoseconds;
    long long now = line.now();
    // Pushed back below each time the driver's count shrinks, so patience measures time without
    // progress, not the whole wait.
    long long deadline = now + patience;
    long lastReported = -1;
    for (;;) {
        const long long modelled = m_lineFreeAt > now ? m_lineFreeAt - now : 0;
        const long reportedBytes = line.driverQueue();
        const long long reported = reportedBytes * m_byteNanoseconds;
        if (modelled < limit && reported < limit)
            return Line::Result::Done;
        if (reported >= limit) {
            // Only the driver can show a stuck line; the model moves by itself.
            if (lastReported >= 0 && reportedBytes < lastReported)
                deadline = now + patience;
            lastReported = reportedBytes;
            if (now >= deadline)
                return Line::Result::Full;
        }
        const long long backlog = modelled > reported ? modelled : reported;
        // Sleeps off the excess over the limit plus a quarter character, since room needs a
        // backlog strictly below it: 13 bytes against 12 give 1.25 character times.
        long long wake = now + (backlog - limit) + m_byteNanoseconds / 4;
        // A wait caused by the model alone is not cut short, as it ends by itself when time
        // passes.
        if (reported >= limit && wake > deadline)
            wake = deadline;
        line.sleepUntil(wake);
        now = line.now();
    }
}

Line::Result SendQueue::put(Line& line, uint8_t byte, long long patience)
{
    const Line::Result room = waitForRoom(line, patience);
    if (room != Line::Result::Done)
        return room;
    const long long deadline = line.now() + patience;
    for (bool waited = false;; waited = true) {
        const Line::Result written = line.write(byte);
        if (written == Line::Result::Done)
            break;
        if (written == Line::Result::Gone)
            return written;
        // A descriptor that says it is writable and then takes nothing must not spin here.
        if (waited && line.now() >= deadline)
            return Line::Result::Full;
        const Line::Result writable = line.waitWritable(deadline);
        if (writable != Line::Result::Done)
            return writable;
    }
    // Recorded only after a successful write, so m_written and the ring hold just what the
    // descriptor accepted.
    m_recent[m_written % recentBytes] = byte;
    ++m_written;
    const long long now = line.now();
    // An idle line starts carrying this byte now, a busy one after its backlog: with 3 ms of
    // backlog and 1 ms a byte, it is free in 4 ms.
    m_lineFreeAt = (m_lineFreeAt > now ? m_lineFreeAt : now) + m_byteNanoseconds;
    return Line::Result::Done;
}

} // namespace korvel
