// SPDX-License-Identifier: MIT
// Guards against a serial library that corrupts the line, shares a port, opens what it must not
// (a swapped link, its own terminal, a port another program writes to, a session's terminal that
// its /proc does not show), hangs on a stall, or fails without saying why or with advice that
// cannot help.
#include "korvel.h"
#include "support/case_name.h"
#include "support/file_modes.h"
#include "support/frame_order.h"
#include "support/process.h"
#include "support/pseudo_terminal.h"
#include "support/stderr_capture.h"
#include "support/watch_thread.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lanterix {
namespace {

using test::PrintTo;
using test::PseudoTerminal;
using test::StderrCapture;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::filesystem::path temporaryPath(const std::string& name)
{
    return std::filesystem::temp_directory_path() /
           ("korvel-" + std::to_string(getpid()) + "-" + name);
}

// COM1 is a fresh pseudo-terminal for every test.
class KorvelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(line.isOpen());
        setenv("KORVEL_COM1", line.slavePath().c_str(), 1);
        // The other ports lead nowhere unless a test names them: never to the shell's device,
        // nor through this machine's table to its default. A test that names one by a table
        // removes its variable.
        for (const char* name : {"KORVEL_COM2", "KORVEL_COM3", "KORVEL_COM4"})
            setenv(name, unarrangedPort, 1);
    }
    void TearDown() override
    {
        CLOSECOM();
        for (const char* name : {"KORVEL_COM1", "KORVEL_COM2", "KORVEL_COM3", "KORVEL_COM4"})
            unsetenv(name);
    }

    static constexpr const char* unarrangedPort = "/dev/korvel-test-named-no-such-port";

    PseudoTerminal line;
};

struct ByteCase
{
    const char* name;
    std::vector<std::int16_t> values;
    std::vector<unsigned char> expected;
};

class SentBytes : public KorvelTest, public ::testing::WithParamInterface<ByteCase>
{
};

TEST_P(SentBytes, ArriveInCallOrderAsTheirLowByte)
{
    ASSERT_NE(OPENCOM("COM1:9600,N,8,1"), 0);
    for (std::int16_t value : GetParam().values)
        SENDBYTE(value);
    EXPECT_EQ(line.read(GetParam().expected.size() + 1, 300ms), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Values, SentBytes,
                         ::testing::Values(ByteCase{"Frame", {5, 9, 10}, {0x05, 0x09, 0x0A}},
                                           ByteCase{"LineFeedAndCarriageReturnPassRaw",
                                                    {0x0A, 0x0D, 0x11, 0x13, 0x7F, 0x03, 0x00},
                                                    {0x0A, 0x0D, 0x11, 0x13, 0x7F, 0x03, 0x00}},
                                           ByteCase{"OutOfByteRange",
                                                    {300, -1, 256, -32768, 32767, 255},
                                                    {0x2C, 0xFF, 0x00, 0x00, 0xFF, 0xFF}}),
                         test::CaseName());

// A pseudo-terminal always reports CS8 without parity, so only the panel's own framing can be
// read back from one; the mapping of every other setting is tested on the pure function.
TEST_F(KorvelTest, PanelSettingsPutTheLineInRawMode)
{
    ASSERT_NE(OPENCOM("COM1:9600,N,8,1"), 0);
    termios options{};
    ASSERT_EQ(tcgetattr(line.slave(), &options), 0);
    EXPECT_EQ(cfgetospeed(&options), speed_t(B9600));
    EXPECT_EQ(options.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(options.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_NE(options.c_cflag & CLOCAL, 0u);
    EXPECT_EQ(options.c_iflag & (IXON | IXOFF), 0u);
    EXPECT_EQ(options.c_oflag & OPOST, 0u) << "output processing would turn 0A into 0D 0A";
    EXPECT_EQ(options.c_lflag & (ICANON | ECHO | ISIG), 0u);
}

struct MalformedCase
{
    const char* name;
    std::string settings;
};

class MalformedSettings : public KorvelTest, public ::testing::WithParamInterface<MalformedCase>
{
};

TEST_P(MalformedSettings, FailTheOpenAndCloseTheOpenPort)
{
    ASSERT_NE(OPENCOM("COM1:9600,N,8,1"), 0);
    EXPECT_EQ(OPENCOM(GetParam().settings.c_str()), 0);
    SENDBYTE(0x55);
    EXPECT_TRUE(line.read(1, 50ms).empty()) << "the earlier port should have been closed";
}

INSTANTIATE_TEST_SUITE_P(
    Strings, MalformedSettings,
    ::testing::Values(MalformedCase{"Empty", ""}, MalformedCase{"NameOnly", "COM1"},
                      MalformedCase{"NoBaud", "COM1:"}, MalformedCase{"BaudOnly", "COM1:9600"},
                      MalformedCase{"NoStopBits", "COM1:9600,N,8"},
                      MalformedCase{"TrailingComma", "COM1:9600,N,8,1,"},
                      MalformedCase{"LeadingBlank", " COM1:9600,N,8,1"},
                      MalformedCase{"TrailingBlank", "COM1:9600,N,8,1 "},
                      MalformedCase{"UnknownParity", "COM1:9600,X,8,1"},
                      MalformedCase{"NonStandardBaud", "COM1:9601,N,8,1"},
                      MalformedCase{"ZeroBaud", "COM1:0,N,8,1"},
                      MalformedCase{"LeadingZeroBaud", "COM1:09600,N,8,1"},
                      MalformedCase{"NegativeBaud", "COM1:-9600,N,8,1"},
                      MalformedCase{"HugeBaud", "COM1:99999999999999999999999,N,8,1"},
                      MalformedCase{"NineDataBits", "COM1:9600,N,9,1"},
                      MalformedCase{"ThreeStopBits", "COM1:9600,N,8,3"},
                      MalformedCase{"PortZero", "COM0:9600,N,8,1"},
                      MalformedCase{"PortLeadingZero", "COM01:9600,N,8,1"},
                      MalformedCase{"PortTooHigh", "COM256:9600,N,8,1"},
                      MalformedCase{"NotACom", "LPT1:9600,N,8,1"},
                      MalformedCase{"OverLong", "COM1:9600,N,8,1" + std::string(100, ' ')}),
    test::CaseName());

TEST_F(KorvelTest, NullSettingsFailTheOpen)
{
    EXPECT_EQ(OPENCOM(nullptr), 0);
}

TEST_F(KorvelTest, CallsWithoutAnOpenPortAreHarmless)
{
    CLOSECOM();
    CLOSECOM();
    SENDBYTE(1);
    DTR(1);
    DTR(0);
    TIMEINIT();
    TIMEINIT();
    TIMEOUTS(300);
    EXPECT_TRUE(line.read(1, 30ms).empty());
}

TEST_F(KorvelTest, PortReopensAfterItsOwnClose)
{
    for (int round = 0; round < 3; ++round) {
        ASSERT_NE(OPENCOM("COM1:9600,N,8,1"), 0) << "round " << round;
        DTR(1); // a pseudo-terminal has no DTR: ignored
        SENDBYTE(static_cast<std::int16_t>(round));
        EXPECT_EQ(line.read(1, 300ms),
                  std::vector<unsigned char>{static_cast<unsigned char>(round)});
        CLOSECOM();
    }
}

TEST_F(KorvelTest, PortHeldByThisProgramIsRefusedToAnother)
{
    ASSERT_NE(OPENCOM("COM1:9600,N,8,1"), 0);
    const auto openElsewhere = [this] {
        return test::runProcess({KORVEL_OPEN_PROBE}, {{"KORVEL_COM1", line.slavePath()}}).exitCode;
    };
    EXPECT_EQ(openElsewhere(), 1) << "two writers would interleave their frames";
    CLOSECOM();
    EXPECT_EQ(openElsewhere(), 0) << "a closed port is free again";
}

TEST_F(KorvelTest, PlainFileIsRefusedAndLeftUnchanged)
{
    const test::TemporaryFolder folder("korvel-plain");
    ASSERT_FALSE(folder.path().empty());
    const std::string path = folder.path() / "file";
    const std::string content = "keep me\n";
    ASSERT_TRUE(test::writeFile(path, content, 0600));
    setenv("KORVEL_COM2", path.c_str(), 1);
    EXPECT_EQ(OPENCOM("COM2:9600,N,8,1"), 0);
    SENDBYTE(0x41);
    std::ifstream file(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), content);
}

// Everything a cause row may leave behind: files, a FIFO's reader, a child holding a terminal.
class RefusedPort : public KorvelTest
{
protected:
    void TearDown() override
    {
        KorvelTest::TearDown();
        if (m_reader >= 0)
            close(m_reader);
        if (m_socket >= 0)
            close(m_socket);
        if (m_sessionLeader > 0) {
            kill(m_sessionLeader, SIGKILL);
            waitpid(m_sessionLeader, nullptr, 0);
        }
        for (const auto& path : m_paths)
            std::filesystem::remove_all(path);
    }

public:
    std::string plainFile()
    {
        const auto path = temporaryPath("plain");
        std::ofstream(path) << "keep me\n";
        m_paths.push_back(path);
        return path;
    }
    std::string directory()
    {
        const auto path = temporaryPath("directory");
        std::filesystem::create_directory(path);
        m_paths.push_back(path);
        return path;
    }
    std::string fifoWithReader()
    {
        const auto path = temporaryPath("fifo");
        mkfifo(path.c_str(), 0600);
        m_paths.push_back(path);
        m_reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        return path;
    }
    std::string socketFile()
    {
        const auto path = temporaryPath("socket");
        m_socket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        m_paths.push_back(path);
        return path;
    }
    // A pseudo-terminal that a child made its session's controlling terminal, as a login
    // session or a getty has its line.
    std::string controllingTerminal()
    {
        int ready[2];
        if (pipe(ready) != 0)
            return {};
        const std::string path = m_second.slavePath();
        m_sessionLeader = fork();
        if (m_sessionLeader == 0) {
            setsid();
            const int fd = open(path.c_str(), O_RDWR); // no O_NOCTTY: it becomes ours
            const char answer = fd >= 0 ? 'y' : 'n';
            (void)!write(ready[1], &answer, 1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char answer = 'n';
        (void)!read(ready[0], &answer, 1);
        close(ready[0]);
        return answer == 'y' ? path : std::string();
    }
    // A child in a user and mount namespace of its own, with a devpts instance of its own (as a
    // container or a chroot has), takes the terminal there that has the very number of ours as
    // its session's controlling terminal. Empty where no such namespace can be made.
    std::string sameNumberInAnotherInstance(bool keepDescriptor)
    {
        static const char* script = R"(
import fcntl, os, signal, sys, termios
held = []
while len(held) < 256:
    held.append(os.openpty())
    if os.ttyname(held[-1][1]) == sys.argv[1]:
        os.setsid()
        fcntl.ioctl(held[-1][1], termios.TIOCSCTTY, 0)
        if sys.argv[2] == "close":
            os.close(held[-1][1])
        print("ready", flush=True)
        signal.pause()
)";
        const std::string path = m_second.slavePath();
        m_elsewhere.emplace(
            std::vector<std::string>{"/usr/bin/unshare", "-Urm", "sh", "-c",
                                     "mount -t devpts -o newinstance,ptmxmode=0666 devpts "
                                     "/dev/pts 2>/dev/null && exec python3 -c \"$0\" \"$1\" \"$2\"",
                                     script, path, keepDescriptor ? "keep" : "close"},
            std::vector<std::pair<std::string, std::string>>{});
        const auto said = m_elsewhere->readLine(5s);
        return said && *said == "ready" ? path : std::string();
    }
    std::string heldByAnotherProgram()
    {
        m_holder.emplace(std::vector<std::string>{KORVEL_OPEN_PROBE, "hold"},
                         std::vector<std::pair<std::string, std::string>>{
                             {"KORVEL_COM1", m_second.slavePath()}});
        const auto said = m_holder->readLine(5s);
        return said && *said == "held" ? m_second.slavePath() : std::string();
    }
    std::string secondTerminal() { return m_second.slavePath(); }
    bool readerSawAnEnd() const
    {
        pollfd wait{m_reader, POLLIN, 0};
        return poll(&wait, 1, 0) > 0 && (wait.revents & POLLHUP) != 0;
    }

private:
    test::PseudoTerminal m_second;
    std::vector<std::filesystem::path> m_paths;
    std::optional<test::ChildProcess> m_holder;
    std::optional<test::ChildProcess> m_elsewhere;
    int m_reader = -1;
    int m_socket = -1;
    pid_t m_sessionLeader = -1;
};

struct CauseCase
{
    const char* name;
    std::function<std::string(RefusedPort&)> arrange; // gives KORVEL_COM2, empty on failure
    std::vector<std::string> expected;                // each stands in the one stderr line
    const char* settings = "COM2:9600,N,8,1";
};

class Cause : public RefusedPort, public ::testing::WithParamInterface<CauseCase>
{
};

TEST_P(Cause, FailsTheOpenWithOneLineThatNamesIt)
{
    const std::string path = GetParam().arrange(*this);
    ASSERT_FALSE(path.empty()) << "the cause could not be arranged";
    setenv("KORVEL_COM2", path.c_str(), 1);
    StderrCapture capture;
    EXPECT_EQ(OPENCOM(GetParam().settings), 0);
    const std::string text = capture.text();
    const auto lines = test::splitLines(text);
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_EQ(text.back(), '\n');
    for (const std::string& piece : GetParam().expected)
        EXPECT_NE(lines[0].find(piece), std::string::npos) << "no '" << piece << "' in\n" << text;
}

const char* missingDevice = "/dev/korvel-no-such-device";

INSTANTIATE_TEST_SUITE_P(
    Causes, Cause,
    ::testing::Values(
        CauseCase{"MissingFile",
                  [](RefusedPort&) { return std::string(missingDevice); },
                  {"libKORVEL: COM2 -> /dev/korvel-no-such-device (KORVEL_COM2): no such device; "
                   "serial devices present: ",
                   "plug the adapter in, or set KORVEL_COM2 to its device file"}},
        CauseCase{"PlainFile",
                  [](RefusedPort& port) { return port.plainFile(); },
                  {"(KORVEL_COM2): a plain file, not a serial device; refused without opening "
                   "it; set KORVEL_COM2 to a serial device"}},
        CauseCase{"Directory",
                  [](RefusedPort& port) { return port.directory(); },
                  {"(KORVEL_COM2): a directory, not a serial device"}},
        CauseCase{"FifoWithAReader",
                  [](RefusedPort& port) { return port.fifoWithReader(); },
                  {"(KORVEL_COM2): a FIFO, not a serial device"}},
        CauseCase{"Socket",
                  [](RefusedPort& port) { return port.socketFile(); },
                  {"(KORVEL_COM2): a socket, not a serial device"}},
        CauseCase{"PseudoTerminalMaster",
                  [](RefusedPort&) { return std::string("/dev/ptmx"); },
                  {"COM2 -> /dev/ptmx (KORVEL_COM2): a pseudo-terminal master; refused"}},
        CauseCase{"NotATerminal",
                  [](RefusedPort&) { return std::string("/dev/null"); },
                  {"COM2 -> /dev/null (KORVEL_COM2): not a terminal; "}},
        CauseCase{"ControllingTerminal",
                  [](RefusedPort& port) { return port.controllingTerminal(); },
                  {"(KORVEL_COM2): a session's controlling terminal, of korvel_tests (pid ",
                   "; refused"}},
        CauseCase{"HeldByASecondOpener",
                  [](RefusedPort& port) { return port.heldByAnotherProgram(); },
                  {"(KORVEL_COM2): busy, held by korvel_open_pro (pid ", "close that program"}},
        CauseCase{"SettingsTheLibraryRejects",
                  [](RefusedPort&) { return std::string("/dev/null"); },
                  {"libKORVEL: \"COM2:9601,N,8,1\": settings not understood; they read "
                   "COMn:baud,parity,databits,stopbits"},
                  "COM2:9601,N,8,1"},
        CauseCase{"ControlCharactersInThePathAreShownAsQuestionMarks",
                  [](RefusedPort&) { return std::string("/dev/korvel-\x1b[2J\rno-such"); },
                  {"COM2 -> /dev/korvel-?[2J?no-such (KORVEL_COM2): no such device"}},
        CauseCase{"C1ControlsInThePathAreShownAsQuestionMarks",
                  [](RefusedPort&) {
                      return std::string("/dev/korvel-\xc2\x9b"
                                         "2J\x9bno-such");
                  },
                  {"COM2 -> /dev/korvel-?2J?no-such (KORVEL_COM2): no such device"}},
        CauseCase{"VeryLongPathKeepsTheCauseAndTheFix",
                  [](RefusedPort&) {
                      std::string path = "/dev/korvel-no-such";
                      while (path.size() < 4000)
                          path += "/abcdefgh";
                      return path;
                  },
                  {"COM2 -> /dev/korvel-no-such/abcdefgh", "...",
                   "/abcdefgh (KORVEL_COM2): no "
                   "such device; serial devices present: ",
                   "set KORVEL_COM2 to its device "
                   "file"}}),
    test::CaseName());

std::optional<test::ProcessResult> runAsNobody(std::vector<std::string> command,
                                               const std::string& port);
std::string whyNotAsNobody();

// Every devpts instance counts from /dev/pts/0, and a session's controlling terminal is known
// only by its number: a container's login must not make our terminal of that number unusable,
// whether or not its leader still holds a descriptor of it.
class AnotherInstance : public RefusedPort, public ::testing::WithParamInterface<bool>
{
};

TEST_P(AnotherInstance, TheSameNumberIsNoControllingTerminalOfOurs)
{
    const std::string path = sameNumberInAnotherInstance(GetParam());
    if (path.empty())
        GTEST_SKIP() << "no user namespace with a devpts instance of its own here";
    setenv("KORVEL_COM2", path.c_str(), 1);
    StderrCapture capture;
    EXPECT_NE(OPENCOM("COM2:9600,N,8,1"), 0) << capture.text();
    CLOSECOM();
}

INSTANTIATE_TEST_SUITE_P(Leaders, AnotherInstance, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& leader) {
                             return leader.param ? "HoldingItsTerminal" : "HoldingNoDescriptorOfIt";
                         });

// The same, where the opener may not read the other instance's processes (they are root's, it
// is nobody), so only the kernel can tell whose terminal the node is; a session on our own
// instance, and the opener's own terminal, stay refused.
struct UnprivilegedCase
{
    const char* name;
    std::function<std::string(RefusedPort&)> arrange; // the port, empty on failure
    bool ownSession; // the opener runs in a session of its own whose terminal is the port
    bool opens;
    mode_t mode = 0666; // 0622: the opener may only write, so the kernel cannot be asked
};

class UnprivilegedOpener : public RefusedPort,
                           public ::testing::WithParamInterface<UnprivilegedCase>
{
};

TEST_P(UnprivilegedOpener, IsRefusedOnlyATerminalThatTheKernelSaysASessionHas)
{
    const UnprivilegedCase& row = GetParam();
    const std::string path = row.arrange(*this);
    if (path.empty())
        GTEST_SKIP() << "the terminal's session could not be arranged here";
    ASSERT_EQ(chmod(path.c_str(), row.mode), 0);
    std::vector<std::string> command{KORVEL_OPEN_PROBE};
    if (row.ownSession)
        command = {"/bin/sh", "-c", "exec /usr/bin/setsid -w -c \"$0\" <\"$KORVEL_COM1\"",
                   KORVEL_OPEN_PROBE};
    const auto result = runAsNobody(command, path);
    if (!result)
        GTEST_SKIP() << whyNotAsNobody();
    EXPECT_EQ(result->exitCode, row.opens ? 0 : 1) << result->err;
    if (!row.opens) {
        EXPECT_NE(result->err.find("(KORVEL_COM1): a session's controlling terminal"),
                  std::string::npos)
            << result->err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, UnprivilegedOpener,
    ::testing::Values(
        UnprivilegedCase{"SameNumberInAnotherInstanceHeldOpen",
                         [](RefusedPort& port) { return port.sameNumberInAnotherInstance(true); },
                         false, true},
        UnprivilegedCase{"SameNumberInAnotherInstanceWithoutADescriptor",
                         [](RefusedPort& port) { return port.sameNumberInAnotherInstance(false); },
                         false, true},
        UnprivilegedCase{"AnotherSessionOnOurInstance",
                         [](RefusedPort& port) { return port.controllingTerminal(); }, false,
                         false},
        UnprivilegedCase{"AnotherSessionWhereTheOpenerMayOnlyWrite",
                         [](RefusedPort& port) { return port.controllingTerminal(); }, false,
                         false, 0622},
        UnprivilegedCase{"TheOpenersOwnTerminal",
                         [](RefusedPort& port) { return port.secondTerminal(); }, true, false}),
    test::CaseName());

TEST_F(RefusedPort, AskingTheKernelLeavesASessionItsTerminal)
{
    // Root may take a terminal from its session (TIOCSCTTY with 1); the question must not.
    const std::string path = controllingTerminal();
    ASSERT_FALSE(path.empty());
    setenv("KORVEL_COM2", path.c_str(), 1);
    {
        StderrCapture quiet;
        EXPECT_EQ(OPENCOM("COM2:9600,N,8,1"), 0);
    }
    StderrCapture capture;
    EXPECT_EQ(OPENCOM("COM2:9600,N,8,1"), 0) << "the session lost its terminal to the question";
    EXPECT_NE(capture.text().find("a session's controlling terminal"), std::string::npos)
        << capture.text();
}

TEST_F(RefusedPort, SessionThatProcDoesNotShowIsRefusedAllTheSame)
{
    // Another program in a pid namespace of its own, as in a container or a sandbox, whose /proc
    // shows only itself: the kernel's word that a session has the terminal must stand.
    if (access("/usr/bin/unshare", X_OK) != 0)
        GTEST_SKIP() << "unshare is not installed (Debian package util-linux)";
    const std::string path = controllingTerminal();
    ASSERT_FALSE(path.empty());
    const auto result = test::runProcess(
        {"/usr/bin/unshare", "-Urpf", "--mount-proc", KORVEL_OPEN_PROBE}, {{"KORVEL_COM1", path}});
    if (result.err.find("unshare:") != std::string::npos)
        GTEST_SKIP() << "no pid namespace of its own here: " << result.err;
    EXPECT_EQ(result.exitCode, 1) << "a shell's terminal was opened";
    EXPECT_NE(result.err.find("(KORVEL_COM1): a session's controlling terminal"), std::string::npos)
        << result.err;
}

TEST_F(RefusedPort, FifosReaderSeesNoEndOfFile)
{
    setenv("KORVEL_COM2", fifoWithReader().c_str(), 1);
    StderrCapture quiet;
    EXPECT_EQ(OPENCOM("COM2:9600,N,8,1"), 0);
    EXPECT_FALSE(readerSawAnEnd()) << "the FIFO was opened and closed";
}

TEST_F(KorvelTest, DefaultMappingIsNamedAsSuch)
{
    // COM200 maps to /dev/ttyS199, which no machine has: the check never reaches a real port.
    // Only the system's table stands before the default, and this machine's own is not the
    // test's to read.
    if (access("/etc/korvel/ports", F_OK) == 0 || errno != ENOENT)
        GTEST_SKIP() << "this machine has a port table of its own, /etc/korvel/ports, which "
                        "comes before the default";
    StderrCapture capture;
    EXPECT_EQ(OPENCOM("COM200:9600,N,8,1"), 0);
    EXPECT_NE(capture.text().find("libKORVEL: COM200 -> /dev/ttyS199 (default): no such device"),
              std::string::npos);
}

TEST_F(KorvelTest, UsersTableIsReadAtEveryOpenAndNamedWithItsLine)
{
    const test::TemporaryFolder home("korvel-home");
    ASSERT_FALSE(home.path().empty());
    const std::filesystem::path table = home.path() / ".config/korvel/ports";
    ASSERT_TRUE(test::makeFolders(table.parent_path()));
    const char* savedHome = std::getenv("HOME");
    const std::string restoreHome = savedHome != nullptr ? savedHome : "";
    setenv("HOME", home.path().c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("KORVEL_COM2");
    auto writeTable = [&](const std::string& text) {
        ASSERT_TRUE(test::writeFile(table, text, 0644));
    };

    writeTable("# the stage adapter\nCOM2=/dev/korvel-no-such-port\n");
    StderrCapture capture;
    EXPECT_EQ(OPENCOM("COM2:9600,N,8,1"), 0);
    const std::string text = capture.text();
    writeTable("COM2=" + line.slavePath() + "\n");
    const bool opened = OPENCOM("COM2:9600,N,8,1") != 0;
    SENDBYTE(7);
    const std::vector<unsigned char> sent = line.read(1, 300ms);

    if (savedHome != nullptr)
        setenv("HOME", restoreHome.c_str(), 1);
    EXPECT_NE(text.find("libKORVEL: COM2 -> /dev/korvel-no-such-port (~/.config/korvel/ports:2): "
                        "no such device"),
              std::string::npos)
        << text;
    EXPECT_TRUE(opened) << "the edited table did not count at the next open";
    EXPECT_EQ(sent, std::vector<unsigned char>{7});
}

// Why runAsNobody gave nothing, for the skip.
std::string whyNotAsNobody()
{
    if (geteuid() != 0)
        return "needs root, to run the second program as the user nobody";
    if (access("/usr/bin/setpriv", X_OK) != 0)
        return "no /usr/bin/setpriv to run the second program as the user nobody";
    return "nobody cannot run the program here: the build lies in a folder that other users "
           "cannot enter";
}

// The probe, or another command, as the unprivileged user nobody, where this test runs as root.
std::optional<test::ProcessResult> runAsNobody(std::vector<std::string> command,
                                               const std::string& port)
{
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        return std::nullopt;
    command.insert(command.begin(),
                   {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    auto result = test::runProcess(command, {{"KORVEL_COM1", port}});
    if (result.exitCode == 126 || result.exitCode == 127 ||
        result.err.find("setpriv:") != std::string::npos)
        return std::nullopt;
    return result;
}

// A device that nobody may not open, and the words that must stand in its one line.
struct PermissionCase
{
    const char* name;
    mode_t mode;
    const char* group;  // the device's group
    bool closedFolder;  // the device is reached through a link in a folder nobody cannot enter
    const char* expect; // with GROUP for the device's group name, FOLDER for the folder
};

class Permission : public KorvelTest, public ::testing::WithParamInterface<PermissionCase>
{
protected:
    void TearDown() override
    {
        KorvelTest::TearDown();
        if (!m_folder.empty())
            std::filesystem::remove_all(m_folder);
    }

    std::string m_folder;
};

std::string replaced(std::string text, const std::string& name, const std::string& value)
{
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at))
        text.replace(at, name.size(), value);
    return text;
}

TEST_P(Permission, NamesWhatBlocksAndNeverTheGroupRoot)
{
    const PermissionCase& row = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "arranging the device's owner needs root";
    std::string port = line.slavePath();
    const group* deviceGroup = getgrnam(row.group);
    if (deviceGroup == nullptr)
        GTEST_SKIP() << "no group " << row.group << " here";
    ASSERT_EQ(chown(port.c_str(), 0, deviceGroup->gr_gid), 0);
    ASSERT_EQ(chmod(port.c_str(), row.mode), 0);
    if (row.closedFolder) {
        m_folder = temporaryPath("closed");
        std::filesystem::create_directory(m_folder);
        ASSERT_EQ(chmod(m_folder.c_str(), 0700), 0);
        std::filesystem::create_symlink(port, m_folder + "/port");
        port = m_folder + "/port";
    }
    const auto result = runAsNobody({KORVEL_OPEN_PROBE}, port);
    if (!result)
        GTEST_SKIP() << whyNotAsNobody();
    EXPECT_EQ(result->exitCode, 1);
    const auto lines = test::splitLines(result->err);
    ASSERT_EQ(lines.size(), 1u) << result->err;
    const std::string expected =
        replaced(replaced(row.expect, "GROUP", row.group), "FOLDER", m_folder);
    EXPECT_NE(lines[0].find("(KORVEL_COM1): permission denied; " + expected), std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[0].find("-aG root"), std::string::npos) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(
    Devices, Permission,
    ::testing::Values(
        PermissionCase{"GroupMayWrite", 0660, "dialout", false,
                       "add yourself to the group GROUP (sudo usermod -aG GROUP $USER) and log "
                       "in again"},
        PermissionCase{"OnlyTheOwner", 0600, "dialout", false,
                       "its mode 0600 (owner root (uid 0), group GROUP) lets no group that you "
                       "could join write to it; a udev rule can give it one"},
        PermissionCase{"NoOneAtAll", 0, "dialout", false,
                       "its mode 0000 (owner root (uid 0), group GROUP)"},
        PermissionCase{
            "GroupRoot", 0660, "root", false,
            "its mode 0660 (owner root (uid 0), group root) lets no group that you could "
            "join write to it"},
        PermissionCase{"FolderThatCannotBeEntered", 0666, "dialout", true,
                       "the folder FOLDER cannot be entered; name a device in a folder you may "
                       "enter"}),
    test::CaseName());

// A child alone in a session of its own whose controlling terminal is path, that calls OPENCOM
// on port itself, as a program started with `script` on its own terminal does.
struct OwnTerminalCase
{
    const char* name;
    bool byItsPath; // else through /dev/tty
};

class OwnTerminal : public KorvelTest, public ::testing::WithParamInterface<OwnTerminalCase>
{
};

TEST_P(OwnTerminal, IsRefused)
{
    const std::string path = line.slavePath();
    const std::string port = GetParam().byItsPath ? path : std::string("/dev/tty");
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        dup2(report[1], STDERR_FILENO);
        setsid();
        const int terminal = open(path.c_str(), O_RDONLY); // no O_NOCTTY: it becomes ours
        if (terminal < 0)
            _exit(3);
        close(terminal); // the terminal stays ours without a descriptor
        setenv("KORVEL_COM1", port.c_str(), 1);
        _exit(OPENCOM("COM1:9600,N,8,1") != 0 ? 1 : 0);
    }
    close(report[1]);
    std::string said;
    char buffer[512];
    for (ssize_t got = 0; (got = read(report[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, static_cast<std::size_t>(got));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 3) << "the child could not take the terminal";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "LED frames would go into the program's own terminal";
    EXPECT_NE(said.find("(KORVEL_COM1): a session's controlling terminal"), std::string::npos)
        << said;
    EXPECT_TRUE(line.read(1, 30ms).empty());
}

INSTANTIATE_TEST_SUITE_P(Names, OwnTerminal,
                         ::testing::Values(OwnTerminalCase{"ByItsRealPath", true},
                                           OwnTerminalCase{"ThroughDevTty", false}),
                         test::CaseName());

// Another program holding the port as a shell's `exec 3<>` does, without flock or TIOCEXCL.
struct OtherHolderCase
{
    const char* name;
    const char* redirection;
    bool refused;
};

class OtherHolder : public KorvelTest, public ::testing::WithParamInterface<OtherHolderCase>
{
};

TEST_P(OtherHolder, ThatWritesMakesThePortBusyAndAReaderDoesNot)
{
    test::ChildProcess holder({"/bin/sh", "-c",
                               std::string("exec 3") + GetParam().redirection +
                                   "\"$KORVEL_COM1\" && echo ready && exec sleep 30"},
                              {{"KORVEL_COM1", line.slavePath()}});
    ASSERT_EQ(holder.readLine(5s), std::optional<std::string>("ready"));
    StderrCapture capture;
    const bool opened = OPENCOM("COM1:9600,N,8,1") != 0;
    const std::string text = capture.text();
    EXPECT_EQ(opened, !GetParam().refused) << text;
    if (GetParam().refused) {
        EXPECT_NE(text.find("(KORVEL_COM1): busy, held by sleep (pid "), std::string::npos) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, OtherHolder,
                         ::testing::Values(OtherHolderCase{"Writer", ">", true},
                                           OtherHolderCase{"ReaderAndWriter", "<>", true},
                                           OtherHolderCase{"Reader", "<", false}),
                         test::CaseName());

TEST_F(KorvelTest, LockWhoseOwnerHasExitedNamesTheProgramThatHoldsIt)
{
    // As `flock PORT program` leaves it once flock itself is gone: the lock's owner has exited,
    // and the program it started holds the lock through the descriptor it inherited.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t owner = fork();
    if (owner == 0) {
        const int fd = open(line.slavePath().c_str(), O_RDONLY | O_NOCTTY);
        if (fd < 0 || flock(fd, LOCK_EX) != 0)
            _exit(1);
        const pid_t heir = fork();
        if (heir == 0) {
            for (;;)
                pause();
        }
        (void)!write(report[1], &heir, sizeof heir);
        _exit(0);
    }
    close(report[1]);
    pid_t heir = -1;
    const bool told = read(report[0], &heir, sizeof heir) == sizeof heir;
    close(report[0]);
    waitpid(owner, nullptr, 0);
    ASSERT_TRUE(told);
    StderrCapture capture;
    EXPECT_EQ(OPENCOM("COM1:9600,N,8,1"), 0);
    const std::string text = capture.text();
    kill(heir, SIGKILL);
    waitpid(heir, nullptr, 0);
    EXPECT_NE(text.find("busy, held by korvel_tests (pid " + std::to_string(heir) + ")"),
              std::string::npos)
        << text;
}

TEST_F(KorvelTest, PortTakenForItselfRefusesAnUnprivilegedSecondOpener)
{
    // Root passes TIOCEXCL, so the second opener is nobody; flock alone would not stop a
    // program that takes no lock.
    ASSERT_EQ(chmod(line.slavePath().c_str(), 0666), 0);
    ASSERT_NE(OPENCOM("COM1:9600,N,8,1"), 0);
    const auto result =
        runAsNobody({"/bin/sh", "-c", "exec 3>\"$KORVEL_COM1\" && echo opened"}, line.slavePath());
    if (!result)
        GTEST_SKIP() << whyNotAsNobody();
    EXPECT_EQ(result->out.find("opened"), std::string::npos) << "a second writer got in";
    EXPECT_NE(result->err.find("busy"), std::string::npos) << result->err;
}

TEST_F(KorvelTest, ExclusivePortThatTheOpenFindsBusyIsNamedBusy)
{
    // The terminal is exclusive, without a lock; the probe runs as nobody, who can see neither
    // this program's descriptors nor a lock, so only the open's EBUSY tells.
    ASSERT_EQ(chmod(line.slavePath().c_str(), 0666), 0);
    ASSERT_EQ(ioctl(line.slave(), TIOCEXCL), 0);
    const auto result = runAsNobody({KORVEL_OPEN_PROBE}, line.slavePath());
    ioctl(line.slave(), TIOCNXCL);
    if (!result)
        GTEST_SKIP() << whyNotAsNobody();
    EXPECT_EQ(result->exitCode, 1);
    EXPECT_NE(result->err.find("(KORVEL_COM1): busy, held by another program"), std::string::npos)
        << result->err;
}

TEST(DevptsMaster, IsRefusedWhereDevPtmxIsAnotherDevice)
{
    // Where /dev/ptmx is no master (a container may bind another file there), /dev/pts/ptmx
    // still is one: opening it would make a new terminal that nothing reads.
    const auto result = test::runProcess(
        {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
         "mount --bind /dev/null /dev/ptmx 2>/dev/null || exit 125; exec \"$0\"",
         KORVEL_OPEN_PROBE},
        {{"KORVEL_COM1", "/dev/pts/ptmx"}});
    if (result.exitCode == 125 || result.err.find("unshare:") != std::string::npos)
        GTEST_SKIP() << "no mount namespace of its own here";
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("COM1 -> /dev/pts/ptmx (KORVEL_COM1): a pseudo-terminal master"),
              std::string::npos)
        << result.err;
}

TEST_F(KorvelTest, ExclusiveReaderThatTheOpenFindsBusyIsNamed)
{
    // A reader is no refusal, so the look lets the open try; the terminal is exclusive, so the
    // open finds it busy, and the reader the look passed on the way is the one to name. Both
    // run as nobody, so that TIOCEXCL counts and the reader's descriptors can be seen.
    ASSERT_EQ(chmod(line.slavePath().c_str(), 0666), 0);
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << whyNotAsNobody();
    test::ChildProcess holder(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
         "/usr/bin/python3", "-c",
         "import fcntl, os, signal, termios\n"
         "fd = os.open(os.environ['KORVEL_COM1'], os.O_RDONLY | os.O_NOCTTY)\n"
         "fcntl.ioctl(fd, termios.TIOCEXCL)\n"
         "print('ready', flush=True)\n"
         "signal.pause()\n"},
        {{"KORVEL_COM1", line.slavePath()}});
    if (holder.readLine(5s) != std::optional<std::string>("ready"))
        GTEST_SKIP() << "no unprivileged holder here";
    const auto result = runAsNobody({KORVEL_OPEN_PROBE}, line.slavePath());
    if (!result)
        GTEST_SKIP() << whyNotAsNobody();
    EXPECT_EQ(result->exitCode, 1);
    EXPECT_NE(result->err.find("(KORVEL_COM1): busy, held by python3 (pid "), std::string::npos)
        << result->err;
}

TEST_F(RefusedPort, LinkSwappedBetweenCheckAndOpenNeverOpensTheFifo)
{
    // The link flips between the terminal and a FIFO as fast as it can while the port opens
    // again and again; a FIFO opened even once shows its reader an end of file.
    const std::string fifo = fifoWithReader();
    const std::string link = temporaryPath("link");
    const std::string spare = temporaryPath("spare");
    std::filesystem::create_symlink(line.slavePath(), link);
    std::atomic<bool> done{false};
    // It rests on the terminal between two flips to the FIFO and back and lets the opener
    // run, so that the opens meet both.
    std::thread flipper([&] {
        while (!done) {
            for (const std::string* target : {&fifo, &line.slavePath()}) {
                std::filesystem::remove(spare);
                std::filesystem::create_symlink(*target, spare);
                std::filesystem::rename(spare, link);
            }
            std::this_thread::yield();
        }
    });
    setenv("KORVEL_COM2", link.c_str(), 1);
    int opened = 0;
    {
        StderrCapture quiet;
        // At least 400 rounds, and on until the terminal has opened once (within a bound that
        // only a stuck machine reaches).
        const auto start = Clock::now();
        for (int round = 0; (round < 400 || opened == 0) && !readerSawAnEnd() &&
                            secondsSince(start) < 20;
             ++round) {
            opened += OPENCOM("COM2:9600,N,8,1") != 0 ? 1 : 0;
            CLOSECOM();
        }
    }
    done = true;
    flipper.join();
    std::filesystem::remove(link);
    std::filesystem::remove(spare);
    EXPECT_FALSE(readerSawAnEnd()) << "the FIFO was opened";
    EXPECT_GT(opened, 0) << "the terminal never opened: the race was not run";
}

TEST_F(KorvelTest, SuccessfulOpenAndSendingSayNothing)
{
    StderrCapture capture;
    ASSERT_NE(OPENCOM("COM1:9600,N,8,1"), 0);
    for (int index = 0; index < 30; ++index)
        SENDBYTE(static_cast<std::int16_t>(index));
    CLOSECOM();
    EXPECT_EQ(capture.text(), "");
}

TEST_F(KorvelTest, UnplugWritesOneLineHoweverManyBytesFollow)
{
    ASSERT_NE(OPENCOM("COM1:9600,N,8,1"), 0);
    StderrCapture capture;
    line.closeMaster();
    for (int byte = 0; byte < 300; ++byte)
        SENDBYTE(static_cast<std::int16_t>(byte));
    const auto lines = test::splitLines(capture.text());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("libKORVEL: COM1 -> " + line.slavePath() +
                            " (KORVEL_COM1): the device went away"),
              std::string::npos)
        << lines[0];
}

TEST_F(KorvelTest, LineThatGoesAwayClosesThePortPromptly)
{
    ASSERT_NE(OPENCOM("COM1:9600,N,8,1"), 0);
    SENDBYTE(1);
    line.closeMaster();
    const auto start = Clock::now();
    for (int byte = 0; byte < 100; ++byte)
        SENDBYTE(static_cast<std::int16_t>(byte));
    EXPECT_LT(secondsSince(start), 0.3) << "an unplugged line must not hold the window";

    PseudoTerminal replacement;
    ASSERT_TRUE(replacement.isOpen());
    setenv("KORVEL_COM1", replacement.slavePath().c_str(), 1);
    ASSERT_NE(OPENCOM("COM1:9600,N,8,1"), 0);
    SENDBYTE(0x42);
    EXPECT_EQ(replacement.read(1, 300ms), std::vector<unsigned char>{0x42});
}

// Frames whose register and value both follow the index, so a shifted stream shows at once.
std::vector<unsigned char> frameBytes(int index)
{
    return {1, static_cast<unsigned char>(1 + index % 8),
            static_cast<unsigned char>(index * 7 % 251)};
}

TEST_F(KorvelTest, StuckLineThatRecoversCarriesOnlyWholeFramesInOrder)
{
    // At 2 Mbaud the pseudo-terminal's buffer fills within a fraction of a second while its
    // reader is paused, so the library must drop.
    ASSERT_NE(OPENCOM("COM1:2000000,N,8,1"), 0);
    TIMEOUTS(50);
    constexpr int frameCount = 60000;
    double longest = 0;
    const auto start = Clock::now();
    for (int index = 0; index < frameCount; ++index) {
        for (unsigned char byte : frameBytes(index)) {
            const auto before = Clock::now();
            SENDBYTE(byte);
            longest = std::max(longest, secondsSince(before));
        }
    }
    EXPECT_LT(longest, 0.05 + 0.1) << "one byte waited for more than a time-out";
    EXPECT_LT(secondsSince(start), 3.0) << "each dropped frame must not wait out a time-out";

    // The reader goes on: what it gets is whole frames of those sent, in order.
    std::vector<unsigned char> received = line.read(1 << 24, 200ms);
    // The line moves again: the next frames go out whole after what was held.
    for (int index = frameCount; index < frameCount + 10; ++index) {
        for (unsigned char byte : frameBytes(index))
            SENDBYTE(byte);
    }
    const auto after = line.read(1 << 24, 300ms);
    received.insert(received.end(), after.begin(), after.end());
    ASSERT_EQ(received.size() % 3, 0u) << "a frame was cut";
    ASSERT_LT(received.size(), std::size_t(frameCount) * 3) << "nothing was dropped";
    int next = 0;
    for (std::size_t offset = 0; offset < received.size(); offset += 3) {
        const std::vector<unsigned char> frame(received.begin() + static_cast<long>(offset),
                                               received.begin() + static_cast<long>(offset) + 3);
        while (next < frameCount + 10 && frameBytes(next) != frame)
            ++next;
        ASSERT_LT(next, frameCount + 10) << "frame " << offset / 3 << " is out of step";
        ++next;
    }
    EXPECT_EQ(std::vector<unsigned char>(received.end() - 3, received.end()),
              frameBytes(frameCount + 9))
        << "the last frame did not arrive";
}

TEST_F(KorvelTest, HangUpWhileIdleClosesThePortWithoutACall)
{
    ASSERT_NE(OPENCOM("COM1:9600,N,8,1"), 0);
    SENDBYTE(1);
    ASSERT_EQ(line.read(1, 300ms).size(), 1u);
    StderrCapture capture;
    line.closeMaster();
    // No call follows: only the watch can notice it.
    ASSERT_TRUE(capture.waitForLines("the device went away", 5s))
        << "the hang-up was not noticed while idle";
    const auto lines = test::splitLines(capture.text());
    ASSERT_EQ(lines.size(), 1u) << capture.text();
    EXPECT_NE(lines[0].find("the device went away; the port is closed; it has no USB identity, "
                            "so it is not opened again by itself"),
              std::string::npos)
        << lines[0];
    for (int byte = 0; byte < 30; ++byte)
        SENDBYTE(static_cast<std::int16_t>(byte));
    EXPECT_EQ(test::splitLines(capture.text()).size(), 1u) << "a second line for one unplug";
}

TEST_F(KorvelTest, TerminalWithoutAnIdentityThatGoesAwayIsNotWaitedFor)
{
    ASSERT_NE(OPENCOM("COM1:9600,N,8,1"), 0);
    StderrCapture capture;
    line.closeMaster();
    ASSERT_TRUE(capture.waitForLines("the device went away", 1s)) << capture.text();
    TIMEOUTS(300); // any operation waits until the watch thread has dealt with the hang-up
    EXPECT_EQ(capture.text(), "libKORVEL: COM1 -> " + line.slavePath() +
                                  " (KORVEL_COM1): the device went away; the port is closed; it "
                                  "has no USB identity, so it is not opened again by itself: "
                                  "plug it in again and press the port's button\n");
    EXPECT_EQ(test::inotifyWatches(), 0) << "a path is watched for a device that cannot return";
}

TEST_F(KorvelTest, WatchThreadTakesNoSignalMeantForTheProgram)
{
    ASSERT_NE(OPENCOM("COM1:9600,N,8,1"), 0);
    // Only the watch itself: the threads of a look it has begun end with the look.
    const auto watches = test::waitForWatchThreads(1, 10s);
    ASSERT_EQ(watches.size(), 1u);
    // Until the thread runs, it shows the mask that pthread_create holds while it makes it.
    ASSERT_TRUE(test::waitUntilIdleWithoutTimer(watches[0], 5s));
    const unsigned long long blocked =
        std::stoull(test::taskStatus(watches[0], "SigBlk"), nullptr, 16);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD, SIGALRM, SIGUSR1,
                       SIGUSR2, SIGWINCH, SIGRTMAX})
        EXPECT_NE(blocked & (1ULL << (signal - 1)), 0u) << "signal " << signal << " can reach it";
}

// What closes the port, and must leave it free for a program that is not root.
struct FreedCase
{
    const char* name;
    bool byAnotherOpen; // OPENCOM of another port, or CLOSECOM
};

class FreedPort : public KorvelTest, public ::testing::WithParamInterface<FreedCase>
{
};

TEST_P(FreedPort, OpensForAnUnprivilegedProgramAfterTheClose)
{
    // A pseudo-terminal keeps its exclusive flag while its other side is open; root passes it.
    ASSERT_EQ(chmod(line.slavePath().c_str(), 0666), 0);
    ASSERT_NE(OPENCOM("COM1:9600,N,8,1"), 0);
    PseudoTerminal other;
    if (GetParam().byAnotherOpen) {
        setenv("KORVEL_COM2", other.slavePath().c_str(), 1);
        ASSERT_NE(OPENCOM("COM2:9600,N,8,1"), 0);
    } else {
        CLOSECOM();
    }
    const auto result =
        runAsNobody({"/bin/sh", "-c", "exec 3>\"$KORVEL_COM1\" && echo opened"}, line.slavePath());
    if (!result)
        GTEST_SKIP() << whyNotAsNobody();
    EXPECT_NE(result->out.find("opened"), std::string::npos) << result->err;
}

INSTANTIATE_TEST_SUITE_P(Closes, FreedPort,
                         ::testing::Values(FreedCase{"ByClosecom", false},
                                           FreedCase{"ByOpeningAnotherPort", true}),
                         test::CaseName());

TEST_F(KorvelTest, CloseAfterAStallLeavesTheDeviceInStep)
{
    // The stall holds back the rest of a frame; once the line moves again it must go out by
    // itself, before the port button's CLOSECOM, or every later frame is out of step.
    ASSERT_NE(OPENCOM("COM1:2000000,N,8,1"), 0);
    TIMEOUTS(50);
    std::vector<test::SentFrame> sent;
    const auto sendFrames = [&](int first, int count) {
        for (int index = first; index < first + count; ++index) {
            const auto bytes = frameBytes(index);
            sent.push_back({bytes[0], bytes[1], bytes[2]});
            for (unsigned char byte : bytes)
                SENDBYTE(byte);
        }
    };
    sendFrames(0, 30000);
    std::vector<unsigned char> received = line.read(1 << 24, 200ms);
    CLOSECOM();
    ASSERT_NE(OPENCOM("COM1:2000000,N,8,1"), 0);
    sendFrames(30000, 10);
    const auto after = line.read(1 << 24, 300ms);
    received.insert(received.end(), after.begin(), after.end());
    EXPECT_EQ(test::frameOrderFault(received, sent), "");
}

TEST_F(KorvelTest, CloseOnAStuckLineIsQuick)
{
    // Nothing reads the line: the queue stalls with bytes in the driver. The close must not
    // wait for them as the kernel's own close would (30 s): the rest of a frame it would cut
    // gets one time-out to go, and no more.
    ASSERT_NE(OPENCOM("COM1:2000000,N,8,1"), 0);
    TIMEOUTS(50);
    for (int index = 0; index < 30000; ++index) {
        for (unsigned char byte : frameBytes(index))
            SENDBYTE(byte);
    }
    TIMEOUTS(300);
    const auto start = Clock::now();
    CLOSECOM();
    EXPECT_LT(secondsSince(start), 0.3 + 0.05);
}

class HealthyLine : public KorvelTest, public ::testing::WithParamInterface<std::int16_t>
{
};

TEST_P(HealthyLine, BurstArrivesWholeWhateverTheTimeout)
{
    ASSERT_NE(OPENCOM("COM1:9600,N,8,1"), 0);
    TIMEOUTS(GetParam());
    std::vector<unsigned char> received;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            const auto got = line.read(4096, 20ms);
            received.insert(received.end(), got.begin(), got.end());
        }
        const auto rest = line.read(4096, 100ms);
        received.insert(received.end(), rest.begin(), rest.end());
    });
    std::vector<unsigned char> sent;
    for (int index = 0; index < 240; ++index) {
        sent.push_back(static_cast<unsigned char>(index));
        SENDBYTE(static_cast<std::int16_t>(index));
    }
    done = true;
    reader.join();
    EXPECT_EQ(received, sent);
}

INSTANTIATE_TEST_SUITE_P(Timeouts, HealthyLine, ::testing::Values(0, -1, -32768),
                         [](const ::testing::TestParamInfo<std::int16_t>& row) {
                             return row.param == 0    ? std::string("Zero")
                                    : row.param == -1 ? std::string("MinusOne")
                                                      : std::string("Lowest");
                         });

TEST_F(KorvelTest, BurstIsPacedToTheLine)
{
    ASSERT_NE(OPENCOM("COM1:9600,N,8,1"), 0);
    std::atomic<bool> done{false};
    std::size_t received = 0;
    std::thread reader([&] {
        while (!done)
            received += line.read(4096, 20ms).size();
        received += line.read(4096, 50ms).size();
    });
    const auto start = Clock::now();
    for (int byte = 0; byte < 480; ++byte)
        SENDBYTE(static_cast<std::int16_t>(byte));
    const double handOver = secondsSince(start);
    done = true;
    reader.join();
    // 480 bytes fill the line for 0.5 s; only a short queue may run ahead of it.
    EXPECT_GT(handOver, 0.4);
    EXPECT_LT(handOver, 1.5);
    EXPECT_EQ(received, 480u);
}

} // namespace
} // namespace lanterix
