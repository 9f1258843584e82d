// SPDX-License-Identifier: MIT
// Guards against a window that freezes while the line holds a block, queues ticks behind it, or
// closes before the line has carried what it holds.
#include "command_frames.h"
#include "form1.h"
#include "form1_controls.h"
#include "line_thread.h"
#include "support/click.h"
#include "support/gated_port.h"
#include "support/recording_port.h"

#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using lanterix::Form1;
using lanterix::LineThread;
using lanterix::SerialLine;
using lanterix::test::CallLog;
using lanterix::test::click;
using lanterix::test::concat;
using lanterix::test::GatedPort;

namespace {

const CallLog loadCalls{"OPENCOM COM1:9600,N,8,1", "DTR 1", "TIMEINIT", "TIMEOUTS 300"};

// The calls of the first random block of a run.
CallLog firstRandomBlock()
{
    CallLog log;
    lanterix::test::RecordingPort port(log);
    lanterix::RandomSource random;
    lanterix::sendRandomBlock(port, random);
    return log;
}

// A line thread that says when someone starts waiting for it.
class WatchedLine final : public SerialLine
{
public:
    explicit WatchedLine(SerialLine& line) : m_line(line) {}

    std::int16_t OPENCOM(const std::string& settings) override { return m_line.OPENCOM(settings); }
    void CLOSECOM() override { m_line.CLOSECOM(); }
    void SENDBYTE(std::int16_t value) override { m_line.SENDBYTE(value); }
    void DTR(std::int16_t state) override { m_line.DTR(state); }
    void TIMEINIT() override { m_line.TIMEINIT(); }
    void TIMEOUTS(std::int16_t value) override { m_line.TIMEOUTS(value); }
    void afterCalls(std::function<void()> action) override { m_line.afterCalls(std::move(action)); }
    void waitForCalls() override
    {
        release();
        m_line.waitForCalls();
    }

    // Ends waitUntilWaitedFor, as if someone had started to wait.
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_waitedFor = true;
        m_changed.notify_all();
    }
    void waitUntilWaitedFor()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_waitedFor; });
    }

private:
    SerialLine& m_line;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_waitedFor = false;
};

// Loads and shows the window, switches random on and waits until the first block's first byte
// waits at the port's gate.
bool startRandomOnAHeldLine(Form1& form, GatedPort& port)
{
    form.load();
    form.show();
    if (!QTest::qWaitForWindowExposed(&form))
        return false;
    click(form, "Command7");
    return QTest::qWaitFor([&] { return port.isHeld(); }, 5000);
}

} // namespace

class Form1Line : public QObject
{
    Q_OBJECT

private slots:
    void eventLoopTurnsWhileTheLineHoldsABlockAndAClickGoesRightBehindIt()
    {
        GatedPort port;
        LineThread line(port);
        Form1 form(line);
        QVERIFY(startRandomOnAHeldLine(form, port));

        // Timer1 keeps falling due, so the loop keeps turning while the line holds the block.
        int ticks = 0;
        QObject context;
        connect(&form.timer1(), &QTimer::timeout, &context, [&] { ++ticks; });
        QTRY_VERIFY(ticks >= 5);
        QVERIFY(port.isHeld());
        click(form, "Lauflicht");
        click(form, "Command8");

        port.open();
        const CallLog expected = concat(concat(loadCalls, firstRandomBlock()),
                                        {"SENDBYTE 1", "SENDBYTE 9", "SENDBYTE 10"});
        QVERIFY(port.waitForEntries(expected.size()));
        // The word that the block left the line reaches the window before this one does: both
        // go from the line's thread into the window's queue, in this order.
        bool wordArrived = false;
        line.afterCalls([&] {
            QMetaObject::invokeMethod(
                &form, [&] { wordArrived = true; }, Qt::QueuedConnection);
        });
        QTRY_VERIFY(wordArrived);
        line.waitForCalls();
        QCOMPARE(port.log(), expected);
    }

    void closingWaitsForTheLineThenClosesThePortOnce()
    {
        GatedPort port;
        LineThread thread(port);
        WatchedLine line(thread);
        Form1 form(line);
        QVERIFY(startRandomOnAHeldLine(form, port));

        std::thread releaser([&] {
            line.waitUntilWaitedFor();
            port.open();
        });
        form.close();
        port.note("CLOSED");
        line.release(); // a window that did not wait must not hang the test
        releaser.join();
        thread.waitForCalls();
        const CallLog log = port.log();
        QCOMPARE(log, concat(concat(loadCalls, firstRandomBlock()), {"CLOSECOM", "CLOSED"}));
        QCOMPARE(std::count(log.begin(), log.end(), "CLOSECOM"), 1);
    }
};

QTEST_MAIN(Form1Line)
#include "test_form1_line.moc"
