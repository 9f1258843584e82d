// SPDX-License-Identifier: MIT
// The one port behind the six operations: open, closed, or waiting for its adapter to come
// back after it went away.
//
// Principles of operation:
// - The port is closed the moment its device goes away, whether a write fails or the watch
//   sees a hang-up while the panel is idle, so the kernel frees the device's name at once.
// - An adapter with a USB identity is then waited for at its path, with the settings, DTR and
//   time-out it had. The same adapter is opened again when its device file comes back there,
//   and the last frame of each (address, register) pair goes out again, in the order last
//   sent, before anything new; a frame that the panel was in the middle of goes out whole
//   once the panel has given all of it. Another device at the path is never used. A device
//   without an identity is only ever opened again by a port button.
// - An adapter that another program holds as it comes back (a daemon that probes every new
//   ttyUSB device) is opened within a second of its release, however long the hold: the watch
//   then sees the closes of the node itself, whatever link names it.
// - A close (CLOSECOM, OPENCOM of any port, or the library's end at exit) wins over whatever the
//   watch is doing: once it has begun, the watch opens nothing and says nothing. It ends the
//   waiting, stops the watch thread and waits for it, so nothing is left behind. Before the
//   descriptor is closed, the rest of a held frame gets one bounded try and the driver's queue a
//   bounded wait while it still moves; what can no longer be sent is flushed, and so is the
//   queue of a device that has gone, so close() never waits on the driver.
// - A device can be gone before the kernel has hung its terminal up: a USB serial driver fails
//   writes as soon as the adapter is unplugged, while a transfer still in flight is cancelled
//   only once its disconnect is through. A close then would wait for that transfer up to the
//   port's closing_wait (30 s, which only CAP_SYS_ADMIN may change), and the disconnect, which
//   hangs the terminal up, would wait for the close. So such a descriptor is closed only once
//   the hang-up is seen: at once where it has come, else when the watch sees it, or by the next
//   call that finds it hung up; an open or close of the port waits for it a short while at
//   most. No call waits for the driver of a device that has gone.
// - A close on a stuck line that leaves the device inside a frame remembers the bytes that end
//   it; the next open of the same node and adapter sends them before anything else. Where no
//   such open follows (another device is opened, or the program ends), one stderr line says
//   that the device was left inside a frame.
//
// - What the port is doing is published (published_state.h) beside each stderr line that says it,
//   for PORTSTATE: open, not open, gone, waiting, another device, stuck, moving again, back.
//
// Invariants: one lock guards everything here, taken by the six operations and by the watch
// thread's events; it is never held while the watch thread is stopped. A second one, taken
// first, lets one open or close run at a time and is held while the thread is stopped. Exactly
// one stderr line when the device goes away, one when it is back, one for another device at the
// path, one when the line gets stuck and one when it moves again, one for a frame left cut.
#pragma once

#include "line/descriptor_line.h"
#include "replug/device_identity.h"
#include "replug/frame_memory.h"
#include "open/port_open.h"
#include "replug/port_watch.h"
#include "session/published_state.h"
#include "line/send_queue.h"
#include "line/settings.h"

#include <pthread.h>
#include <stdint.h>
#include <time.h>

namespace korvel {

// A listener in public, so that a test can stand in for the watch thread and deliver an event
// the thread could have taken before a change.
class PortSession final : public PortWatch::Listener
{
public:
    PortSession();
    // On a line of the caller's, which outlives the session: a test's fake line.
    explicit PortSession(PortLine& line);
    ~PortSession();
    PortSession(const PortSession&) = delete;
    PortSession& operator=(const PortSession&) = delete;

    bool open(const char* settings);
    void close();
    void send(uint8_t byte);
    void setDtr(bool raised);
    void setTimeout(int milliseconds);
    // PORTSTATE; takes only the published state's own lock.
    int state(KORVEL_PORTSTATE* out) { return m_published.read(out); }

    // The watch thread's events.
    void portHungUp(uint64_t token) override;
    void portWritable(uint64_t token) override;
    void pathChanged() override;
    void timerExpired() override;

private:
    // Under m_changing only: it takes m_lock itself.
    void endSession();

    // All of these run under m_lock.
    void adopt(int fd);
    void closeDescriptor(bool deviceGone);
    // Of m_goneFd: once hung up, or, with anyway, after a short wait for the hang-up in any case.
    void closeGone(bool anyway);
    bool finishBeforeClose(); // false when the device went away meanwhile
    void rememberCut(long lost);
    void forgetCut();
    bool cutOnThisNode() const; // whether the port's node now is the one m_cut was cut on
    void resumeCut();
    void sayCut(int missing); // of m_cut
    void deviceWentAway(int error);
    void endWaiting();
    void tryReconnect();
    void retrySoon();
    void anotherDevice(const DeviceIdentity& found);
    int resend();
    bool sendOne(uint8_t byte);
    void finishHeld();
    void updateWatch();
    void noteStall(SendQueue::Outcome outcome);

    // Taken first by open, close and the destructor, held while the watch thread is stopped:
    // one of them at a time, whichever threads they come from.
    pthread_mutex_t m_changing = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_t m_lock = PTHREAD_MUTEX_INITIALIZER;
    PortWatch m_watch;
    DescriptorLine m_descriptorLine;
    PortLine& m_line; // m_descriptorLine, or the caller's
    SendQueue m_queue;
    FrameMemory m_memory;
    Settings m_settings;
    PortPath m_where;
    DeviceIdentity m_identity;
    int m_timeoutMilliseconds = 300;
    int m_dtr = -1; // as last set, or -1 where only the open set it
    uint64_t m_token = 1;
    bool m_waiting = false;
    bool m_resumeMidFrame = false; // the panel was inside a frame when the port came back
    // The node the port's descriptor is, as fstat tells at the open: with the cut frame's own
    // hold on its node, what "the same device" means for a frame that a close cut.
    struct Node
    {
        dev_t fileSystem = 0;
        ino_t inode = 0;
        dev_t device = 0;
        timespec changed = {};
    };
    // The rest of a frame that a close on a stuck line cut, for the next open of that device;
    // count 0 for none.
    struct CutFrame
    {
        int count = 0;
        uint8_t rest[frameSize - 1] = {};
        Node node;
        // The node itself, held by an O_PATH descriptor (no open of the terminal): a new node
        // of the same number and change time is not this one, which is unlinked by then.
        int nodeFd = -1;
        DeviceIdentity identity;
        int port = 0;
        PortPath where;
    };
    Node m_node;
    CutFrame m_cut;
    // The descriptor of a device that went away before its terminal was hung up, watched for the
    // hang-up under its own token; -1 for none. The port's own descriptor is never open beside
    // it: an open closes it first.
    int m_goneFd = -1;
    uint64_t m_goneToken = 0;
    bool m_busyByLock = false; // the awaited adapter came back under another program's lock
    bool m_strangerSaid = false;
    DeviceIdentity m_stranger;
    long long m_retryUntil = 0;
    PublishedState m_published;
    bool m_stuck = false; // said so, and not yet that it moves again
    long long m_droppedBytes = 0;
};

} // namespace korvel
