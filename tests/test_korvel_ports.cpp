// SPDX-License-Identifier: MIT
// Guards against a korvel-ports that misnames a port's state, misses an adapter, lists what is no
// serial hardware, offers one that is already mapped or is the console, gives a refusal without its
// fix, writes to a port it checks, or loses, loosens, half-writes or opens as a device a person's
// port table, refuses one of the user's own private group, writes a table past the size the
// library reads, waits without a word or for ever on another's lock, or says done when it is not:
// also where another writer replaced the table between the rename and the read back.
#include "tables/account_database.h"
#include "tables/port_table_file.h"
#include "support/case_name.h"
#include "support/file_modes.h"
#include "support/holding_child.h"
#include "support/open_watch.h"
#include "support/process.h"
#include "support/pseudo_terminal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lanterix {
namespace {

using namespace std::chrono_literals;
using test::PrintTo;

// Runs the korvel-ports program as a child process and judges it from outside: by its exit status,
// its two output streams and the table file it leaves behind. Tests built on KorvelPorts start the
// program under umockdev-run, so that it sees a fake machine, and name the ports through
// KORVEL_COM1 to KORVEL_COM4. Tests built on PortTable run it directly with a temporary home, put
// a table there first where the case needs one, and read it back afterwards. StableName joins the
// two, a fake machine with a home of its own, while the permission and command line tests use
// neither base. The lock tests add a second process that holds the lock file while the command
// runs.
const std::string byId = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10ABCDE-if00-port0";

class KorvelPorts : public ::testing::Test
{
protected:
    // A skip in SetUp also keeps the test body from running, so a machine without umockdev-run
    // reports these tests as skipped and not as failed.
    void SetUp() override
    {
        if (access("/usr/bin/umockdev-run", X_OK) != 0)
            GTEST_SKIP() << "umockdev-run is not installed (Debian package umockdev)";
    }

    // korvel-ports (or another program) on a fake machine, by default one with a fake FTDI
    // adapter on /dev/ttyUSB0, and COM1 to COM4 as given.
    test::ProcessResult
    run(const std::vector<std::string>& ports, const std::vector<std::string>& options = {},
        const std::vector<std::pair<std::string, std::string>>& extraEnvironment = {},
        const char* machine = FAKE_ADAPTER, const char* program = KORVEL_PORTS)
    {
        // The "--" ends umockdev-run's own options; without it an option such as --set would be
        // read by umockdev-run and not by the program under test.
        std::vector<std::string> command = {"/usr/bin/umockdev-run", "-d", machine, "--", program};
        command.insert(command.end(), options.begin(), options.end());
        // umockdev preloads itself ahead of a sanitizer's runtime.
        std::string sanitizerOptions = "verify_asan_link_order=0";
        // The inherited options go first because the sanitizer lets the later of two settings win:
        // with ASAN_OPTIONS=verify_asan_link_order=1 in the shell, the joined text still ends in
        // the 0 needed here.
        if (const char* inherited = std::getenv("ASAN_OPTIONS"))
            sanitizerOptions = std::string(inherited) + ":" + sanitizerOptions;
        std::vector<std::pair<std::string, std::string>> environment = {
            {"ASAN_OPTIONS", sanitizerOptions}};
        // A port not given is named by no variable, whatever the shell has set; nor does a
        // table of the shell's user name one, unless the test gives a home of its own.
        for (std::size_t index = 0; index < 4; ++index)
            environment.emplace_back("KORVEL_COM" + std::to_string(index + 1),
                                     index < ports.size() ? ports[index] : std::string());
        // The folder does not exist, so no table is found through it and the ports come from the
        // variables alone.
        environment.emplace_back("XDG_CONFIG_HOME", "/korvel-no-such-folder");
        // The test's own pairs go after the defaults, and some repeat a name: StableName passes
        // XDG_CONFIG_HOME again, and one test KORVEL_COM4. They count on the later entry of a name
        // taking effect, so this order must stay.
        environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
        return test::runProcess(command, environment);
    }
};

// One run shows four different states: COM1 is free, COM2 is open in another process, COM3 does
// not exist and COM4 exists but is no terminal. The adapter is mapped by none of them, so it has
// to be offered, and the offer names COM2, the first of the four whose state is not ok.
TEST_F(KorvelPorts, NamesEachPortsStateAndTheAdapterWithAReadyLine)
{
    test::PseudoTerminal free;
    test::PseudoTerminal held;
    test::ChildProcess holder({KORVEL_OPEN_PROBE, "hold"}, {{"KORVEL_COM1", held.slavePath()}});
    // Waits until the probe says it has the port open. Without this the command could look at COM2
    // too early and find it free.
    ASSERT_EQ(holder.readLine(5s), std::optional<std::string>("held"));

    const auto result =
        run({free.slavePath(), held.slavePath(), "/dev/korvel-no-such-port", "/dev/null"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::string& out = result.out;
    // Each text is looked for on its own, so the order of the parts is not checked. The holder's
    // name ends in "pro" because Linux keeps at most 15 characters of a process's name, and
    // "korvel_open_pro" is exactly 15 long.
    for (const std::string& expected : {
             "COM1  " + free.slavePath(),
             std::string("KORVEL_COM1  ok\n"),
             "COM2  " + held.slavePath(),
             std::string("KORVEL_COM2  busy, held by korvel_open_pro (pid "),
             std::string("COM3  /dev/korvel-no-such-port"),
             std::string("KORVEL_COM3  no such device\n"),
             std::string("KORVEL_COM4  not a terminal\n"),
             std::string("  /dev/ttyUSB0 (ttyUSB0)\n"),
             "    by id:   " + byId + "\n",
             std::string("    USB:     0403:6001  FTDI  FT232R USB UART  serial A10ABCDE\n"),
             std::string("    re-plug: opened again by itself, waiting for USB 0403:6001 serial "
                         "A10ABCDE interface 00\n"),
             "To use /dev/ttyUSB0 as COM2:\n  korvel-ports --set COM2 " + byId +
                 "\n  and unset KORVEL_COM2, which comes before the table while it is set\n",
         })
        EXPECT_NE(out.find(expected), std::string::npos) << "no '" << expected << "' in\n" << out;
    EXPECT_TRUE(free.read(1, 50ms).empty()) << "the check wrote to the port";
}

TEST_F(KorvelPorts, AdapterThatAPortMapsToIsNotOfferedAgain)
{
    // COM1 is given as the by-id link while the listing shows /dev/ttyUSB0, so the program has to
    // see that both lead to one device. The other three ports are missing devices, which leaves
    // ports an offer could be made for: its absence is due to the mapping alone.
    const auto result = run(
        {byId, "/dev/korvel-no-such-port", "/dev/korvel-no-such-port", "/dev/korvel-no-such-port"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("/dev/ttyUSB0 (ttyUSB0)"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("To use"), std::string::npos) << result.out;
}

namespace fs = std::filesystem;

std::string readAll(const fs::path& path)
{
    // A file that cannot be opened gives an empty string and no error, so a missing table shows up
    // as a failed comparison with the expected text.
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// A home of the test's own, whose port table korvel-ports writes.
class PortTable : public ::testing::Test
{
protected:
    // A fatal failure here keeps the test body from running, so no test goes on to build its table
    // path from an empty home.
    void SetUp() override { ASSERT_FALSE(m_home.empty()) << "no temporary folder"; }

    fs::path table() const { return m_home / ".config/korvel/ports"; }
    std::vector<std::pair<std::string, std::string>> environment() const
    {
        // The empty XDG_CONFIG_HOME replaces whatever the shell has set, so the table is looked
        // for below HOME in .config, where table() expects it.
        return {{"HOME", m_home.string()}, {"XDG_CONFIG_HOME", ""}};
    }
    // A failed assertion leaves only this function: the calling test is marked as failed but goes
    // on. The folder is made with mode 0700 so that it gives no cause for a refusal; a test that
    // wants another folder mode must change it after this call.
    void writeTable(const std::string& text, mode_t mode = 0644) const
    {
        ASSERT_TRUE(test::makeFolders(table().parent_path(), 0700));
        ASSERT_TRUE(test::writeFile(table(), text, mode));
    }
    test::ProcessResult ports(const std::vector<std::string>& arguments) const
    {
        std::vector<std::string> command = {KORVEL_PORTS};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return test::runProcess(command, environment());
    }

    // Must stay ahead of m_home, which is initialised from it: members are set up in the order of
    // their declaration.
    const test::TemporaryFolder m_folder{"korvel-ports-home"};
    const fs::path m_home = m_folder.path();
};

const std::string commented = "# Lanterix ports\n"
                              "COM2=/dev/serial/by-id/usb-two\n"
                              "\n"
                              "# the stage adapter, set by hand\r\n"
                              "COM1 = /dev/ttyUSB0\n";

// One command and its effect on the table. The expected table is compared byte for byte, while the
// expected output only has to occur somewhere in stdout.
struct ChangeCase
{
    const char* name;
    std::optional<std::string> before; // nothing: no table yet
    std::vector<std::string> arguments;
    std::string after;
    std::string out;
    mode_t mode = 0644; // of the table before, and so after; a new table's is 0644
};

class TableChange : public PortTable, public ::testing::WithParamInterface<ChangeCase>
{
};

TEST_P(TableChange, KeepsEveryOtherLineAndReplacesTheFileWhole)
{
    const ChangeCase& row = GetParam();
    int before = -1;
    if (row.before) {
        writeTable(*row.before, row.mode);
        // Opened before the command runs, this descriptor keeps hold of the old file even after
        // another one takes over its name. Reading it at the end therefore tells a rename from a
        // write in place, which the path alone could not.
        before = open(table().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(before, 0);
    }
    const auto result = ports(row.arguments);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_NE(result.out.find(row.out), std::string::npos) << result.out;
    EXPECT_EQ(readAll(table()), row.after);
    struct stat status
    {
    };
    ASSERT_EQ(stat(table().c_str(), &status), 0);
    // The mask keeps the permission, set-id and sticky bits and drops the file type that st_mode
    // also carries. A table of mode 0600 must come out as 0600, although its content is now in a
    // new file.
    EXPECT_EQ(status.st_mode & 07777, row.mode);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(table().parent_path()))
        names.push_back(entry.path().filename().string());
    // The iterator also returns names that start with a dot, so this covers the lock file
    // .ports.lock as well as any temporary file: after a finished command the table is alone in
    // its folder.
    EXPECT_EQ(names, std::vector<std::string>{"ports"}) << "a temporary file was left behind";
    if (before >= 0) {
        // Replaced by a rename, never written in place: the old file is still whole.
        char old[4096];
        const ssize_t got = pread(before, old, sizeof old, 0);
        close(before);
        EXPECT_EQ(std::string(old, got > 0 ? static_cast<std::size_t>(got) : 0), *row.before);
    }
}

// The rows cover replacing, adding, creating and removing. A port typed as com2 is written as
// COM2. The byte 0x9B is a control character that some terminals take as the start of an escape
// sequence: it is kept as it is in the file but shown as a question mark. Its string literal is
// split after \x9b because a hex escape takes in every hex digit that follows, here the 3 and the
// 1.
INSTANTIATE_TEST_SUITE_P(
    Commands, TableChange,
    ::testing::Values(ChangeCase{"SetReplacesThePortsLineInItsPlace",
                                 commented,
                                 {"--set", "COM1", "/dev/serial/by-id/usb-one"},
                                 "# Lanterix ports\n"
                                 "COM2=/dev/serial/by-id/usb-two\n"
                                 "\n"
                                 "# the stage adapter, set by hand\r\n"
                                 "COM1=/dev/serial/by-id/usb-one\n",
                                 "COM1 = /dev/serial/by-id/usb-one, in ~/.config/korvel/ports:5\n"},
                      ChangeCase{"SetAddsANewPortAtTheEnd",
                                 commented,
                                 {"--set", "COM3", "/dev/lanterix"},
                                 commented + "COM3=/dev/lanterix\n",
                                 "COM3 = /dev/lanterix, in ~/.config/korvel/ports:6\n"},
                      ChangeCase{"SetMakesTheTableAndItsFolders",
                                 std::nullopt,
                                 {"--set", "com2",
                                  "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0"},
                                 "COM2=/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0\n",
                                 "in ~/.config/korvel/ports:1\n"},
                      ChangeCase{"UnsetTakesOutThePortsLine",
                                 commented,
                                 {"--unset", "COM2"},
                                 "# Lanterix ports\n"
                                 "\n"
                                 "# the stage adapter, set by hand\r\n"
                                 "COM1 = /dev/ttyUSB0\n",
                                 "COM2 is no longer in ~/.config/korvel/ports\n"},
                      ChangeCase{"SetKeepsATableForItsUserAlone",
                                 commented,
                                 {"--set", "COM3", "/dev/lanterix"},
                                 commented + "COM3=/dev/lanterix\n",
                                 "COM3 = /dev/lanterix, in ~/.config/korvel/ports:6\n",
                                 0600},
                      ChangeCase{"SetShowsThePathPrintable",
                                 std::nullopt,
                                 {"--set", "COM1",
                                  "/dev/x\x9b"
                                  "31m"},
                                 "COM1=/dev/x\x9b"
                                 "31m\n",
                                 "COM1 = /dev/x?31m, in ~/.config/korvel/ports:1\n"}),
    test::CaseName());

TEST_F(PortTable, UnsetOfAPortNotThereLeavesTheFileAlone)
{
    writeTable(commented);
    struct stat before
    {
    };
    ASSERT_EQ(stat(table().c_str(), &before), 0);
    const auto result = ports({"--unset", "COM4"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("COM4 was not in ~/.config/korvel/ports"), std::string::npos);
    struct stat after
    {
    };
    ASSERT_EQ(stat(table().c_str(), &after), 0);
    // The same inode means that the file was not even replaced by an equal copy, which comparing
    // the text alone would not show.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(readAll(table()), commented);
}

TEST_F(PortTable, UnsetWithoutATableMakesNoFolder)
{
    const auto result = ports({"--unset", "COM1"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("COM1 was not in ~/.config/korvel/ports"), std::string::npos)
        << result.out;
    // The check is on .config itself and not on the table, so that a run which creates only the
    // outer folder fails too.
    EXPECT_FALSE(fs::exists(m_home / ".config"));
}

TEST_F(PortTable, LinkedTableStaysALinkAndItsFileChanges)
{
    const fs::path kept = m_home / "dotfiles/korvel-ports";
    ASSERT_TRUE(test::makeFolders(kept.parent_path(), 0755));
    ASSERT_TRUE(test::writeFile(kept, "# kept elsewhere\n", 0644));
    ASSERT_TRUE(test::makeFolders(table().parent_path(), 0700));
    // A rename onto the table's own path would put a plain file where the link was and leave the
    // linked file as it stood. The two checks at the end tell these apart: the path must still be
    // a link, and the new line must be in the file it leads to.
    fs::create_symlink(kept, table());
    const auto result = ports({"--set", "COM1", "/dev/lanterix"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(fs::is_symlink(table()));
    EXPECT_EQ(readAll(kept), "# kept elsewhere\nCOM1=/dev/lanterix\n");
}

TEST_F(PortTable, TableOthersCanWriteIsLeftAsItIs)
{
    writeTable(commented, 0666);
    const auto result = ports({"--set", "COM1", "/dev/lanterix"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("~/.config/korvel/ports: writable by others (mode 0666); table "
                              "ignored"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("; not changed"), std::string::npos) << result.err;
    EXPECT_EQ(readAll(table()), commented);
}

// Each round, every port is set at once by a command of its own; a lost change is a line missing
// although its command said it was done.
TEST_F(PortTable, SetsAtOnceLoseNoChangeAndSayDoneOnlyWhenInTheTable)
{
    constexpr int portCount = 6;
    constexpr int rounds = 8;
    writeTable("# set at once\n");
    for (int round = 0; round < rounds; ++round) {
        // Sized before any thread starts, so the vector never moves its elements. Each thread
        // writes only the element of its own port, which needs no lock, and the main thread reads
        // them after the joins.
        std::vector<test::ProcessResult> results(portCount);
        // Holds every thread until all six have arrived, so that the commands start close together
        // and compete for the table instead of running one after another.
        std::latch start(portCount);
        std::vector<std::thread> setters;
        // The round is part of the path, so a line left over from the round before cannot pass for
        // this round's change.
        auto pathOf = [round](int port) {
            return "/dev/korvel-round-" + std::to_string(round) + "-port-" + std::to_string(port);
        };
        for (int port = 1; port <= portCount; ++port) {
            // The port is captured by value because the loop goes on changing it while the threads
            // run. The rest is captured by reference, which holds because all threads are joined
            // before those objects end.
            setters.emplace_back([&, port] {
                start.arrive_and_wait();
                results[static_cast<std::size_t>(port - 1)] =
                    ports({"--set", "COM" + std::to_string(port), pathOf(port)});
            });
        }
        for (std::thread& setter : setters)
            setter.join();
        const std::string after = readAll(table());
        for (int port = 1; port <= portCount; ++port) {
            const test::ProcessResult& result = results[static_cast<std::size_t>(port - 1)];
            const std::string line = "COM" + std::to_string(port) + "=" + pathOf(port) + "\n";
            EXPECT_EQ(result.exitCode, 0) << result.err;
            EXPECT_NE(after.find(line), std::string::npos)
                << "round " << round << ": " << line << "lost, although its command said\n"
                << result.out << "table:\n"
                << after;
        }
        // Stops after the first round that failed, because the rounds after it start from a table
        // that is already wrong.
        if (HasFailure())
            return;
    }
}

// A table that leads to a terminal is looked at and left alone: opening the terminal, even for
// reading, would raise and drop the DTR of a real serial port.
TEST_F(PortTable, SetOnATableThatIsALinkToATerminalNeverOpensIt)
{
    test::PseudoTerminal terminal;
    const test::OpenWatch watch(terminal.slavePath());
    // Where opens cannot be observed, a count of zero would prove nothing, so the test is skipped.
    if (!watch.tellsOpens())
        GTEST_SKIP() << watch.reason();
    fs::create_directories(table().parent_path());
    // The mode that create_directories gives depends on the umask. Setting it outright makes sure
    // that the refusal is about the link and not about a folder others can write to.
    chmod(table().parent_path().c_str(), 0700);
    fs::create_symlink(terminal.slavePath(), table());
    const auto result = ports({"--set", "COM1", "/dev/lanterix"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("~/.config/korvel/ports: not a plain file; table ignored; "),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("; not changed"), std::string::npos) << result.err;
    EXPECT_EQ(watch.opens(), 0) << "the terminal was opened";
    EXPECT_TRUE(fs::is_symlink(table()));
}

TEST_F(PortTable, SetThatAnotherWriterOvertookIsNotSaidDone)
{
    // An editor that takes no lock saves the table between korvel-ports's rename and its read
    // back: the change did not land, and saying done would hide that.
    writeTable(commented);
    std::string sanitizerOptions = "verify_asan_link_order=0";
    if (const char* inherited = std::getenv("ASAN_OPTIONS"))
        sanitizerOptions = std::string(inherited) + ":" + sanitizerOptions;
    // The call needs this-> because the new variable has the same name as the method and hides it
    // from here on.
    auto environment = this->environment();
    // The preloaded library is what writes the rival text, from inside the korvel-ports process,
    // so the overtaking does not depend on timing. A preloaded library comes ahead of the
    // sanitizer's runtime, hence the same sanitizer option as in KorvelPorts::run.
    environment.insert(environment.end(), {{"LD_PRELOAD", RIVAL_TABLE_WRITER},
                                           {"ASAN_OPTIONS", sanitizerOptions},
                                           {"RIVAL_TABLE_TEXT", "COM1=/dev/rival\n"}});
    const auto result =
        test::runProcess({KORVEL_PORTS, "--set", "COM1", "/dev/lanterix"}, environment);
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    EXPECT_NE(result.err.find("~/.config/korvel/ports changed while it was written; run the "
                              "command again"),
              std::string::npos)
        << result.err;
    std::ifstream file(table());
    // Shows that the rival really wrote and that korvel-ports did not put its own line over it.
    // Without this check, exit status 1 could have had another cause.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "COM1=/dev/rival\n")
        << "the test's rival did not write";
}

TEST_F(PortTable, NewTableInAFolderOthersMayWriteToIsNotMade)
{
    fs::create_directories(table().parent_path());
    // Set by chmod because a mode given at creation is cut down by the umask, and the message is
    // expected to name exactly 0777.
    chmod(table().parent_path().c_str(), 0777);
    const auto result = ports({"--set", "COM1", "/dev/lanterix"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("~/.config/korvel/ports: in the folder " +
                              table().parent_path().string() +
                              ", writable by others (mode 0777); table ignored"),
              std::string::npos)
        << result.err;
    EXPECT_FALSE(fs::exists(table()));
}

// Under umask 002 the folder is 0775 and the table 0664; where the group is the user's own, both
// are trusted, and the table keeps its mode.
TEST_F(PortTable, TableOfThePrivateGroupIsChangedAndKeepsItsMode)
{
    // Asks the library's own judgement whether this user's primary group is private. Where it is
    // not, a group-writable table is not expected to be accepted and the test has no ground to
    // stand on.
    const korvel::GroupJudgement own = korvel::judgeGroup(geteuid(), getegid(), {});
    if (own.rule != korvel::GroupRule::Private)
        GTEST_SKIP() << "this user's primary group is not a private group of theirs";
    writeTable(commented, 0664);
    // Comes after writeTable, which sets the folder up with mode 0700.
    chmod(table().parent_path().c_str(), 0775);
    const auto result = ports({"--set", "COM3", "/dev/lanterix"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(readAll(table()), commented + "COM3=/dev/lanterix\n");
    struct stat status
    {
    };
    ASSERT_EQ(stat(table().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0664u);
}

// The size is that of the table as the command would leave it, not that of the table it finds.
struct LimitCase
{
    const char* name;
    std::size_t after; // the table's size once set
    bool done;
};

class SizeLimit : public PortTable, public ::testing::WithParamInterface<LimitCase>
{
};

// A table past the limit is ignored whole by the library, every port with it.
TEST_P(SizeLimit, SetPastTheLimitIsRefusedBeforeTheRename)
{
    const LimitCase& row = GetParam();
    const std::string path = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10ABCDE-if00-port0";
    const std::string entry = "COM2=" + path + "\n";
    // One comment line fills the table up to the wanted size. The entry is 68 bytes long: 5 for
    // "COM2=", 62 for the path and 1 for the newline. For 65556 that makes 65487 hash signs and a
    // newline, so the table starts at 65488 bytes, within the limit of 65536, and only the added
    // entry takes it 20 bytes over.
    const std::string before = std::string(row.after - entry.size() - 1, '#') + "\n";
    writeTable(before);
    const auto result = ports({"--set", "COM2", path});
    if (row.done) {
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(readAll(table()), before + entry);
        return;
    }
    EXPECT_EQ(result.exitCode, 1);
    // Compares the whole of stderr, so any further message would fail the test; the path is a
    // by-id link, which brings no warning about kernel names.
    EXPECT_EQ(result.err, "korvel-ports: ~/.config/korvel/ports would be " +
                              std::to_string(row.after) +
                              " bytes, more than the 64 KiB (65536 bytes) a table may hold; not "
                              "changed; take out lines it needs no more\n");
    EXPECT_EQ(readAll(table()), before) << "the old table was not kept whole";
    std::vector<std::string> names;
    for (const auto& file : fs::directory_iterator(table().parent_path()))
        names.push_back(file.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"ports"}) << "a temporary file was left behind";
}

INSTANTIATE_TEST_SUITE_P(Sizes, SizeLimit,
                         ::testing::Values(LimitCase{"TableOfExactlyTheLimitIsWritten",
                                                     korvel::maxTableSize, true},
                                           LimitCase{"TableOneByteOverIsRefused",
                                                     korvel::maxTableSize + 1, false},
                                           LimitCase{"TableOfTheReportIsRefused", 65'556, false}),
                         test::CaseName());

// A child of the test's own that holds the lock with flock until it is let go, as another
// korvel-ports or another user's program would.
class LockHolder
{
public:
    explicit LockHolder(const fs::path& lock)
        : m_held(m_child.take(lock.string(), O_RDWR | O_CREAT, true))
    {
    }

    bool held() const { return m_held; }
    int pid() const { return m_child.pid(); }
    void letGo() { m_child.release(); }

private:
    // Must be declared ahead of m_held, whose initialiser calls take on it.
    test::HoldingChild m_child;
    bool m_held;
};

// The name that the kernel keeps for this program, without the newline that ends it in /proc. The
// messages are expected to show it for the lock's holder too, as the holder is a child of this
// program.
std::string ownName()
{
    std::string name;
    std::getline(std::ifstream("/proc/self/comm"), name);
    return name;
}

TEST_F(PortTable, HeldLockIsWaitedForAWhileThenNamedWithItsHolder)
{
    writeTable(commented);
    const fs::path lock = table().parent_path() / ".ports.lock";
    // Keeps the lock until the end of the test, so the command runs through its full wait of 3
    // seconds and then gives up.
    LockHolder holder(lock);
    ASSERT_TRUE(holder.held());
    const auto result = ports({"--set", "COM3", "/dev/lanterix"});
    EXPECT_EQ(result.exitCode, 1);
    const std::string who = ownName() + " (pid " + std::to_string(holder.pid()) + ", ";
    // With 0 as its second argument rfind tries only the very start of the text, so the waiting
    // message has to come first. The second message is searched for with a newline before it, as a
    // line of its own.
    EXPECT_EQ(result.err.rfind("korvel-ports: waiting for " + lock.string() + ", held by " + who,
                               0),
              0u)
        << result.err;
    EXPECT_NE(result.err.find("\nkorvel-ports: " + lock.string() + " is still held by " + who),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(" after 3 s; not changed; run the command again once it has let "
                              "go\n"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(readAll(table()), commented);
}

// The wait ends at the holder's release: the change is made, not refused.
TEST_F(PortTable, LockLetGoDuringTheWaitIsTaken)
{
    writeTable(commented);
    LockHolder holder(table().parent_path() / ".ports.lock");
    ASSERT_TRUE(holder.held());
    // Started as a ChildProcess so that its output can be read while it still waits. The exec puts
    // korvel-ports in the shell's place, which makes the exit status its own, and 2>&1 brings the
    // waiting message, written to stderr, into the output read here. "$0" is the program's path,
    // handed over as the argument after the script.
    test::ChildProcess setter({"/bin/sh", "-c", "exec \"$0\" --set COM3 /dev/lanterix 2>&1",
                               KORVEL_PORTS},
                              environment());
    // The lock is let go only once this line has arrived. Released earlier, it might be free
    // before the command tried it, and no wait would have been tested.
    const std::optional<std::string> waiting = setter.readLine(10s);
    ASSERT_TRUE(waiting.has_value());
    EXPECT_EQ(waiting->rfind("korvel-ports: waiting for ", 0), 0u) << *waiting;
    holder.letGo();
    EXPECT_EQ(setter.waitForEnd(), 0) << setter.output();
    EXPECT_EQ(readAll(table()), commented + "COM3=/dev/lanterix\n");
}

// A folder that the table may not be in is refused at once, whoever holds a lock there.
TEST_F(PortTable, FolderIsJudgedBeforeTheLockIsWaitedFor)
{
    writeTable(commented);
    LockHolder holder(table().parent_path() / ".ports.lock");
    ASSERT_TRUE(holder.held());
    // Changed only now, because writeTable makes the folder 0700. Both causes to stop are then
    // present at once, and the missing word "waiting" shows which of them the command looked at
    // first.
    chmod(table().parent_path().c_str(), 0777);
    const auto result = ports({"--set", "COM3", "/dev/lanterix"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err.find("waiting"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(", writable by others (mode 0777); table ignored"),
              std::string::npos)
        << result.err;
    chmod(table().parent_path().c_str(), 0700);
}

class StableName : public KorvelPorts
{
protected:
    void SetUp() override
    {
        // A skip in the base function returns from that function only, so the check below still
        // runs on a machine without umockdev-run.
        KorvelPorts::SetUp();
        ASSERT_FALSE(m_home.empty()) << "no temporary folder";
    }

    // Gives no ports, so all four variables are empty. The home and the empty XDG_CONFIG_HOME come
    // after the defaults of run and lead the program to this test's own table.
    test::ProcessResult set(const std::string& path)
    {
        return run({}, {"--set", "COM1", path},
                   {{"HOME", m_home.string()}, {"XDG_CONFIG_HOME", ""}});
    }

    const test::TemporaryFolder m_folder{"korvel-ports-home"};
    const fs::path m_home = m_folder.path();
};

TEST_F(StableName, KernelNameIsWrittenAndTheByIdLinkOffered)
{
    const auto result = set("/dev/ttyUSB0");
    // A kernel name is warned about but not refused: the command succeeds and writes the path as
    // it was typed, and the by-id link is only a suggestion.
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(readAll(m_home / ".config/korvel/ports"), "COM1=/dev/ttyUSB0\n");
    EXPECT_NE(result.err.find("warning: /dev/ttyUSB0 is the kernel's name for the device"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("\n  korvel-ports --set COM1 " + byId + "\n"), std::string::npos)
        << result.err;
}

TEST_F(StableName, ByIdLinkGetsNoWarning)
{
    const auto result = set(byId);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(readAll(m_home / ".config/korvel/ports"), "COM1=" + byId + "\n");
}

TEST_F(StableName, ListingNamesTheTableLineAndSaysAMalformedLineOnce)
{
    test::PseudoTerminal port;
    ASSERT_TRUE(test::makeFolders(m_home / ".config/korvel", 0700));
    ASSERT_TRUE(test::writeFile(m_home / ".config/korvel/ports",
                                "# ports\nCOM3=" + port.slavePath() + "\nCOM9 /dev/ttyUSB9\n", 0644));
    const auto result = run({"/dev/korvel-no-such-port", "/dev/korvel-no-such-port"}, {},
                            {{"HOME", m_home.string()},
                             {"XDG_CONFIG_HOME", ""},
                             {"KORVEL_COM4", "/dev/korvel-no-such-port"}});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("COM3  " + port.slavePath()), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(" ~/.config/korvel/ports:2 ok\n"), std::string::npos) << result.out;
    // Equality with the whole of stderr is what proves that the malformed line is reported once
    // and not again for each port looked up.
    EXPECT_EQ(result.err, "libKORVEL: ~/.config/korvel/ports:3: not COMn=PATH; line ignored\n");
}

TEST_F(KorvelPorts, ListsOnlyHardwareAndNeverOffersTheConsole)
{
    // Besides the FTDI adapter, without a by-id link this time: an Arduino on cdc_acm, a UART
    // port that is the console, an empty UART port, a virtual console and the console itself.
    const std::string missing = "/dev/korvel-no-such-port";
    const auto result = run({missing, missing, missing, missing}, {}, {}, SERIAL_MACHINE);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The text with "refused" runs straight on into the offer, so it also checks that the console
    // port gets no offer after it. The offer uses /dev/ttyUSB0 itself, as this machine has no
    // by-id link to give.
    for (const char* expected : {
             "  /dev/ttyUSB0 (ttyUSB0)\n    USB:     0403:6001  FTDI  FT232R USB UART",
             "  /dev/ttyACM0 (ttyACM0)\n    USB:     2341:0043  Arduino  Uno\n",
             "  /dev/ttyS0 (ttyS0)\n",
             "    refused: the system console\n\nTo use /dev/ttyUSB0 as COM1:\n"
             "  korvel-ports --set COM1 /dev/ttyUSB0\n",
         })
        EXPECT_NE(result.out.find(expected), std::string::npos) << "no '" << expected << "' in\n"
                                                                << result.out;
    // The parentheses limit the match to a device's own heading; a bare "console" would also be
    // found in the reason "the system console" that the listing rightly prints.
    for (const char* leftOut : {"ttyS1", "(tty0)", "(console)"})
        EXPECT_EQ(result.out.find(leftOut), std::string::npos) << leftOut << " in\n" << result.out;
}

struct PresentCase
{
    const char* name;
    const char* machine;
    std::vector<std::string> listed;
};

class SerialDevicesPresent : public KorvelPorts, public ::testing::WithParamInterface<PresentCase>
{
};

TEST_P(SerialDevicesPresent, AreListedByIdOrElseByTheirKernelNames)
{
    // Runs the open probe and not korvel-ports: COM1 leads to a missing device, so the probe
    // fails, and its error text is where the devices present are listed.
    const auto result =
        run({"/dev/korvel-no-such-port"}, {}, {}, GetParam().machine, KORVEL_OPEN_PROBE);
    EXPECT_EQ(result.exitCode, 1);
    const auto at = result.err.find("serial devices present: ");
    ASSERT_NE(at, std::string::npos) << result.err;
    // Cuts the list out from its heading up to the next semicolon, so that a device named
    // elsewhere in the message cannot satisfy the checks.
    const std::string list = result.err.substr(at, result.err.find(';', at) - at);
    for (const std::string& device : GetParam().listed)
        EXPECT_NE(list.find(device), std::string::npos) << "no " << device << " in " << list;
    // Holds for both machines, although the second one has a ttyS0 that korvel-ports itself does
    // list.
    EXPECT_EQ(list.find("ttyS"), std::string::npos) << list;
}

INSTANTIATE_TEST_SUITE_P(Machines, SerialDevicesPresent,
                         ::testing::Values(PresentCase{"ByIdWhereUdevMadeIt", FAKE_ADAPTER, {byId}},
                                           PresentCase{"KernelNamesWithoutById",
                                                       SERIAL_MACHINE,
                                                       {"/dev/ttyACM0", "/dev/ttyUSB0"}}),
                         [](const ::testing::TestParamInfo<PresentCase>& row) {
                             return std::string(row.param.name);
                         });

TEST(KorvelPortsPermission, NamesTheGroupAndTheFix)
{
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root, to run korvel-ports as nobody on a device of group dialout";
    const group* dialout = getgrnam("dialout");
    if (dialout == nullptr)
        GTEST_SKIP() << "no group dialout here";
    test::PseudoTerminal port;
    // With owner root, group dialout and mode 0660, a process that is neither root nor in the
    // group has no access. The command below runs as 65534 with its supplementary groups cleared,
    // so only the group is missing, which is the advice expected.
    ASSERT_EQ(chown(port.slavePath().c_str(), 0, dialout->gr_gid), 0);
    ASSERT_EQ(chmod(port.slavePath().c_str(), 0660), 0);
    const auto result = test::runProcess({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                          "--clear-groups", "--", KORVEL_PORTS},
                                         {{"KORVEL_COM1", port.slavePath()},
                                          {"KORVEL_COM2", ""},
                                          {"KORVEL_COM3", ""},
                                          {"KORVEL_COM4", ""},
                                          {"XDG_CONFIG_HOME", "/korvel-no-such-folder"}});
    // A message from setpriv itself means that it could not switch the user, as may happen in a
    // restricted container. The command under test then never ran, so there is nothing to judge.
    if (result.err.find("setpriv:") != std::string::npos)
        GTEST_SKIP() << result.err;
    EXPECT_NE(result.out.find("KORVEL_COM1  permission denied; add yourself to the group dialout "
                              "(sudo usermod -aG dialout $USER) and log in again\n"),
              std::string::npos)
        << result.out;
}

struct OptionCase
{
    const char* name;
    std::vector<std::string> options;
    int exitCode;
    const char* text; // on stdout for 0, on stderr otherwise
};

class Options : public ::testing::TestWithParam<OptionCase>
{
};

TEST_P(Options, ExitAsDocumented)
{
    // No home of the test's own is given here, so the rows should be command lines that end before
    // any table is touched.
    const auto result = test::runProcess(
        [&] {
            std::vector<std::string> command = {KORVEL_PORTS};
            command.insert(command.end(), GetParam().options.begin(), GetParam().options.end());
            return command;
        }(),
        {});
    EXPECT_EQ(result.exitCode, GetParam().exitCode);
    const std::string& stream = GetParam().exitCode == 0 ? result.out : result.err;
    EXPECT_NE(stream.find(GetParam().text), std::string::npos) << stream;
}

// Command line errors end with status 2, while the refusals of a table in the tests above end with
// 1. The path with a newline would write a second entry for COM2, so it is refused whole, and the
// message shows the newline as a question mark.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, Options,
    ::testing::Values(
        OptionCase{"Help", {"--help"}, 0, "KORVEL_COMn"},
        OptionCase{"UnknownOption", {"--bogus"}, 2, "unknown option '--bogus'"},
        OptionCase{"Argument", {"COM1"}, 2, "unknown option 'COM1'"},
        OptionCase{"SetWithoutPath", {"--set", "COM1"}, 2, "--set takes COMn and a path after"},
        OptionCase{"SetOfNoPort",
                   {"--set", "COM0", "/dev/ttyUSB0"},
                   2,
                   "not a port from COM1 to COM255: 'COM0'"},
        OptionCase{"SetOfARelativePath",
                   {"--set", "COM1", "~/adapter"},
                   2,
                   "the path does not start with '/'"},
        OptionCase{"SetOfAPathThatWouldMakeASecondLine",
                   {"--set", "COM1", "/dev/x\nCOM2=/dev/console"},
                   2,
                   "a control character in the path: '/dev/x?COM2=/dev/console'"},
        OptionCase{"SetOfAPathWithATrailingBlank",
                   {"--set", "COM1", "/dev/x "},
                   2,
                   "a blank at the start or the end of the path"},
        OptionCase{"UnsetWithoutPort", {"--unset"}, 2, "--unset takes COMn after"}),
    [](const ::testing::TestParamInfo<OptionCase>& row) { return std::string(row.param.name); });

} // namespace
} // namespace lanterix
