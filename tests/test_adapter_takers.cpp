// SPDX-License-Identifier: MIT
// Guards against a port line that leaves a user with the generic "close that program" where the
// program is ModemManager or brltty, which a user never started and cannot simply close, against
// a line that blames them where they are not involved, and against a look for brltty that finds
// the wrong process or none.
#include "open/open_report.h"
#include "open/platform_probes.h"
#include "support/case_name.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace lanterix {
namespace {

namespace fs = std::filesystem;
using test::PrintTo;

struct TakerCase
{
    const char* name;
    korvel::Cause cause;
    const char* program; // the holder of Busy, the taker seen beside NoSuchDevice; "": none
    const char* fix;     // in the line
    const char* wrong;   // never in it
};

class TakerLine : public ::testing::TestWithParam<TakerCase>
{
};

TEST_P(TakerLine, NamesTheProgramAndItsFix)
{
    const TakerCase& row = GetParam();
    korvel::OpenAttempt attempt;
    attempt.cause = row.cause;
    attempt.where.kind = korvel::PortSource::Variable;
    std::snprintf(attempt.where.path, sizeof attempt.where.path, "/dev/ttyUSB0");
    std::snprintf(attempt.where.source, sizeof attempt.where.source, "KORVEL_COM1");
    korvel::platform::Process& program =
        row.cause == korvel::Cause::Busy ? attempt.process : attempt.taker;
    if (row.program[0] != '\0') {
        program.pid = 812;
        std::snprintf(program.name, sizeof program.name, "%s", row.program);
    }
    char line[korvel::reportLineSize];
    korvel::describeFailure(attempt, 1, "COM1:9600,N,8,1", line, sizeof line);
    EXPECT_NE(std::string(line).find(row.fix), std::string::npos) << line;
    EXPECT_EQ(std::string(line).find(row.wrong), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, TakerLine,
    ::testing::Values(
        TakerCase{"ModemManagerHoldingIsKeptOffByTheRule", korvel::Cause::Busy, "ModemManager",
                  "busy, held by ModemManager (pid 812); it tries every new serial device for a "
                  "modem for some seconds: keep it off this adapter with "
                  "ENV{ID_MM_DEVICE_IGNORE}=\"1\" in a udev rule",
                  "close that program first"},
        TakerCase{"BrlttyHoldingIsRemoved", korvel::Cause::Busy, "brltty",
                  "busy, held by brltty (pid 812); it takes USB serial adapters (CH340, CP210x) "
                  "for braille displays, and their node goes as soon as it comes; where no "
                  "braille display is used, remove it (sudo apt remove brltty)",
                  "close that program first"},
        TakerCase{"AnyOtherHolderIsClosed", korvel::Cause::Busy, "minicom",
                  "busy, held by minicom (pid 812); close that program first", "udev"},
        TakerCase{"MissingDeviceBesideBrlttyNamesIt", korvel::Cause::NoSuchDevice, "brltty",
                  "set KORVEL_COM1 to its device file; brltty (pid 812) runs; it takes USB "
                  "serial adapters (CH340, CP210x) for braille displays",
                  "close that program"},
        TakerCase{"MissingDeviceWithoutBrlttyBlamesNothing", korvel::Cause::NoSuchDevice, "",
                  "plug the adapter in, or set KORVEL_COM1 to its device file", "brltty"}),
    test::CaseName());

// A /proc of the test's own: the processes given, each a folder with its comm.
class ProgramLook : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_root = fs::temp_directory_path() / ("korvel-proc-" + std::to_string(getpid()));
        fs::remove_all(m_root);
        fs::create_directories(m_root);
    }
    void TearDown() override { fs::remove_all(m_root); }

    void process(const std::string& folder, const std::string& comm)
    {
        fs::create_directories(m_root / folder);
        std::ofstream(m_root / folder / "comm") << comm;
    }

    fs::path m_root;
};

TEST_F(ProgramLook, FindsTheProcessOfThatNameOnly)
{
    process("1", "systemd\n");
    process("self", "brltty\n"); // no process's folder
    process("640", "brltty-udev\n");
    process("812", "brltty\n");
    korvel::platform::Process found;
    ASSERT_TRUE(korvel::platform::findProgram("brltty", m_root.c_str(), found));
    EXPECT_EQ(found.pid, 812);
    EXPECT_STREQ(found.name, "brltty");
}

TEST_F(ProgramLook, FindsNothingWhereItDoesNotRun)
{
    process("1", "systemd\n");
    process("640", "brltty-udev\n");
    korvel::platform::Process found;
    EXPECT_FALSE(korvel::platform::findProgram("brltty", m_root.c_str(), found));
    EXPECT_EQ(found.pid, 0);
    EXPECT_FALSE(korvel::platform::findProgram("brltty", (m_root / "none").c_str(), found));
}

} // namespace
} // namespace lanterix
