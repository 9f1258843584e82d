// SPDX-License-Identifier: MIT
// Guards against a title or a screen reader that says the wrong words for a port's state, lags
// behind it, says a port that did not open twice (a notice, then the window's name as the focus
// comes back from the box), or changes at all on a library that has no state query.
#include "form1.h"
#include "form1_controls.h"
#include "korvel.h"
#include "line_thread.h"
#include "serial_port.h"
#include "support/state_double.h"
#include "support/click.h"

#include <QAccessible>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <poll.h>

#include <cstring>
#include <memory>

using lanterix::Form1;
using lanterix::KorvelLibrary;
using lanterix::LineThread;
using lanterix::test::click;

namespace {

// The zero timeout makes poll return at once, so this only samples the descriptor. A timeout (0)
// and an error (-1) both read as false.
bool readable(int descriptor)
{
    pollfd watched{descriptor, POLLIN, 0};
    return poll(&watched, 1, 0) == 1;
}

// Starts from a zeroed record and copies at most one byte less than each array holds, so the last
// byte stays zero and a longer path or cause is cut off but still terminated. The cut is made in
// bytes of UTF-8, not in characters.
KORVEL_PORTSTATE record(int state, int port, const QString& path, const QString& cause)
{
    KORVEL_PORTSTATE made{};
    made.state = state;
    made.port = port;
    std::strncpy(made.path, path.toUtf8().constData(), sizeof made.path - 1);
    std::strncpy(made.cause, cause.toUtf8().constData(), sizeof made.cause - 1);
    return made;
}

// Looks the widget up by object name on each call. The tests use the result without a null check,
// so the form must keep a widget of this name.
QWidget* notice(Form1& form)
{
    return form.findChild<QWidget*>("PortNotice");
}

} // namespace

class Form1PortTitle : public QObject
{
    Q_OBJECT

    enum When { BeforeShow, UnderBox, Shown };

private slots:
    // The words for each state are port_status's (tests/test_port_status.cpp); these rows are
    // the binding: a change with a new title, and one said though the title stays plain.
    void titleSaysEachState_data()
    {
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("name");   // the window's, for a screen reader
        QTest::addColumn<QString>("spoken"); // empty: nothing new is said

        const QString usb = "/dev/ttyUSB0";
        const QString dash = QString::fromUtf8("Lanterix \u2014 ");
        QTest::newRow("waiting for the adapter")
            << int(KORVEL_PORT_OPEN) << int(KORVEL_PORT_WAITING) << 1 << usb << QString()
            << QString::fromUtf8("COM1 unplugged, waiting \u2014 Lanterix")
            << dash + "COM1: adapter unplugged, waiting for it"
            << dash + "COM1: adapter unplugged, waiting for it";
        QTest::newRow("back") << int(KORVEL_PORT_WAITING) << int(KORVEL_PORT_BACK) << 1 << usb
                              << QString() << QString("Lanterix") << QString("Lanterix")
                              << dash + "COM1: adapter back, open again";
    }

    void titleSaysEachState()
    {
        QFETCH(int, before);
        QFETCH(int, state);
        QFETCH(int, port);
        QFETCH(QString, path);
        QFETCH(QString, cause);
        QFETCH(QString, title);
        QFETCH(QString, name);
        QFETCH(QString, spoken);

        KorvelLibrary library;
        QVERIFY(library.isLoaded());
        const auto raise = lanterix::test::stateDoubleRaise();
        QVERIFY2(raise != nullptr, "the library loaded is not the double of the state query");
        const int descriptor = library.stateDescriptor();
        QVERIFY(descriptor >= 0);

        LineThread line(library);
        Form1 form(line, &library);
        form.load();
        form.show();
        const KORVEL_PORTSTATE first = record(before, 1, "/dev/ttyUSB0", "");
        raise(&first);
        QTRY_VERIFY(!readable(descriptor)); // the window has fetched it
        const QString said = notice(form)->accessibleName();

        const KORVEL_PORTSTATE next = record(state, port, path, cause);
        raise(&next);
        QTRY_VERIFY_WITH_TIMEOUT(!readable(descriptor), 100);
        QCOMPARE(form.windowTitle(), title);
        QCOMPARE(QAccessible::queryAccessibleInterface(&form)->text(QAccessible::Name), name);
        QCOMPARE(notice(form)->accessibleName(), spoken.isEmpty() ? said : spoken);
        if (!spoken.isEmpty())
            QVERIFY(notice(form)->isVisible());
        form.close();
    }

    // A port that does not open comes with a box; the focus then comes to the window, or back to
    // it, and a screen reader says the window's name: a notice as well would say it twice.
    void notOpenIsSaidOnce_data()
    {
        QTest::addColumn<int>("when");
        QTest::addColumn<bool>("noticed");
        QTest::newRow("at the start, before the window shows") << int(BeforeShow) << false;
        QTest::newRow("while a box of ours is up") << int(UnderBox) << false;
        QTest::newRow("with the window shown and no box") << int(Shown) << true;
    }

    void notOpenIsSaidOnce()
    {
        QFETCH(int, when);
        QFETCH(bool, noticed);

        KorvelLibrary library;
        QVERIFY(library.isLoaded());
        const auto raise = lanterix::test::stateDoubleRaise();
        QVERIFY2(raise != nullptr, "the library loaded is not the double of the state query");
        const int descriptor = library.stateDescriptor();
        QVERIFY(descriptor >= 0);
        const KORVEL_PORTSTATE open = record(KORVEL_PORT_OPEN, 1, "/dev/ttyUSB0", "");
        raise(&open);

        LineThread line(library);
        Form1 form(line, &library);
        form.load();
        const KORVEL_PORTSTATE notOpen =
            record(KORVEL_PORT_NOT_OPEN, 2, "/dev/ttyUSB1", "no such device");
        if (when == BeforeShow) {
            raise(&notOpen);
            QTRY_VERIFY(!readable(descriptor));
        }
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        if (when == UnderBox) {
            QMessageBox box(QMessageBox::NoIcon, "Lanterix", "COM Interface Error", QMessageBox::Ok,
                            &form);
            QTimer watch;
            bool raised = false;
            connect(&watch, &QTimer::timeout, &box, [&] {
                if (QApplication::activeModalWidget() != &box)
                    return;
                if (!raised) {
                    raise(&notOpen);
                    raised = true;
                } else if (!readable(descriptor)) {
                    box.done(QMessageBox::Ok); // the window has fetched the state under the box
                }
            });
            watch.start(5);
            box.exec();
        } else if (when == Shown) {
            raise(&notOpen);
        }
        QTRY_VERIFY(!readable(descriptor));
        QCoreApplication::processEvents();

        const QString name = QString::fromUtf8("Lanterix \u2014 COM2: not open (no such device)");
        QCOMPARE(form.windowTitle(), QString::fromUtf8("COM2 not open \u2014 Lanterix"));
        QCOMPARE(QAccessible::queryAccessibleInterface(&form)->text(QAccessible::Name), name);
        QCOMPARE(notice(form)->isVisible(), noticed);
        if (noticed)
            QCOMPARE(notice(form)->accessibleName(), name);
        form.close();
    }

    void titleNeverChangesWithoutTheQuery()
    {
        KorvelLibrary library;
        QVERIFY(library.isLoaded());
        QCOMPARE(library.stateDescriptor(), -1);
        LineThread line(library);
        Form1 form(line, &library);
        QSignalSpy titles(&form, &QWidget::windowTitleChanged);
        int boxes = 0;
        QTimer boxWatch;
        connect(&boxWatch, &QTimer::timeout, &form, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                ++boxes;
                box->button(QMessageBox::Ok)->click();
            }
        });
        boxWatch.start(10);

        form.load();
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        int ticks = 0;
        connect(&form.timer1(), &QTimer::timeout, &form, [&] { ++ticks; });
        click(form, "Command7");
        QTRY_VERIFY(ticks >= 3);
        click(form, "CommandCOM2");
        click(form, "CommandCOM4");
        click(form, "CommandCOM1");
        click(form, "Command8");
        line.waitForCalls();
        QCoreApplication::processEvents();

        QCOMPARE(boxes, 0);
        QCOMPARE(titles.count(), 0);
        QCOMPARE(form.windowTitle(), QString("Lanterix"));
        // Nothing about the port: the last thing said is the press of random off.
        QCOMPARE(notice(form)->accessibleName(), QString("random pattern stopped"));
        form.close();
    }
};

QTEST_MAIN(Form1PortTitle)
#include "test_form1_port_title.moc"
