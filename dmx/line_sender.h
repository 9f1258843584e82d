// SPDX-License-Identifier: MIT
// The one thread of lanterix-dmx that calls the serial-port library: it opens the port, keeps
// it open as the panel's port button would, and sends what the scheduler chooses at the pace of
// the line.
//
// Principles of operation: universes come in on olad's thread and only update the scheduler
// (under one lock) and wake this thread. This thread hands a frame over only when the library
// can take all of it without waiting (line_pace.h), and asks the scheduler for it at that
// moment, so the frame carries the newest value.
//
// The port, as the library reports it (port_state.h): open or back, the line moves; stuck, the
// library drops whole frames, and frames still go so the library sees the line move again.
// After any of these ends, every slot is sent again with its newest value, since the device may
// have missed some. Not open or gone (a pseudo-terminal hung up): CLOSECOM and OPENCOM again,
// as the port button does, after 1 s, then doubling to 16 s, so a port held by another program
// is taken once it is free without a line from the library every second. Waiting for the same
// adapter, or another device there: the library's own re-plug; this thread sleeps on the
// library's state descriptor. Nothing is sent while the port is not usable, so no value is
// lost in a closed port: the changes wait in the scheduler.
//
// Invariants:
// - The library is called from this thread only.
// - A frame is handed over whole: stop() takes effect between frames, then CLOSECOM.
// - The thread blocks every signal.
// - With nothing to send and the port open, the thread sleeps until the re-send's next visit,
//   and without the re-send until a universe changes.
#pragma once

#include "frame_scheduler.h"
#include "line_pace.h"
#include "port_state.h"
#include "serial_port.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace lanterix::dmx {

class LineSender
{
public:
    struct Counts
    {
        unsigned long long changes = 0;   // frames of changed slots handed over
        unsigned long long refreshes = 0; // frames of the slow re-send
        unsigned long long opens = 0;     // OPENCOM calls
    };

    LineSender(SerialPort& port, PortStates& states, const UniverseMap& map, int portNumber,
               long long refreshIntervalNanoseconds);
    ~LineSender();
    LineSender(const LineSender&) = delete;
    LineSender& operator=(const LineSender&) = delete;

    // A universe's channels, from olad's thread.
    void take(const std::uint8_t* channels, std::size_t length);
    // Ends the frame in hand, closes the port and ends the thread.
    void stop();
    Counts counts() const;

private:
    void run();
    bool openPort(); // whether OPENCOM said the port is open
    void wait(long long until);
    static long long now();

    SerialPort& m_port;
    PortStates& m_states;
    const int m_portNumber;
    mutable std::mutex m_mutex; // the scheduler and the counts
    FrameScheduler m_scheduler;
    Counts m_counts;
    LinePace m_pace;
    std::atomic<bool> m_stopping{false};
    int m_wake = -1; // eventfd: a universe came, or stop
    std::thread m_thread;
};

} // namespace lanterix::dmx
