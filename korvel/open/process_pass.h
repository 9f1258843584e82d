// SPDX-License-Identifier: MIT
// One pass over the process folders of /proc, shared among a few threads, that ends at the
// first process a visit picks out, or at a stop.
//
// Principles of operation: each process costs a handful of system calls whose answers the
// kernel makes up on the spot; on a machine with thousands of processes one thread alone would
// keep the window waiting for tens of milliseconds. The processes are taken newest first by
// their start time (field 22 of /proc/<pid>/stat), not by pid: pids wrap (often, where pid_max
// is 32768), and then the newest process has the lowest pid. Reading every start time is a
// pass of its own, shared the same way. The pids are taken in batches; workers take the next
// pid from one counter, so each pid is visited once.
// A worker that finds one records it with a compare-and-swap on the lowest index found, and
// workers stop taking pids beyond it, so the answer is the first in the listing's order however
// the threads run. The workers are as many as this thread may run on, at most maxWorkers, take
// no signal, and are named lookThreadName.
//
// The batch is the most pids one run of a pass is given; each run starts its workers anew.
//
// Invariants: visit(proc, pid) answers 0 for "go on", and is called from several threads at
// once; nothing is visited once the stop is set, and a stopped pass answers 0.
#pragma once

#include "line/platform_linux_files.h"

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

namespace korvel::platform {

// The look's workers' name as /proc/<pid>/task/<tid>/comm shows it.
constexpr char lookThreadName[] = "korvel-look";

// The pids of one listing beyond which a run of the pass starts its workers anew.
constexpr size_t defaultBatch = 4096;

// A process folder's name as a pid, or 0 for anything else.
inline long pidOf(const char* name)
{
    long pid = 0;
    for (const char* digit = name; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9' || pid > 100'000'000)
            return 0;
        pid = pid * 10 + (*digit - '0');
    }
    return pid;
}

inline bool isStopped(const std::atomic<bool>* stop)
{
    return stop != nullptr && stop->load(std::memory_order_relaxed);
}

template <typename Visit>
class Pass
{
public:
    static constexpr int maxWorkers = 12;

    // visit(proc, pid, index) with index the pid's place in the whole listing. A worker more
    // for every batch/64 pids: 64 for the default batch.
    Pass(int proc, Visit& visit, const std::atomic<bool>* stop, size_t batch)
        : m_proc(proc), m_visit(visit), m_stop(stop), m_perWorker(batch / 64 > 0 ? batch / 64 : 1)
    {
    }

    // The pid for which visit first answered other than 0, in the order of pids, and its answer;
    // pids are those of the listing from place offset on.
    long run(const long* pids, size_t count, size_t offset, int& answer)
    {
        m_pids = pids;
        m_count = count;
        m_offset = offset;
        m_next = 0;
        m_first = count;
        int workers = static_cast<int>(1 + count / m_perWorker);
        workers = workers < maxWorkers ? workers : maxWorkers;
        const int usable = usableProcessors();
        workers = usable > 0 && usable < workers ? usable : workers;
        pthread_t threads[maxWorkers];
        int started = 0;
        sigset_t all;
        sigset_t saved;
        sigfillset(&all);
        // The workers take no signal: they stay the host program's main thread's.
        pthread_sigmask(SIG_SETMASK, &all, &saved);
        pthread_attr_t attributes;
        const bool haveAttributes = pthread_attr_init(&attributes) == 0;
        if (haveAttributes)
            pthread_attr_setstacksize(&attributes, 256 * 1024);
        for (int index = 1; index < workers; ++index) {
            m_slots[started + 1] = {this, count, 0};
            if (pthread_create(&threads[started], haveAttributes ? &attributes : nullptr, &work,
                               &m_slots[started + 1]) != 0)
                continue; // a thread that cannot be made leaves its share to the others
            // Not the program's, nor the watch thread's: a user's "top -H" tells them apart.
            pthread_setname_np(threads[started], lookThreadName);
            ++started;
        }
        if (haveAttributes)
            pthread_attr_destroy(&attributes);
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        m_slots[0] = {this, count, 0};
        work(&m_slots[0]);
        for (int index = 0; index < started; ++index)
            pthread_join(threads[index], nullptr);
        if (isStopped(m_stop))
            return 0;
        size_t first = count;
        for (int index = 0; index <= started; ++index) {
            if (m_slots[index].found < first) {
                first = m_slots[index].found;
                answer = m_slots[index].answer;
            }
        }
        return first < count ? pids[first] : 0;
    }

private:
    struct Slot
    {
        Pass* pass;
        size_t found;
        int answer;
    };

    // The processors this thread may run on (taskset, cgroups' cpusets), not those the machine
    // has: more workers than that only take turns.
    static int usableProcessors()
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
    }

    static void* work(void* argument)
    {
        Slot& slot = *static_cast<Slot*>(argument);
        Pass& pass = *slot.pass;
        for (;;) {
            const size_t index = pass.m_next.fetch_add(1);
            if (index >= pass.m_count || index > pass.m_first.load() || isStopped(pass.m_stop))
                return nullptr;
            const int answer = pass.m_visit(pass.m_proc, pass.m_pids[index], pass.m_offset + index);
            if (answer == 0)
                continue;
            slot.found = index;
            slot.answer = answer;
            // Later pids need not be looked at; earlier ones still are, so the first one wins.
            size_t first = pass.m_first.load();
            while (index < first && !pass.m_first.compare_exchange_weak(first, index)) {
            }
            return nullptr;
        }
    }

    int m_proc;
    Visit& m_visit;
    const std::atomic<bool>* m_stop;
    size_t m_perWorker;
    const long* m_pids = nullptr;
    size_t m_count = 0;
    size_t m_offset = 0;
    std::atomic<size_t> m_next{0};
    std::atomic<size_t> m_first{0};
    Slot m_slots[maxWorkers] = {};
};

// When the process started, in clock ticks since boot (field 22 of <pid>/stat), or 0 where
// that cannot be read (the process has gone).
inline unsigned long long startTimeOf(int proc, long pid)
{
    char path[32];
    char stat[1024];
    snprintf(path, sizeof path, "%ld/stat", pid);
    if (!readSmallFile(proc, path, stat, sizeof stat))
        return 0;
    // pid (comm) state and 18 more numbers; comm may hold blanks and brackets.
    const char* afterName = strrchr(stat, ')');
    unsigned long long start = 0;
    return afterName != nullptr &&
                   sscanf(afterName + 1,
                          " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d"
                          " %*d %*d %llu",
                          &start) == 1
               ? start
               : 0;
}

struct ListedProcess
{
    long pid;
    unsigned long long start;
};

// Orders the processes newest first: by start time, and among those of one clock tick (or
// whose start cannot be read) the higher pid first.
inline void sortNewestFirst(ListedProcess* processes, size_t count)
{
    qsort(processes, count, sizeof *processes, [](const void* left, const void* right) {
        const auto& a = *static_cast<const ListedProcess*>(left);
        const auto& b = *static_cast<const ListedProcess*>(right);
        if (a.start != b.start)
            return a.start < b.start ? 1 : -1;
        return a.pid < b.pid ? 1 : a.pid > b.pid ? -1 : 0;
    });
}

// Runs visit(proc, pid, index) over pids in runs of at most batch, until one answers other
// than 0: that pid (its answer in answer), or 0.
template <typename Visit>
long passOver(int proc, const long* pids, size_t count, Visit& visit, int& answer,
              const std::atomic<bool>* stop, size_t batch)
{
    Pass<Visit> pass(proc, visit, stop, batch);
    long found = 0;
    for (size_t start = 0; start < count && found == 0 && !isStopped(stop); start += batch) {
        const size_t left = count - start;
        found = pass.run(pids + start, left < batch ? left : batch, start, answer);
    }
    return found;
}

// Calls visit(proc, pid) for every process folder of procRoot, from a few threads at once,
// newest first, until it answers other than 0; that pid (its answer in answer), or 0. proc is
// procRoot's descriptor, for the visit's *at() calls. listed, where given, gets how many
// processes there were. batch is the pass's (defaultBatch outside tests).
//
// Newest first by start time: a program started to use a port is usually younger than the
// desktop's long-lived ones, which hold most of the machine's descriptors, so a look that its
// budget ends has seen it first, whatever its pid.
template <typename Visit>
long findProcess(const char* procRoot, Visit visit, int& answer,
                 const std::atomic<bool>* stop = nullptr, size_t batch = defaultBatch,
                 size_t* listed = nullptr)
{
    if (listed != nullptr)
        *listed = 0;
    DIR* root = opendir(procRoot);
    if (root == nullptr)
        return 0;
    batch = batch == 0 ? defaultBatch : batch;
    size_t count = 0;
    size_t room = 0;
    long* pids = nullptr;
    while (const dirent* entry = readdir(root)) {
        const long pid = pidOf(entry->d_name);
        if (pid == 0)
            continue;
        if (count == room) {
            const size_t larger = room == 0 ? 1024 : room * 2;
            void* grown = realloc(pids, larger * sizeof *pids);
            if (grown == nullptr)
                break; // the pids so far are still looked at
            pids = static_cast<long*>(grown);
            room = larger;
        }
        pids[count++] = pid;
    }
    const int proc = dirfd(root);
    auto* processes =
        count > 0 ? static_cast<ListedProcess*>(malloc(count * sizeof(ListedProcess))) : nullptr;
    if (processes != nullptr) {
        for (size_t index = 0; index < count; ++index)
            processes[index] = {pids[index], 0};
        auto readStart = [&](int folder, long pid, size_t index) {
            processes[index] = {pid, startTimeOf(folder, pid)};
            return 0;
        };
        int none = 0;
        passOver(proc, pids, count, readStart, none, stop, batch);
        sortNewestFirst(processes, count);
        for (size_t index = 0; index < count; ++index)
            pids[index] = processes[index].pid;
        free(processes);
    } else if (count > 0) {
        // Without room for the start times, the pids alone: newest first until they wrap.
        qsort(pids, count, sizeof *pids, [](const void* left, const void* right) {
            const long a = *static_cast<const long*>(left);
            const long b = *static_cast<const long*>(right);
            return a < b ? 1 : a > b ? -1 : 0;
        });
    }
    auto visitPid = [&](int folder, long pid, size_t) { return visit(folder, pid); };
    const long found = isStopped(stop) ? 0 : passOver(proc, pids, count, visitPid, answer, stop, batch);
    if (listed != nullptr)
        *listed = count;
    free(pids);
    closedir(root);
    return found;
}

} // namespace korvel::platform
