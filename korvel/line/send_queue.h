// SPDX-License-Identifier: MIT
// SENDBYTE's state machine: a short queue ahead of the line, a time-out that counts only a
// stuck line, and frames that stay whole when bytes must be dropped.
//
// Principles of operation:
// - Pace. At most queueBytes go ahead of the line: the backlog is the larger of a model of the
//   line's pace and what the driver reports. A byte waits for room however long that takes
//   while the line keeps moving, so a healthy line never loses a byte.
// - Time-out. It is the longest time without progress: the driver's queue not shrinking, or
//   the descriptor not taking a byte. A byte that meets a stuck line for that long is not sent,
//   and from then on nothing waits again until the line takes bytes once more.
// - Frames. Everything the panel sends is three-byte frames and the port opens on a frame
//   boundary, so the queue counts bytes in threes from the open. The protocol has no framing
//   byte: one lost byte would put the device out of step for good. So a frame of which nothing
//   is on the line yet is dropped whole, and the rest of a frame whose start is already on the
//   line is held back (two bytes at most) and goes first once the line moves. The line carries
//   only whole frames, in order. The held rest need not wait for the next byte: finishHeld sends
//   it as soon as the line moves, within a given patience and without waiting on a stuck line.
// - A cut. A close on a stuck line may leave the device inside a frame: the queue tells which
//   bytes would end it (from the last bytes written and the held rest), and a later queue on
//   the same device sends them first.
// - Gone. A device that goes away ends the queue's part whatever state it is in, a stall
//   included: the caller closes the port.
//
// The line itself is behind Line, so a test or a fuzzer can drive this with a fake clock and a
// fake descriptor.
#pragma once

#include <stdint.h>

namespace korvel {

inline constexpr int frameSize = 3;

class Line
{
public:
    enum class Result {
        Done, // written, or writable
        Full, // the descriptor takes nothing now, or not before the deadline
        Gone, // the device went away; errno says how
    };

    virtual long long now() = 0;
    virtual void sleepUntil(long long nanoseconds) = 0;
    virtual Result write(uint8_t byte) = 0; // never waits
    virtual Result waitWritable(long long deadline) = 0;
    virtual long driverQueue() = 0; // bytes the driver holds, 0 where it does not tell
    // Beyond sending, for the port session: DTR raised or lowered (a line without one, as a
    // pseudo-terminal, ignores it), and what the driver still holds thrown away.
    virtual void setDtr(bool raised) = 0;
    virtual void flushOutput() = 0;

protected:
    ~Line() = default;
};

class SendQueue
{
public:
    enum class Outcome {
        Sent,
        Held,    // kept back behind a stuck line, to finish its frame once the line moves
        Dropped, // part of a frame that never reached the line
        Gone,    // the device went away: close the port
    };

    static constexpr long queueBytes = 12;
    static constexpr long long shortestTimeoutNanoseconds = 20'000'000;

    // A fresh queue at a frame boundary, for a line of this character time.
    void reset(long long byteNanoseconds, int timeoutMilliseconds);
    // Values below the shortest sensible wait (0 and negatives too) give that wait: 20 ms, or
    // three character times where that is longer, so a line that moves is never taken as stuck.
    void setTimeout(int milliseconds);
    long long timeoutNanoseconds() const { return m_timeoutNanoseconds; }
    // The shortest wait after which a line of this character time counts as stuck: three
    // character times, or shortestTimeoutNanoseconds where that is longer.
    static long long shortestTimeout(long long byteNanoseconds);

    Outcome send(Line& line, uint8_t byte);

    // Whether the line has stuck for a whole time-out and not moved since: frames are dropped.
    bool stalled() const { return m_stalled; }
    // The rest of a frame kept back behind a stuck line, if any.
    bool holding() const { return m_heldCount > 0; }
    // Whether the line's moving again shows only in the driver's queue, which nothing can wait
    // on; elsewhere the descriptor turning writable shows it.
    bool movesShowInDriverQueue() const { return m_stalled && m_stalledQueue > 0; }
    // A fresh queue's line still inside a frame that an earlier close cut: these bytes end it,
    // and go first, as a held rest does.
    void resumeInsideFrame(const uint8_t* rest, int count);
    // The bytes that end the frame the line is left inside when it loses the last lost bytes
    // written (a flush), the held rest included: their count, 0 at a frame boundary, or -1
    // where they are not known (more lost than is remembered, or a frame not given whole).
    int cutRest(long lost, uint8_t* rest) const;

    // Sends what is held if the line moves again, waiting at most patience for room and not at
    // all on a line that is still stuck: Sent when nothing is held any more, Held, or Gone.
    Outcome finishHeld(Line& line, long long patienceNanoseconds);
    // The same, for a close: a line that is stuck, whether known before or not, is waited for
    // to move again, up to patience in all.
    Outcome finishHeldWaiting(Line& line, long long patienceNanoseconds);

private:
    Line::Result put(Line& line, uint8_t byte, long long patience);
    Line::Result waitForRoom(Line& line, long long patience);
    Line::Result flushHeld(Line& line, long long patience);
    void stall(Line& line);
    // The one look at whether a stalled line has moved since it stuck, which ends the stall:
    // Done when it has (or was not stalled), Full while it stays stuck, Gone.
    Line::Result resumeIfMoved(Line& line);

    long long m_byteNanoseconds = 0;
    long long m_timeoutNanoseconds = shortestTimeoutNanoseconds;
    long long m_lineFreeAt = 0; // when the line will have carried every byte written so far
    int m_position = 0;         // of the next byte in its frame, counted from the open
    bool m_stalled = false;     // the line stuck for a whole time-out and has not moved since
    long m_stalledQueue = 0;    // the driver's queue when it stuck, where the driver reports it
    bool m_droppingFrame = false;
    uint8_t m_held[frameSize - 1] = {};
    int m_heldCount = 0;
    // The bytes written since the reset, the last of them kept, and where in its frame the
    // first of them was.
    static constexpr int recentBytes = 64;
    uint8_t m_recent[recentBytes] = {};
    long long m_written = 0;
    int m_firstOffset = 0;
};

} // namespace korvel
