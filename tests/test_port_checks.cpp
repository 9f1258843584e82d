// SPDX-License-Identifier: MIT
// Guards against outside text that smuggles terminal controls, a reopened file taken for the one
// checked, advice to join a group that cannot help (or root), and a descriptor of another
// devpts instance taken for the port.
#include "open/platform_probes.h"
#include "open/port_open.h"
#include "text/printable_text.h"
#include "support/case_name.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>

namespace lanterix {
namespace {

using test::PrintTo;

// Feeds hand-written texts and hand-filled stat structures to korvel's checks and compares the
// answers with the expected ones. No device is opened, so cases about root's group or a second
// devpts instance need no such system to run on. Each table consists of a row struct, an empty
// fixture that carries the row, one TEST_P body and an instantiation that lists the rows. The
// fixtures share no state, so the order of the rows does not matter, and a new case is usually
// just a new row.
struct PrintableCase
{
    const char* name;
    std::string text;
    std::string shown;
    // Size of the whole output buffer, terminator included. Rows leave it out unless they test the
    // cut.
    std::size_t room = 256;
};

class PrintableText : public ::testing::TestWithParam<PrintableCase>
{
};

TEST_P(PrintableText, ShowsEveryControlAsAQuestionMarkAndKeepsTheRest)
{
    const PrintableCase& row = GetParam();
    // Filled with X so that a terminator found inside the buffer was put there by the call and not
    // by the initialisation.
    std::string out(row.room, 'X');
    const std::size_t written =
        korvel::printableText(row.text.data(), row.text.size(), out.data(), out.size());
    // Built from the returned length, not up to the first null, so a wrong count fails here even
    // where the bytes are right.
    EXPECT_EQ(std::string(out.data(), written), row.shown);
    EXPECT_EQ(out[written], '\0');
}

INSTANTIATE_TEST_SUITE_P(
    Texts, PrintableText,
    ::testing::Values(PrintableCase{"PlainText", "/dev/ttyUSB0", "/dev/ttyUSB0"},
                      PrintableCase{"EscapeAndCarriageReturn", "a\x1b[2J\rb", "a?[2J?b"},
                      PrintableCase{"LineFeedAndTab", "a\nb\tc", "a?b?c"},
                      PrintableCase{"Delete",
                                    "a\x7f"
                                    "b",
                                    "a?b"},
                      PrintableCase{"CsiAsUtf8",
                                    "a\xc2\x9b"
                                    "2J",
                                    "a?2J"},
                      PrintableCase{"NextLineAsUtf8",
                                    "a\xc2\x85"
                                    "b",
                                    "a?b"},
                      PrintableCase{"FirstC1AsUtf8", "\xc2\x80", "?"},
                      PrintableCase{"RawCsiByte",
                                    "a\x9b"
                                    "2J",
                                    "a?2J"},
                      PrintableCase{"LastRawC1Byte",
                                    "a\x9f"
                                    "b",
                                    "a?b"},
                      PrintableCase{"RawC1AfterACutSequence",
                                    "\xe2\x9b"
                                    "A",
                                    "??A"},
                      PrintableCase{"NoBreakSpacePasses",
                                    "a\xc2\xa0"
                                    "b",
                                    "a\xc2\xa0"
                                    "b"},
                      PrintableCase{"Utf8Passes", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e",
                                    "caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e"},
                      PrintableCase{"ContinuationByteOfValidUtf8Passes", "\xc3\x9b", "\xc3\x9b"},
                      PrintableCase{"Latin1ByteIsNoSequence", "caf\xe9", "caf?"},
                      PrintableCase{"OverlongFormIsNoSequence", "\xc0\x80", "??"},
                      PrintableCase{"OverlongSlash", "a\xc0\xaf"
                                                  "b",
                                    "a??b"},
                      PrintableCase{"LoneFF", "a\xff"
                                           "b",
                                    "a?b"},
                      PrintableCase{"SequenceCutAtTheEnd", "a\xe2\x82", "a??"},
                      PrintableCase{"SequenceCutByAnAsciiByte", "\xe2\x82z", "??z"},
                      PrintableCase{"RightToLeftOverride", "a\xe2\x80\xae"
                                    "b",
                                    "a?b"},
                      PrintableCase{"LeftToRightEmbedding", "\xe2\x80\xaa", "?"},
                      PrintableCase{"FirstIsolate", "\xe2\x81\xa6", "?"},
                      PrintableCase{"PopIsolate", "\xe2\x81\xa9", "?"},
                      PrintableCase{"LeftToRightMark", "\xe2\x80\x8e", "?"},
                      PrintableCase{"RightToLeftMark", "\xe2\x80\x8f", "?"},
                      PrintableCase{"ArabicLetterMark", "\xd8\x9c", "?"},
                      PrintableCase{"LineSeparator", "\xe2\x80\xa8", "?"},
                      PrintableCase{"NarrowNoBreakSpaceBesideTheOverridesPasses", "\xe2\x80\xaf",
                                    "\xe2\x80\xaf"},
                      PrintableCase{"ArabicLetterBesideTheMarkPasses", "\xd8\x9b", "\xd8\x9b"},
                      PrintableCase{"OverlongThreeByteFormIsNoSequence", "\xe0\x80\x80",
                                    "???"},
                      PrintableCase{"SurrogateIsNoSequence", "\xed\xa0\x80", "???"},
                      PrintableCase{"CutByRoomBeforeAWholeCharacter", "ab\xe2\x82\xac", "ab", 5},
                      PrintableCase{"CutByRoomAfterAWholeCharacter", "ab\xe2\x82\xac",
                                    "ab\xe2\x82\xac", 6},
                      PrintableCase{"NoRoomButTheEnd", "abc", "", 1}),
    test::CaseName());

// Not a row of the table: a std::string made from a literal ends at the first null, so the bytes
// come from an array with an explicit length. The table's suite runs under its prefix, as
// Texts/PrintableText, so this plain TEST does not clash with its fixture.
TEST(PrintableText, EmbeddedNulIsAControl)
{
    const char text[] = {'a', '\0', 'b'};
    char out[8];
    // The result counts the replaced null but not the terminator, and the input array itself has
    // no terminator to lean on.
    EXPECT_EQ(korvel::printableText(text, sizeof text, out, sizeof out), 3u);
    EXPECT_STREQ(out, "a?b");
}

struct ShortenedCase
{
    const char* name;
    std::string text;
    // Most bytes the shown text may have, the three dots included and the terminator not: 12 lets
    // the 12 bytes of "/dev/ttyUSB0" through whole.
    std::size_t limit;
    std::string shown;
};

class ShortenedText : public ::testing::TestWithParam<ShortenedCase>
{
};

TEST_P(ShortenedText, GivesUpItsMiddleOnCharacterBoundariesAndStaysPrintable)
{
    const ShortenedCase& row = GetParam();
    // Larger than the limit of each row, so the limit decides the cut and not the buffer.
    char out[64];
    const std::size_t written = korvel::shortenedPrintableText(row.text.data(), row.text.size(),
                                                               row.limit, out, sizeof out);
    EXPECT_EQ(std::string(out, written), row.shown);
    EXPECT_EQ(out[written], '\0');
}

// With limit 9 the dots take 3 bytes and each end gets 3, so 16 letters become "abc...nop". In the
// last row the third byte from the front is the first half of a two-byte character; it is dropped
// rather than split, and the result has 8 bytes instead of 9.
INSTANTIATE_TEST_SUITE_P(
    Texts, ShortenedText,
    ::testing::Values(ShortenedCase{"ShortPasses", "/dev/ttyUSB0", 12, "/dev/ttyUSB0"},
                      ShortenedCase{"LongGivesUpItsMiddle", "abcdefghijklmnop", 9, "abc...nop"},
                      ShortenedCase{"ControlsInTheKeptEndsAreShown", "\x1b" "bcdefghijklmno\n", 9,
                                    "?bc...no?"},
                      ShortenedCase{"NoCharacterIsSplit",
                                    "ab\xc3\xa9"
                                    "defghijkl\xc3\xa9",
                                    9, "ab...l\xc3\xa9"}),
    test::CaseName());

struct FileCase
{
    const char* name;
    // Edits a copy of the checked file in place. A plain function pointer is enough because the
    // lambdas capture nothing.
    void (*change)(struct stat&);
    bool same;
};

class OpenedFile : public ::testing::TestWithParam<FileCase>
{
};

TEST_P(OpenedFile, IsTheCheckedOneOnlyWhenNodeAndDeviceAgree)
{
    // Zeroed first, so the fields not set below hold known values.
    struct stat checked
    {
    };
    checked.st_mode = S_IFCHR | 0660;
    // st_dev is the file system that holds the node, while st_rdev below is the device the node
    // stands for. The rows change them separately.
    checked.st_dev = makedev(0, 5);
    checked.st_ino = 7;
    checked.st_rdev = makedev(188, 0);
    struct stat opened = checked;
    GetParam().change(opened);
    EXPECT_EQ(korvel::sameOpenedFile(checked, opened), GetParam().same);
}

// Permission bits may change between check and open without making it another file: 0660 ^ 0066
// gives 0606, and the file type stays as it was.
INSTANTIATE_TEST_SUITE_P(
    Changes, OpenedFile,
    ::testing::Values(
        FileCase{"Unchanged", [](struct stat&) {}, true},
        FileCase{"OtherModeBitsOnly", [](struct stat& file) { file.st_mode ^= 0066; }, true},
        FileCase{"OtherInode", [](struct stat& file) { file.st_ino = 8; }, false},
        FileCase{"OtherFileSystem", [](struct stat& file) { file.st_dev = makedev(0, 6); }, false},
        FileCase{"OtherDeviceNumber", [](struct stat& file) { file.st_rdev = makedev(188, 1); },
                 false},
        FileCase{"AFifoNow",
                 [](struct stat& file) {
                     // Inode and file system still match here, as when a deleted node's inode
                     // number is used again; only the type and the device number tell the two
                     // apart.
                     file.st_mode = S_IFIFO | 0600;
                     file.st_rdev = 0;
                 },
                 false}),
    test::CaseName());

struct BarrierCase
{
    const char* name;
    mode_t mode;
    gid_t group;
    // Whether the user already belongs to the group, in which case advice to join it would be
    // useless.
    bool inGroup;
    korvel::Barrier barrier;
};

class Permission : public ::testing::TestWithParam<BarrierCase>
{
};

TEST_P(Permission, NamesAGroupOnlyWhereJoiningItWouldHelp)
{
    const BarrierCase& row = GetParam();
    EXPECT_EQ(korvel::permissionBarrier(S_IFCHR | row.mode, row.group, row.inGroup), row.barrier);
}

// The rows need only a group number other than 0, which is root's.
constexpr gid_t dialout = 20;

// Write permission for the group is what counts: 0620 names the group, 0640 does not. Group 0
// gives Mode even with 0660, so nobody is told to join root. A member who is refused despite 0660
// gets Unknown, since neither the mode nor the membership explains it.
INSTANTIATE_TEST_SUITE_P(
    Devices, Permission,
    ::testing::Values(
        BarrierCase{"GroupMayWrite", 0660, dialout, false, korvel::Barrier::Group},
        BarrierCase{"GroupMayWriteOnly", 0620, dialout, false, korvel::Barrier::Group},
        BarrierCase{"AlreadyInTheGroup", 0660, dialout, true, korvel::Barrier::Unknown},
        BarrierCase{"OwnerOnly", 0600, dialout, false, korvel::Barrier::Mode},
        BarrierCase{"GroupMayOnlyRead", 0640, dialout, false, korvel::Barrier::Mode},
        BarrierCase{"GroupRoot", 0660, 0, false, korvel::Barrier::Mode},
        BarrierCase{"RootRootOwnerOnly", 0600, 0, false, korvel::Barrier::Mode}),
    test::CaseName());

struct DescriptorCase
{
    const char* name;
    mode_t type;
    // Also selects the terminal to compare with: 136 takes the pseudo-terminal, other numbers the
    // adapter.
    unsigned major;
    unsigned minor;
    unsigned fileSystem;
    bool same;
};

class Descriptor : public ::testing::TestWithParam<DescriptorCase>
{
};

TEST_P(Descriptor, IsThePortWhereTheDeviceAndForAPseudoTerminalItsInstanceAgree)
{
    const DescriptorCase& row = GetParam();
    const korvel::platform::Terminal usbAdapter{makedev(188, 0), makedev(0, 5), 400};
    const korvel::platform::Terminal pseudoTerminal{makedev(136, 3), makedev(0, 24), 6};
    const korvel::platform::Terminal& terminal = row.major == 136 ? pseudoTerminal : usbAdapter;
    struct stat file
    {
    };
    file.st_mode = row.type | 0620;
    file.st_rdev = makedev(row.major, row.minor);
    file.st_dev = makedev(0, row.fileSystem);
    // Differs from the last number of both terminals above, so a row that expects a match cannot
    // owe it to this value.
    file.st_ino = 99;
    EXPECT_EQ(korvel::platform::isTerminal(file, terminal), row.same);
}

// An adapter is the same device through a node on any file system, so 188:0 matches on 40 as well
// as on 5. Each devpts instance numbers its terminals by itself, so 136:3 on file system 25 is
// another terminal than 136:3 on 24. Block and character devices are numbered apart, which is why
// the type must agree too.
INSTANTIATE_TEST_SUITE_P(
    Files, Descriptor,
    ::testing::Values(DescriptorCase{"AdapterThroughItsNode", S_IFCHR, 188, 0, 5, true},
                      DescriptorCase{"AdapterThroughANodeElsewhere", S_IFCHR, 188, 0, 40, true},
                      DescriptorCase{"OtherAdapter", S_IFCHR, 188, 1, 5, false},
                      DescriptorCase{"BlockDeviceOfTheSameNumber", S_IFBLK, 188, 0, 5, false},
                      DescriptorCase{"PseudoTerminalOfTheSameInstance", S_IFCHR, 136, 3, 24, true},
                      DescriptorCase{"PseudoTerminalOfAnotherInstance", S_IFCHR, 136, 3, 25,
                                     false}),
    test::CaseName());

} // namespace
} // namespace lanterix
