// SPDX-License-Identifier: MIT
// What the scheduler counts of each thread of a process, read from /proc/PID/task: the
// benchmarks' one reader of a program's cost while it waits or runs.
//
// Principles of operation: a thread's name, its user and system clock ticks (fields 14 and 15 of
// its stat), its run time in nanoseconds (the first field of its schedstat, finer than the
// ticks) and its voluntary and involuntary context switches (its status). A thread that ends
// while it is read is left out or counted as far as it was read; a caller that compares two
// readings matches threads by id.
#pragma once

#include <dirent.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace lanterix::bench {

struct ThreadCounters
{
    std::string name;
    unsigned long long ticks = 0;
    long long runNanoseconds = 0;
    long long voluntarySwitches = 0;
    long long involuntarySwitches = 0;
};

// Of every thread of process pid, by thread id; empty where the process cannot be read.
inline std::map<std::string, ThreadCounters> threadCounters(long pid)
{
    std::map<std::string, ThreadCounters> threads;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* folder = opendir(tasks.c_str());
    if (folder == nullptr)
        return threads;
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string task = tasks + "/" + entry->d_name;
        ThreadCounters& thread = threads[entry->d_name];
        std::ifstream stat(task + "/stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t open = line.find('(');
        const std::size_t close = line.rfind(')');
        if (open != std::string::npos && close != std::string::npos && close + 2 <= line.size()) {
            thread.name = line.substr(open + 1, close - open - 1);
            std::istringstream fields(line.substr(close + 2));
            std::string field;
            for (int index = 3; fields >> field && index <= 15; ++index) {
                if (index == 14 || index == 15)
                    thread.ticks += std::stoull(field);
            }
        }
        std::ifstream schedstat(task + "/schedstat");
        schedstat >> thread.runNanoseconds;
        std::ifstream status(task + "/status");
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                thread.voluntarySwitches = std::stoll(line.substr(line.find(':') + 1));
            else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                thread.involuntarySwitches = std::stoll(line.substr(line.find(':') + 1));
        }
    }
    closedir(folder);
    return threads;
}

} // namespace lanterix::bench
