// SPDX-License-Identifier: MIT
// The running panel on the session bus: one object through which scripts and other desktop
// programs do what a person does at the window, and see what the window shows.
//
// Principles of operation: a call is a stand-in for the control it names. It sets the level
// boxes' texts as typing would, moves the scroll bar, or clicks the button or the address
// option, so that the window's own binding runs the one Form1 operation behind that control,
// through the tick gate, exactly as the click would: the library sees the same calls in the same
// order, and the window shows the change at once. Nothing here calls Form1's logic or the line
// itself. A call that the window could not have made (a value outside the control's range, a
// wrong count of levels, a text that no one could type) is refused with an error that names the
// argument and its range, before anything changes. A call that changes something says so once
// to a screen reader, through the window's notice (port_notice.h); what a person does at the
// window is not spoken, since the person did it.
//
// The properties are read from the controls when asked; PropertiesChanged goes out once the
// event that changed them is done, from the window as from the bus, with only what changed.
//
// Invariants:
// - No call runs while the window's message box waits for OK (the window takes no input then),
//   nor once the window has closed: such a call gets the busy error and changes nothing.
// - A port call is answered before its operation runs: a port that fails to open shows its
//   message box, which must not hold up the caller; the next call sees the port chosen.
// - Only the panel that got the name serves the object; a second panel runs without it.
#pragma once

#include "form1_design.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <array>
#include <memory>

class QAbstractButton;
class QLineEdit;
class QRadioButton;
class QScrollBar;

namespace lanterix {

class Form1;
class PortNotice;

class PanelBus final : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.lanterix.Panel1")
    Q_PROPERTY(QStringList Levels READ levels)
    Q_PROPERTY(int Period READ period)
    Q_PROPERTY(int Address READ address)
    Q_PROPERTY(bool Random READ randomRuns)
    Q_PROPERTY(int Port READ port)
    Q_PROPERTY(QString PortState READ portState)

public:
    // Offers form on the session bus, where there is one. Null without a bus, and when another
    // panel has the name, which it says in one line on stderr.
    static std::unique_ptr<PanelBus> offer(Form1& form);
    ~PanelBus() override;

    QStringList levels() const;
    int period() const;
    int address() const;
    bool randomRuns() const;
    int port() const { return m_port; }
    QString portState() const;

public Q_SLOTS:
    // The eight level boxes take these texts, and "output" sends them.
    void Output(const QStringList& levels);
    // "random" or "random off".
    void SetRandom(bool on);
    // The scroll bar moves to milliseconds, 10 to 255.
    void SetPeriod(int milliseconds);
    // The address option address, 1 to 8.
    void SetAddress(int address);
    // "moving light".
    void MovingLight();
    // The port button COMn, n 1 to 4.
    void SetPort(int port);

private:
    PanelBus(Form1& form, const QDBusConnection& connection);

    void connectWindow();
    // False, with the error sent, when no call may run now.
    bool mayRun();
    bool refuse(const QString& message); // a bad argument
    bool refuse(const char* error, const QString& message);
    void announce(const QString& words);
    void windowChanged();
    QVariantMap shownValues() const;
    void sendChanges();

    Form1& m_form;
    QDBusConnection m_connection;
    std::array<QLineEdit*, design::levelBoxCount> m_text1{};
    QScrollBar* m_hScroll1 = nullptr;
    std::array<QRadioButton*, design::addressCount> m_option1{};
    std::array<QAbstractButton*, design::portCount> m_commandCom{};
    QAbstractButton* m_lauflicht = nullptr;
    QAbstractButton* m_command7 = nullptr;
    QAbstractButton* m_command8 = nullptr;
    QAbstractButton* m_ausgabe = nullptr;
    PortNotice* m_notice = nullptr;
    int m_port = 1; // Form1's Load opens COM1
    QVariantMap m_sent;
    QTimer m_changes; // zero-time, single-shot: the event that changed values is done
};

} // namespace lanterix
