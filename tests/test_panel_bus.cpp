// SPDX-License-Identifier: MIT
// Guards against a panel on the session bus whose calls go around the window's controls (other
// library calls, or in another order, than the click they stand for), leave the window behind,
// reach the library on bad input, fall silent in PropertiesChanged, fight over the name or speak
// without a bus; and against a command line that opens a window or a port itself, sends nothing
// to the device, or says nothing when no panel runs. Each test has a session bus of its own
// (dbus-run-session) and sets every variable the panel reads.
#include "support/case_name.h"
#include "support/open_watch.h"
#include "support/process.h"
#include "support/pseudo_terminal.h"
#include "support/virtual_device.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace lanterix {
namespace {

using namespace std::chrono_literals;
using Environment = std::vector<std::pair<std::string, std::string>>;

const QString service = "org.lanterix.Lanterix";
const QString path = "/org/lanterix/Lanterix";
const QString interface = "org.lanterix.Panel1";

// What the panel's Load says to the library, and its close.
const std::vector<std::string> loadCalls{"double OPENCOM COM1:9600,N,8,1", "double DTR 1",
                                         "double TIMEINIT", "double TIMEOUTS 300"};

// A folder of the test's own, mode 0700 whatever the umask, for XDG_RUNTIME_DIR: it holds no
// bus, and Qt finds it as it wants a runtime folder.
class RuntimeFolder
{
public:
    RuntimeFolder()
    {
        char pattern[] = "/tmp/lanterix-bus-test.XXXXXX";
        if (mkdtemp(pattern) != nullptr && chmod(pattern, 0700) == 0)
            m_path = pattern;
    }
    ~RuntimeFolder()
    {
        if (!m_path.empty())
            rmdir(m_path.c_str());
    }
    RuntimeFolder(const RuntimeFolder&) = delete;
    RuntimeFolder& operator=(const RuntimeFolder&) = delete;

    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

std::string sanitizerOptions()
{
    std::string options = "verify_asan_link_order=0";
    if (const char* own = std::getenv("ASAN_OPTIONS"))
        options = std::string(own) + ":" + options;
    return options;
}

// The real panel, worked by the driver's script, with the recording library or, given ports,
// the real one. No port of the machine: COM3 and COM4 name nothing.
Environment panelEnvironment(const std::string& script, const RuntimeFolder& runtime,
                             const std::string& com1 = {}, const std::string& com2 = {})
{
    const bool recording = com1.empty();
    return {{"QT_QPA_PLATFORM", "offscreen"},
            {"LD_PRELOAD", PANEL_DRIVER},
            {"ASAN_OPTIONS", sanitizerOptions()},
            {"LD_LIBRARY_PATH", recording ? RECORDING_DOUBLE_DIR : SANITIZED_LIBRARY_PATH},
            {"LANTERIX_DRIVER_SCRIPT", script},
            {"XDG_RUNTIME_DIR", runtime.path()},
            {"XDG_CONFIG_HOME", runtime.path() + "/no-configuration"},
            {"KORVEL_COM1", recording ? "/dev/lanterix-no-such-port" : com1},
            {"KORVEL_COM2", recording ? "/dev/lanterix-no-such-port" : com2},
            {"KORVEL_COM3", "/dev/lanterix-no-such-port"},
            {"KORVEL_COM4", "/dev/lanterix-no-such-port"}};
}

std::string windowLine(const std::string& levels = "0,0,0,0,0,0,0,0", int address = 1,
                       int period = 10, const std::string& random = "stopped")
{
    return "driver: window levels=" + levels + " address=" + std::to_string(address) +
           " period=" + std::to_string(period) + " random=" + random;
}

std::vector<std::string> libraryCalls(const std::vector<std::string>& lines, bool withBytes = true)
{
    std::vector<std::string> calls;
    for (const std::string& line : lines) {
        if (line.rfind("double ", 0) == 0 && (withBytes || line.rfind("double SENDBYTE", 0) != 0))
            calls.push_back(line);
    }
    return calls;
}

// A panel that runs beside the test until stopped, every line it printed kept.
class RunningPanel
{
public:
    explicit RunningPanel(const Environment& environment) : m_process({LANTERIX_PANEL}, environment)
    {
    }

    // From now on waitFor looks only at what comes after this.
    void mark() { m_since = m_lines.size(); }
    // A line since the mark that is exactly line; false if none came in time.
    bool waitFor(const std::string& line, std::chrono::milliseconds patience = 20s)
    {
        for (std::size_t index = m_since; index < m_lines.size(); ++index) {
            if (m_lines[index] == line)
                return true;
        }
        while (const std::optional<std::string> next = m_process.readLine(patience)) {
            m_lines.push_back(*next);
            if (*next == line)
                return true;
        }
        return false;
    }
    // Once the window's first report is out, the event loop runs and the name is taken.
    bool waitForStart() { return waitFor(windowLine()); }

    // SIGTERM, which closes the window as Ctrl+Q does; then every line it printed.
    const std::vector<std::string>& stop()
    {
        m_process.stop();
        for (const std::string& line : test::splitLines(m_process.output()))
            m_lines.push_back(line);
        return m_lines;
    }

private:
    test::ChildProcess m_process;
    std::vector<std::string> m_lines;
    std::size_t m_since = 0;
};

std::size_t notices(const std::vector<std::string>& lines)
{
    std::size_t count = 0;
    for (const std::string& line : lines)
        count += line.rfind("driver: notice ", 0) == 0 ? 1 : 0;
    return count;
}

QDBusMessage callPanel(const QString& method, const QVariantList& arguments = {})
{
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, method);
    call.setArguments(arguments);
    return QDBusConnection::sessionBus().call(call, QDBus::Block, 20'000);
}

QVariantMap panelProperties()
{
    QDBusMessage call =
        QDBusMessage::createMethodCall(service, path, "org.freedesktop.DBus.Properties", "GetAll");
    call << interface;
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 20'000);
    if (reply.type() != QDBusMessage::ReplyMessage)
        return {};
    return qdbus_cast<QVariantMap>(reply.arguments().value(0).value<QDBusArgument>());
}

QVariant levels(const QStringList& texts)
{
    return QVariant::fromValue(texts);
}

struct BusCall
{
    QString method;
    QVariantList arguments;
    std::string window; // the window's report after it
    std::string notice; // what a screen reader hears of it
};

struct ClickCase
{
    const char* name;
    std::string clicks;          // the driver's steps for the same work at the window
    std::vector<BusCall> calls;
    bool random = false;         // random ran: its blocks, whose count the clock decides, are
                                 // left out of both runs
};

void PrintTo(const ClickCase& row, std::ostream* stream)
{
    *stream << row.name;
}

class CallAgainstClick : public ::testing::TestWithParam<ClickCase>
{
protected:
    RuntimeFolder m_runtime;
};

TEST_P(CallAgainstClick, SameLibraryCallsAndTheWindowShowsIt)
{
    const ClickCase& row = GetParam();
    ASSERT_FALSE(m_runtime.path().empty());

    const test::ProcessResult clicked = test::runProcess(
        {LANTERIX_PANEL}, panelEnvironment("follow;" + row.clicks + ";close", m_runtime));
    ASSERT_EQ(clicked.exitCode, 0) << clicked.out << clicked.err;
    std::vector<std::string> expected = libraryCalls(test::splitLines(clicked.out), !row.random);
    // The person at the window did it: nothing is said of another program.
    EXPECT_EQ(clicked.out.find("driver: notice Another program"), std::string::npos) << clicked.out;

    RunningPanel panel(panelEnvironment("follow", m_runtime));
    ASSERT_TRUE(panel.waitForStart()) << "the panel never reported its window";
    for (const BusCall& call : row.calls) {
        panel.mark();
        const QDBusMessage reply = callPanel(call.method, call.arguments);
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage)
            << call.method.toStdString() << ": " << reply.errorMessage().toStdString();
        // Read back: a port's call is answered before its click runs, and this comes after it.
        ASSERT_FALSE(panelProperties().isEmpty());
        if (!call.window.empty()) {
            EXPECT_TRUE(panel.waitFor(call.window))
                << "after " << call.method.toStdString() << " the window never showed "
                << call.window;
        }
        EXPECT_TRUE(panel.waitFor("driver: notice " + call.notice))
            << "after " << call.method.toStdString() << " no notice said " << call.notice;
    }
    const std::vector<std::string> lines = panel.stop();
    // Once for each call: the window's own words for a press of random, the bus's for the rest.
    EXPECT_EQ(notices(lines), row.calls.size());
    const std::vector<std::string> called = libraryCalls(lines, !row.random);
    EXPECT_EQ(called, expected);
    // Not two empty runs: the click's own calls are there, load and close around them.
    ASSERT_GE(expected.size(), loadCalls.size() + 1);
    EXPECT_EQ(std::vector<std::string>(expected.begin(), expected.begin() + 4), loadCalls);
}

const QStringList typedLevels{"255", "200", "150", "100", "60", "30", "10", "0"};
const QStringList ruleLevels{"2.5", "3.5", "&HFF", "1E2", "-1", "300", "abc", "7x"};

std::string typing(const QStringList& texts)
{
    std::string steps;
    for (qsizetype index = 0; index < texts.size(); ++index)
        steps += "type Text1(" + std::to_string(index) + ") " + texts[index].toStdString() + ";";
    return steps;
}

INSTANTIATE_TEST_SUITE_P(
    Panel, CallAgainstClick,
    ::testing::Values(
        ClickCase{"OutputIsTypingAndOutput",
                  typing(typedLevels) + "click Ausgabe",
                  {{"Output",
                    {levels(typedLevels)},
                    windowLine("255,200,150,100,60,30,10,0"),
                    "Another program sent the levels 255, 200, 150, 100, 60, 30, 10, 0"}}},
        ClickCase{"OutputTextsGoByTheTextRuleAsTyped",
                  typing(ruleLevels) + "click Ausgabe",
                  {{"Output",
                    {levels(ruleLevels)},
                    windowLine("2.5,3.5,&HFF,1E2,-1,300,abc,7x"),
                    "Another program sent the levels 2.5, 3.5, &HFF, 1E2, -1, 300, abc, 7x"}}},
        ClickCase{"PeriodIsTheScrollBarAndFeedsMovingLight",
                  "key HScroll1 PageDown;key HScroll1 PageDown;key HScroll1 PageDown;"
                  "key HScroll1 Right;click Lauflicht",
                  {{"SetPeriod",
                    {41},
                    windowLine("0,0,0,0,0,0,0,0", 1, 41),
                    "Another program set the step time and random period to 41 milliseconds"},
                   {"MovingLight", {}, {}, "Another program sent moving light to device address 1"}}},
        ClickCase{"AddressIsTheOptionAndFeedsMovingLight",
                  "click Option1(4);click Lauflicht",
                  {{"SetAddress",
                    {5},
                    windowLine("0,0,0,0,0,0,0,0", 5),
                    "Another program chose device address 5"},
                   {"MovingLight", {}, {}, "Another program sent moving light to device address 5"}}},
        ClickCase{"MovingLightIsItsButton", "click Lauflicht", {{"MovingLight", {}, {}, "Another program sent moving light to device address 1"}}},
        ClickCase{"PortThreeIsItsButton", "click CommandCOM3", {{"SetPort", {3}, {}, "Another program chose COM3"}}},
        ClickCase{"PortOneIsItsButtonWithoutTimeOut", "click CommandCOM1", {{"SetPort", {1}, {}, "Another program chose COM1"}}},
        ClickCase{"RandomIsItsTwoButtons",
                  "click Command7;click Command8",
                  {{"SetRandom",
                    {true},
                    windowLine("0,0,0,0,0,0,0,0", 1, 10, "running"),
                    "random pattern running"},
                   {"SetRandom", {false}, windowLine(), "random pattern stopped"}},
                  true}),
    test::CaseName());

// Receives the panel's PropertiesChanged.
class ChangeSpy : public QObject
{
    Q_OBJECT

public:
    std::vector<QVariantMap> received;

    // Turns the event loop until count signals have come, or the time is up.
    bool waitFor(std::size_t count)
    {
        const QDeadlineTimer deadline(20'000);
        while (received.size() < count && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        return received.size() >= count;
    }

public Q_SLOTS:
    void changed(const QString& changedInterface, const QVariantMap& values, const QStringList&)
    {
        if (changedInterface == interface)
            received.push_back(values);
    }
};

TEST(PanelBus, PropertiesChangedAfterAClickAndAfterACall)
{
    RuntimeFolder runtime;
    ASSERT_FALSE(runtime.path().empty());
    ChangeSpy spy;
    // Before the panel starts, from any sender: the test's bus has one panel on it. (A match on
    // the name would miss what comes before the test has heard who took it.)
    ASSERT_TRUE(QDBusConnection::sessionBus().connect(
        QString(), path, "org.freedesktop.DBus.Properties", "PropertiesChanged", &spy,
        SLOT(changed(QString, QVariantMap, QStringList))));
    RunningPanel panel(panelEnvironment("follow;click Option1(2)", runtime));
    ASSERT_TRUE(panel.waitFor(windowLine("0,0,0,0,0,0,0,0", 3)));

    ASSERT_TRUE(spy.waitFor(1)) << "no PropertiesChanged after the click";
    EXPECT_EQ(spy.received[0], (QVariantMap{{"Address", 3}}));
    EXPECT_EQ(panelProperties().value("Address"), QVariant(3));

    ASSERT_EQ(callPanel("SetPeriod", {40}).type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(spy.waitFor(2)) << "no PropertiesChanged after the call";
    EXPECT_EQ(spy.received[1], (QVariantMap{{"Period", 40}}));

    // Eight boxes change in one call: one signal, with all eight.
    ASSERT_EQ(callPanel("Output", {levels(typedLevels)}).type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(spy.waitFor(3));
    EXPECT_EQ(spy.received[2], (QVariantMap{{"Levels", typedLevels}}));

    ASSERT_EQ(callPanel("SetRandom", {true}).type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(spy.waitFor(4));
    EXPECT_EQ(spy.received[3], (QVariantMap{{"Random", true}}));
    panel.stop();
}

struct BadCase
{
    const char* name;
    QString method;
    QVariantList arguments;
    std::string message; // the error names the argument and its range
};

void PrintTo(const BadCase& row, std::ostream* stream)
{
    *stream << row.name;
}

class BadInput : public ::testing::TestWithParam<BadCase>
{
protected:
    RuntimeFolder m_runtime;
};

TEST_P(BadInput, RefusedByNameAndNothingChanges)
{
    const BadCase& row = GetParam();
    ASSERT_FALSE(m_runtime.path().empty());
    RunningPanel panel(panelEnvironment("follow", m_runtime));
    ASSERT_TRUE(panel.waitForStart());
    const QVariantMap before = panelProperties();
    ASSERT_FALSE(before.isEmpty());

    const QDBusMessage reply = callPanel(row.method, row.arguments);
    ASSERT_EQ(reply.type(), QDBusMessage::ErrorMessage);
    EXPECT_EQ(reply.errorName().toStdString(), "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_EQ(reply.errorMessage().toStdString(), row.message);
    EXPECT_EQ(panelProperties(), before);

    const std::vector<std::string> lines = panel.stop();
    std::vector<std::string> expected = loadCalls;
    expected.push_back("double CLOSECOM");
    EXPECT_EQ(libraryCalls(lines), expected);
    std::size_t reports = 0;
    for (const std::string& line : lines)
        reports += line.rfind("driver: window", 0) == 0 ? 1 : 0;
    EXPECT_EQ(reports, 1U) << "the window changed";
    EXPECT_EQ(notices(lines), 0U) << "a screen reader heard of a change that was not made";
}

QStringList repeated(qsizetype count, const QString& text = "1")
{
    QStringList texts;
    for (qsizetype index = 0; index < count; ++index)
        texts << text;
    return texts;
}

INSTANTIATE_TEST_SUITE_P(
    Panel, BadInput,
    ::testing::Values(
        BadCase{"SevenLevels", "Output", {levels(repeated(7))},
                "levels: 8 texts, one for each of channels 1 to 8, not 7"},
        BadCase{"NineLevels", "Output", {levels(repeated(9))},
                "levels: 8 texts, one for each of channels 1 to 8, not 9"},
        BadCase{"LevelWithAControlCharacter",
                "Output",
                {levels(QStringList{"1", "\x1b[2J", "1", "1", "1", "1", "1", "1"})},
                "levels: channel 2's text is not one a level box takes: at most 32767 "
                "characters, without control characters"},
        BadCase{"LevelLongerThanTheBoxTakes",
                "Output",
                {levels(repeated(7) << QString(32768, '1'))},
                "levels: channel 8's text is not one a level box takes: at most 32767 "
                "characters, without control characters"},
        BadCase{"PeriodBelowTheScrollBar", "SetPeriod", {9}, "milliseconds: 10 to 255, not 9"},
        BadCase{"PeriodAboveTheScrollBar", "SetPeriod", {256}, "milliseconds: 10 to 255, not 256"},
        BadCase{"AddressZero", "SetAddress", {0}, "address: 1 to 8, not 0"},
        BadCase{"AddressNine", "SetAddress", {9}, "address: 1 to 8, not 9"},
        BadCase{"PortZero", "SetPort", {0}, "port: 1 to 4 (COM1 to COM4), not 0"},
        BadCase{"PortFive", "SetPort", {5}, "port: 1 to 4 (COM1 to COM4), not 5"}),
    test::CaseName());

TEST(PanelBus, SecondPanelRunsWithoutTheNameAndSaysSoOnce)
{
    RuntimeFolder runtime;
    ASSERT_FALSE(runtime.path().empty());
    RunningPanel first(panelEnvironment("follow", runtime));
    ASSERT_TRUE(first.waitForStart());

    const test::ProcessResult second =
        test::runProcess({LANTERIX_PANEL}, panelEnvironment("follow;close", runtime));
    EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
    EXPECT_NE(second.out.find(windowLine()), std::string::npos) << "the second panel never ran";
    EXPECT_EQ(second.err, "lanterix: another panel has the name org.lanterix.Lanterix on the "
                          "session bus; this one runs without it\n");

    // The name stayed with the first.
    ASSERT_EQ(callPanel("SetAddress", {4}).type(), QDBusMessage::ReplyMessage);
    EXPECT_TRUE(first.waitFor(windowLine("0,0,0,0,0,0,0,0", 4)));
    first.stop();
}

// A port that does not open brings up the window's message box; until it is answered the
// window takes no input, and no call does anything either.
TEST(PanelBus, CallWhileTheMessageBoxWaitsIsBusy)
{
    RuntimeFolder runtime;
    ASSERT_FALSE(runtime.path().empty());
    test::VirtualDevice device(LANTERIX_DEVICE, {"--line", "9600"});
    ASSERT_FALSE(device.path().empty()) << "the device gave no terminal";
    RunningPanel panel(panelEnvironment("follow", runtime, device.path(), device.path()));
    ASSERT_TRUE(panel.waitForStart());

    // Answered at once, before the box it brings up; COM3 names nothing.
    ASSERT_EQ(callPanel("SetPort", {3}).type(), QDBusMessage::ReplyMessage);
    const QDBusMessage reply = callPanel("MovingLight");
    ASSERT_EQ(reply.type(), QDBusMessage::ErrorMessage);
    EXPECT_EQ(reply.errorName().toStdString(), "org.lanterix.Panel1.Error.Busy");
    EXPECT_EQ(reply.errorMessage().toStdString(), "the panel's message box waits for OK");
    EXPECT_TRUE(device.frames().empty()) << "the refused call sent a frame";
    panel.stop();
}

// A systemd session names its bus only by the socket in the runtime folder.
TEST(PanelBus, BusInTheRuntimeFolderIsFound)
{
    RuntimeFolder runtime;
    ASSERT_FALSE(runtime.path().empty());
    const std::string address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS").toStdString();
    const std::string prefix = "unix:path=";
    if (address.rfind(prefix, 0) != 0)
        GTEST_SKIP() << "the test's bus is not at a socket path: " << address;
    const std::string socket = address.substr(prefix.size(), address.find(',') - prefix.size());
    const std::string link = runtime.path() + "/bus";
    ASSERT_EQ(symlink(socket.c_str(), link.c_str()), 0);
    Environment environment = panelEnvironment("follow", runtime);
    environment.push_back({"DBUS_SESSION_BUS_ADDRESS", ""});
    {
        RunningPanel panel(environment);
        ASSERT_TRUE(panel.waitForStart());
        EXPECT_EQ(callPanel("SetAddress", {2}).type(), QDBusMessage::ReplyMessage);
        EXPECT_TRUE(panel.waitFor(windowLine("0,0,0,0,0,0,0,0", 2)));
        panel.stop();
    }
    unlink(link.c_str());
}

struct NoBusCase
{
    const char* name;
    Environment bus; // after the panel's own
};

void PrintTo(const NoBusCase& row, std::ostream* stream)
{
    *stream << row.name;
}

class WithoutBus : public ::testing::TestWithParam<NoBusCase>
{
protected:
    RuntimeFolder m_runtime;
};

TEST_P(WithoutBus, PanelRunsAsEverWithNoLine)
{
    ASSERT_FALSE(m_runtime.path().empty());
    Environment environment = panelEnvironment("follow;click Lauflicht;close", m_runtime);
    environment.insert(environment.end(), GetParam().bus.begin(), GetParam().bus.end());
    const test::ProcessResult run = test::runProcess({LANTERIX_PANEL}, environment);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("driver: done"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("double SENDBYTE 9"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Panel, WithoutBus,
    ::testing::Values(
        // No address, and the runtime folder holds no bus socket.
        NoBusCase{"AddressUnsetAndNoRuntimeBus", {{"DBUS_SESSION_BUS_ADDRESS", ""}}},
        NoBusCase{"AddressOfAGoneBus",
                  {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lanterix-bus"}}}),
    test::CaseName());

// The command line, where it finds no panel to drive.
struct NoPanelCase
{
    const char* name;
    Environment bus;
    std::string err;
};

void PrintTo(const NoPanelCase& row, std::ostream* stream)
{
    *stream << row.name;
}

class CommandLineWithoutPanel : public ::testing::TestWithParam<NoPanelCase>
{
protected:
    RuntimeFolder m_runtime;
};

TEST_P(CommandLineWithoutPanel, OneLineAndExitOne)
{
    ASSERT_FALSE(m_runtime.path().empty());
    test::PseudoTerminal com1;
    ASSERT_TRUE(com1.isOpen());
    test::OpenWatch watch(com1.slavePath());
    if (!watch.tellsOpens())
        GTEST_SKIP() << watch.reason();
    Environment environment{{"KORVEL_COM1", com1.slavePath()},
                            {"LD_LIBRARY_PATH", SANITIZED_LIBRARY_PATH},
                            {"XDG_RUNTIME_DIR", m_runtime.path()},
                            // A window would fail here: no display at all.
                            {"QT_QPA_PLATFORM", "xcb"},
                            {"DISPLAY", ""},
                            {"WAYLAND_DISPLAY", ""}};
    environment.insert(environment.end(), GetParam().bus.begin(), GetParam().bus.end());
    const test::ProcessResult run =
        test::runProcess({LANTERIX_PANEL, "--address", "5", "--moving-light"}, environment);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, GetParam().err);
    EXPECT_EQ(watch.opens(), 0) << "COM1 was opened";
}

INSTANTIATE_TEST_SUITE_P(
    Panel, CommandLineWithoutPanel,
    ::testing::Values(
        NoPanelCase{"NoPanelOnTheBus", {}, "lanterix: no panel is running on the session bus\n"},
        NoPanelCase{"NoBusAtAll",
                    {{"DBUS_SESSION_BUS_ADDRESS", ""}},
                    "lanterix: no session bus, so no panel to drive\n"},
        NoPanelCase{"NetworkBusIsNotUsed",
                    {{"DBUS_SESSION_BUS_ADDRESS", "tcp:host=127.0.0.1,port=1"}},
                    "lanterix: the session bus address names no local socket, so the panel is "
                    "not on it\n"}),
    test::CaseName());

// The command line against a real panel, the real library and two virtual devices.
class CommandLineOnAPanel : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_runtime.path().empty());
        ASSERT_FALSE(m_first.path().empty()) << "the first device gave no terminal";
        ASSERT_FALSE(m_second.path().empty()) << "the second device gave no terminal";
    }

    test::ProcessResult lanterix(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> command{LANTERIX_PANEL};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return test::runProcess(command, {{"LD_LIBRARY_PATH", SANITIZED_LIBRARY_PATH},
                                          {"XDG_RUNTIME_DIR", m_runtime.path()},
                                          {"QT_QPA_PLATFORM", "xcb"},
                                          {"DISPLAY", ""},
                                          {"WAYLAND_DISPLAY", ""},
                                          {"KORVEL_COM1", "/dev/lanterix-no-such-port"},
                                          {"KORVEL_COM2", "/dev/lanterix-no-such-port"}});
    }

    using Frame = std::vector<int>;
    // The frames that came since the last look, once the line is quiet.
    static std::vector<Frame> newFrames(test::VirtualDevice& device, std::size_t& seen)
    {
        std::vector<Frame> decoded;
        const std::vector<test::PrintedFrame> all = device.frames();
        for (std::size_t index = seen; index < all.size(); ++index)
            decoded.push_back({all[index].address, all[index].registerNumber, all[index].value});
        seen = all.size();
        return decoded;
    }

    RuntimeFolder m_runtime;
    test::VirtualDevice m_first{LANTERIX_DEVICE, {"--line", "9600"}};
    test::VirtualDevice m_second{LANTERIX_DEVICE, {"--line", "9600"}};
};

TEST_F(CommandLineOnAPanel, FramesAtTheDeviceAndTheState)
{
    RunningPanel panel(panelEnvironment("follow", m_runtime, m_first.path(), m_second.path()));
    ASSERT_TRUE(panel.waitForStart());

    std::size_t onFirst = 0;
    std::size_t onSecond = 0;
    test::ProcessResult run = lanterix({"--output", "255,200,150,100,60,30,10,0"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(newFrames(m_first, onFirst),
              (std::vector<Frame>{{1, 1, 255}, {1, 2, 200}, {1, 3, 150}, {1, 4, 100},
                                  {1, 5, 60}, {1, 6, 30}, {1, 7, 10}, {1, 8, 0}}));

    run = lanterix({"--address", "5", "--period", "40", "--moving-light"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(newFrames(m_first, onFirst), (std::vector<Frame>{{5, 9, 40}}));
    EXPECT_TRUE(panel.waitFor(windowLine("255,200,150,100,60,30,10,0", 5, 40)));

    run = lanterix({"--port", "2", "--moving-light", "--state"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(newFrames(m_second, onSecond), (std::vector<Frame>{{5, 9, 40}}));
    EXPECT_TRUE(newFrames(m_first, onFirst).empty());
    EXPECT_EQ(run.out, "port state: COM2: open\n"
                       "port: COM2\n"
                       "levels: 255,200,150,100,60,30,10,0\n"
                       "period: 40 ms\n"
                       "address: 5\n"
                       "random: off\n");

    run = lanterix({"--random", "on"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(panel.waitFor(windowLine("255,200,150,100,60,30,10,0", 5, 40, "running")));
    // Past the frames already seen, then the first random block, channel by channel.
    for (std::size_t index = 0; index < onSecond; ++index)
        ASSERT_TRUE(m_second.nextFrame(10s));
    for (int channel = 1; channel <= 8; ++channel) {
        const std::optional<test::PrintedFrame> frame = m_second.nextFrame(10s);
        ASSERT_TRUE(frame) << "no random frame for channel " << channel;
        EXPECT_EQ(frame->address, 1);
        EXPECT_EQ(frame->registerNumber, channel);
    }
    run = lanterix({"--random", "off"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(panel.waitFor(windowLine("255,200,150,100,60,30,10,0", 5, 40)));

    run = lanterix({"--period", "256"});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, "lanterix: the panel refused milliseconds: 10 to 255, not 256\n");
    panel.stop();
}

} // namespace
} // namespace lanterix

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "test_panel_bus.moc"
