// SPDX-License-Identifier: MIT
#include "session_bus.h"

#include <sys/stat.h>

#include <cstdlib>

namespace lanterix::bus {

namespace {

// Every entry of a D-Bus address list names a local socket.
bool isLocal(const QString& address)
{
    const QStringList entries = address.split(';', Qt::SkipEmptyParts);
    // A list of nothing but separators, such as ";", names no socket and counts as not local.
    if (entries.isEmpty())
        return false;
    // One other entry is enough to refuse the list, since a client may connect through any of
    // them: "unix:path=/a;tcp:host=b" is not local.
    for (const QString& entry : entries) {
        if (!entry.startsWith("unix:"))
            return false;
    }
    return true;
}

} // namespace

// An address means a bus to try, a refusal means one that must not be used, and both empty means
// there is none. The runtime directory counts only when the bus address is unset or empty; a
// refused address does not fall back to it.
SessionBusAddress sessionBusAddress(const char* busAddress, const char* runtimeDirectory)
{
    if (busAddress != nullptr && *busAddress != '\0') {
        const QString address = QString::fromLocal8Bit(busAddress);
        if (isLocal(address))
            return {address, {}};
        return {{}, "the session bus address names no local socket, so the panel is not on it"};
    }
    if (runtimeDirectory == nullptr || *runtimeDirectory != '/')
        return {};
    const QByteArray socket = QByteArray(runtimeDirectory) + "/bus";
    struct stat status{};
    if (stat(socket.constData(), &status) != 0 || !S_ISSOCK(status.st_mode))
        return {};
    // The path as a D-Bus address escapes every byte outside its plain set.
    QByteArray escaped;
    for (const char byte : socket) {
        // Plain char may be signed; without the cast a byte above 127 would be negative and give a
        // wrong hex number. A space, 0x20, becomes %20, and a byte of 0x0a is padded to %0a.
        const auto c = static_cast<unsigned char>(byte);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '/' || c == '-' || c == '_' || c == '.')
            escaped += byte;
        else
            escaped += '%' + QByteArray::number(c, 16).rightJustified(2, '0');
    }
    return {"unix:path=" + QString::fromLatin1(escaped), {}};
}

SessionBusAddress sessionBusAddress()
{
    return sessionBusAddress(std::getenv("DBUS_SESSION_BUS_ADDRESS"),
                             std::getenv("XDG_RUNTIME_DIR"));
}

std::optional<QDBusConnection> connectToSessionBus(const QString& address,
                                                   const QString& connectionName)
{
    if (address.isEmpty())
        return std::nullopt;
    QDBusConnection connection = QDBusConnection::connectToBus(address, connectionName);
    if (!connection.isConnected()) {
        // Qt keeps a connection under its name even when it failed, and would hand the same one
        // back to a later attempt with that name.
        QDBusConnection::disconnectFromBus(connectionName);
        return std::nullopt;
    }
    return connection;
}

} // namespace lanterix::bus
