// SPDX-License-Identifier: MIT
// Fuzzes SENDBYTE's queue on a fake line and a fake clock: whatever the line does, stalls of any
// length at any byte, it carries only whole frames, in order, and carries the last one once it
// moves again; and no byte waits much longer than one time-out.
#include "send_queue.h"
#include "support/fake_line.h"
#include "support/frame_order.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Frame = lanterix::test::SentFrame;

[[noreturn]] void fail(const char* why)
{
    std::fprintf(stderr, "send queue: %s\n", why);
    std::abort();
}

} // namespace

// Input: four bytes of set-up (character time, driver buffer, whether the driver reports its
// queue, time-out), then steps of two bytes: a frame to send, a pause, or a stall of the line.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4)
        return 0;
    const long long byteNanoseconds = 5'000LL + data[0] * 20'000LL;
    const std::size_t bufferBytes = 1 + data[1] % 64;
    const bool reportsQueue = (data[2] & 1) != 0;
    const int timeout = static_cast<std::int8_t>(data[3]) * 4;
    lanterix::test::FakeLine line(byteNanoseconds, bufferBytes, reportsQueue);
    korvel::SendQueue queue;
    queue.reset(byteNanoseconds, 300);
    queue.setTimeout(timeout);
    const long long patience =
        queue.timeoutNanoseconds() + (korvel::SendQueue::queueBytes + 3) * byteNanoseconds;

    std::vector<Frame> sent;
    long long stallEnd = 0;
    const auto send = [&](const Frame& frame) {
        sent.push_back(frame);
        for (std::uint8_t byte : frame) {
            const long long before = line.now();
            queue.send(line, byte);
            if (line.now() - before > patience)
                fail("a byte waited longer than a time-out without progress");
        }
    };
    for (std::size_t index = 4; index + 1 < size; index += 2) {
        const std::uint8_t kind = data[index] % 4;
        const std::uint8_t value = data[index + 1];
        if (kind <= 1) {
            send({static_cast<std::uint8_t>(sent.size() % 251), value,
                  static_cast<std::uint8_t>(sent.size() / 251)});
        } else if (kind == 2) {
            line.sleepUntil(line.now() + value * 100'000LL);
        } else {
            const long long end = line.now() + value * 4'000'000LL;
            line.stick(line.now(), end);
            stallEnd = std::max(stallEnd, end);
        }
    }
    // The line moves again for good; one more frame goes after whatever was held.
    line.sleepUntil(stallEnd + 1);
    const Frame last{0xFF, 0xFF, 0xFF};
    send(last);
    line.drain();

    const std::vector<std::uint8_t>& delivered = line.delivered();
    if (const std::string fault = lanterix::test::frameOrderFault(delivered, sent); !fault.empty())
        fail(fault.c_str());
    if (delivered.size() < 3 || !std::equal(last.begin(), last.end(), delivered.end() - 3))
        fail("the line moved again but the last frame did not arrive");
    return 0;
}
