// SPDX-License-Identifier: MIT
// Where the session bus is, for the panel and for the command line that drives it.
//
// Principles of operation: the address comes from DBUS_SESSION_BUS_ADDRESS, or else from the
// socket $XDG_RUNTIME_DIR/bus that a systemd session offers; with neither there is no bus, and
// nothing is started to make one (libdbus's autolaunch would start a bus daemon of its own).
// Only local sockets are used: an address with any other transport, such as tcp:, is refused
// as a whole, since the panel takes orders from its own session and never from the network.
//
// Invariant: the system bus is never asked for.
#pragma once

#include <QDBusConnection>
#include <QString>

#include <optional>

namespace lanterix::bus {

struct SessionBusAddress
{
    QString address; // empty: no session bus
    QString refusal; // why the address in the environment is not used; empty when it is
};

// The address as the environment gives it: busAddress is DBUS_SESSION_BUS_ADDRESS's value
// (null when unset), runtimeDirectory XDG_RUNTIME_DIR's.
SessionBusAddress sessionBusAddress(const char* busAddress, const char* runtimeDirectory);
// The same, from this process's environment.
SessionBusAddress sessionBusAddress();

// A connection of its own to the bus at address, under connectionName; nothing when it cannot
// be reached.
std::optional<QDBusConnection> connectToSessionBus(const QString& address,
                                                   const QString& connectionName);

} // namespace lanterix::bus
