#pragma once
// What assistive technology is told: the events Qt's widgets send, as a test hears them
// through QAccessible's update handler, in place of a screen reader's bridge.
//
// Qt sends them only once the platform's accessibility is active, which an assistive
// technology asks for; QAccessible::setActive(true) tells Qt's observers but leaves the
// platform off. The offscreen platform keeps Qt's generic platform accessibility, so the
// test switches that on through Qt's platform API, as a bridge would.

#include <QAccessible>
#include <QList>
#include <QPointer>
#include <QString>
#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

struct HeardEvent {
    QAccessible::Event type;
    QPointer<QObject> object;
    QAccessible::Role role;
    QString name;
};

// Every event from the first call on; the name and role as they were when it was sent.
inline QList<HeardEvent> &heardEvents()
{
    static QList<HeardEvent> events;
    return events;
}

inline bool listenAsAssistiveTechnology()
{
    QAccessible::installUpdateHandler([](QAccessibleEvent *event) {
        QAccessibleInterface *iface = event->accessibleInterface();
        heardEvents().append({event->type(), event->object(), iface ? iface->role() : QAccessible::NoRole,
                              iface ? iface->text(QAccessible::Name) : QString()});
    });
    if (QGuiApplicationPrivate::platform_integration) {
        if (QPlatformAccessibility *platform = QGuiApplicationPrivate::platform_integration->accessibility())
            platform->setActive(true);
    }
    return QAccessible::isActive();
}
