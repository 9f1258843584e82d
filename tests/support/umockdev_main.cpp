// SPDX-License-Identifier: MIT
// The main of the tests that run on a umockdev test bed: the library reads /sys and /dev, so
// the whole test process runs under umockdev's preload, started again with it where it is not.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload == nullptr || std::strstr(preload, "libumockdev-preload") == nullptr) {
        std::string libraries = "libumockdev-preload.so.0";
        if (preload != nullptr && preload[0] != '\0')
            libraries += std::string(":") + preload;
        setenv("LD_PRELOAD", libraries.c_str(), 1);
        // umockdev comes ahead of a sanitizer's runtime, and GLib's lasting allocations are
        // not this library's leaks.
        std::string options = "verify_asan_link_order=0";
        if (const char* inherited = std::getenv("ASAN_OPTIONS"))
            options = std::string(inherited) + ":" + options;
        setenv("ASAN_OPTIONS", options.c_str(), 1);
        std::string leaks = "suppressions=" UMOCKDEV_LEAKS;
        if (const char* inherited = std::getenv("LSAN_OPTIONS"))
            leaks = std::string(inherited) + ":" + leaks;
        setenv("LSAN_OPTIONS", leaks.c_str(), 1);
        execv("/proc/self/exe", argv);
        return 127;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
