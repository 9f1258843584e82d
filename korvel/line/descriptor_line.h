// SPDX-License-Identifier: MIT
// The open port's line as the port session drives it: the send queue's Line, on the port's
// descriptor, which the session hands over at each open and takes back before it closes it.
//
// Principles of operation: writes never wait (the descriptor is non-blocking), waits are poll
// with a deadline, and EIO, ENXIO, ENODEV, EPIPE or a hang-up mean that the device went away.
// The session reaches the line only through PortLine, so a test can run it on a fake line with
// DTR and the flush recorded.
#pragma once

#include "line/send_queue.h"

namespace korvel {

class PortLine : public Line
{
public:
    // The descriptor the line works on from now on; -1 for none. The line never closes it.
    virtual void attach(int fd) = 0;
    virtual int descriptor() const = 0;

protected:
    ~PortLine() = default;
};

class DescriptorLine final : public PortLine
{
public:
    void attach(int fd) override { m_fd = fd; }
    int descriptor() const override { return m_fd; }

    long long now() override;
    void sleepUntil(long long nanoseconds) override;
    Result write(uint8_t byte) override;
    Result waitWritable(long long deadline) override;
    long driverQueue() override;
    void setDtr(bool raised) override;
    void flushOutput() override;

private:
    int m_fd = -1;
};

} // namespace korvel
