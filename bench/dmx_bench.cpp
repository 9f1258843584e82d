// SPDX-License-Identifier: MIT
// The DMX bridge's figures, side by side in one run: lanterix-dmx against a plain bridge that
// queues every change in order (dmx_plain_bridge), both on a real olad of their own and a
// pseudo-terminal line paced by the real library.
//
//   latency   one slot changing 44 times a second: from the hand-over to olad (the client's
//             send, which includes olad's own forwarding) to the frame's first byte read at the
//             device; median and p99
//   age       all 72 slots changing 44 times a second: the age of each slot's value at the
//             device against the newest, sampled every 10 ms; p99, and the plain bridge's age at
//             10 s and at the end
//   line      bytes at the device against the line's 960 a second, at saturation
//   still     the CPU of lanterix-dmx (user and system ticks) and its wake-ups with the universe
//             still, and the re-send's frames a second
//
// Arguments: --seconds N, the saturation's length (30 by default).
#include "device_frames.h"
#include "olad_test_bed.h"
#include "thread_counters.h"

#include "support/process.h"
#include "support/pseudo_terminal.h"

#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace lanterix::test;
using Clock = std::chrono::steady_clock;

long long nanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

struct Arrival
{
    long long at; // of the frame's first byte
    int slot;
    int value;
};

struct Chunk
{
    long long at;
    std::size_t bytes;
};

// Reads the line as it comes, each frame stamped with the time its first byte was read.
class LineReader
{
public:
    explicit LineReader(PseudoTerminal& line) : m_line(line), m_thread([this] { run(); }) {}
    ~LineReader()
    {
        m_running = false;
        m_thread.join();
    }

    std::vector<Arrival> arrivals()
    {
        std::lock_guard lock(m_mutex);
        return m_arrivals;
    }
    std::vector<Chunk> chunks()
    {
        std::lock_guard lock(m_mutex);
        return m_chunks;
    }

private:
    void run()
    {
        std::vector<unsigned char> frame;
        long long firstAt = 0;
        while (m_running) {
            pollfd watched{m_line.master(), POLLIN, 0};
            if (poll(&watched, 1, 50) <= 0)
                continue;
            unsigned char buffer[4096];
            const ssize_t got = read(m_line.master(), buffer, sizeof buffer);
            const long long at = nanoseconds();
            if (got <= 0)
                continue;
            std::lock_guard lock(m_mutex);
            m_chunks.push_back({at, static_cast<std::size_t>(got)});
            for (ssize_t index = 0; index < got; ++index) {
                if (frame.empty())
                    firstAt = at;
                frame.push_back(buffer[index]);
                if (frame.size() < 3)
                    continue;
                const int slot = frame[1] == 9 ? 63 + frame[0] : (frame[0] - 1) * 8 + frame[1] - 1;
                m_arrivals.push_back({firstAt, slot, frame[2]});
                frame.clear();
            }
        }
    }

    PseudoTerminal& m_line;
    std::mutex m_mutex;
    std::vector<Arrival> m_arrivals;
    std::vector<Chunk> m_chunks;
    std::atomic<bool> m_running{true};
    std::thread m_thread;
};

double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    const std::size_t index = std::min(
        values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())));
    return values[index];
}

void waitUntil(long long at)
{
    const long long left = at - nanoseconds();
    if (left > 0)
        std::this_thread::sleep_for(std::chrono::nanoseconds(left));
}

constexpr long long tick = 1'000'000'000LL / 44;

struct Figures
{
    double latencyMedian = -1, latencyP99 = -1;
    double ageP99 = -1, ageAt10 = -1, ageAtEnd = -1;
    double utilisation = -1;
};

std::uint8_t valueOf(long long step)
{
    return static_cast<std::uint8_t>(10 + step % 240);
}

Figures measure(OladTestBed& bed, const std::vector<std::string>& subject, int seconds, int* pidOut,
                std::unique_ptr<ChildProcess>& child, PseudoTerminal& line, LineReader& reader)
{
    Figures figures;
    child = std::make_unique<ChildProcess>(
        subject,
        std::vector<std::pair<std::string, std::string>>{{"KORVEL_COM1", line.slavePath()}});
    if (pidOut != nullptr)
        *pidOut = child->pid();
    OladClient client(bed.rpcPort());
    // Ready once a first universe shows at the device.
    std::vector<std::uint8_t> channels(512, 0);
    for (int attempt = 0; attempt < 100; ++attempt) {
        channels[0] = static_cast<std::uint8_t>(200 + attempt % 50);
        client.send(OladTestBed::universe, channels);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto arrivals = reader.arrivals();
        if (std::any_of(arrivals.begin(), arrivals.end(), [&](const Arrival& arrival) {
                return arrival.slot == 0 && arrival.value == channels[0];
            }))
            break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // One slot, 44 times a second, for 10 s.
    std::vector<long long> sentAt;
    const long long latencyStart = nanoseconds();
    for (int step = 0; step < 440; ++step) {
        waitUntil(latencyStart + step * tick);
        channels[0] = valueOf(step);
        sentAt.push_back(nanoseconds());
        client.send(OladTestBed::universe, channels);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    {
        const auto arrivals = reader.arrivals();
        std::vector<double> latencies;
        for (int step = 0; step < 440; ++step) {
            for (const Arrival& arrival : arrivals) {
                if (arrival.slot == 0 && arrival.value == valueOf(step) &&
                    arrival.at >= sentAt[step]) {
                    latencies.push_back(static_cast<double>(arrival.at - sentAt[step]) / 1e6);
                    break;
                }
            }
        }
        figures.latencyMedian = percentile(latencies, 0.5);
        figures.latencyP99 = percentile(latencies, 0.99);
        std::printf("  latency: %zu of 440 changes seen\n", latencies.size());
    }

    // All 72 slots, 44 times a second.
    const std::size_t firstArrival = reader.arrivals().size();
    std::vector<long long> universeAt;
    const long long start = nanoseconds();
    const long long steps = 44LL * seconds;
    for (long long step = 0; step < steps; ++step) {
        waitUntil(start + step * tick);
        std::fill(channels.begin(), channels.begin() + 72, valueOf(step + 1));
        universeAt.push_back(nanoseconds());
        client.send(OladTestBed::universe, channels);
    }
    const long long end = nanoseconds();
    const auto all = reader.arrivals();
    const std::vector<Arrival> arrivals(all.begin() + static_cast<long>(firstArrival), all.end());
    const bool inOrder = subject[0].find("plain") != std::string::npos;
    // Which universe each arrival's value came from: for the plain bridge the n-th frame of a
    // slot is its n-th change; for lanterix-dmx the newest universe with that value before it.
    std::vector<std::pair<long long, long long>> shown; // (at, universe step) per arrival
    std::map<int, long long> countOf;
    std::vector<std::vector<std::pair<long long, long long>>> perSlot(72);
    for (const Arrival& arrival : arrivals) {
        long long step = -1;
        if (inOrder) {
            step = countOf[arrival.slot]++;
        } else {
            for (long long k = static_cast<long long>(universeAt.size()) - 1; k >= 0; --k) {
                if (universeAt[static_cast<std::size_t>(k)] <= arrival.at &&
                    valueOf(k + 1) == arrival.value) {
                    step = k;
                    break;
                }
            }
        }
        if (step >= 0 && arrival.slot >= 0 && arrival.slot < 72)
            perSlot[static_cast<std::size_t>(arrival.slot)].push_back({arrival.at, step});
    }
    std::vector<double> ages;
    std::vector<double> at10;
    std::vector<double> atEnd;
    std::vector<std::size_t> cursor(72, 0);
    std::vector<long long> deviceStep(72, -1);
    std::size_t newest = 0;
    for (long long now = start + 1'000'000'000; now < end; now += 10'000'000) {
        while (newest + 1 < universeAt.size() && universeAt[newest + 1] <= now)
            ++newest;
        for (std::size_t slot = 0; slot < 72; ++slot) {
            auto& list = perSlot[slot];
            while (cursor[slot] < list.size() && list[cursor[slot]].first <= now)
                deviceStep[slot] = list[cursor[slot]++].second;
            double age = 0;
            if (deviceStep[slot] < static_cast<long long>(newest)) {
                const long long overtaken = deviceStep[slot] + 1;
                age = static_cast<double>(
                          now - universeAt[static_cast<std::size_t>(std::max(0LL, overtaken))]) /
                      1e6;
            }
            ages.push_back(age);
            if (std::llabs(now - (start + 10'000'000'000LL)) < 5'000'000)
                at10.push_back(age);
            if (end - now <= 10'000'000)
                atEnd.push_back(age);
        }
    }
    figures.ageP99 = percentile(ages, 0.99);
    figures.ageAt10 = percentile(at10, 0.5);
    figures.ageAtEnd = percentile(atEnd, 0.5);
    // Utilisation between 2 s in and 1 s before the end.
    std::size_t bytes = 0;
    const long long from = start + 2'000'000'000, to = end - 1'000'000'000;
    for (const Chunk& chunk : reader.chunks()) {
        if (chunk.at >= from && chunk.at < to)
            bytes += chunk.bytes;
    }
    figures.utilisation =
        100.0 * static_cast<double>(bytes) / (static_cast<double>(to - from) / 1e9 * 960.0);
    return figures;
}

long long ticksOf(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14)
            utime = std::stoll(field);
        if (index == 15) {
            stime = std::stoll(field);
            break;
        }
    }
    return utime + stime;
}

// Nanoseconds on a CPU, all threads, as the scheduler counts them.
long long runNanosecondsOf(int pid)
{
    long long total = 0;
    for (const auto& [id, thread] : lanterix::bench::threadCounters(pid))
        total += thread.runNanoseconds;
    return total;
}

long long wakeupsOf(int pid)
{
    long long total = 0;
    for (const auto& [id, thread] : lanterix::bench::threadCounters(pid))
        total += thread.voluntarySwitches;
    return total;
}

struct Still
{
    double ticksPercent = -1, runPercent = -1, wakeups = -1, frames = -1;
};

// Ten seconds of the program with the universe still.
Still measureStill(int pid, LineReader& reader)
{
    Still still;
    const std::size_t framesBefore = reader.arrivals().size();
    const long long ticksBefore = ticksOf(pid);
    const long long wakeupsBefore = wakeupsOf(pid);
    const long long ranBefore = runNanosecondsOf(pid);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    still.ticksPercent = 100.0 * static_cast<double>(ticksOf(pid) - ticksBefore) /
                         (10.0 * static_cast<double>(sysconf(_SC_CLK_TCK)));
    still.runPercent = static_cast<double>(runNanosecondsOf(pid) - ranBefore) / 1e8;
    still.wakeups = static_cast<double>(wakeupsOf(pid) - wakeupsBefore) / 10.0;
    still.frames = static_cast<double>(reader.arrivals().size() - framesBefore) / 10.0;
    return still;
}

} // namespace

int main(int argc, char** argv)
{
    int seconds = 30;
    if (argc == 3 && std::string(argv[1]) == "--seconds")
        seconds = std::max(11, std::stoi(argv[2]));
    OladTestBed bed;
    if (!bed.notReady().empty() || !bed.start()) {
        std::printf("dmx_bench: no olad: %s\n", bed.notReady().c_str());
        return 77;
    }
    std::printf("saturation: 72 slots, 44 universes a second, %d s\n", seconds);

    Figures results[2];
    const char* names[2] = {"lanterix-dmx", "plain"};
    const std::vector<std::string> subjects[2] = {
        {LANTERIX_DMX, "--olad-port", std::to_string(bed.rpcPort())},
        {DMX_PLAIN_BRIDGE, "--olad-port", std::to_string(bed.rpcPort())}};
    Still still[2];
    for (int index = 0; index < 2; ++index) {
        std::printf("%s:\n", names[index]);
        PseudoTerminal line;
        LineReader reader(line);
        std::unique_ptr<ChildProcess> child;
        int pid = -1;
        results[index] = measure(bed, subjects[index], seconds, &pid, child, line, reader);
        if (index == 0) {
            // The universe still: what is marked goes out first, then only the re-send.
            std::this_thread::sleep_for(std::chrono::seconds(2));
            still[0] = measureStill(pid, reader);
        }
        child->stop();
    }
    {
        // Without the re-send.
        PseudoTerminal line;
        LineReader reader(line);
        ChildProcess child(
            {LANTERIX_DMX, "--olad-port", std::to_string(bed.rpcPort()), "--resend-share", "0"},
            {{"KORVEL_COM1", line.slavePath()}});
        OladClient client(bed.rpcPort());
        std::vector<std::uint8_t> channels(512, 33);
        for (int attempt = 0; attempt < 50 && reader.arrivals().size() < 72; ++attempt) {
            client.send(OladTestBed::universe, channels);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        still[1] = measureStill(child.pid(), reader);
        child.stop();
    }
    bed.stop();
    for (int index = 0; index < 2; ++index) {
        const Figures& figures = results[index];
        std::printf("%s: latency_median_ms=%.1f latency_p99_ms=%.1f age_p99_ms=%.0f "
                    "age_at_10s_ms=%.0f age_at_end_ms=%.0f utilisation_pct=%.2f\n",
                    names[index], figures.latencyMedian, figures.latencyP99, figures.ageP99,
                    figures.ageAt10, figures.ageAtEnd, figures.utilisation);
    }
    const char* resend[2] = {"5", "0"};
    for (int index = 0; index < 2; ++index) {
        std::printf("lanterix-dmx still, re-send share %s %%: cpu_ticks_pct=%.3f cpu_run_pct=%.4f "
                    "wakeups_per_s=%.1f frames_per_s=%.1f\n",
                    resend[index], still[index].ticksPercent, still[index].runPercent,
                    still[index].wakeups, still[index].frames);
    }
    return 0;
}
