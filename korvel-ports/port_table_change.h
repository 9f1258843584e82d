// SPDX-License-Identifier: MIT
// korvel-ports --set and --unset: one port's line of the user's port table, written to disk.
//
// Principles of operation: only the user's table is ever written; the system's belongs to the
// administrator. The table is read with the very checks the library makes, and one it would
// ignore is left alone, not rewritten into one it would trust. The new text goes to a temporary
// file beside the table, flushed to disk, and takes the table's place in one rename, so a reader
// sees the old table or the new one and never a part; a table that is a link to a file elsewhere
// stays a link and that file is replaced, and keeps its mode (a new table gets 0644). No new table
// is made in a folder the library would not trust. A path is set only when it would make a
// well-formed line, so what is written is what the library reads back.
//
// A change is refused before anything is written where the folder would not be trusted (judged
// before the lock is waited for) or the new table would be larger than the library reads.
//
// Invariants: a lock file beside the table (table_lock.h) is held from the read to the rename, so
// changes at once all land; done is said only when the table, read back, says what was meant.
#pragma once

#include <string>

namespace korvel {

struct TableChange
{
    bool done = false;
    std::string problem;  // when not done, in words
    std::string table;    // as lines name it: ~/.config/korvel/ports
    int line = 0;         // the entry's, after a set
    bool removed = false; // an unset that found the port
    // After a set: the /dev/serial/by-id link of the device when the path is the kernel's own
    // name for it, which can change with the order adapters are plugged in.
    std::string stableName;
};

// Why path cannot be set, in words, or empty when it can: the table's own rules for a line.
std::string tablePathProblem(int port, const std::string& path);

// path must have passed tablePathProblem.
TableChange setTablePort(int port, const std::string& path);
TableChange unsetTablePort(int port);

} // namespace korvel
