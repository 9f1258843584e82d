// SPDX-License-Identifier: MIT
#include "open_cost.h"

#include "pseudo_terminal_line.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lanterix::bench {

namespace {

constexpr int descriptorsEach = 4;

// Children that do nothing but exist; all ended when this goes.
class IdleProcesses
{
public:
    explicit IdleProcesses(int count)
    {
        m_children.reserve(static_cast<std::size_t>(count));
        for (int index = 0; index < count; ++index) {
            const pid_t child = fork();
            if (child == 0) {
                close_range(3, ~0U, 0); // only their own descriptors: none of them holds a port
                for (int each = 0; each < descriptorsEach; ++each)
                    open("/dev/null", O_RDONLY);
                for (;;)
                    pause();
            }
            if (child < 0)
                break;
            m_children.push_back(child);
        }
    }
    ~IdleProcesses()
    {
        for (pid_t child : m_children)
            kill(child, SIGKILL);
        for (pid_t child : m_children)
            waitpid(child, nullptr, 0);
    }
    IdleProcesses(const IdleProcesses&) = delete;
    IdleProcesses& operator=(const IdleProcesses&) = delete;

private:
    std::vector<pid_t> m_children;
};

// A process that holds path read-only under flock, as `flock path sleep` does.
class LockHolder
{
public:
    explicit LockHolder(const std::string& path)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        m_child = fork();
        if (m_child == 0) {
            close(ready[0]);
            close_range(3, static_cast<unsigned>(ready[1]) - 1, 0);
            close_range(static_cast<unsigned>(ready[1]) + 1, ~0U, 0);
            const int fd = open(path.c_str(), O_RDONLY | O_NOCTTY);
            const char answer = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            (void)!write(ready[1], &answer, 1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char answer = 'n';
        m_locked = m_child > 0 && read(ready[0], &answer, 1) == 1 && answer == 'y';
        close(ready[0]);
    }
    ~LockHolder()
    {
        if (m_child > 0) {
            kill(m_child, SIGKILL);
            waitpid(m_child, nullptr, 0);
        }
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    bool isLocked() const { return m_locked; }

private:
    pid_t m_child = -1;
    bool m_locked = false;
};

int processCount()
{
    int count = 0;
    if (DIR* directory = opendir("/proc")) {
        while (const dirent* entry = readdir(directory))
            count += entry->d_name[0] >= '1' && entry->d_name[0] <= '9' ? 1 : 0;
        closedir(directory);
    }
    return count;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double maximum(const std::vector<double>& values)
{
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// Milliseconds of each OPENCOM of COM1 on path; closes after each open.
std::vector<double> timeOpens(SerialPort& library, const std::string& path, int opens)
{
    setenv("KORVEL_COM1", path.c_str(), 1);
    std::vector<double> times;
    for (int index = 0; index < opens; ++index) {
        const auto start = std::chrono::steady_clock::now();
        library.OPENCOM("COM1:9600,N,8,1");
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        library.CLOSECOM();
    }
    return times;
}

} // namespace

std::vector<OpenCost> measureOpenCost(SerialPort& library, const std::vector<int>& extraCounts,
                                      int opens)
{
    std::vector<OpenCost> costs;
    for (int extra : extraCounts) {
        IdleProcesses idle(extra);
        const device::PseudoTerminalPair free = device::openPseudoTerminal();
        const device::PseudoTerminalPair busy = device::openPseudoTerminal();
        OpenCost cost;
        cost.extraProcesses = extra;
        cost.processes = processCount();
        {
            LockHolder holder(busy.slavePath);
            if (free.master >= 0 && busy.master >= 0 && holder.isLocked()) {
                const std::vector<double> opened = timeOpens(library, free.slavePath, opens);
                // Each refused open writes its line; here that is only noise.
                const int saved = dup(STDERR_FILENO);
                const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
                dup2(null, STDERR_FILENO);
                const std::vector<double> refused = timeOpens(library, busy.slavePath, opens);
                dup2(saved, STDERR_FILENO);
                close(saved);
                close(null);
                cost.openMedian = median(opened);
                cost.openMax = maximum(opened);
                cost.busyMedian = median(refused);
                cost.busyMax = maximum(refused);
            }
        }
        for (const device::PseudoTerminalPair* terminal : {&free, &busy}) {
            if (terminal->slave >= 0)
                close(terminal->slave);
            if (terminal->master >= 0)
                close(terminal->master);
        }
        costs.push_back(cost);
    }
    unsetenv("KORVEL_COM1");
    return costs;
}

} // namespace lanterix::bench
