// A scan run outlives a lost link, end to end: the real window on its serial link against the
// simulated rig on a pseudo-terminal, with the infrared path blacked out, or the device gone
// and back at the same path, in the middle of a scan. The run shows the loss, keeps trying,
// and the scan completes with every row once, trying again about once per retry interval; Stop
// during the loss ends it at once, not at the end of the pause it cuts short.

#include "support/StoreRows.h"
#include "support/FixedScalePicture.h"
#include "support/RigWindow.h"
#include "ScanProgram.h"
#include "support/WindowControls.h"
#include "acquire/ScanEngine.h"
#include "support/RunEvents.h"
#include "app/MainWindow.h"
#include "picture/ScanDocument.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

namespace {

const QString LostStatus = QStringLiteral("Link to the RCX lost; trying again...");
// The program's own pause between tries: these tests run at the real pace.
constexpr int RetryMs = ScanEngine::LinkRetryIntervalMs;
// Stop during the loss gives Start back well within this, long before the pause would end.
constexpr int StopEndsWithinMs = 1000;

} // namespace

class TestLinkLoss : public QObject, public AnsweredMessageBoxes {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void lossIsRiddenOut_data();
    void lossIsRiddenOut();
    void stopDuringTheLoss_data();
    void stopDuringTheLoss();
    void lossInARowReadBack_data();
    void lossInARowReadBack();

private:
    // Stop is clicked once `stopWhen` holds; `sinceStop` runs from that click.
    void startScan(std::function<bool()> stopWhen, int watchdogMs);
    // The fault, once: while the RCX records batch 3, or in the middle of batch 2's upload.
    void injectOnce(const QString &when, std::function<void()> fault);

    QTemporaryDir dir;
    std::unique_ptr<rig::Rig> scanner;
    std::unique_ptr<MainWindow> w;
    WatchedLink *link = nullptr; // the window's own serial link, its calls logged
    ScanEngine *engine = nullptr;
    RunEvents *events = nullptr; // the run's moments, read off its state
    QElapsedTimer sinceStop;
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
    w = makeWatchedRigWindow(link);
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
            sinceStop.start();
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
    QTest::newRow("device gone for 7 s") << "vanish" << "waiting" << 7;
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

    // About one try per pause, not a loop of reopening and checking while the device is away
    // (the link check's own open aside). A blackout leaves the device open: it is reopened only
    // once a try finds the link gone; a device that went is tried again at least once.
    const int reopened = link->count(QStringLiteral("OpenLink")) - 1;
    QVERIFY2(reopened <= seconds * 1000 / RetryMs + 2, qPrintable(QString::number(reopened)));
    if (fault == QLatin1String("vanish"))
        QVERIFY2(reopened >= 1, qPrintable(QString::number(reopened)));
}

// Stop while the link is lost ends the run at once, long before the path comes back and
// without waiting out the pause between tries: every row received is kept, in order, and the
// window is as after a scan.
void TestLinkLoss::stopDuringTheLoss_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("when");
    QTest::addColumn<int>("reopensBeforeStop"); // failed tries to reopen the device first
    QTest::addColumn<bool>("duringATry");       // Stop while a try waits for the RCX on a dark path
    QTest::newRow("blackout in an upload") << "blackout" << "uploading" << 0 << false;
    QTest::newRow("device gone while waiting") << "vanish" << "waiting" << 0 << false;
    QTest::newRow("device gone, after a try") << "vanish" << "waiting" << 1 << false;
    QTest::newRow("blackout, during a try") << "blackout" << "waiting" << 0 << true;
}

void TestLinkLoss::stopDuringTheLoss()
{
    QFETCH(QString, fault);
    QFETCH(QString, when);
    QFETCH(int, reopensBeforeStop);
    QFETCH(bool, duringATry);
    int checksAtLoss = -1;
    injectOnce(when, [this, fault] {
        if (fault == QLatin1String("blackout"))
            scanner->blackoutFor(600 * 1000);
        else
            scanner->vanishFor(600 * 1000);
    });
    startScan(
        [this, reopensBeforeStop, duringATry, &checksAtLoss] {
            if (statusLine(*w)->text() != LostStatus)
                return false;
            const int checks = link->count(QStringLiteral("CheckRcx"));
            if (checksAtLoss < 0)
                checksAtLoss = checks;
            // A try's check has begun; the watcher runs in its yields, so it is still waiting.
            if (duringATry)
                return checks > checksAtLoss;
            return link->count(QStringLiteral("OpenLink")) - 1 >= reopensBeforeStop;
        },
        120 * 1000);

    QVERIFY(!watchdogFired);
    // The run has returned: Start is back. A pause waited out would take RetryMs.
    const qint64 stopToStart = sinceStop.elapsed();
    QVERIFY2(stopToStart < StopEndsWithinMs,
             qPrintable(QStringLiteral("Start came back %1 ms after Stop").arg(stopToStart)));
    QVERIFY(boxes.isEmpty());
    QCOMPARE(statusLine(*w)->text(), QStringLiteral("Scan stopped while the link to the RCX was lost."));
    const std::vector<double> expected = scanner->expectedSamples();
    const ScanDocument &doc = w->document();
    QVERIFY(doc.samples().size() > 3 * 41 && doc.samples().size() < expected.size());
    QVERIFY(isPageCutShort(std::vector<double>(doc.samples().begin(), doc.samples().end()), expected));
    QVERIFY(!doc.isSaved());
    QVERIFY(startButton(*w)->isVisible() && saveButton(*w)->isEnabled() && loadButton(*w)->isEnabled());
}

// The link lost while a row read back is under way: while the RCX reads it (the row not yet in
// its batch), or with the upload cut inside it (the row open in the document, the rest of it
// still in the RCX's store). The run comes back, and the scan and its picture are the page.
void TestLinkLoss::lossInARowReadBack_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("when");
    QTest::newRow("blackout while the RCX reads it") << "blackout" << "reading";
    QTest::newRow("device gone while the RCX reads it") << "vanish" << "reading";
    QTest::newRow("blackout with its upload cut") << "blackout" << "uploading";
    QTest::newRow("device gone with its upload cut") << "vanish" << "uploading";
}

void TestLinkLoss::lossInARowReadBack()
{
    QFETCH(QString, fault);
    QFETCH(QString, when);
    constexpr int LossMs = 10000; // past what a call rides out by trying again
    const auto lose = [this, fault] {
        injected = true;
        if (fault == QLatin1String("blackout"))
            scanner->blackoutFor(LossMs);
        else
            scanner->vanishFor(LossMs);
    };
    bool backOpen = false; // the row under way read back at the loss, as the RCX or the document has it
    if (when == QLatin1String("reading")) {
        // The second batch's first row, read back, some readings in.
        QTimer *reading = new QTimer(w.get());
        reading->setInterval(2);
        connect(reading, &QTimer::timeout, this, [this, reading, lose, &backOpen] {
            if (injected || scanner->variable(rig::scanvar::RowsDone) != 3 || scanner->variable(rig::scanvar::Count) < 4)
                return;
            backOpen = scanner->variable(rig::scanvar::Back) == 1;
            reading->stop();
            lose();
        });
        reading->start();
    } else {
        connect(events, &RunEvents::recordsUploaded, this, [this, lose, &backOpen](int done, int total) {
            if (done < total && w->document().rowBackOpen() && !injected) {
                backOpen = true;
                lose();
            }
        });
    }
    const std::vector<double> expected = scanner->expectedSamples();
    startScan([this, all = expected.size()] { return w->document().samples().size() >= all; }, 120 * 1000);

    QVERIFY(!watchdogFired);
    QVERIFY(injected);
    QVERIFY2(backOpen, "no row read back was under way at the loss");
    QVERIFY2(lossShown, "the status line never showed the lost link");
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.isEmpty() ? QString() : boxes[0].text));
    QCOMPARE(statusLine(*w)->text(), QStringLiteral("Picture acquired!"));
    const ScanDocument &doc = w->document();
    QCOMPARE(QList<double>(doc.samples().begin(), doc.samples().end()),
             QList<double>(expected.begin(), expected.end()));
    QCOMPARE(w->picture().image(), fixedScalePicture(expected));
}

QTEST_MAIN(TestLinkLoss)
#include "test_link_loss.moc"
