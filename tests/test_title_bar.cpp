// SPDX-License-Identifier: MIT
// Guards against a title whose port and state a window manager cuts or ellipsizes in the title
// bar of the window at its design width: for each state, the title bar's text is read back from
// a screenshot and compared with the same title in the title bar of a window wide enough for any
// title, drawn by the same window manager with the same font.
//
// Run by tests/title_bar/under_window_manager.sh, which starts a virtual X server and the window
// manager with its default theme. No window here takes the focus, so every title bar is drawn
// alike where the window manager keeps to that. The text is what changes when the title does:
// each title bar is taken with the title, then with a blank one, then with the title again.
#include "form1.h"
#include "korvel.h"
#include "line_thread.h"
#include "serial_port.h"
#include "support/state_double.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <xcb/xcb.h>


#include <cstdlib>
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

// The window manager's frame around window: the ancestor that is a child of the root.
xcb_window_t frameOf(xcb_connection_t* connection, xcb_window_t window)
{
    for (;;) {
        xcb_query_tree_reply_t* tree =
            xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr);
        if (tree == nullptr)
            return XCB_WINDOW_NONE;
        const xcb_window_t parent = tree->parent;
        const xcb_window_t root = tree->root;
        std::free(tree);
        if (parent == root || parent == XCB_WINDOW_NONE)
            return window;
        window = parent;
    }
}

// The title bar as the window manager drew it: its frame's rows above the client area. Read
// from the frame itself, with what lies inside it, so that another window over it, or a
// screen that the server does not keep (a rootless one, as under weston), changes nothing.
QImage titleBar(const QWidget& window)
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr)
        return {};
    xcb_connection_t* connection = x11->connection();
    const auto client = static_cast<xcb_window_t>(window.winId());
    const xcb_window_t frame = frameOf(connection, client);
    if (frame == XCB_WINDOW_NONE || frame == client)
        return {}; // not framed, or not yet
    xcb_translate_coordinates_reply_t* offset = xcb_translate_coordinates_reply(
        connection, xcb_translate_coordinates(connection, client, frame, 0, 0), nullptr);
    xcb_get_geometry_reply_t* size =
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, frame), nullptr);
    QImage bar;
    if (offset != nullptr && size != nullptr && offset->dst_y > 0)
        bar = QGuiApplication::primaryScreen()
                  ->grabWindow(frame, 0, 0, size->width, offset->dst_y)
                  .toImage()
                  .convertToFormat(QImage::Format_RGB32);
    std::free(offset);
    std::free(size);
    return bar;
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

// Drawn at all: more than one colour in the title bar (its buttons, at least).
bool drawn(const QImage& bar)
{
    if (bar.isNull())
        return false;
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

public:
    // The window shown without the focus, its title bar taken blank and with its title: the text
    // is what differs.
    static bool readBack(QWidget& window, TitleText& read)
    {
        window.setWindowFlag(Qt::WindowDoesNotAcceptFocus);
        window.show();
        if (!QTest::qWaitForWindowExposed(&window))
            return false;
        const QString title = window.windowTitle();
        // A bar drawn in several steps (weston clears its frame to black at a new title, then
        // draws it piece by piece) is taken once it is drawn and two pictures in a row are
        // alike: where it differs from the picture before, or, where it has not changed within
        // a second (a half-drawn picture before it may have looked the same), as it is.
        const auto settled = [&window](QImage& bar, const QImage& before) {
            QImage last;
            const auto still = [&] {
                bar = titleBar(window);
                const bool same = drawn(bar) && bar == last;
                last = bar;
                return same;
            };
            return QTest::qWaitFor([&] { return still() && bar != before; }, 1000) ||
                   QTest::qWaitFor(still);
        };
        QImage titled;
        if (!settled(titled, QImage()))
            return false;
        // The pair of pictures, blank and titled, is taken until two turns in a row give the same
        // pair: a bar caught half drawn does not come back alike.
        QImage lastBlank;
        QImage lastTitled;
        for (int turn = 0; turn < 8; ++turn) {
            window.setWindowTitle(blankTitle);
            QImage blank;
            if (!settled(blank, titled))
                return false;
            window.setWindowTitle(title);
            if (!settled(titled, blank))
                return false;
            if (blank == lastBlank && titled == lastTitled && blank != titled &&
                blank.size() == titled.size()) {
                read = {titled, textBetween(titled, blank)};
                return true;
            }
            lastBlank = blank;
            lastTitled = titled;
        }
        return false;
    }

    // Where a failing row keeps its pictures: the build's test folder, beside the test's other
    // output.
    static QString keptAs()
    {
        return QDir::current().filePath(
            QString("lanterix-title-bar-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
    }

    // The states, each with its longest port number and outside text.
    static void rows()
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

    // The title bar of the panel's window in this row's state, and the same title, or only its
    // port and state, in a window wide enough for any title.
    struct Read
    {
        QString title;
        QString part;
        TitleText seen;
        TitleText meant;
    };

    static void readRow(bool wholeTitle, Read& read)
    {
        QFETCH(int, state);
        QFETCH(int, port);
        QFETCH(QString, path);
        QFETCH(QString, cause);

        KorvelLibrary library;
        QVERIFY(library.isLoaded());
        const auto raise = lanterix::test::stateDoubleRaise();
        QVERIFY2(raise != nullptr, "the library loaded is not the double of the state query");
        const KORVEL_PORTSTATE raised =
            record(state, port, path.toUtf8().constData(), cause.toUtf8().constData());
        raise(&raised);

        LineThread line(library);
        Form1 form(line, &library); // its title from the state at its start
        read.title = form.windowTitle();
        // The port and the state: the title without the program's name, wherever it stands.
        QString words = read.title;
        words.remove(QString::fromUtf8(" \u2014 ")).remove("Lanterix");
        read.part = wholeTitle || words.isEmpty() ? read.title : words;
        QVERIFY2(readBack(form, read.seen), "the window's title bar was never drawn");

        QWidget wide;
        wide.setWindowTitle(read.part);
        wide.resize(4 * form.width(), 40);
        QVERIFY2(readBack(wide, read.meant), "the wide window's title bar was never drawn");
        if (read.meant.text.right() >= read.meant.bar.width() - form.width()) {
            read.meant.bar.save(keptAs() + "-wide.png");
            QFAIL(qPrintable("the wide window cuts the title too, or its bar changed elsewhere "
                             "than in the title; see " +
                             keptAs() + "-wide.png"));
        }
        form.close();
    }

    // The part's text, from its first column, in both title bars, whole rows high.
    static void compare(const Read& read)
    {
        const int width = read.meant.text.width();
        const QImage seen =
            read.seen.bar.copy(read.seen.text.left(), 0, width, read.seen.bar.height());
        const QImage meant =
            read.meant.bar.copy(read.meant.text.left(), 0, width, read.meant.bar.height());
        if (seen == meant && read.seen.bar.height() == read.meant.bar.height())
            return;
        const QString kept = keptAs();
        read.seen.bar.save(kept + "-seen.png");
        read.meant.bar.save(kept + "-meant.png");
        QFAIL(qPrintable(QString("\"%1\" does not show \"%2\" whole in its title bar (%3 px of "
                                 "text there, %4 px meant); see %5-seen.png and %5-meant.png")
                             .arg(read.title, read.part)
                             .arg(read.seen.text.width())
                             .arg(width)
                             .arg(kept)));
    }

private slots:
    void initTestCase()
    {
        if (QGuiApplication::platformName() != "xcb")
            QSKIP(
                "needs an X server with a window manager: tests/title_bar/under_window_manager.sh");
    }

    // What the title shows first, the port and its state, is whole at the design width.
    void portAndStateShowWhole_data() { rows(); }
    void portAndStateShowWhole()
    {
        Read read;
        readRow(false, read);
        if (QTest::currentTestFailed())
            return;
        compare(read);
    }

    // Under openbox's default theme, the whole title, the program's name too.
    void wholeTitleShows_data() { rows(); }
    void wholeTitleShows()
    {
        Read read;
        readRow(true, read);
        if (QTest::currentTestFailed())
            return;
        compare(read);
    }
};

QTEST_MAIN(TitleBar)
#include "test_title_bar.moc"
