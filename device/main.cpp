// SPDX-License-Identifier: MIT
// lanterix-device: a virtual LED device on a pseudo-terminal, for trying and testing the panel
// without hardware. Prints the terminal's path as its first line, then shows the LEDs in a
// window, or with --print writes one line per frame: "<ms since start> <address> <register>
// <value>".
#include "device_state.h"
#include "device_window.h"
#include "line_rate.h"
#include "pseudo_terminal_line.h"

#include <QApplication>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::atomic<bool> stopRequested{false};

void requestStop(int)
{
    stopRequested = true;
}

void printUsage(std::FILE* stream)
{
    std::fputs("usage: lanterix-device [--print] [--line BAUD]\n"
               "  --print       no window: one line per frame on stdout,\n"
               "                \"<ms since start> <address> <register> <value>\"\n"
               "  --line BAUD   take bytes no faster than a BAUD line carries them at 8N1\n"
               "                (BAUD / 10 bytes a second), e.g. --line 9600\n",
               stream);
}

} // namespace

int main(int argc, char* argv[])
{
    bool print = false;
    long baud = 0;
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        if (argument == "--print") {
            print = true;
        } else if (argument == "--line" && index + 1 < argc) {
            const auto parsed = lanterix::device::parseBaud(argv[++index]);
            if (!parsed) {
                std::fprintf(stderr,
                             "lanterix-device: --line needs a baud rate from 50 to "
                             "4000000, not '%s'\n",
                             argv[index]);
                return 2;
            }
            baud = *parsed;
        } else if (argument == "--help" || argument == "-h") {
            printUsage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "lanterix-device: unknown or incomplete option '%s'\n",
                         argument.c_str());
            printUsage(stderr);
            return 2;
        }
    }

    lanterix::device::PseudoTerminalLine line(baud);
    if (!line.isOpen()) {
        std::fprintf(stderr, "lanterix-device: %s\n", line.error().c_str());
        return 1;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("%s\n", line.slavePath().c_str());

    struct sigaction action
    {
    };
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    if (print) {
        lanterix::device::FrameDecoder decoder;
        const bool ok = line.run(stopRequested, [&](std::uint8_t byte, double milliseconds) {
            if (const auto frame = decoder.feed(byte, milliseconds)) {
                std::printf("%.3f %u %u %u\n", frame->milliseconds, frame->address,
                            frame->registerNumber, frame->value);
            }
        });
        if (!ok)
            std::fprintf(stderr, "lanterix-device: %s\n", line.error().c_str());
        return ok ? 0 : 1;
    }

    QApplication application(argc, argv);
    lanterix::device::DeviceWindow window(QString::fromStdString(line.slavePath()),
                                          line.startNanoseconds());
    window.show();
    bool ok = true;
    std::thread reader([&] {
        lanterix::device::FrameDecoder decoder;
        ok = line.run(stopRequested, [&](std::uint8_t byte, double milliseconds) {
            if (const auto frame = decoder.feed(byte, milliseconds))
                window.post(*frame);
        });
        QMetaObject::invokeMethod(&application, &QApplication::quit, Qt::QueuedConnection);
    });
    const int code = QApplication::exec();
    stopRequested = true;
    reader.join();
    if (!ok)
        std::fprintf(stderr, "lanterix-device: %s\n", line.error().c_str());
    return ok ? code : 1;
}
