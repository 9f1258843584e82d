// SPDX-License-Identifier: MIT
// A session's end from outside the window: a logout or a shutdown (SIGTERM), a closed terminal
// (SIGHUP), Ctrl+C (SIGINT), and a display whose connection breaks.
//
// Principles of operation: the device counts bytes in threes and has no framing byte, so a
// panel that dies between the bytes of a frame leaves it out of step for the next program. Each
// of the three signals is therefore turned into a byte on a pipe, which the window reads on its
// own thread and answers as Ctrl+Q: the unload, then CLOSECOM, after everything the line still
// holds. Once the panel has closed, finish() ends it as the signal would have, so that a shell
// or a session manager still sees a program ended by that signal. Qt's platforms end the
// program with exit() when the display's connection breaks, from inside the event loop, where
// no window code runs any more: on that way out, what the line holds still goes whole, and then
// CLOSECOM.
//
// Invariants:
// - Made before any thread: a thread made later takes the signals only to write the pipe, and
//   the line thread takes none (line_thread.h).
// - A signal ignored at start stays ignored: a panel started under nohup outlives its terminal.
// - The signal handler only writes the pipe (async-signal-safe, errno kept); in a child forked
//   before it execs, the signal does what it would have done there.
// - The first signal that came is the one finish() raises; later ones change nothing.
#pragma once

namespace lanterix {

class SerialLine;

class SessionEnd
{
public:
    SessionEnd();
    ~SessionEnd();
    SessionEnd(const SessionEnd&) = delete;
    SessionEnd& operator=(const SessionEnd&) = delete;

    // Readable once one of the signals has come; -1 when the pipe could not be made.
    int descriptor() const { return m_read; }
    // Empties the descriptor.
    void take();
    // Whether one of the signals has come, whether or not the descriptor has been read.
    bool hasCome() const;

    // While set, an exit() on the way out lets the line carry out what it holds, then closes
    // the port through it. Pass nullptr before the line goes. First set after the library is
    // loaded, so that this runs before the library's own end; never on the line's thread.
    void closeOnExit(SerialLine* line);

    // When a signal came: ends the program by it, as it would have ended without a handler.
    // Returns otherwise.
    void finish();

private:
    int m_read = -1;
};

} // namespace lanterix
