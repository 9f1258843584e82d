// SPDX-License-Identifier: MIT
// The start of a program that runs on a umockdev test bed. The library reads /sys and /dev, so
// the whole process runs under umockdev's preload: a process started without it starts itself
// again with it, ahead of whatever else was preloaded.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace lanterix::test {

// Returns only once the process runs under the preload. leakSuppressions, where given, names
// LeakSanitizer's list for GLib's lasting allocations, which are not the library's leaks.
inline void runUnderUmockdev(char** argv, const char* leakSuppressions = nullptr)
{
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr)
        return;
    std::string libraries = "libumockdev-preload.so.0";
    if (preload != nullptr && preload[0] != '\0')
        libraries += std::string(":") + preload;
    setenv("LD_PRELOAD", libraries.c_str(), 1);
    // umockdev comes ahead of a sanitizer's runtime.
    std::string options = "verify_asan_link_order=0";
    if (const char* inherited = std::getenv("ASAN_OPTIONS"))
        options = std::string(inherited) + ":" + options;
    setenv("ASAN_OPTIONS", options.c_str(), 1);
    if (leakSuppressions != nullptr) {
        std::string leaks = std::string("suppressions=") + leakSuppressions;
        if (const char* inherited = std::getenv("LSAN_OPTIONS"))
            leaks = std::string(inherited) + ":" + leaks;
        setenv("LSAN_OPTIONS", leaks.c_str(), 1);
    }
    execv("/proc/self/exe", argv);
    std::_Exit(127);
}

} // namespace lanterix::test
