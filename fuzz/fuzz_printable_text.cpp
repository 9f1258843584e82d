// SPDX-License-Identifier: MIT
// Fuzzes the lines written about a port: whatever the outside text (a path, where it came from,
// a process name, the settings string, an adapter's USB strings), every line is valid UTF-8 and
// holds no C0 control, DEL, C1 control, bidirectional control or line separator, and no line
// may overrun its buffer.
#include "open/open_report.h"
#include "text/printable_text.h"

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

// A second reading of the rule, through the C library's own UTF-8 decoder.
void requirePrintable(const char* line, std::size_t length)
{
    std::mbstate_t state{};
    for (std::size_t at = 0; at < length;) {
        wchar_t character = 0;
        const std::size_t used = std::mbrtowc(&character, line + at, length - at, &state);
        if (used == static_cast<std::size_t>(-1) || used == static_cast<std::size_t>(-2))
            std::abort(); // no valid UTF-8
        const auto point = static_cast<unsigned long>(character);
        if (used == 0 || point < 0x20 || point == 0x7F || (point >= 0x80 && point <= 0x9F) ||
            (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069) ||
            point == 0x200E || point == 0x200F || point == 0x061C || point == 0x2028 ||
            point == 0x2029)
            std::abort();
        at += used;
    }
}

void requireLine(const char* line, std::size_t size)
{
    const std::size_t length = strnlen(line, size);
    if (length == size)
        std::abort(); // no NUL within the buffer
    requirePrintable(line, length);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool utf8 = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
    if (!utf8)
        std::abort();
    const std::string input(reinterpret_cast<const char*>(data), size);

    char shown[256];
    const std::size_t room = size % sizeof shown + 1;
    const std::size_t written = korvel::printableText(input.data(), input.size(), shown, room);
    if (written >= room || shown[written] != '\0' || written > input.size())
        std::abort();
    requirePrintable(shown, written);

    // The same text as each outside part of a line at once, cut where it holds a NUL.
    korvel::OpenAttempt attempt;
    std::snprintf(attempt.where.path, sizeof attempt.where.path, "%s", input.c_str());
    std::snprintf(attempt.where.source, sizeof attempt.where.source, "%s", input.c_str());
    std::snprintf(attempt.process.name, sizeof attempt.process.name, "%s", input.c_str());
    attempt.process.pid = 42;
    char line[korvel::reportLineSize];
    for (const korvel::Cause cause :
         {korvel::Cause::BadSettings, korvel::Cause::ControllingTerminal, korvel::Cause::Busy,
          korvel::Cause::PermissionDenied, korvel::Cause::NotCharacterDevice}) {
        attempt.cause = cause;
        attempt.barrier = static_cast<korvel::Barrier>(size % 4);
        attempt.blockedFolder = size % (std::strlen(attempt.where.path) + 1);
        korvel::describeFailure(attempt, 1, input.c_str(), line, sizeof line);
        requireLine(line, sizeof line);
        korvel::describeStatus(attempt, line, sizeof line);
        requireLine(line, sizeof line);
    }
    // An adapter's USB strings come from outside too.
    korvel::DeviceIdentity identity;
    identity.known = size % 2 == 0;
    for (char* field : {identity.vendor, identity.product, identity.interface, identity.usbPort})
        std::snprintf(field, 8, "%s", input.c_str());
    std::snprintf(identity.serial, sizeof identity.serial, "%s", input.c_str());
    korvel::describeGone(1, attempt.where, identity, 5, line, sizeof line);
    requireLine(line, sizeof line);
    korvel::describeBack(1, attempt.where, identity, 3, line, sizeof line);
    requireLine(line, sizeof line);
    korvel::describeStranger(1, attempt.where, identity, identity, line, sizeof line);
    requireLine(line, sizeof line);
    korvel::describeIdentity(identity, line, sizeof line);
    requireLine(line, sizeof line);
    return 0;
}
