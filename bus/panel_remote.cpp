// SPDX-License-Identifier: MIT
#include "panel_remote.h"

#include "bus_names.h"
#include "session_bus.h"
#include "text/printable_text.h"

#include <QDBusArgument>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QStringList>
#include <QVariantMap>

#include <string>

namespace lanterix {

namespace {

// Carries out parsed command-line calls on the running panel and turns the answers into printed
// lines and an exit code. runRemoteCalls() connects to the bus, then for each call has panelCall()
// build the message, sends it and waits. A good reply to a state query goes to printState(); an
// error goes through failure() to one line and ends the loop.
constexpr const char* connectionName = "lanterix-command-line";
// A panel with a message box open answers only once it closes; a call waits no longer.
constexpr int callTimeoutMilliseconds = 10'000;
constexpr std::size_t shownLimit = 200;

std::string shown(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    std::string out(shownLimit + 1, '\0');
    // The string shrinks from 201 bytes to the length the filter returns, so no padding zeros stay
    // in it. The out.size() among the arguments is read before the resize.
    out.resize(korvel::shortenedPrintableText(bytes.constData(),
                                              static_cast<std::size_t>(bytes.size()), shownLimit,
                                              out.data(), out.size()));
    return out;
}

QDBusMessage methodCall(const char* interface, const char* method)
{
    return QDBusMessage::createMethodCall(bus::serviceName, bus::objectPath, interface, method);
}

QDBusMessage panelCall(const RemoteCall& call)
{
    using Kind = RemoteCall::Kind;
    switch (call.kind) {
    case Kind::Output: {
        QStringList levels;
        // Command-line text comes in the locale's encoding, while D-Bus strings are Unicode.
        for (const std::string& level : call.levels)
            levels << QString::fromLocal8Bit(level.c_str());
        // The whole list is one argument, an array of strings, as the slot Output(QStringList)
        // expects.
        return methodCall(bus::interfaceName, "Output") << levels;
    }
    case Kind::Random:
        return methodCall(bus::interfaceName, "SetRandom") << call.on;
    case Kind::Period:
        return methodCall(bus::interfaceName, "SetPeriod") << call.number;
    case Kind::Address:
        return methodCall(bus::interfaceName, "SetAddress") << call.number;
    case Kind::MovingLight:
        return methodCall(bus::interfaceName, "MovingLight");
    case Kind::Port:
        return methodCall(bus::interfaceName, "SetPort") << call.number;
    // State has no slot of its own: it leaves the switch and becomes GetAll on the standard
    // properties interface, which returns all the panel's properties in one reply.
    case Kind::State:
        break;
    }
    return methodCall("org.freedesktop.DBus.Properties", "GetAll")
           << QString::fromLatin1(bus::interfaceName);
}

void printState(const QDBusMessage& reply, std::FILE* out)
{
    // The map arrives still marshalled inside a QDBusArgument, and qdbus_cast unpacks it. A
    // property missing from it prints as empty text, 0 or off.
    const QVariantMap values =
        qdbus_cast<QVariantMap>(reply.arguments().value(0).value<QDBusArgument>());
    // Each level is filtered before the join, so the limit of 200 holds for one level and not for
    // the whole line.
    QStringList levels = values.value("Levels").toStringList();
    for (QString& level : levels)
        level = QString::fromStdString(shown(level));
    std::fprintf(out, "port state: %s\n", shown(values.value("PortState").toString()).c_str());
    std::fprintf(out, "port: COM%d\n", values.value("Port").toInt());
    std::fprintf(out, "levels: %s\n", qPrintable(levels.join(',')));
    std::fprintf(out, "period: %d ms\n", values.value("Period").toInt());
    std::fprintf(out, "address: %d\n", values.value("Address").toInt());
    std::fprintf(out, "random: %s\n", values.value("Random").toBool() ? "on" : "off");
}

// The one line for a call that failed.
std::string failure(const QDBusError& error)
{
    // NameHasNoOwner is compared by name because QDBusError has no type for it.
    if (error.type() == QDBusError::ServiceUnknown || error.type() == QDBusError::Disconnected ||
        error.name() == "org.freedesktop.DBus.Error.NameHasNoOwner")
        return "no panel is running on the session bus";
    // The panel's message starts with the argument's name, so a period of 300 reads "the panel
    // refused milliseconds: 10 to 255, not 300".
    if (error.type() == QDBusError::InvalidArgs)
        return "the panel refused " + shown(error.message());
    if (error.type() == QDBusError::NoReply || error.type() == QDBusError::Timeout)
        return "the panel did not answer";
    // The panel's busy error ends here too, with its reason, such as the closed window, after the
    // colon.
    return "the panel could not do it: " + shown(error.message());
}

} // namespace

int runRemoteCalls(const std::vector<RemoteCall>& calls, std::FILE* out, std::FILE* err)
{
    const bus::SessionBusAddress address = bus::sessionBusAddress();
    if (!address.refusal.isEmpty()) {
        std::fprintf(err, "lanterix: %s\n", qPrintable(address.refusal));
        return 1;
    }
    const std::optional<QDBusConnection> connection =
        bus::connectToSessionBus(address.address, connectionName);
    if (!connection) {
        std::fputs("lanterix: no session bus, so no panel to drive\n", err);
        return 1;
    }
    int exitCode = 0;
    for (const RemoteCall& call : calls) {
        const QDBusMessage reply =
            connection->call(panelCall(call), QDBus::Block, callTimeoutMilliseconds);
        if (reply.type() == QDBusMessage::ErrorMessage) {
            const QDBusError error(reply);
            std::fprintf(err, "lanterix: %s\n", failure(error).c_str());
            // Only a refused argument gives 2. Calls after the failed one are not sent, and those
            // before it stay done.
            exitCode = error.type() == QDBusError::InvalidArgs ? 2 : 1;
            break;
        }
        if (call.kind == RemoteCall::Kind::State)
            printState(reply, out);
    }
    // Reached after success and after a failed call alike. The returns above need no such step,
    // since no connection was kept.
    QDBusConnection::disconnectFromBus(connectionName);
    return exitCode;
}

} // namespace lanterix
