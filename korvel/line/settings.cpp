// SPDX-License-Identifier: MIT
#include "line/settings.h"

#include "line/platform_line.h"

#include <string.h>
#include <strings.h>

namespace korvel {

namespace {

constexpr size_t maxSettingsLength = 64;

constexpr platform::BaudRate posixBaudRates[] = {
    {50, B50},       {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},     {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800},
};

// Fills speed only on a match; a number that reads well but is in neither table, such as 12345, is
// refused.
bool findSpeed(long baud, speed_t& speed)
{
    for (const platform::BaudRate& rate : posixBaudRates) {
        if (rate.baud == baud) {
            speed = rate.speed;
            return true;
        }
    }
    size_t count = 0;
    const platform::BaudRate* extra = platform::extraBaudRates(count);
    for (size_t index = 0; index < count; ++index) {
        if (extra[index].baud == baud) {
            speed = extra[index].speed;
            return true;
        }
    }
    return false;
}

// Reads a decimal number without sign or leading zero; advances text past it.
bool readNumber(const char*& text, long maximum, long& value)
{
    // "07" is refused but a lone "0" passes, so callers must rule out zero themselves:
    // readPortName by its range, parseSettings through findSpeed.
    if (*text < '0' || *text > '9' || (*text == '0' && text[1] >= '0' && text[1] <= '9'))
        return false;
    value = 0;
    while (*text >= '0' && *text <= '9') {
        value = value * 10 + (*text - '0');
        // Checked after each digit, so value is at most maximum before the next multiplication and
        // cannot overflow.
        if (value > maximum)
            return false;
        ++text;
    }
    return true;
}

} // namespace

bool readPortName(const char*& text, int& port)
{
    // Works on a copy so that text moves only when the whole name was read.
    const char* next = text;
    long number = 0;
    if (strncasecmp(next, "COM", 3) != 0)
        return false;
    next += 3;
    if (!readNumber(next, maxPortNumber, number) || number < 1)
        return false;
    port = static_cast<int>(number);
    text = next;
    return true;
}

bool parseSettings(const char* text, Settings& settings)
{
    // strnlen stops one byte past the limit, so text that is too long is refused without being
    // scanned to its end.
    if (text == nullptr || strnlen(text, maxSettingsLength + 1) > maxSettingsLength)
        return false;
    // Fields collect here and are copied out at the end, so a refused string leaves the caller's
    // settings as they were. Each step returns at the first mismatch, so nothing past the
    // terminator is read.
    Settings parsed;
    if (!readPortName(text, parsed.port) || *text++ != ':')
        return false;

    if (!readNumber(text, 10'000'000, parsed.baud) || *text++ != ',' ||
        !findSpeed(parsed.baud, parsed.speed))
        return false;

    const char parity = static_cast<char>(*text >= 'a' && *text <= 'z' ? *text - 32 : *text);
    if (parity != 'N' && parity != 'E' && parity != 'O')
        return false;
    parsed.parity = parity;
    ++text;
    if (*text++ != ',')
        return false;
    if (*text != '7' && *text != '8')
        return false;
    parsed.dataBits = *text++ - '0';
    if (*text++ != ',')
        return false;
    if (*text != '1' && *text != '2')
        return false;
    parsed.stopBits = *text++ - '0';
    if (*text != '\0')
        return false;
    settings = parsed;
    return true;
}

termios lineSettings(const termios& current, const Settings& settings)
{
    termios options = current;
    cfmakeraw(&options);
    options.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // Cleared first because CSIZE is a multi-bit field and current may carry parity, stop-bit or
    // flow-control flags that the new settings do not want.
    options.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    options.c_cflag |= CLOCAL | CREAD | (settings.dataBits == 7 ? CS7 : CS8);
    // PARENB alone means even parity; PARODD turns it to odd.
    if (settings.parity != 'N')
        options.c_cflag |= PARENB | (settings.parity == 'O' ? PARODD : 0);
    if (settings.stopBits == 2)
        options.c_cflag |= CSTOPB;
    cfsetospeed(&options, settings.speed);
    cfsetispeed(&options, settings.speed);
    return options;
}

int bitsPerCharacter(const Settings& settings)
{
    // The leading 1 is the start bit: 8,N,1 gives 10 bits and 7,E,2 gives 11.
    return 1 + settings.dataBits + (settings.parity != 'N' ? 1 : 0) + settings.stopBits;
}

} // namespace korvel
