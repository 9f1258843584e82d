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
// - A close (CLOSECOM, or OPENCOM of any port) ends the waiting, stops the watch thread and
//   waits for it, so nothing is left behind. Before the descriptor is closed, the rest of a
//   held frame gets one bounded try and the driver's queue a bounded wait while it still
//   moves; what can no longer be sent is flushed, so close() never waits on a stuck line.
//
// - What the port is doing is published (published_state.h) beside each stderr line that says it,
//   for PORTSTATE: open, not open, gone, waiting, another device, stuck, moving again, back.
//
// Invariants: one lock guards everything here, taken by the six operations and by the watch
// thread's events; it is never held while the watch thread is stopped. Exactly one stderr line
// when the device goes away, one when it is back, one for another device at the path, one when
// the line gets stuck and one when it moves again.
#pragma once

#include "descriptor_line.h"
#include "device_identity.h"
#include "frame_memory.h"
#include "port_open.h"
#include "port_watch.h"
#include "published_state.h"
#include "send_queue.h"
#include "settings.h"

#include <pthread.h>
#include <stdint.h>

namespace korvel {

class PortSession final : private PortWatch::Listener
{
public:
    PortSession() = default;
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

private:
    void portHungUp(uint64_t token) override;
    void portWritable(uint64_t token) override;
    void pathChanged() override;
    void timerExpired() override;

    // All of these run under m_lock.
    void adopt(int fd);
    void closeDescriptor(bool deviceGone);
    void finishBeforeClose();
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

    pthread_mutex_t m_lock = PTHREAD_MUTEX_INITIALIZER;
    PortWatch m_watch;
    DescriptorLine m_line;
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
    bool m_strangerSaid = false;
    DeviceIdentity m_stranger;
    long long m_retryUntil = 0;
    PublishedState m_published;
    bool m_stuck = false; // said so, and not yet that it moves again
    long long m_droppedBytes = 0;
};

} // namespace korvel
