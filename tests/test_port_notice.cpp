// SPDX-License-Identifier: MIT
// Guards against a port notice that a screen reader does not speak: one not seen as a
// notification, or one given its new words while it still shows, which appears only once.
#include "port_notice.h"

#include <QAccessible>
#include <QEvent>
#include <QTest>
#include <QWidget>

#include <vector>

using lanterix::PortNotice;

namespace {

// The names the notice had each time it appeared: where Qt tells a screen reader that an object
// shows, which is what makes it speak a notification.
class Appearances final : public QObject
{
public:
    explicit Appearances(QWidget& watched) : m_watched(watched)
    {
        watched.installEventFilter(this);
    }

    std::vector<QString> names;

protected:
    bool eventFilter(QObject* object, QEvent* event) override
    {
        if (object == &m_watched && event->type() == QEvent::Show)
            names.push_back(m_watched.accessibleName());
        return false;
    }

private:
    QWidget& m_watched;
};

} // namespace

class PortNoticeTest : public QObject
{
    Q_OBJECT

private slots:
    void isANotificationToAScreenReader()
    {
        QWidget window;
        PortNotice notice(&window);
        window.show();
        notice.announce("Lanterix \u2014 COM1: line stuck, frames dropped");
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&notice);
        QVERIFY(face != nullptr);
        QCOMPARE(face->role(), QAccessible::Notification);
        QCOMPARE(face->text(QAccessible::Name),
                 QString("Lanterix \u2014 COM1: line stuck, frames dropped"));
    }

    void eachAnnouncementAppearsAnewWithItsWords()
    {
        QWidget window;
        PortNotice notice(&window);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        Appearances appearances(notice);
        notice.announce("Lanterix \u2014 COM1: adapter unplugged, waiting for it");
        notice.announce("Lanterix \u2014 COM1: adapter back, open again");
        const std::vector<QString> expected{
            "Lanterix \u2014 COM1: adapter unplugged, waiting for it",
            "Lanterix \u2014 COM1: adapter back, open again"};
        QCOMPARE(appearances.names, expected);
    }
};

QTEST_MAIN(PortNoticeTest)
#include "test_port_notice.moc"
