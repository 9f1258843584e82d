// SPDX-License-Identifier: MIT
// Guards against a port taken from the wrong source, a table opened before it is judged or trusted
// though others could have written it or its folder, a table of a user's own private group
// refused, that blocks or floods, whose faults go unsaid or are said twice, a fix named for the
// wrong source, and a port sent to its default (a real serial port, or the console) past a table
// that is there but refused.
#include "open/open_report.h"
#include "open/port_open.h"
#include "tables/port_table_file.h"
#include "support/case_name.h"
#include "support/open_watch.h"
#include "support/pseudo_terminal.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace lanterix {
namespace {

namespace fs = std::filesystem;
using test::PrintTo;

// A home and a system root of the test's own; HOME and XDG_CONFIG_HOME point there while it
// runs.
class Tables : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // These variables would decide which source wins, so a setting in the shell that runs the
        // tests could change their results. The list has to cover each port that a test looks up,
        // which is 1 to 4.
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "KORVEL_COM1", "KORVEL_COM2",
                                 "KORVEL_COM3", "KORVEL_COM4"}) {
            const char* value = std::getenv(name);
            // Copied into a string before unsetenv(), since the pointer from getenv() need not
            // outlive a change to the environment. An empty optional marks a variable that was not
            // set, which TearDown() must tell from one set to "".
            m_saved.emplace_back(name, value != nullptr ? std::optional<std::string>(value)
                                                        : std::nullopt);
            unsetenv(name);
        }
        // The process id keeps test processes that run side by side apart. A folder left by an
        // earlier process with the same id is removed below, before anything is built in it.
        m_root = fs::temp_directory_path() / ("korvel-tables-" + std::to_string(getpid()));
        // Kept as members because sources() hands out pointers into these strings; a temporary
        // would be gone before the tables are judged.
        m_passwd = (m_root / "passwd").string();
        m_groups = (m_root / "group").string();
        fs::remove_all(m_root);
        fs::create_directories(m_root / "home");
        // Sets the mode outright, so that the umask of the shell that runs the tests has no say in
        // who may write to the root folder.
        chmod(m_root.c_str(), 0755);
        setenv("HOME", (m_root / "home").c_str(), 1);
        struct stat home
        {
        };
        // If this fails, GoogleTest skips the test's body but still runs TearDown(), so the
        // environment is put back all the same.
        ASSERT_EQ(stat((m_root / "home").c_str(), &home), 0);
        // Read from a folder just made here rather than from getegid(), since on some file systems
        // new files take the group of the folder they are in. It must be known before
        // writeAccounts(), which puts it in place of GID.
        m_group = home.st_gid; // what the test's files get, whatever the machine's accounts
        // Unless a test says otherwise, the group of the test's files has a second member, so
        // that a table it may write to is refused.
        writeAccounts("me:x:UID:GID::/:/bin/sh\nbob:x:54321:54321::/:/bin/sh\n",
                      "me:x:GID:me,bob\nbob:x:54321:\n");
    }
    // Puts each variable back as it was: set again with its old value, which may be empty, or
    // unset if it was not there before. Without this, HOME would go on naming a folder that is
    // removed below.
    void TearDown() override
    {
        for (const auto& [name, value] : m_saved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        // Removes symbolic links themselves and does not follow them, so the device files that
        // some tests link to are left alone.
        fs::remove_all(m_root);
    }

    // Under .config because SetUp() unsets XDG_CONFIG_HOME. A test that sets that variable moves
    // the table the library looks for, but not this path.
    fs::path userTable() const { return m_root / "home/.config/korvel/ports"; }
    fs::path systemTable() const { return m_root / "etc/korvel/ports"; }

    // Makes the folder, the file and then their modes. The folder is put back to 0755 on each
    // call, so a test that wants another mode for it must call chmod() after its last write()
    // there.
    static void write(const fs::path& path, const std::string& text, mode_t mode = 0644)
    {
        fs::create_directories(path.parent_path());
        chmod(path.parent_path().c_str(), 0755); // whatever the umask: writable by its user alone
        // The stream is a temporary, closed at the end of this statement, so the text is in the
        // file before the mode changes. Binary mode keeps "\r\n" and "\n" as the row has them.
        std::ofstream(path, std::ios::binary) << text;
        // Comes after the writing, for two reasons: the umask would take bits such as those of
        // 0666 away from a new file, and a file of mode 0000 could not be opened to be filled.
        chmod(path.c_str(), mode);
    }

    // The account and group databases the tables are judged by, in the formats of passwd(5) and
    // group(5), with UID and GID for the test's own; nullptr: no such file.
    void writeAccounts(const char* passwd, const char* group)
    {
        const std::pair<const char*, fs::path> files[] = {{passwd, m_root / "passwd"},
                                                          {group, m_root / "group"}};
        for (const auto& [text, path] : files) {
            // Removed first, so that nullptr really leaves no file, even though SetUp() has
            // already written both.
            fs::remove(path);
            if (text == nullptr)
                continue;
            std::string expanded = text;
            // The ids are known only at run time, so the texts carry the words UID and GID. With
            // user 1000 and group 100, "me:x:UID:GID::/:/bin/sh" becomes
            // "me:x:1000:100::/:/bin/sh". The effective user id is used, as that is the one that
            // owns the files the test makes.
            for (const auto& [word, value] :
                 {std::pair{std::string("UID"), std::to_string(geteuid())},
                  std::pair{std::string("GID"), std::to_string(m_group)}}) {
                // Searches from the start after each replacement. That ends, because the values
                // are decimal digits and so cannot bring the word back.
                for (std::size_t at; (at = expanded.find(word)) != std::string::npos;)
                    expanded.replace(at, word.size(), value);
            }
            std::ofstream(path) << expanded;
        }
    }

    // Reads the environment through tablePlaces(), so HOME and the like must be set before this is
    // called. The result points into the fixture's strings and at m_lines, and may be used only
    // while the fixture lives.
    korvel::PortSources sources()
    {
        korvel::PortSources sources;
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function that
        // returns PortSources cannot do.
        EXPECT_TRUE(korvel::tablePlaces(sources.tables, m_root.c_str()));
        sources.tables.accounts = {m_passwd.c_str(), m_groups.c_str()};
        sources.notices = {collect, &m_lines};
        return sources;
    }

    // Static, as it is handed over as a plain function with a context pointer, here the address of
    // m_lines. The line is copied, so the caller may reuse its buffer.
    static void collect(void* context, const char* line)
    {
        static_cast<std::vector<std::string>*>(context)->emplace_back(line);
    }

    fs::path m_root;
    // What the library says through its notices, in order. Several tests check that it stays
    // empty, either because there is no fault or because the fault belongs in the line for the
    // failed open.
    std::vector<std::string> m_lines;
    gid_t m_group = 0;

private:
    std::string m_passwd;
    std::string m_groups;

    // An empty optional stands for a variable that was not set.
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// Which source names COM2: a pseudo-terminal each, so the one opened tells.
struct OrderCase
{
    const char* name;
    bool variable;
    // Separate from `variable`, since a variable set to "" is a case of its own: it has to count
    // as unset and let the tables decide.
    bool emptyVariable;
    bool user;
    bool system;
    const char* expected; // "variable", "user", "system" or "default"
};

// Tables is already a GoogleTest fixture, so the parameter comes from WithParamInterface.
// TestWithParam would bring in testing::Test as a base for a second time.
class SourceOrder : public Tables, public ::testing::WithParamInterface<OrderCase>
{
};

TEST_P(SourceOrder, FirstSourceThatNamesThePortWins)
{
    const OrderCase& row = GetParam();
    // All three terminals exist in each row, whether a source names them or not, so their paths
    // are sure to differ and a wrong choice shows up as another path.
    test::PseudoTerminal variable;
    test::PseudoTerminal user;
    test::PseudoTerminal system;
    if (row.variable)
        setenv("KORVEL_COM2", variable.slavePath().c_str(), 1);
    if (row.emptyVariable)
        setenv("KORVEL_COM2", "", 1);
    // Each table also names another port, which must not count for COM2.
    write(userTable(), "# mine\nCOM3=/dev/korvel-no-such-port\n" +
                           (row.user ? "COM2=" + user.slavePath() + "\n" : std::string()));
    write(systemTable(), (row.system ? "COM2=" + system.slavePath() + "\n" : std::string()) +
                             "COM4=/dev/korvel-no-such-port\n");

    const korvel::PortSources places = sources();
    korvel::PortPath where;
    // Only resolves the port. The open comes further down, once the path is known to be that of a
    // pseudo-terminal.
    ASSERT_TRUE(korvel::portPath(2, where, places));
    const std::string expected = row.expected;
    // COM2 falls to /dev/ttyS1, one below its own number. The early return keeps this row away
    // from openPort() below.
    if (expected == "default") {
        // Resolved only: the default is a real serial port, never opened here.
        EXPECT_STREQ(where.path, "/dev/ttyS1");
        EXPECT_STREQ(where.source, "default");
        EXPECT_EQ(where.kind, korvel::PortSource::Default);
        return;
    }
    const test::PseudoTerminal& chosen = expected == "variable" ? variable
                                         : expected == "user"   ? user
                                                                : system;
    const std::string source = expected == "variable" ? "KORVEL_COM2"
                               : expected == "user"   ? "~/.config/korvel/ports:3"
                                                      : systemTable().string() + ":1";
    EXPECT_EQ(where.path, chosen.slavePath());
    EXPECT_EQ(where.source, source);

    korvel::Settings settings;
    ASSERT_TRUE(korvel::parseSettings("COM2:9600,N,8,1", settings));
    // openPort() is given the settings and the same places, not the path found above, so this also
    // checks that it resolves the port to the same device as portPath() did.
    const korvel::OpenAttempt attempt = korvel::openPort(settings, korvel::Purpose::Check, places);
    EXPECT_EQ(attempt.cause, korvel::Cause::Opened);
    EXPECT_EQ(attempt.where.path, chosen.slavePath());
    // front() is evaluated only when the check fails, which is when there is a line to show; on an
    // empty vector it must not be called.
    EXPECT_TRUE(m_lines.empty()) << m_lines.front();
}

// In the third row the variable is there but empty, and the user's table wins. In the fourth the
// user's table exists and names COM3 only, so the search for COM2 goes on to the system's table: a
// table that is in order but silent about a port does not end the search.
INSTANTIATE_TEST_SUITE_P(
    Sources, SourceOrder,
    ::testing::Values(OrderCase{"VariableOverBothTables", true, false, true, true, "variable"},
                      OrderCase{"UserTableOverSystemTable", false, false, true, true, "user"},
                      OrderCase{"EmptyVariableCountsAsUnset", false, true, true, true, "user"},
                      OrderCase{"SystemTableWhenTheUsersHasNoLineForThePort", false, false, false,
                                true, "system"},
                      OrderCase{"DefaultWhenNoSourceNamesThePort", false, false, false, false,
                                "default"}),
    test::CaseName());

struct RefusalCase
{
    const char* name;
    const char* path; // "FILE": a plain file of the test's own
    korvel::Cause cause;
};

class TablePathRefusal : public Tables, public ::testing::WithParamInterface<RefusalCase>
{
};

// Each of these is refused before anything opens it.
TEST_P(TablePathRefusal, MeetsTheVariablesRefusals)
{
    const RefusalCase& row = GetParam();
    const fs::path file = m_root / "plain";
    write(file, "not a port\n");
    // The plain file's path holds the process id and so cannot be written in the row; the word
    // FILE is exchanged for it here.
    const std::string path = std::string(row.path) == "FILE" ? file.string() : row.path;
    struct stat status
    {
    };
    // Uses stat(), which looks at the device without opening it. A machine or container that lacks
    // one of these devices skips the row, as its refusal would have another cause there.
    if (stat(path.c_str(), &status) != 0)
        GTEST_SKIP() << path << " is not on this machine";
    write(userTable(), "COM2=" + path + "\n");
    korvel::Settings settings;
    ASSERT_TRUE(korvel::parseSettings("COM2:9600,N,8,1", settings));
    const korvel::OpenAttempt attempt = korvel::openPort(settings, korvel::Purpose::Use, sources());
    EXPECT_EQ(attempt.cause, row.cause);
    // No descriptor comes back from a refusal, yet `where` is filled in, so that the failure line
    // can name both the path and the table line it came from.
    EXPECT_EQ(attempt.fd, -1);
    EXPECT_STREQ(attempt.where.path, path.c_str());
    EXPECT_STREQ(attempt.where.source, "~/.config/korvel/ports:1");
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, TablePathRefusal,
    ::testing::Values(
        RefusalCase{"SystemConsole", "/dev/console", korvel::Cause::Console},
        RefusalCase{"OwnControllingTerminal", "/dev/tty", korvel::Cause::ControllingTerminal},
        RefusalCase{"PseudoTerminalMaster", "/dev/ptmx", korvel::Cause::PseudoTerminalMaster},
        RefusalCase{"PlainFile", "FILE", korvel::Cause::NotCharacterDevice}),
    test::CaseName());

struct PlaceCase
{
    const char* name;
    const char* home; // relative to the test's root; nullptr: unset
    const char* configuration;
    const char* user;
    const char* shown;
};

class Places : public Tables, public ::testing::WithParamInterface<PlaceCase>
{
};

TEST_P(Places, UserTableFollowsTheXdgRule)
{
    const PlaceCase& row = GetParam();
    const std::string root = m_root.string();
    // Puts the test's root in for each ROOT, both in the variables and in the expected results. A
    // text without the word, such as "/" or "settings", passes through as it is.
    auto expand = [&](const char* text) {
        std::string value = text;
        for (std::size_t at; (at = value.find("ROOT")) != std::string::npos;)
            value.replace(at, 4, root);
        return value;
    };
    setenv("HOME", expand(row.home).c_str(), 1);
    // A row with nullptr leaves the variable unset, as SetUp() made it, and the user's table is
    // then looked for under .config in HOME.
    if (row.configuration != nullptr)
        setenv("XDG_CONFIG_HOME", expand(row.configuration).c_str(), 1);
    korvel::TablePlaces places;
    // Neither this root nor most of the folders in the rows exist, and the call still succeeds:
    // the places are worked out as text, whatever is on the disk.
    ASSERT_TRUE(korvel::tablePlaces(places, "/root-of-the-test"));
    EXPECT_EQ(places.user, expand(row.user));
    EXPECT_EQ(places.userShown, expand(row.shown));
    EXPECT_STREQ(places.system, "/root-of-the-test/etc/korvel/ports");
}

// "~" replaces HOME only where it ends at a slash: with HOME as ROOT/ho, the folder ROOT/home
// starts with the same letters but is not inside it, so its full path is shown. Slashes at the end
// of either variable are dropped, which keeps "ROOT/home//" from giving doubled slashes, and a
// HOME of "/" gives "/.config" and not "//.config".
INSTANTIATE_TEST_SUITE_P(
    Variables, Places,
    ::testing::Values(PlaceCase{"HomeOnly", "ROOT/home", nullptr, "ROOT/home/.config/korvel/ports",
                                "~/.config/korvel/ports"},
                      PlaceCase{"ConfigurationFolderOutsideHome", "ROOT/home", "ROOT/elsewhere",
                                "ROOT/elsewhere/korvel/ports", "ROOT/elsewhere/korvel/ports"},
                      PlaceCase{"ConfigurationFolderInsideHome", "ROOT/home", "ROOT/home/settings",
                                "ROOT/home/settings/korvel/ports", "~/settings/korvel/ports"},
                      PlaceCase{"RelativeConfigurationFolderIsIgnored", "ROOT/home", "settings",
                                "ROOT/home/.config/korvel/ports", "~/.config/korvel/ports"},
                      PlaceCase{"HomeThatIsOnlyAPrefixIsNoTilde", "ROOT/ho", "ROOT/home",
                                "ROOT/home/korvel/ports", "ROOT/home/korvel/ports"},
                      PlaceCase{"HomeThatIsTheRootGivesOneSlash", "/", nullptr,
                                "/.config/korvel/ports", "~/.config/korvel/ports"},
                      PlaceCase{"FoldersEndingInSlashesGiveOneSlash", "ROOT/home//",
                                "ROOT/home/settings/", "ROOT/home/settings/korvel/ports",
                                "~/settings/korvel/ports"}),
    test::CaseName());

// For Missing, the test makes the folder but nothing in it, so that only the table itself is
// lacking.
enum class FileKind { Plain, Missing, Fifo, Folder };

struct FileCase
{
    const char* name;
    FileKind kind;
    std::string text;
    mode_t mode;
    bool foreignOwner;
    int entryLine;                  // COM2's, 0 when the table gives none
    std::vector<std::string> lines; // on stderr, each naming the table as "~/..."
};

class TableFile : public Tables, public ::testing::WithParamInterface<FileCase>
{
};

TEST_P(TableFile, GivesItsEntryAndOneLineForEachFault)
{
    const FileCase& row = GetParam();
    const fs::path path = userTable();
    fs::create_directories(path.parent_path());
    // Needed for the kinds that do not go through write(): the folder would otherwise keep a mode
    // shaped by the umask, and a refusal of the folder could hide the fault that the row is about.
    chmod(path.parent_path().c_str(), 0755);
    if (row.kind == FileKind::Plain)
        write(path, row.text, row.mode);
    else if (row.kind == FileKind::Fifo)
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    else if (row.kind == FileKind::Folder)
        fs::create_directory(path);
    if (row.foreignOwner) {
        if (geteuid() != 0)
            GTEST_SKIP() << "giving a file to another user takes root";
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    }

    char found[korvel::maxTablePath] = {};
    int line = 0;
    const korvel::PortSources places = sources();
    korvel::TableFindings findings;
    // tableEntry() has no way to speak: it gives the entry and collects the faults in `findings`,
    // and reportTableFindings() then turns them into lines. Both calls are needed before m_lines
    // can be compared.
    const bool matched =
        korvel::tableEntry(places.tables.user, places.tables.accounts, 2, found, sizeof found, line, findings);
    korvel::reportTableFindings(places.tables.userShown, findings, places.notices);
    EXPECT_EQ(matched, row.entryLine != 0);
    if (row.entryLine != 0) {
        EXPECT_EQ(line, row.entryLine);
        EXPECT_STREQ(found, "/dev/ttyUSB1");
    }
    // Stops the test on a mismatch, as the loop goes by the number of expected lines and would
    // read past m_lines if fewer had come.
    ASSERT_EQ(m_lines.size(), row.lines.size()) << (m_lines.empty() ? "" : m_lines.front());
    for (std::size_t index = 0; index < row.lines.size(); ++index)
        EXPECT_EQ(m_lines[index].rfind(row.lines[index], 0), 0u)
            << m_lines[index] << "\ndoes not start with\n"
            << row.lines[index];
}

const std::string entry = "COM2=/dev/ttyUSB1\n";
const std::string tableName = "libKORVEL: ~/.config/korvel/ports";

std::string junk(int lines)
{
    std::string text;
    for (int index = 0; index < lines; ++index)
        text += "junk\n";
    return text + entry;
}

std::vector<std::string> junkLines(int shown, int more)
{
    std::vector<std::string> lines;
    for (int index = 1; index <= shown; ++index)
        lines.push_back(tableName + ":" + std::to_string(index) + ": not COMn=PATH; line ignored");
    lines.push_back(tableName + ": " + std::to_string(more) + " more malformed lines ignored");
    return lines;
}

// The two size rows stand on either side of the limit. In the first, the hashes, one line feed and
// the entry add up to exactly maxTableSize. In the second, the hashes alone reach it, and the line
// feed and the 18 characters of the entry take it 19 over. In the 0620 row the group is refused
// because SetUp() gives it bob as a second member.
INSTANTIATE_TEST_SUITE_P(
    Files, TableFile,
    ::testing::Values(
        FileCase{"MissingTableSaysNothing", FileKind::Missing, "", 0644, false, 0, {}},
        FileCase{"CommentsAndBlankLinesSayNothing",
                 FileKind::Plain,
                 "# COM2=/dev/ttyUSB0\n\n   \n" + entry,
                 0644,
                 false,
                 4,
                 {}},
        FileCase{"WindowsLineEndsSayNothing",
                 FileKind::Plain,
                 "# ports\r\nCOM2=/dev/ttyUSB1\r\n",
                 0644,
                 false,
                 2,
                 {}},
        FileCase{"MalformedLineIsNamedByTableAndNumber",
                 FileKind::Plain,
                 "# ports\nCOM2 /dev/ttyUSB0\n" + entry,
                 0644,
                 false,
                 3,
                 {tableName + ":2: not COMn=PATH; line ignored"}},
        FileCase{"SecondLineForAPortIsMalformed",
                 FileKind::Plain,
                 entry + "COM2=/dev/ttyUSB0\n",
                 0644,
                 false,
                 1,
                 {tableName + ":2: the port is named on an earlier line, which counts"}},
        FileCase{"ManyMalformedLinesGiveAFewLinesAndACount", FileKind::Plain, junk(20), 0644, false,
                 21, junkLines(korvel::maxMalformedLines, 20 - korvel::maxMalformedLines)},
        FileCase{"WritableByOthersIsIgnored",
                 FileKind::Plain,
                 entry,
                 0666,
                 false,
                 0,
                 {tableName + ": writable by others (mode 0666); table ignored"}},
        FileCase{"WritableByGroupIsIgnored",
                 FileKind::Plain,
                 entry,
                 0620,
                 false,
                 0,
                 {tableName + ": writable by the group me (mode 0620), not its owner's private "
                              "group: it has bob as a member; table ignored"}},
        FileCase{"OwnedByAnotherUserIsIgnored",
                 FileKind::Plain,
                 entry,
                 0644,
                 true,
                 0,
                 {tableName + ": owned by "}},
        FileCase{"FifoIsIgnoredWithoutWaitingForAWriter",
                 FileKind::Fifo,
                 "",
                 0644,
                 false,
                 0,
                 {tableName + ": not a plain file; table ignored"}},
        FileCase{"FolderIsIgnored",
                 FileKind::Folder,
                 "",
                 0755,
                 false,
                 0,
                 {tableName + ": not a plain file; table ignored"}},
        FileCase{"TableOfExactlyTheLargestSizeIsRead",
                 FileKind::Plain,
                 std::string(korvel::maxTableSize - entry.size() - 1, '#') + "\n" + entry,
                 0644,
                 false,
                 2,
                 {}},
        FileCase{"TooLargeIsIgnored",
                 FileKind::Plain,
                 std::string(korvel::maxTableSize, '#') + "\n" + entry,
                 0644,
                 false,
                 0,
                 {tableName + ": larger than 64 KiB; table ignored; make it shorter than 64 KiB"}}),
    test::CaseName());

// A table that leads to a terminal is looked at and left alone: opening the terminal, even for
// reading, would raise and drop the DTR of a real serial port.
TEST_F(Tables, TableThatIsALinkToATerminalIsNeverOpened)
{
    test::PseudoTerminal terminal;
    // Has to start before portPath() runs, or an open made there would go uncounted.
    const test::OpenWatch watch(terminal.slavePath());
    if (!watch.tellsOpens())
        GTEST_SKIP() << watch.reason();
    // The file itself has no use; write() is called to make the folder with mode 0755, so that the
    // link is refused for what it leads to and not for where it lies.
    write(m_root / "home/.config/korvel/unused", "");
    fs::create_symlink(terminal.slavePath(), userTable());
    korvel::PortPath where;
    ASSERT_TRUE(korvel::portPath(2, where, sources()));
    EXPECT_EQ(where.kind, korvel::PortSource::IgnoredTable);
    // The judgement follows the link: what it leads to is a character device, not a plain file.
    EXPECT_EQ(where.table.state, korvel::TableState::NotAFile);
    EXPECT_EQ(watch.opens(), 0) << "the terminal was opened";
}

// Under umask 002 a user's folders are 0775 and an editor writes 0664; that is safe only where the
// group is the user's own and nobody else's.
struct GroupCase
{
    const char* name;
    const char* passwd; // nullptr: no such file
    const char* group;
    mode_t folderMode;
    mode_t tableMode;
    // How the refusal line goes on after the table's name, with FOLDER for the table's folder;
    // "": the table counts.
    std::string expected;
};

class GroupWritable : public Tables, public ::testing::WithParamInterface<GroupCase>
{
};

TEST_P(GroupWritable, CountsOnlyWhereTheGroupIsTheOwnersPrivateGroup)
{
    const GroupCase& row = GetParam();
    writeAccounts(row.passwd, row.group);
    // The table comes first and the folder's mode after it, since write() sets the folder to 0755
    // each time.
    write(userTable(), entry, row.tableMode);
    const fs::path folder = userTable().parent_path();
    chmod(folder.c_str(), row.folderMode);

    // The accounts are read from the files named in sources(), so the answer rests on the row's
    // users and groups and not on those of the machine.
    korvel::PortPath where;
    ASSERT_TRUE(korvel::portPath(2, where, sources()));
    std::string expected = row.expected;
    if (expected.empty()) {
        EXPECT_STREQ(where.path, "/dev/ttyUSB1");
        EXPECT_EQ(where.kind, korvel::PortSource::UserTable);
        EXPECT_TRUE(m_lines.empty()) << m_lines.front();
        return;
    }
    for (std::size_t at; (at = expected.find("FOLDER")) != std::string::npos;)
        expected.replace(at, 6, folder.string());
    // Stops here if the table was taken, as describeTableRefusal() needs the refusal that
    // portPath() leaves in where.table.
    ASSERT_EQ(where.kind, korvel::PortSource::IgnoredTable) << where.path;
    char line[korvel::reportLineSize];
    korvel::describeTableRefusal("~/.config/korvel/ports", where.table, line, sizeof line);
    // Compares the whole line, so the reason, what could come of it and the command that mends it
    // must agree. The command takes away group write only, or group and other write, depending on
    // the fault.
    EXPECT_EQ(std::string(line), tableName + ": " + expected);
}

// Here both accounts have a group of their own and neither is in the other's. Together with
// ownGroup this is the case that counts, and the refusal rows change one of the two texts or a
// mode.
const char* ownPasswd = "me:x:UID:GID::/:/bin/sh\nbob:x:54321:54321::/:/bin/sh\n";
const char* ownGroup = "bob:x:54321:bob\nme:x:GID:\n";
// The table's refusal and the folder's give different reasons, so each has its own middle part.
// Both end in "; " because the row adds the chmod command right after.
const std::string sinceFile =
    "; table ignored, since whoever else can write it could point the panel at any terminal; ";
const std::string sinceFolder = "; table ignored, since whoever else can write there could put "
                                "another table in its place; ";

// A group is private only if both texts agree: it is the primary group of the table's owner, no
// other account has it as primary, and it lists nobody but the owner. So bob spoils it either as a
// member in the group file or through the fourth field of his passwd line, though the group file
// then lists nobody. Where the owner or the group has no entry, or passwd is not there, the answer
// is a refusal. Write permission for others is reported first, whatever the group.
INSTANTIATE_TEST_SUITE_P(
    Groups, GroupWritable,
    ::testing::Values(
        GroupCase{"PrivateGroupFolderAndTableCount", ownPasswd, ownGroup, 0775, 0664, ""},
        GroupCase{"PrivateGroupThatListsItsOwnerCounts", ownPasswd,
                  "me:x:GID:me\nbob:x:54321:\n", 0775, 0664, ""},
        GroupCase{"GroupWithASecondMemberIsRefused", ownPasswd, "me:x:GID:me,bob\n", 0755, 0664,
                  ("writable by the group me (mode 0664), not its owner's private group: it has "
                   "bob as a member" +
                   sinceFile + "chmod g-w ~/.config/korvel/ports")},
        GroupCase{"FolderOfAGroupWithASecondMemberIsRefused", ownPasswd, "me:x:GID:bob\n", 0775,
                  0644,
                  ("in the folder FOLDER, writable by the group me (mode 0775), not its owner's "
                   "private group: it has bob as a member" +
                   sinceFolder + "chmod g-w FOLDER")},
        GroupCase{"AnotherAccountsPrimaryGroupIsRefused",
                  "me:x:UID:GID::/:/bin/sh\nbob:x:54321:GID::/:/bin/sh\n", ownGroup, 0775, 0644,
                  ("in the folder FOLDER, writable by the group me (mode 0775), not its owner's "
                   "private group: it is the primary group of bob too" +
                   sinceFolder + "chmod g-w FOLDER")},
        GroupCase{"GroupThatIsNotTheOwnersPrimaryIsRefused", "me:x:UID:54321::/:/bin/sh\n",
                  ownGroup, 0755, 0664,
                  ("writable by the group me (mode 0664), not its owner's private group: it is "
                   "not the primary group of its owner, me" +
                   sinceFile + "chmod g-w ~/.config/korvel/ports")},
        GroupCase{"WorldWritableTableIsRefusedWhateverItsGroup", ownPasswd, ownGroup, 0775, 0666,
                  ("writable by others (mode 0666)" + sinceFile +
                   "chmod go-w ~/.config/korvel/ports")},
        GroupCase{"WorldWritableFolderIsRefusedWhateverItsGroup", ownPasswd, ownGroup, 0777, 0664,
                  ("in the folder FOLDER, writable by others (mode 0777)" + sinceFolder +
                   "chmod go-w FOLDER")},
        GroupCase{"OwnerWithoutAnAccountIsRefused", "bob:x:54321:54321::/:/bin/sh\n", ownGroup,
                  0755, 0664,
                  ("writable by the group me (mode 0664), not its owner's private group: the "
                   "account database does not show it as one" +
                   sinceFile + "chmod g-w ~/.config/korvel/ports")},
        GroupCase{"GroupWithoutAnEntryIsRefused", ownPasswd, "bob:x:54321:\n", 0755, 0664,
                  ("writable by the group without a name (mode 0664), not its owner's private "
                   "group: the account database does not show it as one" +
                   sinceFile + "chmod g-w ~/.config/korvel/ports")},
        GroupCase{"UnreadableAccountsAreRefused", nullptr, ownGroup, 0755, 0664,
                  ("writable by the group me (mode 0664), not its owner's private group: the "
                   "account database does not show it as one" +
                   sinceFile + "chmod g-w ~/.config/korvel/ports")}),
    test::CaseName());

// A table that is there but refused could have named any port: none goes past it to its default,
// /dev/ttyS<n-1>, which is a real serial port or the console.
enum class Fault { OthersMayWrite, ForeignOwner, TooLarge, LinkToADevice, Unreadable };

struct IgnoredCase
{
    const char* name;
    bool system; // the fault in the system's table, the user's missing; else in the user's
    Fault fault;
    const char* problem; // in the failure's line, after "is ignored: "
    const char* fix;     // in it too, which ends with ", or set KORVEL_COMn"
};

class IgnoredTable : public Tables, public ::testing::WithParamInterface<IgnoredCase>
{
};

TEST_P(IgnoredTable, EveryPortThatNoVariableNamesFailsWithTheTablesFix)
{
    const IgnoredCase& row = GetParam();
    const fs::path table = row.system ? systemTable() : userTable();
    const std::string shown = row.system ? table.string() : "~/.config/korvel/ports";
    // The table names a pseudo-terminal for COM1 and COM2, so if a refused table were used after
    // all, the path would show it. COM3 and COM4 are left out, and show whether a port the table
    // does not mention is held back too.
    test::PseudoTerminal terminal;
    const std::string entries = "COM1=" + terminal.slavePath() + "\nCOM2=" +
                                terminal.slavePath() + "\n";
    switch (row.fault) {
    case Fault::OthersMayWrite:
        write(table, entries, 0666);
        break;
    case Fault::ForeignOwner:
        if (geteuid() != 0)
            GTEST_SKIP() << "giving a file to another user takes root";
        // Written with the default mode 0644 before it is given away, so that the owner is the
        // only fault.
        write(table, entries);
        ASSERT_EQ(chown(table.c_str(), 65534, 65534), 0);
        break;
    case Fault::TooLarge:
        // The entries stand at the front, well inside the limit, and still must not count: a table
        // that is too large is refused as a whole and not read up to the limit.
        write(table, entries + std::string(korvel::maxTableSize, '#') + "\n");
        break;
    case Fault::LinkToADevice:
        // Here only to have write() make the table's folder with mode 0755, so that the link is
        // the one fault.
        write(table.parent_path() / "unused", "");
        fs::create_symlink(terminal.slavePath(), table);
        break;
    case Fault::Unreadable:
        // Skipped for root, to whom mode 0000 is no hindrance: the table would be read and its
        // entries would count.
        if (geteuid() == 0)
            GTEST_SKIP() << "root reads a file of mode 0000";
        write(table, entries, 0000);
        break;
    }
    const korvel::PortSources places = sources();
    for (int port = 1; port <= 4; ++port) {
        korvel::PortPath where;
        ASSERT_TRUE(korvel::portPath(port, where, places));
        // Asserted before any open: a default here would be a real serial port.
        ASSERT_EQ(where.kind, korvel::PortSource::IgnoredTable)
            << "COM" << port << " went past the refused table to " << where.path;
        // No path is given, so there is nothing for a caller to open by mistake. The source is the
        // table without a line number, as the fault lies with the table and not with one of its
        // lines.
        EXPECT_STREQ(where.path, "");
        EXPECT_EQ(where.source, shown);
    }
    korvel::Settings settings;
    // COM3 is a port that the refused table does not name, so this open fails for the table's sake
    // alone.
    ASSERT_TRUE(korvel::parseSettings("COM3:9600,N,8,1", settings));
    const korvel::OpenAttempt attempt = korvel::openPort(settings, korvel::Purpose::Use, places);
    EXPECT_EQ(attempt.cause, korvel::Cause::TableIgnored);
    EXPECT_EQ(attempt.fd, -1);
    char line[korvel::reportLineSize];
    korvel::describeFailure(attempt, 3, "COM3:9600,N,8,1", line, sizeof line);
    const std::string text = line;
    const std::string start =
        "libKORVEL: COM3: not opened: its port table " + shown + " is ignored: " + row.problem;
    EXPECT_EQ(text.rfind(start, 0), 0u) << text << "\ndoes not start with\n" << start;
    EXPECT_NE(text.find(row.fix), std::string::npos) << text;
    const std::string end = ", or set KORVEL_COM3";
    // std::min() keeps the start from going below zero: with a text shorter than the 20 characters
    // of `end`, the unsigned subtraction would wrap round and substr() would throw instead of
    // letting the check fail with its message.
    EXPECT_EQ(text.substr(text.size() - std::min(text.size(), end.size())), end) << text;
    // The refusal is told once, in the line for the failed open. A notice as well would say the
    // same thing twice.
    EXPECT_TRUE(m_lines.empty()) << "said apart from the open's line: " << m_lines.front();
}

// The system rows leave the path out of the chmod command, since the system's table lies under the
// test's own root, whose name changes with the process id.
INSTANTIATE_TEST_SUITE_P(
    Faults, IgnoredTable,
    ::testing::Values(
        IgnoredCase{"UsersTableOthersMayWrite", false, Fault::OthersMayWrite,
                    "writable by others (mode 0666)", "chmod go-w ~/.config/korvel/ports"},
        IgnoredCase{"UsersTableOfAnotherOwner", false, Fault::ForeignOwner,
                    "owned by ",
                    "have it owned by you or root (sudo chown root: ~/.config/korvel/ports), or "
                    "remove it"},
        IgnoredCase{"UsersTableTooLarge", false, Fault::TooLarge, "larger than 64 KiB",
                    "make it shorter than 64 KiB"},
        IgnoredCase{"UsersTableThatIsALinkToADevice", false, Fault::LinkToADevice,
                    "not a plain file", "make it a plain file of COMn=PATH lines, or remove it"},
        IgnoredCase{"UsersTableUnreadable", false, Fault::Unreadable, "cannot be read",
                    "make it a plain file that you may read, or remove it"},
        IgnoredCase{"SystemsTableOthersMayWrite", true, Fault::OthersMayWrite,
                    "writable by others (mode 0666)", "chmod go-w "},
        IgnoredCase{"SystemsTableThatIsALinkToADevice", true, Fault::LinkToADevice,
                    "not a plain file", "make it a plain file of COMn=PATH lines, or remove it"}),
    test::CaseName());

// The user's table comes first: a port it names opens whatever the system's table is, and only
// the others meet the system's refusal.
TEST_F(Tables, PortOfTheUsersTableOpensPastARefusedSystemsTable)
{
    test::PseudoTerminal terminal;
    write(userTable(), "COM2=" + terminal.slavePath() + "\n");
    // Mode 0666 gets this table refused. Its entry for COM1 does not matter beyond that: the
    // result below is IgnoredTable, without the path written here.
    write(systemTable(), "COM1=/dev/korvel-no-such-port\n", 0666);
    const korvel::PortSources places = sources();
    korvel::PortPath where;
    // COM1 shows that the system's table really is refused in this setting. Without that, the open
    // of COM2 would prove nothing about getting past it.
    ASSERT_TRUE(korvel::portPath(1, where, places));
    ASSERT_EQ(where.kind, korvel::PortSource::IgnoredTable) << where.path;
    korvel::Settings settings;
    ASSERT_TRUE(korvel::parseSettings("COM2:9600,N,8,1", settings));
    const korvel::OpenAttempt attempt = korvel::openPort(settings, korvel::Purpose::Check, places);
    EXPECT_EQ(attempt.cause, korvel::Cause::Opened);
    EXPECT_EQ(attempt.where.path, terminal.slavePath());
}

// What a variable names never meets a table at all.
TEST_F(Tables, VariableNamesItsPortPastARefusedTable)
{
    test::PseudoTerminal terminal;
    // The table is refused for its mode and also names COM2 with another path, so both a refusal
    // that came too early and an entry that won would show.
    write(userTable(), "COM2=/dev/korvel-no-such-port\n", 0666);
    setenv("KORVEL_COM2", terminal.slavePath().c_str(), 1);
    korvel::PortPath where;
    ASSERT_TRUE(korvel::portPath(2, where, sources()));
    EXPECT_EQ(where.kind, korvel::PortSource::Variable);
    EXPECT_EQ(where.path, terminal.slavePath());
}

struct FolderCase
{
    const char* name;
    mode_t folderMode;  // of the folder that holds the table
    bool foreignFolder; // that folder given to another user
    // The two folders are judged apart, so a row can give each its own mode and tell which of them
    // is named in the refusal.
    mode_t linkedMode;  // the table a link to a file in a folder of this mode; 0: no link
    // How the line starts after the table's name, with FOLDER for the table's own folder and
    // LINKED for the one its link leads to; "": the table counts.
    const char* expected;
};

class TableFolder : public Tables, public ::testing::WithParamInterface<FolderCase>
{
};

TEST_P(TableFolder, CountsOnlyWhereNobodyElseCouldPutAnotherTable)
{
    const FolderCase& row = GetParam();
    const fs::path folder = userTable().parent_path();
    const fs::path linkedFolder = m_root / "home/dotfiles";
    // With a link there are two folders: the one that holds the link and the one that holds the
    // file it leads to. write() sets the second to 0755, so its own mode is given afterwards, and
    // the link is made last.
    if (row.linkedMode != 0) {
        write(linkedFolder / "ports", entry);
        chmod(linkedFolder.c_str(), row.linkedMode);
        fs::create_directories(folder);
        fs::create_symlink(linkedFolder / "ports", userTable());
    } else {
        write(userTable(), entry);
    }
    // Comes after both branches, as write() has just set the folder to 0755 in one and the umask
    // has shaped it in the other.
    chmod(folder.c_str(), row.folderMode);
    if (row.foreignFolder) {
        if (geteuid() != 0)
            GTEST_SKIP() << "giving a folder to another user takes root";
        // Changes the owner of the folder only. The table in it still belongs to the test's user
        // and would count by itself.
        ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    }

    korvel::PortPath where;
    ASSERT_TRUE(korvel::portPath(2, where, sources()));
    std::string expected = row.expected;
    if (expected.empty()) {
        EXPECT_STREQ(where.path, "/dev/ttyUSB1");
        EXPECT_TRUE(m_lines.empty()) << m_lines.front();
        return;
    }
    for (const auto& [word, path] : {std::pair{std::string("FOLDER"), folder.string()},
                                     std::pair{std::string("LINKED"), linkedFolder.string()}}) {
        for (std::size_t at; (at = expected.find(word)) != std::string::npos;)
            expected.replace(at, word.size(), path);
    }
    ASSERT_EQ(where.kind, korvel::PortSource::IgnoredTable) << where.path;
    char line[korvel::reportLineSize];
    korvel::describeTableRefusal("~/.config/korvel/ports", where.table, line, sizeof line);
    // A prefix check, since the row of the foreign folder stops after "owned by "; the rows that
    // give a whole line are held only to the text they give.
    EXPECT_EQ(std::string(line).rfind(tableName + ": " + expected, 0), 0u)
        << line << "\ndoes not start with\n"
        << tableName + ": " + expected;
}

// Both ends of a link must hold: a folder open to others is refused whether it has the link or the
// file. The sticky folder counts although its mode is 01777, because under the sticky bit only the
// owner of a file, the owner of the folder or root can remove or rename that file, so nobody else
// can put another in its place.
INSTANTIATE_TEST_SUITE_P(
    Folders, TableFolder,
    ::testing::Values(
        FolderCase{"FolderOfItsUserAloneCounts", 0700, false, 0, ""},
        FolderCase{"FolderOthersMayWriteToIsIgnored", 0777, false, 0,
                   "in the folder FOLDER, writable by others (mode 0777); table ignored, since "
                   "whoever else can write there could put another table in its place; chmod "
                   "go-w FOLDER"},
        FolderCase{"FolderTheGroupMayWriteToIsIgnored", 0770, false, 0,
                   "in the folder FOLDER, writable by the group me (mode 0770), not its owner's "
                   "private group: it has bob as a member; table ignored, since whoever else can "
                   "write there could put another table in its place; chmod g-w FOLDER"},
        FolderCase{"StickyFolderOthersMayWriteToCounts", 01777, false, 0, ""},
        FolderCase{"FolderOfAnotherUserIsIgnored", 0755, true, 0,
                   "in the folder FOLDER, owned by "},
        FolderCase{"LinkToAFileInAFolderOfItsUserCounts", 0755, false, 0700, ""},
        FolderCase{"LinkToAFileInAFolderOthersMayWriteToIsIgnored", 0755, false, 0777,
                   "in the folder LINKED, writable by others (mode 0777); table ignored, since "
                   "whoever else can write there could put another table in its place; chmod "
                   "go-w LINKED"},
        FolderCase{"LinkInAFolderOthersMayWriteToIsIgnored", 0777, false, 0700,
                   "in the folder FOLDER, writable by others (mode 0777); table ignored, since "
                   "whoever else can write there could put another table in its place; chmod "
                   "go-w FOLDER"}),
    test::CaseName());

struct AdviceCase
{
    const char* name;
    korvel::PortSource kind;
    const char* source;
    korvel::Cause cause;
    const char* fix;   // in the line
    // Text that would send the reader to a source that did not name the port. Such a fix would
    // change nothing, so the row fails if it turns up anywhere in the line.
    const char* wrong; // a fix for another source, never in the line
};

class Advice : public ::testing::TestWithParam<AdviceCase>
{
};

// Only what names the port first changes anything, so the fix names that source.
TEST_P(Advice, NamesTheFixForTheSourceThatNamedThePort)
{
    const AdviceCase& row = GetParam();
    // Filled in by hand, so no table, variable or device is touched and the suite does without the
    // Tables fixture. describeFailure() has to work from these fields alone.
    korvel::OpenAttempt attempt;
    attempt.cause = row.cause;
    // Set in each row, though it is the cause NotCharacterDevice that goes with it: the attempt
    // then describes a plain file.
    attempt.fileType = S_IFREG;
    attempt.where.kind = row.kind;
    std::snprintf(attempt.where.path, sizeof attempt.where.path, "/dev/korvel-no-such-port");
    std::snprintf(attempt.where.source, sizeof attempt.where.source, "%s", row.source);
    char line[korvel::reportLineSize];
    korvel::describeFailure(attempt, 3, "COM3:9600,N,8,1", line, sizeof line);
    EXPECT_NE(std::string(line).find(row.fix), std::string::npos) << line;
    EXPECT_EQ(std::string(line).find(row.wrong), std::string::npos) << line;
}

// Sources in the form that portPath() gives them, the table and the line that counted, so the
// advice can say which line to edit.
const char* userLine = "~/.config/korvel/ports:2";
const char* systemLine = "/etc/korvel/ports:1";

// For the default, the right fix itself holds KORVEL_COM3, so the text to rule out is
// "KORVEL_COMn", the general form without the port's number. The row with "set ~" rules out a
// table's name put where a variable's belongs. For the system's table, the advice is to use one's
// own table, which is searched first and can be changed without root.
INSTANTIATE_TEST_SUITE_P(
    Sources, Advice,
    ::testing::Values(
        AdviceCase{"MissingDeviceOfTheVariable", korvel::PortSource::Variable, "KORVEL_COM3",
                   korvel::Cause::NoSuchDevice,
                   "plug the adapter in, or set KORVEL_COM3 to its device file", "korvel-ports"},
        AdviceCase{"MissingDeviceOfTheUsersTable", korvel::PortSource::UserTable, userLine,
                   korvel::Cause::NoSuchDevice,
                   "plug the adapter in, or name its device file with korvel-ports --set COM3 "
                   "PATH, or edit ~/.config/korvel/ports:2",
                   "KORVEL_COM"},
        AdviceCase{"MissingDeviceOfTheSystemsTable", korvel::PortSource::SystemTable, systemLine,
                   korvel::Cause::NoSuchDevice,
                   "name its device file in your own table with korvel-ports --set COM3 PATH, "
                   "which comes first, or have /etc/korvel/ports:1 edited",
                   "KORVEL_COM"},
        AdviceCase{"MissingDefaultDevice", korvel::PortSource::Default, "default",
                   korvel::Cause::NoSuchDevice,
                   "name its device file with korvel-ports --set COM3 PATH, or set KORVEL_COM3 "
                   "to it",
                   "KORVEL_COMn"},
        AdviceCase{"PlainFileOfTheVariable", korvel::PortSource::Variable, "KORVEL_COM3",
                   korvel::Cause::NotCharacterDevice,
                   "refused without opening it; set KORVEL_COM3 to a serial device such as "
                   "/dev/ttyUSB0",
                   "korvel-ports"},
        AdviceCase{"PlainFileOfTheUsersTable", korvel::PortSource::UserTable, userLine,
                   korvel::Cause::NotCharacterDevice,
                   "refused without opening it; name a serial device such as /dev/ttyUSB0 with "
                   "korvel-ports --set COM3 PATH, or edit ~/.config/korvel/ports:2",
                   "set ~"},
        AdviceCase{"ConsoleOfTheUsersTable", korvel::PortSource::UserTable, userLine,
                   korvel::Cause::Console,
                   "never reach the console; name the adapter's device file with korvel-ports "
                   "--set COM3 PATH, or edit ~/.config/korvel/ports:2",
                   "KORVEL_COM"},
        AdviceCase{"ConsoleOfTheSystemsTable", korvel::PortSource::SystemTable, systemLine,
                   korvel::Cause::Console,
                   "never reach the console; name the adapter's device file in your own table "
                   "with korvel-ports --set COM3 PATH",
                   "KORVEL_COM"}),
    test::CaseName());

TEST_F(Tables, ForeignOwnerLineSaysWhoAndWhy)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user takes root";
    write(userTable(), entry);
    ASSERT_EQ(chown(userTable().c_str(), 65534, 65534), 0);
    korvel::PortPath where;
    ASSERT_TRUE(korvel::portPath(2, where, sources()));
    ASSERT_EQ(where.kind, korvel::PortSource::IgnoredTable);
    char line[korvel::reportLineSize];
    korvel::describeTableRefusal("~/.config/korvel/ports", where.table, line, sizeof line);
    // Looked for inside the line and not at its start, so that what is said about the owner before
    // the user id is left open. From the id to the end of the advice, the text must match word for
    // word.
    EXPECT_NE(std::string(line).find("(uid 65534), who is neither you nor root; table ignored, "
                                     "since whoever else can write it could point the panel at "
                                     "any terminal; have it owned by you or root (sudo chown "
                                     "root: ~/.config/korvel/ports), or remove it"),
              std::string::npos)
        << line;
}

} // namespace
} // namespace lanterix
