// SPDX-License-Identifier: MIT
#include "form1.h"

#include "address_option.h"
#include "caption_fit.h"
#include "command_button.h"
#include "form1_design.h"
#include "horizontal_scroll_bar.h"
#include "port_notice.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QShortcut>
#include <QSocketNotifier>

namespace lanterix {

namespace {

using namespace design;

constexpr int initialTimer1Interval = 100;

void place(QWidget* widget, const Placement& placement)
{
    constexpr int scale = twipsPerPixel;
    widget->setGeometry(placement.left / scale, placement.top / scale, placement.width / scale,
                        placement.height / scale);
}

// Labels and option buttons paint their own rectangle in the button face colour.
void paintOwnBackground(QWidget* widget)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, palette.color(QPalette::Button));
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

// What random and random off tell a screen reader of the pattern, which the window does not show.
QString command7Description(bool patternRuns)
{
    return patternRuns ? "Starts a random pattern on channels 1 to 8 of address 1: it is running"
                       : "Starts a random pattern on channels 1 to 8 of address 1: it is stopped";
}

QString command8Description(bool patternRuns)
{
    return patternRuns ? "Stops the random pattern: it is running"
                       : "Stops the random pattern: it is stopped";
}

} // namespace

Form1::Form1(SerialLine& line, PortStates* states, QWidget* parent)
    : QWidget(parent), m_line(line), m_logic(line, *this), m_portStatus(states, *this)
{
    setObjectName("Form1");
    setWindowTitle(applicationTitle);
    setAccessibleDescription("Control panel for an LED device on a serial line: sends typed "
                             "channel levels, a random pattern and a moving-light command, "
                             "through port COM1 to COM4");
    resize(clientWidth / twipsPerPixel, clientHeight / twipsPerPixel);

    QFont font;
    font.setFamilies({"MS Sans Serif", "Liberation Sans", "Arial", "DejaVu Sans"});
    font.setPointSizeF(8.25);
    font.setBold(true);
    setFont(font);

    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, palette.color(QPalette::Midlight));
    setPalette(palette);
    setAutoFillBackground(true);

    m_timer1.setTimerType(Qt::PreciseTimer);
    m_timer1.setInterval(initialTimer1Interval);
    m_tickQueue.setSingleShot(true);
    m_tickQueue.setInterval(0);

    createControls();
    fitCaptions(*this);
    connectControls();
    m_commandCom[0]->setFocus();
    m_portStatus.changed(); // whatever the library says before the first change
}

Form1::~Form1()
{
    m_line.waitForCalls();
}

void Form1::createControls()
{
    for (std::size_t index = 0; index < m_commandCom.size(); ++index) {
        const QString name = QString("COM%1").arg(index + 1);
        m_commandCom[index] = new CommandButton(name, this);
        m_commandCom[index]->setObjectName("Command" + name);
        place(m_commandCom[index], commandComPlacements[index]);
    }

    m_hScroll1 = new HorizontalScrollBar(this);
    m_hScroll1->setObjectName("HScroll1");
    m_hScroll1->setRange(10, 255);
    m_hScroll1->setSingleStep(1);
    m_hScroll1->setPageStep(10);
    m_hScroll1->setValue(10);
    // Change fires when a move is done, as with a click or a key, not at every pixel of a drag.
    m_hScroll1->setTracking(false);
    m_hScroll1->setFocusPolicy(Qt::StrongFocus);
    m_hScroll1->setAccessibleName("moving light step time and random period in milliseconds");
    m_hScroll1->setAccessibleDescription(
        "From 10 to 255 milliseconds; the arrow keys move it by 1, Page Up and Page Down by 10");
    place(m_hScroll1, hScroll1Placement);

    m_label1 = new QLabel("10 ... 250 ms", this);
    m_label1->setObjectName("Label1");
    m_label1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    paintOwnBackground(m_label1);
    m_label1->setBuddy(m_hScroll1); // the label names the scroll bar, and takes no focus itself
    // A screen reader speaks the label's name for the bar it labels: what the bar is, and its
    // real range, which the caption does not give.
    m_label1->setAccessibleName("moving light step time and random period, 10 to 255 "
                                "milliseconds");
    place(m_label1, label1Placement);

    m_lauflicht = new CommandButton("moving light", this);
    m_lauflicht->setObjectName("Lauflicht");
    place(m_lauflicht, lauflichtPlacement);
    m_command7 = new CommandButton("random", this);
    m_command7->setObjectName("Command7");
    place(m_command7, command7Placement);
    m_command8 = new CommandButton("random off", this);
    m_command8->setObjectName("Command8");
    place(m_command8, command8Placement);
    describeRandom(false);

    m_option1Group = new QButtonGroup(this);
    m_option1Row = new QWidget(this);
    m_option1Row->setObjectName("Option1Row");
    m_option1Row->setAccessibleName("device address");
    m_option1Row->setAccessibleDescription("Eight options, device address 1 to 8: the device "
                                           "that moving light goes to");
    const Placement row{option1Lefts.front(), option1Top,
                        option1Lefts.back() + option1Width - option1Lefts.front(), option1Height};
    place(m_option1Row, row);
    for (std::size_t index = 0; index < m_option1.size(); ++index) {
        m_option1[index] = new AddressOption(QString::number(index + 1), m_option1Row);
        m_option1[index]->setObjectName(QString("Option1(%1)").arg(index));
        m_option1[index]->setAccessibleName(QString("device address %1").arg(index + 1));
        m_option1[index]->setAccessibleDescription("The device that moving light goes to");
        paintOwnBackground(m_option1[index]);
        place(m_option1[index], {option1Lefts[index] - row.left, 0, option1Width, option1Height});
        m_option1Group->addButton(m_option1[index], static_cast<int>(index));
    }
    m_option1[0]->setChecked(true);

    m_label3 = new QLabel("device address", this);
    m_label3->setObjectName("Label3");
    m_label3->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    paintOwnBackground(m_label3);
    m_label3->setBuddy(m_option1Row); // a label names a widget beside it, here the options' row
    place(m_label3, label3Placement);

    for (std::size_t index = 0; index < m_text1.size(); ++index) {
        m_text1[index] = new QLineEdit("0", this);
        m_text1[index]->setObjectName(QString("Text1(%1)").arg(index));
        m_text1[index]->setAccessibleName(QString("channel %1 level").arg(index + 1));
        m_text1[index]->setAccessibleDescription(
            QString("The level that output sends to channel %1: a number, with a period as its "
                    "decimal point, or &H hexadecimal, or &O octal, rounded to a whole number")
                .arg(index + 1));
        place(m_text1[index], {text1FirstLeft + text1Pitch * static_cast<int>(index), text1Top,
                               text1Width, text1Height});
    }

    m_ausgabe = new CommandButton("output", this);
    m_ausgabe->setObjectName("Ausgabe");
    place(m_ausgabe, ausgabePlacement);

    m_portNotice = new PortNotice(this);
    if (const int descriptor = m_portStatus.descriptor(); descriptor >= 0)
        m_portChanged = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);

    // Tab order as designed; the labels take no focus.
    QList<QWidget*> order{m_commandCom.begin(), m_commandCom.end()};
    order << m_hScroll1 << m_lauflicht << m_command7 << m_command8;
    order.append({m_option1.begin(), m_option1.end()});
    order.append({m_text1.begin(), m_text1.end()});
    order << m_ausgabe;
    for (qsizetype index = 1; index < order.size(); ++index)
        setTabOrder(order[index - 1], order[index]);
}

void Form1::connectControls()
{
    for (std::size_t index = 0; index < m_commandCom.size(); ++index) {
        const int port = static_cast<int>(index) + 1;
        connect(m_commandCom[index], &QPushButton::clicked, this,
                [this, port] { m_tickGate.run([this, port] { m_logic.commandComClick(port); }); });
    }
    connect(m_hScroll1, &QScrollBar::valueChanged, this,
            [this] { m_tickGate.run([this] { m_logic.hScroll1Change(); }); });
    connect(m_lauflicht, &QPushButton::clicked, this,
            [this] { m_tickGate.run([this] { m_logic.lauflichtClick(); }); });
    connect(m_command7, &QPushButton::clicked, this,
            [this] { m_tickGate.run([this] { m_logic.command7Click(); }); });
    connect(m_command8, &QPushButton::clicked, this,
            [this] { m_tickGate.run([this] { m_logic.command8Click(); }); });
    connect(m_option1Group, &QButtonGroup::idToggled, this, [this](int index, bool checked) {
        if (checked)
            m_tickGate.run([this, index] { m_logic.option1Click(index); });
    });
    connect(m_ausgabe, &QPushButton::clicked, this,
            [this] { m_tickGate.run([this] { m_logic.ausgabeClick(); }); });
    connect(&m_timer1, &QTimer::timeout, this, [this] { m_tickGate.timerFired(); });
    // Closing by keyboard where no window manager offers Alt+F4: Ctrl+Q, and the platform's
    // own close keys (Ctrl+W, Ctrl+F4).
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this), &QShortcut::activated, this,
            &QWidget::close);
    connect(new QShortcut(QKeySequence::Close, this), &QShortcut::activated, this, &QWidget::close);
    connect(&m_tickQueue, &QTimer::timeout, this, [this] { m_tickGate.loopTurned(); });
    if (m_portChanged != nullptr)
        connect(m_portChanged, &QSocketNotifier::activated, this,
                [this] { m_portStatus.changed(); });
}

void Form1::load()
{
    m_tickGate.run([this] { m_logic.load(); });
}

void Form1::closeOnSessionEnd(SessionEnd& sessionEnd)
{
    m_sessionEnd = &sessionEnd;
    if (sessionEnd.descriptor() < 0)
        return;
    auto* notifier = new QSocketNotifier(sessionEnd.descriptor(), QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] { endSession(); });
}

void Form1::endSession()
{
    m_sessionEnd->take();
    close();
    // Every loop ends, a message box's in hand too, also before the main loop has begun.
    QCoreApplication::exit();
}

void Form1::sendTick()
{
    m_logic.timer1Timer();
    m_line.afterCalls([this] {
        QMetaObject::invokeMethod(
            this, [this] { m_tickGate.blockLeftLine(); }, Qt::QueuedConnection);
    });
}

void Form1::closeEvent(QCloseEvent* event)
{
    if (!m_unloaded) {
        m_unloaded = true;
        m_tickGate.run([this] { m_logic.unload(); });
        // The window closes once the port is closed: what the line still holds goes first.
        m_line.waitForCalls();
    }
    event->accept();
}

void Form1::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The focus mark shows from the start, not only after the first Tab; showing the window
    // clears this.
    setAttribute(Qt::WA_KeyboardFocusChange);
}

int Form1::hScroll1Value() const
{
    return m_hScroll1->value();
}

std::string Form1::text1(int index) const
{
    return m_text1.at(static_cast<std::size_t>(index))->text().toStdString();
}

void Form1::setTimer1Enabled(bool enabled)
{
    // Switching on a running timer, or off a stopped one, leaves its countdown alone.
    if (enabled && !m_timer1.isActive())
        m_timer1.start();
    else if (!enabled) {
        m_timer1.stop();
        m_tickQueue.stop();
        m_tickGate.timerStopped();
    }
    describeRandom(enabled);
    // Only Load, before the window is shown, and a press of random or random off switch the
    // timer: a press is said once, where a screen reader would otherwise say only its key.
    if (isVisible())
        m_portNotice->announce(enabled ? "random pattern running" : "random pattern stopped");
}

void Form1::describeRandom(bool patternRuns)
{
    m_command7->setAccessibleDescription(command7Description(patternRuns));
    m_command8->setAccessibleDescription(command8Description(patternRuns));
}

void Form1::setTimer1Interval(int milliseconds)
{
    // QTimer restarts its countdown on every setInterval; the period runs from tick to tick, so
    // only a new value may restart it.
    if (milliseconds != m_timer1.interval())
        m_timer1.setInterval(milliseconds);
}

void Form1::showMessage(const std::string& text)
{
    // The application's title: the window's may be saying what the port is doing.
    QMessageBox box(QMessageBox::NoIcon, applicationTitle, QString::fromStdString(text),
                    QMessageBox::Ok, this);
    box.button(QMessageBox::Ok)->setIcon(QIcon()); // text and one OK button, no picture
    box.exec();
}

void Form1::setPortTitle(const std::string& title, const std::string& spokenTitle)
{
    setWindowTitle(QString::fromStdString(title));
    setAccessibleName(QString::fromStdString(spokenTitle));
}

void Form1::announcePort(const std::string& words)
{
    const QString said = QString::fromStdString(words);
    // The focus is yet to come to the window, or comes back to it as a box of ours closes: the
    // screen reader then says the window's name, and these same words now would be heard twice.
    if (said == accessibleName() && (!isVisible() || QApplication::activeModalWidget() != nullptr))
        return;
    m_portNotice->announce(said);
}

} // namespace lanterix
