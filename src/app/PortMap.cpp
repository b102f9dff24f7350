/*
 * Keeps the COM-port-to-device map in the user's native settings store, with one key per port for
 * the path and one for the tower kind. Each call opens a fresh store and every write syncs at
 * once, so a link opened right after a change reads the new value.
 */
#include "PortMap.h"

#include <QSettings>

namespace {

QSettings store()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Trellum"),
                     QStringLiteral("Trellum"));
}

// key(2) gives "Ports/COM2" and key(2, "Tower") gives "Ports/COM2Tower", so both values of a port
// sit in the same section.
QString key(int port, const char *suffix = "")
{
    return QStringLiteral("Ports/") + PortMap::portName(port) + QLatin1String(suffix);
}

} // namespace

QString PortMap::portName(int port)
{
    return QStringLiteral("COM%1").arg(port);
}

QString PortMap::defaultDevicePath(int port)
{
#ifdef Q_OS_WIN
    return portName(port);
#else
    // Ports count from 1 and these devices from 0: port 1 is /dev/ttyS0.
    return QStringLiteral("/dev/ttyS%1").arg(port - 1);
#endif
}

QString PortMap::devicePath(int port)
{
    const QString path = store().value(key(port), defaultDevicePath(port)).toString().trimmed();
    // A stored path that is blank after trimming counts as none.
    return path.isEmpty() ? defaultDevicePath(port) : path;
}

void PortMap::setDevicePath(int port, const QString &path)
{
    QSettings s = store();
    s.setValue(key(port), path);
    s.sync();
}

std::optional<PortMap::TowerKind> PortMap::storedTowerKind(int port)
{
    // Trimmed and lowered first, so " USB " reads as Usb; any other text counts as no stored kind.
    const QString kind = store().value(key(port, "Tower")).toString().trimmed().toLower();
    if (kind == QLatin1String("serial")) {
        return TowerKind::Serial;
    }
    if (kind == QLatin1String("usb")) {
        return TowerKind::Usb;
    }
    return std::nullopt;
}

PortMap::TowerKind PortMap::towerKind(int port, bool deviceIsTerminal)
{
    return towerKindOf(target(port), deviceIsTerminal);
}

PortTarget PortMap::target(int port)
{
    return {devicePath(port), storedTowerKind(port)};
}

PortLookup PortMap::lookup()
{
    return &PortMap::target;
}

void PortMap::setTowerKind(int port, TowerKind kind)
{
    QSettings s = store();
    s.setValue(key(port, "Tower"), kind == TowerKind::Usb ? QStringLiteral("usb") : QStringLiteral("serial"));
    s.sync();
}

void PortMap::clearTowerKind(int port)
{
    QSettings s = store();
    s.remove(key(port, "Tower"));
    s.sync();
}

QString PortMap::describe(int port)
{
    QString text = portName(port) + QStringLiteral(": ") + devicePath(port);
    if (const auto stored = storedTowerKind(port)) {
        text += *stored == TowerKind::Usb ? QStringLiteral(" (USB tower)") : QStringLiteral(" (serial tower)");
    }
    return text;
}

