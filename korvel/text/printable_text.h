// SPDX-License-Identifier: MIT
// Text from outside, made safe to write to a terminal or the journal.
//
// Principles of operation: a path, a process name, the settings string or an adapter's USB
// strings can hold anything. Every control character becomes '?', so that nothing written can
// move the cursor, change the terminal's state or fake a line of its own: C0 (below 0x20), DEL,
// C1 (U+0080 to U+009F), the bidirectional controls (U+202A to U+202E, U+2066 to U+2069, the
// marks U+200E, U+200F and U+061C), which would show a path in another order than it is, and
// the line and paragraph separators. So does every byte that is no part of a valid UTF-8
// sequence (an overlong form, a surrogate, a lone FF, a sequence cut short): many terminals take
// 0x9B alone as CSI, and a log that is not UTF-8 is read wrong beyond it. Other valid UTF-8
// passes unchanged; a Latin-1 file name shows its accented letters as '?'.
//
// Invariants: the result is never longer than the text; a character is written whole or not
// at all; the result always ends with a NUL where there is room for one.
#pragma once

#include <stddef.h>

namespace korvel {

// Whether byte continues a UTF-8 sequence rather than starting one: text cut before such a
// byte would split a character.
inline bool isUtf8Continuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// Writes the printable form of text[0, length) into out, which holds room bytes, and ends it
// with a NUL; stops before the first character that does not fit. Returns the bytes written
// (without the NUL); consumed, where given, gets how many bytes of text they stand for.
size_t printableText(const char* text, size_t length, char* out, size_t room,
                     size_t* consumed = nullptr);

// The printable form of text[0, length) as a line shows outside text: longer than limit bytes,
// its middle gives way to "...", cut on character boundaries, so that what follows it in the
// line always fits. Writes into out (room bytes) and ends it with a NUL; returns the bytes
// written.
size_t shortenedPrintableText(const char* text, size_t length, size_t limit, char* out,
                              size_t room);

} // namespace korvel
