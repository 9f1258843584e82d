// SPDX-License-Identifier: MIT
#include "port_notice.h"

#include <QAccessible>
#include <QAccessibleWidget>

namespace lanterix {

namespace {

// Gives the accessibility layer a Notification interface for a PortNotice, recognised by class
// name; null for other objects leaves them to Qt's other factories. The constructor installs this
// function, and announce() relies on the role when it shows the widget anew.
QAccessibleInterface* noticeInterface(const QString& className, QObject* object)
{
    if (className == QLatin1String(PortNotice::staticMetaObject.className()) &&
        object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Notification);
    return nullptr;
}

} // namespace

PortNotice::PortNotice(QWidget* parent) : QWidget(parent)
{
    // Factories belong to the whole process, so the static installs this one once, however many
    // notices are made.
    static const bool installed = [] {
        QAccessible::installFactory(noticeInterface);
        return true;
    }();
    (void)installed;
    setObjectName("PortNotice");
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setGeometry(0, 0, 0, 0);
    hide();
}

void PortNotice::announce(const QString& words)
{
    // show() does nothing on a widget already shown, so a second announcement needs this first.
    hide();
    setAccessibleName(words);
    show();
}

} // namespace lanterix
