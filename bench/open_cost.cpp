// SPDX-License-Identifier: MIT
#include "open_cost.h"

#include "open/platform_probes.h"
#include "pseudo_terminal_line.h"
#include "support/busy_loops.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <cstdlib>
#include <string>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lanterix::bench {

namespace {

// Children that do nothing but exist; all ended when this goes.
class IdleProcesses
{
public:
    // Returns once each child that was forked has its descriptors open: a child sends one byte
    // through the pipe after its last dup, and the parent reads one byte for each child.
    IdleProcesses(int count, int descriptorsEach)
    {
        m_children.reserve(static_cast<std::size_t>(count));
        int ready[2];
        if (pipe(ready) != 0)
            return;
        for (int index = 0; index < count; ++index) {
            const pid_t child = fork();
            if (child == 0) {
                close(ready[0]);
                // Only their own descriptors: none of them holds a port.
                if (ready[1] > 3)
                    close_range(3, static_cast<unsigned>(ready[1]) - 1, 0);
                // Keeps stdin, stdout, stderr and the pipe's write end: with ready[1] at 4, the
                // range before closes 3 and this one everything from 5 up.
                close_range(static_cast<unsigned>(ready[1]) + 1, ~0U, 0);
                // The limit leaves 16 above the asked count, for the standard streams and the
                // pipe: 4 descriptors each gives a limit of 20.
                const rlimit room{static_cast<rlim_t>(descriptorsEach) + 16,
                                  static_cast<rlim_t>(descriptorsEach) + 16};
                setrlimit(RLIMIT_NOFILE, &room);
                const int null = open("/dev/null", O_RDONLY);
                // Starts at 1 because the open made the first descriptor: for 4, one open and
                // three dups.
                for (int each = 1; each < descriptorsEach && null >= 0; ++each)
                    (void)!dup(null);
                (void)!write(ready[1], "y", 1);
                close(ready[1]);
                for (;;)
                    pause();
            }
            // A failed fork ends the making early; the children made so far are kept and waited
            // for as usual.
            if (child < 0)
                break;
            m_children.push_back(child);
        }
        // The parent's own write end must go before the reads: a child that died without its byte
        // then gives end of file, not a wait without end.
        close(ready[1]);
        char answer = 0;
        for (std::size_t each = 0; each < m_children.size(); ++each)
            (void)!read(ready[0], &answer, 1);
        close(ready[0]);
    }
    ~IdleProcesses()
    {
        // Signals the whole group before the first wait, so that they end side by side. The waits
        // are needed too: an unreaped child keeps its entry in /proc and would count in the next
        // row.
        for (pid_t child : m_children)
            kill(child, SIGKILL);
        for (pid_t child : m_children)
            waitpid(child, nullptr, 0);
    }
    // A copy would kill and wait for the same pids a second time.
    IdleProcesses(const IdleProcesses&) = delete;
    IdleProcesses& operator=(const IdleProcesses&) = delete;

private:
public:
    // The lowest pid among them, 0 for none.
    pid_t lowestPid() const
    {
        return m_children.empty() ? 0 : *std::min_element(m_children.begin(), m_children.end());
    }

private:
    std::vector<pid_t> m_children;
};

// Makes and ends children until the next pid is below lowest, as a machine whose pids have
// wrapped gives them; false where that did not come within the pids there are.
bool wrapPidsBelow(pid_t lowest)
{
    // More tries than the 4,194,304 pids that 64-bit Linux can give out, so the numbering has gone
    // round before this gives up.
    for (int tries = 0; tries < 5'000'000; ++tries) {
        const pid_t child = fork();
        if (child < 0)
            return false;
        if (child == 0)
            _exit(0);
        // Reaped at once, which frees the pid and keeps ended children from piling up.
        waitpid(child, nullptr, 0);
        // Linux gives pids out in rising order, so the next ones follow this child's: with lowest
        // at 5000 it stops at 4799 or below.
        if (child < lowest - 200) // room for the writers that follow
            return true;
    }
    return false;
}

// A process that holds path read-only under flock, as `flock path sleep` does, or with
// writing, open for writing and nothing more, as a second terminal program does.
class LockHolder
{
public:
    // Waits for the child's answer, so the file is already open, and locked where asked, when the
    // constructor returns.
    explicit LockHolder(const std::string& path, bool writing = false)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        m_child = fork();
        if (m_child == 0) {
            close(ready[0]);
            // Drops what fork copied from the bench, terminal descriptors included, so that the
            // child holds path only through its own open below.
            close_range(3, static_cast<unsigned>(ready[1]) - 1, 0);
            close_range(static_cast<unsigned>(ready[1]) + 1, ~0U, 0);
            // O_NOCTTY keeps the terminal from becoming the child's controlling terminal.
            const int fd = open(path.c_str(), (writing ? O_WRONLY : O_RDONLY) | O_NOCTTY);
            // A writer answers y for the open alone; a reader must also get the exclusive lock,
            // and flock waits for it if another holds it.
            const char answer = fd >= 0 && (writing || flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
            (void)!write(ready[1], &answer, 1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char answer = 'n';
        // Stays false if the fork failed, the child ended without an answer, or it answered n.
        m_locked = m_child > 0 && read(ready[0], &answer, 1) == 1 && answer == 'y';
        close(ready[0]);
    }
    ~LockHolder()
    {
        // The wait matters as much as the kill: once it returns, the child's descriptor and lock
        // are gone and the next round starts without them.
        if (m_child > 0) {
            kill(m_child, SIGKILL);
            waitpid(m_child, nullptr, 0);
        }
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    // For a holder made with writing, this says only that path was opened; no lock is taken then.
    bool isLocked() const { return m_locked; }

private:
    pid_t m_child = -1;
    bool m_locked = false;
};

// Counts the entries of /proc that begin with a digit from 1 to 9, as pid directories do; 0 if
// /proc cannot be opened.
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

// Takes a copy because it sorts. An even count gives the upper of the two middle values: 1, 2, 3,
// 4 gives 3.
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
    // Stays set after the return, so a later OPENCOM uses this path until the variable is changed;
    // the measuring functions unset it at their end.
    setenv("KORVEL_COM1", path.c_str(), 1);
    std::vector<double> times;
    for (int index = 0; index < opens; ++index) {
        const auto start = std::chrono::steady_clock::now();
        // The result is not looked at, so refused opens are timed like those that succeed.
        library.OPENCOM("COM1:9600,N,8,1");
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        library.CLOSECOM();
    }
    return times;
}

double millisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// The look for users of path through every descriptor, as the open makes it but without its
// budget: whole, and stopped a while after its start.
void timeLook(const std::string& path, OpenCost& cost)
{
    struct stat file
    {
    };
    // On failure the two look figures keep the -1 they start with.
    if (stat(path.c_str(), &file) != 0)
        return;
    const korvel::platform::Terminal terminal{file.st_rdev, file.st_dev, file.st_ino};
    korvel::platform::Look look;
    auto start = std::chrono::steady_clock::now();
    korvel::platform::findUser(terminal, look);
    cost.wholeLook = millisecondsSince(start);

    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    look.stop = &stop;
    std::thread looking([&] {
        korvel::platform::findUser(terminal, look);
        done = true;
    });
    // Halfway through a whole look, where one lasts long enough to be stopped at all.
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(cost.wholeLook / 2));
    // The clock starts before the flag is set, so the figure covers the whole way from the stop to
    // the end of the thread. If the look was already over, it is only the cost of the join.
    start = std::chrono::steady_clock::now();
    stop = true;
    looking.join();
    cost.stoppedAfter = millisecondsSince(start);
}

// Skips descriptors below 0, as a pair that was not opened has. The fields are not reset, so call
// it once for a pair.
void closeTerminals(std::initializer_list<const device::PseudoTerminalPair*> terminals)
{
    for (const device::PseudoTerminalPair* terminal : terminals) {
        if (terminal->slave >= 0)
            close(terminal->slave);
        if (terminal->master >= 0)
            close(terminal->master);
    }
}

// The stderr of the library's lines, into /dev/null while it lives: each refused open writes
// its line, which here is only noise; the lines of cut looks are counted.
class QuietStderr
{
public:
    QuietStderr()
    {
        m_saved = dup(STDERR_FILENO);
        int pipeEnds[2];
        // Nonblocking at both ends: drain() stops at an empty pipe, and a write to a full one
        // fails where it would otherwise hold up the open being timed.
        if (pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) == 0) {
            // Asks for 1,048,576 bytes, since nothing reads the pipe while the opens run.
            fcntl(pipeEnds[0], F_SETPIPE_SZ, 1 << 20);
            m_read = pipeEnds[0];
            dup2(pipeEnds[1], STDERR_FILENO);
            close(pipeEnds[1]);
        }
    }
    ~QuietStderr()
    {
        drain();
        // Stderr must leave the pipe before the read end closes; a write to a pipe without a
        // reader raises SIGPIPE.
        dup2(m_saved, STDERR_FILENO);
        close(m_saved);
        if (m_read >= 0)
            close(m_read);
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

    // How many lines so far held text.
    int linesWith(const char* text)
    {
        drain();
        int count = 0;
        // Counts places where text stands, which equals lines as long as it stands once in each.
        // The text is kept between calls, so the count covers the object's whole life.
        for (std::size_t at = 0; (at = m_text.find(text, at)) != std::string::npos; ++at)
            ++count;
        return count;
    }

private:
    void drain()
    {
        char buffer[4096];
        for (ssize_t got = 0; m_read >= 0 && (got = read(m_read, buffer, sizeof buffer)) > 0;)
            m_text.append(buffer, static_cast<std::size_t>(got));
    }

    int m_saved = -1;
    int m_read = -1;
    std::string m_text;
};

} // namespace

std::vector<WriterCost> measureWriterLook(SerialPort& library, const std::vector<WriterLoad>& loads,
                                          int opens)
{
    std::vector<WriterCost> costs;
    for (const WriterLoad& load : loads) {
        WriterCost cost;
        cost.load = load;
        // Made before the terminals and the writers, so these processes are older than any writer
        // of the row.
        IdleProcesses idle(load.processes, load.descriptorsEach);
        cost.wrapped = load.wrapped && wrapPidsBelow(idle.lowestPid());
        const device::PseudoTerminalPair terminal = device::openPseudoTerminal();
        const device::PseudoTerminalPair free = device::openPseudoTerminal();
        if (terminal.master >= 0 && free.master >= 0) {
            // Lives to the end of this block, so the load also runs beside the opens of the free
            // terminal.
            std::optional<test::BusyLoops> busy;
            if (load.loaded)
                busy.emplace();
            std::vector<double> times;
            {
                QuietStderr quiet;
                setenv("KORVEL_COM1", terminal.slavePath.c_str(), 1);
                for (int index = 0; index < opens; ++index) {
                    // A new writer for each round, started before the clock and ended after
                    // CLOSECOM, when the round's scope closes.
                    LockHolder writer(terminal.slavePath, true);
                    // A round without its writer counts nowhere: 20 rounds with one such give
                    // opens 19.
                    if (!writer.isLocked())
                        continue;
                    const auto start = std::chrono::steady_clock::now();
                    const bool opened = library.OPENCOM("COM1:9600,N,8,1") != 0;
                    times.push_back(millisecondsSince(start));
                    library.CLOSECOM();
                    ++cost.opens;
                    cost.missed += opened ? 1 : 0;
                }
                // Comes after the writer rounds, because it points KORVEL_COM1 at the free
                // terminal.
                const std::vector<double> freeTimes = timeOpens(library, free.slavePath, opens);
                cost.freeMedian = median(freeTimes);
                cost.freeLongest = maximum(freeTimes);
                // Read while quiet still lives; it covers the free opens as well as those beside a
                // writer.
                cost.cut = quiet.linesWith("passed over");
            }
            cost.median = median(times);
            cost.longest = maximum(times);
        }
        closeTerminals({&terminal, &free});
        // A row whose terminals could not be opened is still added, with its figures at 0, so
        // results stay in step with loads.
        costs.push_back(cost);
    }
    unsetenv("KORVEL_COM1");
    return costs;
}

std::vector<OpenCost> measureOpenCost(SerialPort& library, const std::vector<OpenLoad>& loads,
                                      int opens)
{
    std::vector<OpenCost> costs;
    for (const OpenLoad& load : loads) {
        const int extra = load.processes;
        IdleProcesses idle(extra, load.descriptorsEach);
        const device::PseudoTerminalPair free = device::openPseudoTerminal();
        const device::PseudoTerminalPair busy = device::openPseudoTerminal();
        OpenCost cost;
        cost.extraProcesses = extra;
        // Widened before the multiplication, so that the product is not worked out in int.
        cost.extraDescriptors = static_cast<long>(extra) * load.descriptorsEach;
        // Taken with the idle processes alive and before the lock holder starts, so the holder is
        // not in it.
        cost.processes = processCount();
        {
            // The holder outlives both series of opens and timeLook, then ends before the
            // terminals are closed.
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
                // Smaller rows keep -1 for both look figures: 1000 processes with 100 descriptors
                // each are just enough, 1000 with 4 are not.
                if (cost.extraDescriptors >= 100'000)
                    timeLook(busy.slavePath, cost);
            }
        }
        closeTerminals({&free, &busy});
        costs.push_back(cost);
    }
    unsetenv("KORVEL_COM1");
    return costs;
}

} // namespace lanterix::bench
