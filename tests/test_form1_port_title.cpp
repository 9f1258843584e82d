// SPDX-License-Identifier: MIT
// Guards against a title or a screen reader that says the wrong words for a port's state, lags
// behind it, or changes at all on a library that has no state query.
#include "form1.h"
#include "form1_controls.h"
#include "korvel.h"
#include "line_thread.h"
#include "serial_port.h"
#include "support/click.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <dlfcn.h>
#include <poll.h>

#include <cstring>
#include <memory>

using lanterix::Form1;
using lanterix::KorvelLibrary;
using lanterix::LineThread;
using lanterix::test::click;

namespace {

bool readable(int descriptor)
{
    pollfd watched{descriptor, POLLIN, 0};
    return poll(&watched, 1, 0) == 1;
}

KORVEL_PORTSTATE record(int state, int port, const QString& path, const QString& cause)
{
    KORVEL_PORTSTATE made{};
    made.state = state;
    made.port = port;
    std::strncpy(made.path, path.toUtf8().constData(), sizeof made.path - 1);
    std::strncpy(made.cause, cause.toUtf8().constData(), sizeof made.cause - 1);
    return made;
}

QWidget* notice(Form1& form)
{
    return form.findChild<QWidget*>("PortNotice");
}

} // namespace

class Form1PortTitle : public QObject
{
    Q_OBJECT

private slots:
    void titleSaysEachState_data()
    {
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("spoken"); // empty: nothing new is said

        const QString usb = "/dev/ttyUSB0";
        const QString dash = QString::fromUtf8("Lanterix \u2014 ");
        QTest::newRow("open and moving") << int(KORVEL_PORT_OPEN) << int(KORVEL_PORT_OPEN) << 1
                                         << usb << QString() << QString("Lanterix") << QString();
        QTest::newRow("not open") << int(KORVEL_PORT_OPEN) << int(KORVEL_PORT_NOT_OPEN) << 1 << usb
                                  << QString("no such device")
                                  << dash + "COM1: not open (no such device)"
                                  << dash + "COM1: not open (no such device)";
        QTest::newRow("waiting for the adapter")
            << int(KORVEL_PORT_OPEN) << int(KORVEL_PORT_WAITING) << 1 << usb << QString()
            << dash + "COM1: adapter unplugged, waiting for it"
            << dash + "COM1: adapter unplugged, waiting for it";
        QTest::newRow("gone without an identity")
            << int(KORVEL_PORT_OPEN) << int(KORVEL_PORT_GONE) << 1 << QString("/dev/pts/7")
            << QString() << dash + "COM1: unplugged; press a port button"
            << dash + "COM1: unplugged; press a port button";
        QTest::newRow("another device at the path")
            << int(KORVEL_PORT_WAITING) << int(KORVEL_PORT_STRANGER) << 1 << usb << QString()
            << dash + "COM1: another adapter at /dev/ttyUSB0, not used"
            << dash + "COM1: another adapter at /dev/ttyUSB0, not used";
        QTest::newRow("stuck") << int(KORVEL_PORT_OPEN) << int(KORVEL_PORT_STUCK) << 1 << usb
                               << QString() << dash + "COM1: line stuck, frames dropped"
                               << dash + "COM1: line stuck, frames dropped";
        QTest::newRow("back") << int(KORVEL_PORT_WAITING) << int(KORVEL_PORT_BACK) << 1 << usb
                              << QString() << QString("Lanterix")
                              << dash + "COM1: adapter back, open again";
        QTest::newRow("moving again")
            << int(KORVEL_PORT_STUCK) << int(KORVEL_PORT_OPEN) << 1 << usb << QString()
            << QString("Lanterix") << dash + "COM1: line moving again";
        QTest::newRow("closed") << int(KORVEL_PORT_WAITING) << int(KORVEL_PORT_CLOSED) << 0
                                << QString() << QString() << QString("Lanterix") << QString();
        QTest::newRow("a state this panel does not know")
            << int(KORVEL_PORT_WAITING) << 99 << 1 << usb << QString() << QString("Lanterix")
            << QString();
        QTest::newRow("another port")
            << int(KORVEL_PORT_OPEN) << int(KORVEL_PORT_NOT_OPEN) << 3 << QString("/dev/ttyS2")
            << QString("no UART") << dash + "COM3: not open (no UART)"
            << dash + "COM3: not open (no UART)";
    }

    void titleSaysEachState()
    {
        QFETCH(int, before);
        QFETCH(int, state);
        QFETCH(int, port);
        QFETCH(QString, path);
        QFETCH(QString, cause);
        QFETCH(QString, title);
        QFETCH(QString, spoken);

        KorvelLibrary library;
        QVERIFY(library.isLoaded());
        using Raise = void (*)(const KORVEL_PORTSTATE*);
        void* handle = dlopen(KorvelLibrary::libraryFile(), RTLD_NOW | RTLD_NOLOAD);
        QVERIFY2(handle != nullptr, "the double is not the library loaded");
        const auto raise = reinterpret_cast<Raise>(dlsym(handle, "DOUBLE_RAISE"));
        dlclose(handle);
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
        QCOMPARE(notice(form)->accessibleName(), spoken.isEmpty() ? said : spoken);
        if (!spoken.isEmpty())
            QVERIFY(notice(form)->isVisible());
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
        QVERIFY(!notice(form)->isVisible());
        form.close();
    }
};

QTEST_MAIN(Form1PortTitle)
#include "test_form1_port_title.moc"
