// SPDX-License-Identifier: MIT
// A port table's text: which device file each COMn is, as a person wrote it down once.
//
// Principles of operation: one entry a line, "COM1=/dev/serial/by-id/...". Blank lines and
// lines whose first non-blank character is '#' say nothing. Blanks before the name, around the
// '=' and at the end of the line (a carriage return too) do not count; the rest is the path,
// used as written: no shell ever sees it, so nothing in it is expanded, and it must be absolute
// because the panel may start in any folder. Any other line is malformed and stands for nothing.
// The first line for a port is the one that counts; a later one for the same port is malformed
// too, so that nobody edits a line that does nothing.
//
// Reading is pure: nothing here opens a file, allocates or prints. Whether a file may be trusted,
// and reading it, is port_table_file's job.
//
// Invariant: an entry's path is absolute, holds no control character, and is shorter than
// maxTablePath; the text passed in has a NUL just after its length, so nothing reads past it.
#pragma once

#include "line/settings.h"

#include <stddef.h>

namespace korvel {

constexpr size_t maxTablePath = 4096;

enum class TableLineKind {
    Nothing, // blank, or a comment
    Entry,
    Malformed,
};

enum class Malformed {
    None,
    NotAnEntry,       // no COMn= at its start
    NoPath,           // COMn= and nothing after it
    RelativePath,     // not starting with '/', which takes in "~/..." and quotes too
    ControlCharacter, // in the path
    TooLong,
    Again, // a port that an earlier line names
};

struct TableLine
{
    TableLineKind kind = TableLineKind::Nothing;
    Malformed why = Malformed::None;
    int port = 0;                // of an entry, and of a line that names a port again
    const char* path = nullptr;  // of an entry: where it starts in the text
    size_t pathLength = 0;       // without the blanks after it
    const char* start = nullptr; // the line as written, without its line feed
    size_t length = 0;
};

// One line, without its line feed; it cannot tell Again, which needs the lines before it.
TableLine readTableLine(const char* line, size_t length);

// Calls visit(lineNumber, const TableLine&) for every line, numbered from 1; a last line
// without a line feed counts, an empty text has no lines.
template <typename Visit>
void forEachTableLine(const char* text, size_t length, Visit visit)
{
    // readTableLine gives an entry only for a port that readPortName took, 1 to maxPortNumber.
    bool named[maxPortNumber + 1] = {};
    int number = 0;
    for (size_t start = 0; start < length;) {
        size_t end = start;
        while (end < length && text[end] != '\n')
            ++end;
        TableLine line = readTableLine(text + start, end - start);
        if (line.kind == TableLineKind::Entry) {
            if (named[line.port]) {
                line.kind = TableLineKind::Malformed;
                line.why = Malformed::Again;
            }
            named[line.port] = true;
        }
        visit(++number, static_cast<const TableLine&>(line));
        start = end + 1;
    }
}

// The words for why a line is malformed, e.g. "not COMn=PATH".
const char* malformedWords(Malformed why);

} // namespace korvel
