// SPDX-License-Identifier: MIT
// Form1, the panel's one window: its controls, their design values, and the binding of every
// control event to one operation of Form1's logic.
//
// Principles of operation: every control sits where its design table puts it, in twips from the
// client area's top-left corner, converted at 15 twips to a pixel; the window does nothing on
// resize. Each event handler makes one call into the logic, through the tick gate
// (tick_gate.h), which decides when a tick of Timer1 may run. The logic's calls go to the line
// (line_thread.h), which carries them out on a thread of its own: the window waits for the line
// only for OPENCOM's answer and when it closes. Word that a tick's block has left the line comes
// on the line's thread and is handed to the gate on the window's. The counts of port buttons,
// address options and level boxes come from the design table (form1_design.h).
//
// The port's state comes back by one way only: the library's descriptor, watched on the
// window's thread, whose event hands the state to the port status (port_status.h); that sets
// the title and has the notice (port_notice.h) speak the change. Nothing polls for it.
#pragma once

#include "form1_design.h"
#include "form1_logic.h"
#include "form1_view.h"
#include "line_thread.h"
#include "port_status.h"
#include "session_end.h"
#include "tick_gate.h"

#include <QTimer>
#include <QWidget>

#include <array>

class QButtonGroup;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QScrollBar;
class QSocketNotifier;

namespace lanterix {

class PortNotice;

class Form1 : public QWidget, private Form1View, private PortStatusView
{
    Q_OBJECT

public:
    // states, where given, is the library's report of its port, for the title.
    explicit Form1(SerialLine& line, PortStates* states = nullptr, QWidget* parent = nullptr);
    // Waits for the line: nothing it still holds may report to a window that is gone.
    ~Form1() override;

    // Form1 Load: runs before the window is first shown.
    void load();
    // A session's end (session_end.h) closes the window as Ctrl+Q does, also from inside a
    // message box, and ends the event loop.
    void closeOnSessionEnd(SessionEnd& sessionEnd);

    const QTimer& timer1() const { return m_timer1; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    int hScroll1Value() const override;
    std::string text1(int index) const override;
    void setTimer1Enabled(bool enabled) override;
    void setTimer1Interval(int milliseconds) override;
    void showMessage(const std::string& text) override;
    void setPortTitle(const std::string& title, const std::string& spokenTitle) override;
    void announcePort(const std::string& words) override;

    void createControls();
    void connectControls();
    void sendTick();
    void endSession();
    // What random and random off say to a screen reader of the pattern.
    void describeRandom(bool patternRuns);

    SerialLine& m_line;
    Form1Logic m_logic;
    PortStatus m_portStatus;
    std::array<QPushButton*, design::portCount> m_commandCom{};
    QScrollBar* m_hScroll1 = nullptr;
    QLabel* m_label1 = nullptr;
    QPushButton* m_lauflicht = nullptr;
    QPushButton* m_command7 = nullptr;
    QPushButton* m_command8 = nullptr;
    std::array<QRadioButton*, design::addressCount> m_option1{};
    QButtonGroup* m_option1Group = nullptr;
    // The options' row, which holds them and nothing else, so a screen reader counts them as one
    // group: "device address 3, 3 of 8". It draws nothing of its own.
    QWidget* m_option1Row = nullptr;
    QLabel* m_label3 = nullptr;
    std::array<QLineEdit*, design::levelBoxCount> m_text1{};
    QPushButton* m_ausgabe = nullptr;
    PortNotice* m_portNotice = nullptr;
    QSocketNotifier* m_portChanged = nullptr; // none where the library reports no state
    QTimer m_timer1;
    QTimer m_tickQueue; // zero-time, single-shot: tells the gate that the loop has turned
    TickGate m_tickGate{{[this] { m_tickQueue.start(); }, [this] { sendTick(); }}};
    bool m_unloaded = false;
    SessionEnd* m_sessionEnd = nullptr;
};

} // namespace lanterix
