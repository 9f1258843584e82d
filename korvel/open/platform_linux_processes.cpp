// SPDX-License-Identifier: MIT
// What Linux's /proc tells about who uses a terminal: a session whose controlling terminal it
// is, a process that has it open for writing, the owner of its lock.
//
// The look runs before every open, before the window is first shown, over every process on the
// machine, so it reads as little as it can: one pass over <procRoot>, shared among a few
// threads (process_pass.h); /proc/<pid>/stat only for a session's leader (getsid() tells which
// without reading a file); a descriptor's device from fstatat() on /proc/<pid>/fd/<n>, and its
// flags and locks (fdinfo) only for a descriptor that is the terminal; a folder that cannot be
// read is passed over at once; the first sighting ends the pass. The readers and lockers seen on
// the way are kept for the open that may follow, so a busy port needs no second pass;
// <procRoot>/locks, slow to read, only where no holder can be seen. Nothing is kept between
// looks, so a new getty or a new writer is always seen.
//
// Sessions cost one getsid() a process, and their look is always whole. Descriptors cost some
// 3 microseconds each however they are read (the kernel makes up a dentry for each, and checks
// the right to see it), several seconds of processor time on a machine with half a million of
// them: their look ends once it has used up its budget of processor time (that of every thread
// that looks, checked every few dozen descriptors), so that a loaded machine delays it but does
// not shorten it; newest processes first, and what it did not reach is counted, for the open to
// say. Every look ends at a stop just as soon.
#include "open/platform_probes.h"
#include "line/platform_line.h"
#include "line/platform_linux_files.h"
#include "open/process_pass.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace korvel::platform {

namespace {

// Pseudo-terminal slaves: the kernel's UNIX98_PTY_SLAVE_MAJOR and the majors after it.
constexpr unsigned firstPseudoTerminalMajor = 136;
constexpr unsigned lastPseudoTerminalMajor = 143;

void nameProcess(int proc, Process& process)
{
    char path[32];
    snprintf(path, sizeof path, "%ld/comm", process.pid);
    if (!readSmallFile(proc, path, process.name, sizeof process.name))
        snprintf(process.name, sizeof process.name, "?");
    process.name[strcspn(process.name, "\n")] = '\0';
}

// How a process has the terminal open, as bits.
constexpr unsigned heldOpen = 1;
constexpr unsigned heldWriting = 2; // a descriptor opened for writing
constexpr unsigned heldLocked = 4;  // a lock held through a descriptor, as flock takes it

// How the descriptor of the terminal is held, as /proc/<pid>/fdinfo/<n> tells: its flags, and a
// "lock:" line for each lock held through it.
unsigned descriptorUse(int proc, long pid, const char* descriptor)
{
    char path[64];
    char info[1024];
    snprintf(path, sizeof path, "%ld/fdinfo/%.16s", pid, descriptor);
    if (!readSmallFile(proc, path, info, sizeof info))
        return heldOpen;
    unsigned long flags = 0;
    const char* field = strstr(info, "flags:");
    const bool writing = field != nullptr && sscanf(field + 6, " %lo", &flags) == 1 &&
                         (flags & O_ACCMODE) != O_RDONLY;
    return heldOpen | (writing ? heldWriting : 0) |
           (strstr(info, "\nlock:") != nullptr ? heldLocked : 0);
}

// Whether this program runs in the machine's first pid namespace, where session 0 is the one of
// init and the kernel's threads, which no leader heads, so no terminal can be its controlling
// terminal. Elsewhere a session id of 0 stands for a leader outside the namespace.
bool inFirstPidNamespace()
{
    constexpr ino_t firstPidNamespace = 0xEFFFFFFCU; // the kernel's PROC_PID_INIT_INO
    struct stat name
    {
    };
    return stat("/proc/self/ns/pid", &name) == 0 && name.st_ino == firstPidNamespace;
}

// This thread's processor time.
long long threadProcessorNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// When a look through descriptors ends early: once it has used up its budget of processor time,
// or at a stop. One Limits serves every thread of a look; each thread adds what it has used.
struct Limits
{
    LookBudget* budget = nullptr; // none for a whole look
    const std::atomic<bool>* stop = nullptr;

    bool reached() const
    {
        return isStopped(stop) ||
               (budget != nullptr && budget->nanoseconds != 0 &&
                budget->spent.load(std::memory_order_relaxed) >= budget->nanoseconds);
    }
};

// The processor time one thread's look at one process takes, added to the budget as it goes.
class Meter
{
public:
    explicit Meter(const Limits& limits)
        : m_budget(limits.budget), m_last(m_budget != nullptr ? threadProcessorNanoseconds() : 0)
    {
    }
    ~Meter() { count(); }
    Meter(const Meter&) = delete;
    Meter& operator=(const Meter&) = delete;

    void count()
    {
        if (m_budget == nullptr)
            return;
        const long long now = threadProcessorNanoseconds();
        m_budget->spent.fetch_add(now - m_last, std::memory_order_relaxed);
        m_last = now;
    }

private:
    LookBudget* m_budget;
    long long m_last;
};

// Between two looks at the budget and the stop: well under a millisecond of descriptors, so
// that one process with very many of them cannot take the look far beyond its budget.
constexpr unsigned descriptorsBetweenChecks = 64;

// Calls visit(stat, name) with what each descriptor of the process leads to, until visit
// answers true; nothing where its descriptors cannot be read (another user's process, or gone).
// False where the limits ended it first.
template <typename Visit>
bool forEachDescriptor(int proc, long pid, const Limits& limits, Visit visit)
{
    if (limits.reached())
        return false;
    Meter meter(limits);
    char path[48];
    snprintf(path, sizeof path, "%ld/fd", pid);
    const int descriptors = openat(proc, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptors < 0)
        return true;
    // Read straight from the kernel into the stack: most processes list their descriptors in
    // one read, and a read that leaves room for another entry was the last one.
    alignas(8) char entries[8192];
    constexpr ssize_t lastRead = static_cast<ssize_t>(sizeof entries - sizeof(dirent64));
    bool done = false;
    bool cut = false;
    unsigned sinceCheck = 0;
    for (ssize_t got = lastRead + 1; got > lastRead && !done && !cut;) {
        got = getdents64(descriptors, entries, sizeof entries);
        if (got < 0 && errno == EINTR)
            got = lastRead + 1;
        for (ssize_t offset = 0; offset < got && !done && !cut;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + offset);
            offset += entry->d_reclen;
            if (++sinceCheck == descriptorsBetweenChecks) {
                sinceCheck = 0;
                meter.count();
                cut = limits.reached();
            }
            struct stat file
            {
            };
            done = !cut && entry->d_name[0] != '.' &&
                   fstatat(descriptors, entry->d_name, &file, 0) == 0 &&
                   visit(static_cast<const struct stat&>(file), entry->d_name);
        }
    }
    close(descriptors);
    return !cut;
}

// Whether the process holds the pseudo-terminal's number only from another devpts instance (a
// container's or a chroot's own /dev/pts), and so not this one: /proc/<pid>/stat gives a
// controlling terminal's number alone, and every instance counts from /dev/pts/0. Its
// descriptors of that number tell; where it holds none, so does the terminal of that number in
// its own /dev/pts, seen through its root. Where neither can be read, nothing is proven.
bool heldFromAnotherInstance(int proc, long pid, const Terminal& terminal,
                             const std::atomic<bool>* stop)
{
    bool elsewhere = false;
    bool here = false;
    forEachDescriptor(proc, pid, Limits{nullptr, stop}, [&](const struct stat& file, const char*) {
        if (S_ISCHR(file.st_mode) && file.st_rdev == terminal.device)
            (file.st_dev == terminal.fileSystem ? here : elsewhere) = true;
        return here;
    });
    if (here || elsewhere || major(terminal.device) != firstPseudoTerminalMajor)
        return elsewhere && !here;
    char path[64];
    snprintf(path, sizeof path, "%ld/root/dev/pts/%u", pid, minor(terminal.device));
    struct stat own
    {
    };
    return fstatat(proc, path, &own, 0) == 0 && S_ISCHR(own.st_mode) &&
           own.st_rdev == terminal.device && own.st_dev != terminal.fileSystem;
}

// Whether the process's session has the terminal as its controlling terminal. Only a session's
// leader needs reading: the kernel takes the terminal from every member when its leader exits
// or lets go of it. Where the leader is outside this pid namespace, the member itself is read.
bool controlsTerminal(int proc, long pid, const Terminal& terminal, bool firstNamespace,
                      const std::atomic<bool>* stop)
{
    const pid_t session = getsid(static_cast<pid_t>(pid));
    if (session != static_cast<pid_t>(pid) && (session != 0 || firstNamespace))
        return false;
    char path[32];
    char stat[512];
    snprintf(path, sizeof path, "%ld/stat", pid);
    if (!readSmallFile(proc, path, stat, sizeof stat))
        return false;
    // pid (comm) state ppid pgrp session tty_nr ...; comm may hold blanks and brackets, and
    // every field after it is a number.
    const char* afterName = strrchr(stat, ')');
    unsigned long ttyNumber = 0;
    return afterName != nullptr && sscanf(afterName + 1, " %*c %*d %*d %*d %lu", &ttyNumber) == 1 &&
           sameTerminal(ttyNumber, terminal.device) &&
           !(isPseudoTerminal(terminal.device) && heldFromAnotherInstance(proc, pid, terminal, stop));
}

// How the process has the terminal open (0 where it has not, or cannot be seen), looking no
// further than a descriptor that shows all of wanted; cut where the limits ended the look.
unsigned openedBy(int proc, long pid, const Terminal& terminal, unsigned wanted,
                  const Limits& limits, std::atomic<bool>& cut, bool* whole = nullptr)
{
    unsigned found = 0;
    const bool looked = forEachDescriptor(proc, pid, limits, [&](const struct stat& file, const char* descriptor) {
            if (isTerminal(file, terminal))
                found |= descriptorUse(proc, pid, descriptor);
            return (found & wanted) == wanted;
        });
    if (!looked)
        cut = true;
    if (whole != nullptr)
        *whole = looked;
    return found;
}

// Whether the process still runs: a zombie has let go of every descriptor and lock.
bool isAlive(int proc, long pid)
{
    char path[32];
    char stat[512];
    snprintf(path, sizeof path, "%ld/stat", pid);
    const char* afterName = nullptr;
    char state = 0;
    return readSmallFile(proc, path, stat, sizeof stat) &&
           (afterName = strrchr(stat, ')')) != nullptr &&
           sscanf(afterName + 1, " %c", &state) == 1 && state != 'Z' && state != 'X';
}

// The process's name into process, where its pid is set.
void nameFound(const char* procRoot, Process& process)
{
    if (process.pid == 0)
        return;
    if (DIR* root = opendir(procRoot)) {
        nameProcess(dirfd(root), process);
        closedir(root);
    }
}

} // namespace

bool sameTerminal(unsigned long ttyNumber, dev_t device)
{
    // The kernel's encoding: minor's low byte, then 12 bits of major, then minor's high bits.
    const unsigned long ttyMajorNumber = (ttyNumber >> 8) & 0xFFF;
    const unsigned long ttyMinorNumber = (ttyNumber & 0xFF) | ((ttyNumber >> 12) & 0xFFF00);
    return ttyNumber != 0 && ttyMajorNumber == major(device) && ttyMinorNumber == minor(device);
}

bool isPseudoTerminal(dev_t device)
{
    const unsigned number = major(device);
    return number >= firstPseudoTerminalMajor && number <= lastPseudoTerminalMajor;
}

bool isTerminal(const struct stat& file, const Terminal& terminal)
{
    if (!S_ISCHR(file.st_mode) || file.st_rdev != terminal.device)
        return false;
    return !isPseudoTerminal(terminal.device) || file.st_dev == terminal.fileSystem;
}

Sighting findUser(const Terminal& terminal, const Look& look)
{
    Sighting sighting;
    const long self = static_cast<long>(getpid());
    const bool firstNamespace = inFirstPidNamespace();
    const Limits limits{look.budget, look.stop};
    std::atomic<long> locker{0};
    std::atomic<long> opener{0};
    std::atomic<bool> cut{false};
    std::atomic<unsigned long> unlooked{0};
    int answer = 0;
    size_t listed = 0;
    sighting.process.pid = findProcess(
        look.procRoot,
        [&](int proc, long pid) {
            // This program's own terminal counts too; its own descriptors do not.
            if (look.sessions && controlsTerminal(proc, pid, terminal, firstNamespace, look.stop))
                return static_cast<int>(Use::ControllingTerminal);
            if (pid == self || !look.descriptors)
                return 0;
            if (cut.load(std::memory_order_relaxed)) {
                unlooked.fetch_add(1, std::memory_order_relaxed);
                return 0;
            }
            bool whole = true;
            const unsigned use = openedBy(proc, pid, terminal, heldWriting, limits, cut, &whole);
            if ((use & heldWriting) != 0)
                return static_cast<int>(Use::Writer);
            if (!whole)
                unlooked.fetch_add(1, std::memory_order_relaxed);
            long none = 0;
            if ((use & heldLocked) != 0)
                locker.compare_exchange_strong(none, pid);
            none = 0;
            if (use != 0)
                opener.compare_exchange_strong(none, pid);
            return 0;
        },
        answer, look.stop, look.batch, &listed);
    if (isStopped(look.stop)) {
        Sighting stopped;
        stopped.stopped = true;
        return stopped;
    }
    sighting.use = sighting.process.pid != 0 ? static_cast<Use>(answer) : Use::None;
    // A look that found what it looked for is whole for what it tells.
    sighting.cut = cut.load() && sighting.use == Use::None;
    sighting.processes = listed;
    sighting.unlooked = sighting.cut ? unlooked.load() : 0;
    if (sighting.use == Use::None) {
        sighting.locker.pid = locker.load();
        sighting.opener.pid = opener.load();
    }
    for (Process* seen : {&sighting.process, &sighting.locker, &sighting.opener})
        nameFound(look.procRoot, *seen);
    return sighting;
}

Holder findHolder(const Terminal& terminal, bool locked, const Look& look)
{
    Holder holder;
    const long self = static_cast<long>(getpid());
    const Limits limits{look.budget, look.stop};
    std::atomic<bool> cut{false};
    int answer = 0;
    // The lock travels with the open file, so a program that `flock DEVICE program` started
    // shows it too once flock itself is gone.
    const unsigned wanted = locked ? heldLocked : heldOpen;
    holder.process.pid = findProcess(
        look.procRoot,
        [&](int proc, long pid) {
            return pid != self && !cut.load(std::memory_order_relaxed) &&
                   (openedBy(proc, pid, terminal, wanted, limits, cut) & wanted) != 0;
        },
        answer, look.stop, look.batch);
    if (isStopped(look.stop))
        return Holder{};
    if (holder.process.pid != 0) {
        nameFound(look.procRoot, holder.process);
        return holder;
    }

    // Not among the processes that can be seen. <procRoot>/locks still names the lock's owner,
    // but reading it waits for the kernel's locks to settle (an RCU grace period, some 20 ms),
    // so only here.
    char path[512];
    char table[16384];
    snprintf(path, sizeof path, "%s/locks", look.procRoot);
    long owner = 0;
    if (readSmallFile(AT_FDCWD, path, table, sizeof table)) {
        char* save = nullptr;
        for (char* line = strtok_r(table, "\n", &save); line != nullptr && owner == 0;
             line = strtok_r(nullptr, "\n", &save)) {
            long pid = 0;
            unsigned major = 0;
            unsigned minor = 0;
            unsigned long long number = 0;
            if (sscanf(line, "%*d: %*s %*s %*s %ld %x:%x:%llu", &pid, &major, &minor, &number) ==
                    4 &&
                makedev(major, minor) == terminal.fileSystem && number == terminal.inode &&
                pid != self)
                owner = pid;
        }
    }
    if (owner == 0)
        return holder;
    DIR* root = opendir(look.procRoot);
    if (root != nullptr && isAlive(dirfd(root), owner)) {
        holder.process.pid = owner; // another user's, whose descriptors stay hidden
        nameProcess(dirfd(root), holder.process);
    } else {
        holder.exitedOwner = owner;
    }
    if (root != nullptr)
        closedir(root);
    return holder;
}

} // namespace korvel::platform
