// SPDX-License-Identifier: MIT
// The library's six operations on a real kernel's serial drivers, inside the emulated machine:
// each job opens a port as the panel does, works it, and writes what the guest side saw.
//
// Principles of operation: the host sees the bytes, timestamped where they leave the machine;
// this program sees the kernel's side of the same port: its settings and modem lines through a
// second descriptor (root may open a port that TIOCEXCL holds), the library's own descriptors in
// /proc/self/fd, and the library's stderr, caught in a file for the length of each job. It writes
// each fact as one "@@result KEY VALUE" line on stdout and judges nothing: the host-side runner
// holds every bound. Where a job needs the host to act (plug an adapter in), it writes
// "@@wait WHAT" and reads one line from stdin once the host has done it.
//
// Jobs (the device is named; the library gets it as KORVEL_COM1):
//   line DEVICE          settings, DTR and a 240-byte burst
//   pace DEVICE SECONDS  counted frames as fast as the library takes them
//   stall DEVICE         counted frames while another descriptor stops the line for 2 s
//   unplug DEVICE        level frames until the adapter goes away, then its return
//   unplugs DEVICE COUNT  COUNT times: frames as fast as the library takes them until the
//                        adapter goes away, each SENDBYTE timed, then its return, with the
//                        kernel's own account of each disconnect
//   racingunplugs DEVICE COUNT BAUD  the same at BAUD, the sender at a real-time priority
//   closereopen DEVICE   a close timed against the reopen of the returning adapter: as its node
//                        appears, and once the library holds it again; three times each
//   open SETTINGS [DEVICE]  one OPENCOM; with DEVICE, whether its settings changed
#include "korvel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char* const panelSettings = "COM1:9600,N,8,1";

void result(const char* key, const std::string& value)
{
    std::printf("@@result %s %s\n", key, value.c_str());
    std::fflush(stdout);
}

void result(const char* key, long long value)
{
    result(key, std::to_string(value));
}

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void sleepMilliseconds(int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// The library's stderr goes to a file while a job runs, so that its lines can be counted.
class StderrCapture
{
public:
    StderrCapture()
    {
        std::fflush(stderr);
        m_saved = dup(STDERR_FILENO);
        std::FILE* file = std::tmpfile();
        if (file != nullptr) {
            m_file = dup(fileno(file));
            std::fclose(file);
            dup2(m_file, STDERR_FILENO);
        }
    }
    ~StderrCapture()
    {
        std::fflush(stderr);
        if (m_saved >= 0) {
            dup2(m_saved, STDERR_FILENO);
            close(m_saved);
        }
        if (m_file >= 0)
            close(m_file);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Every line written since the capture began.
    std::vector<std::string> lines() const
    {
        std::vector<std::string> found;
        std::string text;
        char buffer[4096];
        for (off_t offset = 0;;) {
            const ssize_t got = pread(m_file, buffer, sizeof buffer, offset);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            text.append(buffer, static_cast<std::size_t>(got));
            offset += got;
        }
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = text.find('\n', start);
            found.push_back(text.substr(start, end - start));
            start = end == std::string::npos ? text.size() : end + 1;
        }
        return found;
    }

    // Writes the count and the first lines; from is the number of lines already reported. A
    // library that writes a line a byte must not flood the console that carries the results.
    void report(const char* key, std::size_t from = 0) const
    {
        const std::vector<std::string> all = lines();
        result(key, static_cast<long long>(all.size() - (from < all.size() ? from : all.size())));
        for (std::size_t index = from; index < all.size() && index < from + 20; ++index)
            result("stderr", all[index]);
    }

private:
    int m_saved = -1;
    int m_file = -1;
};

// A descriptor of our own on the port, beside the library's: it never writes.
class Watcher
{
public:
    explicit Watcher(const std::string& device)
        : m_fd(open(device.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC))
    {
    }
    ~Watcher()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    int fd() const { return m_fd; }

    bool settings(termios& current) const { return m_fd >= 0 && tcgetattr(m_fd, &current) == 0; }

    // "up", "down", or why it cannot tell.
    std::string dtr() const
    {
        int lines = 0;
        if (m_fd < 0 || ioctl(m_fd, TIOCMGET, &lines) != 0)
            return std::string("unknown (") + std::strerror(errno) + ")";
        return (lines & TIOCM_DTR) != 0 ? "up" : "down";
    }

private:
    int m_fd;
};

long baudOf(speed_t speed)
{
    struct Rate
    {
        speed_t speed;
        long baud;
    };
    static const Rate rates[] = {{B1200, 1200},   {B2400, 2400},     {B4800, 4800},
                                 {B9600, 9600},   {B19200, 19200},   {B38400, 38400},
                                 {B57600, 57600}, {B115200, 115200}, {B230400, 230400}};
    for (const Rate& rate : rates) {
        if (rate.speed == speed)
            return rate.baud;
    }
    return -1;
}

// Settings as a person reads them: "9600 8N1 raw flow=none".
std::string describe(const termios& settings)
{
    const tcflag_t size = settings.c_cflag & CSIZE;
    const int dataBits = size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8;
    const char parity = (settings.c_cflag & PARENB) == 0   ? 'N'
                        : (settings.c_cflag & PARODD) != 0 ? 'O'
                                                           : 'E';
    const int stopBits = (settings.c_cflag & CSTOPB) != 0 ? 2 : 1;
    const bool raw = (settings.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) == 0 &&
                     (settings.c_oflag & OPOST) == 0 &&
                     (settings.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | BRKINT)) == 0;
    std::string flow;
    if ((settings.c_cflag & CRTSCTS) != 0)
        flow += ",crtscts";
    if ((settings.c_iflag & IXON) != 0)
        flow += ",ixon";
    if ((settings.c_iflag & IXOFF) != 0)
        flow += ",ixoff";
    const long out = baudOf(cfgetospeed(&settings));
    const long in = baudOf(cfgetispeed(&settings));
    std::string text = std::to_string(out);
    if (in != out && in != 0)
        text += "/" + std::to_string(in);
    text += " " + std::to_string(dataBits) + parity + std::to_string(stopBits);
    text += raw ? " raw" : " cooked";
    text += " flow=" + (flow.empty() ? std::string("none") : flow.substr(1));
    return text;
}

bool sameSettings(const termios& one, const termios& other)
{
    return one.c_iflag == other.c_iflag && one.c_oflag == other.c_oflag &&
           one.c_cflag == other.c_cflag && one.c_lflag == other.c_lflag &&
           std::memcmp(one.c_cc, other.c_cc, sizeof one.c_cc) == 0 &&
           cfgetospeed(&one) == cfgetospeed(&other) && cfgetispeed(&one) == cfgetispeed(&other);
}

// Whether the library holds a descriptor on a device whose path starts with prefix; a
// removed device's link reads "<path> (deleted)".
bool libraryHolds(const char* prefix, int except = -1)
{
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr)
        return false;
    bool holds = false;
    const int own = dirfd(directory);
    while (const dirent* entry = readdir(directory)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd == own || fd == except)
            continue;
        char link[64];
        char target[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t length = readlink(link, target, sizeof target - 1);
        if (length > 0) {
            target[length] = '\0';
            holds = holds || std::strncmp(target, prefix, std::strlen(prefix)) == 0;
        }
    }
    closedir(directory);
    return holds;
}

bool exists(const std::string& path)
{
    struct stat file
    {
    };
    return stat(path.c_str(), &file) == 0;
}

// The first /dev/ttyUSB<n> present, or "".
std::string usbNode()
{
    for (int index = 0; index < 8; ++index) {
        const std::string path = "/dev/ttyUSB" + std::to_string(index);
        if (exists(path))
            return path;
    }
    return "";
}

void sendFrame(int first, int second, int third)
{
    SENDBYTE(static_cast<int16_t>(first));
    SENDBYTE(static_cast<int16_t>(second));
    SENDBYTE(static_cast<int16_t>(third));
}

// A frame that carries its own number, so the host can tell a whole frame from a cut one and
// see which frames went missing: high byte, low byte, and a check byte.
void sendCountedFrame(unsigned number)
{
    const unsigned high = (number >> 8) & 0xFF;
    const unsigned low = number & 0xFF;
    sendFrame(static_cast<int>(high), static_cast<int>(low), static_cast<int>(high ^ low ^ 0xA5));
}

// The line of /proc/tty/driver/serial for ttyS<index>, e.g. "1: uart:16550A ... RTS|DTR".
std::string uartLine(const std::string& device)
{
    const std::string prefix = "/dev/ttyS";
    if (device.compare(0, prefix.size(), prefix) != 0)
        return "";
    const std::string wanted = device.substr(prefix.size()) + ":";
    std::FILE* file = std::fopen("/proc/tty/driver/serial", "re");
    if (file == nullptr)
        return "unreadable";
    std::string found = "absent";
    char line[512];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        if (std::strncmp(line, wanted.c_str(), wanted.size()) == 0) {
            found = line;
            found.erase(found.find_last_not_of('\n') + 1);
        }
    }
    std::fclose(file);
    return found;
}

int openLine(const std::string& device, const char* settings = panelSettings)
{
    setenv("KORVEL_COM1", device.c_str(), 1);
    const int opened = OPENCOM(settings);
    result("opened", opened);
    return opened;
}

int lineJob(const std::string& device)
{
    StderrCapture capture;
    termios settings{};
    {
        const Watcher before(device);
        if (before.settings(settings))
            result("settings_before", describe(settings));
    }
    const int opened = openLine(device);
    const Watcher watcher(device);
    if (watcher.settings(settings))
        result("settings", describe(settings));
    DTR(0);
    result("dtr_after_0", watcher.dtr());
    DTR(1);
    result("dtr_after_1", watcher.dtr());
    const std::string uart = uartLine(device);
    if (!uart.empty())
        result("uart", uart);
    TIMEINIT();
    TIMEOUTS(300);
    for (int value = 0; value < 240; ++value)
        SENDBYTE(static_cast<int16_t>(value));
    CLOSECOM(); // a terminal's close waits until the driver has sent everything
    result("burst_handed", opened != 0 ? 240 : 0);
    capture.report("stderr_lines");
    return 0;
}

int paceJob(const std::string& device, double seconds)
{
    StderrCapture capture;
    openLine(device);
    TIMEINIT();
    TIMEOUTS(300);
    // One frame first, and a pause that lets the line empty: under TCG the first pass through
    // the kernel's write path is translated as it runs and takes far longer than any later one,
    // and the pace is meant to be measured from a byte that left as fast as the rest.
    unsigned frames = 0;
    sendCountedFrame(frames++);
    sleepMilliseconds(100);
    const auto start = Clock::now();
    while (millisecondsSince(start) < seconds * 1000.0)
        sendCountedFrame(frames++);
    CLOSECOM();
    result("frames", frames);
    capture.report("stderr_lines");
    return 0;
}

int stallJob(const std::string& device)
{
    StderrCapture capture;
    openLine(device);
    TIMEINIT();
    TIMEOUTS(300);
    const Watcher other(device);
    std::atomic<int> phase{0}; // 0 flowing, 1 stopped, 2 flowing again
    std::thread stopper([&] {
        sleepMilliseconds(1000);
        result("tcooff", tcflow(other.fd(), TCOOFF) == 0 ? "done" : std::strerror(errno));
        phase = 1;
        sleepMilliseconds(2000);
        result("tcoon", tcflow(other.fd(), TCOON) == 0 ? "done" : std::strerror(errno));
        phase = 2;
    });
    // A frame a millisecond is still more than the line carries, yet keeps the count of frames
    // handed over while stalled, when SENDBYTE no longer waits, within the 16 bits the frame
    // carries.
    unsigned frames = 0;
    unsigned stopped = 0;
    const auto start = Clock::now();
    while (millisecondsSince(start) < 4500.0) {
        sendCountedFrame(frames++);
        if (phase == 1)
            ++stopped;
        sleepMilliseconds(1);
    }
    stopper.join();
    CLOSECOM();
    result("frames", frames);
    result("frames_while_stopped", stopped);
    capture.report("stderr_lines");
    return 0;
}

bool waitFor(double milliseconds, bool (*condition)())
{
    const auto start = Clock::now();
    while (!condition()) {
        if (millisecondsSince(start) > milliseconds)
            return false;
        sleepMilliseconds(5);
    }
    return true;
}

void waitForHost(const char* what)
{
    std::printf("@@wait %s\n", what);
    std::fflush(stdout);
    char line[256];
    if (std::fgets(line, sizeof line, stdin) == nullptr)
        result("host", "gone");
}

int unplugJob(const std::string& device)
{
    StderrCapture capture;
    openLine(device);
    DTR(1);
    TIMEINIT();
    TIMEOUTS(300);
    result("sending", "levels");
    // Level frames for address 1, registers 1 to 8 in turn, each value the frame's number: the
    // host can tell which levels the device should show once the adapter is back.
    unsigned frames = 0;
    Clock::time_point gone{};
    bool closed = false;
    const auto start = Clock::now();
    while (millisecondsSince(start) < 8000.0 &&
           (gone == Clock::time_point{} || millisecondsSince(gone) < 1000.0)) {
        sendFrame(1, static_cast<int>(frames % 8 + 1), static_cast<int>(frames & 0xFF));
        ++frames;
        if (gone == Clock::time_point{} && !exists(device))
            gone = Clock::now();
        if (!libraryHolds("/dev/ttyUSB")) {
            closed = true;
            break;
        }
    }
    result("frames_handed", frames);
    result("closed", closed ? "yes" : "no");
    if (closed && gone != Clock::time_point{})
        result("closed_after_node_went_ms", static_cast<long long>(millisecondsSince(gone)));
    result("node_went", waitFor(5000, [] { return usbNode().empty(); }) ? "yes" : "no");
    // More bytes after the close must not bring more lines. They repeat the last levels, so
    // that the levels to restore are the same whether or not these count as sent.
    for (int round = 0; round < 12; ++round) {
        for (unsigned frame = frames >= 8 ? frames - 8 : 0; frame < frames; ++frame)
            sendFrame(1, static_cast<int>(frame % 8 + 1), static_cast<int>(frame & 0xFF));
    }
    capture.report("unplug_stderr_lines");
    const std::size_t reported = capture.lines().size();

    waitForHost("replug");
    const bool back = waitFor(5000, [] { return !usbNode().empty(); });
    result("node", back ? usbNode() : "none");
    const auto returned = Clock::now();
    const bool reopened = waitFor(2000, [] { return libraryHolds("/dev/ttyUSB"); });
    result("reopened", reopened ? "yes" : "no");
    if (reopened)
        result("reopened_after_ms", static_cast<long long>(millisecondsSince(returned)));
    sleepMilliseconds(300);
    for (int channel = 1; channel <= 8; ++channel)
        sendFrame(1, channel, 200 + channel);
    sleepMilliseconds(300);
    capture.report("replug_stderr_lines", reported);
    const std::size_t replugReported = capture.lines().size();

    waitForHost("unplug-again");
    waitFor(5000, [] { return usbNode().empty(); });
    sleepMilliseconds(300); // for the line of a library that notices the hang-up by itself
    capture.report("gone_again_stderr_lines", replugReported);
    const std::size_t goneReported = capture.lines().size();
    waitForHost("plug-other");
    const bool other = waitFor(5000, [] { return !usbNode().empty(); });
    result("other_node", other ? usbNode() : "none");
    sleepMilliseconds(1500); // longer than the library takes to reopen an adapter it knows
    result("other_opened", libraryHolds("/dev/ttyUSB") ? "yes" : "no");
    capture.report("other_stderr_lines", goneReported);
    CLOSECOM();
    return 0;
}

// The kernel's log as klogctl gives it, from the moment this is made on: the messages, with the
// kernel's own time of each, that the USB core and the serial driver write as an adapter goes.
// It is read only when asked, not followed: with a reader of /dev/kmsg open through the job, a
// re-plugged adapter was now and then never seen by the guest at all.
class KernelLog
{
public:
    KernelLog()
    {
        const std::vector<Record> before = all();
        m_after = before.empty() ? -1 : before.back().microseconds;
    }

    struct Record
    {
        long long microseconds;
        std::string text;
    };

    // Every record since this was made; each line reads "<6>[   12.345678] text".
    std::vector<Record> since() const
    {
        std::vector<Record> found;
        for (Record& record : all()) {
            if (record.microseconds > m_after)
                found.push_back(std::move(record));
        }
        return found;
    }

private:
    static std::vector<Record> all()
    {
        std::vector<Record> found;
        const int size = klogctl(10, nullptr, 0); // SYSLOG_ACTION_SIZE_BUFFER
        if (size <= 0)
            return found;
        std::vector<char> buffer(static_cast<std::size_t>(size) + 1);
        const int got = klogctl(3, buffer.data(), size); // SYSLOG_ACTION_READ_ALL
        if (got <= 0)
            return found;
        const std::string text(buffer.data(), static_cast<std::size_t>(got));
        for (std::size_t start = 0; start < text.size();) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            const std::string line = text.substr(start, end - start);
            start = end + 1;
            long long seconds = 0;
            long long micro = 0;
            int used = 0;
            const std::size_t open = line.find('[');
            if (open != std::string::npos &&
                std::sscanf(line.c_str() + open, "[ %lld.%lld]%n", &seconds, &micro, &used) == 2)
                found.push_back({seconds * 1'000'000 + micro, line.substr(open + used + 1)});
        }
        return found;
    }

    long long m_after = -1;
};

// For each "USB disconnect" of the adapter, how long until the serial driver's "now
// disconnected", in milliseconds of the kernel's clock; -1 where that never came.
std::vector<long long> disconnectMilliseconds(const std::vector<KernelLog::Record>& records)
{
    std::vector<long long> found;
    long long began = -1;
    for (const KernelLog::Record& record : records) {
        if (record.text.find("USB disconnect") != std::string::npos) {
            if (began >= 0)
                found.push_back(-1);
            began = record.microseconds;
        } else if (began >= 0 && record.text.find("now disconnected") != std::string::npos) {
            found.push_back((record.microseconds - began + 500) / 1000);
            began = -1;
        }
    }
    if (began >= 0)
        found.push_back(-1);
    return found;
}

int unplugsJob(const std::string& device, int count, long baud, bool realTime)
{
    StderrCapture capture;
    KernelLog kernel;
    if (realTime) {
        // The machine has one processor: at a real-time priority the sender preempts the
        // kernel's USB hub thread as it would run beside it on a machine with two or more, so
        // that writes meet the adapter's disconnect half done, before the terminal's hang-up.
        sched_param priority{};
        priority.sched_priority = 10;
        result("real_time", sched_setscheduler(0, SCHED_FIFO, &priority) == 0 ? "yes"
                                                                                : std::strerror(errno));
    }
    const std::string settings = "COM1:" + std::to_string(baud) + ",N,8,1";
    openLine(device, settings.c_str());
    DTR(1);
    TIMEINIT();
    TIMEOUTS(300);
    unsigned frames = 0;
    const auto began = Clock::now();
    for (int round = 0; round < count; ++round) {
        // A library whose close waits for the driver (30 s a time) would keep the host waiting
        // for minutes: the rounds done by then are told, and the job ends.
        if (millisecondsSince(began) > 90000.0) {
            result("rounds_cut_at", round);
            break;
        }
        result("round", round);
        result("sending", "levels");
        // As fast as the library takes them, each SENDBYTE timed, until the library has closed
        // the port; a SENDBYTE that waits on the driver's close shows here.
        double longest = 0;
        bool closed = false;
        long long handed = 0;
        const auto start = Clock::now();
        while (!closed && millisecondsSince(start) < 60000.0) {
            for (int byte : {1, static_cast<int>(frames % 8 + 1), static_cast<int>(frames & 0xFF)}) {
                const auto before = Clock::now();
                SENDBYTE(static_cast<int16_t>(byte));
                const double spent = millisecondsSince(before);
                longest = spent > longest ? spent : longest;
            }
            ++frames;
            handed += 3;
            closed = !libraryHolds("/dev/ttyUSB");
            // Above the kernel's threads, a sender that never sleeps would keep them from the
            // processor once the library has nothing to wait for: a pause of less than a
            // frame's time on the line, which the library's queue covers.
            if (realTime)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        result("closed", closed ? "yes" : "no");
        result("longest_sendbyte_ms", static_cast<long long>(longest + 0.5));
        result("bytes_handed", handed);
        result("node_went", waitFor(5000, [] { return usbNode().empty(); }) ? "yes" : "no");
        waitForHost("replug");
        const bool back = waitFor(5000, [] { return !usbNode().empty(); });
        const auto returned = Clock::now();
        const bool reopened = back && waitFor(2000, [] { return libraryHolds("/dev/ttyUSB"); });
        result("reopened", reopened ? "yes" : "no");
        if (reopened)
            result("reopened_after_ms", static_cast<long long>(millisecondsSince(returned)));
    }
    for (long long milliseconds : disconnectMilliseconds(kernel.since()))
        result("disconnect_ms", milliseconds);
    sleepMilliseconds(300); // for the frames sent again after the last re-plug
    CLOSECOM();
    capture.report("stderr_lines");
    return 0;
}

int closeReopenJob(const std::string& device)
{
    StderrCapture capture;
    for (int round = 0; round < 6; ++round) {
        const bool atTheNode = round % 2 == 0;
        result("order", atTheNode ? "node" : "reopened");
        openLine(device);
        DTR(1);
        TIMEINIT();
        TIMEOUTS(300);
        // 64 pairs: sending them again takes some 200 ms, the reopen's window for a close.
        for (int address = 1; address <= 8; ++address) {
            for (int channel = 1; channel <= 8; ++channel)
                sendFrame(address, channel, address * 16 + channel);
        }
        sleepMilliseconds(300);
        waitForHost("unplug");
        result("closed_by_unplug",
               waitFor(5000, [] { return !libraryHolds("/dev/ttyUSB"); }) ? "yes" : "no");
        waitFor(5000, [] { return usbNode().empty(); });
        waitForHost("replug");
        bool timed = false;
        if (atTheNode) {
            const auto start = Clock::now();
            while (!(timed = !usbNode().empty()) && millisecondsSince(start) < 5000.0)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        } else {
            timed = waitFor(5000, [] { return libraryHolds("/dev/ttyUSB"); });
        }
        CLOSECOM();
        result("timed", timed ? "yes" : "no");
        result("held_after_close", libraryHolds("/dev/ttyUSB") ? "yes" : "no");
        // Give a watch that would still act a moment to show it.
        sleepMilliseconds(300);
        result("held_later", libraryHolds("/dev/ttyUSB") ? "yes" : "no");
    }
    capture.report("stderr_lines");
    return 0;
}

int openJob(const char* settings, const char* watched)
{
    termios before{};
    const bool watching = watched != nullptr && Watcher(watched).settings(before);
    StderrCapture capture;
    const int opened = OPENCOM(settings);
    CLOSECOM();
    result("opened", opened);
    capture.report("stderr_lines");
    termios after{};
    if (watching)
        result("watched", Watcher(watched).settings(after) && sameSettings(before, after)
                              ? "unchanged"
                              : "changed");
    return 0;
}

int usage()
{
    std::fprintf(stderr, "usage: vm_guest_driver line|pace|stall|unplug|closereopen DEVICE "
                         "[SECONDS]\n"
                         "       vm_guest_driver unplugs DEVICE COUNT\n"
                         "       vm_guest_driver racingunplugs DEVICE COUNT BAUD\n"
                         "       vm_guest_driver open SETTINGS [DEVICE]\n");
    return 2;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc < 3)
        return usage();
    const std::string job = argv[1];
    const std::string device = argv[2];
    if (job == "line")
        return lineJob(device);
    if (job == "pace" && argc == 4)
        return paceJob(device, std::atof(argv[3]));
    if (job == "stall")
        return stallJob(device);
    if (job == "unplug")
        return unplugJob(device);
    if (job == "unplugs" && argc == 4)
        return unplugsJob(device, std::atoi(argv[3]), 9600, false);
    if (job == "racingunplugs" && argc == 5)
        return unplugsJob(device, std::atoi(argv[3]), std::atol(argv[4]), true);
    if (job == "closereopen")
        return closeReopenJob(device);
    if (job == "open")
        return openJob(argv[2], argc > 3 ? argv[3] : nullptr);
    return usage();
}
