// SPDX-License-Identifier: MIT
// Fuzzes SENDBYTE's queue on a fake line and a fake clock: whatever the line does, stalls of any
// length at any byte, and going away, it carries only whole frames, in order, and carries the
// last one once it moves again; no byte waits much longer than one time-out; and a line that
// went away, stalled or not, is told as gone within one frame.
#include "line/send_queue.h"
#include "support/fake_line.h"
#include "support/frame_order.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using Frame = lanterix::test::SentFrame;
using lanterix::test::FakeLine;

[[noreturn]] void fail(const char* why)
{
    std::fprintf(stderr, "send queue: %s\n", why);
    std::abort();
}

void checkFrames(const std::vector<std::uint8_t>& delivered, const std::vector<Frame>& sent)
{
    if (const std::string fault = lanterix::test::frameOrderFault(delivered, sent); !fault.empty())
        fail(fault.c_str());
}

} // namespace

// Input: four bytes of set-up (character time, driver buffer, whether the driver reports its
// queue, time-out), then steps of two bytes: a frame to send, a pause, a stall of the line, or
// the device going away (the port then opens again on a fresh line, as after a re-plug).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4)
        return 0;
    // 5 us to 2.5 ms in fine steps, then up to 40 ms (slower than 300 baud), so that three
    // character times outgrow the shortest time-out of 20 ms.
    const long long byteNanoseconds =
        data[0] < 128 ? 5'000LL + data[0] * 20'000LL : 2'545'000LL + (data[0] - 128) * 300'000LL;
    const std::size_t bufferBytes = 1 + data[1] % 64;
    const bool reportsQueue = (data[2] & 1) != 0;
    const int timeout = static_cast<std::int8_t>(data[3]) * 4;
    auto line = std::make_unique<FakeLine>(byteNanoseconds, bufferBytes, reportsQueue);
    korvel::SendQueue queue;
    queue.reset(byteNanoseconds, 300);
    queue.setTimeout(timeout);
    const long long patience =
        queue.timeoutNanoseconds() + (korvel::SendQueue::queueBytes + 3) * byteNanoseconds;

    std::vector<Frame> sent; // on the present line
    long long stallEnd = 0;
    long long frameNumber = 0;
    const auto reopen = [&] {
        // Bytes still in the driver when it went away are lost, which may cut its last frame.
        std::vector<std::uint8_t> delivered = line->delivered();
        delivered.resize(delivered.size() - delivered.size() % 3);
        checkFrames(delivered, sent);
        const long long now = line->now();
        line = std::make_unique<FakeLine>(byteNanoseconds, bufferBytes, reportsQueue);
        line->sleepUntil(now);
        queue.reset(byteNanoseconds, 300);
        queue.setTimeout(timeout);
        sent.clear();
        stallEnd = 0;
    };
    const auto send = [&](const Frame& frame) {
        const bool goneBefore = line->gone();
        sent.push_back(frame);
        for (std::uint8_t byte : frame) {
            const long long before = line->now();
            const korvel::SendQueue::Outcome outcome = queue.send(*line, byte);
            if (line->now() - before > patience)
                fail("a byte waited longer than a time-out without progress");
            if (outcome == korvel::SendQueue::Outcome::Gone) {
                if (!line->gone())
                    fail("gone on a line that is still there");
                reopen();
                return;
            }
        }
        if (goneBefore)
            fail("a whole frame went to a line that had gone away without being told so");
    };
    for (std::size_t index = 4; index + 1 < size; index += 2) {
        const std::uint8_t kind = data[index] % 5;
        const std::uint8_t value = data[index + 1];
        if (kind <= 1) {
            ++frameNumber;
            send({static_cast<std::uint8_t>(frameNumber % 251), value,
                  static_cast<std::uint8_t>(frameNumber / 251)});
        } else if (kind == 2) {
            line->sleepUntil(line->now() + value * 100'000LL);
        } else if (kind == 3) {
            const long long end = line->now() + value * 4'000'000LL;
            line->stick(line->now(), end);
            stallEnd = std::max(stallEnd, end);
        } else {
            line->goAway(line->now() + value * 1'000'000LL);
        }
    }
    // The line moves again for good, or is gone and opens again; one more frame goes after
    // whatever was held.
    line->sleepUntil(std::max(stallEnd + 1, line->goneAt()));
    const Frame last{0xFF, 0xFF, 0xFF};
    send(last);
    if (sent.empty())
        send(last);
    line->drain();

    const std::vector<std::uint8_t>& delivered = line->delivered();
    checkFrames(delivered, sent);
    if (delivered.size() < 3 || !std::equal(last.begin(), last.end(), delivered.end() - 3))
        fail("the line moved again but the last frame did not arrive");
    return 0;
}
