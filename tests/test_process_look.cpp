// SPDX-License-Identifier: MIT
// Guards against a look through /proc that misses, misnames or outlasts who uses a terminal:
// one that takes the processes by pid, so that after the pids wrap the newest is looked at last,
// one that a loaded machine cuts short, and one cut short without a word.
#include "open/platform_probes.h"
#include "open/port_open.h"
#include "open/process_pass.h"
#include "support/busy_loops.h"
#include "support/case_name.h"
#include "support/pseudo_terminal.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace lanterix {
namespace {

using test::PrintTo;
namespace fs = std::filesystem;
using korvel::platform::Terminal;

// A /proc of its own: process folders with a stat, descriptors that are links to real files,
// their fdinfo, and a locks table.
class FakeProc
{
public:
    FakeProc()
    {
        char pattern[] = "/tmp/korvel-proc-XXXXXX";
        m_root = mkdtemp(pattern);
    }
    ~FakeProc() { fs::remove_all(m_root); }
    FakeProc(const FakeProc&) = delete;
    FakeProc& operator=(const FakeProc&) = delete;

    const std::string& root() const { return m_root; }

    // A process folder whose stat gives the state, the terminal and the start time (in clock
    // ticks since boot, field 22).
    void addProcess(long pid, char state = 'S', unsigned long ttyNumber = 0,
                    unsigned long long started = 0)
    {
        const fs::path folder = fs::path(m_root) / std::to_string(pid);
        fs::create_directories(folder / "fd");
        fs::create_directories(folder / "fdinfo");
        std::ofstream(folder / "stat") << pid << " (holder " << pid << ") " << state << " 1 "
                                       << pid << ' ' << pid << ' ' << ttyNumber
                                       << " 0 0 0 0 0 0 0 0 0 0 20 0 1 0 " << started
                                       << " 0 0\n";
        std::ofstream(folder / "comm") << "holder\n";
    }
    // A descriptor n of the process that leads to target, open with these flags (octal).
    void addDescriptor(long pid, int n, const std::string& target, const char* flags,
                       bool locked = false)
    {
        const fs::path folder = fs::path(m_root) / std::to_string(pid);
        fs::create_symlink(target, folder / "fd" / std::to_string(n));
        std::ofstream(folder / "fdinfo" / std::to_string(n))
            << "pos:\t0\nflags:\t" << flags << "\nmnt_id:\t1\n"
            << (locked ? "lock:\t1: FLOCK  ADVISORY  WRITE 1 00:00:0 0 EOF\n" : "");
    }
    std::vector<std::string> listedDescriptors(long pid) const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(fs::path(m_root) / std::to_string(pid) / "fd"))
            names.push_back(entry.path().filename().string());
        return names;
    }
    void writeLocks(const std::string& text) { std::ofstream(fs::path(m_root) / "locks") << text; }
    // The process folders in the order the look takes them where none has a start time:
    // highest pid first.
    std::vector<long> listed() const
    {
        std::vector<long> pids;
        DIR* folder = opendir(m_root.c_str());
        while (const dirent* entry = readdir(folder)) {
            if (const long pid = korvel::platform::pidOf(entry->d_name))
                pids.push_back(pid);
        }
        closedir(folder);
        std::sort(pids.begin(), pids.end(), std::greater<long>());
        return pids;
    }

private:
    std::string m_root;
};

Terminal terminalOf(const std::string& path)
{
    struct stat file
    {
    };
    stat(path.c_str(), &file);
    return {file.st_rdev, file.st_dev, file.st_ino};
}

// As /proc/<pid>/stat writes a terminal's number.
unsigned long ttyNumberOf(dev_t device)
{
    return (minor(device) & 0xFFU) | (major(device) << 8) |
           (static_cast<unsigned long>(minor(device) & ~0xFFU) << 12);
}

constexpr long firstFakePid = 5'000'001; // above the highest pid_max, so no process has one
constexpr std::size_t smallBatch = 64;   // the pass's batch here: a few folders fill it
constexpr int manyProcesses = 100;       // more than one batch of the pass

class ProcessPass : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        proc = new FakeProc;
        for (long pid = firstFakePid; pid < firstFakePid + manyProcesses; ++pid)
            fs::create_directory(fs::path(proc->root()) / std::to_string(pid));
        order = proc->listed();
    }
    static void TearDownTestSuite()
    {
        delete proc;
        proc = nullptr;
    }
    void SetUp() override { ASSERT_EQ(order.size(), std::size_t(manyProcesses)); }

    // Runs the pass with a visit that answers for the pids in picked (pid, answer), and
    // records every pid it is given.
    long run(const std::vector<std::pair<long, int>>& picked, int& answer,
             const std::atomic<bool>* stop = nullptr)
    {
        return korvel::platform::findProcess(
            proc->root().c_str(),
            [&](int, long pid) {
                {
                    std::lock_guard<std::mutex> hold(m_lock);
                    visited.push_back(pid);
                }
                for (const auto& [wanted, said] : picked) {
                    if (pid == wanted)
                        return said;
                }
                return 0;
            },
            answer, stop, smallBatch);
    }

    static FakeProc* proc;
    static std::vector<long> order;
    std::vector<long> visited;

private:
    std::mutex m_lock;
};

FakeProc* ProcessPass::proc = nullptr;
std::vector<long> ProcessPass::order;

TEST_F(ProcessPass, FindsASightingInTheLastProcessHavingVisitedEveryOtherOnce)
{
    int answer = 0;
    EXPECT_EQ(run({{order.back(), 7}}, answer), order.back());
    EXPECT_EQ(answer, 7);
    EXPECT_EQ(visited.size(), order.size());
    EXPECT_EQ(std::set<long>(visited.begin(), visited.end()).size(), order.size())
        << "a process was visited twice";
}

TEST_F(ProcessPass, TheFirstSightingInTheListingWinsWhicheverThreadSeesItFirst)
{
    // The early sighting answers only once a later one has been seen by another thread (or, with
    // one thread alone, after a bound that only that case reaches): the later one comes first
    // in time and must still lose.
    const long early = order[3];
    const long late = order[smallBatch - 1]; // in the same batch
    std::atomic<bool> lateSeen{false};
    int answer = 0;
    const long found = korvel::platform::findProcess(
        proc->root().c_str(),
        [&](int, long pid) {
            if (pid == late) {
                lateSeen = true;
                return 2;
            }
            if (pid != early)
                return 0;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (!lateSeen && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            return 1;
        },
        answer, nullptr, smallBatch);
    EXPECT_EQ(found, early);
    EXPECT_EQ(answer, 1);
}

TEST_F(ProcessPass, AStopDuringThePassEndsItWithinAVisitForEachThread)
{
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    int answer = 0;
    const long found = korvel::platform::findProcess(
        proc->root().c_str(),
        [&](int, long) {
            ++calls;
            stop = true; // as a close does, from the first visit on
            return 0;
        },
        answer, &stop, smallBatch);
    EXPECT_EQ(found, 0);
    EXPECT_LE(calls.load(), korvel::platform::Pass<int>::maxWorkers);
}

TEST_F(ProcessPass, ItsWorkersCarryTheLooksOwnName)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) < 2)
        GTEST_SKIP() << "on one processor the pass makes no worker";
    char own[16] = {};
    pthread_getname_np(pthread_self(), own, sizeof own);
    std::mutex lock;
    std::set<std::string> names;
    std::atomic<bool> workerSeen{false};
    int answer = 0;
    korvel::platform::findProcess(
        proc->root().c_str(),
        [&](int, long) {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            {
                std::lock_guard<std::mutex> hold(lock);
                names.insert(name);
            }
            // The calling thread waits for a worker to take a pid, so that one surely does.
            const bool worker = strcmp(name, own) != 0;
            workerSeen = workerSeen || worker;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (!worker && !workerSeen && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            return 0;
        },
        answer, nullptr, smallBatch);
    names.erase(own);
    EXPECT_EQ(names, std::set<std::string>{"korvel-look"});
}

// The look at descriptors, on a fake /proc of many processes with the port held in the last.
class DescriptorLook : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(line.isOpen());
        for (long pid = firstFakePid; pid < firstFakePid + 1000; ++pid) {
            proc.addProcess(pid);
            proc.addDescriptor(pid, 0, "/dev/null", "0100002");
        }
        last = proc.listed().back();
        proc.addDescriptor(last, 3, line.slavePath(), "0100001");
    }

    test::PseudoTerminal line;
    FakeProc proc;
    long last = 0;
};

TEST_F(DescriptorLook, FindsAWriterInTheLastProcess)
{
    korvel::platform::Look look;
    look.procRoot = proc.root().c_str();
    const auto sighting = korvel::platform::findUser(terminalOf(line.slavePath()), look);
    EXPECT_EQ(sighting.use, korvel::platform::Use::Writer);
    EXPECT_EQ(sighting.process.pid, last);
    EXPECT_STREQ(sighting.process.name, "holder");
    EXPECT_FALSE(sighting.cut);
}

TEST_F(DescriptorLook, EndsWhenItsBudgetIsUsedUpSayingHowManyItPassedOver)
{
    korvel::platform::LookBudget budget;
    budget.nanoseconds = 1; // used up by the first process each thread looks at
    korvel::platform::Look look;
    look.procRoot = proc.root().c_str();
    look.budget = &budget;
    const auto sighting = korvel::platform::findUser(terminalOf(line.slavePath()), look);
    EXPECT_EQ(sighting.use, korvel::platform::Use::None);
    EXPECT_TRUE(sighting.cut);
    EXPECT_EQ(sighting.processes, 1000U);
    EXPECT_GE(sighting.unlooked, 1000U - korvel::platform::Pass<int>::maxWorkers);
    EXPECT_LE(sighting.unlooked, 1000U);
}

TEST_F(DescriptorLook, TimeSpentWaitingForAProcessorIsNoPartOfTheBudget)
{
    korvel::platform::LookBudget budget;
    budget.nanoseconds = 50'000'000; // far more than these thousand descriptors take
    // The open's thread waits for a processor on a loaded machine, longer than the budget.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    korvel::platform::Look look;
    look.procRoot = proc.root().c_str();
    look.budget = &budget;
    const auto sighting = korvel::platform::findUser(terminalOf(line.slavePath()), look);
    EXPECT_EQ(sighting.use, korvel::platform::Use::Writer);
    EXPECT_EQ(sighting.process.pid, last);
}

TEST_F(DescriptorLook, ABudgetThatAnEarlierLookOfTheOpenUsedUpLooksAtNothing)
{
    korvel::platform::LookBudget budget;
    budget.nanoseconds = 1'000'000'000;
    budget.spent = budget.nanoseconds;
    korvel::platform::Look look;
    look.procRoot = proc.root().c_str();
    look.budget = &budget;
    const auto sighting = korvel::platform::findUser(terminalOf(line.slavePath()), look);
    EXPECT_TRUE(sighting.cut);
    EXPECT_EQ(sighting.unlooked, 1000U);
}

// Which of two processes that a visit picks out the pass gives: the one that started last,
// whatever the pids; among those of one clock tick the higher pid; one whose start cannot be
// read (gone) after any that can.
struct OrderCase
{
    const char* name;
    long firstPid;
    unsigned long long firstStarted; // 0: no stat
    long secondPid;
    unsigned long long secondStarted;
    long found;
};

class StartOrder : public ::testing::TestWithParam<OrderCase>
{
protected:
    FakeProc proc;
};

TEST_P(StartOrder, TheNewestProcessIsFoundFirst)
{
    const OrderCase& row = GetParam();
    // Old processes all around, so that the two fall into different batches by pid.
    for (long pid = 2; pid < 2 + 3 * static_cast<long>(smallBatch); ++pid)
        proc.addProcess(firstFakePid + pid, 'S', 0, 10);
    for (const auto& [pid, started] :
         {std::pair{row.firstPid, row.firstStarted}, std::pair{row.secondPid, row.secondStarted}}) {
        if (started != 0)
            proc.addProcess(pid, 'S', 0, started);
        else
            fs::create_directories(fs::path(proc.root()) / std::to_string(pid));
    }
    int answer = 0;
    const long found = korvel::platform::findProcess(
        proc.root().c_str(),
        [&](int, long pid) { return pid == row.firstPid || pid == row.secondPid ? 1 : 0; }, answer,
        nullptr, smallBatch);
    EXPECT_EQ(found, row.found);
}

INSTANTIATE_TEST_SUITE_P(
    Pids, StartOrder,
    ::testing::Values(
        // Wrapped: the newest has the lowest pid, below every old process.
        OrderCase{"WrappedNewestHasTheLowestPid", 300, 5000, firstFakePid + 500, 400, 300},
        OrderCase{"NotWrapped", 300, 400, firstFakePid + 500, 5000, firstFakePid + 500},
        OrderCase{"SameTickHigherPidFirst", 300, 400, firstFakePid + 500, 400,
                  firstFakePid + 500},
        OrderCase{"UnreadableStartLast", firstFakePid + 500, 0, 300, 20, 300}),
    test::CaseName());

// After the pids wrap: old processes with the highest pids, and a writer that started last
// with a low one. A budget that lets the look at one process finds the writer. With the pass's
// own batch, fewer than 64 processes make one worker, so no other worker's spending can end the
// look before the writer's turn, however the threads are scheduled.
TEST(WrappedPids, AWriterStartedLastIsSeenBeforeTheBudgetEnds)
{
    test::PseudoTerminal line;
    ASSERT_TRUE(line.isOpen());
    FakeProc proc;
    for (long pid = firstFakePid; pid < firstFakePid + 60; ++pid) {
        proc.addProcess(pid, 'S', 0, 100);
        proc.addDescriptor(pid, 0, "/dev/null", "0100002");
    }
    constexpr long writer = 300;
    proc.addProcess(writer, 'S', 0, 90'000);
    proc.addDescriptor(writer, 3, line.slavePath(), "0100001");
    korvel::platform::LookBudget budget;
    budget.nanoseconds = 1;
    korvel::platform::Look look;
    look.procRoot = proc.root().c_str();
    look.budget = &budget;
    const auto sighting = korvel::platform::findUser(terminalOf(line.slavePath()), look);
    EXPECT_EQ(sighting.use, korvel::platform::Use::Writer);
    EXPECT_EQ(sighting.process.pid, writer);
    EXPECT_FALSE(sighting.cut);
}

TEST_F(DescriptorLook, EndsAtAStopWithNothingSeen)
{
    const std::atomic<bool> stop{true};
    korvel::platform::Look look;
    look.procRoot = proc.root().c_str();
    look.stop = &stop;
    const auto sighting = korvel::platform::findUser(terminalOf(line.slavePath()), look);
    EXPECT_TRUE(sighting.stopped);
    EXPECT_EQ(sighting.use, korvel::platform::Use::None);
}

// A process that has path open for writing, started now; ended with this.
class Writer
{
public:
    explicit Writer(const std::string& path)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        m_child = fork();
        if (m_child == 0) {
            const int fd = open(path.c_str(), O_WRONLY | O_NOCTTY);
            (void)!write(ready[1], fd >= 0 ? "y" : "n", 1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char answer = 'n';
        m_ready = m_child > 0 && read(ready[0], &answer, 1) == 1 && answer == 'y';
        close(ready[0]);
    }
    ~Writer()
    {
        if (m_child > 0) {
            kill(m_child, SIGKILL);
            waitpid(m_child, nullptr, 0);
        }
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    bool ready() const { return m_ready; }
    pid_t pid() const { return m_child; }

private:
    pid_t m_child = -1;
    bool m_ready = false;
};

// On this machine's own /proc, with its budget as the open has it: however loaded the machine,
// a writer started just before the look is seen, every time.
TEST(UnderLoad, AWriterStartedJustBeforeTheLookIsSeenEveryTime)
{
    test::PseudoTerminal line;
    ASSERT_TRUE(line.isOpen());
    const Terminal terminal = terminalOf(line.slavePath());
    test::BusyLoops load;
    int seen = 0;
    constexpr int rounds = 100;
    for (int round = 0; round < rounds; ++round) {
        Writer writer(line.slavePath());
        ASSERT_TRUE(writer.ready());
        korvel::platform::LookBudget budget;
        budget.nanoseconds = korvel::descriptorLookNanoseconds;
        korvel::platform::Look look;
        look.sessions = false;
        look.budget = &budget;
        const auto sighting = korvel::platform::findUser(terminal, look);
        seen += sighting.use == korvel::platform::Use::Writer && sighting.process.pid == writer.pid();
    }
    EXPECT_EQ(seen, rounds);
}

// A session's leader whose terminal has our pseudo-terminal's number, with descriptors of that
// number on our devpts instance, on another one (a node of the same number on another file
// system stands in for it), or both: only a leader that holds it on another instance alone is
// someone else's.
struct LeaderCase
{
    const char* name;
    bool ours;
    bool another;
    bool controlling;
};

class Leader : public ::testing::TestWithParam<LeaderCase>
{
protected:
    void TearDown() override
    {
        if (m_leader > 0) {
            kill(m_leader, SIGKILL);
            waitpid(m_leader, nullptr, 0);
        }
        if (!m_node.empty())
            unlink(m_node.c_str());
    }

    // A real session leader, so that getsid() names it one; its folder is fake.
    long startLeader()
    {
        int ready[2];
        if (pipe(ready) != 0)
            return 0;
        m_leader = fork();
        if (m_leader == 0) {
            setsid();
            (void)!write(ready[1], "y", 1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char answer = 0;
        (void)!read(ready[0], &answer, 1);
        close(ready[0]);
        return m_leader;
    }

    test::PseudoTerminal line;
    FakeProc proc;
    pid_t m_leader = -1;
    std::string m_node;
};

TEST_P(Leader, ControlsOurTerminalUnlessItHoldsItOnAnotherInstanceAlone)
{
    const LeaderCase& row = GetParam();
    const Terminal terminal = terminalOf(line.slavePath());
    m_node = "/dev/shm/korvel-pts-" + std::to_string(getpid());
    if (mknod(m_node.c_str(), S_IFCHR | 0600, terminal.device) != 0) {
        m_node.clear();
        GTEST_SKIP() << "making a device node needs CAP_MKNOD";
    }
    const long pid = startLeader();
    ASSERT_GT(pid, 0);
    proc.addProcess(pid, 'S', ttyNumberOf(terminal.device));
    // The other instance's descriptor comes first in the listing, so that a look which stops
    // at ours has seen it too.
    if (row.another)
        proc.addDescriptor(pid, 0, m_node, "0100002");
    if (row.ours)
        proc.addDescriptor(pid, 1, line.slavePath(), "0100002");
    if (proc.listedDescriptors(pid).front() != (row.another ? "0" : "1"))
        GTEST_SKIP() << "this file system lists the descriptors in another order";
    korvel::platform::Look look;
    look.procRoot = proc.root().c_str();
    look.descriptors = false;
    const auto sighting = korvel::platform::findUser(terminal, look);
    EXPECT_EQ(sighting.use == korvel::platform::Use::ControllingTerminal, row.controlling);
}

INSTANTIATE_TEST_SUITE_P(Instances, Leader,
                         ::testing::Values(LeaderCase{"OnOurs", true, false, true},
                                           LeaderCase{"OnAnother", false, true, false},
                                           LeaderCase{"OnBoth", true, true, true}),
                         test::CaseName());

// Who holds a terminal's lock where no descriptor shows it: the owner that /proc/locks names,
// by file system and inode.
struct LockCase
{
    const char* name;
    char ownerState;
    bool sameDevice;
    bool named;  // the owner is named as the holder
    bool exited; // it is given as an owner that has exited
};

class LockOwner : public ::testing::TestWithParam<LockCase>
{
protected:
    test::PseudoTerminal line;
    FakeProc proc;
};

TEST_P(LockOwner, IsTheHolderOnlyWhereItRunsAndLocksThisVeryNode)
{
    const LockCase& row = GetParam();
    const Terminal terminal = terminalOf(line.slavePath());
    constexpr long owner = firstFakePid + 7;
    proc.addProcess(owner, row.ownerState);
    const dev_t device = row.sameDevice ? terminal.fileSystem : makedev(0, 250);
    char lock[160];
    snprintf(lock, sizeof lock, "1: FLOCK  ADVISORY  WRITE %ld %02x:%02x:%llu 0 EOF\n", owner,
             major(device), minor(device), static_cast<unsigned long long>(terminal.inode));
    proc.writeLocks(lock);
    korvel::platform::Look look;
    look.procRoot = proc.root().c_str();
    const auto holder = korvel::platform::findHolder(terminal, true, look);
    EXPECT_EQ(holder.process.pid, row.named ? owner : 0);
    EXPECT_EQ(holder.exitedOwner, row.exited ? owner : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Locks, LockOwner,
    ::testing::Values(LockCase{"RunningOwner", 'S', true, true, false},
                      LockCase{"ZombieOwner", 'Z', true, false, true},
                      LockCase{"SameInodeOfAnotherDevice", 'S', false, false, false}),
    test::CaseName());

} // namespace
} // namespace lanterix
