// SPDX-License-Identifier: MIT
// Guards against misplaced controls, miswired events, ticks out of turn, unseen focus, and a press
// of random that a screen reader hears as its key alone.
#include "form1.h"
#include "form1_controls.h"
#include "form1_design.h"
#include "support/recording_port.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QStyleOptionButton>
#include <QStyleOptionSlider>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

using lanterix::Form1;
using lanterix::test::CallLog;
using lanterix::test::RecordingPort;

namespace design = lanterix::design;

namespace {

// A placement of the design table, in twips, as pixels of the window.
QRect inPixels(const design::Placement& placement)
{
    // Each value is converted by itself and loses any fraction of a pixel.
    return QRect(placement.left / design::twipsPerPixel, placement.top / design::twipsPerPixel,
                 placement.width / design::twipsPerPixel, placement.height / design::twipsPerPixel);
}

// Runs check on the message box once it is up, then presses its OK button.
void answerMessageBox(std::function<void(QMessageBox*)> check)
{
    // Call this before the operation that raises the box: the zero timer waits for an event loop,
    // and the next one to turn is the box's own. check is captured by value because this function
    // has returned by then. If no box is up, the failure ends the lambda alone, so a caller that
    // depends on the check having run needs a flag of its own.
    QTimer::singleShot(0, [check] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        QVERIFY2(box != nullptr, "no modal message box is up");
        check(box);
        // A failed check returns from check and not from here, so the box is still answered and
        // the operation behind it can go on.
        box->button(QMessageBox::Ok)->click();
    });
}

// A dark palette as a desktop's dark theme gives one.
QPalette darkPalette()
{
    // The bevel shades all come from one face grey of 53, as a style expects: Light is about 80,
    // Midlight about 66, Mid about 41 and Dark about 35. Midlight matters most here, since the
    // form takes it as its window colour.
    QPalette palette;
    const QColor face(53, 53, 53);
    palette.setColor(QPalette::Window, face);
    palette.setColor(QPalette::Button, face);
    palette.setColor(QPalette::Base, QColor(42, 42, 42));
    palette.setColor(QPalette::Light, face.lighter(150));
    palette.setColor(QPalette::Midlight, face.lighter(125));
    palette.setColor(QPalette::Mid, face.darker(130));
    palette.setColor(QPalette::Dark, face.darker(150));
    palette.setColor(QPalette::Shadow, Qt::black);
    for (auto role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text,
                      QPalette::HighlightedText, QPalette::BrightText})
        palette.setColor(role, QColor(230, 230, 230));
    palette.setColor(QPalette::Highlight, QColor(42, 130, 218));
    return palette;
}

// The contrast ratio of two colours as WCAG 2 defines it, from 1 to 21.
double contrastRatio(const QColor& first, const QColor& second)
{
    // Relative luminance, from 0 for black to 1 for white. Colour channels are stored with a gamma
    // curve, so each is made linear before the three are weighted and added.
    const auto luminance = [](const QColor& color) {
        const auto linear = [](double channel) {
            // The curve has a straight part near black and a power part above it; channel runs
            // from 0 to 1.
            return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(color.redF()) + 0.7152 * linear(color.greenF()) +
               0.0722 * linear(color.blueF());
    };
    const double a = luminance(first);
    const double b = luminance(second);
    // The lighter colour goes on top, so the order of the arguments does not matter. The 0.05
    // keeps the divisor above zero: white on black gives 1.05 / 0.05 = 21, and two equal colours
    // give 1.
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// The pixels of a control that change by at least 3:1 when it takes the focus: its focus mark
// against what the mark is drawn on.
int pixelsThatStandOut(const QImage& focused, const QImage& unfocused)
{
    // Both images must be of the same size, because the loop runs over the focused one and reads
    // the other at the same positions.
    int count = 0;
    for (int y = 0; y < focused.height(); ++y) {
        for (int x = 0; x < focused.width(); ++x) {
            // The ratio is the same either way round, so a mark counts whether it is lighter or
            // darker than what lies under it.
            if (contrastRatio(focused.pixelColor(x, y), unfocused.pixelColor(x, y)) >= 3.0)
                ++count;
        }
    }
    return count;
}

// Counts the times a widget is shown: the notice is shown once for each thing it says.
class ShowCounter : public QObject
{
public:
    // count belongs to the caller and has to outlive this object. Counting starts here, so
    // whatever the widget showed earlier is left out.
    ShowCounter(QWidget* widget, int& count) : m_count(count) { widget->installEventFilter(this); }

    bool eventFilter(QObject*, QEvent* event) override
    {
        // A widget that is already visible gets no new Show event from show(); new words on a
        // notice that is still up count only if it was hidden in between.
        if (event->type() == QEvent::Show)
            ++m_count;
        // False passes the event on, so the widget behaves as if it were not watched.
        return false;
    }

private:
    int& m_count;
};

} // namespace

// The form gets the recording port itself as its line, with no line thread between them. Port
// calls are therefore in m_log by the time a simulated click or key returns, and most tests can
// compare without waiting.
class Form1Window : public QObject
{
    Q_OBJECT

private:
    // Outlives the port, which writes into it, and holds port calls alone: switching the timer or
    // changing the period leaves no entry here.
    CallLog m_log;
    std::unique_ptr<RecordingPort> m_port;
    std::unique_ptr<Form1> m_form;

    template <typename Widget>
    Widget* control(const char* name)
    {
        return lanterix::requireControl<Widget>(*m_form, name);
    }
    QScrollBar* scrollBar() { return control<QScrollBar>("HScroll1"); }
    // The window made anew under a dark palette, or as it is; the caller puts the palette back.
    void showLoadedIn(bool dark)
    {
        if (dark) {
            // The palette has to change before the form is built, because the form derives its
            // window colour from the application's palette. The form that init() made under the
            // old palette is replaced.
            QApplication::setPalette(darkPalette());
            m_form = std::make_unique<Form1>(*m_port);
        }
        showLoaded();
    }
    void showLoaded()
    {
        // Load comes before show, so a message of load appears with no window behind it.
        m_form->load();
        m_form->show();
        // Focus, key presses and grabbed pixels need a window that is really on the screen.
        QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
        // Drops the calls of load, so that a test sees just its own. The port's bytes are a
        // separate list and stay as they are, so tests that compare bytes after other sends clear
        // that list themselves.
        m_log.clear();
    }

private slots:
    // Qt Test runs this before each test function and again for each data row, so no row inherits
    // the timer, address or scroll position of another.
    void init()
    {
        m_log.clear();
        m_port = std::make_unique<RecordingPort>(m_log);
        m_form = std::make_unique<Form1>(*m_port);
    }
    void cleanup()
    {
        // The form goes first because it holds a reference to the port.
        m_form.reset();
        m_port.reset();
    }

    void windowHasItsCaptionAndClientSize()
    {
        QCOMPARE(m_form->windowTitle(), QString("Lanterix"));
        QCOMPARE(m_form->size(), QSize(design::clientWidth / design::twipsPerPixel,
                                       design::clientHeight / design::twipsPerPixel));
        // The design size with the font of Arial's widths; smaller only for a wider stand-in.
        if (QFontInfo(m_form->font()).family() == "Liberation Sans")
            QCOMPARE(m_form->font().pointSizeF(), 8.25);
        else
            QVERIFY(m_form->font().pointSizeF() <= 8.25);
        QVERIFY(m_form->font().bold());
        // font() tells what was asked for, while QFontInfo above tells what the system found. The
        // first family wished for stays the same whichever font stands in.
        QCOMPARE(m_form->font().families().value(0), QString("MS Sans Serif"));
        QCOMPARE(m_form->palette().color(QPalette::Window),
                 QApplication::palette().color(QPalette::Midlight));
    }

    // Each control by its name and caption, at the row of the design table that names it: a
    // control built from another row, or placed inside a row of its own at the wrong offset,
    // sits where the design does not put it.
    void controlSitsWhereTheDesignPutsIt_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QRect>("geometry");
        const auto add = [](const QString& name, const QString& caption,
                            const design::Placement& placement) {
            QTest::newRow(qPrintable(name)) << name << caption << inPixels(placement);
        };
        // Port buttons are numbered from 1 in name and caption alike. Options and level boxes
        // carry an index from 0 in their names, though an option's caption counts from 1.
        for (std::size_t index = 0; index < design::portCount; ++index)
            add(QString("CommandCOM%1").arg(index + 1), QString("COM%1").arg(index + 1),
                design::commandComPlacements[index]);
        add("HScroll1", "", design::hScroll1Placement);
        add("Label1", "10 ... 250 ms", design::label1Placement);
        add("Lauflicht", "moving light", design::lauflichtPlacement);
        add("Command7", "random", design::command7Placement);
        add("Command8", "random off", design::command8Placement);
        for (std::size_t index = 0; index < design::addressCount; ++index)
            add(QString("Option1(%1)").arg(index), QString::number(index + 1),
                {design::option1Lefts[index], design::option1Top, design::option1Width,
                 design::option1Height});
        add("Label3", "device address", design::label3Placement);
        // The boxes have no table of their own: box n starts n pitches to the right of the first.
        for (std::size_t index = 0; index < design::levelBoxCount; ++index)
            add(QString("Text1(%1)").arg(index), "0",
                {design::text1FirstLeft + design::text1Pitch * static_cast<int>(index),
                 design::text1Top, design::text1Width, design::text1Height});
        add("Ausgabe", "output", design::ausgabePlacement);
    }

    void controlSitsWhereTheDesignPutsIt()
    {
        QFETCH(QString, name);
        QFETCH(QString, caption);
        QFETCH(QRect, geometry);
        // Searched without control(), so that a missing control is reported by its name in this
        // row.
        auto* widget = m_form->findChild<QWidget*>(name);
        QVERIFY2(widget != nullptr, qPrintable(name));
        // Where it sits in the window, whichever widget holds it.
        const auto inWindow = [this, widget] {
            return QRect(widget->mapTo(m_form.get(), QPoint(0, 0)), widget->size());
        };
        QCOMPARE(inWindow(), geometry);
        // Stays empty for the scroll bar, which has no caption and whose row expects none.
        QString text;
        if (auto* button = qobject_cast<QAbstractButton*>(widget))
            text = button->text();
        else if (auto* label = qobject_cast<QLabel*>(widget))
            text = label->text();
        else if (auto* edit = qobject_cast<QLineEdit*>(widget))
            text = edit->text();
        QCOMPARE(text, caption);
        // The positions are fixed: a larger window must not stretch or move a control.
        m_form->resize(700, 600);
        QCOMPARE(inWindow(), geometry);
    }

    void captionFitsInsideItsControl_data()
    {
        QTest::addColumn<QString>("name");
        for (const char* name :
             {"CommandCOM1", "CommandCOM2", "CommandCOM3", "CommandCOM4", "Lauflicht", "Command7",
              "Command8", "Ausgabe", "Label1", "Label3"})
            QTest::newRow(name) << QString(name);
    }

    void captionFitsInsideItsControl()
    {
        // Whichever font stands in: the form's tests run once more with the fonts of Arial's
        // widths hidden.
        QFETCH(QString, name);
        showLoaded();
        auto* widget = control<QWidget>(qPrintable(name));
        // Measured with the control's own font, since the width depends on what the system put in
        // its place. For the same reason a failure prints the family found.
        const QFontMetrics metrics(widget->font());
        if (auto* button = qobject_cast<QPushButton*>(widget)) {
            // Inside the focus mark, with 4 pixels clear of it on either side.
            QStyleOptionButton option;
            option.initFrom(button);
            option.text = button->text();
            const QRect mark =
                button->style()->subElementRect(QStyle::SE_PushButtonFocusRect, &option, button);
            // The 8 is both margins together: a mark 60 pixels wide leaves 52 for the caption.
            QVERIFY2(metrics.horizontalAdvance(button->text()) <= mark.width() - 8,
                     qPrintable(QFontInfo(widget->font()).family()));
        } else {
            // The rows name push buttons and labels alone, so what is no button is a label here.
            auto* label = qobject_cast<QLabel*>(widget);
            QVERIFY2(metrics.horizontalAdvance(label->text()) <= label->contentsRect().width(),
                     qPrintable(QFontInfo(widget->font()).family()));
        }
    }

    void startValuesAreTheDesignValues()
    {
        // Everything up to showLoaded() is read before load, so these values have to come from
        // building the form.
        QVERIFY(control<QRadioButton>("Option1(0)")->isChecked());
        for (int index = 1; index < 8; ++index)
            QVERIFY(
                !control<QRadioButton>(qPrintable(QString("Option1(%1)").arg(index)))->isChecked());
        QScrollBar* bar = scrollBar();
        QCOMPARE(bar->minimum(), 10);
        QCOMPARE(bar->maximum(), 255);
        QCOMPARE(bar->singleStep(), 1);
        QCOMPARE(bar->pageStep(), 10);
        QCOMPARE(bar->value(), 10);
        QVERIFY(!m_form->timer1().isActive());
        // The timer's first period is 100 ms although the scroll bar stands at 10; the bar's value
        // takes over at the first tick or output.
        QCOMPARE(m_form->timer1().interval(), 100);
        // A coarse timer may be some percent off its period, which would blur the countdowns that
        // other tests measure.
        QCOMPARE(m_form->timer1().timerType(), Qt::PreciseTimer);
        showLoaded();
        // Focus can be read once the window is up, hence after showLoaded().
        QCOMPARE(QApplication::focusWidget(), control<QWidget>("CommandCOM1"));
    }

    void tabVisitsTheControlsInDesignOrder()
    {
        showLoaded();
        QStringList expected{"CommandCOM1", "CommandCOM2", "CommandCOM3", "CommandCOM4",
                             "HScroll1",    "Lauflicht",   "Command7",    "Command8"};
        for (int index = 0; index < 8; ++index)
            expected << QString("Option1(%1)").arg(index);
        for (int index = 0; index < 8; ++index)
            expected << QString("Text1(%1)").arg(index);
        expected << "Ausgabe";
        QStringList visited;
        QWidget* widget = control<QWidget>("CommandCOM1");
        // The focus chain is a ring, so the walk ends when it is back at COM1. The limit of 60,
        // well above the 25 expected names, ends it if the chain holds a loop that misses COM1.
        do {
            // The chain also runs through labels and containers, which take no Tab and are left
            // out.
            if (widget->focusPolicy() & Qt::TabFocus && widget->isVisible())
                visited << widget->objectName();
            widget = widget->nextInFocusChain();
        } while (widget != control<QWidget>("CommandCOM1") && visited.size() < 60);
        QCOMPARE(visited, expected);
    }

    void eventCallsItsOperation_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("expected");
        // COM1 is the one port button that sets no timeout; the other three end with TIMEOUTS 300.
        QTest::newRow("COM1") << "CommandCOM1"
                              << QStringList{"CLOSECOM", "OPENCOM COM1:9600,N,8,1"};
        QTest::newRow("COM2") << "CommandCOM2"
                              << QStringList{"CLOSECOM", "OPENCOM COM2:9600,N,8,1", "TIMEOUTS 300"};
        QTest::newRow("COM3") << "CommandCOM3"
                              << QStringList{"CLOSECOM", "OPENCOM COM3:9600,N,8,1", "TIMEOUTS 300"};
        QTest::newRow("COM4") << "CommandCOM4"
                              << QStringList{"CLOSECOM", "OPENCOM COM4:9600,N,8,1", "TIMEOUTS 300"};
        QTest::newRow("moving light")
            << "Lauflicht" << QStringList{"SENDBYTE 1", "SENDBYTE 9", "SENDBYTE 10"};
        // No port call at the press: random starts the timer, and the first block comes with its
        // first tick, a period of 100 ms later.
        QTest::newRow("random") << "Command7" << QStringList{};
        QTest::newRow("random off") << "Command8" << QStringList{};
    }

    void eventCallsItsOperation()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, expected);
        showLoaded();
        QTest::mouseClick(control<QPushButton>(qPrintable(name)), Qt::LeftButton);
        // Turned into Qt strings so that a failed comparison can print them.
        QStringList calls;
        for (const auto& call : m_log)
            calls << QString::fromStdString(call);
        QCOMPARE(calls, expected);
    }

    void randomButtonsSwitchTheTimer()
    {
        // The timer is off after load, so the first press has something to switch on.
        showLoaded();
        QTest::mouseClick(control<QPushButton>("Command7"), Qt::LeftButton);
        QVERIFY(m_form->timer1().isActive());
        QTest::mouseClick(control<QPushButton>("Command8"), Qt::LeftButton);
        QVERIFY(!m_form->timer1().isActive());
    }

    void outputSendsTheTypedLevelsAndSetsThePeriod()
    {
        showLoaded();
        auto* box = control<QLineEdit>("Text1(2)");
        // The box starts with "0"; without clearing it the typed text would join that digit.
        box->clear();
        // Typed key by key and not set, so it also shows that the box accepts a decimal point. It
        // goes out as 2.
        QTest::keyClicks(box, "2.5");
        control<QLineEdit>("Text1(7)")->setText("&HFF");
        scrollBar()->setValue(60);
        m_port->bytes.clear();
        QTest::mouseClick(control<QPushButton>("Ausgabe"), Qt::LeftButton);
        // Text1(2) is channel 3 and Text1(7) is channel 8, so the frames that differ from level 0
        // are 1, 3, 2 and 1, 8, 255; &HFF is read as hexadecimal.
        QCOMPARE(m_port->bytes, (std::vector<std::int16_t>{1, 1, 0, 1, 2, 0, 1, 3, 2, 1, 4, 0,
                                                           1, 5, 0, 1, 6, 0, 1, 7, 0, 1, 8, 255}));
        // Output takes the period from the bar, yet leaves the stopped timer stopped.
        QCOMPARE(m_form->timer1().interval(), 60);
        QVERIFY(!m_form->timer1().isActive());
    }

    void optionPassesTheAddressItSelects_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<bool>("byKeyboard");
        QTest::newRow("click 5") << 4 << false;
        QTest::newRow("click 8") << 7 << false;
        QTest::newRow("click 1 after another") << 0 << false;
        QTest::newRow("arrow to 2") << 1 << true;
    }

    void optionPassesTheAddressItSelects()
    {
        QFETCH(int, index);
        QFETCH(bool, byKeyboard);
        showLoaded();
        // Option 0 is chosen from the start, so another has to be chosen first for the click on it
        // to be a change.
        if (index == 0)
            QTest::mouseClick(control<QRadioButton>("Option1(3)"), Qt::LeftButton);
        if (byKeyboard) {
            auto* first = control<QRadioButton>("Option1(0)");
            first->setFocus();
            // The arrow moves the choice from option 0 to option 1 without a click, and the
            // address must follow just the same.
            QTest::keyClick(first, Qt::Key_Right);
        } else {
            QTest::mouseClick(control<QRadioButton>(qPrintable(QString("Option1(%1)").arg(index))),
                              Qt::LeftButton);
        }
        QVERIFY(control<QRadioButton>(qPrintable(QString("Option1(%1)").arg(index)))->isChecked());
        m_port->bytes.clear();
        QTest::mouseClick(control<QPushButton>("Lauflicht"), Qt::LeftButton);
        // The moving light is the way to see the address: "click 5" chooses index 4, and the frame
        // starts with 5.
        QCOMPARE(m_port->bytes,
                 (std::vector<std::int16_t>{static_cast<std::int16_t>(index + 1), 9, 10}));
    }

    void arrowKeyMovesTheAddressChoice_data()
    {
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("expected");
        QTest::newRow("right") << 0 << int(Qt::Key_Right) << 1;
        QTest::newRow("left") << 2 << int(Qt::Key_Left) << 1;
        // The options stand in one row, so Down has to act as Right and Up as Left, at the ends
        // and in the middle.
        QTest::newRow("down as right") << 0 << int(Qt::Key_Down) << 1;
        QTest::newRow("up as left") << 2 << int(Qt::Key_Up) << 1;
        QTest::newRow("down in the middle") << 3 << int(Qt::Key_Down) << 4;
        QTest::newRow("up to the first") << 1 << int(Qt::Key_Up) << 0;
    }

    void arrowKeyMovesTheAddressChoice()
    {
        QFETCH(int, start);
        QFETCH(int, key);
        QFETCH(int, expected);
        showLoaded();
        auto option = [this](int index) {
            return control<QRadioButton>(qPrintable(QString("Option1(%1)").arg(index)));
        };
        // The click both chooses the start option and gives it the focus that the arrow key needs.
        QTest::mouseClick(option(start), Qt::LeftButton);
        QTest::keyClick(option(start), Qt::Key(key));
        QVERIFY(option(expected)->isChecked());
        // Focus has to move along with the choice, or the next arrow press would start from the
        // old option.
        QCOMPARE(QApplication::focusWidget(), option(expected));
        m_port->bytes.clear();
        QTest::mouseClick(control<QPushButton>("Lauflicht"), Qt::LeftButton);
        // The first byte is the address: Down from index 3 gives index 4, so 5 goes out.
        QCOMPARE(m_port->bytes.front(), static_cast<std::int16_t>(expected + 1));
    }

    void focusMarkStandsOutInEitherPalette_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("dark");
        // Four controls under two palettes make eight rows; they cover the push buttons, the
        // scroll bar and the options.
        for (const bool dark : {false, true}) {
            const char* palette = dark ? "dark" : "light";
            // COM1 has the focus from the start, without a Tab.
            for (const char* name : {"CommandCOM1", "Lauflicht", "HScroll1", "Option1(0)"})
                QTest::addRow("%s, %s", name, palette) << QString(name) << dark;
        }
    }

    void focusMarkStandsOutInEitherPalette()
    {
        QFETCH(QString, name);
        QFETCH(bool, dark);
        // The application's palette is shared by the whole run, so the old one is kept to be put
        // back.
        const QPalette original = QApplication::palette();
        showLoadedIn(dark);
        QWidget* widget = control<QWidget>(qPrintable(name));
        if (name != "CommandCOM1")
            widget->setFocus(Qt::OtherFocusReason);
        const QImage focused = widget->grab().toImage();
        // Focus moves to a control that no row tests, so the two pictures of the widget differ by
        // its focus alone.
        control<QWidget>("Ausgabe")->setFocus(Qt::OtherFocusReason);
        const QImage unfocused = widget->grab().toImage();
        const int standing = pixelsThatStandOut(focused, unfocused);
        // Put back before the check, since a failing QVERIFY2 leaves the function at once and
        // later tests would run under the dark palette.
        QApplication::setPalette(original);
        // A ring around the smallest mark, an option's one-digit caption, is some 40 pixels.
        QVERIFY2(standing >= 30, qPrintable(QString("%1 pixels stand out").arg(standing)));
    }

    void randomButtonsTellAScreenReaderWhetherThePatternRuns()
    {
        showLoaded();
        auto* random = control<QPushButton>("Command7");
        auto* randomOff = control<QPushButton>("Command8");
        const auto description = [](QWidget* widget) {
            // Asked through the accessibility interface, because that is the text a screen reader
            // gets.
            return QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Description);
        };
        // Both buttons have to tell the state, not just the one that was pressed, as the focus may
        // be on either.
        for (QWidget* button : {random, randomOff})
            QVERIFY2(description(button).endsWith("it is stopped"),
                     qPrintable(description(button)));
        QTest::mouseClick(random, Qt::LeftButton);
        for (QWidget* button : {random, randomOff})
            QVERIFY2(description(button).endsWith("it is running"),
                     qPrintable(description(button)));
        QTest::mouseClick(randomOff, Qt::LeftButton);
        for (QWidget* button : {random, randomOff})
            QVERIFY2(description(button).endsWith("it is stopped"),
                     qPrintable(description(button)));
        // Heard, not seen: the captions stay as they are.
        QCOMPARE(random->text(), QString("random"));
        QCOMPARE(randomOff->text(), QString("random off"));
    }

    // A screen reader says only the key of a press (Orca: "space"): each press of random or
    // random off is said once through the notice, and Load, which stops the timer too, says
    // nothing.
    void randomPressIsSaidOnce_data()
    {
        QTest::addColumn<bool>("runningBefore");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("words");
        QTest::newRow("random") << false << "Command7"
                                << "random pattern running";
        QTest::newRow("random off") << true << "Command8"
                                    << "random pattern stopped";
        // A press that changes nothing still has to be heard, so the two rows with no change of
        // state expect words as well.
        QTest::newRow("random while it runs") << true << "Command7"
                                              << "random pattern running";
        QTest::newRow("random off while stopped") << false << "Command8"
                                                  << "random pattern stopped";
    }

    void randomPressIsSaidOnce()
    {
        QFETCH(bool, runningBefore);
        QFETCH(QString, button);
        QFETCH(QString, words);
        showLoaded();
        auto* notice = m_form->findChild<QWidget*>("PortNotice");
        QVERIFY(notice != nullptr);
        QVERIFY2(!notice->isVisible(), "Load said something");
        if (runningBefore)
            QTest::keyClick(control<QWidget>("Command7"), Qt::Key_Space);
        int shown = 0;
        // Made after the preparing press, so that press is not counted. Its words may still be up,
        // and the notice then has to be shown afresh to count as 1.
        ShowCounter counter(notice, shown);
        auto* pressed = control<QWidget>(qPrintable(button));
        pressed->setFocus();
        QTest::keyClick(pressed, Qt::Key_Space);
        // After the press the timer runs exactly when the button was Command7, whatever it did
        // before.
        QCOMPARE(m_form->timer1().isActive(), button == "Command7");
        QCOMPARE(shown, 1);
        QCOMPARE(notice->accessibleName(), words);
        QVERIFY(notice->isVisible());
    }

    void addressOptionsAreOneGroupOfEightForAScreenReader()
    {
        showLoaded();
        QAccessibleInterface* row =
            QAccessible::queryAccessibleInterface(control<QWidget>("Option1Row"));
        QVERIFY(row != nullptr);
        // Eight and no more: another widget in the row would be counted as part of the group.
        QCOMPARE(row->childCount(), 8);
        for (int index = 0; index < 8; ++index) {
            QAccessibleInterface* option = row->child(index);
            QCOMPARE(option->role(), QAccessible::RadioButton);
            QCOMPARE(option->text(QAccessible::Name), QString("device address %1").arg(index + 1));
            // Each option must also name the row as its parent, since a screen reader may climb up
            // from the focused option.
            QCOMPARE(option->parent()->object(), row->object());
        }
    }

    void addressOptionsCircleAndDotStandOutInEitherPalette_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }

    void addressOptionsCircleAndDotStandOutInEitherPalette()
    {
        QFETCH(bool, dark);
        const QPalette original = QApplication::palette();
        showLoadedIn(dark);
        auto* chosen = control<QRadioButton>("Option1(0)");
        auto* other = control<QRadioButton>("Option1(1)");
        // Option 0 is chosen from the start and option 1 is not, so these are the same control
        // with and without its dot.
        const QImage checked = chosen->grab().toImage();
        const QImage unchecked = other->grab().toImage();
        QStyleOptionButton option;
        option.initFrom(chosen);
        // Asks the style where the circle lies. The result is in widget coordinates and is used
        // below as image positions, which needs a device pixel ratio of 1.
        const QRect circle =
            chosen->style()->subElementRect(QStyle::SE_RadioButtonIndicator, &option, chosen);
        // Read before the palette goes back, as the control's own palette may change with it.
        const QColor window = chosen->palette().color(chosen->backgroundRole());
        QApplication::setPalette(original);

        // Counted on the option that is not chosen, so the dot cannot add to the number.
        int ring = 0;
        for (int y = circle.top(); y <= circle.bottom(); ++y) {
            for (int x = circle.left(); x <= circle.right(); ++x) {
                if (contrastRatio(unchecked.pixelColor(x, y), window) >= 3.0)
                    ++ring;
            }
        }
        // A circle of some 13 pixels across has about 40 on its edge.
        QVERIFY2(ring >= 25, qPrintable(QString("%1 pixels of the circle stand out").arg(ring)));
        // The dot covers the middle of the circle, so a single pixel there is enough to read its
        // colour.
        const QPoint middle = circle.center();
        const QColor dot = checked.pixelColor(middle);
        QVERIFY2(
            contrastRatio(dot, window) >= 3.0,
            qPrintable(QString("the dot against the window: %1").arg(contrastRatio(dot, window))));
        // The dot must differ from the window and also from what the same pixel shows when the
        // option is not chosen; otherwise a filled circle would look like an empty one.
        QVERIFY2(contrastRatio(dot, unchecked.pixelColor(middle)) >= 3.0,
                 qPrintable(QString("the dot against the empty circle: %1")
                                .arg(contrastRatio(dot, unchecked.pixelColor(middle)))));
    }

    void scrollBarMovesByItsStepsAndStopsAtItsEnds_data()
    {
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("expected");
        QTest::newRow("arrow right") << 10 << int(Qt::Key_Right) << 11;
        QTest::newRow("arrow left at the left end") << 10 << int(Qt::Key_Left) << 10;
        QTest::newRow("page right") << 10 << int(Qt::Key_PageDown) << 20;
        // 15 - 10 would be 5 and stops at the minimum of 10; in the same way 250 + 10 stops at
        // 255.
        QTest::newRow("page left near the end") << 15 << int(Qt::Key_PageUp) << 10;
        QTest::newRow("arrow right at the right end") << 255 << int(Qt::Key_Right) << 255;
        QTest::newRow("page right near the end") << 250 << int(Qt::Key_PageDown) << 255;
        QTest::newRow("home") << 100 << int(Qt::Key_Home) << 10;
        QTest::newRow("end") << 100 << int(Qt::Key_End) << 255;
    }

    void scrollBarMovesByItsStepsAndStopsAtItsEnds()
    {
        QFETCH(int, start);
        QFETCH(int, key);
        QFETCH(int, expected);
        showLoaded();
        // Also sends the change to the logic, so the moving light below is right even in the rows
        // where the key does not move the bar.
        scrollBar()->setValue(start);
        scrollBar()->setFocus();
        QTest::keyClick(scrollBar(), static_cast<Qt::Key>(key));
        QCOMPARE(scrollBar()->value(), expected);
        // The change reached the logic: the moving light carries the new value.
        m_port->bytes.clear();
        QTest::mouseClick(control<QPushButton>("Lauflicht"), Qt::LeftButton);
        // The last byte of the frame is the step time.
        QCOMPARE(m_port->bytes.back(), static_cast<std::int16_t>(expected));
    }

    void scrollBarClicksMoveByOneOnTheArrowAndTenOnTheTrack()
    {
        showLoaded();
        QScrollBar* bar = scrollBar();
        // The bar fills such an option itself only through a protected method, so the test copies
        // the values by hand. The style needs range, position and steps to work out where the
        // slider and the track beside it lie.
        QStyleOptionSlider option;
        option.initFrom(bar);
        option.orientation = Qt::Horizontal;
        option.minimum = bar->minimum();
        option.maximum = bar->maximum();
        option.sliderPosition = bar->sliderPosition();
        option.sliderValue = bar->value();
        option.singleStep = bar->singleStep();
        option.pageStep = bar->pageStep();
        option.subControls = QStyle::SC_All;
        const QRect addLine = bar->style()->subControlRect(QStyle::CC_ScrollBar, &option,
                                                           QStyle::SC_ScrollBarAddLine, bar);
        // Taken at value 10 and used at 11; the slider moves by one step of 245, so the middle of
        // the track to its right is still track.
        const QRect addPage = bar->style()->subControlRect(QStyle::CC_ScrollBar, &option,
                                                           QStyle::SC_ScrollBarAddPage, bar);
        QTest::mouseClick(bar, Qt::LeftButton, {}, addLine.center());
        QCOMPARE(bar->value(), 11);
        QTest::mouseClick(bar, Qt::LeftButton, {}, addPage.center());
        // 10 + 1 from the arrow and then + 10 from the track.
        QCOMPARE(bar->value(), 21);
    }

    void loadShowsItsMessageBeforeTheWindow()
    {
        // The form exists already but has not opened the port yet; load does that below.
        m_port->openResult = 0;
        bool checked = false;
        answerMessageBox([&](QMessageBox* box) {
            QVERIFY(!m_form->isVisible());
            QCOMPARE(box->text(), QString("COM Interface Error"));
            QCOMPARE(box->windowTitle(), QString("Lanterix"));
            QCOMPARE(box->icon(), QMessageBox::NoIcon);
            QCOMPARE(box->buttons().size(), 1);
            QVERIFY(box->isModal());
            // TIMEINIT is not in the log yet: load waits for the answer before it goes on with its
            // steps.
            QCOMPARE(m_log, (CallLog{"OPENCOM COM1:9600,N,8,1"}));
            checked = true;
        });
        m_form->load();
        // Without a box the lambda's checks would not have run, and the test would pass without
        // them.
        QVERIFY(checked);
        QCOMPARE(m_log, (CallLog{"OPENCOM COM1:9600,N,8,1", "TIMEINIT", "TIMEOUTS 300"}));
    }

    void randomOffDropsATickStillWaitingForTheLoop()
    {
        showLoaded();
        QObject context;
        // Keeps the handler from pressing random off more than once.
        bool switchedOff = false;
        // Runs right after the window has queued the tick, before the loop turns to it.
        connect(&m_form->timer1(), &QTimer::timeout, &context, [&] {
            if (!switchedOff) {
                switchedOff = true;
                // Pressed from inside the timer's own signal: the form's handler was connected
                // earlier and so has run, and its queued tick now has to be dropped.
                QTest::mouseClick(control<QPushButton>("Command8"), Qt::LeftButton);
            }
        });
        QTest::mouseClick(control<QPushButton>("Command7"), Qt::LeftButton);
        QTRY_VERIFY(switchedOff);
        // Longer than the period of 100 ms, so a timer still running would show up as well as the
        // queued tick.
        QTest::qWait(150);
        // One tick would have left 24 bytes.
        QCOMPARE(m_port->bytes.size(), std::size_t(0));
    }

    void firstTickComesAfterTheLastPeriodSet()
    {
        showLoaded();
        QTest::mouseClick(control<QPushButton>("Command7"), Qt::LeftButton);
        QCOMPARE(m_form->timer1().interval(), 100);
        // A countdown begun at the press has nearly the whole 100 ms left; one begun with the
        // bar's 10 ms could not have more than 50.
        QVERIFY(m_form->timer1().remainingTime() > 50);
        // The log was empty after showLoaded(), so its first entry means that a tick has sent its
        // block.
        QTRY_VERIFY_WITH_TIMEOUT(!m_log.empty(), 1000);
        // Each tick takes the next period from the scroll bar itself.
        QCOMPARE(m_form->timer1().interval(), 10);
        scrollBar()->setValue(200);
        // Moving the bar leaves the period alone until the next tick reads it, hence the wait.
        QTRY_COMPARE(m_form->timer1().interval(), 200);
    }

    void samePeriodDoesNotRestartTheCountdown()
    {
        showLoaded();
        // The same as the timer's period at the start, so the output below sets no new value.
        scrollBar()->setValue(100);
        QTest::mouseClick(control<QPushButton>("Command7"), Qt::LeftButton);
        QTest::qWait(60);
        QTest::mouseClick(control<QPushButton>("Ausgabe"), Qt::LeftButton); // period 100 again
        // After 60 ms about 40 are left, while a restart would give back nearly 100. Setting a
        // running QTimer's interval restarts it, so the window must not pass on an equal period.
        QVERIFY2(m_form->timer1().remainingTime() < 70, "the countdown was restarted");
        scrollBar()->setValue(150);
        QTest::mouseClick(control<QPushButton>("Ausgabe"), Qt::LeftButton); // a new period
        // A changed period does start again: close to 150 ms are left, more than the old period
        // ever had.
        QVERIFY(m_form->timer1().remainingTime() > 100);
    }

    void controlIsNamedForAScreenReader_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("accessibleName");
        QTest::addColumn<int>("role");
        QTest::addColumn<QString>("labelledBy"); // object name of the label, or empty
        QTest::newRow("Form1") << "Form1"
                               << "Lanterix" << int(QAccessible::Client) << "";
        // The port buttons are named after their captions, COM1 to COM4, and no label belongs to
        // them.
        for (int port = 1; port <= 4; ++port) {
            const QString caption = QString("COM%1").arg(port);
            QTest::newRow(qPrintable("Command" + caption))
                << "Command" + caption << caption << int(QAccessible::Button) << "";
        }
        QTest::newRow("HScroll1") << "HScroll1"
                                  << "moving light step time and random period in milliseconds"
                                  << int(QAccessible::ScrollBar) << "Label1";
        QTest::newRow("Lauflicht") << "Lauflicht"
                                   << "moving light" << int(QAccessible::Button) << "";
        QTest::newRow("Command7") << "Command7"
                                  << "random" << int(QAccessible::Button) << "";
        QTest::newRow("Command8") << "Command8"
                                  << "random off" << int(QAccessible::Button) << "";
        for (int index = 0; index < 8; ++index) {
            const QString name = QString("Option1(%1)").arg(index);
            QTest::newRow(qPrintable(name)) << name << QString("device address %1").arg(index + 1)
                                            << int(QAccessible::RadioButton) << "";
        }
        // One group that a screen reader counts: the row holds the eight options alone.
        QTest::newRow("Option1Row") << "Option1Row"
                                    << "device address" << int(QAccessible::Client) << "Label3";
        for (int index = 0; index < 8; ++index) {
            const QString name = QString("Text1(%1)").arg(index);
            QTest::newRow(qPrintable(name)) << name << QString("channel %1 level").arg(index + 1)
                                            << int(QAccessible::EditableText) << "";
        }
        QTest::newRow("Ausgabe") << "Ausgabe"
                                 << "output" << int(QAccessible::Button) << "";
    }

    void controlIsNamedForAScreenReader()
    {
        QFETCH(QString, name);
        QFETCH(QString, accessibleName);
        QFETCH(int, role);
        QFETCH(QString, labelledBy);
        showLoaded();
        // The form is not a child of itself, so the lookup by name cannot find it.
        QWidget* widget = name == "Form1" ? m_form.get() : control<QWidget>(qPrintable(name));
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
        QVERIFY(accessible != nullptr);
        QCOMPARE(accessible->text(QAccessible::Name), accessibleName);
        QCOMPARE(int(accessible->role()), role);
        // Push buttons may do without a description; everything else in the table has to give one.
        const bool needsDescription = qobject_cast<QPushButton*>(widget) == nullptr;
        if (needsDescription)
            QVERIFY2(!accessible->text(QAccessible::Description).isEmpty(), "no description");
        QString label;
        // At most one label is expected. With none the loop does not run, and the name stays empty
        // as the row says.
        for (const auto& [other, relation] : accessible->relations(QAccessible::Label))
            label = other->object()->objectName();
        QCOMPARE(label, labelledBy);
        if (!labelledBy.isEmpty()) {
            // And the other way round: the label says what it labels.
            QAccessibleInterface* labelInterface =
                QAccessible::queryAccessibleInterface(control<QWidget>(qPrintable(labelledBy)));
            const auto labelled = labelInterface->relations(QAccessible::Labelled);
            // Exactly one: a label tied to two controls would be read out for both.
            QCOMPARE(labelled.size(), 1);
            QCOMPARE(labelled.first().first->object(), widget);
        }
    }

    void scrollBarsLabelSaysWhatTheBarIsAndItsRealRange()
    {
        // A screen reader speaks the label's name for the bar; its caption stays as designed.
        auto* label = control<QLabel>("Label1");
        QCOMPARE(label->text(), QString("10 ... 250 ms"));
        // The caption stops at 250 as designed, while the name gives 255, the maximum the bar
        // really has.
        QCOMPARE(QAccessible::queryAccessibleInterface(label)->text(QAccessible::Name),
                 QString("moving light step time and random period, 10 to 255 milliseconds"));
    }

    void scrollBarKeepsItsValueForAScreenReader()
    {
        showLoaded();
        scrollBar()->setValue(42);
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(scrollBar());
        // Without a value interface a screen reader could name the bar but not say where it
        // stands.
        QVERIFY(accessible->valueInterface() != nullptr);
        QCOMPARE(accessible->valueInterface()->currentValue().toInt(), 42);
        QCOMPARE(accessible->valueInterface()->minimumValue().toInt(), 10);
        QCOMPARE(accessible->valueInterface()->maximumValue().toInt(), 255);
    }

    void keyOnAFocusedControlTriggersItsOperation_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QStringList>("expected");
        struct Button
        {
            const char* name;
            QStringList calls;
        };
        // calls holds what the first three entries of the log must be. For output these are its
        // first frame: address 1, channel 1 and the level 0 of an untouched box.
        const Button buttons[] = {
            {"CommandCOM1", {"CLOSECOM", "OPENCOM COM1:9600,N,8,1"}},
            {"CommandCOM4", {"CLOSECOM", "OPENCOM COM4:9600,N,8,1", "TIMEOUTS 300"}},
            {"Lauflicht", {"SENDBYTE 1", "SENDBYTE 9", "SENDBYTE 10"}},
            {"Ausgabe", {"SENDBYTE 1", "SENDBYTE 1", "SENDBYTE 0"}},
        };
        // The keypad's Enter is a key code of its own and comes with a modifier, so code that
        // tests for Return or for no modifiers would miss it.
        const struct
        {
            const char* name;
            Qt::Key key;
            Qt::KeyboardModifiers modifiers;
        } keys[] = {{"Enter", Qt::Key_Return, Qt::NoModifier},
                    {"keypad Enter", Qt::Key_Enter, Qt::KeypadModifier},
                    {"Space", Qt::Key_Space, Qt::NoModifier}};
        for (const Button& button : buttons) {
            for (const auto& key : keys) {
                QTest::addRow("%s on %s", key.name, button.name)
                    << button.name << int(key.key) << int(key.modifiers) << button.calls;
            }
        }
        // Enter in a level box must start nothing. Space is left out there because it is just a
        // character to type.
        for (const auto& key : keys) {
            if (key.key != Qt::Key_Space)
                QTest::addRow("%s in a level box", key.name)
                    << "Text1(0)" << int(key.key) << int(key.modifiers) << QStringList{};
        }
    }

    void keyOnAFocusedControlTriggersItsOperation()
    {
        QFETCH(QString, name);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QStringList, expected);
        showLoaded();
        QWidget* target = control<QWidget>(qPrintable(name));
        target->setFocus();
        QTest::keyClick(target, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        // COM1 makes two calls, and mid(0, 3) then gives both without padding, so rows of
        // different length can share one comparison.
        QStringList calls;
        for (const auto& call : m_log)
            calls << QString::fromStdString(call);
        // A block is 24 calls; its first frame tells which operation ran.
        QCOMPARE(calls.mid(0, 3), expected);
        QCOMPARE(QApplication::focusWidget(), target); // the key moved no focus
    }

    void randomButtonsTakeEnterToo()
    {
        showLoaded();
        // These two have a test of their own because they make no port call that the table above
        // could compare; the timer shows their effect.
        control<QWidget>("Command7")->setFocus();
        QTest::keyClick(control<QWidget>("Command7"), Qt::Key_Return);
        QVERIFY(m_form->timer1().isActive());
        control<QWidget>("Command8")->setFocus();
        QTest::keyClick(control<QWidget>("Command8"), Qt::Key_Enter, Qt::KeypadModifier);
        QVERIFY(!m_form->timer1().isActive());
    }

    void noButtonIsADefaultButton()
    {
        // A default button could take an Enter pressed elsewhere, such as in a level box. Enter on
        // a focused button therefore has to work without either property, as the tests above
        // demand.
        for (QPushButton* button : m_form->findChildren<QPushButton*>()) {
            QVERIFY2(!button->isDefault(), qPrintable(button->objectName()));
            QVERIFY2(!button->autoDefault(), qPrintable(button->objectName()));
        }
    }

    void closingByKeyboardRunsUnload_data()
    {
        QTest::addColumn<QKeySequence>("keys");
        QTest::newRow("Ctrl+Q") << QKeySequence(Qt::CTRL | Qt::Key_Q);
        QTest::newRow("Ctrl+W") << QKeySequence(Qt::CTRL | Qt::Key_W);
    }

    void closingByKeyboardRunsUnload()
    {
        QFETCH(QKeySequence, keys);
        showLoaded();
        // A shortcut goes to the active window, so being exposed is not enough here.
        m_form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_form.get()));
        // Sent to the native window and not to a control, so that it passes through Qt's shortcut
        // handling as a real key press does.
        QTest::keySequence(m_form->windowHandle(), keys);
        QVERIFY(!m_form->isVisible());
        QCOMPARE(m_log, (CallLog{"CLOSECOM"}));
    }

    void closingRunsUnloadOnce()
    {
        showLoaded();
        m_form->close();
        // Closing a window that is already closed must not reach the port again.
        m_form->close();
        // Shown once more, the window closes for real a second time, and still the port is closed
        // once in the form's whole life.
        m_form->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
        m_form->close();
        QCOMPARE(m_log, (CallLog{"CLOSECOM"}));
    }

    void randomOnWhileRunningLeavesTheCountdownAlone()
    {
        showLoaded();
        scrollBar()->setValue(200);
        // The timer is off here, so this sets 200 ms and starts nothing.
        QTest::mouseClick(control<QPushButton>("Ausgabe"), Qt::LeftButton); // period 200 ms
        QTest::mouseClick(control<QPushButton>("Command7"), Qt::LeftButton);
        // Half the period passes, so the two outcomes lie far apart: about 100 ms left if the
        // second press changes nothing, about 200 after a restart.
        QTest::qWait(100);
        QTest::mouseClick(control<QPushButton>("Command7"), Qt::LeftButton);
        QVERIFY2(m_form->timer1().remainingTime() < 150, "a second click restarted the countdown");
        // The second press must not act as a toggle that switches random off.
        QVERIFY(m_form->timer1().isActive());
    }
};

QTEST_MAIN(Form1Window)
#include "test_form1_window.moc"
