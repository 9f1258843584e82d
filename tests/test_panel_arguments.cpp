// SPDX-License-Identifier: MIT
// Guards against a panel that opens a window or port for an argument, or aborts without a display.
#include "support/case_name.h"
#include "support/process.h"
#include "support/pseudo_terminal.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace lanterix {
namespace {

using namespace std::chrono_literals;
using test::PrintTo;

// Sees every open of one file, by anyone, from the moment it is made.
class OpenWatch
{
public:
    // m_watch is initialised from m_inotify, so the members must stay declared in that order. If
    // inotify cannot start, no watch is tried and m_watch is -1. IN_NONBLOCK keeps the read in
    // opened() from hanging.
    explicit OpenWatch(const std::string& path)
        : m_inotify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
          m_watch(m_inotify < 0 ? -1 : inotify_add_watch(m_inotify, path.c_str(), IN_OPEN))
    {
    }
    // Closing the inotify descriptor drops its watch as well, so m_watch needs no release of its
    // own.
    ~OpenWatch()
    {
        if (m_inotify >= 0)
            close(m_inotify);
    }
    // A copy would close the same descriptor a second time.
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    // One test covers both failures, since m_watch is also -1 when inotify itself did not start.
    bool isWatching() const { return m_watch >= 0; }
    // Waits at most patience for an open; 0ms just asks whether one is already queued. Reading
    // takes events off the queue, so a later call may not see the same open again. A failed poll
    // counts as no open.
    bool opened(std::chrono::milliseconds patience)
    {
        pollfd ready{m_inotify, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(patience.count())) <= 0)
            return false;
        // The kernel writes inotify_event records into this buffer, hence the alignment. Their
        // content is not looked at, because the watch asks for IN_OPEN alone.
        alignas(inotify_event) char events[4096];
        return read(m_inotify, events, sizeof events) > 0;
    }

private:
    int m_inotify = -1;
    int m_watch = -1;
};

struct ArgumentCase
{
    const char* name;
    std::vector<std::string> arguments;
    bool startsWindow; // then it runs until stopped, and opens COM1
    // Not checked for a row with startsWindow, whose panel is stopped by the test; the same goes
    // for outContains and err.
    int exitCode;
    std::vector<std::string> outContains; // each must be in stdout; none: stdout stays empty
    std::string err;                      // stderr, exactly
    // After the rows' own: no display at all, on X11. An empty value clears the variable.
    std::vector<std::pair<std::string, std::string>> environment = {};
};

class PanelArguments : public ::testing::TestWithParam<ArgumentCase>
{
protected:
    test::PseudoTerminal m_com1;
};

// A row that starts the window runs the panel in the background, waits for it to open COM1 and
// stops it. The other rows run it to its end, then compare exit code and output and check that
// COM1 was left alone.
TEST_P(PanelArguments, ExitCodeOutputAndThePort)
{
    const ArgumentCase& row = GetParam();
    ASSERT_TRUE(m_com1.isOpen());
    // Made after the pseudo terminal and before the panel starts, so an open by the test's own
    // setup is not counted and one by the panel is not missed.
    OpenWatch watch(m_com1.slavePath());
    // Without a working watch the final check that COM1 stayed closed would pass whatever the
    // panel did.
    ASSERT_TRUE(watch.isWatching());
    std::vector<std::string> command{LANTERIX_PANEL};
    command.insert(command.end(), row.arguments.begin(), row.arguments.end());
    std::vector<std::pair<std::string, std::string>> environment{
        {"KORVEL_COM1", m_com1.slavePath()}, {"LD_LIBRARY_PATH", SANITIZED_LIBRARY_PATH}};

    // Qt can consult the session type when it picks a platform plugin, so the value of whoever
    // runs the tests must not reach the panel.
    environment.push_back({"XDG_SESSION_TYPE", ""});
    if (row.startsWindow) {
        // Without a display too.
        environment.insert(
            environment.end(),
            {{"QT_QPA_PLATFORM", "offscreen"}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
        test::ChildProcess panel(command, environment);
        // The 20 seconds are only a ceiling, as the wait ends with the first open. EXPECT rather
        // than ASSERT lets a failure still go on to stop the panel.
        EXPECT_TRUE(watch.opened(20s)) << "the panel never opened COM1";
        panel.stop();
        return;
    }
    // No display at all: a window would end the panel before it could print or refuse.
    environment.insert(environment.end(),
                       {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    // Added last because a row may name a variable already in the list: UnreachableDisplayIsNamed
    // puts DISPLAY=:99999 after the empty DISPLAY above and relies on the later entry winning.
    environment.insert(environment.end(), row.environment.begin(), row.environment.end());
    const test::ProcessResult result = test::runProcess(command, environment);
    EXPECT_EQ(result.exitCode, row.exitCode) << result.out << result.err;
    // With no parts to look for, the loop below checks nothing, so an empty stdout needs a check
    // of its own.
    if (row.outContains.empty()) {
        EXPECT_EQ(result.out, "");
    }
    for (const std::string& part : row.outContains)
        EXPECT_NE(result.out.find(part), std::string::npos) << part << " not in:\n" << result.out;
    // Compared whole, so even one extra warning line from a library fails the row.
    EXPECT_EQ(result.err, row.err);
    // No wait is needed: the panel has ended, and an open it made would already be queued.
    EXPECT_FALSE(watch.opened(0ms)) << "COM1 was opened";
}

// Builds the complete line for a refused command line, newline included; callers pass just the
// reason, such as "unknown argument 'COM2'".
std::string refused(const std::string& why)
{
    return "lanterix: " + why + "; usage: lanterix [--help | --version | CALL...]\n";
}
// Ends the line with its newline, so it must be the last piece of a message. It also has to stay
// above noDisplay, which is built from it during static initialisation, in order of definition.
const std::string advice = "; start it from the desktop or over ssh -X, or set "
                           "QT_QPA_PLATFORM=offscreen to run it without a window\n";
const std::string noDisplay = "lanterix: the panel needs a graphical session (DISPLAY or "
                              "WAYLAND_DISPLAY), and neither is set" +
                              advice;
// Only a beginning: a row adds the cause and then advice.
const std::string needs = "lanterix: the panel needs a graphical session, and ";
// Looked for one by one in stdout, so the help text between these parts can change without
// breaking the help rows.
const std::vector<std::string> usage{"usage: lanterix [--help | --version | CALL...]\n",
                                     "--output L1,L2,...,L8",
                                     "--state",
                                     "KORVEL_COM1 ... KORVEL_COM4",
                                     "LD_LIBRARY_PATH",
                                     "QT_QPA_PLATFORM",
                                     "korvel-ports",
                                     "lanterix(1)"};

// Refused arguments exit with 2, a missing display with 1. The long argument has 105 characters
// and is shown as its first 28, three dots and its last 28. In the control character row ESC, BEL
// and CR each become a question mark; the expected literal is split there because two question
// marks and a quote in a row can form a trigraph. ExplicitPlatformIsTheOneNamed keeps xcb from the
// test's environment, so DISPLAY is blamed although WAYLAND_DISPLAY is set.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, PanelArguments,
    ::testing::Values(
        ArgumentCase{"NoneOpensTheWindowAndCom1", {}, true, 0, {}, ""},
        ArgumentCase{"HelpPrintsTheUsage", {"--help"}, false, 0, usage, ""},
        ArgumentCase{"ShortHelpPrintsTheUsage", {"-h"}, false, 0, usage, ""},
        ArgumentCase{"VersionPrintsTheVersion",
                     {"--version"},
                     false,
                     0,
                     {"lanterix " LANTERIX_VERSION "\n"},
                     ""},
        ArgumentCase{"UnknownIsRefusedByName",
                     {"--frobnicate"},
                     false,
                     2,
                     {},
                     refused("unknown argument '--frobnicate'")},
        ArgumentCase{"PlainWordIsRefused", {"COM2"}, false, 2, {}, refused("unknown argument 'COM2'")},
        ArgumentCase{"HelpWithMoreIsRefused",
                     {"--help", "--version"},
                     false,
                     2,
                     {},
                     refused("one argument at a time, not also '--version'")},
        ArgumentCase{"QtsOwnOptionIsRefused",
                     {"-platform", "offscreen"},
                     false,
                     2,
                     {},
                     refused("unknown argument '-platform'")},
        ArgumentCase{"UnknownAfterHelpIsTheOneNamed",
                     {"--help", "--bogus"},
                     false,
                     2,
                     {},
                     refused("unknown argument '--bogus'")},
        ArgumentCase{"ControlCharactersAreNamedPrintably",
                     {"--x\x1b]0;owned\x07\r"},
                     false,
                     2,
                     {},
                     refused("unknown argument '--x?]0;owned?" "?'")},
        ArgumentCase{"LongArgumentIsShortenedInItsMiddle",
                     {"--" + std::string(100, 'a') + "end"},
                     false,
                     2,
                     {},
                     refused("unknown argument '--" + std::string(26, 'a') + "..." +
                             std::string(25, 'a') + "end'")},
        // The calls for a running panel, refused before any bus is asked.
        ArgumentCase{"CallWithoutItsValue", {"--period"}, false, 2, {}, refused("--period needs a value")},
        ArgumentCase{"CallWithAWordForANumber",
                     {"--address", "five"},
                     false,
                     2,
                     {},
                     refused("--address takes a whole number, not 'five'")},
        // 2^32 + 40 would be 40 once wrapped into 32 bits.
        ArgumentCase{"NumberBeyondIntIsRefusedNotWrapped",
                     {"--period", "4294967336"},
                     false,
                     2,
                     {},
                     refused("--period takes a whole number, not '4294967336'")},
        ArgumentCase{"RandomTakesOnOrOff",
                     {"--random=maybe"},
                     false,
                     2,
                     {},
                     refused("--random takes on or off, not 'maybe'")},
        ArgumentCase{"CallThenAnUnknownOne",
                     {"--moving-light", "--frobnicate"},
                     false,
                     2,
                     {},
                     refused("unknown argument '--frobnicate'")},
        ArgumentCase{"HelpGoesAloneNotWithCalls",
                     {"--help", "--state"},
                     false,
                     2,
                     {},
                     refused("'--help' goes alone, not with calls for the panel")},
        ArgumentCase{
            "NoDisplayGivesOneLine", {}, false, 1, {}, noDisplay, {{"QT_QPA_PLATFORM", ""}}},
        ArgumentCase{"UnreachableDisplayIsNamed",
                     {},
                     false,
                     1,
                     {},
                     needs + "the display DISPLAY=:99999 could not be reached" + advice,
                     {{"QT_QPA_PLATFORM", ""}, {"DISPLAY", ":99999"}}},
        ArgumentCase{
            "UnreachableWaylandDisplayIsNamed",
            {},
            false,
            1,
            {},
            needs +
                "the Wayland display WAYLAND_DISPLAY=/nonexistent/lanterix-wayland could "
                "not be reached, and DISPLAY is not set" +
                advice,
            {{"QT_QPA_PLATFORM", ""}, {"WAYLAND_DISPLAY", "/nonexistent/lanterix-wayland"}}},
        ArgumentCase{"ExplicitPlatformIsTheOneNamed",
                     {},
                     false,
                     1,
                     {},
                     needs + "DISPLAY is not set (QT_QPA_PLATFORM=xcb)" + advice,
                     {{"WAYLAND_DISPLAY", "/nonexistent/lanterix-wayland"}}},
        ArgumentCase{"DisplayIsNamedPrintably",
                     {},
                     false,
                     1,
                     {},
                     needs + "the display DISPLAY=:99999?[31m could not be reached" + advice,
                     {{"QT_QPA_PLATFORM", ""}, {"DISPLAY", ":99999\x1b[31m"}}}),
    test::CaseName());

} // namespace
} // namespace lanterix
