// SPDX-License-Identifier: MIT
// Guards against a title whose port and state a long or hostile device file or cause can push out
// of the title bar (or garble the screen reader's name with), against a screen reader told
// nothing (or told twice) when the port comes back, and against a state record from the library
// that is misread.
#include "korvel.h"
#include "port_status.h"
#include "serial_port.h"
#include "support/case_name.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace lanterix {
namespace {

using test::PrintTo;
using Kind = PortState::Kind;

// One row type serves both title suites: `title` is what portTitle() must return in Title and what
// portSpokenTitle() must return in SpokenTitle, so a row copied from one list to the other needs
// its text rewritten.
struct TitleCase
{
    const char* name;
    PortState state;
    std::string title;
};

class Title : public ::testing::TestWithParam<TitleCase>
{
};

TEST_P(Title, PutsThePortAndTheStateFirstInFewWords)
{
    // Compares the whole string, so a path or a cause that slips into the short title fails as
    // surely as a wrong state does.
    EXPECT_EQ(portTitle(GetParam().state), GetParam().title);
}

// At 62 characters this link is long enough to be shortened when spoken: its first 22 and last 22
// characters stay with "..." between them, 47 in all. The short title leaves the path out
// altogether.
const std::string byIdLink = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10ABCDE-if00-port0";

// The healthy kinds and a default PortState give the bare name. The others begin with the port, so
// a title cut off at its end loses "Lanterix" before it loses the state. Port 0 reads "Port", not
// "COM0". Neither the 200 x's nor the by-id path leaves a trace in the expected titles.
INSTANTIATE_TEST_SUITE_P(
    EachState, Title,
    ::testing::Values(
        TitleCase{"OpenIsPlain", {Kind::Open, 1, "/dev/ttyUSB0", ""}, "Lanterix"},
        TitleCase{"BackIsPlain", {Kind::Back, 1, "/dev/ttyUSB0", ""}, "Lanterix"},
        TitleCase{"ClosedIsPlain", {}, "Lanterix"},
        TitleCase{"NotOpenLeavesItsCauseToTheScreenReader",
                  {Kind::NotOpen, 1, "/dev/ttyUSB0", "no such device"},
                  "COM1 not open \u2014 Lanterix"},
        TitleCase{"LongCauseCannotPushTheStateOut",
                  {Kind::NotOpen, 4, "/dev/ttyS3",
                   "busy, held by " + std::string(200, 'x') + " (pid 812)"},
                  "COM4 not open \u2014 Lanterix"},
        TitleCase{"SettingsThatNamedNoPort",
                  {Kind::NotOpen, 0, "", "settings not understood"},
                  "Port not open \u2014 Lanterix"},
        TitleCase{"Waiting",
                  {Kind::Waiting, 3, "/dev/ttyUSB0", ""},
                  "COM3 unplugged, waiting \u2014 Lanterix"},
        TitleCase{
            "Gone", {Kind::Gone, 1, "/dev/pts/7", ""}, "COM1 gone, press a port \u2014 Lanterix"},
        TitleCase{"StrangerLeavesItsPathToTheScreenReader",
                  {Kind::Stranger, 2, byIdLink, ""},
                  "COM2 wrong adapter \u2014 Lanterix"},
        TitleCase{"Stuck", {Kind::Stuck, 1, "/dev/pts/3", ""}, "COM1 line stuck \u2014 Lanterix"}),
    test::CaseName());

// A class of its own, since GoogleTest ties test bodies and value lists together by their suite
// class: with Title reused, its rows would run against both functions.
class SpokenTitle : public ::testing::TestWithParam<TitleCase>
{
};

TEST_P(SpokenTitle, NamesTheCauseWithOutsideTextPrintableAndShort)
{
    EXPECT_EQ(portSpokenTitle(GetParam().state), GetParam().title);
}

INSTANTIATE_TEST_SUITE_P(
    OutsideText, SpokenTitle,
    ::testing::Values(
        TitleCase{"PlainIsTheTitle", {Kind::Open, 1, "/dev/ttyUSB0", ""}, "Lanterix"},
        TitleCase{"ByIdLinkIsShortenedInItsMiddle",
                  {Kind::Stranger, 1, byIdLink, ""},
                  "Lanterix \u2014 COM1: another adapter at /dev/serial/by-id/usb-...RT_A10ABCDE-"
                  "if00-port0, not used"},
        TitleCase{"ControlCharactersInAPathCannotReachTheName",
                  {Kind::Stranger, 2, "/dev/tty\x1b]0;owned\a\nUSB0", ""},
                  "Lanterix \u2014 COM2: another adapter at /dev/tty?]0;owned??USB0, not used"},
        TitleCase{"ControlCharactersInACause",
                  {Kind::NotOpen, 1, "/dev/ttyUSB0", "busy, held by mini\rcom (pid 812)"},
                  "Lanterix \u2014 COM1: not open (busy, held by mini?com (pid 812))"},
        TitleCase{"LongCauseKeepsItsEnd",
                  {Kind::NotOpen, 4, "/dev/ttyS3",
                   "busy, held by " + std::string(200, 'x') + " (pid 812)"},
                  "Lanterix \u2014 COM4: not open (busy, held by " + std::string(24, 'x') + "..." +
                      std::string(28, 'x') + " (pid 812))"},
        TitleCase{
            "NotOpenWithoutACause", {Kind::NotOpen, 3, "", ""}, "Lanterix \u2014 COM3: not open"},
        TitleCase{"SettingsThatNamedNoPort",
                  {Kind::NotOpen, 0, "", "settings not understood"},
                  "Lanterix \u2014 the port: not open (settings not understood)"},
        TitleCase{"Waiting",
                  {Kind::Waiting, 1, "/dev/ttyUSB0", ""},
                  "Lanterix \u2014 COM1: adapter unplugged, waiting for it"},
        TitleCase{"Gone",
                  {Kind::Gone, 1, "/dev/pts/7", ""},
                  "Lanterix \u2014 COM1: unplugged; press a port button"},
        TitleCase{"Stuck",
                  {Kind::Stuck, 1, "/dev/pts/3", ""},
                  "Lanterix \u2014 COM1: line stuck, frames dropped"}),
    test::CaseName());

struct AnnouncementCase
{
    const char* name;
    PortState previous;
    PortState current;
    std::string words; // empty: nothing is said
};

class Announcement : public ::testing::TestWithParam<AnnouncementCase>
{
};

TEST_P(Announcement, SaysEachChangeOnceWithPortAndState)
{
    EXPECT_EQ(portAnnouncement(GetParam().previous, GetParam().current), GetParam().words);
}

// These three differ only in kind, so a row that pairs two of them tests the change of state
// alone, without a change of port or path.
const PortState open1{Kind::Open, 1, "/dev/ttyUSB0", ""};
const PortState waiting1{Kind::Waiting, 1, "/dev/ttyUSB0", ""};
const PortState stuck1{Kind::Stuck, 1, "/dev/ttyUSB0", ""};

// What is said for Open depends on what came before: after Stuck "line moving again", after Gone
// or NotOpen "open", after a default state or another open port nothing. Back is spoken although
// portTitle() gives it the plain name, so the words cannot simply repeat the title.
INSTANTIATE_TEST_SUITE_P(
    Changes, Announcement,
    ::testing::Values(AnnouncementCase{"NormalStartSaysNothing", {}, open1, ""},
                      AnnouncementCase{"SameStateAgainSaysNothing", waiting1, waiting1, ""},
                      AnnouncementCase{"TroubleSaysTheTitle", open1, waiting1,
                                       "Lanterix \u2014 COM1: adapter unplugged, waiting for it"},
                      AnnouncementCase{"ReplugSaysBackThoughTheTitleIsPlain",
                                       waiting1,
                                       {Kind::Back, 1, "/dev/ttyUSB0", ""},
                                       "Lanterix \u2014 COM1: adapter back, open again"},
                      AnnouncementCase{"StuckLineThatMovesSaysSo", stuck1, open1,
                                       "Lanterix \u2014 COM1: line moving again"},
                      AnnouncementCase{"PortButtonAfterTroubleSaysOpen",
                                       {Kind::Gone, 1, "/dev/pts/3", ""},
                                       {Kind::Open, 2, "/dev/pts/4", ""},
                                       "Lanterix \u2014 COM2: open"},
                      AnnouncementCase{"PortButtonOnTheSamePortAfterTroubleSaysOpen",
                                       {Kind::NotOpen, 1, "/dev/ttyUSB0", "busy"},
                                       open1,
                                       "Lanterix \u2014 COM1: open"},
                      AnnouncementCase{"PortButtonBetweenHealthyPortsSaysNothing",
                                       open1,
                                       {Kind::Open, 2, "/dev/ttyS1", ""},
                                       ""},
                      AnnouncementCase{"CloseSaysNothing", waiting1, {}, ""}),
    test::CaseName());

struct RecordCase
{
    const char* name;
    // An int rather than a Kind, so that a row can hold a value such as 99, which names no state.
    int state;
    bool terminated;
    // A default PortState in the last two rows: the port, path and cause that the record still
    // carries must be dropped along with the state.
    PortState read;
};

class Record : public ::testing::TestWithParam<RecordCase>
{
};

TEST_P(Record, IsReadAsTheLibraryLaysItOut)
{
    KORVEL_PORTSTATE record{};
    record.state = GetParam().state;
    record.port = 1;
    // Fills the field to its last byte, so that no NUL ends it. The 256 p's expected below hold
    // only while the library's path field has that size.
    std::memset(record.path, 'p', sizeof record.path);
    // Overwrites 13 bytes, the NUL included, and leaves p's behind it, so a reader that takes the
    // whole field instead of stopping at the NUL fails the NotOpen row.
    if (GetParam().terminated)
        std::strcpy(record.path, "/dev/ttyUSB0");
    std::strcpy(record.cause, "no such device");
    EXPECT_EQ(portStateFrom(record), GetParam().read);
}

INSTANTIATE_TEST_SUITE_P(
    States, Record,
    ::testing::Values(RecordCase{"NotOpen",
                                 KORVEL_PORT_NOT_OPEN,
                                 true,
                                 {Kind::NotOpen, 1, "/dev/ttyUSB0", "no such device"}},
                      RecordCase{"PathWithoutItsNulEndsAtTheField",
                                 KORVEL_PORT_WAITING,
                                 false,
                                 {Kind::Waiting, 1, std::string(256, 'p'), "no such device"}},
                      RecordCase{"UnknownStateSaysNothing", 99, true, {}},
                      RecordCase{"ClosedSaysNothing", KORVEL_PORT_CLOSED, true, {}}),
    test::CaseName());

} // namespace
} // namespace lanterix
