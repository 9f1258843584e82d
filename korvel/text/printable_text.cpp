// SPDX-License-Identifier: MIT
#include "text/printable_text.h"

namespace korvel {

namespace {

// The length of the valid UTF-8 sequence at text (RFC 3629: no overlong forms, no surrogates,
// nothing beyond U+10FFFF), or 0 where none starts there.
size_t sequenceLength(const unsigned char* text, size_t length)
{
    const unsigned char lead = text[0];
    size_t needed = 0;
    unsigned char lowest = 0x80;
    unsigned char highest = 0xBF;
    // Leads C0, C1 and F5 to FF fall through to the final else: the first two could only begin
    // overlong forms, the others lie beyond U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 3;
        // After E0, a second byte below A0 would be an overlong form; after ED, one above 9F would
        // be a surrogate. ED A0 80, which would be U+D800, therefore gives 0.
        lowest = lead == 0xE0 ? 0xA0 : 0x80;
        highest = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 4;
        lowest = lead == 0xF0 ? 0x90 : 0x80;
        highest = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The length is tested first, so a sequence cut off by the end of the text is invalid and
    // text[1] is not read beyond it.
    if (length < needed || text[1] < lowest || text[1] > highest)
        return 0;
    for (size_t index = 2; index < needed; ++index) {
        if (!isUtf8Continuation(text[index]))
            return 0;
    }
    return needed;
}

// The code point of the valid sequence of taken bytes at text.
unsigned long codePoint(const unsigned char* text, size_t taken)
{
    static constexpr unsigned char leadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    unsigned long point = text[0] & leadBits[taken];
    for (size_t index = 1; index < taken; ++index)
        point = (point << 6) | (text[index] & 0x3F);
    return point;
}

// Characters that are no control to the C library, but reorder or break what a terminal or a
// log viewer shows: the bidirectional embeddings, overrides and isolates, the marks, and the
// line and paragraph separators. A path could otherwise show one file name and be another.
bool isFormatControl(unsigned long point)
{
    return (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069) ||
           point == 0x200E || point == 0x200F || point == 0x061C || point == 0x2028 ||
           point == 0x2029;
}

// Whether the character of taken bytes at text (0: no valid sequence starts there) is written
// as '?'.
bool isControl(const unsigned char* text, size_t taken)
{
    if (taken == 0)
        return true; // no valid UTF-8: a C1 control on an 8-bit terminal, or half a character
    const unsigned long point = codePoint(text, taken);
    return point < 0x20 || (point >= 0x7F && point <= 0x9F) || isFormatControl(point);
}

} // namespace

size_t printableText(const char* text, size_t length, char* out, size_t room, size_t* consumed)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t read = 0;
    size_t written = 0;
    while (text != nullptr && read < length && room > 0) {
        const unsigned char byte = bytes[read];
        size_t taken = byte < 0x80 ? 1 : sequenceLength(bytes + read, length - read);
        const bool control = isControl(bytes + read, taken);
        taken = taken == 0 ? 1 : taken; // each byte of no valid sequence stands for itself
        const size_t producing = control ? 1 : taken;
        if (written + producing + 1 > room)
            break;
        for (size_t index = 0; index < producing; ++index)
            out[written + index] = control ? '?' : static_cast<char>(bytes[read + index]);
        written += producing;
        read += taken;
    }
    if (room > 0)
        out[written] = '\0';
    if (consumed != nullptr)
        *consumed = read;
    return written;
}

size_t shortenedPrintableText(const char* text, size_t length, size_t limit, char* out,
                              size_t room)
{
    // A limit below 3 has no place for the dots, so the text is then bounded by room alone.
    if (text == nullptr || length <= limit || limit < 3)
        return printableText(text, length, out, room);
    // For limit 10 and length 20, half is 3: the head ends at 3, the tail starts at 17, and the
    // result has at most 9 bytes.
    const size_t half = (limit - 3) / 2;
    size_t head = half;
    // The head shrinks backwards and the tail start moves forwards, so keeping characters whole
    // never lengthens the result.
    while (head > 0 && isUtf8Continuation(static_cast<unsigned char>(text[head])))
        --head;
    size_t tail = length - half;
    while (tail < length && isUtf8Continuation(static_cast<unsigned char>(text[tail])))
        ++tail;
    size_t written = printableText(text, head, out, room);
    // The dots and a NUL need 4 bytes; without them the head stands alone.
    if (written + 4 > room)
        return written;
    out[written++] = '.';
    out[written++] = '.';
    out[written++] = '.';
    out[written] = '\0';
    return written + printableText(text + tail, length - tail, out + written, room - written);
}

} // namespace korvel
