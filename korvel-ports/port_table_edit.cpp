// SPDX-License-Identifier: MIT
#include "port_table_edit.h"

#include "tables/port_table.h"

namespace korvel {

// With port 1 and path /d, the text "COM1=/a\nCOM2=/b\nCOM1=/c" becomes "COM1=/d\nCOM2=/b\n": the
// first COM1 line is replaced, the second dropped.
std::string rewriteTable(const std::string& text, int port, const std::string& path)
{
    const std::string entry =
        path.empty() ? std::string() : "COM" + std::to_string(port) + "=" + path;
    std::string rewritten;
    // An unset counts as placed from the start, so the port's lines are all dropped and nothing is
    // added at the end.
    bool placed = path.empty();
    forEachTableLine(text.c_str(), text.size(), [&](int, const TableLine& line) {
        const size_t start = static_cast<size_t>(line.start - text.c_str());
        // False only for a last line without a line feed, which then does not gain one.
        const bool hadLineFeed = start + line.length < text.size();
        if (line.kind == TableLineKind::Nothing || line.port != port) {
            rewritten.append(line.start, line.length);
        } else if (!placed) {
            rewritten += entry;
            placed = true;
        } else {
            return;
        }
        if (hadLineFeed)
            rewritten += '\n';
    });
    if (!placed) {
        // Without this the entry would run on from an unterminated last line.
        if (!rewritten.empty() && rewritten.back() != '\n')
            rewritten += '\n';
        rewritten += entry + "\n";
    }
    return rewritten;
}

std::optional<int> entryLine(const std::string& text, int port)
{
    std::optional<int> found;
    forEachTableLine(text.c_str(), text.size(), [&](int number, const TableLine& line) {
        if (line.kind == TableLineKind::Entry && line.port == port && !found)
            found = number;
    });
    return found;
}

} // namespace korvel
