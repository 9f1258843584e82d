// SPDX-License-Identifier: MIT
// Guards against a title whose port and state a window manager cuts or ellipsizes in the title
// bar of the window at its design width: for each state, the title bar's text is read back from
// a screenshot and compared with the same title in the title bar of a window wide enough for any
// title, drawn by the same window manager with the same font.
//
// Run by tests/title_bar/under_window_manager.sh, which starts a virtual X server and the window
// manager with its default theme. No window here takes the focus, so every title bar is drawn
// alike (inactive) and nothing repaints behind the test's back. The text is what changes when
// the title does: each title bar is taken with the title, then with a blank one.
#include "form1.h"
#include "korvel.h"
#include "line_thread.h"
#include "serial_port.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <dlfcn.h>

#include <cstring>

using lanterix::Form1;
using lanterix::KorvelLibrary;
using lanterix::LineThread;

namespace {

KORVEL_PORTSTATE record(int state, int port, const char* path, const char* cause)
{
    KORVEL_PORTSTATE made{};
    made.state = state;
    made.port = port;
    std::strncpy(made.path, path, sizeof made.path - 1);
    std::strncpy(made.cause, cause, sizeof made.cause - 1);
    return made;
}

// The title bar as on the screen: the frame's rows above the client area.
QImage titleBar(const QWidget& window)
{
    const QRect frame = window.frameGeometry();
    const int height = window.geometry().top() - frame.top();
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, frame.left(), frame.top(), frame.width(), height)
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

// Where two pictures of one title bar differ: the title's text.
QRect textBetween(const QImage& titled, const QImage& blank)
{
    QRect text;
    for (int y = 0; y < titled.height(); ++y)
        for (int x = 0; x < titled.width(); ++x)
            if (titled.pixel(x, y) != blank.pixel(x, y))
                text |= QRect(x, y, 1, 1);
    return text;
}

bool framed(const QWidget& window)
{
    return window.frameGeometry().top() < window.geometry().top();
}

// Drawn at all: more than one colour in the title bar (its buttons, at least).
bool drawn(const QImage& bar)
{
    for (int y = 0; y < bar.height(); ++y)
        for (int x = 0; x < bar.width(); ++x)
            if (bar.pixel(x, y) != bar.pixel(0, 0))
                return true;
    return false;
}

constexpr char blankTitle[] = " ";

struct TitleText
{
    QImage bar;
    QRect text;
};

} // namespace

class TitleBar : public QObject
{
    Q_OBJECT

    // The window shown without the focus, its title bar taken with its title and then blank.
    static bool readBack(QWidget& window, TitleText& read)
    {
        window.setWindowFlag(Qt::WindowDoesNotAcceptFocus);
        window.show();
        if (!QTest::qWaitForWindowExposed(&window))
            return false;
        QImage titled;
        if (!QTest::qWaitFor([&] { return framed(window) && drawn(titled = titleBar(window)); }))
            return false;
        const QString title = window.windowTitle();
        window.setWindowTitle(blankTitle);
        QImage blank;
        if (!QTest::qWaitFor([&] { return (blank = titleBar(window)) != titled; }))
            return false;
        window.setWindowTitle(title);
        read = {titled, textBetween(titled, blank)};
        return true;
    }

private slots:
    void initTestCase()
    {
        if (QGuiApplication::platformName() != "xcb")
            QSKIP("needs an X server with a window manager: tests/title_bar/under_window_manager.sh");
    }

    void stateShowsWholeAtTheDesignWidth_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("cause");

        const QString link = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10ABCDE-if00-port0";
        QTest::newRow("open") << int(KORVEL_PORT_OPEN) << 1 << link << QString();
        QTest::newRow("not open, a long cause")
            << int(KORVEL_PORT_NOT_OPEN) << 4 << link
            << "busy, held by " + QString(200, 'x') + " (pid 812)";
        QTest::newRow("not open, no port named")
            << int(KORVEL_PORT_NOT_OPEN) << 0 << QString() << QString("settings not understood");
        QTest::newRow("waiting") << int(KORVEL_PORT_WAITING) << 4 << link << QString();
        QTest::newRow("gone") << int(KORVEL_PORT_GONE) << 4 << QString("/dev/pts/7") << QString();
        QTest::newRow("another adapter") << int(KORVEL_PORT_STRANGER) << 4 << link << QString();
        QTest::newRow("stuck") << int(KORVEL_PORT_STUCK) << 4 << link << QString();
    }

    void stateShowsWholeAtTheDesignWidth()
    {
        QFETCH(int, state);
        QFETCH(int, port);
        QFETCH(QString, path);
        QFETCH(QString, cause);

        KorvelLibrary library;
        QVERIFY(library.isLoaded());
        using Raise = void (*)(const KORVEL_PORTSTATE*);
        void* handle = dlopen(KorvelLibrary::libraryFile(), RTLD_NOW | RTLD_NOLOAD);
        QVERIFY2(handle != nullptr, "the double is not the library loaded");
        const auto raise = reinterpret_cast<Raise>(dlsym(handle, "DOUBLE_RAISE"));
        dlclose(handle);
        QVERIFY2(raise != nullptr, "the library loaded is not the double of the state query");
        const KORVEL_PORTSTATE raised = record(state, port, path.toUtf8().constData(),
                                               cause.toUtf8().constData());
        raise(&raised);

        LineThread line(library);
        Form1 form(line, &library); // its title from the state at its start
        const QString title = form.windowTitle();
        TitleText narrow;
        QVERIFY2(readBack(form, narrow), "the window's title bar was never drawn");

        QWidget wide;
        wide.setWindowTitle(title);
        wide.resize(4 * form.width(), 40);
        TitleText whole;
        QVERIFY2(readBack(wide, whole), "the wide window's title bar was never drawn");
        QVERIFY2(whole.text.right() < whole.bar.width() - form.width(),
                 "the wide window cuts the title too");

        const QImage seen = narrow.bar.copy(narrow.text);
        const QImage meant = whole.bar.copy(whole.text);
        if (seen != meant) {
            // Kept in the build's test folder, beside the test's other output.
            const QString kept = QDir::current().filePath(
                QString("lanterix-title-bar-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
            narrow.bar.save(kept + "-seen.png");
            whole.bar.save(kept + "-whole.png");
            QFAIL(qPrintable(QString("\"%1\" is not whole in the title bar: %2 px of its %3 px "
                                     "shown; see %4-seen.png and %4-whole.png")
                                 .arg(title)
                                 .arg(narrow.text.width())
                                 .arg(whole.text.width())
                                 .arg(kept)));
        }
        form.close();
    }
};

QTEST_MAIN(TitleBar)
#include "test_title_bar.moc"
