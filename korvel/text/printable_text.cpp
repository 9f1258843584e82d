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
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 3;
        lowest = lead == 0xE0 ? 0xA0 : 0x80;
        highest = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 4;
        lowest = lead == 0xF0 ? 0x90 : 0x80;
        highest = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (length < needed || text[1] < lowest || text[1] > highest)
        return 0;
    for (size_t index = 2; index < needed; ++index) {
        if (!isUtf8Continuation(text[index]))
            return 0;
    }
    return needed;
}

} // namespace

size_t printableText(const char* text, size_t length, char* out, size_t room, size_t* consumed)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t read = 0;
    size_t written = 0;
    while (text != nullptr && read < length && room > 0) {
        const unsigned char byte = bytes[read];
        size_t taken = 1;
        bool control = byte < 0x20 || byte == 0x7F;
        if (byte >= 0x80) {
            taken = sequenceLength(bytes + read, length - read);
            // U+0080 to U+009F are C2 80 to C2 9F; alone, 0x80 to 0x9F are C1 on 8-bit terminals.
            control = taken == 0 ? byte <= 0x9F : byte == 0xC2 && bytes[read + 1] <= 0x9F;
            taken = taken == 0 ? 1 : taken;
        }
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
    if (text == nullptr || length <= limit || limit < 3)
        return printableText(text, length, out, room);
    const size_t half = (limit - 3) / 2;
    size_t head = half;
    while (head > 0 && isUtf8Continuation(static_cast<unsigned char>(text[head])))
        --head;
    size_t tail = length - half;
    while (tail < length && isUtf8Continuation(static_cast<unsigned char>(text[tail])))
        ++tail;
    size_t written = printableText(text, head, out, room);
    if (written + 4 > room)
        return written;
    out[written++] = '.';
    out[written++] = '.';
    out[written++] = '.';
    out[written] = '\0';
    return written + printableText(text + tail, length - tail, out + written, room - written);
}

} // namespace korvel
