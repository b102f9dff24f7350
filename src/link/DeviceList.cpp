/*
 * Builds the list of devices a tower may be on, in two passes: first every serial port Qt reports,
 * each named by the by-id link that resolves to it where there is one, then every character device
 * directly under the usb directory of the device root. looksLikeTerminal classifies a device from
 * stat and sysfs alone, without opening it. presentDevicesText turns the list into one indented
 * line per device, with the stable name in brackets when it differs from the kernel's.
 */
#include "DeviceList.h"

#include <QDir>
#include <QFileInfo>
#include <QSerialPortInfo>
#include <QStringList>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <sys/sysmacros.h>
#endif

namespace {

// stat follows symlinks, so a link to a character device counts; off Unix nothing counts, and
// presentDevices then lists no USB device.
bool isCharacterDevice(const QString &path)
{
#ifdef Q_OS_UNIX
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISCHR(st.st_mode);
#else
    Q_UNUSED(path);
    return false;
#endif
}

} // namespace

QString PresentDevice::summary() const
{
    QStringList about;
    // Each text is added once: a maker repeated as the description shows only once, and empty
    // parts are left out.
    for (const QString &part : {description, manufacturer}) {
        if (!part.isEmpty() && !about.contains(part)) {
            about << part;
        }
    }
    if (!serialNumber.isEmpty()) {
        about << QStringLiteral("serial number %1").arg(serialNumber);
    }
    // A USB device carries no description, maker or serial number here, so this label keeps its
    // summary from being only the path.
    if (!serialPort && about.isEmpty()) {
        about << QStringLiteral("USB tower device");
    }
    return about.isEmpty() ? systemPath : systemPath + QStringLiteral(": ") + about.join(QStringLiteral(", "));
}

QList<PresentDevice> presentDevices(const QString &devRoot)
{
    // udev's stable names point at the kernel's ones; an adapter keeps its by-id name
    // whatever order the adapters were plugged in.
    QHash<QString, QString> stableNames;
    const QDir byId(devRoot + QStringLiteral("/serial/by-id"));
    // Links come sorted by name and the first one to reach a target wins, so two by-id names for
    // one port give the alphabetically first; a dangling link resolves to an empty path and is
    // skipped.
    for (const QFileInfo &link : byId.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name)) {
        const QString target = link.canonicalFilePath();
        if (!target.isEmpty() && !stableNames.contains(target)) {
            stableNames.insert(target, link.absoluteFilePath());
        }
    }

    QList<PresentDevice> devices;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        PresentDevice d;
        d.systemPath = info.systemLocation();
        // The port's own path is resolved too, so a port reported through a symlink still matches
        // its by-id link; without a match the kernel name stands.
        d.path = stableNames.value(QFileInfo(d.systemPath).canonicalFilePath(), d.systemPath);
        d.description = info.description();
        d.manufacturer = info.manufacturer();
        d.serialNumber = info.serialNumber();
        devices << d;
    }

    const QDir usb(devRoot + QStringLiteral("/usb"));
    for (const QFileInfo &entry : usb.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name)) {
        if (!isCharacterDevice(entry.absoluteFilePath())) {
            continue;
        }
        PresentDevice d;
        // Both names are the same here, so presentDevicesText adds no bracketed name for these.
        d.path = d.systemPath = entry.absoluteFilePath();
        d.serialPort = false;
        devices << d;
    }
    return devices;
}

bool looksLikeTerminal(const QString &path)
{
#ifdef Q_OS_LINUX
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISCHR(st.st_mode)) {
        return false;
    }
    const unsigned maj = major(st.st_rdev);
    // Pseudo-terminals' slave ends (the simulated rig) have no sysfs entry.
    if (maj >= 136 && maj <= 143) {
        return true;
    }
    // The device number keys the sysfs directory whose subsystem link names the driver class; with
    // no such entry the link target and its file name are empty, so the test below gives false.
    const QString subsystem = QFileInfo(QStringLiteral("/sys/dev/char/%1:%2/subsystem").arg(maj).arg(minor(st.st_rdev)))
                                  .symLinkTarget();
    return QFileInfo(subsystem).fileName() == QLatin1String("tty");
#else
    // Off Linux every path is taken as a terminal.
    Q_UNUSED(path);
    return true;
#endif
}

QString presentDevicesText(const QList<PresentDevice> &devices)
{
    if (devices.isEmpty()) {
        return QStringLiteral("No serial device and no USB tower is present on this computer.");
    }
    QStringList names;
    for (const PresentDevice &d : devices) {
        names << d.summary() + (d.path != d.systemPath ? QStringLiteral(" (%1)").arg(d.path) : QString());
    }
    return QStringLiteral("Devices present on this computer:\n  ") + names.join(QStringLiteral("\n  "));
}
