// SPDX-License-Identifier: MIT
// The words for a port that will not open, or that went away: one line each, for stderr.
//
// Principles of operation: the window only ever says "COM Interface Error". The line written
// here says which port, which device file and where that mapping came from, the cause in words,
// and what to do about it, e.g.
//   libKORVEL: COM1 -> /dev/ttyUSB0 (KORVEL_COM1): permission denied; add yourself to the
//   group dialout (sudo usermod -aG dialout $USER) and log in again
// Text from outside (the settings string, a path, a process name) is written printable
// (printable_text.h), so it cannot move the cursor or fake a second line, and shortened in its
// middle where it is long, so the cause and the fix always fit in the line.
#pragma once

#include "replug/device_identity.h"
#include "open/port_open.h"
#include "tables/port_table_file.h"

#include <stddef.h>

namespace korvel {

// Room for any one line written here: the parts from outside are shortened to fit, so the cause
// and the fix always come through.
constexpr size_t reportLineSize = 1536;

// A short word for the cause, as korvel-ports lists it: "ok", "no such device", "busy, held by
// minicom (pid 812)", ...
void describeStatus(const OpenAttempt& attempt, char* text, size_t size);

// The cause alone, as a window's title names it: describeStatus without any fix, e.g. "no such
// device", "permission denied", "busy, held by minicom (pid 812)".
void describeCause(const OpenAttempt& attempt, char* text, size_t size);

// The whole line for a failed open, without its line feed.
void describeFailure(const OpenAttempt& attempt, int port, const char* settings, char* line,
                     size_t size);

// How the library names an adapter it waits for: "USB 0403:6001 serial A10ABCDE interface 00",
// or "none" for a device without a USB identity.
void describeIdentity(const DeviceIdentity& identity, char* text, size_t size);

// The whole line for a port whose device went away (error 0 where only a hang-up told): what
// the library now waits for at that path, or that only a port button opens it again.
void describeGone(int port, const PortPath& where, const DeviceIdentity& identity, int error,
                  char* line, size_t size);

// The whole line for the same adapter back at its path, and how many frames went out again.
void describeBack(int port, const PortPath& where, const DeviceIdentity& identity, int resent,
                  char* line, size_t size);

// The whole line for a device that a close left inside a frame, when no open of that device
// ends it: a close on a stuck line, missing bytes short of the frame's end, or with 0 a close
// inside a frame that the caller had not given whole.
void describeCut(int port, const PortPath& where, int missing, char* line, size_t size);

// The whole line for another device at the path of one that is awaited.
void describeStranger(int port, const PortPath& where, const DeviceIdentity& awaited,
                      const DeviceIdentity& found, char* line, size_t size);

// The line for a line that took nothing for a whole time-out, so that frames are dropped.
void describeStuck(int port, const PortPath& where, long long timeoutMilliseconds, char* line,
                   size_t size);

// The line for a stuck line that moves again, with how many frames it dropped.
void describeMoving(int port, const PortPath& where, long long droppedFrames, char* line,
                    size_t size);

// For a port opened although the look for other programs writing to it was cut short: the
// cause as PORTSTATE gives it, the same however much was passed over, so that opens alike stay
// alike ("the look for other writers was cut short"), and the whole line, with how much it did
// not look at and what to do.
void describeCutLook(char* text, size_t size);
void describeCutLookLine(int port, const OpenAttempt& attempt, char* line, size_t size);

// The line for a malformed line of a port table, named shown, e.g. ~/.config/korvel/ports.
void describeMalformedLine(const char* shown, int lineNumber, Malformed why, char* line,
                           size_t size);

// The line for the malformed lines of a table beyond those it had a line each for.
void describeMoreMalformedLines(const char* shown, int count, char* line, size_t size);

// The line for a table that is there but not read, saying why.
void describeTableRefusal(const char* shown, const TableStatus& status, char* line, size_t size);

// What a lookup found to say about the table named shown, one line each, to notices.
void reportTableFindings(const char* shown, const TableFindings& findings,
                         const TableNotices& notices);

// Writes line and a line feed to stderr in one write.
void report(const char* line);

} // namespace korvel
