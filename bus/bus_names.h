// SPDX-License-Identifier: MIT
// The panel's names on the session bus: the desktop entry's and the metainfo's id, its one
// object, and the interface that object serves. The interface's name carries its version: a
// change that breaks a caller comes as Panel2 beside it.
#pragma once

namespace lanterix::bus {

inline constexpr const char* serviceName = "org.lanterix.Lanterix";
inline constexpr const char* objectPath = "/org/lanterix/Lanterix";
inline constexpr const char* interfaceName = "org.lanterix.Panel1";
// Asked of a panel whose message box waits for OK: the window takes no input then either.
inline constexpr const char* busyError = "org.lanterix.Panel1.Error.Busy";

} // namespace lanterix::bus
