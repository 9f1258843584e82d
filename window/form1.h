// Form1, the panel's one window: its controls, their design values, and the binding of every
// control event to one operation of Form1's logic.
//
// Principles of operation: every control sits where its design table puts it, in twips from the
// client area's top-left corner, converted at 15 twips to a pixel; the window does nothing on
// resize. Each event handler makes one call into the logic and nothing else.
//
// A tick of Timer1 first goes to the back of the event loop's queue: the loop turns once, with
// input and repaints, before the tick sends its block. On a busy line each operation waits in
// SENDBYTE for the line, so two operations back to back would freeze the window for both, and a
// click could find a second tick ahead of it.
//
// Invariant: operations never overlap. A tick of Timer1 that falls due while another operation
// runs, also inside the nested event loop of a message box, waits until that operation has
// finished and then runs once.
#pragma once

#include "form1_logic.h"
#include "form1_view.h"

#include <QTimer>
#include <QWidget>

#include <array>

class QButtonGroup;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QScrollBar;

namespace lanterix {

class SerialPort;

class Form1 : public QWidget, private Form1View
{
    Q_OBJECT

public:
    static constexpr int twipsPerPixel = 15;

    explicit Form1(SerialPort& port, QWidget* parent = nullptr);

    // Form1 Load: runs before the window is first shown.
    void load();

    const QTimer& timer1() const { return m_timer1; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    int hScroll1Value() const override;
    std::string text1(int index) const override;
    void setTimer1Enabled(bool enabled) override;
    void setTimer1Interval(int milliseconds) override;
    void showMessage(const std::string& text) override;

    void createControls();
    void connectControls();
    void timer1Timeout();
    template <typename Operation>
    void run(Operation&& operation);

    Form1Logic m_logic;
    std::array<QPushButton*, 4> m_commandCom{};
    QScrollBar* m_hScroll1 = nullptr;
    QLabel* m_label1 = nullptr;
    QPushButton* m_lauflicht = nullptr;
    QPushButton* m_command7 = nullptr;
    QPushButton* m_command8 = nullptr;
    std::array<QRadioButton*, 8> m_option1{};
    QButtonGroup* m_option1Group = nullptr;
    QLabel* m_label3 = nullptr;
    std::array<QLineEdit*, 8> m_text1{};
    QPushButton* m_ausgabe = nullptr;
    QTimer m_timer1;
    QTimer m_tickQueue; // zero-time, single-shot: runs the tick once the loop has turned
    int m_runningOperations = 0;
    bool m_tickPending = false;
    bool m_unloaded = false;
};

} // namespace lanterix
