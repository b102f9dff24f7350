// The devices a tower may be on, and what a failed open tells the user to do: the devices
// that are there when one is missing, and for a refused one either the device group to
// join or a udev rule, never a group that would grant more than the device.

#include "link/DeviceList.h"
#include "link/LinkPort.h"

#include <QDir>
#include <QFile>
#include <QSerialPortInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <grp.h>
#include <pty.h>
#include <unistd.h>

class TestDevices : public QObject {
    Q_OBJECT
    QTemporaryDir dir;

private slots:
    void listsWhatIsThere()
    {
        // A /dev of our own for the parts udev makes: stable names and USB towers.
        const QString root = dir.filePath("dev");
        QVERIFY(QDir().mkpath(root + "/serial/by-id") && QDir().mkpath(root + "/usb"));
        const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
        const QString stable = root + "/serial/by-id/usb-Maker_Adapter_A1B2-if00-port0";
        if (!ports.isEmpty())
            QVERIFY(QFile::link(ports.first().systemLocation(), stable));
        QVERIFY(QFile::link("/dev/null", root + "/usb/tower0")); // a character device
        QFile notes(root + "/usb/notes.txt");
        QVERIFY(notes.open(QIODevice::WriteOnly));
        notes.close();

        const QList<PresentDevice> devices = presentDevices(root);
        QStringList systemPaths, paths;
        for (const PresentDevice &d : devices) {
            systemPaths << d.systemPath;
            paths << d.path;
        }
        for (const QSerialPortInfo &p : ports)
            QVERIFY2(systemPaths.contains(p.systemLocation()), qPrintable(systemPaths.join(' ')));
        if (!ports.isEmpty())
            QCOMPARE(devices.first().path, stable); // the stable name is what a port keeps
        QVERIFY(paths.contains(root + "/usb/tower0"));
        QVERIFY(!devices.last().serialPort);
        QVERIFY(!paths.contains(root + "/usb/notes.txt"));

        const QString text = presentDevicesText(devices);
        QVERIFY2(text.contains(root + "/usb/tower0: USB tower device"), qPrintable(text));
        QCOMPARE(presentDevicesText({}), QStringLiteral("No serial device and no USB tower is present on this computer."));
    }

    void toldTerminalsWithoutOpening()
    {
        int master = -1, slave = -1;
        QCOMPARE(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        const QString pty = QString::fromLocal8Bit(::ttyname(slave));
        QVERIFY(looksLikeTerminal(pty)); // the simulated rig's kind of device
        QVERIFY(!looksLikeTerminal("/dev/null"));
        QVERIFY(!looksLikeTerminal(dir.path()));
        QVERIFY(!looksLikeTerminal(dir.filePath("missing")));
        for (const QSerialPortInfo &p : QSerialPortInfo::availablePorts())
            QVERIFY2(looksLikeTerminal(p.systemLocation()), qPrintable(p.systemLocation()));
        ::close(slave);
        ::close(master);
    }

    void missingDeviceNamesThePresentOnes()
    {
        const QString path = dir.filePath("ttyUSB9");
        const LinkPort::OpenFailure f = openFailureFor(path, ENOENT);
        QCOMPARE(f.step, LinkError::Step::DeviceNotFound);
        QVERIFY2(f.message.startsWith("device not found: " + path + " does not exist."), qPrintable(f.message));
        QVERIFY(f.message.contains(presentDevicesText(presentDevices())));
        QVERIFY(f.message.contains("Right-click the port list"));
    }

    // The advice follows the group that owns the device.
    void permissionAdvice_data()
    {
        QTest::addColumn<QString>("owner");
        QTest::addColumn<bool>("viaLink"); // the port names the device through a link
        QTest::addColumn<QString>("advice");
        const QString rule = "echo 'KERNEL==\"ttyS7\", TAG+=\"uaccess\"' | sudo tee /etc/udev/rules.d/70-trellum.rules";
        QTest::newRow("dialout") << "dialout" << false << "join it with \"sudo usermod -aG dialout $USER\"";
        QTest::newRow("plugdev") << "plugdev" << false << "join it with \"sudo usermod -aG plugdev $USER\"";
        QTest::newRow("root") << "root" << false << rule;
        QTest::newRow("nogroup") << "nogroup" << false << rule;
        QTest::newRow("root, through a link") << "root" << true << rule;
    }
    void permissionAdvice()
    {
        QFETCH(QString, owner);
        QFETCH(bool, viaLink);
        QFETCH(QString, advice);
        const group *g = ::getgrnam(owner.toLocal8Bit().constData());
        if (!g)
            QSKIP("this system has no such group");
        const QString device = dir.filePath("ttyS7");
        QFile f(device);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        if (::chown(QFile::encodeName(device).constData(), uid_t(-1), g->gr_gid) != 0)
            QSKIP("giving a file a group of our choice needs root (CI runs as root)");
        const QString path = viaLink ? dir.filePath("by-id-tower") : device;
        if (viaLink)
            QVERIFY(QFile::link(device, path));

        const QString message = openFailureFor(path, EACCES).message;
        QFile::remove(device);
        QFile::remove(path);
        QVERIFY2(message.startsWith("permission denied on " + path), qPrintable(message));
        QVERIFY2(message.contains(advice), qPrintable(message));
        if (advice.contains("usermod")) {
            QVERIFY(message.contains("log out and in again"));
        } else {
            QVERIFY2(!message.contains("usermod"), qPrintable(message));
            QVERIFY(message.contains("sudo udevadm control --reload-rules && sudo udevadm trigger"));
        }
    }
};

QTEST_GUILESS_MAIN(TestDevices)
#include "test_devices.moc"
