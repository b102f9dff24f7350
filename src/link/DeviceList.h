#pragma once
// The devices a tower may be on, as they are on this machine right now: the serial ports
// (with the stable /dev/serial/by-id name where udev made one) and the character devices
// of USB towers under /dev/usb. Read afresh on every call, so a tower plugged in a moment
// ago is there.

#include <QList>
#include <QString>

struct PresentDevice {
    QString path;       // what to store for a port: the stable by-id name where there is one
    QString systemPath; // the kernel's name, e.g. /dev/ttyUSB0
    QString description;
    QString manufacturer;
    QString serialNumber;
    bool serialPort = true; // false: a character device under /dev/usb (a USB tower)

    // "/dev/ttyUSB0: USB serial adapter, maker, serial number A1B2"
    QString summary() const;
};

// `devRoot` is for tests; the program reads /dev.
QList<PresentDevice> presentDevices(const QString &devRoot = QStringLiteral("/dev"));

// Whether a device is a terminal (a serial tower or the simulated rig), told without opening
// it, for a device that has not been opened yet: opening a serial port raises its modem lines.
bool looksLikeTerminal(const QString &path);

// "Serial devices here: /dev/ttyS0, /dev/ttyUSB0 (USB serial adapter)." or that there are none.
QString presentDevicesText(const QList<PresentDevice> &devices);
