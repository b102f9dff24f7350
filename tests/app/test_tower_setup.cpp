// Setting up the tower from the window: the port list's context menu and its device
// chooser, against the simulated rig on a real pseudo-terminal, and the details that a
// failed link check gives at Start, which are Test's at every stage.

#include "Rig.h"
#include "app/PortChooser.h"
#include "app/MainWindow.h"
#include "support/WindowControls.h"
#include "support/WindowFixture.h"
#include "dialogs/ModalAnswer.h"
#include "link/DeviceList.h"
#include "app/PortMap.h"
#include "link/SerialLink.h"

#include <QComboBox>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QSerialPortInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

Q_DECLARE_METATYPE(rig::Options)

namespace {

void clearSettings()
{
    QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Trellum"), QStringLiteral("Trellum"))
        .clear();
}

std::unique_ptr<rig::Rig> startRig(const QString &link, rig::Options options = {})
{
    options.linkPath = link.toStdString();
    options.width = 6;
    options.rows = 2;
    auto rcx = std::make_unique<rig::Rig>(options);
    std::string error;
    if (!rcx->start(&error))
        qWarning("rig: %s", error.c_str());
    return rcx;
}

// Picks `text` in the context menu that comes up next, as the keyboard would.
void whenMenu(const QString &text, QStringList *seen, int triesLeft = 1000)
{
    QTimer::singleShot(10, qApp, [=] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu) {
            if (triesLeft > 0)
                whenMenu(text, seen, triesLeft - 1);
            return;
        }
        for (QAction *a : menu->actions()) {
            *seen << a->text();
            if (a->text() == text)
                menu->setActiveAction(a);
        }
        QTest::keyClick(menu, menu->activeAction() ? Qt::Key_Return : Qt::Key_Escape);
    });
}

} // namespace

class TestTowerSetup : public QObject, public AnsweredMessageBoxes {
    Q_OBJECT
    QTemporaryDir dir;

private slots:
    void init()
    {
        clearSettings();
        answerMessageBoxes();
    }

    // COM1..COM4 in the settings: the stored path or the platform's default, the stored tower
    // kind or the device's, and the program's link follows the map.
    void portMap_data()
    {
        QTest::addColumn<QString>("storedPath");
        QTest::addColumn<QString>("storedKind");
        QTest::addColumn<bool>("terminal");
        QTest::addColumn<QString>("path");
        QTest::addColumn<PortMap::TowerKind>("kind");

        QTest::newRow("defaults, tty") << QString() << QString() << true << "/dev/ttyS2" << PortMap::TowerKind::Serial;
        QTest::newRow("defaults, other device") << QString() << QString() << false << "/dev/ttyS2" << PortMap::TowerKind::Usb;
        QTest::newRow("stored path") << "/dev/ttyUSB0" << QString() << true << "/dev/ttyUSB0" << PortMap::TowerKind::Serial;
        QTest::newRow("usb on a pty") << "/tmp/rig" << "usb" << true << "/tmp/rig" << PortMap::TowerKind::Usb;
        QTest::newRow("serial on another device") << "/dev/x" << "Serial" << false << "/dev/x" << PortMap::TowerKind::Serial;
        QTest::newRow("unknown kind: by device") << "/dev/x" << "infrared" << false << "/dev/x" << PortMap::TowerKind::Usb;
        QTest::newRow("blank path: default") << "  " << QString() << true << "/dev/ttyS2" << PortMap::TowerKind::Serial;
    }

    void portMap()
    {
        QFETCH(QString, storedPath);
        QFETCH(QString, storedKind);
        QFETCH(bool, terminal);
        QFETCH(QString, path);
        QFETCH(PortMap::TowerKind, kind);

        QSettings s(QStringLiteral("Trellum"), QStringLiteral("Trellum"));
        if (!storedPath.isNull())
            s.setValue(QStringLiteral("Ports/COM3"), storedPath);
        if (!storedKind.isNull())
            s.setValue(QStringLiteral("Ports/COM3Tower"), storedKind);
        s.sync();

        QCOMPARE(PortMap::devicePath(3), path);
        QCOMPARE(PortMap::towerKind(3, terminal), kind);
        QCOMPARE(PortMap::devicePath(1), QStringLiteral("/dev/ttyS0")); // other ports untouched
        QVERIFY(PortMap::describe(3).startsWith(QStringLiteral("COM3: ") + path));

        SerialLink spirit(PortMap::lookup());
        spirit.setPortNumber(3);
        QCOMPARE(spirit.devicePath(), path);
    }

    // The right button on the port list, the rig's link typed in: the port then uses it,
    // and the tooltip says so. The list's own Click stays as it was.
    void rightClickChoosesTheDevice()
    {
        const QString link = dir.filePath("rcx");
        auto rcx = startRig(link);
        MainWindow w;
        failOnEnding(w);
        w.startUp();
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        portList(w)->setCurrentIndex(1);

        QStringList menuItems;
        QString hint;
        whenMenu(QStringLiteral("Device for COM2…"), &menuItems);
        whenModal<PortChooser>([&](PortChooser *d) {
            d->pathEdit()->setText(link);
            hint = d->findChild<QLabel *>("towerHint")->text();
            confirm(d);
        });
        QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(5, 5), portList(w)->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(portList(w), &click);

        // Getting the RCX ready follows the device choice.
        QCOMPARE(menuItems, (QStringList{QStringLiteral("Device for COM2…"), QString(),
                                         QStringLiteral("Put Scanning Program on RCX"),
                                         QStringLiteral("Put Firmware on RCX…")}));
        QCOMPARE(PortMap::devicePath(2), link);
        QVERIFY2(hint.contains("A terminal"), qPrintable(hint)); // the rig's pseudo-terminal
        QVERIFY(!PortMap::storedTowerKind(2)); // follows the device
        QCOMPARE(portList(w)->itemData(1, Qt::ToolTipRole).toString(), "COM2: " + link);
        QCOMPARE(portList(w)->toolTip(), "COM2 is " + link);
        QCOMPARE(portList(w)->currentIndex(), 1);
        QCOMPARE(w.link().portNumber(), 2);

        testButton(w)->click();
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].text, QStringLiteral("COM port test successfully completed!"));
    }

    void listsThePresentDevices()
    {
        PortMap::setDevicePath(3, QStringLiteral("/dev/ttyS0"));
        PortChooser d(3);
        QCOMPARE(d.windowTitle(), QStringLiteral("Device for COM3"));
        QCOMPARE(d.pathEdit()->text(), QStringLiteral("/dev/ttyS0"));
        QStringList offered;
        for (int i = 0; i < d.deviceList()->count(); ++i)
            offered << d.deviceList()->item(i)->text();
        const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
        if (ports.isEmpty()) {
            QCOMPARE(d.deviceList()->count(), 1);
            QVERIFY(offered[0].startsWith("No serial device"));
            QVERIFY(!(d.deviceList()->item(0)->flags() & Qt::ItemIsEnabled));
        }
        for (const QSerialPortInfo &p : ports)
            QVERIFY2(offered.join('\n').contains(p.systemLocation()), qPrintable(offered.join('\n')));
        for (const QString &name : QDir("/dev").entryList({"ttyS*", "ttyUSB*", "ttyACM*"}, QDir::System)) {
            if (QSerialPortInfo(name).isNull())
                continue; // a node without hardware behind it
            QVERIFY2(offered.join('\n').contains("/dev/" + name), qPrintable(name));
        }
        // Picking an entry puts its path in the box; the present device is marked.
        for (int i = 0; i < d.deviceList()->count(); ++i) {
            QListWidgetItem *item = d.deviceList()->item(i);
            if (!(item->flags() & Qt::ItemIsEnabled))
                continue;
            const QString path = item->data(Qt::UserRole).toString();
            if (path == QStringLiteral("/dev/ttyS0"))
                QCOMPARE(d.deviceList()->currentItem(), item);
            d.deviceList()->setCurrentItem(nullptr);
            d.deviceList()->setCurrentItem(item);
            QCOMPARE(d.pathEdit()->text(), path);
        }
    }

    // A keyboard user opens the chooser: the list has the focus and makes its first entry
    // current, which is no choice; Enter (OK is the default) keeps the stored device. Picking
    // an entry, by the arrow keys or a click, still puts its path in the box.
    void keyboardKeepsTheStoredDevice_data()
    {
        QTest::addColumn<QString>("keys"); // before Enter; "click1" clicks the second entry
        QTest::addColumn<int>("picked");   // -1: the stored device stays
        QTest::newRow("Enter") << QString() << -1;
        QTest::newRow("Down, Enter") << "down" << 1;
        QTest::newRow("Down, Up, Enter") << "down up" << 0;
        QTest::newRow("click, Enter") << "click1" << 1;
    }
    void keyboardKeepsTheStoredDevice()
    {
        QFETCH(QString, keys);
        QFETCH(int, picked);
        const QString stored = dir.filePath("gone"); // not present, so no entry is marked
        PortMap::setDevicePath(2, stored);
        const QStringList entries{dir.filePath("first"), dir.filePath("second")};

        PortChooser chooser(2);
        chooser.deviceList()->clear(); // the same entries whatever this machine has
        for (const QString &path : entries)
            (new QListWidgetItem(path, chooser.deviceList()))->setData(Qt::UserRole, path);

        bool listFocused = false;
        whenModal<PortChooser>([&](PortChooser *d) {
            QListWidget *list = d->deviceList();
            listFocused = QApplication::focusWidget() == list;
            for (const QString &key : keys.split(' ', Qt::SkipEmptyParts)) {
                if (key == QLatin1String("click1"))
                    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                                      list->visualItemRect(list->item(1)).center());
                else
                    QTest::keyClick(list, key == QLatin1String("down") ? Qt::Key_Down : Qt::Key_Up);
            }
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        });
        QCOMPARE(chooser.exec(), int(QDialog::Accepted));

        QVERIFY(listFocused);
        QCOMPARE(PortMap::devicePath(2), picked < 0 ? stored : entries[picked]);
    }

    // The tower kind: follows the device unless chosen, and can be given back to the device.
    void towerKind_data()
    {
        QTest::addColumn<int>("choice");
        QTest::addColumn<int>("stored"); // -1 none, else PortMap::TowerKind
        QTest::newRow("as the device says") << 0 << -1;
        QTest::newRow("serial") << 1 << int(PortMap::TowerKind::Serial);
        QTest::newRow("USB") << 2 << int(PortMap::TowerKind::Usb);
    }
    void towerKind()
    {
        QFETCH(int, choice);
        QFETCH(int, stored);
        PortMap::setTowerKind(4, PortMap::TowerKind::Usb); // an earlier choice
        PortChooser d(4);
        QCOMPARE(d.towerBox()->currentIndex(), 2);
        d.pathEdit()->setText(QStringLiteral("/dev/null"));
        d.towerBox()->setCurrentIndex(choice);
        const QString hint = d.findChild<QLabel *>("towerHint")->text();
        if (choice == 0)
            QVERIFY2(hint.contains("Not a terminal"), qPrintable(hint));
        else
            QVERIFY(hint.isEmpty());
        d.accept();
        QCOMPARE(PortMap::devicePath(4), QStringLiteral("/dev/null"));
        const auto kind = PortMap::storedTowerKind(4);
        QCOMPARE(kind ? int(*kind) : -1, stored);

        // An empty path is no choice: nothing changes.
        PortChooser empty(4);
        empty.pathEdit()->clear();
        empty.accept();
        QCOMPARE(PortMap::devicePath(4), QStringLiteral("/dev/null"));
    }

    // Start shows its own texts, with the same details as Test, at every stage.
    void startGivesTestsDetails_data()
    {
        QTest::addColumn<rig::Options>("options");
        QTest::addColumn<bool>("device");
        QTest::addColumn<int>("stage");
        rig::Options o;
        QTest::newRow("no device") << o << false << 1;
        rig::Options noTower = o;
        noTower.noTower = true;
        QTest::newRow("no tower") << noTower << true << 2;
        rig::Options broken = o;
        broken.brokenTower = true;
        QTest::newRow("broken tower") << broken << true << 3;
        rig::Options off = o;
        off.rcxOff = true;
        QTest::newRow("RCX off") << off << true << 4;
    }
    void startGivesTestsDetails()
    {
        QFETCH(rig::Options, options);
        QFETCH(bool, device);
        QFETCH(int, stage);
        const QString link = dir.filePath("rcx-stage");
        std::unique_ptr<rig::Rig> rcx;
        if (device)
            rcx = startRig(link, options);
        PortMap::setDevicePath(1, link);
        MainWindow w;
        failOnEnding(w);
        w.startUp();
        w.show();

        testButton(w)->click();
        startButton(w)->click();
        QCOMPARE(boxes.size(), 2);
        QVERIFY(!boxes[0].details.isEmpty());
        // A broken tower garbles the probe anew each time: the bytes may differ, not the words.
        const QRegularExpression bytes(QStringLiteral("([0-9A-F]{2} )+[0-9A-F]{2}"));
        QCOMPARE(QString(boxes[1].details).replace(bytes, "…"), QString(boxes[0].details).replace(bytes, "…"));
        if (stage == 1)
            QVERIFY2(boxes[1].details.contains(presentDevicesText(presentDevices())), qPrintable(boxes[1].details));
        QCOMPARE(w.status(), QStringLiteral("No picture"));
        QVERIFY(startButton(w)->isVisible());
    }
};

QTEST_MAIN(TestTowerSetup)
#include "test_tower_setup.moc"
