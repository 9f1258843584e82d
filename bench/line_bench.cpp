// SPDX-License-Identifier: MIT
// line_bench: how the panel uses a 9600 baud line, measured end to end with the real Form1 and
// its event loop, its line thread, the real libKORVEL.so, and the virtual device's line reading
// at 9600 8N1.
//
// Principles of operation: the device's line runs on a thread of its own and stamps every
// byte with the time the line would have finished carrying it, on the same steady clock the
// panel's actions are planned on. A click's latency runs from its planned time, so a click
// that has to wait for a busy event loop counts that wait too. The scenarios:
//   saturated:   random at 10 ms, a moving-light or output click every 500 ms, then "random off";
//   unsaturated: random at 100 ms and at 255 ms, the period between blocks at the device;
//   stuck:       random at 10 ms and clicks while the line is stuck for 2 s (flow control held:
//                the terminal takes no byte), then closing the window on a line just stuck,
//                and once the line moves, frames from a new open of the port, as the next start
//                of the panel sends them: they count only where the device is in step;
//   baseline:    the saturated run again with a writer that hands each byte to the kernel at
//                once, to show what the library's bounded backlog buys.
//   open:        OPENCOM's time with 0, 500 and 2,000 extra idle processes on the machine, and
//                with 1,000 holding 100 descriptors each (100,000) and 500 each (500,000), on
//                a port that opens and on one that is busy; for the last two, the look through
//                every descriptor without its deadline, and how soon a stop ends it.
// The last line printed is one summary of key=value pairs.
#include "device_line.h"
#include "form1.h"
#include "form1_controls.h"
#include "frame_decoder.h"
#include "line_thread.h"
#include "open_cost.h"
#include "pseudo_terminal_line.h"
#include "serial_port.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <sys/utsname.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using lanterix::bench::DeviceLine;
using lanterix::bench::percentile;
using lanterix::device::Frame;

constexpr long baud = 9600;
constexpr double lineBytesPerSecond = baud / 10.0;

long long now()
{
    return lanterix::device::steadyNanoseconds();
}

double toMilliseconds(long long nanoseconds)
{
    return static_cast<double>(nanoseconds) / 1e6;
}

double cpuSeconds(clockid_t clock)
{
    timespec spent{};
    clock_gettime(clock, &spent);
    return static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9;
}

// Counts what the panel hands over, on its way to the real port.
class CountingPort final : public lanterix::SerialPort
{
public:
    explicit CountingPort(lanterix::SerialPort& inner) : m_inner(inner) {}
    long long sent = 0;

    std::int16_t OPENCOM(const std::string& settings) override { return m_inner.OPENCOM(settings); }
    void CLOSECOM() override { m_inner.CLOSECOM(); }
    void SENDBYTE(std::int16_t value) override
    {
        ++sent;
        m_inner.SENDBYTE(value);
    }
    void DTR(std::int16_t state) override { m_inner.DTR(state); }
    void TIMEINIT() override { m_inner.TIMEINIT(); }
    void TIMEOUTS(std::int16_t value) override { m_inner.TIMEOUTS(value); }

private:
    lanterix::SerialPort& m_inner;
};

// The baseline: every byte goes straight to the kernel, with nothing held back.
class UnpacedPort final : public lanterix::SerialPort
{
public:
    explicit UnpacedPort(std::string path) : m_path(std::move(path)) {}
    ~UnpacedPort() override { CLOSECOM(); }

    std::int16_t OPENCOM(const std::string&) override
    {
        CLOSECOM();
        m_fd = open(m_path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        termios options{};
        if (m_fd < 0 || tcgetattr(m_fd, &options) != 0)
            return 0;
        cfmakeraw(&options);
        cfsetspeed(&options, B9600);
        tcsetattr(m_fd, TCSANOW, &options);
        return 1;
    }
    void CLOSECOM() override
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }
    void SENDBYTE(std::int16_t value) override
    {
        const auto byte = static_cast<unsigned char>(value & 0xFF);
        while (m_fd >= 0 && write(m_fd, &byte, 1) < 0 && errno == EINTR) {
        }
    }
    void DTR(std::int16_t) override {}
    void TIMEINIT() override {}
    void TIMEOUTS(std::int16_t) override {}

private:
    std::string m_path;
    int m_fd = -1;
};

// Runs actions at planned offsets on the event loop, and measures how long input waits for it.
// A probe thread writes its clock into a pipe every two milliseconds, as input from the window
// system arrives on a socket; the loop reads it through a socket notifier. The longest any
// stamp waited is the loop's longest stall; the wait of every stamp is kept too.
class Plan
{
public:
    Plan() : m_start(now())
    {
        if (pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
            std::abort();
    }
    ~Plan()
    {
        close(m_pipe[0]);
        close(m_pipe[1]);
    }

    long long at(int milliseconds, std::function<void()> action)
    {
        const long long planned = m_start + milliseconds * 1'000'000LL;
        const int delay = static_cast<int>(std::max(0LL, (planned - now()) / 1'000'000LL));
        QTimer::singleShot(delay, Qt::PreciseTimer, &m_loop, std::move(action));
        return planned;
    }
    void run(int endMilliseconds)
    {
        at(endMilliseconds, [this] { m_loop.quit(); });
        QSocketNotifier input(m_pipe[0], QSocketNotifier::Read);
        QObject::connect(&input, &QSocketNotifier::activated, [this] {
            long long stamp = 0;
            while (read(m_pipe[0], &stamp, sizeof stamp) == sizeof stamp) {
                const long long waited = now() - stamp;
                m_longestWait = std::max(m_longestWait, waited);
                m_waits.push_back(toMilliseconds(waited));
            }
        });
        std::atomic<bool> done{false};
        std::thread probe([&] {
            while (!done) {
                const long long stamp = now();
                if (write(m_pipe[1], &stamp, sizeof stamp) < 0) {
                    // A full pipe means the loop is far behind; the stamps in it tell.
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        m_loop.exec();
        done = true;
        probe.join();
    }
    double stallMilliseconds() const { return toMilliseconds(m_longestWait); }
    const std::vector<double>& waitMilliseconds() const { return m_waits; }

private:
    long long m_start;
    long long m_longestWait = 0;
    std::vector<double> m_waits;
    int m_pipe[2] = {-1, -1};
    QEventLoop m_loop;
};

// A port that does not open brings up the modal "COM Interface Error", which nobody here would
// answer: the run ends, saying so, instead of hanging.
void loadOrEnd(lanterix::Form1& form)
{
    QTimer::singleShot(0, [] {
        if (QApplication::activeModalWidget() != nullptr) {
            std::fputs("line_bench: the port did not open; the library's line above says why\n",
                       stderr);
            std::_Exit(1);
        }
    });
    form.load();
}

void click(lanterix::Form1& form, const char* name)
{
    lanterix::requireControl<QAbstractButton>(form, name)->click();
}


struct SaturatedResult
{
    double utilisationPercent = 0;
    long long lostOrOutOfFrame = 0;
    double clickMedian = NAN;
    double clickP99 = NAN;
    double clickMax = NAN;
    int clicks = 0;
    int clicksSeen = 0;
    double offQuiet = NAN;
    double stall = 0;
    double waitP99 = NAN;
    double cpuPerSecond = 0;
};

struct PeriodResult
{
    int period = 0;
    int blocks = 0;
    double meanErrorPercent = NAN;
    double jitterP99 = NAN;
};

constexpr int outputLevelBase = 100; // output clicks send 101 to 108, to be found among random

// Finds the first frame at or after the planned click that the click sent.
long long findClick(const DeviceLine& device, long long planned, bool movingLight)
{
    const auto& frames = device.frames();
    for (std::size_t index = 0; index < frames.size(); ++index) {
        const long long first = device.toNanoseconds(frames[index].firstByteMilliseconds);
        if (first < planned)
            continue;
        if (movingLight && frames[index].registerNumber == 9)
            return first;
        if (!movingLight && index + 8 <= frames.size()) {
            bool match = true;
            for (int channel = 1; channel <= 8 && match; ++channel) {
                const Frame& frame = frames[index + static_cast<std::size_t>(channel - 1)];
                match = frame.address == 1 && frame.registerNumber == channel &&
                        frame.value == outputLevelBase + channel;
            }
            if (match)
                return first;
        }
    }
    return -1;
}

SaturatedResult runSaturated(lanterix::SerialPort* library, int seconds)
{
    SaturatedResult result;
    DeviceLine device;
    if (!device.isOpen())
        return result;
    setenv("KORVEL_COM1", device.path().c_str(), 1);
    UnpacedPort unpaced(device.path());
    CountingPort port(library != nullptr ? *library : static_cast<lanterix::SerialPort&>(unpaced));
    lanterix::LineThread line(port);
    lanterix::Form1 form(line);
    loadOrEnd(form);
    form.show();
    for (int index = 0; index < 8; ++index) {
        const std::string name = "Text1(" + std::to_string(index) + ")";
        lanterix::requireControl<QLineEdit>(form, QString::fromStdString(name))
            ->setText(QString::number(outputLevelBase + index + 1));
    }
    click(form, "Option1(4)");

    const double cpuBefore = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const long long wallBefore = now();
    Plan plan;
    plan.at(0, [&] { click(form, "Command7"); });
    struct Click
    {
        long long planned;
        bool movingLight;
    };
    std::vector<Click> clicks;
    for (int at = 250, index = 0; at < seconds * 1000; at += 500, ++index) {
        const bool movingLight = index % 2 == 0;
        clicks.push_back(
            {plan.at(at,
                     [&form, movingLight] { click(form, movingLight ? "Lauflicht" : "Ausgabe"); }),
             movingLight});
    }
    const long long off = plan.at(seconds * 1000, [&] { click(form, "Command8"); });
    plan.run(seconds * 1000 + 200);
    const double wall = static_cast<double>(now() - wallBefore) / 1e9;
    const double panelCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpuBefore;
    form.close();
    device.waitUntilQuiet(300'000'000LL, 60'000'000'000LL);
    device.stop();

    const auto& times = device.byteTimes();
    if (!times.empty()) {
        const long long first = times.front();
        const auto carried =
            std::count_if(times.begin(), times.end(), [&](long long at) { return at <= off; });
        // The first byte marks the start: the bytes after it filled the time up to "off".
        result.utilisationPercent = 100.0 * static_cast<double>(carried - 1) /
                                    (static_cast<double>(off - first) / 1e9 * lineBytesPerSecond);
        result.offQuiet = std::max(0.0, toMilliseconds(times.back() - off));
    }
    long long malformed = 0;
    for (const Frame& frame : device.frames())
        malformed += lanterix::device::isWellFormed(frame) ? 0 : 1;
    result.lostOrOutOfFrame = (port.sent - static_cast<long long>(times.size())) + malformed;
    std::vector<double> latencies;
    for (const Click& each : clicks) {
        const long long seen = findClick(device, each.planned, each.movingLight);
        if (seen >= 0)
            latencies.push_back(toMilliseconds(seen - each.planned));
    }
    result.clicks = static_cast<int>(clicks.size());
    result.clicksSeen = static_cast<int>(latencies.size());
    result.clickMedian = percentile(latencies, 0.5);
    result.clickP99 = percentile(latencies, 0.99);
    result.clickMax = percentile(latencies, 1.0);
    result.stall = plan.stallMilliseconds();
    result.waitP99 = percentile(plan.waitMilliseconds(), 0.99);
    // The window's thread alone: the line thread, the device line and the probe run on threads of
    // their own.
    result.cpuPerSecond = panelCpu / wall;
    return result;
}

PeriodResult runPeriod(lanterix::SerialPort& library, int period, int seconds)
{
    PeriodResult result;
    result.period = period;
    DeviceLine device;
    if (!device.isOpen())
        return result;
    setenv("KORVEL_COM1", device.path().c_str(), 1);
    lanterix::LineThread line(library);
    lanterix::Form1 form(line);
    loadOrEnd(form);
    form.show();
    lanterix::requireControl<QScrollBar>(form, "HScroll1")->setValue(period);
    Plan plan;
    plan.at(0, [&] { click(form, "Command7"); });
    plan.at(seconds * 1000, [&] { click(form, "Command8"); });
    plan.run(seconds * 1000 + 100);
    form.close();
    device.waitUntilQuiet(300'000'000LL, 10'000'000'000LL);
    device.stop();

    std::vector<double> starts;
    for (const Frame& frame : device.frames()) {
        if (frame.address == 1 && frame.registerNumber == 1)
            starts.push_back(frame.firstByteMilliseconds);
    }
    result.blocks = static_cast<int>(starts.size());
    if (starts.size() < 4)
        return result;
    // The first tick sets the new period only after its block, so the step from the first block
    // to the second runs a little long; the steady state starts with the second block.
    std::vector<double> deviations;
    double sum = 0;
    for (std::size_t index = 2; index < starts.size(); ++index) {
        const double interval = starts[index] - starts[index - 1];
        sum += interval;
        deviations.push_back(std::abs(interval - period));
    }
    const double mean = sum / static_cast<double>(deviations.size());
    result.meanErrorPercent = 100.0 * std::abs(mean - period) / period;
    result.jitterP99 = percentile(deviations, 0.99);
    return result;
}

// Holds the line as flow control held by the far end does: the terminal takes no byte until it
// is let go. It works through a descriptor of its own, opened for reading only before the panel
// opens the port, since the port is the library's alone once it is open.
class FlowControl
{
public:
    explicit FlowControl(const std::string& path)
        : m_fd(open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC))
    {
    }
    ~FlowControl()
    {
        if (m_fd >= 0) {
            hold(false);
            close(m_fd);
        }
    }
    FlowControl(const FlowControl&) = delete;
    FlowControl& operator=(const FlowControl&) = delete;

    bool hold(bool held) { return m_fd >= 0 && tcflow(m_fd, held ? TCOOFF : TCOON) == 0; }

private:
    int m_fd;
};

struct StuckResult
{
    bool held = false;
    double stall = NAN;
    double waitP99 = NAN;
    double closeMilliseconds = NAN;
    long long malformed = 0;
    int framesAfterClose = 0; // of framesSentAfterClose, decoded as sent
};

constexpr int stuckFrom = 500;
constexpr int stuckFor = 2000;
constexpr int framesSentAfterClose = 100;

StuckResult runStuck(lanterix::SerialPort& library)
{
    StuckResult result;
    DeviceLine device;
    if (!device.isOpen())
        return result;
    setenv("KORVEL_COM1", device.path().c_str(), 1);
    FlowControl flow(device.path());
    lanterix::LineThread line(library);
    lanterix::Form1 form(line);
    loadOrEnd(form);
    form.show();
    Plan plan;
    plan.at(0, [&] { click(form, "Command7"); });
    for (int at = 250, index = 0; at < stuckFrom + stuckFor + 500; at += 250, ++index)
        plan.at(at, [&form, index] { click(form, index % 2 == 0 ? "Lauflicht" : "Ausgabe"); });
    plan.at(stuckFrom, [&] { result.held = flow.hold(true); });
    plan.at(stuckFrom + stuckFor, [&] { flow.hold(false); });
    plan.run(stuckFrom + stuckFor + 500);
    result.stall = plan.stallMilliseconds();
    result.waitP99 = percentile(plan.waitMilliseconds(), 0.99);

    // The line sticks just before the window closes, with a block in hand that meets a whole
    // time-out.
    result.held = flow.hold(true) && result.held;
    click(form, "Ausgabe");
    const long long closing = now();
    form.close();
    result.closeMilliseconds = toMilliseconds(now() - closing);
    flow.hold(false);
    std::vector<Frame> expected;
    if (library.OPENCOM("COM1:9600,N,8,1") != 0) {
        for (int index = 0; index < framesSentAfterClose; ++index) {
            Frame frame;
            frame.address = 1;
            frame.registerNumber = static_cast<std::uint8_t>(1 + index % 8);
            frame.value = static_cast<std::uint8_t>(16 + index % 200);
            expected.push_back(frame);
            for (std::uint8_t byte : {frame.address, frame.registerNumber, frame.value})
                library.SENDBYTE(byte);
        }
        library.CLOSECOM();
    }
    device.waitUntilQuiet(300'000'000LL, 10'000'000'000LL);
    device.stop();
    const std::vector<Frame>& frames = device.frames();
    for (const Frame& frame : frames)
        result.malformed += lanterix::device::isWellFormed(frame) ? 0 : 1;
    // The frames of the new open are the last ones the device decoded.
    const std::size_t first = frames.size() > expected.size() ? frames.size() - expected.size() : 0;
    for (std::size_t index = 0; index < expected.size() && first + index < frames.size(); ++index) {
        const Frame& got = frames[first + index];
        result.framesAfterClose += got.address == expected[index].address &&
                                   got.registerNumber == expected[index].registerNumber &&
                                   got.value == expected[index].value;
    }
    return result;
}

std::string machine()
{
    std::string cpu = "unknown CPU";
    std::ifstream info("/proc/cpuinfo");
    for (std::string line; std::getline(info, line);) {
        if (line.rfind("model name", 0) == 0) {
            cpu = line.substr(line.find(':') + 2);
            break;
        }
    }
    utsname system{};
    uname(&system);
    return cpu + ", " + std::to_string(std::thread::hardware_concurrency()) + " cores, " +
           system.sysname + " " + system.release;
}

void usage(std::FILE* stream)
{
    std::fputs("usage: line_bench [--seconds N] [--opens N] [--few-processes] [--writer-look]\n"
               "  --seconds N       length of each scenario's run, 1 to 60 (default 5)\n"
               "  --opens N         OPENCOM's tries at each load of idle processes, 1 to 100\n"
               "                    (default 20)\n"
               "  --few-processes   the open's cost at small loads only, one of them with\n"
               "                    100,000 descriptors: a quick run that the figures still\n"
               "                    come out of, not the figures of the targets\n"
               "  --writer-look     only the look for another writer: 60 opens a row, each beside\n"
               "                    a writer started just before it, idle and under load, with\n"
               "                    extra descriptors and with the pids wrapped (a minute or two;\n"
               "                    run it under taskset -c 0,1 for a machine of two cores)\n",
               stream);
}

// A whole number from lowest to highest, or -1 where text is none.
long wholeNumber(const char* text, long lowest, long highest)
{
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && value >= lowest && value <= highest ? value : -1;
}

// The look for another writer, row by row.
int runWriterLook()
{
    lanterix::KorvelLibrary library;
    if (!library.isLoaded())
        return 1;
    std::vector<lanterix::bench::WriterLoad> loads;
    for (bool loaded : {false, true}) {
        loads.push_back({"no extra", 0, 4, false, loaded});
        loads.push_back({"1000 x 100 fd", 1000, 100, false, loaded});
        loads.push_back({"1000 x 500 fd", 1000, 500, false, loaded});
        // Below the usual hard limit of 20,000 descriptors a process.
        loads.push_back({"6 x 19,900 fd, wrapped", 6, 19'900, true, loaded});
        loads.push_back({"25 x 19,900 fd, wrapped", 25, 19'900, true, loaded});
    }
    const auto costs = lanterix::bench::measureWriterLook(library, loads, 60);
    std::printf("OPENCOM beside a writer started just before it (%s; ms)\n", machine().c_str());
    std::printf("| %-24s | %-6s | %-7s | %-6s | %-4s | %9s | %9s | %9s | %9s |\n", "extra", "load",
                "wrapped", "missed", "cut", "refused,m", "refused,x", "free, med", "free, max");
    for (const auto& cost : costs)
        std::printf("| %-24s | %-6s | %-7s | %2d/%-3d | %-4d | %9.2f | %9.2f | %9.2f | %9.2f |\n",
                    cost.load.name, cost.load.loaded ? "busy" : "idle",
                    !cost.load.wrapped ? "no" : cost.wrapped ? "yes" : "failed", cost.missed,
                    cost.opens, cost.cut, cost.median, cost.longest, cost.freeMedian,
                    cost.freeLongest);
    std::printf("target: no writer missed; a look cut short is said (cut: its lines)\n");
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    int seconds = 5;
    int opens = 20;
    std::vector<lanterix::bench::OpenLoad> loads = {
        {0, 4}, {500, 4}, {2000, 4}, {1000, 100}, {1000, 500}};
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        if (argument == "--seconds" && index + 1 < argc) {
            const long value = wholeNumber(argv[++index], 1, 60);
            if (value < 0) {
                std::fprintf(stderr, "line_bench: --seconds needs a whole number from 1 to 60\n");
                return 2;
            }
            seconds = static_cast<int>(value);
        } else if (argument == "--opens" && index + 1 < argc) {
            const long value = wholeNumber(argv[++index], 1, 100);
            if (value < 0) {
                std::fprintf(stderr, "line_bench: --opens needs a whole number from 1 to 100\n");
                return 2;
            }
            opens = static_cast<int>(value);
        } else if (argument == "--few-processes") {
            loads = {{0, 4}, {200, 4}, {100, 1000}};
        } else if (argument == "--writer-look") {
            return runWriterLook();
        } else if (argument == "--help") {
            usage(stdout);
            return 0;
        } else {
            usage(stderr);
            return 2;
        }
    }
    // Before the application's threads exist, so the idle processes are forked from one thread.
    std::vector<lanterix::bench::OpenCost> openCosts;
    {
        lanterix::KorvelLibrary library;
        if (!library.isLoaded())
            return 1;
        openCosts = lanterix::bench::measureOpenCost(library, loads, opens);
    }

    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QApplication::setApplicationName("Lanterix");

    lanterix::KorvelLibrary library;
    if (!library.isLoaded())
        return 1;

    std::printf("line_bench: %d s a scenario, 9600 baud 8N1 (960 bytes/s); %s\n", seconds,
                machine().c_str());
    const SaturatedResult paced = runSaturated(&library, seconds);
    const PeriodResult at100 = runPeriod(library, 100, seconds);
    const PeriodResult at255 = runPeriod(library, 255, seconds);
    const StuckResult stuck = runStuck(library);
    const SaturatedResult baseline = runSaturated(nullptr, seconds);

    auto row = [](const char* figure, const char* target, double value, double base) {
        if (std::isnan(base))
            std::printf("| %-34s | %-8s | %10.2f | %10s |\n", figure, target, value, "");
        else
            std::printf("| %-34s | %-8s | %10.2f | %10.2f |\n", figure, target, value, base);
    };
    auto heading = [](const char* value, const char* base) {
        std::printf("| %-34s | %-8s | %10s | %10s |\n", "figure", "target", value, base);
        std::printf("|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(10, '-').c_str(),
                    std::string(12, '-').c_str(), std::string(12, '-').c_str());
    };
    std::printf("\nSaturated: random at 10 ms, a click every 500 ms (%d of %d clicks seen; "
                "baseline %d of %d)\n",
                paced.clicksSeen, paced.clicks, baseline.clicksSeen, baseline.clicks);
    heading("libKORVEL", "unpaced");
    row("line utilisation, %", ">= 99.9", paced.utilisationPercent, baseline.utilisationPercent);
    row("bytes lost or out of frame", "0", static_cast<double>(paced.lostOrOutOfFrame),
        static_cast<double>(baseline.lostOrOutOfFrame));
    row("click to line, median, ms", "", paced.clickMedian, baseline.clickMedian);
    row("click to line, p99, ms", "<= 37.5", paced.clickP99, baseline.clickP99);
    row("click to line, max, ms", "", paced.clickMax, baseline.clickMax);
    row("random off until quiet, ms", "<= 30", paced.offQuiet, baseline.offQuiet);
    row("longest event-loop stall, ms", "<= 5", paced.stall, baseline.stall);
    row("event-loop wait of input, p99, ms", "", paced.waitP99, baseline.waitP99);
    row("window thread CPU, s per s", "", paced.cpuPerSecond, baseline.cpuPerSecond);
    std::printf("\nUnsaturated: period between random blocks at the device\n");
    heading("100 ms", "255 ms");
    row("blocks", "", at100.blocks, at255.blocks);
    row("mean period error, %", "<= 0.5", at100.meanErrorPercent, at255.meanErrorPercent);
    row("period jitter, p99, ms", "<= 2", at100.jitterP99, at255.jitterP99);
    std::printf("\nStuck: random at 10 ms and a click every 250 ms, the line stuck for %d ms%s\n",
                stuckFor, stuck.held ? "" : " (could not hold the line: figures void)");
    heading("libKORVEL", "");
    row("longest event-loop stall, ms", "<= 5", stuck.stall, NAN);
    row("event-loop wait of input, p99, ms", "", stuck.waitP99, NAN);
    row("closing on a stuck line, ms", "<= 350", stuck.closeMilliseconds, NAN);
    row("malformed frames at the device", "0", static_cast<double>(stuck.malformed), NAN);
    row("frames after the close, as sent", std::to_string(framesSentAfterClose).c_str(),
        static_cast<double>(stuck.framesAfterClose), NAN);

    std::printf("\nOPENCOM against extra idle processes (%d opens each; ms)\n", opens);
    std::printf("| %-16s | %-12s | %-10s | %10s | %10s | %10s | %10s | %10s | %10s |\n",
                "extra processes", "descriptors", "in /proc", "open, med", "open, max", "busy, med",
                "busy, max", "whole look", "stopped in");
    std::printf("|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n", std::string(18, '-').c_str(),
                std::string(14, '-').c_str(), std::string(12, '-').c_str(),
                std::string(12, '-').c_str(), std::string(12, '-').c_str(),
                std::string(12, '-').c_str(), std::string(12, '-').c_str(),
                std::string(12, '-').c_str(), std::string(12, '-').c_str());
    for (const auto& cost : openCosts) {
        std::printf("| %-16d | %-12ld | %-10d | %10.2f | %10.2f | %10.2f | %10.2f |",
                    cost.extraProcesses, cost.extraDescriptors, cost.processes, cost.openMedian,
                    cost.openMax, cost.busyMedian, cost.busyMax);
        if (cost.wholeLook >= 0)
            std::printf(" %10.1f | %10.2f |\n", cost.wholeLook, cost.stoppedAfter);
        else
            std::printf(" %10s | %10s |\n", "", "");
    }
    std::printf("targets: at most 5 ms with 500 extra processes, at most 20 ms with 2000; at most "
                "50 ms with 100,000 extra descriptors and 100 ms with 500,000 (on 2 cores); a "
                "stop ends the look within 5 ms\n");

    std::printf("\nutilisation_pct=%.2f click_p99_ms=%.2f off_quiet_ms=%.2f period_err_pct=%.3f "
                "jitter_p99_ms=%.2f stall_max_ms=%.2f stuck_stall_max_ms=%.2f "
                "stuck_close_ms=%.2f stuck_malformed=%lld stuck_frames_after_close=%d "
                "baseline_click_p99_ms=%.2f",
                paced.utilisationPercent, paced.clickP99, paced.offQuiet,
                std::max(at100.meanErrorPercent, at255.meanErrorPercent),
                std::max(at100.jitterP99, at255.jitterP99), paced.stall, stuck.stall,
                stuck.closeMilliseconds, stuck.malformed, stuck.framesAfterClose,
                baseline.clickP99);
    for (const auto& cost : openCosts) {
        // Rows of few descriptors by their processes, the others by their descriptors.
        const std::string key = cost.extraDescriptors >= 100'000
                                    ? std::to_string(cost.extraDescriptors) + "fd"
                                    : std::to_string(cost.extraProcesses);
        std::printf(" open_med_ms_%s=%.2f open_max_ms_%s=%.2f busy_med_ms_%s=%.2f "
                    "busy_max_ms_%s=%.2f",
                    key.c_str(), cost.openMedian, key.c_str(), cost.openMax, key.c_str(),
                    cost.busyMedian, key.c_str(), cost.busyMax);
        if (cost.wholeLook >= 0)
            std::printf(" whole_look_ms_%s=%.1f stopped_ms_%s=%.2f", key.c_str(), cost.wholeLook,
                        key.c_str(), cost.stoppedAfter);
    }
    std::printf("\n");
    return 0;
}
