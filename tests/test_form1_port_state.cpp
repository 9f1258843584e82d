// SPDX-License-Identifier: MIT
// Guards against a window whose title misses what the real library's port does: a hang-up, a
// port button onto a new terminal, a stuck line and its recovery, a port missing at start, an
// adapter unplugged and plugged in again.
#include "form1.h"
#include "form1_controls.h"
#include "line_thread.h"
#include "serial_port.h"
#include "support/click.h"
#include "support/pseudo_terminal.h"
#ifdef LANTERIX_UMOCKDEV
#include "support/fake_usb_adapter.h"
#include "support/umockdev_preload.h"
#endif

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

using lanterix::Form1;
using lanterix::KorvelLibrary;
using lanterix::LineThread;
using lanterix::test::click;
using lanterix::test::PseudoTerminal;

namespace {

// Spoken texts put the program first and the port's state after it, the reverse of the order that
// titled() builds.
const QString dash = QString::fromUtf8("Lanterix \u2014 ");

// The title of a port in trouble: what it shows, then the program.
QString titled(const char* words)
{
    // titled("COM1 gone, press a port") gives those words, a dash, then Lanterix.
    return QString::fromUtf8(words) + QString::fromUtf8(" \u2014 Lanterix");
}

// The panel as main() makes it, on the real library.
struct Panel
{
    // The form gets the library twice: through the line thread for its port calls, and directly
    // for the port state that its title shows.
    Panel() : line(library), form(line, &library) {}
    ~Panel()
    {
        // Closed while the line and the library still exist, since closing makes the form's last
        // call on the line. The variables are cleared because they belong to the process and would
        // otherwise send the next test to this test's terminal.
        form.close();
        unsetenv("KORVEL_COM1");
        unsetenv("KORVEL_COM2");
    }

    bool start()
    {
        // Load opens COM1, so the KORVEL variables have to be set before start(). The result says
        // whether the library loaded and offers a state descriptor; a port that failed to open
        // still gives true.
        form.load();
        form.show();
        return library.isLoaded() && library.stateDescriptor() >= 0;
    }

    // The order matters: the form uses the line and the line uses the library, so destruction has
    // to run from the form back to the library.
    KorvelLibrary library;
    LineThread line;
    Form1 form;
};

} // namespace

// Port changes reach the window through the event loop, so a title that follows one is polled with
// QTRY_COMPARE, while a title expected to be there already is compared at once.
class Form1PortState : public QObject
{
    Q_OBJECT

private slots:
    void hangUpGivesTheGoneTitle()
    {
        PseudoTerminal terminal;
        setenv("KORVEL_COM1", terminal.slavePath().c_str(), 1);
        Panel panel;
        QVERIFY(panel.start());
        QCOMPARE(panel.form.windowTitle(), QString("Lanterix"));
        // Closing the master side is a hang-up for whoever has the slave side open.
        terminal.closeMaster();
        QTRY_COMPARE(panel.form.windowTitle(), titled("COM1 gone, press a port"));
    }

    void portButtonOntoANewTerminalGivesLanterixAgain()
    {
        PseudoTerminal first;
        PseudoTerminal second;
        setenv("KORVEL_COM1", first.slavePath().c_str(), 1);
        setenv("KORVEL_COM2", second.slavePath().c_str(), 1);
        Panel panel;
        QVERIFY(panel.start());
        first.closeMaster();
        QTRY_COMPARE(panel.form.windowTitle(), titled("COM1 gone, press a port"));
        // COM2 leads to the second terminal, which is still alive, so the title has to drop the
        // trouble of COM1.
        click(panel.form, "CommandCOM2");
        QTRY_COMPARE(panel.form.windowTitle(), QString("Lanterix"));
    }

    void portButtonOntoAMissingPortKeepsTheBoxAsItWas()
    {
        PseudoTerminal first;
        setenv("KORVEL_COM1", first.slavePath().c_str(), 1);
        setenv("KORVEL_COM3", "/dev/lanterix-no-such-port", 1);
        Panel panel;
        QVERIFY(panel.start());
        first.closeMaster();
        QTRY_COMPARE(panel.form.windowTitle(), titled("COM1 gone, press a port"));
        QString boxTitle;
        // Queued before the click because the click does not return until the box is answered; the
        // timer fires inside the box's own event loop.
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            QVERIFY2(box != nullptr, "no modal message box is up");
            boxTitle = box->windowTitle();
            box->button(QMessageBox::Ok)->click();
        });
        click(panel.form, "CommandCOM3");
        // Cleared here because the panel's destructor handles COM1 and COM2 alone.
        unsetenv("KORVEL_COM3");
        QCOMPARE(boxTitle, QString("Lanterix"));
        // The title names the port just asked for, no longer the COM1 that was lost before it.
        QTRY_COMPARE(panel.form.windowTitle(), titled("COM3 not open"));
    }

    void stuckLineUnderRandomGivesTheStuckTitleUntilItMoves()
    {
        PseudoTerminal terminal;
        setenv("KORVEL_COM1", terminal.slavePath().c_str(), 1);
        Panel panel;
        QVERIFY(panel.start());
        QVERIFY(QTest::qWaitForWindowExposed(&panel.form));
        click(panel.form, "Command7");
        std::size_t arrived = 0;
        // Each try drains what has arrived and adds it up outside the macro, so a block that comes
        // in pieces still counts. 24 bytes are one whole block.
        QTRY_VERIFY((arrived += terminal.drain()) >= 24); // random runs on the line
        // Flow control held on the terminal's side: the line takes nothing more.
        QCOMPARE(tcflow(terminal.slave(), TCOOFF), 0);
        QTRY_COMPARE(panel.form.windowTitle(), titled("COM1 line stuck"));
        // Output flows again and the title has to recover by itself, with no port button pressed.
        QCOMPARE(tcflow(terminal.slave(), TCOON), 0);
        QTRY_COMPARE(panel.form.windowTitle(), QString("Lanterix"));
        click(panel.form, "Command8");
    }

    void missingCom1AtStartGivesTheNotOpenTitleAfterTheBox()
    {
        setenv("KORVEL_COM1", "/dev/lanterix-no-such-port", 1);
        Panel panel;
        QString boxText;
        QString boxTitle;
        QString titleDuringTheBox;
        // Set up before start(), since the box comes up inside load() and holds it until OK is
        // pressed.
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            QVERIFY2(box != nullptr, "no modal message box is up");
            boxText = box->text();
            boxTitle = box->windowTitle();
            box->button(QMessageBox::Ok)->click();
        });
        QVERIFY(panel.start());
        // The text starts empty, so this also shows that a box really came up.
        QCOMPARE(boxText, QString("COM Interface Error"));
        QCOMPARE(boxTitle, QString("Lanterix"));
        QTRY_COMPARE(panel.form.windowTitle(), titled("COM1 not open"));
    }

#ifdef LANTERIX_UMOCKDEV
    void unplugGivesTheWaitingTitleAndReplugLanterix()
    {
        lanterix::test::FakeUsbAdapter adapter;
        if (!adapter.ready())
            QSKIP("no umockdev test bed");
        // Both plugs use this one identity, so the second is the same adapter coming back and not
        // a new one.
        const lanterix::test::UsbIdentity identity{"A10ABCDE", "1-2"};
        QVERIFY(adapter.plug(identity));
        setenv("KORVEL_COM1", "/dev/ttyUSB0", 1);
        Panel panel;
        QVERIFY(panel.start());
        QCOMPARE(panel.form.windowTitle(), QString("Lanterix"));
        adapter.unplug();
        QTRY_COMPARE(panel.form.windowTitle(), titled("COM1 unplugged, waiting"));
        QVERIFY(adapter.plug(identity));
        QTRY_COMPARE(panel.form.windowTitle(), QString("Lanterix"));
        // The title is plain again by now, so the notice is what still tells that the adapter
        // returned.
        QCOMPARE(panel.form.findChild<QWidget*>("PortNotice")->accessibleName(),
                 dash + "COM1: adapter back, open again");
    }
#endif
};

#ifdef LANTERIX_UMOCKDEV
int main(int argc, char** argv)
{
    // This step has to run before the application object exists, and QTEST_MAIN leaves no place
    // for that, hence a main() of its own.
    lanterix::test::runUnderUmockdev(argv, UMOCKDEV_LEAKS);
    QApplication application(argc, argv);
    Form1PortState tests;
    return QTest::qExec(&tests, argc, argv);
}
#else
QTEST_MAIN(Form1PortState)
#endif
#include "test_form1_port_state.moc"
