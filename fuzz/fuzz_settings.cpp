// SPDX-License-Identifier: MIT
// Fuzzes the settings parser: whatever it accepts must be a port and framing it can set, and must
// read the same when written out again.
#include "line/settings.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size); // ends at its first NUL
    korvel::Settings settings;
    if (!korvel::parseSettings(text.c_str(), settings))
        return 0;
    if (settings.port < 1 || settings.port > 255 || settings.dataBits < 7 ||
        settings.dataBits > 8 || settings.stopBits < 1 || settings.stopBits > 2 ||
        (settings.parity != 'N' && settings.parity != 'E' && settings.parity != 'O'))
        std::abort();
    char again[80];
    std::snprintf(again, sizeof again, "COM%d:%ld,%c,%d,%d", settings.port, settings.baud,
                  settings.parity, settings.dataBits, settings.stopBits);
    korvel::Settings reread;
    if (!korvel::parseSettings(again, reread) || reread.port != settings.port ||
        reread.baud != settings.baud || reread.speed != settings.speed)
        std::abort();
    const termios options = korvel::lineSettings(termios{}, settings);
    if (cfgetospeed(&options) != settings.speed || (options.c_cflag & CLOCAL) == 0)
        std::abort();
    return 0;
}
