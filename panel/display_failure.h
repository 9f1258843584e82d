// SPDX-License-Identifier: MIT
// The one line the panel gives when Qt could open no window: which display it could not reach,
// and what to do.
//
// Principles of operation: computed from the environment alone, as Qt reads it to choose its
// platform. Without QT_QPA_PLATFORM Qt tries Wayland where WAYLAND_DISPLAY is set or the session
// is a Wayland one, then X11; with it, exactly the platforms it names, so an explicit xcb or
// wayland is what the line speaks of. The values are outside text: they pass through the
// printable filter, shortened.
#pragma once

#include <string>

namespace lanterix {

struct DisplayEnvironment
{
    std::string platform;       // QT_QPA_PLATFORM
    std::string display;        // DISPLAY
    std::string waylandDisplay; // WAYLAND_DISPLAY
    std::string sessionType;    // XDG_SESSION_TYPE
};

// This process's own.
DisplayEnvironment currentDisplayEnvironment();

// One line, ending in a newline.
std::string displayFailureLine(const DisplayEnvironment& environment);

} // namespace lanterix
