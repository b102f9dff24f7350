// Whole scans in the real window through the real serial link, against the simulated rig on
// a real pseudo-terminal (COM1 mapped to the rig's link path). Start runs the scan inside its
// click; Stop is clicked from a timer that watches the rig and the status line.

#include "support/FixedScalePicture.h"
#include "support/WindowControls.h"
#include "support/FakeHosts.h"
#include "support/RigWindow.h"
#include "app/frmMain.h"
#include "picture/GrayScale.h"
#include "picture/PictureArea.h"
#include "picture/Redraw.h"
#include "picture/ScanDocument.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

namespace {

QImage redrawnPicture(const ScanDocument &source, const replay::Options &options)
{
    ScanDocument doc;
    doc.replace(source.intMinLevel(), source.intMaxLevel(), source.intMinRowWidth(),
                std::deque<double>(source.colSamples()));
    PictureArea area;
    FakeRedrawHost host(options);
    redraw(doc, area, host);
    return area.image();
}

} // namespace

class TestScanRig : public QObject, public AnsweredMessageBoxes {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void wholeScan_data();
    void wholeScan();
    void abortTimerEndsAWaitTheRigIgnores();

private:
    void startRig(rig::Options options);
    void openWindow();
    // Clicks Stop once `ready` holds, checked every few milliseconds while the run goes on.
    void stopWhen(std::function<bool()> ready);

    QTemporaryDir dir;
    std::unique_ptr<rig::Rig> scanner;
    std::unique_ptr<frmMain> w;
    QTimer watcher;
    QTimer watchdog;
    bool watchdogFired = false;
};

void TestScanRig::init()
{
    QVERIFY(dir.isValid());
    answerMessageBoxes();
    watchdogFired = false;
}

void TestScanRig::cleanup()
{
    watcher.stop();
    watchdog.stop();
    watcher.disconnect();
    watchdog.disconnect();
    w.reset();
    if (scanner)
        scanner->stop();
    scanner.reset();
    boxWatcher.reset();
}

void TestScanRig::startRig(rig::Options options)
{
    std::string error;
    scanner = startRigOnCom1(options, dir.path(), &error);
    QVERIFY2(scanner, error.c_str());
}

void TestScanRig::openWindow()
{
    w = makeRigWindow();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    QCOMPARE(w->Spirit1().portNumber(), std::int16_t(1));
}

void TestScanRig::stopWhen(std::function<bool()> ready)
{
    watcher.setInterval(5);
    connect(&watcher, &QTimer::timeout, this, [this, ready] {
        if (ready()) {
            watcher.stop();
            cmdStop(*w)->click();
        }
    });
    watcher.start();
    // A run that never ends would hang the test: stop it and fail instead.
    watchdog.setSingleShot(true);
    watchdog.setInterval(120000);
    connect(&watchdog, &QTimer::timeout, this, [this] {
        watchdogFired = true;
        cmdStop(*w)->click();
    });
    watchdog.start();
}

// The document equals what the rig recorded, the picture what its levels give.
void TestScanRig::wholeScan_data()
{
    QTest::addColumn<bool>("options");
    QTest::addColumn<bool>("usb");
    QTest::addColumn<int>("storeCapacity");
    // Three rows a batch: more than 50 records, so batches come in several chunks.
    QTest::newRow("options off, serial tower") << false << false << 2000;
    QTest::newRow("all options on, USB tower") << true << true << 2000;
    // A store smaller than a row: rows are split across batches.
    QTest::newRow("rows across batches") << false << false << 16;
}

void TestScanRig::wholeScan()
{
    QFETCH(bool, options);
    QFETCH(bool, usb);
    QFETCH(int, storeCapacity);

    rig::Options o;
    o.width = 40;
    o.rows = 16;
    o.rowsPerBatch = 3;
    o.storeCapacity = storeCapacity;
    o.usb = usb;
    o.seed = 7;
    startRig(o);
    openWindow();
    chkAdjust(*w)->setChecked(options);
    chkCut(*w)->setChecked(options);
    chkIgnore(*w)->setChecked(options);

    // Stop as a user would once the whole picture is in. (The rig's end of the picture is no
    // such moment: a Stop while the last batch is being acknowledged ends the run before it.)
    const std::size_t all = scanner->expectedSamples().size();
    stopWhen([this, all] { return w->document().colSamples().size() >= all; });
    cmdStart(*w)->click();

    QVERIFY(!watchdogFired);
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.isEmpty() ? QString() : boxes[0].text + " " + boxes[0].details));
    const ScanDocument &doc = w->document();
    const std::vector<double> expected = scanner->expectedSamples();
    QCOMPARE(QList<double>(doc.colSamples().begin(), doc.colSamples().end()),
             QList<double>(expected.begin(), expected.end()));
    QVERIFY(scanner->pictureFinished());
    QVERIFY(scanner->batchesRecorded() >= 6);
    QCOMPARE(lblStatus(*w)->text(), options ? QStringLiteral("Done!") : QStringLiteral("Picture acquired!"));
    QCOMPARE(scanner->variable(5), std::int16_t(0));
    QVERIFY(cmdStart(*w)->isVisible());
    QVERIFY(cmdSave(*w)->isEnabled());
    QVERIFY(!doc.blnSaved());

    // Statistics: the extremes of the levels, the narrowest row.
    double lo = 1e9, hi = -1e9;
    int narrowest = 9999, width = 0;
    for (double s : expected) {
        if (s == ScanDocument::RowEnd) {
            narrowest = std::min(narrowest, width);
            width = 0;
            continue;
        }
        ++width;
        lo = std::min(lo, s);
        hi = std::max(hi, s);
    }
    QCOMPARE(int(doc.intMinLevel()), int(lo));
    QCOMPARE(int(doc.intMaxLevel()), int(hi));
    QCOMPARE(int(doc.intMinRowWidth()), narrowest);

    const QImage picture = w->picture().image();
    if (options)
        QCOMPARE(picture, redrawnPicture(doc, replay::Options{true, true, true}));
    else
        QCOMPARE(picture, fixedScalePicture(expected));
}

// The scanning program ignores the stop request: the abort timer's 9999 ends the wait, the
// part of the batch recorded so far is transferred, and the run ends.
void TestScanRig::abortTimerEndsAWaitTheRigIgnores()
{
    rig::Options o;
    o.width = 16;
    o.rows = 12;
    o.rowsPerBatch = 2;
    o.readingMs = 40; // a batch takes the rig about 1.3 s, far beyond the shortened timer
    o.ignoreStop = true;
    startRig(o);
    openWindow();
    tmrAbortAnyway(*w)->setInterval(150);

    int batchesAtStop = -1;
    QElapsedTimer sinceStop;
    stopWhen([&] {
        if (w->document().colSamples().empty() || lblStatus(*w)->text() != QLatin1String("Ready for input!"))
            return false;
        batchesAtStop = scanner->batchesRecorded();
        sinceStop.start();
        return true;
    });
    cmdStart(*w)->click();

    QVERIFY(!watchdogFired);
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.isEmpty() ? QString() : boxes[0].text + " " + boxes[0].details));
    QVERIFY(sinceStop.isValid());
    // The rig did not finish a batch after the stop: only the timer can have ended the wait.
    QCOMPARE(scanner->batchesRecorded(), batchesAtStop);
    QVERIFY(sinceStop.elapsed() >= 150);
    QVERIFY(!tmrAbortAnyway(*w)->isActive());
    QCOMPARE(lblStatus(*w)->text(), QStringLiteral("Done!"));
    // What arrived is the beginning of the picture, in order, partial last batch included.
    const std::vector<double> expected = scanner->expectedSamples();
    const ScanDocument &doc = w->document();
    QVERIFY(doc.colSamples().size() < expected.size());
    QVERIFY(std::equal(doc.colSamples().begin(), doc.colSamples().end(), expected.begin()));
}

QTEST_MAIN(TestScanRig)
#include "test_scan_rig.moc"
