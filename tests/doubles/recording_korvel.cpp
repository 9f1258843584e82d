// SPDX-License-Identifier: MIT
// A stand-in for libKORVEL.so, built to the library's C ABI, that prints each call it gets.
// Built once whole and once without TIMEOUTS, to stand for a library that lacks a symbol.
#include <cstdint>
#include <cstdio>

#define DOUBLE_API extern "C" __attribute__((visibility("default")))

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
