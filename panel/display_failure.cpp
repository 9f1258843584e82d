// SPDX-License-Identifier: MIT
#include "display_failure.h"

#include "text/printable_text.h"

#include <cstdlib>
#include <string_view>
#include <vector>

namespace lanterix {

namespace {

// Passed to the shortening filter and used to size its buffer in printable(), so a change here
// moves both together.
constexpr std::size_t valueLimit = 100;

std::string printable(const std::string& text)
{
    // Eight bytes more than the limit; the filter is also told the real size of the buffer.
    char out[valueLimit + 8];
    const std::size_t length =
        korvel::shortenedPrintableText(text.data(), text.size(), valueLimit, out, sizeof out);
    return {out, length};
}

std::string variable(const char* name)
{
    // getenv gives null for an unset variable, and a std::string cannot be built from null. Unset
    // and set-but-empty both come out empty, so the code below has just empty() to ask.
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

struct Tried
{
    bool x11 = false;
    bool wayland = false;
    std::vector<std::string> others; // platforms that need no display of these two
};

// Qt's own choice: QT_QPA_PLATFORM is a list separated by ';', each "name:options".
Tried triedPlatforms(const DisplayEnvironment& environment)
{
    Tried tried;
    if (environment.platform.empty()) {
        tried.wayland = !environment.waylandDisplay.empty() || environment.sessionType == "wayland";
        tried.x11 = true;
        return tried;
    }
    // For example "wayland-egl;xcb:x;offscreen" sets wayland and x11 and puts "offscreen" in
    // others. The views point into environment.platform; others gets copies.
    std::string_view rest = environment.platform;
    while (!rest.empty()) {
        const std::size_t end = rest.find(';');
        const std::string_view entry = rest.substr(0, end);
        // After the last entry end is npos, and npos + 1 wraps to 0: substr would give the same
        // rest again and the loop would not end.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // Without a colon find gives npos and the whole entry is the name. An empty name, as
        // between the semicolons of "xcb;;offscreen", is passed over.
        const std::string_view name = entry.substr(0, entry.find(':'));
        if (name == "xcb")
            tried.x11 = true;
        else if (name.starts_with("wayland"))
            tried.wayland = true;
        else if (!name.empty())
            tried.others.emplace_back(name);
    }
    return tried;
}

} // namespace

DisplayEnvironment currentDisplayEnvironment()
{
    // Filled by position, in the order of the struct's fields; all four are strings, so a swapped
    // pair would still compile.
    return {variable("QT_QPA_PLATFORM"), variable("DISPLAY"), variable("WAYLAND_DISPLAY"),
            variable("XDG_SESSION_TYPE")};
}

std::string displayFailureLine(const DisplayEnvironment& environment)
{
    const std::string advice = "; start it from the desktop or over ssh -X, or set "
                               "QT_QPA_PLATFORM=offscreen to run it without a window\n";
    // The session type is not asked here: XDG_SESSION_TYPE=wayland with the other three empty
    // still gets this line.
    if (environment.platform.empty() && environment.display.empty() &&
        environment.waylandDisplay.empty())
        return "lanterix: the panel needs a graphical session (DISPLAY or WAYLAND_DISPLAY), and "
               "neither is set" +
               advice;

    const Tried tried = triedPlatforms(environment);
    // Wayland's cause comes before X11's. With WAYLAND_DISPLAY=wayland-0 and nothing else set, the
    // two read "the Wayland display WAYLAND_DISPLAY=wayland-0 could not be reached, and DISPLAY is
    // not set".
    std::vector<std::string> causes;
    if (tried.wayland) {
        causes.push_back(environment.waylandDisplay.empty()
                             ? "WAYLAND_DISPLAY is not set"
                             : "the Wayland display WAYLAND_DISPLAY=" +
                                   printable(environment.waylandDisplay) + " could not be reached");
    }
    if (tried.x11) {
        causes.push_back(environment.display.empty()
                             ? "DISPLAY is not set"
                             : "the display DISPLAY=" + printable(environment.display) +
                                   " could not be reached");
    }
    for (const std::string& other : tried.others)
        causes.push_back("Qt's platform " + printable(other) + " could not start");

    // Reached when the platform list is not empty but names nothing, such as ";".
    if (causes.empty())
        causes.push_back("Qt's platform could not start");
    std::string line = "lanterix: the panel needs a graphical session, and ";
    for (std::size_t index = 0; index < causes.size(); ++index)
        line += (index == 0 ? "" : ", and ") + causes[index];
    if (!environment.platform.empty())
        line += " (QT_QPA_PLATFORM=" + printable(environment.platform) + ")";
    return line + advice;
}

} // namespace lanterix
