// SPDX-License-Identifier: MIT
#include "panel_bus.h"

#include "bus_names.h"
#include "form1.h"
#include "form1_controls.h"
#include "port_notice.h"
#include "port_status.h"
#include "session_bus.h"
#include "text/printable_text.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDBusMessage>
#include <QLineEdit>
#include <QRadioButton>
#include <QScrollBar>

#include <cstdio>

namespace lanterix {

namespace {

// Turns calls from the session bus into actions on the window's own controls, and changes of those
// controls into property signals. offer() finds the bus, builds the object around the form, then
// registers the object and last the name. A slot asks mayRun() first, checks its argument where it
// has one, and only then sets or clicks controls. The controls' signals lead to windowChanged(),
// which starts a zero-length timer; when that fires, sendChanges() compares the controls with
// m_sent and sends what differs.
constexpr const char* connectionName = "lanterix-panel";
// A level in what a screen reader says: enough to tell one from another.
constexpr std::size_t spokenLevelLimit = 16;

QString spokenLevel(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    // The buffer starts at 17 bytes, the limit plus one, and is cut to the length the filter
    // returns. The out.size() among the arguments is still 17, since arguments are evaluated
    // before resize() runs.
    QByteArray out(static_cast<qsizetype>(spokenLevelLimit) + 1, '\0');
    out.resize(static_cast<qsizetype>(korvel::shortenedPrintableText(
        bytes.constData(), static_cast<std::size_t>(bytes.size()), spokenLevelLimit, out.data(),
        static_cast<std::size_t>(out.size()))));
    return QString::fromUtf8(out);
}

// No one types a control character into a level box: C0, DEL and C1.
bool holdsControlCharacter(const QString& text)
{
    // The loop sees UTF-16 units, not whole characters. The halves of a surrogate pair have a
    // category of their own, so a character beyond the basic plane passes.
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control)
            return true;
    }
    return false;
}

} // namespace

// Each early return after the object is built destroys it through the unique_ptr, and its
// destructor gives back whatever was registered and drops the connection.
std::unique_ptr<PanelBus> PanelBus::offer(Form1& form)
{
    const bus::SessionBusAddress bus = bus::sessionBusAddress();
    if (!bus.refusal.isEmpty()) {
        std::fprintf(stderr, "lanterix: %s\n", qPrintable(bus.refusal));
        return nullptr;
    }
    const std::optional<QDBusConnection> connection =
        bus::connectToSessionBus(bus.address, connectionName);
    if (!connection)
        return nullptr;
    // The constructor is private, so std::make_unique could not reach it.
    std::unique_ptr<PanelBus> panelBus(new PanelBus(form, *connection));
    // The object first: a caller that sees the name finds it served.
    if (!panelBus->m_connection.registerObject(
            bus::objectPath, panelBus.get(),
            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties))
        return nullptr;
    if (!panelBus->m_connection.registerService(bus::serviceName)) {
        std::fprintf(stderr,
                     "lanterix: another panel has the name %s on the session bus; this one runs "
                     "without it\n",
                     bus::serviceName);
        return nullptr;
    }
    return panelBus;
}

PanelBus::PanelBus(Form1& form, const QDBusConnection& connection)
    : m_form(form), m_connection(connection)
{
    // Text1 and Option1 count from 0 in their control names, CommandCOM from 1: index 0 is
    // Text1(0) but CommandCOM1. Callers count channels, addresses and ports from 1.
    for (std::size_t index = 0; index < m_text1.size(); ++index)
        m_text1[index] = requireControl<QLineEdit>(form, QString("Text1(%1)").arg(index));
    m_hScroll1 = requireControl<QScrollBar>(form, "HScroll1");
    for (std::size_t index = 0; index < m_option1.size(); ++index)
        m_option1[index] = requireControl<QRadioButton>(form, QString("Option1(%1)").arg(index));
    for (std::size_t index = 0; index < m_commandCom.size(); ++index)
        m_commandCom[index] =
            requireControl<QAbstractButton>(form, QString("CommandCOM%1").arg(index + 1));
    m_lauflicht = requireControl<QAbstractButton>(form, "Lauflicht");
    m_command7 = requireControl<QAbstractButton>(form, "Command7");
    m_command8 = requireControl<QAbstractButton>(form, "Command8");
    m_ausgabe = requireControl<QAbstractButton>(form, "Ausgabe");
    // Without its notice the window still works; only what a screen reader hears is missing.
    m_notice = findControl<PortNotice>(form, "PortNotice");
    m_changes.setSingleShot(true);
    m_changes.setInterval(0);
    // The baseline for the first comparison, taken before any signal is connected. With m_sent
    // empty, the first change would send all six properties as changed.
    m_sent = shownValues();
    connectWindow();
}

PanelBus::~PanelBus()
{
    // The name goes before the object, the reverse of offer(), so that no caller finds the name
    // without the object behind it. Qt closes the connection itself only when the last copy of it,
    // m_connection here, is gone.
    m_connection.unregisterService(bus::serviceName);
    m_connection.unregisterObject(bus::objectPath);
    QDBusConnection::disconnectFromBus(connectionName);
}

// Each of these runs after the window's own handler of the same signal, which was connected
// first: the values it reads are those the operation left.
void PanelBus::connectWindow()
{
    // With this as the context object, Qt drops these connections when the PanelBus is destroyed,
    // so no lambda runs on a dead object.
    for (QLineEdit* text1 : m_text1)
        connect(text1, &QLineEdit::textChanged, this, [this] { windowChanged(); });
    connect(m_hScroll1, &QScrollBar::valueChanged, this, [this] { windowChanged(); });
    for (QRadioButton* option1 : m_option1)
        connect(option1, &QRadioButton::toggled, this, [this] { windowChanged(); });
    for (std::size_t index = 0; index < m_commandCom.size(); ++index) {
        const int chosen = static_cast<int>(index) + 1;
        // A click by a person and the click() in SetPort() both arrive here, so m_port follows the
        // button last clicked. It says nothing of whether the port opened; portState() does that.
        connect(m_commandCom[index], &QAbstractButton::clicked, this, [this, chosen] {
            m_port = chosen;
            windowChanged();
        });
    }
    // Whether random output runs is read from the form's timer, so a click of either button is
    // what prompts a new look at it.
    connect(m_command7, &QAbstractButton::clicked, this, [this] { windowChanged(); });
    connect(m_command8, &QAbstractButton::clicked, this, [this] { windowChanged(); });
    // portState() is taken from the title, so a new title may mean a new port state.
    connect(&m_form, &QWidget::windowTitleChanged, this, [this] { windowChanged(); });
    connect(&m_changes, &QTimer::timeout, this, [this] { sendChanges(); });
}

QStringList PanelBus::levels() const
{
    QStringList texts;
    for (const QLineEdit* text1 : m_text1)
        texts << text1->text();
    return texts;
}

int PanelBus::period() const
{
    return m_hScroll1->value();
}

int PanelBus::address() const
{
    // The option's position plus one is the address: the third option checked gives 3. With none
    // checked the result is 0, which is no valid address.
    for (std::size_t index = 0; index < m_option1.size(); ++index) {
        if (m_option1[index]->isChecked())
            return static_cast<int>(index) + 1;
    }
    return 0;
}

bool PanelBus::randomRuns() const
{
    return m_form.timer1().isActive();
}

QString PanelBus::portState() const
{
    // The title's own words after the application's name; a plain title says all is well.
    const QString title = m_form.windowTitle();
    const QString prefix = QString(applicationTitle) + " \u2014 ";
    if (title.startsWith(prefix))
        return title.mid(prefix.size());
    // Without the prefix there are no words to pass on, so the text is built from the port last
    // chosen: m_port 2 gives "COM2: open".
    return QString("COM%1: open").arg(m_port);
}

// Sends the error reply itself, so a slot that gets false only has to return.
bool PanelBus::mayRun()
{
    if (QApplication::activeModalWidget() != nullptr)
        return refuse(bus::busyError, "the panel's message box waits for OK");
    if (!m_form.isVisible())
        return refuse(bus::busyError, "the panel's window is closed");
    return true;
}

bool PanelBus::refuse(const char* error, const QString& message)
{
    // A slot can also be called directly from C++, and then there is no message to answer. For a
    // bus call, sendErrorReply() also keeps Qt from sending the normal reply when the slot
    // returns. The constant false lets callers write "return refuse(...)".
    if (calledFromDBus())
        sendErrorReply(QString::fromLatin1(error), message);
    return false;
}

bool PanelBus::refuse(const QString& message)
{
    // The command line knows a bad argument by this standard error name and exits with 2 for it.
    return refuse("org.freedesktop.DBus.Error.InvalidArgs", message);
}

void PanelBus::Output(const QStringList& levels)
{
    if (!mayRun())
        return;
    // The loops below index m_text1 by the position in levels, so the counts must match before
    // either runs.
    if (levels.size() != static_cast<qsizetype>(m_text1.size())) {
        refuse(QString("levels: %1 texts, one for each of channels 1 to %1, not %2")
                   .arg(m_text1.size())
                   .arg(levels.size()));
        return;
    }
    // Every text is checked before any box is set: a bad fifth text leaves the first four boxes as
    // they were. Without the length check, setText() would silently cut a long text to
    // maxLength().
    for (qsizetype index = 0; index < levels.size(); ++index) {
        const int limit = m_text1[static_cast<std::size_t>(index)]->maxLength();
        if (levels[index].size() > limit || holdsControlCharacter(levels[index])) {
            refuse(QString("levels: channel %1's text is not one a level box takes: at most %2 "
                           "characters, without control characters")
                       .arg(index + 1)
                       .arg(limit));
            return;
        }
    }
    QStringList spoken;
    for (qsizetype index = 0; index < levels.size(); ++index) {
        m_text1[static_cast<std::size_t>(index)]->setText(levels[index]);
        spoken << spokenLevel(levels[index]);
    }
    // Clicked only when all the boxes hold their new texts, so the handler never reads a mix of
    // old and new levels.
    m_ausgabe->click();
    announce("Another program sent the levels " + spoken.join(", "));
}

void PanelBus::SetRandom(bool on)
{
    if (!mayRun())
        return;
    // The window says a press of either button itself, once, as it does for a key or a click.
    (on ? m_command7 : m_command8)->click();
}

void PanelBus::SetPeriod(int milliseconds)
{
    if (!mayRun())
        return;
    // The bar's own range decides. Without this check setValue() would move an outside value to
    // the nearest end instead of refusing it.
    if (milliseconds < m_hScroll1->minimum() || milliseconds > m_hScroll1->maximum()) {
        refuse(QString("milliseconds: %1 to %2, not %3")
                   .arg(m_hScroll1->minimum())
                   .arg(m_hScroll1->maximum())
                   .arg(milliseconds));
        return;
    }
    if (milliseconds == m_hScroll1->value())
        return;
    m_hScroll1->setValue(milliseconds);
    announce(QString("Another program set the step time and random period to %1 milliseconds")
                 .arg(milliseconds));
}

void PanelBus::SetAddress(int address)
{
    if (!mayRun())
        return;
    if (address < 1 || address > static_cast<int>(m_option1.size())) {
        refuse(QString("address: 1 to %1, not %2").arg(m_option1.size()).arg(address));
        return;
    }
    // A radio button already checked still emits clicked, so without this return the same address
    // would be acted on and announced again. The parameter hides the method, hence this->.
    if (address == this->address())
        return;
    m_option1[static_cast<std::size_t>(address - 1)]->click();
    announce(QString("Another program chose device address %1").arg(address));
}

void PanelBus::MovingLight()
{
    if (!mayRun())
        return;
    m_lauflicht->click();
    announce(QString("Another program sent moving light to device address %1").arg(address()));
}

void PanelBus::SetPort(int port)
{
    if (!mayRun())
        return;
    if (port < 1 || port > static_cast<int>(m_commandCom.size())) {
        refuse(QString("port: 1 to %1 (COM1 to COM%1), not %2").arg(m_commandCom.size()).arg(port));
        return;
    }
    QAbstractButton* button = m_commandCom[static_cast<std::size_t>(port - 1)];
    // Queued, so the slot returns and its reply goes out before the click runs from the event
    // loop. If this object is destroyed first, Qt drops the pending call.
    QMetaObject::invokeMethod(
        this,
        [this, button, port] {
            // Spoken before the click, which may not return until a message box is closed.
            announce(QString("Another program chose COM%1").arg(port));
            button->click();
        },
        Qt::QueuedConnection);
}

void PanelBus::announce(const QString& words)
{
    if (m_notice != nullptr)
        m_notice->announce(words);
}

void PanelBus::windowChanged()
{
    // Starting a running timer restarts it, so the many changes of one Output() call end in one
    // timeout and at most one signal.
    m_changes.start();
}

QVariantMap PanelBus::shownValues() const
{
    // The keys must match the Q_PROPERTY names: clients see them in PropertiesChanged, and the
    // command line reads the same names from GetAll.
    return {{"Levels", levels()},   {"Period", period()}, {"Address", address()},
            {"Random", randomRuns()}, {"Port", port()},   {"PortState", portState()}};
}

void PanelBus::sendChanges()
{
    const QVariantMap shown = shownValues();
    QVariantMap changed;
    for (auto value = shown.begin(); value != shown.end(); ++value) {
        // Compared with the values last sent, not with each step between: a period that goes from
        // 100 to 120 and back before the timer fires sends nothing, while one that stays at 120
        // sends Period alone.
        if (m_sent.value(value.key()) != value.value())
            changed.insert(value.key(), value.value());
    }
    m_sent = shown;
    if (changed.isEmpty())
        return;
    QDBusMessage signal = QDBusMessage::createSignal(
        bus::objectPath, "org.freedesktop.DBus.Properties", "PropertiesChanged");
    // The signal's three standard arguments: the interface, the changed properties with their
    // values, and the names of those changed without a value, of which there are none.
    signal << QString::fromLatin1(bus::interfaceName) << changed << QStringList();
    m_connection.send(signal);
}

} // namespace lanterix
