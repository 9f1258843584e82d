// SPDX-License-Identifier: MIT
// A port table's text with one port's entry set or taken out, for korvel-ports --set and --unset.
//
// Principles of operation: a person wrote the table, so only what names the one port changes;
// every other line (comments, blank lines, other ports, even malformed lines) stays byte for
// byte where it was. A line names the port when it is an entry for it or a malformed line that
// starts with its name, such as "COM1=~/adapter". Setting puts the entry where the port's first
// such line was, or adds it at the end; any further line for the port goes, so the table says
// one thing of it. Pure: text in, text out.
#pragma once

#include <optional>
#include <string>

namespace korvel {

// path empty: the port's lines go and nothing takes their place.
std::string rewriteTable(const std::string& text, int port, const std::string& path);

// The line number of port's entry, if the text has one.
std::optional<int> entryLine(const std::string& text, int port);

} // namespace korvel
