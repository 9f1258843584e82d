// SPDX-License-Identifier: MIT
// What Linux's /proc tells about who uses a terminal: a session whose controlling terminal it
// is, a process that has it open for writing, the owner of its lock.
//
// The look runs before every open, before the window is first shown, over every process on the
// machine, so it reads as little as it can: one pass over <procRoot>, shared among a few
// threads; /proc/<pid>/stat only for a session's leader (getsid() tells which without reading a
// file); a descriptor's device from fstatat() on /proc/<pid>/fd/<n>, and its flags and locks
// (fdinfo) only for a descriptor that is the terminal; a folder that cannot be read is passed
// over at once; the first sighting ends the pass. The readers and lockers seen on the way are
// kept for the open that may follow, so a busy port needs no second pass; <procRoot>/locks,
// slow to read, only where no holder can be seen. Nothing is kept between looks, so a new getty
// or a new writer is always seen.
#include "platform_probes.h"
#include "platform_linux_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>

namespace korvel::platform {

namespace {

// Pseudo-terminal slaves: the kernel's UNIX98_PTY_SLAVE_MAJOR and the majors after it.
constexpr unsigned firstPseudoTerminalMajor = 136;
constexpr unsigned lastPseudoTerminalMajor = 143;

// A process folder's name as a pid, or 0 for anything else.
long pidOf(const char* name)
{
    long pid = 0;
    for (const char* digit = name; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9' || pid > 100'000'000)
            return 0;
        pid = pid * 10 + (*digit - '0');
    }
    return pid;
}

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

// Calls visit(stat, name) with what each descriptor of the process leads to, until visit
// answers true; nothing where its descriptors cannot be read (another user's process, or gone).
template <typename Visit>
void forEachDescriptor(int proc, long pid, Visit visit)
{
    char path[48];
    snprintf(path, sizeof path, "%ld/fd", pid);
    const int descriptors = openat(proc, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptors < 0)
        return;
    // Read straight from the kernel into the stack: most processes list their descriptors in
    // one read, and a read that leaves room for another entry was the last one.
    alignas(8) char entries[8192];
    constexpr ssize_t lastRead = static_cast<ssize_t>(sizeof entries - sizeof(dirent64));
    bool done = false;
    for (ssize_t got = lastRead + 1; got > lastRead && !done;) {
        got = getdents64(descriptors, entries, sizeof entries);
        if (got < 0 && errno == EINTR)
            got = lastRead + 1;
        for (ssize_t offset = 0; offset < got && !done;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + offset);
            offset += entry->d_reclen;
            struct stat file
            {
            };
            done = entry->d_name[0] != '.' && fstatat(descriptors, entry->d_name, &file, 0) == 0 &&
                   visit(static_cast<const struct stat&>(file), entry->d_name);
        }
    }
    close(descriptors);
}

bool isPseudoTerminal(dev_t device)
{
    const unsigned number = major(device);
    return number >= firstPseudoTerminalMajor && number <= lastPseudoTerminalMajor;
}

// Whether the process holds the pseudo-terminal's number only from another devpts instance (a
// container's or a chroot's own /dev/pts), and so not this one: /proc/<pid>/stat gives a
// controlling terminal's number alone, and every instance counts from /dev/pts/0. Its
// descriptors of that number tell; where it holds none, so does the terminal of that number in
// its own /dev/pts, seen through its root. Where neither can be read, nothing is proven.
bool heldFromAnotherInstance(int proc, long pid, const Terminal& terminal)
{
    bool elsewhere = false;
    bool here = false;
    forEachDescriptor(proc, pid, [&](const struct stat& file, const char*) {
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
bool controlsTerminal(int proc, long pid, const Terminal& terminal, bool firstNamespace)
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
           !(isPseudoTerminal(terminal.device) && heldFromAnotherInstance(proc, pid, terminal));
}

// How the process has the terminal open (0 where it has not, or cannot be seen), looking no
// further than a descriptor that shows all of wanted.
unsigned openedBy(int proc, long pid, const Terminal& terminal, unsigned wanted)
{
    unsigned found = 0;
    forEachDescriptor(proc, pid, [&](const struct stat& file, const char* descriptor) {
        if (isTerminal(file, terminal))
            found |= descriptorUse(proc, pid, descriptor);
        return (found & wanted) == wanted;
    });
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

// One pass over the process folders, shared among a few threads. Each process costs a handful
// of system calls whose answers the kernel makes up on the spot; on a machine with thousands of
// processes one thread alone would keep the window waiting for tens of milliseconds.
template <typename Visit>
class Pass
{
public:
    static constexpr size_t batch = 4096;
    static constexpr int maxWorkers = 12;

    Pass(int proc, Visit& visit) : m_proc(proc), m_visit(visit) {}

    // The pid for which visit first answered other than 0, in the order of pids, and its answer.
    long run(const long* pids, size_t count, int& answer)
    {
        m_pids = pids;
        m_count = count;
        m_next = 0;
        m_first = count;
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        int workers = static_cast<int>(1 + count / 64);
        workers = workers < maxWorkers ? workers : maxWorkers;
        workers = online > 0 && online < workers ? static_cast<int>(online) : workers;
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

    static void* work(void* argument)
    {
        Slot& slot = *static_cast<Slot*>(argument);
        Pass& pass = *slot.pass;
        for (;;) {
            const size_t index = pass.m_next.fetch_add(1);
            if (index >= pass.m_count || index > pass.m_first.load())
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
    const long* m_pids = nullptr;
    size_t m_count = 0;
    std::atomic<size_t> m_next{0};
    std::atomic<size_t> m_first{0};
    Slot m_slots[maxWorkers] = {};
};

// Calls visit(proc, pid) for every process folder, from a few threads at once, until it
// answers other than 0; that pid, or 0. The process is named for a pid found.
template <typename Visit>
long findProcess(const char* procRoot, Visit visit, int& answer, Process* named = nullptr)
{
    DIR* root = opendir(procRoot);
    if (root == nullptr)
        return 0;
    const int proc = dirfd(root);
    Pass<Visit> pass(proc, visit);
    long pids[Pass<Visit>::batch];
    long found = 0;
    for (bool more = true; more && found == 0;) {
        size_t count = 0;
        while (count < Pass<Visit>::batch) {
            const dirent* entry = readdir(root);
            if (entry == nullptr) {
                more = false;
                break;
            }
            if (const long pid = pidOf(entry->d_name))
                pids[count++] = pid;
        }
        found = pass.run(pids, count, answer);
    }
    if (found != 0 && named != nullptr) {
        named->pid = found;
        nameProcess(proc, *named);
    }
    closedir(root);
    return found;
}

} // namespace

bool sameTerminal(unsigned long ttyNumber, dev_t device)
{
    // The kernel's encoding: minor's low byte, then 12 bits of major, then minor's high bits.
    const unsigned long ttyMajorNumber = (ttyNumber >> 8) & 0xFFF;
    const unsigned long ttyMinorNumber = (ttyNumber & 0xFF) | ((ttyNumber >> 12) & 0xFFF00);
    return ttyNumber != 0 && ttyMajorNumber == major(device) && ttyMinorNumber == minor(device);
}

bool isTerminal(const struct stat& file, const Terminal& terminal)
{
    if (!S_ISCHR(file.st_mode) || file.st_rdev != terminal.device)
        return false;
    return !isPseudoTerminal(terminal.device) || file.st_dev == terminal.fileSystem;
}

Sighting findUser(const Terminal& terminal, const char* procRoot)
{
    Sighting sighting;
    const long self = static_cast<long>(getpid());
    const bool firstNamespace = inFirstPidNamespace();
    std::atomic<long> locker{0};
    std::atomic<long> opener{0};
    int answer = 0;
    findProcess(
        procRoot,
        [&](int proc, long pid) {
            // This program's own terminal counts too; its own descriptors do not.
            if (controlsTerminal(proc, pid, terminal, firstNamespace))
                return static_cast<int>(Use::ControllingTerminal);
            if (pid == self)
                return 0;
            const unsigned use = openedBy(proc, pid, terminal, heldWriting);
            if ((use & heldWriting) != 0)
                return static_cast<int>(Use::Writer);
            long none = 0;
            if ((use & heldLocked) != 0)
                locker.compare_exchange_strong(none, pid);
            none = 0;
            if (use != 0)
                opener.compare_exchange_strong(none, pid);
            return 0;
        },
        answer, &sighting.process);
    sighting.use = sighting.process.pid != 0 ? static_cast<Use>(answer) : Use::None;
    if (sighting.use == Use::None) {
        sighting.locker.pid = locker.load();
        sighting.opener.pid = opener.load();
        if (DIR* root = opendir(procRoot)) {
            for (Process* seen : {&sighting.locker, &sighting.opener}) {
                if (seen->pid != 0)
                    nameProcess(dirfd(root), *seen);
            }
            closedir(root);
        }
    }
    return sighting;
}

Holder findHolder(const Terminal& terminal, bool locked, const char* procRoot)
{
    Holder holder;
    const long self = static_cast<long>(getpid());
    int answer = 0;
    // The lock travels with the open file, so a program that `flock DEVICE program` started
    // shows it too once flock itself is gone.
    const unsigned wanted = locked ? heldLocked : heldOpen;
    findProcess(
        procRoot,
        [&](int proc, long pid) {
            return pid != self && (openedBy(proc, pid, terminal, wanted) & wanted) != 0;
        },
        answer, &holder.process);
    if (holder.process.pid != 0)
        return holder;

    // Not among the processes that can be seen. <procRoot>/locks still names the lock's owner,
    // but reading it waits for the kernel's locks to settle (an RCU grace period, some 20 ms),
    // so only here.
    char path[512];
    char table[16384];
    snprintf(path, sizeof path, "%s/locks", procRoot);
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
    DIR* root = opendir(procRoot);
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
