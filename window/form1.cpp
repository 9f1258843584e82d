// SPDX-License-Identifier: MIT
#include "form1.h"

#include "form1_design.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>

namespace lanterix {

namespace {

using namespace design;

constexpr int initialTimer1Interval = 100;

// A horizontal scroll bar whose keys move it as on the desktop it was designed for: the arrows
// by a small change toward their side, Page Down and Page Up by a large change toward the
// maximum and the minimum. QScrollBar inverts its keyboard controls, so its right arrow would
// move the value down.
class HorizontalScrollBar final : public QScrollBar
{
public:
    explicit HorizontalScrollBar(QWidget* parent) : QScrollBar(Qt::Horizontal, parent) {}

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        SliderAction action = SliderNoAction;
        switch (event->key()) {
        case Qt::Key_Right:
            action = SliderSingleStepAdd;
            break;
        case Qt::Key_Left:
            action = SliderSingleStepSub;
            break;
        case Qt::Key_PageDown:
            action = SliderPageStepAdd;
            break;
        case Qt::Key_PageUp:
            action = SliderPageStepSub;
            break;
        case Qt::Key_Home:
            action = SliderToMinimum;
            break;
        case Qt::Key_End:
            action = SliderToMaximum;
            break;
        default:
            QScrollBar::keyPressEvent(event);
            return;
        }
        triggerAction(action);
        event->accept();
    }
};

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

} // namespace

Form1::Form1(SerialPort& port, QWidget* parent) : QWidget(parent), m_logic(port, *this)
{
    setObjectName("Form1");
    setWindowTitle("Lanterix");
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
    connectControls();
    m_commandCom[0]->setFocus();
}

void Form1::createControls()
{
    for (std::size_t index = 0; index < m_commandCom.size(); ++index) {
        const QString name = QString("COM%1").arg(index + 1);
        m_commandCom[index] = new QPushButton(name, this);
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
    place(m_hScroll1, hScroll1Placement);

    m_label1 = new QLabel("10 ... 250 ms", this);
    m_label1->setObjectName("Label1");
    m_label1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    paintOwnBackground(m_label1);
    place(m_label1, label1Placement);

    m_lauflicht = new QPushButton("moving light", this);
    m_lauflicht->setObjectName("Lauflicht");
    place(m_lauflicht, lauflichtPlacement);
    m_command7 = new QPushButton("random", this);
    m_command7->setObjectName("Command7");
    place(m_command7, command7Placement);
    m_command8 = new QPushButton("random off", this);
    m_command8->setObjectName("Command8");
    place(m_command8, command8Placement);

    m_option1Group = new QButtonGroup(this);
    for (std::size_t index = 0; index < m_option1.size(); ++index) {
        m_option1[index] = new QRadioButton(QString::number(index + 1), this);
        m_option1[index]->setObjectName(QString("Option1(%1)").arg(index));
        paintOwnBackground(m_option1[index]);
        place(m_option1[index], {option1Lefts[index], option1Top, option1Width, option1Height});
        m_option1Group->addButton(m_option1[index], static_cast<int>(index));
    }
    m_option1[0]->setChecked(true);

    m_label3 = new QLabel("device address", this);
    m_label3->setObjectName("Label3");
    m_label3->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    paintOwnBackground(m_label3);
    place(m_label3, label3Placement);

    for (std::size_t index = 0; index < m_text1.size(); ++index) {
        m_text1[index] = new QLineEdit("0", this);
        m_text1[index]->setObjectName(QString("Text1(%1)").arg(index));
        place(m_text1[index], {text1FirstLeft + text1Pitch * static_cast<int>(index), text1Top,
                               text1Width, text1Height});
    }

    m_ausgabe = new QPushButton("output", this);
    m_ausgabe->setObjectName("Ausgabe");
    place(m_ausgabe, ausgabePlacement);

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
    connect(&m_tickQueue, &QTimer::timeout, this, [this] { m_tickGate.loopTurned(); });
}

void Form1::load()
{
    m_tickGate.run([this] { m_logic.load(); });
}

void Form1::closeEvent(QCloseEvent* event)
{
    if (!m_unloaded) {
        m_unloaded = true;
        m_tickGate.run([this] { m_logic.unload(); });
    }
    event->accept();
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
    QMessageBox box(QMessageBox::NoIcon, windowTitle(), QString::fromStdString(text),
                    QMessageBox::Ok, this);
    box.button(QMessageBox::Ok)->setIcon(QIcon()); // text and one OK button, no picture
    box.exec();
}

} // namespace lanterix
