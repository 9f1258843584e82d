// SPDX-License-Identifier: MIT
#include "tables/port_table.h"

#include "line/settings.h"

namespace korvel {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

// The cast matters where char is signed: bytes of 0x80 and up, as in UTF-8 names, would be
// negative and pass for control characters.
bool isControl(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

} // namespace

// Trims both ends first, then walks at from the name to the path. "  COM3 = /dev/ttyS0\r" has
// length 20: first is 2, end is 19, at stops at 9, and pathLength is 10.
TableLine readTableLine(const char* text, size_t length)
{
    TableLine line;
    line.start = text;
    line.length = length;
    size_t first = 0;
    while (first < length && isBlank(text[first]))
        ++first;
    size_t end = length;
    while (end > first && isBlank(text[end - 1]))
        --end;
    if (first == end || text[first] == '#')
        return line;

    // Malformed from here until every check has passed, so an early return needs to set only a
    // more exact reason.
    line.kind = TableLineKind::Malformed;
    line.why = Malformed::NotAnEntry;
    // The name cannot run past the line: it stops at the first character that is no digit,
    // and the line ends in a line feed or the text's NUL.
    const char* next = text + first;
    int port = 0;
    if (!readPortName(next, port))
        return line;
    size_t at = static_cast<size_t>(next - text);
    while (at < end && isBlank(text[at]))
        ++at;
    if (at >= end || text[at] != '=')
        return line;
    line.port = port;
    ++at;
    while (at < end && isBlank(text[at]))
        ++at;
    if (at == end) {
        line.why = Malformed::NoPath;
        return line;
    }
    if (text[at] != '/') {
        line.why = Malformed::RelativePath;
        return line;
    }
    // A tab or carriage return inside the path is refused here; only those at its ends were
    // trimmed as blanks.
    for (size_t index = at; index < end; ++index) {
        if (isControl(text[index])) {
            line.why = Malformed::ControlCharacter;
            return line;
        }
    }
    // Leaves room for a NUL in a buffer of maxTablePath: 4095 bytes pass, 4096 do not.
    if (end - at >= maxTablePath) {
        line.why = Malformed::TooLong;
        return line;
    }
    line.kind = TableLineKind::Entry;
    line.why = Malformed::None;
    // Points into the caller's text with no NUL after the path, so it is valid only with
    // pathLength and while that text lives.
    line.path = text + at;
    line.pathLength = end - at;
    return line;
}

const char* malformedWords(Malformed why)
{
    switch (why) {
    case Malformed::None:
        return "well formed";
    case Malformed::NotAnEntry:
        return "not COMn=PATH";
    case Malformed::NoPath:
        return "no path after '='";
    case Malformed::RelativePath:
        return "the path does not start with '/' (it is used as written, never expanded)";
    case Malformed::ControlCharacter:
        return "a control character in the path";
    case Malformed::TooLong:
        return "the path is too long";
    case Malformed::Again:
        return "the port is named on an earlier line, which counts";
    }
    // Reached only by a value outside the enumerators.
    return "malformed";
}

} // namespace korvel
