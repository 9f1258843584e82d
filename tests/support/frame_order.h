// SPDX-License-Identifier: MIT
// Whether what a line carried is whole frames of what was sent, in their order, none twice: the
// promise the send queue keeps whatever the line does.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace lanterix::test {

using SentFrame = std::array<std::uint8_t, 3>;

// Empty when it holds; otherwise what is wrong.
inline std::string frameOrderFault(const std::vector<std::uint8_t>& delivered,
                                   const std::vector<SentFrame>& sent)
{
    if (delivered.size() % 3 != 0)
        return std::to_string(delivered.size()) + " bytes: a frame is cut";
    std::size_t next = 0;
    for (std::size_t offset = 0; offset < delivered.size(); offset += 3) {
        const SentFrame frame{delivered[offset], delivered[offset + 1], delivered[offset + 2]};
        while (next < sent.size() && sent[next] != frame)
            ++next;
        if (next == sent.size())
            return "delivered frame " + std::to_string(offset / 3) +
                   " is no later sent frame: out of order, out of step or never sent";
        ++next;
    }
    return {};
}

} // namespace lanterix::test
