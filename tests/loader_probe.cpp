// SPDX-License-Identifier: MIT
// Binds KORVEL by name as the panel does and makes each of the six calls once, so a test can
// run it under different library search paths and read what was reached.
#include "serial_port.h"

#include <cstdio>

int main()
{
    lanterix::KorvelLibrary library;
    std::printf("loaded %d\n", library.isLoaded() ? 1 : 0);
    std::fflush(stdout);
    const int result = library.OPENCOM(lanterix::portSettings(1));
    std::fflush(stdout);
    std::printf("OPENCOM gave %d\n", result);
    std::fflush(stdout);
    library.DTR(1);
    library.TIMEINIT();
    library.TIMEOUTS(300);
    library.SENDBYTE(65);
    library.CLOSECOM();
    std::fflush(stdout);
    return 0;
}
