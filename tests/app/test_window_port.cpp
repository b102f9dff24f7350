// The Test button with the program's own link against the simulated rig on a real
// pseudo-terminal, COM1 mapped to the rig's link: every outcome, as a user meets it.

#include "support/WindowControls.h"
#include "support/WindowFixture.h"
#include "Rig.h"
#include "app/MainWindow.h"
#include "app/PortMap.h"
#include "link/SerialLink.h"

#include <QComboBox>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

Q_DECLARE_METATYPE(rig::Options)

namespace {

const QString OpenLinkFailed = QStringLiteral(
    "Another program has the COM port open, or the COM port is not connected.  "
    "Close the program's connection and check cable connection before using Trellum.");

} // namespace

class TestWindowPort : public QObject, public AnsweredMessageBoxes {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void portTestAgainstTheRig_data();
    void portTestAgainstTheRig();
};

void TestWindowPort::init()
{
    QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Trellum"), QStringLiteral("Trellum"))
        .clear();
    answerMessageBoxes();
}

void TestWindowPort::cleanup()
{
    boxWatcher.reset();
}

void TestWindowPort::portTestAgainstTheRig_data()
{
    QTest::addColumn<rig::Options>("options");
    QTest::addColumn<bool>("device");  // false: COM1 maps to a device that does not exist
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("again"); // the second test's; empty: the same

    const rig::Options fine;
    rig::Options noTower;
    noTower.noTower = true;
    rig::Options broken;
    broken.brokenTower = true;
    rig::Options off;
    off.rcxOff = true;

    // The RCX answers Alive, then hears nothing for as long as Get versions keeps trying.
    rig::Options aliveOnly;
    aliveOnly.silentAfterMessages = 1;
    aliveOnly.silentForMessages = SerialLink::DefaultTries;

    QTest::newRow("all fine") << fine << true << "COM port test successfully completed!" << "";
    QTest::newRow("no device") << fine << false << OpenLinkFailed << "";
    QTest::newRow("no tower") << noTower << true << "Unable to find a tower connected to the COM port." << "";
    QTest::newRow("broken tower") << broken << true
                                  << "Found a tower connected to the COM port, but it's not working." << "";
    QTest::newRow("RCX off") << off << true << "COM port works fine, but didn't find the RCX." << "";
    QTest::newRow("Alive answered, Get versions not")
        << aliveOnly << true
        << "The RCX answered, but not when asked for its versions, which an RCX answers with or without "
           "firmware.\n\nPlace the RCX facing the tower, within about 10 cm, keep the path clear, and try again."
        << "COM port test successfully completed!";
}

void TestWindowPort::portTestAgainstTheRig()
{
    QFETCH(rig::Options, options);
    QFETCH(bool, device);
    QFETCH(QString, text);
    QFETCH(QString, again);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("rcx"));
    std::unique_ptr<rig::Rig> rcx;
    if (device) {
        options.linkPath = path.toStdString();
        rcx = std::make_unique<rig::Rig>(options);
        std::string error;
        QVERIFY2(rcx->start(&error), error.c_str());
    }
    PortMap::setDevicePath(1, path);

    MainWindow w; // the program's own link
    failOnEnding(w);
    w.startUp();
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCOMPARE(w.link().devicePath(), path);
    auto *link = dynamic_cast<SerialLink *>(&w.link());
    QVERIFY(link);

    QTest::mouseClick(testButton(w), Qt::LeftButton);

    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].text, text);
    QCOMPARE(boxes[0].buttons, MsgButtons::Ok);
    if (!device)
        QVERIFY2(boxes[0].details.contains(path), qPrintable(boxes[0].details));
    if (text != QLatin1String("COM port test successfully completed!")) // the link's reason beside it
        QVERIFY(!boxes[0].details.isEmpty());
    QCOMPARE(w.status(), QStringLiteral("No picture"));
    QVERIFY(!link->stats().open);
    QCOMPARE(w.cursor().shape(), Qt::ArrowCursor);

    // Nothing of the test stays behind: the same port answers a second test alike.
    boxes.clear();
    QTest::mouseClick(testButton(w), Qt::LeftButton);
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].text, again.isEmpty() ? text : again);
    QVERIFY(!link->stats().open);
}

QTEST_MAIN(TestWindowPort)
#include "test_window_port.moc"
