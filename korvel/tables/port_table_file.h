// SPDX-License-Identifier: MIT
// The port tables on disk: where they are, whether one may be trusted, and what it says of a port.
//
// Principles of operation: there are two tables, the user's ($XDG_CONFIG_HOME/korvel/ports,
// where that is absolute, else ~/.config/korvel/ports) and the system's (/etc/korvel/ports, under
// a root that only tests move). A table is read afresh at every lookup, so an edit counts at the
// next open. A missing table is no table, and no error.
//
// A table says which terminal the panel writes to, so it counts only when nobody but its user
// could have written it: a plain file, owned by this user or root, writable by neither group nor
// others. All of that is decided with fstat on the descriptor that is then read, never with a
// second look at the path, which could name another file by then. A table that fails gives one
// line saying why and is ignored as a whole; so is every malformed line, up to a few lines a
// table, so that a file of junk cannot flood the journal.
//
// Invariant: nothing here keeps a descriptor or memory after it returns.
#pragma once

#include "port_table.h"

#include <stddef.h>
#include <sys/types.h>

namespace korvel {

constexpr size_t maxTableSize = 64 * 1024;
constexpr int maxMalformedLines = 8; // a table's lines about malformed lines; then one for the rest

enum class TableState {
    Missing,
    Read,
    Unreadable, // there, but open or read failed
    NotAFile,
    ForeignOwner,
    WritableByOthers,
    TooLarge,
};

struct TableFile
{
    TableState state = TableState::Missing;
    int error = 0;        // of Unreadable
    uid_t owner = 0;      // of ForeignOwner
    mode_t mode = 0;      // the permission bits, of WritableByOthers
    char* text = nullptr; // of Read: length bytes and a NUL
    size_t length = 0;

    TableFile() = default;
    TableFile(const TableFile&) = delete;
    TableFile& operator=(const TableFile&) = delete;
    ~TableFile();
};

// Opens, checks and reads the table at path; file.state says how that went.
void readTableFile(const char* path, TableFile& file);

struct TablePlaces
{
    char user[maxTablePath] = {};      // empty where there is no home to find it in
    char userShown[maxTablePath] = {}; // as lines name it: ~/.config/korvel/ports
    char system[maxTablePath] = {};
};

// systemRoot is "" outside tests. False when a path does not fit.
bool tablePlaces(TablePlaces& places, const char* systemRoot);

// Where the lines about tables go; write == nullptr means stderr.
struct TableNotices
{
    void (*write)(void* context, const char* line) = nullptr;
    void* context = nullptr;
};

// The path port's entry names in the table at path, copied to found, and its line number;
// false when the table is missing, ignored or has no entry for port. shown is the table's name
// in lines.
bool tableEntry(const char* path, const char* shown, int port, const TableNotices& notices,
                char* found, size_t size, int& lineNumber);

} // namespace korvel
