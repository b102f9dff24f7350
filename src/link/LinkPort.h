#pragma once
// The byte pipe under the protocol code: a serial port, a USB tower's character device,
// or (in tests) a scripted peer. Reads arrive through readyRead(); a port that fails
// (device unplugged, read or resource error) closes itself before it emits failed().

#include "RcxLink.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <memory>

class LinkPort : public QObject {
    Q_OBJECT
public:
    struct OpenFailure {
        LinkError::Step step = LinkError::Step::Other;
        QString message; // names the device and the operating system's reason
    };

    using QObject::QObject;

    virtual bool open(OpenFailure *failure) = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // A terminal echoes through a serial tower; another character device is a USB tower.
    virtual bool isTerminal() const = 0;
    virtual QString path() const = 0;

    // Queues the bytes and starts sending them; false when the port refused them.
    virtual bool write(const QByteArray &bytes) = 0;
    virtual QByteArray readAll() = 0;
    // Drops whatever arrived and was not read yet (late bytes of an earlier exchange).
    virtual void discardInput() = 0;

signals:
    void readyRead();
    // `gone`: the device went away (unplugged); otherwise it is there but cannot carry the
    // link (it refuses writes, or has nothing to read but an end of file).
    void failed(const QString &reason, bool gone = true);
};

// What an open() that failed with the system's error code tells the user: the device, the
// reason and what to do: for a missing device the devices that are there, for a permission
// problem the device group to join or else a udev rule.
LinkPort::OpenFailure openFailureFor(const QString &path, int systemError);

// The port for a device path: QSerialPort at 2400 baud 8O1 for a terminal, a plain file
// descriptor for any other character device. Not yet open.
std::unique_ptr<LinkPort> makeDevicePort(const QString &path);
