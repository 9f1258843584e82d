// SPDX-License-Identifier: MIT
// The port tables on disk: where they are, whether one may be trusted, and what it says of a port.
//
// Principles of operation: there are two tables, the user's ($XDG_CONFIG_HOME/korvel/ports,
// where that is absolute, else ~/.config/korvel/ports) and the system's (/etc/korvel/ports, under
// a root that only tests move). A table is read afresh at every lookup, so an edit counts at the
// next open. A missing table is no table, and no error.
//
// A table says which terminal the panel writes to, so it counts only when nobody but its user
// could have written it: a plain file, owned by this user or root, writable by neither others nor
// a group other than its owner's private one (account_database.h), in a folder that is owned by
// this user or root and that neither others nor such a group may write to, unless it is sticky
// (as /tmp is), where nobody else may rename or remove what is this user's. A table that is a link counts when the file it leads to and that file's folder
// pass the same rules. All of that is decided on an O_PATH descriptor, which opens nothing, so a
// table that leads to a terminal never raises its DTR; only a plain file that passed is then
// opened for reading, through /proc/self/fd, as the very file that was looked at.
//
// Nothing here writes: a lookup gives back what there is to say about the table (why it is not
// read, its malformed lines), and whoever reads it says so.
//
// Invariant: nothing here keeps a descriptor or memory after it returns.
#pragma once

#include "tables/account_database.h"
#include "tables/port_table.h"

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
    WritableByOthers, // by others, or by a group that is not its owner's private group
    TooLarge,
    FolderForeignOwner,     // the folder that holds the table, or the file it leads to
    FolderWritableByOthers, // likewise, and not sticky
};

// How a table turned out; the facts that explain a table that is not read.
struct TableStatus
{
    TableState state = TableState::Missing;
    int error = 0;                  // of Unreadable
    uid_t owner = 0;                // of ForeignOwner and FolderForeignOwner
    mode_t mode = 0;                // the permission bits, of the WritableByOthers states
    bool others = false; // of the WritableByOthers states: others may write, whatever the group
    GroupJudgement group; // of those where others may not: why its group may not
    char folder[maxTablePath] = {}; // of the folder states
};

struct TableFile
{
    TableStatus status;
    char* text = nullptr; // of Read: length bytes and a NUL
    size_t length = 0;

    TableFile() = default;
    TableFile(const TableFile&) = delete;
    TableFile& operator=(const TableFile&) = delete;
    ~TableFile();
};

// Looks at, checks and reads the table at path, judging groups by accounts; file.status says
// how that went.
void readTableFile(const char* path, const AccountDatabase& accounts, TableFile& file);

// Whether a table may be made in folder, as readTableFile would judge the folder of one that is
// there: Read when it may, a folder state when not, Missing when there is no such folder.
TableStatus checkTableFolder(const char* folder, const AccountDatabase& accounts);

struct TablePlaces
{
    char user[maxTablePath] = {};      // empty where there is no home to find it in
    char userShown[maxTablePath] = {}; // as lines name it: ~/.config/korvel/ports
    char system[maxTablePath] = {};
    AccountDatabase accounts; // whose groups a table's group is judged by: the system's
};

// systemRoot is "" outside tests. False when a path does not fit.
bool tablePlaces(TablePlaces& places, const char* systemRoot);

struct MalformedLine
{
    int number = 0;
    Malformed why = Malformed::None;
};

// What a lookup has to say about a table: why it is not read, or its first malformed lines.
struct TableFindings
{
    TableStatus status;
    MalformedLine malformed[maxMalformedLines];
    int malformedCount = 0; // all of them, of which the first maxMalformedLines are kept
};

// The path port's entry names in the table at path, copied to found, and its line number;
// false when the table is missing, ignored or has no entry for port. findings says what there is
// to say about the table, whichever port was asked for.
bool tableEntry(const char* path, const AccountDatabase& accounts, int port, char* found,
                size_t size, int& lineNumber, TableFindings& findings);

} // namespace korvel
