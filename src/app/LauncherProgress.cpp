#include "LauncherProgress.h"

#include <QDBusConnection>
#include <QDBusMessage>

LauncherProgress::LauncherProgress(const QString &desktopFileId, QObject *parent)
    : QObject(parent), m_appUri(QStringLiteral("application://%1.desktop").arg(desktopFileId))
{
}

void LauncherProgress::showCount(qint64 count)
{
    // progress-visible is sent as false every time, so the bar stays hidden even if another sender
    // turned it on.
    send({{QStringLiteral("count"), count},
          {QStringLiteral("count-visible"), true},
          {QStringLiteral("progress-visible"), false}});
}

void LauncherProgress::clear()
{
    send({{QStringLiteral("count-visible"), false}, {QStringLiteral("progress-visible"), false}});
}

void LauncherProgress::send(const QVariantMap &properties)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    // Any path of ours: listeners match the interface and the application's URI.
    QDBusMessage update = QDBusMessage::createSignal(QStringLiteral("/org/trellum/Trellum/LauncherEntry"),
                                                     QStringLiteral("com.canonical.Unity.LauncherEntry"),
                                                     QStringLiteral("Update"));
    update.setArguments({m_appUri, properties});
    bus.send(update);
}
