// SPDX-License-Identifier: MIT
// What OPENCOM costs on a machine with many processes: it runs before the window is first shown,
// and what it looks for in /proc grows with every process there.
//
// Principles of operation: idle processes are made with fork and pause, each with a few open
// descriptors of its own (or as many as a row asks for, copies of one /dev/null) and none of
// the bench's, so they hold no port; they are all ended before the measurement returns. At each
// count, OPENCOM is timed on a pseudo-terminal that opens, and on one that is busy: a process
// started after the idle ones holds it read-only under flock, so the whole of /proc is looked
// through (as far as the look's budget lets it) before the lock refuses the open. For the
// rows with many descriptors, the look itself is timed too: whole, without its budget, and
// from a stop (as a close during a reconnect sets it) to its return.
//
// The look for another writer is measured apart: for each row, idle processes first (the old
// ones, with the most descriptors), then, where the row says so, the pids wrapped (children made
// and ended until the next pid is below every idle one's) and a busy loop on every processor;
// then, for each open, a new process that opens the pseudo-terminal for writing just before
// it. Every such open should be refused; one that opens missed the writer.
#pragma once

#include "serial_port.h"

#include <vector>

namespace lanterix::bench {

struct OpenLoad
{
    int processes = 0;
    int descriptorsEach = 4;
};

struct WriterLoad
{
    const char* name = "";
    int processes = 0;
    int descriptorsEach = 4;
    bool wrapped = false; // the writers' pids below every idle process's
    bool loaded = false;  // a busy loop on every processor while the opens run
};

struct WriterCost
{
    WriterLoad load;
    bool wrapped = false; // the pids could be wrapped, where the row asked for it
    int opens = 0;
    int missed = 0;  // opens that opened beside the writer
    int cut = 0;     // opens whose look said it was cut short
    double median = 0; // of every open, ms
    double longest = 0;
    double freeMedian = 0; // of an open of a free terminal beside the same load, ms
    double freeLongest = 0;
};

struct OpenCost
{
    int extraProcesses = 0;
    long extraDescriptors = 0;
    int processes = 0; // in /proc while it ran
    double openMedian = 0;
    double openMax = 0;
    double busyMedian = 0;
    double busyMax = 0;
    double wholeLook = -1;   // the look through every descriptor, without its budget
    double stoppedAfter = -1; // from a stop in the middle of that look to its return
};

// For each load of extra idle processes, opens times over; milliseconds.
std::vector<OpenCost> measureOpenCost(SerialPort& library, const std::vector<OpenLoad>& loads,
                                      int opens);

// For each row, opens opens each beside a writer started just before it.
std::vector<WriterCost> measureWriterLook(SerialPort& library, const std::vector<WriterLoad>& loads,
                                          int opens);

} // namespace lanterix::bench
