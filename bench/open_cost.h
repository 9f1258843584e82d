// SPDX-License-Identifier: MIT
// What OPENCOM costs on a machine with many processes: it runs before the window is first shown,
// and what it looks for in /proc grows with every process there.
//
// Principles of operation: idle processes are made with fork and pause, each with a few open
// descriptors of its own and none of the bench's, so they hold no port; they are all ended
// before the measurement returns. At each count, OPENCOM is timed on a pseudo-terminal that
// opens, and on one that is busy: a process started after the idle ones holds it read-only
// under flock, so the whole of /proc is looked through before the lock refuses the open.
#pragma once

#include "serial_port.h"

#include <vector>

namespace lanterix::bench {

struct OpenCost
{
    int extraProcesses = 0;
    int processes = 0; // in /proc while it ran
    double openMedian = 0;
    double openMax = 0;
    double busyMedian = 0;
    double busyMax = 0;
};

// For each count of extra idle processes, opens times over; milliseconds.
std::vector<OpenCost> measureOpenCost(SerialPort& library, const std::vector<int>& extraCounts,
                                      int opens);

} // namespace lanterix::bench
