// SPDX-License-Identifier: MIT
// port_state_bench: how soon the window's title follows the library's port, and what the panel
// costs while it waits for an adapter.
//
// Principles of operation: the real Form1, its line thread and the real libKORVEL.so run in this
// process, as main() makes them, with the library's stderr led through a pipe whose reader stamps
// each line as it arrives; the window's title is stamped as it changes. A round's figure runs
// from the library's line to the title. The rounds:
//   gone:  the umockdev adapter unplugged: "the device went away" to the waiting title;
//   back:  the same adapter plugged in again: "is back" to "Lanterix";
//   stuck: random at 10 ms on a pseudo-terminal whose flow control is then held: "the line has
//          taken nothing" to the stuck title (and, released, "moves again" to "Lanterix").
// Then the real panel program runs in a process of its own on the same test bed, its adapter is
// unplugged, and its CPU time and context switches are read from /proc over the wait: a panel
// that polls, or a timer that runs while it waits, shows in both. Runs under umockdev's preload
// (it starts itself again under it); QT_QPA_PLATFORM=offscreen is its default.
#include "form1.h"
#include "form1_controls.h"
#include "line_thread.h"
#include "serial_port.h"
#include "support/fake_usb_adapter.h"
#include "support/pseudo_terminal.h"
#include "support/umockdev_preload.h"
#include "thread_counters.h"

#include <QAbstractButton>
#include <QApplication>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using lanterix::test::FakeUsbAdapter;
using lanterix::test::PseudoTerminal;
using lanterix::test::UsbIdentity;

const UsbIdentity adapterA{"A10ABCDE", "1-2"};

// The title of a port in trouble: what it shows, then the program.
QString titled(const char* words)
{
    return QString::fromUtf8(words) + QString::fromUtf8(" \u2014 Lanterix");
}

struct StampedLine
{
    Clock::time_point at;
    std::string text;
};

// The library's stderr, line by line, each stamped when it arrives; passed on to the real one.
class StderrStamps
{
public:
    StderrStamps()
    {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            std::abort();
        m_original = dup(STDERR_FILENO);
        dup2(ends[1], STDERR_FILENO);
        close(ends[1]);
        m_reader = std::thread([this, readEnd = ends[0]] { read(readEnd); });
    }
    ~StderrStamps()
    {
        dup2(m_original, STDERR_FILENO); // the pipe's last writer goes: the reader ends
        m_reader.join();
        close(m_original);
    }

    // How many lines so far hold piece.
    std::size_t countWith(const std::string& piece)
    {
        std::lock_guard lock(m_mutex);
        return static_cast<std::size_t>(
            std::count_if(m_lines.begin(), m_lines.end(), [&](const StampedLine& line) {
                return line.text.find(piece) != std::string::npos;
            }));
    }

    // When the line after the first seen of those holding piece arrived; waits for it up to 2 s.
    bool arrivalAfter(const std::string& piece, std::size_t seen, Clock::time_point& at)
    {
        const auto deadline = Clock::now() + std::chrono::seconds(2);
        while (countWith(piece) <= seen) {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::lock_guard lock(m_mutex);
        std::size_t index = 0;
        for (const StampedLine& line : m_lines) {
            if (line.text.find(piece) != std::string::npos && index++ == seen) {
                at = line.at;
                return true;
            }
        }
        return false;
    }

private:
    void read(int descriptor)
    {
        std::string pending;
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(descriptor, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            const auto at = Clock::now();
            (void)!write(m_original, buffer, static_cast<std::size_t>(got));
            pending.append(buffer, static_cast<std::size_t>(got));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                std::lock_guard lock(m_mutex);
                m_lines.push_back({at, pending.substr(0, end)});
                pending.erase(0, end + 1);
            }
        }
        close(descriptor);
    }

    int m_original = -1;
    std::mutex m_mutex;
    std::vector<StampedLine> m_lines;
    std::thread m_reader;
};

// The panel as main() makes it, with its title stamped at each change.
struct Panel
{
    Panel() : line(library), form(line, &library)
    {
        QObject::connect(&form, &QWidget::windowTitleChanged, &form,
                         [this] { titledAt = Clock::now(); });
        form.load();
        form.show();
    }
    ~Panel() { form.close(); }

    // Turns the event loop until the title reads title; false when it does not within 5 s.
    bool waitForTitle(const QString& title)
    {
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (form.windowTitle() != title) {
            if (Clock::now() > deadline)
                return false;
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        }
        return true;
    }

    lanterix::KorvelLibrary library;
    lanterix::LineThread line;
    lanterix::Form1 form;
    Clock::time_point titledAt;
};

void click(lanterix::Form1& form, const char* name)
{
    lanterix::requireControl<QAbstractButton>(form, name)->click();
}

struct Figures
{
    std::vector<double> milliseconds;
    int failed = 0;

    // A round's figure: from the first line holding piece after the seen ones to the title.
    void add(StderrStamps& stamps, const Panel& panel, const char* piece, std::size_t seen)
    {
        Clock::time_point said;
        if (!stamps.arrivalAfter(piece, seen, said)) {
            ++failed;
            return;
        }
        milliseconds.push_back(
            std::chrono::duration<double, std::milli>(panel.titledAt - said).count());
    }

    std::string summary(const char* name) const
    {
        std::vector<double> sorted = milliseconds;
        std::sort(sorted.begin(), sorted.end());
        char text[256];
        if (sorted.empty()) {
            std::snprintf(text, sizeof text, "%s: no round succeeded (%d failed)", name, failed);
            return text;
        }
        const std::size_t count = sorted.size();
        const double median =
            count % 2 == 1 ? sorted[count / 2] : (sorted[count / 2 - 1] + sorted[count / 2]) / 2;
        std::snprintf(text, sizeof text, "%s: %zu rounds, median %.2f ms, max %.2f ms, %d failed",
                      name, count, median, sorted.back(), failed);
        return text;
    }
};

void pause(int milliseconds)
{
    const auto until = Clock::now() + std::chrono::milliseconds(milliseconds);
    while (Clock::now() < until)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
}

void replugRounds(StderrStamps& stamps, int rounds, int pauseMilliseconds, Figures& gone,
                  Figures& back)
{
    FakeUsbAdapter adapter;
    if (!adapter.ready() || !adapter.plug(adapterA)) {
        std::printf("no umockdev test bed: no gone and back rounds\n");
        return;
    }
    setenv("KORVEL_COM1", "/dev/ttyUSB0", 1);
    Panel panel;
    for (int round = 0; round < rounds; ++round) {
        pause(pauseMilliseconds);
        // The test bed's files change on a thread of their own, as udev's would: the window's
        // thread is free to answer at once.
        std::size_t seen = stamps.countWith("the device went away");
        std::thread unplugging([&] { adapter.unplug(); });
        const bool waiting = panel.waitForTitle(titled("COM1 unplugged, waiting"));
        unplugging.join();
        if (waiting)
            gone.add(stamps, panel, "the device went away", seen);
        else
            ++gone.failed;
        pause(pauseMilliseconds);
        seen = stamps.countWith("is back");
        bool plugged = false;
        std::thread plugging([&] { plugged = adapter.plug(adapterA); });
        const bool open = panel.waitForTitle("Lanterix");
        plugging.join();
        if (plugged && open)
            back.add(stamps, panel, "is back", seen);
        else
            ++back.failed;
    }
    pause(pauseMilliseconds); // a screen reader speaks the last change before the window goes
}

void stuckRounds(StderrStamps& stamps, int rounds, int pauseMilliseconds, Figures& stuck,
                 Figures& moving)
{
    PseudoTerminal terminal;
    setenv("KORVEL_COM1", terminal.slavePath().c_str(), 1);
    Panel panel;
    click(panel.form, "Command7");
    for (int round = 0; round < rounds; ++round) {
        pause(pauseMilliseconds);
        terminal.drain();
        std::size_t seen = stamps.countWith("the line has taken nothing");
        tcflow(terminal.slave(), TCOOFF);
        if (panel.waitForTitle(titled("COM1 line stuck")))
            stuck.add(stamps, panel, "the line has taken nothing", seen);
        else
            ++stuck.failed;
        pause(pauseMilliseconds);
        seen = stamps.countWith("the line moves again");
        tcflow(terminal.slave(), TCOON);
        if (panel.waitForTitle("Lanterix"))
            moving.add(stamps, panel, "the line moves again", seen);
        else
            ++moving.failed;
    }
    pause(pauseMilliseconds);
    click(panel.form, "Command8");
}

struct ThreadUsage
{
    std::string name;
    double cpuSeconds = 0;
    long long switches = 0;
};

// Of every thread of process pid, by thread id.
std::map<std::string, ThreadUsage> usageOf(pid_t pid)
{
    std::map<std::string, ThreadUsage> usage;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (const auto& [id, thread] : lanterix::bench::threadCounters(pid))
        usage[id] = {thread.name, static_cast<double>(thread.ticks) / tick,
                     thread.voluntarySwitches + thread.involuntarySwitches};
    return usage;
}

// The real panel in a process of its own, on the same test bed: its CPU while it waits.
std::string waitingCost(const char* panelPath, int seconds)
{
    FakeUsbAdapter adapter;
    if (!adapter.ready() || !adapter.plug(adapterA))
        return "waiting: no umockdev test bed";
    int ends[2];
    if (pipe(ends) != 0)
        return "waiting: no pipe";
    const pid_t child = fork();
    if (child == 0) {
        dup2(ends[1], STDERR_FILENO);
        close(ends[0]);
        close(ends[1]);
        setenv("KORVEL_COM1", "/dev/ttyUSB0", 1);
        // The panel as a desktop starts it: no signal blocked that this process had blocked.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execl(panelPath, panelPath, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(ends[1]);
    // The panel has the port once it is idle; then the adapter goes.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    adapter.unplug();
    std::string said;
    char buffer[4096];
    while (said.find("went away") == std::string::npos) {
        const ssize_t got = read(ends[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        said.append(buffer, static_cast<std::size_t>(got));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the tries after the change
    const auto before = usageOf(child);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto after = usageOf(child);
    double cpuSeconds = 0;
    long long switches = 0;
    std::string threads;
    for (const auto& [id, thread] : after) {
        const auto earlier = before.find(id);
        if (earlier == before.end())
            continue;
        const double cpu = thread.cpuSeconds - earlier->second.cpuSeconds;
        const long long woken = thread.switches - earlier->second.switches;
        cpuSeconds += cpu;
        switches += woken;
        threads += "\n    " + thread.name + ": CPU " + std::to_string(cpu) + " s, " +
                   std::to_string(woken) + " context switches";
    }
    adapter.plug(adapterA);
    while (said.find("is back") == std::string::npos) {
        const ssize_t got = read(ends[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        said.append(buffer, static_cast<std::size_t>(got));
    }
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    close(ends[0]);
    char text[256];
    std::snprintf(text, sizeof text,
                  "waiting %d s for the adapter: panel CPU %.3f s, %lld context switches, "
                  "came back: %s",
                  seconds, cpuSeconds, switches,
                  said.find("is back") != std::string::npos ? "yes" : "no");
    return text + threads;
}

void usage(FILE* stream)
{
    std::fputs("usage: port_state_bench [--rounds N] [--pause MS] [--wait-seconds S] [--panel "
               "PATH]\n",
               stream);
}

} // namespace

int main(int argc, char* argv[])
{
    lanterix::test::runUnderUmockdev(argv);
    int rounds = 10;
    int pauseMilliseconds = 200;
    int waitSeconds = 60;
    std::string panelPath;
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        if (index + 1 < argc && argument == "--rounds")
            rounds = std::atoi(argv[++index]);
        else if (index + 1 < argc && argument == "--pause")
            pauseMilliseconds = std::atoi(argv[++index]);
        else if (index + 1 < argc && argument == "--wait-seconds")
            waitSeconds = std::atoi(argv[++index]);
        else if (index + 1 < argc && argument == "--panel")
            panelPath = argv[++index];
        else {
            usage(argument == "--help" ? stdout : stderr);
            return argument == "--help" ? 0 : 2;
        }
    }
    if (panelPath.empty()) {
        char self[4096] = {};
        if (readlink("/proc/self/exe", self, sizeof self - 1) > 0)
            panelPath = std::string(self).substr(0, std::string(self).rfind('/') + 1) + "lanterix";
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    Figures gone;
    Figures back;
    Figures stuck;
    Figures moving;
    {
        QApplication application(argc, argv);
        StderrStamps stamps;
        replugRounds(stamps, rounds, pauseMilliseconds, gone, back);
        stuckRounds(stamps, rounds, pauseMilliseconds, stuck, moving);
    }
    std::fflush(stdout);
    std::printf("from the library's line to the title:\n  %s\n  %s\n  %s\n  %s\n",
                gone.summary("gone").c_str(), back.summary("back").c_str(),
                stuck.summary("stuck").c_str(), moving.summary("moving again").c_str());
    if (waitSeconds > 0)
        std::printf("%s\n", waitingCost(panelPath.c_str(), waitSeconds).c_str());
    return gone.failed + back.failed + stuck.failed + moving.failed == 0 ? 0 : 1;
}
