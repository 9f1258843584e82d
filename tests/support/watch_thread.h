// SPDX-License-Identifier: MIT
// What the library's watch thread and its descriptors show of themselves in this process's
// /proc: the thread by its name, its signal mask, how often it has woken, whether it waits
// with a deadline, the folders its inotify descriptor watches and the tokens its epoll
// descriptor carries. Tests read these instead of guessing from time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace lanterix::test {

// The threads of this process named as the library's watch thread.
std::vector<pid_t> watchThreads();
// Waits until exactly count threads carry the watch thread's name, or the limit is up, and
// gives those last seen: a thread that a look starts for a moment is gone when its look ends.
std::vector<pid_t> waitForWatchThreads(std::size_t count, std::chrono::milliseconds limit);
// The value of one field (SigBlk, voluntary_ctxt_switches) of a thread's status, or "".
std::string taskStatus(pid_t thread, const std::string& field);
// How often the thread has given up the processor of its own accord: once per wake-up.
long long wakeUps(pid_t thread);
// Waits until the thread sleeps in epoll_wait without a deadline, or the limit is up; says
// which. A thread that is between two waits is looked at again.
bool waitUntilIdleWithoutTimer(pid_t thread, std::chrono::milliseconds limit);
// Waits until the thread (any thread of this process) sleeps on a lock, in futex, or the limit
// is up; says which.
bool waitUntilWaitingForALock(pid_t thread, std::chrono::milliseconds limit);
// The watches of every inotify descriptor of this process.
int inotifyWatches();
// The data of every entry of this process's epoll descriptors, except the given ones.
std::vector<std::uint64_t> epollTokensOtherThan(const std::vector<std::uint64_t>& left);

} // namespace lanterix::test
