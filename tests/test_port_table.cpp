// SPDX-License-Identifier: MIT
// Guards against a port table line read wrongly (a path expanded or trimmed, junk taken for an
// entry, a second line for a port that wins) and a rewrite that loses or moves a person's lines.
#include "tables/port_table.h"
#include "port_table_edit.h"
#include "support/case_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lanterix {
namespace {

using korvel::Malformed;
using korvel::TableLineKind;
using test::PrintTo;

struct LineCase
{
    const char* name;
    std::string line;
    TableLineKind kind;
    Malformed why;
    // Checked for malformed lines as well: 0 where no valid COMn name was read, and the port
    // itself where only the path after it is at fault.
    int port;
    std::string path;
};

class TableLine : public ::testing::TestWithParam<LineCase>
{
};

TEST_P(TableLine, ReadsAsWritten)
{
    const LineCase& row = GetParam();
    // The length goes along because a line may hold a NUL, which has to be met as a control
    // character and not taken for the line's end.
    const korvel::TableLine line = korvel::readTableLine(row.line.c_str(), row.line.size());
    EXPECT_EQ(line.kind, row.kind);
    EXPECT_EQ(line.why, row.why);
    // A line that says nothing has no port, so the 0 in those rows is only a filler and is not
    // compared.
    if (row.kind != TableLineKind::Nothing) {
        EXPECT_EQ(line.port, row.port);
    }
    // The path comes as a pointer and a length, so the string is built from both. Reading it up to
    // a NUL instead would take in the trailing blanks and carriage return of a line such as "COM2
    // =\t/dev/ttyUSB1 \r".
    if (row.kind == TableLineKind::Entry) {
        EXPECT_EQ(std::string(line.path, line.pathLength), row.path);
    }
}

const std::string longPath = "/dev/" + std::string(korvel::maxTablePath, 'x');
// A path must leave room for its NUL in a buffer of maxTablePath.
const std::string longestPath = "/" + std::string(korvel::maxTablePath - 2, 'x');
// Exactly maxTablePath characters, one more than longestPath. With its NUL it would need
// maxTablePath + 1 bytes, so the two rows that use these paths pin the limit from both sides.
const std::string pathOfTheLimit = "/" + std::string(korvel::maxTablePath - 1, 'x');

// Blanks count only inside the path: they are dropped around the name, around the "=" and at the
// line's end. A path has to start with "/", which is why "~", "$HOME" and a quote all end as
// RelativePath. The NUL row gives its length, 5 + 6 + 1 + 1 = 13, since a string built from the
// bare literal would stop at "/dev/x".
INSTANTIATE_TEST_SUITE_P(
    Lines, TableLine,
    ::testing::Values(
        LineCase{"Comment", "# COM1=/dev/ttyUSB0", TableLineKind::Nothing, Malformed::None, 0, ""},
        LineCase{"IndentedComment", "  \t# note", TableLineKind::Nothing, Malformed::None, 0, ""},
        LineCase{"Blank", " \t \r", TableLineKind::Nothing, Malformed::None, 0, ""},
        LineCase{"Entry", "COM1=/dev/ttyUSB0", TableLineKind::Entry, Malformed::None, 1,
                 "/dev/ttyUSB0"},
        LineCase{"BlanksAroundAndCarriageReturnDoNotCount", "  COM2 =\t/dev/ttyUSB1 \r",
                 TableLineKind::Entry, Malformed::None, 2, "/dev/ttyUSB1"},
        LineCase{"NameInAnyCase", "com255=/dev/x", TableLineKind::Entry, Malformed::None, 255,
                 "/dev/x"},
        LineCase{"BlankInsideThePathIsKept", "COM3=/dev/serial/by-path/a b", TableLineKind::Entry,
                 Malformed::None, 3, "/dev/serial/by-path/a b"},
        LineCase{"HashAfterThePathIsPartOfIt", "COM1=/dev/x # adapter", TableLineKind::Entry,
                 Malformed::None, 1, "/dev/x # adapter"},
        LineCase{"TildeIsNotExpanded", "COM1=~/adapter", TableLineKind::Malformed,
                 Malformed::RelativePath, 1, ""},
        LineCase{"VariableIsNotExpanded", "COM1=$HOME/adapter", TableLineKind::Malformed,
                 Malformed::RelativePath, 1, ""},
        LineCase{"QuotesAreNotTakenOff", "COM1=\"/dev/ttyUSB0\"", TableLineKind::Malformed,
                 Malformed::RelativePath, 1, ""},
        LineCase{"RelativePath", "COM1=ttyUSB0", TableLineKind::Malformed, Malformed::RelativePath,
                 1, ""},
        LineCase{"NoEquals", "COM1 /dev/ttyUSB0", TableLineKind::Malformed, Malformed::NotAnEntry,
                 0, ""},
        LineCase{"NoNumber", "COM=/dev/ttyUSB0", TableLineKind::Malformed, Malformed::NotAnEntry, 0,
                 ""},
        LineCase{"PortZero", "COM0=/dev/ttyUSB0", TableLineKind::Malformed, Malformed::NotAnEntry,
                 0, ""},
        LineCase{"PortAboveTheLast", "COM256=/dev/ttyUSB0", TableLineKind::Malformed,
                 Malformed::NotAnEntry, 0, ""},
        LineCase{"LeadingZero", "COM01=/dev/ttyUSB0", TableLineKind::Malformed,
                 Malformed::NotAnEntry, 0, ""},
        LineCase{"VariableName", "KORVEL_COM1=/dev/ttyUSB0", TableLineKind::Malformed,
                 Malformed::NotAnEntry, 0, ""},
        LineCase{"NoPath", "COM1= \t", TableLineKind::Malformed, Malformed::NoPath, 1, ""},
        LineCase{"EscapeSequenceInThePath", "COM1=/dev/x\x1b[2J", TableLineKind::Malformed,
                 Malformed::ControlCharacter, 1, ""},
        LineCase{"NulInThePath", std::string("COM1=/dev/x\0y", 13), TableLineKind::Malformed,
                 Malformed::ControlCharacter, 1, ""},
        LineCase{"PathTooLong", "COM1=" + longPath, TableLineKind::Malformed, Malformed::TooLong, 1,
                 ""},
        LineCase{"LongestPathThatFits", "COM1=" + longestPath, TableLineKind::Entry,
                 Malformed::None, 1, longestPath},
        LineCase{"PathAsLongAsTheLimitDoesNotFit", "COM1=" + pathOfTheLimit,
                 TableLineKind::Malformed, Malformed::TooLong, 1, ""}),
    test::CaseName());

struct Visited
{
    int number;
    TableLineKind kind;
    Malformed why;
};

TEST(TableText, NumbersEveryLineAndTheFirstLineForAPortCounts)
{
    const std::string text = "# ports\n\nCOM1=/dev/a\nbad\nCOM1=/dev/b\nCOM2=/dev/c";
    std::vector<Visited> visited;
    std::vector<std::string> paths;
    korvel::forEachTableLine(text.c_str(), text.size(),
                             [&](int number, const korvel::TableLine& line) {
                                 visited.push_back({number, line.kind, line.why});
                                 // The reason Again comes with the kind Malformed, so "/dev/b"
                                 // must not get into the list of paths.
                                 if (line.kind == TableLineKind::Entry)
                                     paths.emplace_back(line.path, line.pathLength);
                             });
    // Has to stop the test on a mismatch: the loop below runs to visited.size() and would read
    // past the six expected elements if there were more.
    ASSERT_EQ(visited.size(), 6u);
    const Visited expected[] = {
        {1, TableLineKind::Nothing, Malformed::None},
        {2, TableLineKind::Nothing, Malformed::None},
        {3, TableLineKind::Entry, Malformed::None},
        {4, TableLineKind::Malformed, Malformed::NotAnEntry},
        {5, TableLineKind::Malformed, Malformed::Again},
        {6, TableLineKind::Entry, Malformed::None}, // no line feed after it
    };
    for (std::size_t index = 0; index < visited.size(); ++index) {
        EXPECT_EQ(visited[index].number, expected[index].number);
        EXPECT_EQ(visited[index].kind, expected[index].kind) << "line " << index + 1;
        EXPECT_EQ(visited[index].why, expected[index].why) << "line " << index + 1;
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"/dev/a", "/dev/c"}));
}

TEST(TableText, EmptyTextHasNoLines)
{
    int lines = 0;
    // A text of length 0 has no line at all, not one blank line, so the callback must not run even
    // once.
    korvel::forEachTableLine("", 0, [&](int, const korvel::TableLine&) { ++lines; });
    EXPECT_EQ(lines, 0);
}

struct RewriteCase
{
    const char* name;
    std::string before;
    int port;
    // The empty path is the only sign of an unset, so a port cannot be set to an empty path
    // through rewriteTable().
    std::string path; // empty: unset
    std::string after;
};

class Rewrite : public ::testing::TestWithParam<RewriteCase>
{
};

TEST_P(Rewrite, ChangesOnlyThePortsLines)
{
    const RewriteCase& row = GetParam();
    // Text goes in and text comes out, with no file involved, so the comparison covers every byte,
    // line ends and comments included.
    EXPECT_EQ(korvel::rewriteTable(row.before, row.port, row.path), row.after);
}

// Holds what a rewrite could spoil: a carriage return on the first line only, a blank line, a line
// that is no entry, and blanks around the "=" of COM1.
const std::string commented = "# Lanterix ports\r\n"
                              "COM2=/dev/serial/by-id/usb-two\n"
                              "\n"
                              "# the stage adapter\n"
                              "COM1 = /dev/ttyUSB0\n"
                              "not a line\n";

// A set writes "COMn=PATH" with a line feed over the port's first line and drops its later ones.
// From COM1, COM2 and com1, setting COM1 leaves the new COM1 line and COM2, so the name matches in
// either case. A malformed line counts as the port's own if its name could be read. A line feed is
// added to an unfinished last line first, or the new entry would run into it.
INSTANTIATE_TEST_SUITE_P(
    Tables, Rewrite,
    ::testing::Values(
        RewriteCase{"SetReplacesThePortsLineInItsPlace", commented, 1, "/dev/serial/by-id/usb-one",
                    "# Lanterix ports\r\n"
                    "COM2=/dev/serial/by-id/usb-two\n"
                    "\n"
                    "# the stage adapter\n"
                    "COM1=/dev/serial/by-id/usb-one\n"
                    "not a line\n"},
        RewriteCase{"SetAddsANewPortAtTheEnd", commented, 3, "/dev/ttyACM0",
                    commented + "COM3=/dev/ttyACM0\n"},
        RewriteCase{"SetEndsALastLineWithoutLineFeedFirst", "# mine", 1, "/dev/a",
                    "# mine\nCOM1=/dev/a\n"},
        RewriteCase{"SetOnNothing", "", 4, "/dev/a", "COM4=/dev/a\n"},
        RewriteCase{"SetReplacesAMalformedLineForThePort", "COM1=~/adapter\n# x\n", 1, "/dev/a",
                    "COM1=/dev/a\n# x\n"},
        RewriteCase{"SetDropsLaterLinesForThePort", "COM1=/dev/a\nCOM2=/dev/b\ncom1=/dev/c\n", 1,
                    "/dev/d", "COM1=/dev/d\nCOM2=/dev/b\n"},
        RewriteCase{"UnsetTakesOutEveryLineForThePort", "COM1=/dev/a\n# keep\nCOM1=/dev/c\n", 1, "",
                    "# keep\n"},
        RewriteCase{"UnsetOfAPortNotThereKeepsEveryByte", commented, 4, "", commented},
        RewriteCase{"UnsetOfTheLastLineWithoutLineFeed", "# a\nCOM2=/dev/b", 2, "", "# a\n"}),
    test::CaseName());

TEST(EntryLine, IsTheLineOfThePortsEntry)
{
    // Lines count from 1, with comments and blank lines included, as in the numbers that
    // forEachTableLine() gives: COM1 stands after a comment, COM2, a blank line and a second
    // comment.
    EXPECT_EQ(korvel::entryLine(commented, 1), 5);
    EXPECT_EQ(korvel::entryLine(commented, 3), std::nullopt);
}

} // namespace
} // namespace lanterix
