// SPDX-License-Identifier: MIT
// Follows one universe of olad, the Open Lighting Architecture daemon, through its client
// library, and hands each universe over as it comes.
//
// Principles of operation: everything runs on one thread, in OLA's select server: the
// connection, olad's updates, the reconnect timer and the program's end signals (a signalfd).
// On connecting it registers for the universe and fetches the universe's channels as they are
// now, so a device follows at once and not only from the next change. When olad goes (stopped,
// restarted, crashed) the devices keep their last values, one line says so, and a timer tries
// every 250 ms, so the universe is followed again well within a second of olad's return; one
// line says that too. olad is never started from here (OLA's own wrapper would start one).
//
// The connect itself waits at most 500 ms, so an address that does not answer never keeps a
// signal waiting.
//
// Invariant: a universe is handed over only for the universe followed, with its own length
// (0 to 512 channels); length changes and a universe that does not reach the map are said once
// each, not per update.
#pragma once

#include "dmx_options.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace lanterix::dmx {

using UniverseHandler = std::function<void(const std::uint8_t* channels, std::size_t length)>;

class OladFollower
{
public:
    OladFollower(const DmxOptions& options, UniverseHandler handler);
    ~OladFollower();
    OladFollower(const OladFollower&) = delete;
    OladFollower& operator=(const OladFollower&) = delete;

    // Runs until one of the signals in signalFd's set comes; returns its number.
    int run(int signalFd);

private:
    struct Inside;
    std::unique_ptr<Inside> m_inside;
};

// The line for a universe of this many channels against the map, or empty where it carries the
// whole map.
std::string coverageLine(const DmxOptions& options, std::size_t length);

} // namespace lanterix::dmx
