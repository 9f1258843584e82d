// SPDX-License-Identifier: MIT
// bus_bench: what the panel's session-bus object costs and how fast its calls reach the line.
// Run it under a session bus of its own: dbus-run-session -- build-release/bus_bench.
//
// Principles of operation:
//   latency: the real Form1 with the real libKORVEL.so, offered on the bus, its line at the
//            far end read at 9600 8N1 (device_line.h); random runs at 10 ms, so the line is
//            saturated. Every 250 ms, by turns, a client thread calls Output on its own
//            connection, and the window's thread clicks "output"; both send the levels 101 to
//            108, to be found among the random blocks. A call's latency runs from the moment
//            it is sent, a click's from its planned time, to the first byte of its block at the
//            device.
//   start:   the real panel program, with the recording library, from its start to the window's
//            first report (the panel driver's "follow", the first thing its event loop does,
//            after the name is taken), and its resident memory then; with the bus and without.
//   idle:    the real panel's processor time over an idle stretch, all its threads as the
//            scheduler counts them, with the bus and without.
// The last line printed is one summary of key=value pairs.
#include "device_line.h"
#include "form1.h"
#include "form1_controls.h"
#include "line_thread.h"
#include "panel_bus.h"
#include "serial_port.h"
#include "session_bus.h"
#include "support/process.h"
#include "thread_counters.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QEventLoop>
#include <QLineEdit>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using lanterix::bench::DeviceLine;
using lanterix::bench::percentile;
using lanterix::bench::steadyNow;

constexpr int levelBase = 100; // the levels 101 to 108
constexpr long long stepNanoseconds = 250'000'000LL;

double milliseconds(long long nanoseconds)
{
    return static_cast<double>(nanoseconds) / 1e6;
}

// A step's offset within the 25 ms a random block takes on the line: 250 ms is ten blocks, so
// without it every call and click would find the line at the same moment of a block.
long long phase(int step)
{
    return (step * 37 % 100) * 250'000LL;
}

// The first byte of the first output block at or after from.
long long findOutput(const DeviceLine& device, long long from)
{
    const auto& frames = device.frames();
    for (std::size_t index = 0; index + 8 <= frames.size(); ++index) {
        const long long first = device.toNanoseconds(frames[index].firstByteMilliseconds);
        if (first < from)
            continue;
        bool match = true;
        for (int channel = 1; channel <= 8 && match; ++channel) {
            const auto& frame = frames[index + static_cast<std::size_t>(channel - 1)];
            match = frame.address == 1 && frame.registerNumber == channel &&
                    frame.value == levelBase + channel;
        }
        if (match)
            return first;
    }
    return -1;
}

struct Latencies
{
    std::vector<double> calls;
    std::vector<double> clicks;
    int callsMade = 0;
    int clicksMade = 0;
};

Latencies runLatency(lanterix::KorvelLibrary& library, const QString& address, int seconds)
{
    Latencies result;
    DeviceLine device;
    if (!device.isOpen())
        return result;
    setenv("KORVEL_COM1", device.path().c_str(), 1);
    lanterix::LineThread line(library);
    lanterix::Form1 form(line, &library);
    form.load();
    form.show();
    const std::unique_ptr<lanterix::PanelBus> panelBus = lanterix::PanelBus::offer(form);
    if (!panelBus) {
        std::fputs("bus_bench: the panel could not take its name on the bus\n", stderr);
        std::exit(1);
    }
    QStringList levels;
    for (int channel = 1; channel <= 8; ++channel)
        levels << QString::number(levelBase + channel);
    for (int index = 0; index < 8; ++index)
        lanterix::requireControl<QLineEdit>(form, QString("Text1(%1)").arg(index))
            ->setText(levels[index]);
    lanterix::requireControl<QAbstractButton>(form, "Command7")->click();

    const long long start = steadyNow() + stepNanoseconds;
    const int steps = seconds * 4;
    std::vector<long long> callTimes;
    std::vector<long long> clickTimes;
    std::mutex timesMutex;
    // The client: calls at the odd steps, on a connection and a thread of its own.
    std::thread client([&] {
        auto connection = lanterix::bus::connectToSessionBus(address, "bus-bench-client");
        if (!connection)
            return;
        for (int step = 1; step < steps; step += 2) {
            const long long planned = start + step * stepNanoseconds + phase(step);
            std::this_thread::sleep_for(std::chrono::nanoseconds(planned - steadyNow()));
            QDBusMessage call = QDBusMessage::createMethodCall(
                "org.lanterix.Lanterix", "/org/lanterix/Lanterix", "org.lanterix.Panel1", "Output");
            call << levels;
            const long long sent = steadyNow();
            const QDBusMessage reply = connection->call(call, QDBus::Block, 10'000);
            if (reply.type() == QDBusMessage::ReplyMessage) {
                std::lock_guard lock(timesMutex);
                callTimes.push_back(sent);
            }
        }
        QDBusConnection::disconnectFromBus("bus-bench-client");
    });
    // The clicks, at the even steps, on the window's event loop.
    QEventLoop loop;
    for (int step = 0; step < steps; step += 2) {
        const long long planned = start + step * stepNanoseconds + phase(step);
        const int delay = static_cast<int>((planned - steadyNow()) / 1'000'000LL);
        QTimer::singleShot(std::max(0, delay), Qt::PreciseTimer, &loop, [&, planned] {
            lanterix::requireControl<QAbstractButton>(form, "Ausgabe")->click();
            clickTimes.push_back(planned);
        });
    }
    QTimer::singleShot(static_cast<int>(milliseconds(start - steadyNow())) + seconds * 1000 + 300,
                       &loop, &QEventLoop::quit);
    loop.exec();
    client.join();
    lanterix::requireControl<QAbstractButton>(form, "Command8")->click();
    form.close();
    device.waitUntilQuiet(300'000'000LL, 30'000'000'000LL);
    device.stop();

    for (const long long sent : callTimes) {
        if (const long long seen = findOutput(device, sent); seen >= 0)
            result.calls.push_back(milliseconds(seen - sent));
    }
    for (const long long planned : clickTimes) {
        if (const long long seen = findOutput(device, planned); seen >= 0)
            result.clicks.push_back(milliseconds(seen - planned));
    }
    result.callsMade = static_cast<int>(callTimes.size());
    result.clicksMade = static_cast<int>(clickTimes.size());
    return result;
}

struct PanelProgram
{
    std::string panel;
    std::string driver;
    std::string recording;
    std::string runtime; // an empty XDG_RUNTIME_DIR of the bench's own
};

std::vector<std::pair<std::string, std::string>> panelEnvironment(const PanelProgram& program,
                                                                  bool withBus)
{
    std::vector<std::pair<std::string, std::string>> environment{
        {"QT_QPA_PLATFORM", "offscreen"},
        {"LD_PRELOAD", program.driver},
        {"LD_LIBRARY_PATH", program.recording},
        {"LANTERIX_DRIVER_SCRIPT", "follow"},
        {"XDG_RUNTIME_DIR", program.runtime}};
    if (!withBus)
        environment.push_back({"DBUS_SESSION_BUS_ADDRESS", ""});
    return environment;
}

long long processField(int pid, const char* field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0)
            return std::atoll(line.c_str() + std::string(field).size());
    }
    return -1;
}

// The time each thread of a process has run, in nanoseconds, as the scheduler counts it: finer
// than the clock ticks of /proc/PID/stat.
std::map<std::string, long long> threadRunNanoseconds(int pid)
{
    std::map<std::string, long long> threads;
    for (const auto& [id, thread] : lanterix::bench::threadCounters(pid))
        threads[id] = thread.runNanoseconds;
    return threads;
}

// What the threads ran between two looks: one that began in between counts whole; one that
// ended in between (Qt's pool lets an idle one go after 30 s) is left out.
double ranBetween(const std::map<std::string, long long>& before,
                  const std::map<std::string, long long>& after)
{
    long long ran = 0;
    for (const auto& [thread, nanoseconds] : after) {
        const auto earlier = before.find(thread);
        ran += nanoseconds - (earlier != before.end() ? earlier->second : 0);
    }
    return milliseconds(ran);
}

bool waitForWindow(lanterix::test::ChildProcess& panel)
{
    while (const auto line = panel.readLine(std::chrono::seconds(20))) {
        if (line->rfind("driver: window", 0) == 0)
            return true;
    }
    return false;
}

struct Start
{
    double medianMilliseconds = NAN;
    double maxMilliseconds = NAN;
    double rssKib = NAN;
};

Start runStart(const PanelProgram& program, bool withBus, int rounds)
{
    std::vector<double> times;
    std::vector<double> rss;
    for (int round = 0; round < rounds; ++round) {
        const long long begun = steadyNow();
        lanterix::test::ChildProcess panel({program.panel}, panelEnvironment(program, withBus));
        if (!waitForWindow(panel))
            continue;
        times.push_back(milliseconds(steadyNow() - begun));
        rss.push_back(static_cast<double>(processField(panel.pid(), "VmRSS:")));
        panel.stop();
    }
    return {percentile(times, 0.5), percentile(times, 1.0), percentile(rss, 0.5)};
}

double runIdle(const PanelProgram& program, bool withBus, int seconds)
{
    lanterix::test::ChildProcess panel({program.panel}, panelEnvironment(program, withBus));
    if (!waitForWindow(panel))
        return NAN;
    // Past the start's own settling: the first second is not idle.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto before = threadRunNanoseconds(panel.pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto after = threadRunNanoseconds(panel.pid());
    panel.stop();
    return ranBetween(before, after);
}

// The build folder's own files, by absolute paths: the panel takes no relative library folder.
std::string besideThis(const std::string& relative)
{
    char self[4096] = {};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string folder(self, length > 0 ? static_cast<std::size_t>(length) : 0);
    return folder.substr(0, folder.rfind('/') + 1) + relative;
}

} // namespace

int main(int argc, char* argv[])
{
    int seconds = 30;
    int idleSeconds = 60;
    int rounds = 20;
    for (int index = 1; index + 1 < argc; index += 2) {
        const std::string option = argv[index];
        const int value = std::atoi(argv[index + 1]);
        if (option == "--seconds")
            seconds = std::max(1, value);
        else if (option == "--idle-seconds")
            idleSeconds = std::max(1, value);
        else if (option == "--rounds")
            rounds = std::max(1, value);
    }
    const lanterix::bus::SessionBusAddress address = lanterix::bus::sessionBusAddress();
    if (address.address.isEmpty()) {
        std::fputs("bus_bench: no session bus; run it as dbus-run-session -- bus_bench\n", stderr);
        return 1;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    char runtime[] = "/tmp/bus-bench.XXXXXX";
    if (mkdtemp(runtime) == nullptr || chmod(runtime, 0700) != 0)
        return 1;
    const PanelProgram program{besideThis("lanterix"),
                               besideThis("tests/libpanel_driver.so"),
                               besideThis("tests/doubles/recording"), runtime};

    Latencies latencies;
    {
        QApplication application(argc, argv);
        QApplication::setApplicationName("Lanterix");
        lanterix::KorvelLibrary library;
        if (!library.isLoaded())
            return 1;
        latencies = runLatency(library, address.address, seconds);
    }
    const Start withBus = runStart(program, true, rounds);
    const Start withoutBus = runStart(program, false, rounds);
    const double idleWithBus = runIdle(program, true, idleSeconds);
    const double idleWithoutBus = runIdle(program, false, idleSeconds);
    rmdir(runtime);

    std::printf("bus_bench: random at 10 ms, an Output call and an output click by turns every "
                "250 ms for %d s (%zu of %d calls, %zu of %d clicks seen at the device)\n",
                seconds, latencies.calls.size(), latencies.callsMade, latencies.clicks.size(),
                latencies.clicksMade);
    std::printf("| %-32s | %10s | %10s |\n", "to the first byte at the device", "call", "click");
    std::printf("| %-32s | %10.2f | %10.2f |\n", "median ms", percentile(latencies.calls, 0.5),
                percentile(latencies.clicks, 0.5));
    std::printf("| %-32s | %10.2f | %10.2f |\n", "p99 ms (goal 37.5)",
                percentile(latencies.calls, 0.99), percentile(latencies.clicks, 0.99));
    std::printf("| %-32s | %10.2f | %10.2f |\n", "max ms", percentile(latencies.calls, 1.0),
                percentile(latencies.clicks, 1.0));
    std::printf("\nThe panel's start to its window, %d starts each, and its memory then\n", rounds);
    std::printf("| %-32s | %10s | %10s |\n", "", "with bus", "without");
    std::printf("| %-32s | %10.1f | %10.1f |\n", "median ms to window", withBus.medianMilliseconds,
                withoutBus.medianMilliseconds);
    std::printf("| %-32s | %10.1f | %10.1f |\n", "max ms to window", withBus.maxMilliseconds,
                withoutBus.maxMilliseconds);
    std::printf("| %-32s | %10.0f | %10.0f |\n", "RSS KiB", withBus.rssKib, withoutBus.rssKib);
    std::printf("\nIdle for %d s: processor time, ms (goal 0)\n", idleSeconds);
    std::printf("| %-32s | %10.2f | %10.2f |\n", "cpu ms", idleWithBus, idleWithoutBus);
    std::printf("\ncall_median_ms=%.2f call_p99_ms=%.2f click_median_ms=%.2f click_p99_ms=%.2f "
                "start_ms_bus=%.1f start_ms_nobus=%.1f rss_kib_bus=%.0f rss_kib_nobus=%.0f "
                "idle_cpu_ms_bus=%.2f idle_cpu_ms_nobus=%.2f\n",
                percentile(latencies.calls, 0.5), percentile(latencies.calls, 0.99),
                percentile(latencies.clicks, 0.5), percentile(latencies.clicks, 0.99),
                withBus.medianMilliseconds, withoutBus.medianMilliseconds, withBus.rssKib,
                withoutBus.rssKib, idleWithBus, idleWithoutBus);
    return 0;
}
