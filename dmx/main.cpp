// SPDX-License-Identifier: MIT
// lanterix-dmx: the LED devices on a serial port as fixtures of a DMX universe from olad.
#include "dmx_options.h"
#include "line_sender.h"
#include "olad_follower.h"
#include "serial_port.h"
#include "universe_map.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    using namespace lanterix::dmx;
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const DmxCommandLine line = readDmxCommandLine(arguments, LANTERIX_VERSION);
    std::fputs(line.out.c_str(), stdout);
    std::fputs(line.err.c_str(), stderr);
    if (!line.run)
        return line.exitCode;
    const DmxOptions& options = line.options;
    std::fputs(mapWarning(options).c_str(), stderr);

    // The end signals come through a descriptor on olad's thread, blocked everywhere before any
    // thread starts; a closed reader of stderr must not end the program either.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGHUP);
    sigprocmask(SIG_BLOCK, &ending, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const int signalFd = signalfd(-1, &ending, SFD_CLOEXEC);
    if (signalFd < 0) {
        std::fprintf(stderr, "lanterix-dmx: no signal descriptor: %s\n", std::strerror(errno));
        return 1;
    }

    lanterix::KorvelLibrary library;
    const UniverseMap map(options.startChannel, options.movingLight);
    LineSender sender(library, library, map, options.port, refreshIntervalFor(options.resendShare));
    std::fprintf(stderr,
                 "lanterix-dmx: following universe %u from channel %d (%d slots) onto COM%d\n",
                 options.universe, options.startChannel, map.slotCount(), options.port);
    OladFollower follower(options, [&sender](const std::uint8_t* channels, std::size_t length) {
        sender.take(channels, length);
    });
    const int signalNumber = follower.run(signalFd);
    sender.stop();
    if (signalNumber > 0)
        std::fprintf(stderr, "lanterix-dmx: SIG%s: the port is closed\n",
                     sigabbrev_np(signalNumber));
    close(signalFd);
    return 0;
}
