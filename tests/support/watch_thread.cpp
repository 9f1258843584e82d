// SPDX-License-Identifier: MIT
#include "support/watch_thread.h"

#include "replug/port_watch.h"

#include <dirent.h>
#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

namespace lanterix::test {

namespace {

// Names that start with a dot are left out, which drops "." and "..". A folder that cannot be
// opened gives an empty list, just as an empty one does.
std::vector<std::string> entries(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* directory = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(directory)) {
            if (entry->d_name[0] != '.')
                names.emplace_back(entry->d_name);
        }
        closedir(directory);
    }
    return names;
}

// The descriptors of this process whose link reads target, as "anon_inode:inotify".
std::vector<std::string> descriptorsTo(const std::string& target)
{
    std::vector<std::string> found;
    for (const std::string& name : entries("/proc/self/fd")) {
        char link[PATH_MAX] = {};
        const std::string path = "/proc/self/fd/" + name;
        // readlink writes no terminator: the zeroed buffer and the byte held back supply it. A
        // descriptor closed since the listing, such as the listing's own, fails here and is passed
        // over.
        if (readlink(path.c_str(), link, sizeof link - 1) > 0 && target == link)
            found.push_back(name);
    }
    return found;
}

// Gives the matching lines whole, start included. A descriptor that is gone gives none.
std::vector<std::string> fdinfoLines(const std::string& descriptor, const std::string& start)
{
    std::vector<std::string> lines;
    std::ifstream info("/proc/self/fdinfo/" + descriptor);
    for (std::string line; std::getline(info, line);) {
        if (line.rfind(start, 0) == 0)
            lines.push_back(line);
    }
    return lines;
}

// Waits until the thread sleeps in a system call that asleep(number, arguments) accepts, or the
// limit is up; says which. The file holds the call the thread sleeps in and its first arguments;
// a thread that is between two calls is looked at again.
template <typename Asleep>
bool waitUntilAsleep(pid_t thread, std::chrono::milliseconds limit, Asleep asleep)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::string path = "/proc/self/task/" + std::to_string(thread) + "/syscall";
    for (;;) {
        std::ifstream file(path);
        long long number = -1;
        std::string arguments[4];
        // For a running thread the file holds a word instead of a number, so the extraction fails
        // and the thread is looked at again. The arguments stay text, in hexadecimal with 0x.
        file >> number >> arguments[0] >> arguments[1] >> arguments[2] >> arguments[3];
        if (file && asleep(number, arguments))
            return true;
        // Checked after the look, so even a limit of zero gets one look.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace

std::vector<pid_t> watchThreads()
{
    std::vector<pid_t> threads;
    for (const std::string& name : entries("/proc/self/task")) {
        std::ifstream comm("/proc/self/task/" + name + "/comm");
        std::string threadName;
        std::getline(comm, threadName);
        // A thread that ended since the listing leaves threadName empty and so does not match.
        if (threadName == korvel::watchThreadName)
            threads.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return threads;
}

std::vector<pid_t> waitForWatchThreads(std::size_t count, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::vector<pid_t> threads = watchThreads();
        // At the limit the list may be of another size than count, so the caller has to check it.
        if (threads.size() == count || std::chrono::steady_clock::now() > deadline)
            return threads;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string taskStatus(pid_t thread, const std::string& field)
{
    std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
    for (std::string line; std::getline(status, line);) {
        // The match at position 0 with the colon takes whole field names only:
        // "voluntary_ctxt_switches" does not find the "nonvoluntary_ctxt_switches" line.
        if (line.rfind(field + ":", 0) == 0) {
            std::istringstream value(line.substr(field.size() + 1));
            std::string word;
            value >> word;
            return word;
        }
    }
    return {};
}

// Gives -1 if the status has no such field, as when the thread is gone. The count runs from the
// thread's start, so compare two readings.
long long wakeUps(pid_t thread)
{
    const std::string count = taskStatus(thread, "voluntary_ctxt_switches");
    return count.empty() ? -1 : std::stoll(count);
}

bool waitUntilIdleWithoutTimer(pid_t thread, std::chrono::milliseconds limit)
{
    // epoll_wait's and epoll_pwait's fourth argument is the time-out, -1 for none.
    return waitUntilAsleep(thread, limit, [](long long number, const std::string* arguments) {
        // The numbers are those of x86-64. The time-out is an int in a 64-bit register, so only
        // its low half counts: 0xffffffff and 0xffffffffffffffff both mean -1, while 0x64 is a
        // deadline of 100 ms.
        return (number == 232 || number == 281) &&
               (std::stoull(arguments[3], nullptr, 16) & 0xffffffffULL) == 0xffffffffULL;
    });
}

bool waitUntilWaitingForALock(pid_t thread, std::chrono::milliseconds limit)
{
    // A condition variable sleeps in futex as a mutex does, so true does not tell which of them
    // holds the thread.
    return waitUntilAsleep(
        thread, limit, [](long long number, const std::string*) { return number == SYS_futex; });
}

int inotifyWatches()
{
    int count = 0;
    // The kernel lists one such line for each watch: descriptors with two watches and one give 3.
    for (const std::string& descriptor : descriptorsTo("anon_inode:inotify"))
        count += static_cast<int>(fdinfoLines(descriptor, "inotify wd:").size());
    return count;
}

std::vector<std::uint64_t> epollTokensOtherThan(const std::vector<std::uint64_t>& left)
{
    std::vector<std::uint64_t> tokens;
    for (const std::string& descriptor : descriptorsTo("anon_inode:[eventpoll]")) {
        for (const std::string& line : fdinfoLines(descriptor, "tfd:")) {
            const auto at = line.find("data:");
            if (at == std::string::npos)
                continue;
            // The value is hexadecimal without 0x, hence base 16: "data: 1f" gives 31. stoull
            // skips the blanks before it and stops at the one after.
            const std::uint64_t token = std::stoull(line.substr(at + 5), nullptr, 16);
            if (std::find(left.begin(), left.end(), token) == left.end())
                tokens.push_back(token);
        }
    }
    return tokens;
}

} // namespace lanterix::test
