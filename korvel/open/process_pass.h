// SPDX-License-Identifier: MIT
// One pass over the process folders of /proc, shared among a few threads, that ends at the
// first process a visit picks out, or at a stop.
//
// Principles of operation: each process costs a handful of system calls whose answers the
// kernel makes up on the spot; on a machine with thousands of processes one thread alone would
// keep the window waiting for tens of milliseconds. The pids are taken in batches, newest
// first; workers take the next pid from one counter, so each pid is visited once.
// A worker that finds one records it with a compare-and-swap on the lowest index found, and
// workers stop taking pids beyond it, so the answer is the first in the listing's order however
// the threads run. The workers are as many as this thread may run on, at most maxWorkers, and
// take no signal.
//
// The batch is the most pids one run of a pass is given; each run starts its workers anew.
//
// Invariants: visit(proc, pid) answers 0 for "go on", and is called from several threads at
// once; nothing is visited once the stop is set, and a stopped pass answers 0.
#pragma once

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>

#include <atomic>

namespace korvel::platform {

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
    static constexpr size_t batch = 4096;
    static constexpr int maxWorkers = 12;

    Pass(int proc, Visit& visit, const std::atomic<bool>* stop)
        : m_proc(proc), m_visit(visit), m_stop(stop)
    {
    }

    // The pid for which visit first answered other than 0, in the order of pids, and its answer.
    long run(const long* pids, size_t count, int& answer)
    {
        m_pids = pids;
        m_count = count;
        m_next = 0;
        m_first = count;
        int workers = static_cast<int>(1 + count / 64);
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
                               &m_slots[started + 1]) == 0)
                ++started; // a thread that cannot be made leaves its share to the others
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
            const int answer = pass.m_visit(pass.m_proc, pass.m_pids[index]);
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
    const long* m_pids = nullptr;
    size_t m_count = 0;
    std::atomic<size_t> m_next{0};
    std::atomic<size_t> m_first{0};
    Slot m_slots[maxWorkers] = {};
};

// Calls visit(proc, pid) for every process folder of procRoot, from a few threads at once,
// newest first, until it answers other than 0; that pid (its answer in answer), or 0. proc is
// procRoot's descriptor, for the visit's *at() calls.
//
// Newest first, as far as pids tell (they count up until they wrap): a program started to use
// a port is usually younger than the desktop's long-lived ones, which hold most of the
// machine's descriptors, so a look that its deadline ends has seen it first.
template <typename Visit>
long findProcess(const char* procRoot, Visit visit, int& answer,
                 const std::atomic<bool>* stop = nullptr)
{
    DIR* root = opendir(procRoot);
    if (root == nullptr)
        return 0;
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
    if (count > 0)
        qsort(pids, count, sizeof *pids, [](const void* left, const void* right) {
            const long a = *static_cast<const long*>(left);
            const long b = *static_cast<const long*>(right);
            return a < b ? 1 : a > b ? -1 : 0;
        });
    Pass<Visit> pass(dirfd(root), visit, stop);
    long found = 0;
    for (size_t start = 0; start < count && found == 0 && !isStopped(stop);
         start += Pass<Visit>::batch) {
        const size_t left = count - start;
        found = pass.run(pids + start, left < Pass<Visit>::batch ? left : Pass<Visit>::batch,
                         answer);
    }
    free(pids);
    closedir(root);
    return found;
}

} // namespace korvel::platform
