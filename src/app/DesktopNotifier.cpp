/*
 * Shows desktop notifications and reports clicks on them. notify() sends an asynchronous Notify
 * call to the session bus and passes m_shown as the id to replace. The reply's id becomes both
 * m_shown and m_latest. The first notify() also calls listen(), which subscribes once to the
 * service's ActionInvoked and NotificationClosed signals. actionInvoked() emits activated() only
 * for a "default" click on m_latest. notificationClosed() resets m_shown to 0, so the next
 * notification is new instead of replacing a closed one.
 */
#include "DesktopNotifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace {

const QString Service = QStringLiteral("org.freedesktop.Notifications");
const QString Path = QStringLiteral("/org/freedesktop/Notifications");

} // namespace

DesktopNotifier::DesktopNotifier(const QString &appName, const QString &desktopEntry, QObject *parent)
    : QObject(parent), m_appName(appName), m_desktopEntry(desktopEntry)
{
}

void DesktopNotifier::notify(const QString &summary, const QString &body)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    listen();
    QDBusMessage call = QDBusMessage::createMethodCall(Service, Path, Service, QStringLiteral("Notify"));
    // "default" is the action of a click on the notification itself.
    const QStringList actions{QStringLiteral("default"), QStringLiteral("Show Trellum")};
    const QVariantMap hints{{QStringLiteral("desktop-entry"), m_desktopEntry}};
    // The freedesktop Notify arguments in order: app name, id to replace (0 for a new one), icon,
    // summary, body, actions, hints and timeout. A timeout of -1 leaves the length to the server.
    call.setArguments({m_appName, m_shown, m_desktopEntry, summary, body, actions, hints, -1});
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    // The watcher deletes itself once finished. An error reply leaves both ids as they were.
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        const QDBusPendingReply<uint> reply = *w;
        if (!reply.isError())
            m_shown = m_latest = reply.value();
    });
}

void DesktopNotifier::listen()
{
    if (m_listening)
        return;
    m_listening = true;
    // From any sender: naming the service would make Qt look its owner up with a blocking
    // call. The ids tell ours apart.
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.connect(QString(), Path, Service, QStringLiteral("ActionInvoked"), this,
                SLOT(actionInvoked(uint, QString)));
    bus.connect(QString(), Path, Service, QStringLiteral("NotificationClosed"), this,
                SLOT(notificationClosed(uint, uint)));
}

void DesktopNotifier::actionInvoked(uint id, const QString &action)
{
    // Both ids are 0 until a first reply arrives, so the check on 0 keeps a signal with id 0 from
    // matching that state.
    if (id != 0 && id == m_latest && action == QLatin1String("default"))
        emit activated();
}

void DesktopNotifier::notificationClosed(uint id, uint)
{
    if (id == m_shown)
        m_shown = 0;
}
