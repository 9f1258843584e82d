// SPDX-License-Identifier: MIT
// lanterix-device: a virtual LED device on a pseudo-terminal, for trying and testing the panel
// without hardware. Prints the terminal's path as its first line, then shows the LEDs in a
// window, or with --print writes one line per frame: "<ms since start> <address> <register>
// <value>".
#include "device_state.h"
#include "device_window.h"
#include "line_rate.h"
#include "text/printable_text.h"
#include "pseudo_terminal_line.h"

#include <QApplication>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Shared by the signal handler, the main thread and the line's reader, hence atomic.
// PseudoTerminalLine::run tests it on each pass of its loop, and an idle pass waits at most about
// 100 ms, so a stop takes effect soon after it is set.
std::atomic<bool> stopRequested{false};

// Only stores the flag, because very little else is allowed inside a signal handler. The actual
// shutdown happens where run returns.
void requestStop(int)
{
    stopRequested = true;
}

constexpr const char* usageLine = "usage: lanterix-device [--print] [--line BAUD]\n";

constexpr const char* options =
    "  --print       no window: one line per frame on stdout,\n"
    "                \"<ms since start> <address> <register> <value>\"\n"
    "  --line BAUD   take bytes no faster than a BAUD line carries them at 8N1\n"
    "                (BAUD / 10 bytes a second), e.g. --line 9600\n";

constexpr const char* about =
    "A virtual LED device, to try and test lanterix without hardware. It opens a\n"
    "pseudo-terminal and prints its path as its first line, e.g. /dev/pts/3; set\n"
    "KORVEL_COM1 to that path (KORVEL_COM1=/dev/pts/3 lanterix) and it shows the LEDs as\n"
    "the panel's frames set them, until it is closed or stopped.\n"
    "\n";

void printUsage(std::FILE* stream)
{
    std::fputs(usageLine, stream);
    std::fputs(options, stream);
}

// Does not call printUsage, because the description belongs between the usage line and the
// options.
void printHelp()
{
    std::fputs(usageLine, stdout);
    std::fputs("\n", stdout);
    std::fputs(about, stdout);
    std::fputs(options, stdout);
    std::fputs("\nSee the manual page lanterix-device(1).\n", stdout);
}

// An argument as an error line names it: it may hold terminal control characters.
std::string shownArgument(const char* argument)
{
    // At most 60 characters are asked for; the 61st byte leaves room for a terminator.
    char shown[61];
    const std::size_t length = korvel::shortenedPrintableText(argument, std::strlen(argument),
                                                              sizeof shown - 1, shown, sizeof shown);
    return std::string(shown, length);
}

} // namespace

// Returns 2 for a bad argument, before any terminal is opened, and 1 when the line cannot be
// opened or fails later. Otherwise it returns 0, or in window mode the event loop's own code.
int main(int argc, char* argv[])
{
    bool print = false;
    long baud = 0;
    // Every argument must be one of ours: Qt's own command-line options are refused here, before
    // QApplication could see them.
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        if (argument == "--print") {
            print = true;
        } else if (argument == "--line" && index + 1 < argc) {
            // Moves index on to the value, so the message below names the value and the loop does
            // not read it again as an option. A "--line" with nothing after it ends in the last
            // branch as incomplete.
            const auto parsed = lanterix::device::parseBaud(argv[++index]);
            if (!parsed) {
                std::fprintf(stderr,
                             "lanterix-device: --line needs a baud rate from 50 to "
                             "4000000, not '%s'\n",
                             shownArgument(argv[index]).c_str());
                return 2;
            }
            baud = *parsed;
        } else if (argument == "--help" || argument == "-h") {
            printHelp();
            return 0;
        } else {
            std::fprintf(stderr, "lanterix-device: unknown or incomplete option '%s'\n",
                         shownArgument(argument.c_str()).c_str());
            printUsage(stderr);
            return 2;
        }
    }

    // With baud 0 the line is not paced; 9600 gives 10,000,000,000 / 9600 = 1,041,666 ns for each
    // byte.
    lanterix::device::PseudoTerminalLine line(baud);
    if (!line.isOpen()) {
        std::fprintf(stderr, "lanterix-device: %s\n", line.error().c_str());
        return 1;
    }
    // Into a pipe, stdout would be fully buffered, and a program waiting for the path or a frame
    // would not see it in time. This must come before the first output to the stream.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("%s\n", line.slavePath().c_str());

    struct sigaction action
    {
    };
    // The empty braces above zero the other fields, so no flags are set. A signal that interrupts
    // the wait in run makes it go round and test the flag.
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    // Handled before QApplication exists, so this mode needs no display; the line is read on the
    // main thread.
    if (print) {
        lanterix::device::FrameDecoder decoder;
        const bool ok = line.run(stopRequested, [&](std::uint8_t byte, double milliseconds) {
            // Two bytes out of three yield nothing. The bytes 1, 3, 200 print as "1 3 200" after
            // the third one's arrival time. Malformed frames are printed too, as nothing here
            // checks them.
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
    // The line's start time lets the window measure its own time on the same scale as the frames'
    // stamps.
    lanterix::device::DeviceWindow window(QString::fromStdString(line.slavePath()),
                                          line.startNanoseconds());
    window.show();
    // A plain bool is enough: the reader writes it, and it is read here only after join.
    bool ok = true;
    // run blocks until it is stopped, so it needs a thread of its own beside the event loop.
    std::thread reader([&] {
        lanterix::device::FrameDecoder decoder;
        ok = line.run(stopRequested, [&](std::uint8_t byte, double milliseconds) {
            if (const auto frame = decoder.feed(byte, milliseconds))
                window.post(*frame);
        });
        // Reached after a signal or a line failure as well as after the window closes. The call is
        // queued so that quit runs on the application's thread.
        QMetaObject::invokeMethod(&application, &QApplication::quit, Qt::QueuedConnection);
    });
    const int code = QApplication::exec();
    // When closing the window ended the event loop, the reader is still running and needs this to
    // leave run.
    stopRequested = true;
    // Must come before window and line are destroyed, since the reader uses both; destroying a
    // thread that was not joined would also terminate the process.
    reader.join();
    if (!ok)
        std::fprintf(stderr, "lanterix-device: %s\n", line.error().c_str());
    return ok ? code : 1;
}
