// SPDX-License-Identifier: MIT
// Guards against a korvel-ports that misnames a port's state, misses an adapter, offers one that
// is already mapped, or writes to a port it checks.
#include "support/process.h"
#include "support/pseudo_terminal.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace lanterix {
namespace {

using namespace std::chrono_literals;

const std::string byId = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10ABCDE-if00-port0";

class KorvelPorts : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (access("/usr/bin/umockdev-run", X_OK) != 0)
            GTEST_SKIP() << "umockdev-run is not installed (Debian package umockdev)";
    }

    // korvel-ports with a fake FTDI adapter on /dev/ttyUSB0, and COM1 to COM4 as given.
    test::ProcessResult run(const std::vector<std::string>& ports,
                            const std::vector<std::string>& options = {})
    {
        std::vector<std::string> command = {"/usr/bin/umockdev-run", "-d", FAKE_ADAPTER, "--",
                                            KORVEL_PORTS};
        command.insert(command.end(), options.begin(), options.end());
        // umockdev preloads itself ahead of a sanitizer's runtime.
        std::string sanitizerOptions = "verify_asan_link_order=0";
        if (const char* inherited = std::getenv("ASAN_OPTIONS"))
            sanitizerOptions = std::string(inherited) + ":" + sanitizerOptions;
        std::vector<std::pair<std::string, std::string>> environment = {
            {"ASAN_OPTIONS", sanitizerOptions}};
        for (std::size_t index = 0; index < ports.size(); ++index)
            environment.emplace_back("KORVEL_COM" + std::to_string(index + 1), ports[index]);
        return test::runProcess(command, environment);
    }
};

TEST_F(KorvelPorts, NamesEachPortsStateAndTheAdapterWithAReadyLine)
{
    test::PseudoTerminal free;
    test::PseudoTerminal held;
    test::ChildProcess holder({KORVEL_OPEN_PROBE, "hold"}, {{"KORVEL_COM1", held.slavePath()}});
    ASSERT_EQ(holder.readLine(5s), std::optional<std::string>("held"));

    const auto result =
        run({free.slavePath(), held.slavePath(), "/dev/korvel-no-such-port", "/dev/null"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::string& out = result.out;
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
             "To use /dev/ttyUSB0 as COM2:\n  KORVEL_COM2=" + byId + "\n",
         })
        EXPECT_NE(out.find(expected), std::string::npos) << "no '" << expected << "' in\n" << out;
    EXPECT_TRUE(free.read(1, 50ms).empty()) << "the check wrote to the port";
}

TEST_F(KorvelPorts, AdapterThatAPortMapsToIsNotOfferedAgain)
{
    const auto result = run(
        {byId, "/dev/korvel-no-such-port", "/dev/korvel-no-such-port", "/dev/korvel-no-such-port"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("/dev/ttyUSB0 (ttyUSB0)"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("To use"), std::string::npos) << result.out;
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

INSTANTIATE_TEST_SUITE_P(
    CommandLine, Options,
    ::testing::Values(OptionCase{"Help", {"--help"}, 0, "KORVEL_COMn"},
                      OptionCase{"UnknownOption", {"--bogus"}, 2, "unknown option '--bogus'"},
                      OptionCase{"Argument", {"COM1"}, 2, "unknown option 'COM1'"}),
    [](const ::testing::TestParamInfo<OptionCase>& row) { return std::string(row.param.name); });

} // namespace
} // namespace lanterix
