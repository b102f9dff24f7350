// A scan run outlives a lost link, end to end: the real window on its serial link against the
// simulated rig on a pseudo-terminal, with the infrared path blacked out, or the device gone
// and back at the same path, in the middle of a scan. The run shows the loss, keeps trying,
// and the scan completes with every row once; Stop during the loss ends it at once.

#include "support/RigWindow.h"
#include "support/WindowControls.h"
#include "acquire/ScanEngine.h"
#include "support/RunEvents.h"
#include "app/MainWindow.h"
#include "picture/ScanDocument.h"

#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

namespace {

const QString LostStatus = QStringLiteral("Link to the RCX lost; trying again...");

} // namespace

class TestLinkLoss : public QObject, public AnsweredMessageBoxes {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void lossIsRiddenOut_data();
    void lossIsRiddenOut();
    void stopDuringTheLoss();

private:
    void startScan(std::function<bool()> stopWhen, int watchdogMs);
    // The fault, once: while the RCX records batch 3, or in the middle of batch 2's upload.
    void injectOnce(const QString &when, std::function<void()> fault);

    QTemporaryDir dir;
    std::unique_ptr<rig::Rig> scanner;
    std::unique_ptr<MainWindow> w;
    ScanEngine *engine = nullptr;
    RunEvents *events = nullptr; // the run's moments, read off its state
    QTimer watcher;
    QTimer watchdog;
    bool watchdogFired = false;
    bool lossShown = false;
    bool injected = false;
};

void TestLinkLoss::init()
{
    QVERIFY(dir.isValid());
    answerMessageBoxes();
    watchdogFired = lossShown = injected = false;
    rig::Options o;
    o.width = 40; // 21 records a row: a batch of three rows comes in two chunks
    o.rows = 12;
    o.rowsPerBatch = 3;
    o.readingMs = 5;
    o.seed = 3;
    std::string error;
    scanner = startRigOnCom1(o, dir.path(), &error);
    QVERIFY2(scanner, error.c_str());
    w = makeRigWindow();
    displayOptionsOff(*w);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    engine = w->findChild<ScanEngine *>();
    events = new RunEvents(*engine, w.get());
    QVERIFY(engine);
}

void TestLinkLoss::cleanup()
{
    watcher.stop();
    watchdog.stop();
    watcher.disconnect();
    watchdog.disconnect();
    if (engine)
        engine->disconnect(this);
    w.reset();
    if (scanner)
        scanner->stop();
    scanner.reset();
    boxWatcher.reset();
}

void TestLinkLoss::startScan(std::function<bool()> stopWhen, int watchdogMs)
{
    watcher.setInterval(5);
    connect(&watcher, &QTimer::timeout, this, [this, stopWhen] {
        if (statusLine(*w)->text() == LostStatus)
            lossShown = true;
        if (stopButton(*w)->isVisible() && stopWhen()) {
            watcher.stop();
            stopButton(*w)->click();
        }
    });
    watcher.start();
    // A run that never ends would hang the test: stop it and fail instead.
    watchdog.setSingleShot(true);
    watchdog.setInterval(watchdogMs);
    connect(&watchdog, &QTimer::timeout, this, [this] {
        watchdogFired = true;
        stopButton(*w)->click();
    });
    watchdog.start();
    startButton(*w)->click();
}

void TestLinkLoss::injectOnce(const QString &when, std::function<void()> fault)
{
    if (when == QLatin1String("waiting")) {
        connect(events, &RunEvents::batchEnded, this, [this, fault](int batch) {
            if (batch == 2 && !injected) {
                injected = true;
                fault();
            }
        });
    } else {
        connect(events, &RunEvents::recordsUploaded, this, [this, fault](int done, int total) {
            if (done < total && scanner->batchesRecorded() == 2 && !injected) {
                injected = true;
                fault();
            }
        });
    }
}

void TestLinkLoss::lossIsRiddenOut_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("when");
    QTest::addColumn<int>("seconds");
    QTest::newRow("10 s blackout while waiting") << "blackout" << "waiting" << 10;
    QTest::newRow("10 s blackout in an upload") << "blackout" << "uploading" << 10;
    QTest::newRow("device gone for 20 s") << "vanish" << "waiting" << 20;
    QTest::newRow("device gone for 20 s in an upload") << "vanish" << "uploading" << 20;
    QTest::newRow("60 s blackout in an upload") << "blackout" << "uploading" << 60;
    QTest::newRow("5 min blackout while waiting") << "blackout" << "waiting" << 300;
}

void TestLinkLoss::lossIsRiddenOut()
{
    QFETCH(QString, fault);
    QFETCH(QString, when);
    QFETCH(int, seconds);

    injectOnce(when, [this, fault, seconds] {
        if (fault == QLatin1String("blackout"))
            scanner->blackoutFor(seconds * 1000);
        else
            scanner->vanishFor(seconds * 1000);
    });
    const std::vector<double> expected = scanner->expectedSamples();
    startScan([this, all = expected.size()] { return w->document().samples().size() >= all; },
              (seconds + 120) * 1000);

    QVERIFY(!watchdogFired);
    QVERIFY(injected);
    QVERIFY2(lossShown, "the status line never showed the lost link");
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.isEmpty() ? QString() : boxes[0].text));
    const ScanDocument &doc = w->document();
    QCOMPARE(QList<double>(doc.samples().begin(), doc.samples().end()),
             QList<double>(expected.begin(), expected.end()));
    QCOMPARE(statusLine(*w)->text(), QStringLiteral("Picture acquired!"));
    QVERIFY(startButton(*w)->isVisible() && saveButton(*w)->isEnabled());
}

// Stop while the link is lost ends the run at once, long before the path comes back: every
// row received is kept, in order, and the window is as after a scan.
void TestLinkLoss::stopDuringTheLoss()
{
    injectOnce(QStringLiteral("uploading"), [this] { scanner->blackoutFor(600 * 1000); });
    startScan([this] { return statusLine(*w)->text() == LostStatus; }, 120 * 1000);

    QVERIFY(!watchdogFired);
    QVERIFY(boxes.isEmpty());
    QCOMPARE(statusLine(*w)->text(), QStringLiteral("Scan stopped while the link to the RCX was lost."));
    const std::vector<double> expected = scanner->expectedSamples();
    const ScanDocument &doc = w->document();
    QVERIFY(doc.samples().size() > 3 * 41 && doc.samples().size() < expected.size());
    QVERIFY(std::equal(doc.samples().begin(), doc.samples().end(), expected.begin()));
    QVERIFY(!doc.isSaved());
    QVERIFY(startButton(*w)->isVisible() && saveButton(*w)->isEnabled() && loadButton(*w)->isEnabled());
}

QTEST_MAIN(TestLinkLoss)
#include "test_link_loss.moc"
