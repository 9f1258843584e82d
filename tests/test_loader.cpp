// SPDX-License-Identifier: MIT
// Guards against a panel that crashes, loads the wrong file, or keeps quiet about a search path
// that reaches into the current folder, when it binds its library by name.
#include "serial_port.h"
#include "support/case_name.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lanterix {
namespace {

using test::PrintTo;

using test::runProcess;
using test::splitLines;

// Each row here starts the LOADER_PROBE program in a child process with its own LD_LIBRARY_PATH,
// then compares the child's output lines and its one permitted error line with the row's
// expectations. The directories hold a recording double, an incomplete double or no library, so
// the output shows which one was bound and which of its functions were called. A second suite
// starts no process: it passes search path strings straight to relativeSearchEntry and checks
// which entry it picks out. The first suite thus covers the whole effect in a program, the second
// the splitting rules behind the warning.
struct LoaderCase
{
    const char* name;
    std::string libraryPath;
    std::vector<std::string> expectedOut;
    std::string expectedReason; // empty: nothing on stderr
};

class Loader : public ::testing::TestWithParam<LoaderCase>
{
};

TEST_P(Loader, BindsTheLibraryFoundByTheLoadersSearch)
{
    // The path goes into the child's environment because the dynamic loader reads LD_LIBRARY_PATH
    // when a program starts; setting it in this running process would come too late.
    const auto result = runProcess({LOADER_PROBE}, {{"LD_LIBRARY_PATH", GetParam().libraryPath}});
    // A library that cannot be used must not fail the probe either: the rows that expect "loaded
    // 0" also need exit code 0.
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(splitLines(result.out), GetParam().expectedOut);
    const auto errorLines = splitLines(result.err);
    if (GetParam().expectedReason.empty()) {
        EXPECT_TRUE(errorLines.empty()) << result.err;
    } else {
        // Stops the test here if there is no line, since the checks below index errorLines[0].
        // More than one line fails too, so a warning may not be repeated for each open.
        ASSERT_EQ(errorLines.size(), 1u) << result.err;
        EXPECT_NE(errorLines[0].find("libKORVEL.so"), std::string::npos) << errorLines[0];
        EXPECT_NE(errorLines[0].find(GetParam().expectedReason), std::string::npos)
            << errorLines[0];
    }
}

// No "double" line appears, so a library that lacks one symbol must not have had its other
// functions called.
const std::vector<std::string> unusable{"loaded 0", "OPENCOM gave 0"};
// The whole vector is compared, so the order of the calls counts as well as their arguments.
const std::vector<std::string> recorded{"loaded 1",           "double OPENCOM COM1:9600,N,8,1",
                                        "OPENCOM gave 7",     "double DTR 1",
                                        "double TIMEINIT",    "double TIMEOUTS 300",
                                        "double SENDBYTE 65", "double CLOSECOM"};
const std::string currentFolder = "also looks for libKORVEL.so in the current folder";

// Order inside a path matters. With the recording directory before the incomplete one the full
// call list is expected; the other way round the probe would meet the library without TIMEOUTS. In
// ".:" plus the recording directory the current folder is searched first, so the folder the tests
// run in must hold no libKORVEL.so.
INSTANTIATE_TEST_SUITE_P(
    SearchPaths, Loader,
    ::testing::Values(LoaderCase{"DoubleOnTheLibraryPathIsLoaded",
                                 RECORDING_DOUBLE_DIR,
                                 {"loaded 1", "double OPENCOM COM1:9600,N,8,1", "OPENCOM gave 7",
                                  "double DTR 1", "double TIMEINIT", "double TIMEOUTS 300",
                                  "double SENDBYTE 65", "double CLOSECOM"},
                                 ""},
                      LoaderCase{"FirstDirectoryOnTheLibraryPathWins",
                                 std::string(RECORDING_DOUBLE_DIR) + ":" + INCOMPLETE_DOUBLE_DIR,
                                 {"loaded 1", "double OPENCOM COM1:9600,N,8,1", "OPENCOM gave 7",
                                  "double DTR 1", "double TIMEINIT", "double TIMEOUTS 300",
                                  "double SENDBYTE 65", "double CLOSECOM"},
                                 ""},
                      LoaderCase{"TrailingEmptyEntryIsNamedAndTheLibraryStillLoads",
                                 std::string(RECORDING_DOUBLE_DIR) + ":", recorded, currentFolder},
                      LoaderCase{"DotEntryIsNamed", std::string(".:") + RECORDING_DOUBLE_DIR,
                                 recorded, "holds the entry \".\""},
                      LoaderCase{"MissingLibraryFailsEveryOpen", EMPTY_DIR, unusable,
                                 "cannot open"},
                      LoaderCase{"MissingSymbolFailsEveryOpenAndCallsNothing",
                                 INCOMPLETE_DOUBLE_DIR, unusable, "TIMEOUTS"}),
    test::CaseName());

struct SearchPathCase
{
    const char* name;
    std::string searchPath;
    // No value means that no entry is relative. An empty string is a find: it stands for an empty
    // entry, which the loader takes as the current folder.
    std::optional<std::string> relative;
};

class SearchPath : public ::testing::TestWithParam<SearchPathCase>
{
};

TEST_P(SearchPath, NamesTheFirstEntryRelativeToTheCurrentFolder)
{
    EXPECT_EQ(relativeSearchEntry(GetParam().searchPath), GetParam().relative);
}

// Both ':' and ';' separate entries, so "/usr/lib;." splits into "/usr/lib" and "." and gives ".".
// A wholly empty variable gives no value, while "/usr/lib:" has an empty entry after its colon and
// gives "".
INSTANTIATE_TEST_SUITE_P(Entries, SearchPath,
                         ::testing::Values(SearchPathCase{"UnsetOrEmptyVariable", "", std::nullopt},
                                           SearchPathCase{"OneAbsolute", "/usr/lib", std::nullopt},
                                           SearchPathCase{"TwoAbsolute", "/usr/lib:/opt/lib",
                                                          std::nullopt},
                                           SearchPathCase{"TrailingColon", "/usr/lib:", ""},
                                           SearchPathCase{"LeadingColon", ":/usr/lib", ""},
                                           SearchPathCase{"DoubleColon", "/usr/lib::/opt/lib", ""},
                                           SearchPathCase{"Dot", "/usr/lib:.", "."},
                                           SearchPathCase{"RelativeName", "lib:/usr/lib", "lib"},
                                           SearchPathCase{"SemicolonThenDot", "/usr/lib;.", "."},
                                           SearchPathCase{"TrailingSemicolon", "/usr/lib;", ""},
                                           SearchPathCase{"SemicolonsBetweenAbsolute",
                                                          "/usr/lib;/opt/lib:/lib", std::nullopt}),
                         test::CaseName());

} // namespace
} // namespace lanterix
