/*
 * Takes the sleep and idle inhibits on hold() and gives them back on release() or destruction.
 * hold() sends two asynchronous Inhibit calls: one to the login manager on the system bus, whose
 * reply is a file descriptor, and one to the screen saver on the session bus, whose reply is a
 * cookie. Each reply reaches lockReplied or cookieReplied tagged with the hold it answers. A reply
 * to a hold that was released, or replaced by a later hold, is not kept.
 */
#include "SleepInhibitor.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace {

const QString LoginService = QStringLiteral("org.freedesktop.login1");
const QString LoginPath = QStringLiteral("/org/freedesktop/login1");
const QString LoginManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString ScreenSaverService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString ScreenSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");

} // namespace

SleepInhibitor::SleepInhibitor(const QString &who, QObject *parent) : QObject(parent), m_who(who) {}

SleepInhibitor::~SleepInhibitor()
{
    release();
}

void SleepInhibitor::hold(const QString &why)
{
    if (m_held)
        return;
    m_held = true;
    // Each hold gets its own number. For example, after hold (1), release, hold (2), a late reply
    // tagged 1 fails hold != m_hold and is discarded.
    const quint64 hold = ++m_hold;

    QDBusConnection system = QDBusConnection::systemBus();
    // The lock comes back as a descriptor, so it is only asked for where the bus can pass one.
    if (system.isConnected() && (system.connectionCapabilities() & QDBusConnection::UnixFileDescriptorPassing)) {
        QDBusMessage call = QDBusMessage::createMethodCall(LoginService, LoginPath, LoginManager,
                                                           QStringLiteral("Inhibit"));
        // The login manager's Inhibit takes what, who, why and mode: sleep and idle are blocked
        // outright, not merely delayed.
        call.setArguments({QStringLiteral("sleep:idle"), m_who, why, QStringLiteral("block")});
        auto *watcher = new QDBusPendingCallWatcher(system.asyncCall(call), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
                [this, hold](QDBusPendingCallWatcher *w) { lockReplied(w, hold); });
    }
    QDBusConnection session = QDBusConnection::sessionBus();
    if (session.isConnected()) {
        QDBusMessage call = QDBusMessage::createMethodCall(ScreenSaverService, ScreenSaverPath, ScreenSaverService,
                                                           QStringLiteral("Inhibit"));
        call.setArguments({m_who, why});
        auto *watcher = new QDBusPendingCallWatcher(session.asyncCall(call), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
                [this, hold](QDBusPendingCallWatcher *w) { cookieReplied(w, hold); });
    }
}

void SleepInhibitor::release()
{
    if (!m_held)
        return;
    m_held = false;
    m_lock = QDBusUnixFileDescriptor(); // its last copy: the descriptor is closed
    if (m_hasCookie) {
        m_hasCookie = false;
        giveBackCookie(m_cookie);
    }
}

void SleepInhibitor::lockReplied(QDBusPendingCallWatcher *call, quint64 hold)
{
    call->deleteLater(); // the reply keeps a copy of the descriptor until then
    const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *call;
    // A reply that comes after its hold was released is dropped with the watcher: closed.
    if (reply.isError() || !m_held || hold != m_hold)
        return;
    m_lock = reply.value();
}

void SleepInhibitor::cookieReplied(QDBusPendingCallWatcher *call, quint64 hold)
{
    call->deleteLater();
    const QDBusPendingReply<uint> reply = *call;
    if (reply.isError())
        return;
    // A cookie for a released hold is given back at once; left alone, its inhibit would last as
    // long as the program stays on the bus.
    if (!m_held || hold != m_hold) {
        giveBackCookie(reply.value());
        return;
    }
    m_cookie = reply.value();
    m_hasCookie = true;
}

void SleepInhibitor::giveBackCookie(uint cookie)
{
    QDBusMessage call = QDBusMessage::createMethodCall(ScreenSaverService, ScreenSaverPath, ScreenSaverService,
                                                       QStringLiteral("UnInhibit"));
    call.setArguments({cookie});
    // Fire and forget: no reply is watched, and a failure leaves nothing to undo here.
    QDBusConnection::sessionBus().asyncCall(call);
}
