// SPDX-License-Identifier: MIT
// The open port's descriptor as the send queue sees it.
//
// Principles of operation: writes never wait (the descriptor is non-blocking), waits are poll
// with a deadline, and EIO, ENXIO, ENODEV, EPIPE or a hang-up mean that the device went away.
#pragma once

#include "send_queue.h"

namespace korvel {

class DescriptorLine final : public Line
{
public:
    int fd = -1;

    long long now() override;
    void sleepUntil(long long nanoseconds) override;
    Result write(uint8_t byte) override;
    Result waitWritable(long long deadline) override;
    long driverQueue() override;
};

} // namespace korvel
