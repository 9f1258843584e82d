// SPDX-License-Identifier: MIT
// A stand-in for libKORVEL.so, built to the library's C ABI, that prints each call it gets.
// Built once whole and once without TIMEOUTS, to stand for a library that lacks a symbol, and
// once with the state query, whose state the test raises by hand through DOUBLE_RAISE.
// Line-buffered from the start.
#include <cstdint>
#include <cstdio>

#ifdef WITH_PORT_STATE
#include "korvel.h"

#include <sys/eventfd.h>
#include <unistd.h>
#endif

#define DOUBLE_API extern "C" __attribute__((visibility("default")))

// Each call's line goes out as it is made, so a test sees it while the panel runs, and a panel
// ended by a signal, which flushes nothing, has still said every call.
__attribute__((constructor)) static void printLineByLine()
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

DOUBLE_API std::int16_t OPENCOM(const char* settings)
{
    std::printf("double OPENCOM %s\n", settings);
    return 7;
}
DOUBLE_API void CLOSECOM()
{
    std::printf("double CLOSECOM\n");
}
DOUBLE_API void SENDBYTE(std::int16_t value)
{
    std::printf("double SENDBYTE %d\n", value);
}
DOUBLE_API void DTR(std::int16_t value)
{
    std::printf("double DTR %d\n", value);
}
DOUBLE_API void TIMEINIT()
{
    std::printf("double TIMEINIT\n");
}
#ifndef LEAVE_OUT_TIMEOUTS
DOUBLE_API void TIMEOUTS(std::int16_t value)
{
    std::printf("double TIMEOUTS %d\n", value);
}
#endif

#ifdef WITH_PORT_STATE
namespace {

KORVEL_PORTSTATE raised{};
int descriptor = -1;

} // namespace

DOUBLE_API int PORTSTATE(KORVEL_PORTSTATE* state)
{
    if (descriptor < 0)
        descriptor = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state != nullptr) {
        std::uint64_t count = 0;
        (void)!read(descriptor, &count, sizeof count);
        *state = raised;
    }
    return descriptor;
}

// The test's hand: the state that PORTSTATE gives from now on, and the wake that says so.
DOUBLE_API void DOUBLE_RAISE(const KORVEL_PORTSTATE* state)
{
    raised = *state;
    ++raised.changes;
    const std::uint64_t one = 1;
    (void)!write(descriptor, &one, sizeof one);
}
#endif
