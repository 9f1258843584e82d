// SPDX-License-Identifier: MIT
// The plain bridge that lanterix-dmx is measured against: the same map and olad's side, but
// every change of a slot is queued in order, one frame per change, in the line thread's queue,
// as a bridge without a scheduler would do. Arguments: --olad-port N. The port is COM1.
#include "command_frames.h"
#include "line_thread.h"
#include "olad_follower.h"
#include "serial_port.h"
#include "universe_map.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    using namespace lanterix::dmx;
    DmxOptions options;
    if (argc == 3 && std::string(argv[1]) == "--olad-port")
        options.oladPort = std::stoi(argv[2]);
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    sigprocmask(SIG_BLOCK, &ending, nullptr);
    const int signalFd = signalfd(-1, &ending, SFD_CLOEXEC);

    lanterix::KorvelLibrary library;
    lanterix::LineThread line(library);
    if (line.OPENCOM(lanterix::portSettings(1)) == 0)
        return 1;
    line.DTR(1);
    line.TIMEINIT();
    line.TIMEOUTS(300);
    const UniverseMap map(options.startChannel, options.movingLight);
    std::array<int, 72> last;
    last.fill(-1);
    OladFollower follower(options, [&](const std::uint8_t* channels, std::size_t length) {
        const int carried = map.slotsWithin(length);
        for (int slot = 0; slot < carried; ++slot) {
            const std::uint8_t value = channels[map.channelOf(slot) - 1];
            if (last[static_cast<std::size_t>(slot)] == value)
                continue;
            last[static_cast<std::size_t>(slot)] = value;
            if (const auto frame = map.frameFor(slot, value)) {
                line.SENDBYTE(frame->address);
                line.SENDBYTE(frame->reg);
                line.SENDBYTE(frame->value);
            }
        }
    });
    follower.run(signalFd);
    // Whatever is still queued is not the measurement's: the bench has read what it needs.
    std::_Exit(0);
}
