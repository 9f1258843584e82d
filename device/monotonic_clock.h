// SPDX-License-Identifier: MIT
// The one clock of the virtual device and the benchmark: CLOCK_MONOTONIC in nanoseconds, so the
// times they stamp on bytes can be compared with each other.
#pragma once

namespace lanterix::device {

long long monotonicNanoseconds();

// Sleeps until the clock reads deadline, through any signal.
void sleepUntil(long long deadlineNanoseconds);

} // namespace lanterix::device
