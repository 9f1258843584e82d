// SPDX-License-Identifier: MIT
// A stand-in user for the real panel executable: preloaded into it, it works the window's
// controls from a script, as a person would with mouse and keyboard, and then closes it.
//
// Principles of operation: the library registers a start-up function that runs as soon as the
// panel creates its application object. That function schedules the script's steps on the
// panel's own event loop, so every click and key goes through the same handlers and the same
// nested message-box loops as real input. Each step is queued before it runs, so a step that
// opens a modal box does not hold up the step that answers it.
//
// The script comes from LANTERIX_DRIVER_SCRIPT, steps separated by ';':
//   wait MS            let MS milliseconds pass
//   click NAME         click the control of that object name
//   key NAME KEY       press KEY (Right, Left, Home, End, PageUp, PageDown) on that control
//   type NAME TEXT     replace that text box's text by typing TEXT (the rest of the step)
//   press KEYS         press KEYS (a key sequence such as Tab, Shift+Tab, Return, Enter, Space,
//                      Right, Ctrl+Q) as the keyboard does: to the window, and so to whatever
//                      has the focus, shortcuts included
//   text TEXT          type TEXT as the keyboard does, into whatever has the focus
//   focus NAME         fail unless the control of that name has the focus
//   ok                 wait for the modal message box, report it, and press its OK button
//   message            wait for the modal message box and report it, leaving it open
//   close              close the panel's window
//   follow             from now on report what the window shows, at once and after every
//                      event that changed it: "driver: window levels=0,...,0 address=1
//                      period=10 random=stopped", random as the random button tells a screen
//                      reader; and every notice a screen reader hears: "driver: notice WORDS";
//                      for a script with nothing after it, the panel runs until ended
// Reports go to stdout as lines starting with "driver:"; a step that cannot be done ends the
// panel with exit code 3, so a broken script never passes for a quiet line, and so does a
// script that has not finished within 20 seconds.
#include "form1_controls.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QMessageBox>
#include <QRadioButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <map>

namespace {

QStringList steps;
bool finished = false;

[[noreturn]] void fail(const QString& why)
{
    std::printf("driver: failed: %s\n", qPrintable(why));
    std::fflush(stdout);
    std::_Exit(3);
}

QWidget* form1()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == "Form1")
            return widget;
    }
    fail("no Form1 window");
}

// Keys go to the active window, as a window system sends them.
QWidget* activeForm1()
{
    QWidget* form = form1();
    if (!form->isActiveWindow()) {
        form->activateWindow();
        if (!QTest::qWaitForWindowActive(form))
            fail("the window did not become active");
    }
    return form;
}

QWidget* control(const QString& name)
{
    auto* found = lanterix::findControl(*form1(), name);
    if (found == nullptr)
        fail("no control " + name);
    return found;
}

Qt::Key keyNamed(const QString& name)
{
    static const std::map<QString, Qt::Key> keys = {
        {"Right", Qt::Key_Right}, {"Left", Qt::Key_Left},     {"Home", Qt::Key_Home},
        {"End", Qt::Key_End},     {"PageUp", Qt::Key_PageUp}, {"PageDown", Qt::Key_PageDown},
    };
    const auto found = keys.find(name);
    if (found == keys.end())
        fail("unknown key " + name);
    return found->second;
}

void runStep(int index);

QString shownWindow()
{
    QStringList levels;
    for (int index = 0; index < 8; ++index)
        levels << qobject_cast<QLineEdit*>(control(QString("Text1(%1)").arg(index)))->text();
    int address = 0;
    for (int index = 0; index < 8; ++index) {
        if (qobject_cast<QRadioButton*>(control(QString("Option1(%1)").arg(index)))->isChecked())
            address = index + 1;
    }
    const QString random = control("Command7")->accessibleDescription();
    return QString("levels=%1 address=%2 period=%3 random=%4")
        .arg(levels.join(','))
        .arg(address)
        .arg(qobject_cast<QScrollBar*>(control("HScroll1"))->value())
        .arg(random.endsWith("running") ? "running" : "stopped");
}

// The notice shows again with each announcement, its words as its name.
class NoticeReport final : public QObject
{
protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show) {
            std::printf("driver: notice %s\n",
                        qPrintable(static_cast<QWidget*>(watched)->accessibleName()));
            std::fflush(stdout);
        }
        return false;
    }
};

// One report per event that changed the window, once that event is done.
void follow()
{
    static NoticeReport notices;
    control("PortNotice")->installEventFilter(&notices);
    static QString reported;
    static QTimer report;
    auto show = [] {
        const QString shown = shownWindow();
        if (shown == reported)
            return;
        reported = shown;
        std::printf("driver: window %s\n", qPrintable(shown));
        std::fflush(stdout);
    };
    report.setSingleShot(true);
    report.setInterval(0);
    QObject::connect(&report, &QTimer::timeout, show);
    auto changed = [] { report.start(); };
    for (int index = 0; index < 8; ++index) {
        QObject::connect(qobject_cast<QLineEdit*>(control(QString("Text1(%1)").arg(index))),
                         &QLineEdit::textChanged, changed);
        QObject::connect(qobject_cast<QRadioButton*>(control(QString("Option1(%1)").arg(index))),
                         &QRadioButton::toggled, changed);
    }
    QObject::connect(qobject_cast<QScrollBar*>(control("HScroll1")), &QScrollBar::valueChanged,
                     changed);
    for (const char* name : {"Command7", "Command8"})
        QObject::connect(qobject_cast<QAbstractButton*>(control(name)), &QAbstractButton::clicked,
                         changed);
    show();
}

// The script goes on only once the box is there, and with press, once it is answered.
void answerMessageBox(int index, int attemptsLeft, bool press)
{
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) {
        if (attemptsLeft == 0)
            fail("no message box came up");
        QTimer::singleShot(20, [=] { answerMessageBox(index, attemptsLeft - 1, press); });
        return;
    }
    std::printf("driver: message \"%s\" while the window is %s\n", qPrintable(box->text()),
                form1()->isVisible() ? "shown" : "not yet shown");
    std::fflush(stdout);
    QTimer::singleShot(0, [index] { runStep(index + 1); });
    if (press)
        box->button(QMessageBox::Ok)->click();
}

void perform(const QString& step)
{
    const QString verb = step.section(' ', 0, 0);
    const QString name = step.section(' ', 1, 1);
    if (verb == "click") {
        QWidget* target = control(name);
        QTest::mouseClick(target, Qt::LeftButton, {}, target->rect().center());
    } else if (verb == "key") {
        QTest::keyClick(control(name), keyNamed(step.section(' ', 2, 2)));
    } else if (verb == "type") {
        auto* edit = qobject_cast<QLineEdit*>(control(name));
        if (edit == nullptr)
            fail(name + " is not a text box");
        edit->setFocus();
        edit->selectAll();
        QTest::keyClicks(edit, step.section(' ', 2));
    } else if (verb == "press") {
        const QKeySequence keys(step.section(' ', 1), QKeySequence::PortableText);
        if (keys.isEmpty())
            fail("unknown keys in '" + step + "'");
        // The window system sends Shift+Tab as Backtab.
        const bool backtab = keys[0].key() == Qt::Key_Tab || keys[0].key() == Qt::Key_Backtab;
        QTest::keySequence(form1()->windowHandle(),
                           backtab && keys[0].keyboardModifiers() != Qt::NoModifier
                               ? QKeySequence(Qt::Key_Backtab)
                               : keys);
    } else if (verb == "text") {
        QWidget* focused = QApplication::focusWidget();
        if (focused == nullptr)
            fail("nothing has the focus to type into");
        QTest::keyClicks(focused, step.section(' ', 1));
    } else if (verb == "focus") {
        const QWidget* focused = QApplication::focusWidget();
        if (focused != control(name))
            fail("the focus is on " + (focused != nullptr ? focused->objectName() : "nothing") +
                 ", not on " + name);
    } else if (verb == "follow") {
        follow();
    } else if (verb == "close") {
        std::printf("driver: done\n");
        std::fflush(stdout);
        form1()->close();
    } else {
        fail("unknown step '" + step + "'");
    }
}

void runStep(int index)
{
    if (index >= steps.size()) {
        finished = true;
        return;
    }
    const QString step = steps.at(index).trimmed();
    if (step.startsWith("wait ")) {
        bool ok = false;
        const int milliseconds = step.section(' ', 1, 1).toInt(&ok);
        if (!ok)
            fail("bad wait '" + step + "'");
        QTimer::singleShot(milliseconds, Qt::PreciseTimer, [index] { runStep(index + 1); });
        return;
    }
    if (step == "ok" || step == "message") {
        answerMessageBox(index, 100, step == "ok");
        return;
    }
    // QTest turns the event loop after every key it sends. The step after a key therefore
    // waits a little, so that it cannot run in the middle of that key; it is still queued
    // first, for a key that opens a message box.
    const QString verb = step.section(' ', 0, 0);
    const bool keyboard = verb == "press" || verb == "text" || verb == "focus";
    if (keyboard)
        activeForm1(); // before the next step is queued: the wait for it turns the loop
    QTimer::singleShot(keyboard ? 20 : 0, [index] { runStep(index + 1); });
    perform(step);
}

void startDriver()
{
    const char* script = std::getenv("LANTERIX_DRIVER_SCRIPT");
    if (script == nullptr)
        return;
    steps = QString::fromUtf8(script).split(';', Qt::SkipEmptyParts);
    QTimer::singleShot(0, [] { runStep(0); });
    // A script stuck behind a box it did not expect fails fast instead of hanging the test.
    QTimer::singleShot(20'000, [] {
        if (!finished)
            fail("the script did not finish within 20 s");
    });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(startDriver)
