// SPDX-License-Identifier: MIT
// Fuzzes the port table's reading and rewriting: an entry is always an absolute path of printable
// characters inside the text, and setting or taking out one port changes no other port's entry.
#include "tables/port_table.h"
#include "port_table_edit.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

// Reads the first input byte as a port and the rest as a table, then rewrites that table once with
// the port set and once with it taken out. Listing a table's entries also checks each one and
// aborts on a bad one, so both rewritten tables pass the same checks as the input. The lists are
// then compared with the chosen port's entries left out.
std::vector<std::pair<int, std::string>> entries(const std::string& text)
{
    std::vector<std::pair<int, std::string>> found;
    korvel::forEachTableLine(text.c_str(), text.size(), [&](int, const korvel::TableLine& line) {
        if (line.kind != korvel::TableLineKind::Entry)
            return;
        // The length is tested before path[0] is read, and the bounds before the loop below reads
        // the rest.
        if (line.port < 1 || line.port > 255 || line.pathLength == 0 || line.path[0] != '/' ||
            line.pathLength >= korvel::maxTablePath || line.path < text.c_str() ||
            line.path + line.pathLength > text.c_str() + text.size())
            std::abort();
        for (std::size_t index = 0; index < line.pathLength; ++index) {
            // Where char is signed, bytes from 0x80 up would be negative and fail the control test
            // without this cast.
            const auto c = static_cast<unsigned char>(line.path[index]);
            if (c < 0x20 || c == 0x7F)
                std::abort();
        }
        found.emplace_back(line.port, std::string(line.path, line.pathLength));
    });
    return found;
}

std::vector<std::pair<int, std::string>> without(std::vector<std::pair<int, std::string>> all,
                                                 int port)
{
    std::erase_if(all, [&](const auto& entry) { return entry.first == port; });
    return all;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // Byte 0 gives port 1, 254 gives 255, and 255 wraps to 1.
    const int port = 1 + data[0] % 255;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto before = entries(text);

    const std::string set = korvel::rewriteTable(text, port, "/dev/fuzz");
    const auto afterSet = entries(set);
    std::vector<std::pair<int, std::string>> wanted = {{port, "/dev/fuzz"}};
    bool seen = false;
    for (const auto& entry : afterSet)
        seen = seen || entry == wanted.front();
    // Comparing whole lists also catches a change in the order or the repeats of other ports'
    // entries.
    if (!seen || without(afterSet, port) != without(before, port) || !korvel::entryLine(set, port))
        std::abort();

    const std::string unset = korvel::rewriteTable(text, port, "");
    // The new list is not filtered, so a leftover entry for the port aborts too.
    if (without(before, port) != entries(unset) || korvel::entryLine(unset, port))
        std::abort();
    return 0;
}
