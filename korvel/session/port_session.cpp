// SPDX-License-Identifier: MIT
#include "session/port_session.h"

#include "open/open_report.h"
#include "line/platform_line.h"
#include "open/platform_probes.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvel {

namespace {

constexpr int defaultTimeoutMilliseconds = 300;
constexpr const char* sysfsRoot = "/sys";
// After a change on the way to the path, a look that fails (udev may not have set the
// device's group yet, or made the link) is tried again this often, for this long: a few tries
// after an event, never a polling loop.
constexpr long long retryNanoseconds = 100'000'000;
constexpr long long retryWindowNanoseconds = 2'000'000'000;
// How long an open or close waits for the kernel to hang up a terminal whose device has gone,
// or whose driver still holds bytes after the flush: the hang-up follows within milliseconds
// once nothing of ours is inside close().
constexpr long long hangUpWaitNanoseconds = 100'000'000;

class Locked
{
public:
    explicit Locked(pthread_mutex_t& lock) : m_lock(lock) { pthread_mutex_lock(&m_lock); }
    ~Locked() { pthread_mutex_unlock(&m_lock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    pthread_mutex_t& m_lock;
};

long long byteNanoseconds(const Settings& settings)
{
    return bitsPerCharacter(settings) * 1'000'000'000LL / settings.baud;
}

bool sameStranger(const DeviceIdentity& said, const DeviceIdentity& found)
{
    return said.known == found.known && (!found.known || sameAdapter(said, found));
}

// Whether another process holds a lock on the node that file is, as /proc shows it.
bool lockSeen(const struct stat& file, const std::atomic<bool>* stop)
{
    platform::LookBudget budget;
    budget.nanoseconds = descriptorLookNanoseconds;
    platform::Look look;
    look.budget = &budget;
    look.stop = stop;
    const platform::Holder holder =
        platform::findHolder({file.st_rdev, file.st_dev, file.st_ino}, true, look);
    return holder.process.pid != 0 || holder.exitedOwner != 0;
}

// The lines about the port tables were said at the user's open; a reconnect says none again.
void keepQuiet(void*, const char*) {}

} // namespace

PortSession::PortSession() : m_line(m_descriptorLine) {}

PortSession::PortSession(PortLine& line) : m_line(line) {}

PortSession::~PortSession()
{
    // At exit another thread may still be inside a call: the same close as CLOSECOM's.
    close();
    Locked locked(m_lock);
    if (m_cut.count > 0)
        sayCut(m_cut.count); // no open of its device follows now
    forgetCut();
}

bool PortSession::open(const char* settings)
{
    Locked changing(m_changing);
    endSession();
    Locked locked(m_lock);
    Settings parsed;
    OpenAttempt attempt;
    if (parseSettings(settings, parsed))
        attempt = openPort(parsed, Purpose::Use);
    else
        attempt.cause = Cause::BadSettings;
    if (attempt.cause != Cause::Opened) {
        char line[reportLineSize];
        describeFailure(attempt, parsed.port, settings, line, sizeof line);
        report(line);
        char cause[256];
        describeCause(attempt, cause, sizeof cause);
        m_published.publish(KORVEL_PORT_NOT_OPEN,
                            attempt.cause == Cause::BadSettings ? 0 : parsed.port,
                            attempt.where.path, cause);
        return false;
    }
    m_settings = parsed;
    m_where = attempt.where;
    m_timeoutMilliseconds = defaultTimeoutMilliseconds;
    m_dtr = -1;
    m_memory.clear();
    m_resumeMidFrame = false;
    dev_t device = 0;
    m_identity = deviceNumberOf(attempt.fd, m_where.path, device) ? readIdentity(device, sysfsRoot)
                                                                  : DeviceIdentity();
    m_watch.start(*this); // without it the port works as ever, only nothing is watched
    adopt(attempt.fd);
    char cutLook[256] = "";
    if (attempt.unlookedProcesses > 0) {
        char line[reportLineSize];
        describeCutLookLine(m_settings.port, attempt, line, sizeof line);
        report(line);
        describeCutLook(cutLook, sizeof cutLook);
    }
    m_published.publish(KORVEL_PORT_OPEN, m_settings.port, m_where.path, cutLook);
    resumeCut();
    return true;
}

void PortSession::close()
{
    Locked changing(m_changing);
    endSession();
    Locked locked(m_lock);
    m_published.publish(KORVEL_PORT_CLOSED, 0, nullptr);
}

void PortSession::endSession()
{
    // A close that has begun wins over whatever the watch is doing: from here on it opens
    // nothing and says nothing, and the thread is waited for only once nothing under the lock
    // can touch the watch any more (the port is closed, and no longer waited for).
    m_watch.requestStop();
    {
        Locked locked(m_lock);
        closeDescriptor(false);
        endWaiting();
        closeGone(true);
    }
    m_watch.stop();
}

void PortSession::send(uint8_t byte)
{
    Locked locked(m_lock);
    closeGone(false);
    m_memory.add(byte);
    if (m_line.descriptor() < 0)
        return;
    if (!m_resumeMidFrame) {
        sendOne(byte);
        return;
    }
    // The port came back while the panel was inside this frame: it goes out once whole.
    if (m_memory.position() != 0)
        return;
    m_resumeMidFrame = false;
    for (uint8_t part : m_memory.at(m_memory.count() - 1).bytes) {
        if (!sendOne(part))
            return;
    }
}

void PortSession::setDtr(bool raised)
{
    Locked locked(m_lock);
    m_dtr = raised ? 1 : 0;
    if (m_line.descriptor() >= 0)
        m_line.setDtr(raised);
}

void PortSession::setTimeout(int milliseconds)
{
    Locked locked(m_lock);
    m_timeoutMilliseconds = milliseconds;
    m_queue.setTimeout(milliseconds);
}

void PortSession::portHungUp(uint64_t token)
{
    Locked locked(m_lock);
    if (token == m_goneToken && m_goneFd >= 0)
        closeGone(true); // hung up: the close no longer waits
    else if (token == m_token && m_line.descriptor() >= 0 && !m_watch.stopping())
        deviceWentAway(0);
}

void PortSession::portWritable(uint64_t token)
{
    Locked locked(m_lock);
    if (token == m_token && m_line.descriptor() >= 0 && !m_watch.stopping())
        finishHeld();
}

void PortSession::pathChanged()
{
    Locked locked(m_lock);
    if (!m_waiting || m_watch.stopping())
        return;
    m_watch.watchPath(m_where.path);
    m_retryUntil = platform::monotonicNanoseconds() + retryWindowNanoseconds;
    tryReconnect();
}

void PortSession::timerExpired()
{
    Locked locked(m_lock);
    if (m_watch.stopping())
        return;
    if (m_waiting && platform::monotonicNanoseconds() < m_retryUntil)
        tryReconnect();
    else if (m_line.descriptor() >= 0)
        finishHeld();
}

void PortSession::adopt(int fd)
{
    closeGone(true);
    struct stat opened
    {
    };
    m_node = fstat(fd, &opened) == 0
                 ? Node{opened.st_dev, opened.st_ino, opened.st_rdev, opened.st_ctim}
                 : Node{};
    m_line.attach(fd);
    m_queue.reset(byteNanoseconds(m_settings), m_timeoutMilliseconds);
    ++m_token;
    m_watch.setTimer(0);
    m_watch.watchPort(fd, false, m_token);
    m_stuck = false;
    m_droppedBytes = 0;
}

void PortSession::closeDescriptor(bool deviceGone)
{
    if (m_line.descriptor() < 0)
        return;
    m_watch.unwatchPort();
    m_watch.setTimer(0);
    const int saved = errno;
    if (!deviceGone)
        deviceGone = !finishBeforeClose();
    // What the driver still holds for a device that has gone can never go out, yet the last
    // close of a serial terminal would wait for it up to the port's closing_wait (30 s by
    // default), and the kernel's hang-up of the unplugged adapter with it: close() must find
    // the queue empty whatever the path.
    if (deviceGone)
        m_line.flushOutput();
    // A pseudo-terminal keeps its exclusive flag while its other side stays open, which would
    // refuse our own next open of the same port. The lock goes with the last descriptor; an
    // explicit unlock would also free it for a process that shares the descriptor.
    const int fd = m_line.descriptor();
    m_line.attach(-1);
    ioctl(fd, TIOCNXCL);
    if (deviceGone) {
        // Closed once the kernel has hung the terminal up, which it may not have done yet.
        closeGone(true); // none is left by now; an earlier one would be overwritten
        m_goneFd = fd;
        m_goneToken = ++m_token;
        if (!platform::waitHungUp(fd, 0))
            m_watch.watchPort(fd, false, m_goneToken);
        closeGone(false);
    } else {
        // What the flush left is a transfer already on its way: on a device that has gone
        // unnoticed it never ends, and the hang-up, not the queue, says so.
        const long long deadline = platform::monotonicNanoseconds() + hangUpWaitNanoseconds;
        while (platform::driverQueue(fd) > 0 &&
               !platform::waitHungUp(fd, platform::monotonicNanoseconds() + 1'000'000) &&
               platform::monotonicNanoseconds() < deadline) {
        }
        ::close(fd);
    }
    errno = saved;
}

void PortSession::closeGone(bool anyway)
{
    if (m_goneFd < 0)
        return;
    const long long deadline =
        anyway ? platform::monotonicNanoseconds() + hangUpWaitNanoseconds : 0;
    if (!platform::waitHungUp(m_goneFd, deadline) && !anyway)
        return;
    const int saved = errno;
    if (m_line.descriptor() < 0)
        m_watch.unwatchPort(); // the watch's port is this one: the port's own is never beside it
    ::close(m_goneFd);
    m_goneFd = -1;
    m_goneToken = 0;
    errno = saved;
}

bool PortSession::finishBeforeClose()
{
    // The rest of a held frame gets the time-out to go, so the device is not left out of step,
    // on a line that was known to be stuck before the close as on one that sticks now; then the
    // driver's queue may drain while it moves. Linux's close() waits for the queue up to the
    // port's closing_wait, 30 s by default, on a stuck line: what has stopped moving is
    // flushed instead, so closing stays within one time-out.
    const long long patience = m_queue.timeoutNanoseconds();
    const long long deadline = m_line.now() + patience;
    if (m_queue.finishHeldWaiting(m_line, patience) == SendQueue::Outcome::Gone)
        return false;
    const long long byte = byteNanoseconds(m_settings);
    const long long stuckAfter = SendQueue::shortestTimeout(byte);
    long queued = m_line.driverQueue();
    long long movedAt = m_line.now();
    while (queued > 0) {
        const long long now = m_line.now();
        if (now >= deadline || now - movedAt >= stuckAfter)
            break;
        m_line.sleepUntil(now + byte);
        const long left = m_line.driverQueue();
        if (left < queued)
            movedAt = m_line.now();
        queued = left;
    }
    long lost = 0;
    if (queued > 0) {
        // What the flush throws away is what the driver held and has not yet handed on.
        const long before = m_line.driverQueue();
        m_line.flushOutput();
        const long after = m_line.driverQueue();
        lost = before > after ? before - after : 0;
    }
    rememberCut(lost);
    return true;
}

void PortSession::rememberCut(long lost)
{
    uint8_t rest[frameSize - 1];
    const int count = m_queue.cutRest(lost, rest);
    if (count == 0)
        return;
    if (m_cut.count > 0)
        sayCut(m_cut.count);
    forgetCut();
    m_cut.node = m_node;
    m_cut.identity = m_identity;
    m_cut.port = m_settings.port;
    m_cut.where = m_where;
    if (count < 0) {
        sayCut(0); // bytes that are not known cannot end the frame later either
        return;
    }
    memcpy(m_cut.rest, rest, static_cast<size_t>(count));
    m_cut.count = count;
    // The node itself, not opened as a terminal: nothing of the port stays open, and its link
    // count tells later whether the node is still the one in the file system.
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", m_line.descriptor());
    const int saved = errno;
    m_cut.nodeFd = ::open(self, O_PATH | O_CLOEXEC);
    if (m_cut.nodeFd < 0)
        m_cut.nodeFd = ::open(m_where.path, O_PATH | O_CLOEXEC);
    errno = saved;
}

void PortSession::forgetCut()
{
    m_cut.count = 0;
    if (m_cut.nodeFd >= 0) {
        const int saved = errno;
        ::close(m_cut.nodeFd);
        errno = saved;
    }
    m_cut.nodeFd = -1;
}

bool PortSession::cutOnThisNode() const
{
    // A pseudo-terminal's number, and with it its inode number and perhaps its change time, is
    // given to the next one made once its master is closed; the old node is then removed, and
    // only a node that is still linked is the one the frame was cut on. So is a USB adapter's,
    // whose node goes as it is unplugged.
    struct stat cut
    {
    };
    return m_cut.nodeFd >= 0 && fstat(m_cut.nodeFd, &cut) == 0 && cut.st_nlink > 0 &&
           cut.st_dev == m_node.fileSystem && cut.st_ino == m_node.inode &&
           cut.st_rdev == m_node.device && m_cut.node.fileSystem == m_node.fileSystem &&
           m_cut.node.inode == m_node.inode && m_cut.node.device == m_node.device &&
           m_cut.node.changed.tv_sec == m_node.changed.tv_sec &&
           m_cut.node.changed.tv_nsec == m_node.changed.tv_nsec;
}

void PortSession::resumeCut()
{
    if (m_cut.count == 0)
        return;
    const int count = m_cut.count;
    // The same node and the same adapter: a re-plugged adapter is a new node, and its device
    // starts at a frame boundary again.
    const bool same = cutOnThisNode() && m_cut.identity.known == m_identity.known &&
                      (!m_identity.known || sameAdapter(m_cut.identity, m_identity));
    forgetCut();
    if (!same) {
        sayCut(count);
        return;
    }
    // Before anything else, so that the device is in step again.
    m_queue.resumeInsideFrame(m_cut.rest, count);
    finishHeld();
}

void PortSession::sayCut(int missing)
{
    char line[reportLineSize];
    describeCut(m_cut.port, m_cut.where, missing, line, sizeof line);
    report(line);
}

void PortSession::deviceWentAway(int error)
{
    closeDescriptor(true);
    const bool wait = m_identity.known && m_watch.running();
    char line[reportLineSize];
    describeGone(m_settings.port, m_where, wait ? m_identity : DeviceIdentity(), error, line,
                 sizeof line);
    report(line);
    m_published.publish(wait ? KORVEL_PORT_WAITING : KORVEL_PORT_GONE, m_settings.port,
                        m_where.path);
    if (!wait)
        return;
    m_waiting = true;
    m_strangerSaid = false;
    m_watch.watchPath(m_where.path);
}

void PortSession::endWaiting()
{
    m_waiting = false;
    m_resumeMidFrame = false;
    m_busyByLock = false;
    m_watch.unwatchPath();
    m_watch.unwatchNode();
    m_watch.setTimer(0);
}

void PortSession::tryReconnect()
{
    struct stat file
    {
    };
    if (stat(m_where.path, &file) != 0) {
        if (m_strangerSaid) {
            // The other device has gone too: the state and the line go back to the adapter
            // that is awaited, and the next stranger is news again.
            m_strangerSaid = false;
            char line[reportLineSize];
            describeGone(m_settings.port, m_where, m_identity, 0, line, sizeof line);
            report(line);
            m_published.publish(KORVEL_PORT_WAITING, m_settings.port, m_where.path);
        }
        retrySoon(); // an event may have come before the watch on a folder that just appeared
        return;
    }
    const DeviceIdentity found =
        S_ISCHR(file.st_mode) ? readIdentity(file.st_rdev, sysfsRoot) : DeviceIdentity();
    if (!sameAdapter(m_identity, found)) {
        // A device's node may stand a moment after its sysfs folders have gone, and before
        // they are made: a character device whose identity cannot be read yet is looked at
        // again within the tries after the event, and only then taken for another device.
        const bool settling = !found.known && S_ISCHR(file.st_mode) &&
                              platform::monotonicNanoseconds() + retryNanoseconds < m_retryUntil;
        if (settling)
            retrySoon();
        else
            anotherDevice(found);
        return;
    }
    // Where the adapter was found held, a lock that is still seen keeps the port busy without
    // an open of ours, whose own close would wake the watch on the node again at once.
    if (m_busyByLock && lockSeen(file, m_watch.stopFlag())) {
        retrySoon();
        return;
    }
    PortSources sources;
    standardSources(sources);
    sources.notices = {keepQuiet, nullptr};
    // A close stops the look within a few descriptors, not after it.
    OpenAttempt attempt = openPort(m_settings, Purpose::Use, sources, m_watch.stopFlag());
    if (attempt.cause == Cause::Busy) {
        // Another program holds the adapter, perhaps for longer than the tries after this
        // event: its release is a close of the node, which the watch on the node sees however
        // long the hold.
        m_busyByLock = attempt.error == EWOULDBLOCK;
        m_watch.watchNode(m_where.path);
        // Tried again only twice more, not for the whole window: a lock may go a moment after
        // its holder's close, but every try is a look through /proc that a loaded machine may
        // cut short, and a holder it misses would share the port.
        const long long shortly = platform::monotonicNanoseconds() + 2 * retryNanoseconds + 1;
        if (m_retryUntil > shortly)
            m_retryUntil = shortly;
        retrySoon();
        return;
    }
    m_busyByLock = false;
    m_watch.unwatchNode();
    if (attempt.cause == Cause::Opened) {
        dev_t device = 0;
        if (m_watch.stopping()) {
            // A close began while the port opened: it wins, and this open never happened.
        } else if (strcmp(attempt.where.path, m_where.path) == 0 &&
                   deviceNumberOf(attempt.fd, m_where.path, device) && device == file.st_rdev &&
                   sameAdapter(m_identity, readIdentity(device, sysfsRoot))) {
            m_waiting = false;
            m_strangerSaid = false;
            m_watch.unwatchPath();
            adopt(attempt.fd);
            if (m_dtr >= 0 && !m_watch.stopping())
                m_line.setDtr(m_dtr != 0);
            const int resent = resend();
            if (resent < 0 || m_watch.stopping())
                return; // a close that began meanwhile has the last word
            m_resumeMidFrame = m_memory.position() != 0;
            char line[reportLineSize];
            describeBack(m_settings.port, m_where, m_identity, resent, line, sizeof line);
            report(line);
            char cutLook[256] = "";
            if (attempt.unlookedProcesses > 0) {
                describeCutLookLine(m_settings.port, attempt, line, sizeof line);
                report(line);
                describeCutLook(cutLook, sizeof cutLook);
            }
            m_published.publish(m_stuck ? KORVEL_PORT_STUCK : KORVEL_PORT_BACK, m_settings.port,
                                m_where.path, m_stuck ? nullptr : cutLook);
            updateWatch();
            return;
        }
        ioctl(attempt.fd, TIOCNXCL);
        ::close(attempt.fd);
    }
    retrySoon();
}

void PortSession::retrySoon()
{
    const long long now = platform::monotonicNanoseconds();
    if (now + retryNanoseconds < m_retryUntil)
        m_watch.setTimer(now + retryNanoseconds);
}

void PortSession::anotherDevice(const DeviceIdentity& found)
{
    if (m_strangerSaid && sameStranger(m_stranger, found))
        return;
    m_strangerSaid = true;
    m_stranger = found;
    char line[reportLineSize];
    describeStranger(m_settings.port, m_where, m_identity, found, line, sizeof line);
    report(line);
    m_published.publish(KORVEL_PORT_STRANGER, m_settings.port, m_where.path);
}

int PortSession::resend()
{
    int sent = 0;
    for (; sent < m_memory.count() && !m_watch.stopping(); ++sent) {
        for (uint8_t byte : m_memory.at(sent).bytes) {
            if (!sendOne(byte))
                return -1;
        }
    }
    return sent;
}

bool PortSession::sendOne(uint8_t byte)
{
    const SendQueue::Outcome outcome = m_queue.send(m_line, byte);
    if (outcome == SendQueue::Outcome::Gone) {
        deviceWentAway(errno != 0 ? errno : EIO);
        return false;
    }
    noteStall(outcome);
    updateWatch();
    return true;
}

void PortSession::finishHeld()
{
    const SendQueue::Outcome outcome = m_queue.finishHeld(m_line, m_queue.timeoutNanoseconds());
    if (outcome == SendQueue::Outcome::Gone) {
        deviceWentAway(errno != 0 ? errno : EIO);
        return;
    }
    noteStall(outcome);
    updateWatch();
}

void PortSession::noteStall(SendQueue::Outcome outcome)
{
    if (outcome == SendQueue::Outcome::Dropped)
        ++m_droppedBytes;
    if (m_queue.stalled() == m_stuck)
        return;
    m_stuck = !m_stuck;
    char line[reportLineSize];
    if (m_stuck) {
        m_droppedBytes = outcome == SendQueue::Outcome::Dropped ? 1 : 0;
        describeStuck(m_settings.port, m_where, m_queue.timeoutNanoseconds() / 1'000'000, line,
                      sizeof line);
    } else {
        describeMoving(m_settings.port, m_where, (m_droppedBytes + frameSize - 1) / frameSize, line,
                       sizeof line);
    }
    report(line);
    m_published.publish(m_stuck ? KORVEL_PORT_STUCK : KORVEL_PORT_OPEN, m_settings.port,
                        m_where.path);
}

void PortSession::updateWatch()
{
    if (m_line.descriptor() < 0)
        return;
    // While the rest of a frame is held, the watch sends it as soon as the line moves: on
    // writability where the descriptor shows it, else by looking at the driver's queue again
    // every two character times, since nothing can wait on that queue.
    const bool holding = m_queue.holding();
    const bool looks = holding && m_queue.movesShowInDriverQueue();
    m_watch.watchPort(m_line.descriptor(), holding && !looks, m_token);
    if (!looks) {
        m_watch.setTimer(0);
        return;
    }
    const long long interval = 2 * byteNanoseconds(m_settings);
    m_watch.setTimer(platform::monotonicNanoseconds() + (interval > 2'000'000 ? interval : 2'000'000));
}

} // namespace korvel
