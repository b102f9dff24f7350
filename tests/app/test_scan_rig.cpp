// Whole scans in the real window through the real serial link, against the simulated rig on
// a real pseudo-terminal (COM1 mapped to the rig's link path). Start runs the scan inside its
// click; Stop is clicked from a timer that watches the rig and the status line.

#include "support/FixedScalePicture.h"
#include "support/WindowControls.h"
#include "support/FakeHosts.h"
#include "support/RigWindow.h"
#include "ScanProgram.h"
#include "common/RowBack.h"
#include "app/MainWindow.h"
#include "picture/GrayScale.h"
#include "picture/PictureArea.h"
#include "picture/Redraw.h"
#include "picture/ScanDocument.h"
#include "acquire/ScanEngine.h"
#include "files/ScanFiles.h"
#include "link/codec/RigFaults.h"
#include "dialogs/ScriptedDialogBackend.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QPainter>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

namespace {

QImage redrawnPicture(const ScanDocument &source, const replay::Options &options)
{
    ScanDocument doc;
    doc.replace(source.minLevel(), source.maxLevel(), source.minRowWidth(),
                std::deque<double>(source.samples()));
    PictureArea area;
    FakeRedrawHost host(options);
    redraw(doc, area, host);
    return area.image();
}

// The rows of a scan's samples, each without its row end; an unended last row too.
std::vector<std::vector<double>> rowsOf(const std::deque<double> &samples)
{
    std::vector<std::vector<double>> rows(1);
    for (double s : samples) {
        if (s == ScanDocument::RowEnd)
            rows.emplace_back();
        else
            rows.back().push_back(s);
    }
    if (rows.back().empty())
        rows.pop_back();
    return rows;
}

// Where a row of black and white bars changes between them: i for a change between readings
// i - 1 and i, split at the middle of the two levels.
std::vector<int> barEdges(const std::vector<double> &row, double middle)
{
    std::vector<int> edges;
    for (std::size_t i = 1; i < row.size(); ++i)
        if ((row[i - 1] < middle) != (row[i] < middle))
            edges.push_back(int(i));
    return edges;
}

// How well a scan's rows follow the page's levels: their correlation and the mean absolute
// difference, over the page's readings (one the scan lacks counts as level 0).
struct Fidelity {
    double correlation = 0.0;
    double meanError = 0.0;
};

Fidelity fidelity(const std::vector<rig::Row> &page, const std::vector<std::vector<double>> &scan)
{
    double n = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0, error = 0;
    for (std::size_t r = 0; r < page.size(); ++r) {
        for (std::size_t i = 0; i < page[r].size(); ++i) {
            const double x = page[r][i];
            const double y = r < scan.size() && i < scan[r].size() ? scan[r][i] : 0.0;
            n += 1;
            sx += x;
            sy += y;
            sxx += x * x;
            syy += y * y;
            sxy += x * y;
            error += std::abs(x - y);
        }
    }
    const double cov = sxy - sx * sy / n;
    const double vx = sxx - sx * sx / n;
    const double vy = syy - sy * sy / n;
    return {vx > 0 && vy > 0 ? cov / std::sqrt(vx * vy) : 0.0, error / n};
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
    void abortTimerOfAnEndedRunLeavesTheNextAlone();
    void testAndLoadAreLockedWhileARunPrepares();
    void loadDuringTheClosingRedrawStaysSaved();
    void shippedProgramScanSaved();
    void stopMidRowAtTheRealPace();
    void stopDuringAnUploadParksTheRcx();
    void noRoomForTheStore();
    void buildsUsersTried_data();
    void buildsUsersTried();
    void programThatStoppedGoesOn();
    void barsLineUpBothWays_data();
    void barsLineUpBothWays();
    void photographBothWaysAsTrueAsOneWay();
    void stopInARowReadBack_data();
    void stopInARowReadBack();

private:
    void startRig(rig::Options options);
    void openWindow();
    // The rig started for `options` and the window open on it, its display options off.
    void openOnRig(rig::Options options);
    // Clicks Stop once `ready` holds, checked every few milliseconds while the run goes on.
    void stopWhen(std::function<bool()> ready);
    // Clicks Stop once a run has `all` samples in: counted while it scans only, for until the
    // run has emptied it the document holds the last scan.
    void stopOnceAllIn(std::size_t all);
    // The rig started for `options`, its page scanned in a new window until its rows are in;
    // the scan's samples.
    std::vector<double> scanPage(rig::Options options);

    QTemporaryDir dir;
    std::unique_ptr<rig::Rig> scanner;
    std::unique_ptr<MainWindow> w;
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
    QCOMPARE(w->link().portNumber(), std::int16_t(1));
}

void TestScanRig::openOnRig(rig::Options options)
{
    startRig(std::move(options));
    openWindow();
    displayOptionsOff(*w);
}

void TestScanRig::stopOnceAllIn(std::size_t all)
{
    stopWhen([this, all] { return stopButton(*w)->isVisible() && w->document().samples().size() >= all; });
}

void TestScanRig::stopWhen(std::function<bool()> ready)
{
    watcher.disconnect();
    watchdog.disconnect();
    watcher.setInterval(5);
    connect(&watcher, &QTimer::timeout, this, [this, ready] {
        if (ready()) {
            watcher.stop();
            stopButton(*w)->click();
        }
    });
    watcher.start();
    // A run that never ends would hang the test: stop it and fail instead.
    watchdog.setSingleShot(true);
    watchdog.setInterval(120000);
    connect(&watchdog, &QTimer::timeout, this, [this] {
        watchdogFired = true;
        stopButton(*w)->click();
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
    adjustBox(*w)->setChecked(options);
    cutBox(*w)->setChecked(options);
    ignoreBox(*w)->setChecked(options);

    // Stop as a user would once the whole picture is in. (The rig's end of the picture is no
    // such moment: a Stop while the last batch is being acknowledged ends the run before it.)
    const std::size_t all = scanner->expectedSamples().size();
    stopWhen([this, all] { return w->document().samples().size() >= all; });
    startButton(*w)->click();

    QVERIFY(!watchdogFired);
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.isEmpty() ? QString() : boxes[0].text + " " + boxes[0].details));
    const ScanDocument &doc = w->document();
    const std::vector<double> expected = scanner->expectedSamples();
    QCOMPARE(QList<double>(doc.samples().begin(), doc.samples().end()),
             QList<double>(expected.begin(), expected.end()));
    QVERIFY(scanner->pictureFinished());
    QVERIFY(scanner->batchesRecorded() >= 6);
    QCOMPARE(statusLine(*w)->text(), options ? QStringLiteral("Done!") : QStringLiteral("Picture acquired!"));
    QCOMPARE(scanner->variable(5), std::int16_t(0));
    QVERIFY(startButton(*w)->isVisible());
    QVERIFY(saveButton(*w)->isEnabled());
    QVERIFY(!doc.isSaved());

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
    QCOMPARE(int(doc.minLevel()), int(lo));
    QCOMPARE(int(doc.maxLevel()), int(hi));
    QCOMPARE(int(doc.minRowWidth()), narrowest);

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
    abortTimer(*w)->setInterval(150);

    int batchesAtStop = -1;
    QElapsedTimer sinceStop;
    stopWhen([&] {
        if (w->document().samples().empty() || statusLine(*w)->text() != QLatin1String("Ready for input!"))
            return false;
        batchesAtStop = scanner->batchesRecorded();
        sinceStop.start();
        return true;
    });
    startButton(*w)->click();

    QVERIFY(!watchdogFired);
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.isEmpty() ? QString() : boxes[0].text + " " + boxes[0].details));
    QVERIFY(sinceStop.isValid());
    // The rig did not finish a batch after the stop: only the timer can have ended the wait.
    QCOMPARE(scanner->batchesRecorded(), batchesAtStop);
    QVERIFY(sinceStop.elapsed() >= 150);
    QVERIFY(!abortTimer(*w)->isActive());
    QCOMPARE(statusLine(*w)->text(), QStringLiteral("Done!"));
    // What arrived is the beginning of the picture, in order, partial last batch included.
    const std::vector<double> expected = scanner->expectedSamples();
    const ScanDocument &doc = w->document();
    QVERIFY(doc.samples().size() < expected.size());
    QVERIFY(std::equal(doc.samples().begin(), doc.samples().end(), expected.begin()));
}

// Stop while waiting arms the abort timer; the rig answers the stop at once, so the run ends
// long before the timer is due. The user presses Run on the RCX and starts again at once: no
// tick of the old run may end a wait of the new one while the RCX is still recording, which
// would upload part of a batch and then the whole batch again.
void TestScanRig::abortTimerOfAnEndedRunLeavesTheNextAlone()
{
    rig::Options o;
    o.width = 20;
    o.rows = 12;
    o.rowsPerBatch = 4;
    o.readingMs = 20; // a batch takes the rig 1.6 s: the old timer would fall into the new run's first one
    openOnRig(o);
    abortTimer(*w)->setInterval(1000);

    stopWhen([this] {
        return !w->document().samples().empty() && statusLine(*w)->text() == QLatin1String("Ready for input!");
    });
    startButton(*w)->click();
    QVERIFY(!watchdogFired);

    scanner->runProgramAgain();
    const std::vector<double> expected = scanner->expectedSamples();
    stopOnceAllIn(expected.size());
    startButton(*w)->click(); // the first scan is unsaved: its confirmation is answered Yes

    QVERIFY(!watchdogFired);
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].text, QStringLiteral("Are you sure you want to start without saving?"));
    const ScanDocument &doc = w->document();
    QCOMPARE(QList<double>(doc.samples().begin(), doc.samples().end()),
             QList<double>(expected.begin(), expected.end()));
    QCOMPARE(statusLine(*w)->text(), QStringLiteral("Picture acquired!"));
}

// From the moment a run starts preparing (emptying the last scan, then the link check), Test,
// the port list, Load and Save are locked as they are while it scans: Test would close the
// link under the check, and Load would swap the document the run is emptying and filling.
void TestScanRig::testAndLoadAreLockedWhileARunPrepares()
{
    openOnRig(smallRigScan());
    ScriptedDialogBackend *dialogs = scriptDialogs(*w);
    // A saved scan in the window, so that the run has something to empty, yield by yield.
    std::deque<double> before;
    for (int row = 0; row < 200; ++row) {
        before.insert(before.end(), 100, 50.0);
        before.push_back(ScanDocument::RowEnd);
    }
    w->document().replace(50, 50, 100, std::move(before));
    w->document().markSaved();
    saveButton(*w)->setEnabled(true);

    ScanEngine *engine = w->findChild<ScanEngine *>();
    QVERIFY(engine);
    int emptyingSeen = 0, checkSeen = 0;
    QStringList unlocked;
    const auto pry = [&] {
        for (QWidget *c : {static_cast<QWidget *>(testButton(*w)), static_cast<QWidget *>(portList(*w)),
                           static_cast<QWidget *>(loadButton(*w)), static_cast<QWidget *>(saveButton(*w))})
            if (c->isEnabled() && !unlocked.contains(c->objectName()))
                unlocked << c->objectName();
        // As a user would try them.
        QTest::mouseClick(testButton(*w), Qt::LeftButton);
        QTest::mouseClick(loadButton(*w), Qt::LeftButton);
    };
    // The emptying may be over before any timer fires, in an optimised build: its end is
    // heard, and tried there, while the run prepares.
    connect(&w->document(), &ScanDocument::emptied, this, [&] {
        if (!engine->isRunning() || !startButton(*w)->isVisible())
            return;
        ++emptyingSeen;
        pry();
    });
    QTimer prying;
    prying.setInterval(1);
    connect(&prying, &QTimer::timeout, this, [&] {
        if (stopButton(*w)->isVisible())
            prying.stop(); // past the link check
        if (!engine->isRunning() || !startButton(*w)->isVisible())
            return; // not preparing
        if (statusLine(*w)->text().startsWith(QLatin1String("Checking")))
            ++checkSeen;
        pry();
    });
    prying.start();
    const std::vector<double> expected = scanner->expectedSamples();
    stopOnceAllIn(expected.size());
    startButton(*w)->click();
    prying.stop();
    disconnect(&w->document(), &ScanDocument::emptied, this, nullptr);

    QVERIFY(!watchdogFired);
    QCOMPARE(emptyingSeen, 1);
    QVERIFY(checkSeen > 0);
    QCOMPARE(unlocked, QStringList());
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.isEmpty() ? QString() : boxes[0].text));
    QCOMPARE(dialogs->fileRecords.size(), 0);
    const ScanDocument &doc = w->document();
    QCOMPARE(QList<double>(doc.samples().begin(), doc.samples().end()),
             QList<double>(expected.begin(), expected.end()));
    // The run's end gives them back.
    QVERIFY(testButton(*w)->isEnabled() && portList(*w)->isEnabled() && loadButton(*w)->isEnabled()
            && saveButton(*w)->isEnabled());
}

// A scan file loaded while the run's closing redraw yields is the user's new document: it
// stays saved, with Save disabled, and the run's end does not touch it.
void TestScanRig::loadDuringTheClosingRedrawStaysSaved()
{
    openOnRig(smallRigScan());
    adjustBox(*w)->setChecked(true); // so that the run ends with a redraw
    ScriptedDialogBackend *dialogs = scriptDialogs(*w);

    ScanDocument saved;
    saved.replace(44, 60, 3, std::deque<double>{44, 60, 50, 9999, 45, 46, 47, 48, 9999});
    const QString path = dir.filePath(QStringLiteral("other.tlp"));
    QVERIFY(scanfiles::saveScan(saved, path, [] {}).ok);
    dialogs->answerFile(ScriptedDialogBackend::chosen(path));

    bool loaded = false;
    const std::vector<double> expected = scanner->expectedSamples();
    stopOnceAllIn(expected.size());
    QTimer loader;
    loader.setInterval(1);
    connect(&loader, &QTimer::timeout, this, [&] {
        if (loaded || statusLine(*w)->text() != QLatin1String("Redrawing picture...") || !startButton(*w)->isVisible())
            return;
        loaded = true;
        loader.stop();
        loadButton(*w)->click(); // the scan is unsaved: Load's confirmation is answered Yes
    });
    loader.start();
    startButton(*w)->click();
    loader.stop();

    QVERIFY(!watchdogFired);
    QVERIFY(loaded);
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].text, QStringLiteral("Are you sure you want to load without saving?"));
    const ScanDocument &doc = w->document();
    QCOMPARE(QList<double>(doc.samples().begin(), doc.samples().end()),
             QList<double>(saved.samples().begin(), saved.samples().end()));
    QVERIFY(doc.isSaved());
    QVERIFY(!saveButton(*w)->isEnabled());
    QVERIFY(startButton(*w)->isVisible());
}


// The program Trellum ships, on the rig's RCX, scanned to the end of its page in the window
// and saved with Save Scan: the file holds the scene as the program reads it at the
// carriage's reading positions (rows of their own widths, dark margins and all). Stop at the
// end of the page gets 9999 over an empty store, and the program ends after the 0.
void TestScanRig::shippedProgramScanSaved()
{
    rig::Options o;
    o.width = 36;
    o.rows = 10;
    o.rowsPerBatch = 3;
    o.seed = 11;
    openOnRig(o);
    ScriptedDialogBackend *dialogs = scriptDialogs(*w);
    const QString path = dir.filePath(QStringLiteral("scene.tlp"));
    dialogs->answerFile([path](const FileDialogRecord &) { return ScriptedDialogBackend::chosen(path); });

    // Stop once the last batch is in and acknowledged, while the run waits for the next: the
    // program waits at the page's end.
    stopWhen([this] {
        return scanner->pictureFinished() && scanner->variable(5) == 0
            && w->document().samples().size() >= scanner->expectedSamples().size()
            && statusLine(*w)->text() == QStringLiteral("Ready for input!");
    });
    startButton(*w)->click();
    QVERIFY(!watchdogFired);
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.isEmpty() ? QString() : boxes[0].text));
    QTRY_VERIFY_WITH_TIMEOUT(!scanner->programRunning(), 5000);
    QCOMPARE(scanner->storeEntries(), std::vector<std::int16_t>{1});

    saveButton(*w)->click();
    QCOMPARE(statusLine(*w)->text(), QStringLiteral("Picture saved!"));
    const scanfiles::LoadOutcome saved = scanfiles::loadScan(path);
    QVERIFY2(saved.ok, qPrintable(saved.message));
    const std::vector<double> expected = scanner->expectedSamples();
    QCOMPARE(QList<double>(saved.data.samples.begin(), saved.data.samples.end()),
             QList<double>(expected.begin(), expected.end()));
    std::size_t narrowest = 9999;
    for (const rig::Row &row : scanner->rows())
        narrowest = std::min(narrowest, row.size());
    QCOMPARE(std::size_t(saved.data.minRowWidth), narrowest);
}

// Stop in the middle of a row with the RCX at its real pace against Trellum's own timers:
// the program answers the stop itself, long before the abort timer: the run ends on the
// batch the program handed over (it counts it; the timer's 9999 it does not), every row
// saved ends with its row end (the rows before the cut whole, the cut one the start of its
// row), and the program parks its carriage and ends.
void TestScanRig::stopMidRowAtTheRealPace()
{
    rig::Options o;
    o.width = 6;
    o.rows = 4;
    o.rowsPerBatch = 2;
    o.clockRate = 1.0;
    openOnRig(o);
    int batchesAtStop = -1;
    stopWhen([&] {
        if (scanner->variable(rig::scanvar::RowsDone) != 1 || scanner->variable(rig::scanvar::Count) < 2)
            return false;
        batchesAtStop = scanner->batchesRecorded();
        return true;
    });
    startButton(*w)->click();
    QVERIFY(!watchdogFired);
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.isEmpty() ? QString() : boxes[0].text + " " + boxes[0].details));
    QVERIFY(batchesAtStop >= 0);
    QCOMPARE(scanner->batchesRecorded(), batchesAtStop + 1);
    // Parked: the program ends only once its carriage is home (or with a fault's code).
    QTRY_VERIFY_WITH_TIMEOUT(!scanner->programRunning(), 10000);
    QCOMPARE(scanner->variable(5), std::int16_t{0});

    const auto &samples = w->document().samples();
    const std::vector<double> got(samples.begin(), samples.end());
    QVERIFY(!got.empty());
    QCOMPARE(got.back(), 9999.0);
    std::size_t k = 0;
    for (std::size_t r = 0; k < got.size(); ++r) {
        const rig::Row &row = scanner->rows()[r];
        const auto end = std::find(got.begin() + static_cast<long>(k), got.end(), 9999.0);
        const std::size_t length = static_cast<std::size_t>(end - got.begin()) - k;
        const bool cut = end + 1 == got.end();
        QVERIFY(cut ? length >= 1 && length <= row.size() : length == row.size());
        // A cut row read back (row 1) holds its readings at their columns, "no reading" to
        // their left; one read forward, the start of its row.
        std::size_t from = 0;
        while (cut && from < length && got[k + from] == rowback::NoReading)
            ++from;
        QVERIFY(from < length);
        QVERIFY(std::equal(got.begin() + static_cast<long>(k + from), end, row.begin() + static_cast<long>(from)));
        k += length + 1;
        QVERIFY(r < 2);
    }
}

// Stop while a batch is uploaded: to the program, the 0 after that batch asks for the next,
// so the run asks for that one with 5555 at once and takes whatever the program answers (the
// rows of the next batch cut short, or the batch just taken again if the 5555 came before it
// saw the 0, which is recognised and not taken twice). The program ends parked on the run's
// last 0: the RCX holds no row the document does not.
void TestScanRig::stopDuringAnUploadParksTheRcx()
{
    rig::Options o;
    o.width = 20;
    o.rows = 12;
    o.rowsPerBatch = 4;
    o.readingMs = 10;
    openOnRig(o);
    ScanEngine *engine = w->findChild<ScanEngine *>();
    QVERIFY(engine);
    stopWhen([engine] { return engine->state().step == RunState::Step::Uploading && engine->state().batch == 2; });
    startButton(*w)->click();

    QVERIFY(!watchdogFired);
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.isEmpty() ? QString() : boxes[0].text + " " + boxes[0].details));
    QCOMPARE(statusLine(*w)->text(), QStringLiteral("Picture acquired!"));
    QTRY_VERIFY_WITH_TIMEOUT(!scanner->programRunning(), 10000);
    QCOMPARE(scanner->variable(5), std::int16_t{0});
    QCOMPARE(scanner->batchesRecorded(), engine->state().batch);
    const ScanDocument &doc = w->document();
    QVERIFY(std::size_t(scanner->variable(rig::scanvar::RowsDone)) <= doc.rowsEnded());
    // Every row once, in order; only the last may be cut short.
    const std::vector<double> got(doc.samples().begin(), doc.samples().end());
    QVERIFY(doc.rowsEnded() >= 8); // two batches of four rows at least
    std::size_t k = 0;
    for (std::size_t r = 0; k < got.size(); ++r) {
        const rig::Row &row = scanner->rows()[r];
        const auto end = std::find(got.begin() + static_cast<long>(k), got.end(), 9999.0);
        QVERIFY(end != got.end());
        const std::size_t length = static_cast<std::size_t>(end - got.begin()) - k;
        QVERIFY(end + 1 == got.end() ? length <= row.size() : length == row.size());
        QVERIFY(std::equal(got.begin() + static_cast<long>(k), end, row.begin()));
        k += length + 1;
    }
}

// Programs in the RCX's other slots leave no room for the shipped program's store: the first
// batch comes over no store at all. The run ends on the store's message instead of losing
// batch after batch, the program ends on the code Trellum gave it, and Test says the same.
void TestScanRig::noRoomForTheStore()
{
    rig::Options o = smallRigScan();
    o.otherProgramsBytes = 6144;
    openOnRig(o);
    const QString noRoom = QString::fromStdString(rigfaults::faultMessage(rigfaults::NoStore));

    stopWhen([] { return false; }); // the watchdog only
    startButton(*w)->click();
    QVERIFY(!watchdogFired);
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes[0].text.startsWith("The scan stopped: " + noRoom), qPrintable(boxes[0].text));
    QCOMPARE(statusLine(*w)->text(), QStringLiteral("Scan stopped: the rig reports a fault."));
    QVERIFY(w->document().samples().empty());
    QTRY_VERIFY_WITH_TIMEOUT(!scanner->programRunning(), 5000);
    QCOMPARE(scanner->variable(5), rigfaults::NoStore);

    testButton(*w)->click();
    QCOMPARE(boxes.size(), 2);
    QVERIFY2(boxes[1].text.startsWith(noRoom), qPrintable(boxes[1].text));
}

// The builds users tried, each scanned in the window to the end of a small page of the rig's
// scene: the program measures its pace and the carriage and fits them, so every row comes in
// at its true width, each reading the scene's level (one off at most where the lamp dims with
// a pack's voltage), and no fault is told.
void TestScanRig::buildsUsersTried_data()
{
    QTest::addColumn<double>("instructionMs"); // 0: the standard firmware's
    QTest::addColumn<double>("countsPerSecond");
    QTest::addColumn<bool>("rotationReversed");
    QTest::addColumn<double>("nimhVolts"); // a NiMH pack at this voltage, its lamp dimming; 0: alkaline, no dimming

    const double usual = rig::model::FullSpeedCountsPerMs * 1000.0;
    QTest::newRow("firmware a third slower") << 4.3 << usual << false << 0.0;
    QTest::newRow("a carriage half again as fast") << 0.0 << 120.0 << false << 0.0;
    QTest::newRow("a slow carriage") << 0.0 << 30.0 << false << 0.0;
    QTest::newRow("a 7.3 V rechargeable pack") << 0.0 << usual << false << 7.3;
    QTest::newRow("a slower firmware, a faster carriage, the sensor the other way") << 4.3 << 120.0 << true << 0.0;
}

void TestScanRig::buildsUsersTried()
{
    QFETCH(double, instructionMs);
    QFETCH(double, countsPerSecond);
    QFETCH(bool, rotationReversed);
    QFETCH(double, nimhVolts);

    rig::Options o = smallRigScan();
    o.seed = 5;
    o.instructionMs = instructionMs;
    o.countsPerSecond = countsPerSecond;
    o.rotationReversed = rotationReversed;
    const bool nimh = nimhVolts > 0.0;
    if (nimh) {
        o.nimh = true;
        o.batteryVolts = nimhVolts;
        o.lampSagPerVolt = rig::model::LampSagPerVolt;
    }
    const int tolerance = nimh ? 1 : 0;
    openOnRig(o);

    // Stop once the page's rows are in, whatever their widths: a row cut short is told below.
    const std::size_t rows = scanner->rows().size();
    stopWhen([this, rows] { return stopButton(*w)->isVisible() && w->document().rowsEnded() >= rows; });
    startButton(*w)->click();

    QVERIFY(!watchdogFired);
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.isEmpty() ? QString() : boxes[0].text + " " + boxes[0].details));
    QCOMPARE(statusLine(*w)->text(), QStringLiteral("Picture acquired!"));
    const std::vector<double> got(w->document().samples().begin(), w->document().samples().end());
    // Row by row, so that a row cut short or shifted says which.
    std::size_t k = 0;
    for (std::size_t r = 0; r < scanner->rows().size(); ++r) {
        const rig::Row &row = scanner->rows()[r];
        QVERIFY2(k < got.size(), qPrintable(QString("row %1 never came in").arg(r)));
        const auto end = std::find(got.begin() + static_cast<long>(k), got.end(), 9999.0);
        const std::size_t width = static_cast<std::size_t>(end - got.begin()) - k;
        QVERIFY2(end != got.end() && width == row.size(),
                 qPrintable(QString("row %1: %2 readings, the page has %3").arg(r).arg(width).arg(row.size())));
        for (std::size_t i = 0; i < row.size(); ++i)
            QVERIFY2(std::abs(got[k + i] - row[i]) <= tolerance,
                     qPrintable(QString("row %1, reading %2: %3, the page's level is %4")
                                    .arg(r).arg(i).arg(got[k + i]).arg(row[i])));
        k += width + 1;
    }
    QCOMPARE(k, got.size());
}

// The RCX's batteries changed quickly in the middle of a scan: firmware, program and store
// survive, the program stops. Trellum tells within about a minute of the RCX's clock that the
// program has stopped, keeping the whole rows it recorded; once the program is started again
// at the page where it stands, Go On carries on with the next row, none doubled or lost. The
// RCX's clock runs at ten times the wall clock here, and Trellum's sign-of-life timing with it.
void TestScanRig::programThatStoppedGoesOn()
{
    constexpr double Rate = 10.0;
    constexpr double SwapAtMs = 45000.0; // of the RCX's clock after the rig's start: in the second batch's second row
    const ScanEngine::WaitPacing backToBack{0, 0, 0, 20, 15000, 45000}; // the windows' (WindowFixture.h)
    ScanEngine::WaitPacing scaled = backToBack;
    scaled.aliveReadMs = static_cast<int>(backToBack.aliveReadMs / Rate);
    scaled.aliveStillMs = static_cast<int>(backToBack.aliveStillMs / Rate);
    ScanEngine::setDefaultWaitPacing(scaled);
    const auto restore = qScopeGuard([backToBack] { ScanEngine::setDefaultWaitPacing(backToBack); });

    rig::Options o;
    o.width = 20;
    o.rows = 10;
    o.rowsPerBatch = 2;
    o.seed = 3;
    o.clockRate = Rate;
    o.batteriesSwappedAtMs = SwapAtMs;
    openOnRig(o);

    // When the program stopped, on the RCX's clock, as the rig shows it.
    double stoppedAtMs = -1.0;
    stopWhen([&] {
        if (stoppedAtMs < 0.0 && !scanner->programRunning())
            stoppedAtMs = scanner->rcxClockMs();
        return false; // the watchdog only
    });
    startButton(*w)->click();
    const double endedAtMs = scanner->rcxClockMs();
    QVERIFY(!watchdogFired);
    QVERIFY(!scanner->programRunning());
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes[0].text.contains("The scanning program on the RCX has stopped: "), qPrintable(boxes[0].text));
    QCOMPARE(statusLine(*w)->text(), QStringLiteral("Scan stopped: the scanning program on the RCX stopped."));
    // Not before its sign of life stood still for 45 s. How soon after is the engine's own
    // timing (test_engine); here the RCX's clock runs on while this machine is busy.
    QVERIFY(stoppedAtMs >= 0.0);
    QVERIFY2(endedAtMs >= stoppedAtMs + 45000.0,
             qPrintable(QString("told %1 s after the program stopped").arg((endedAtMs - stoppedAtMs) / 1000.0)));

    // The rows kept: the page's first ones, each whole: the first batch and the row recorded
    // since.
    const auto &kept = w->document().samples();
    const std::vector<double> expected = scanner->expectedSamples();
    const std::size_t rowsKept = w->document().rowsEnded();
    QVERIFY2(rowsKept >= 3 && rowsKept < 10, qPrintable(QString::number(rowsKept)));
    QVERIFY(kept.size() < expected.size());
    QVERIFY(kept.back() == 9999.0);
    QVERIFY(std::equal(kept.begin(), kept.end(), expected.begin()));

    // Run pressed with the page where it stands; Start offers to go on.
    scanner->runProgramAgain(false);
    choice = QStringLiteral("&Go On");
    const std::size_t wanted = rowsKept + 3;
    stopWhen([this, wanted] { return stopButton(*w)->isVisible() && w->document().rowsEnded() >= wanted; });
    startButton(*w)->click();
    QVERIFY(!watchdogFired);
    QCOMPARE(answers.size(), 1);
    QCOMPARE(answers[0].first(), QStringLiteral("&Go On"));
    QCOMPARE(boxes.size(), 2); // the offer alone
    QCOMPARE(statusLine(*w)->text(), QStringLiteral("Picture acquired!"));

    // Every row of the page once, in order, whole; only the last, cut by the Stop, may be
    // the start of its row.
    const std::vector<double> got(w->document().samples().begin(), w->document().samples().end());
    QVERIFY(w->document().rowsEnded() >= wanted);
    std::size_t k = 0;
    for (std::size_t r = 0; k < got.size(); ++r) {
        QVERIFY2(r < scanner->rows().size(), "more rows than the page has");
        const rig::Row &row = scanner->rows()[r];
        const auto end = std::find(got.begin() + static_cast<long>(k), got.end(), 9999.0);
        QVERIFY(end != got.end());
        const std::size_t width = static_cast<std::size_t>(end - got.begin()) - k;
        QVERIFY2(end + 1 == got.end() ? width <= row.size() : width == row.size(),
                 qPrintable(QString("row %1: %2 readings, the page has %3").arg(r).arg(width).arg(row.size())));
        QVERIFY2(std::equal(got.begin() + static_cast<long>(k), end, row.begin()),
                 qPrintable(QString("row %1 is not the page's").arg(r)));
        k += width + 1;
    }
}

std::vector<double> TestScanRig::scanPage(rig::Options options)
{
    w.reset();
    if (scanner)
        scanner->stop();
    openOnRig(std::move(options));
    if (!w)
        return {};
    const std::size_t rows = scanner->rows().size();
    stopWhen([this, rows] { return stopButton(*w)->isVisible() && w->document().rowsEnded() >= rows; });
    startButton(*w)->click();
    if (watchdogFired || !boxes.isEmpty())
        return {};
    return {w->document().samples().begin(), w->document().samples().end()};
}

// Vertical bars three readings wide scanned both ways, with the gears' play from none to the
// most a rig has: every row's edges fall where the first row's do (a reading apart at most),
// the rows read back as well as those read forward, and the first row's where the page's are.
// The painted picture and the saved scan are the same scan.
void TestScanRig::barsLineUpBothWays_data()
{
    QTest::addColumn<int>("play");
    QTest::newRow("no play") << 0;
    QTest::newRow("8 counts of play") << 8;
    QTest::newRow("16 counts of play") << 16;
}

void TestScanRig::barsLineUpBothWays()
{
    QFETCH(int, play);
    constexpr int Width = 18;
    constexpr int Rows = 6;
    QImage bars(Width, Rows, QImage::Format_RGB32);
    for (int x = 0; x < Width; ++x)
        for (int y = 0; y < Rows; ++y)
            bars.setPixel(x, y, (x / 3) % 2 == 0 ? qRgb(0, 0, 0) : qRgb(255, 255, 255));
    const QString image = dir.filePath(QStringLiteral("bars.png"));
    QVERIFY(bars.save(image));

    rig::Options o;
    o.width = Width;
    o.rows = Rows;
    o.rowsPerBatch = 2;
    o.readingMs = 5;
    o.imagePath = image.toStdString();
    o.widthJitter = false;
    o.darkMargins = false;
    o.backlash = play;
    const std::vector<double> got = scanPage(o);
    QVERIFY(!watchdogFired);
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.isEmpty() ? QString() : boxes[0].text + " " + boxes[0].details));
    QCOMPARE(statusLine(*w)->text(), QStringLiteral("Picture acquired!"));

    const rig::Row &pageRow = scanner->rows()[0];
    const double middle = (*std::min_element(pageRow.begin(), pageRow.end())
                           + *std::max_element(pageRow.begin(), pageRow.end())) / 2.0;
    const std::vector<int> pageEdges = barEdges(std::vector<double>(pageRow.begin(), pageRow.end()), middle);
    QCOMPARE(pageEdges, (std::vector<int>{3, 6, 9, 12, 15}));

    const auto rows = rowsOf(w->document().samples());
    QCOMPARE(rows.size(), std::size_t(Rows));
    const std::vector<int> first = barEdges(rows[0], middle);
    int spread = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        QVERIFY2(rows[r].size() == std::size_t(Width),
                 qPrintable(QString("row %1: %2 readings").arg(r).arg(rows[r].size())));
        const std::vector<int> edges = barEdges(rows[r], middle);
        const std::vector<int> &against = r == 0 ? pageEdges : first;
        QVERIFY2(edges.size() == against.size(),
                 qPrintable(QString("row %1 has %2 edges, %3 expected").arg(r).arg(edges.size()).arg(against.size())));
        for (std::size_t e = 0; e < edges.size(); ++e) {
            const int apart = std::abs(edges[e] - against[e]);
            spread = std::max(spread, r == 0 ? 0 : apart);
            QVERIFY2(apart <= 1, qPrintable(QString("row %1 (%2): edge %3 at column %4, %5 expected")
                                                .arg(r).arg(r % 2 ? "read back" : "read forward")
                                                .arg(e).arg(edges[e]).arg(against[e])));
        }
    }
    qInfo("play %d: edges at most %d reading(s) from the first row's", play, spread);

    // The picture is the scan: painted as its levels give it, saved and read back the same.
    QCOMPARE(w->picture().image(), fixedScalePicture(got));
    ScriptedDialogBackend *dialogs = scriptDialogs(*w);
    const QString path = dir.filePath(QStringLiteral("bars.tlp"));
    dialogs->answerFile([path](const FileDialogRecord &) { return ScriptedDialogBackend::chosen(path); });
    saveButton(*w)->click();
    QCOMPARE(statusLine(*w)->text(), QStringLiteral("Picture saved!"));
    const scanfiles::LoadOutcome saved = scanfiles::loadScan(path);
    QVERIFY2(saved.ok, qPrintable(saved.message));
    QCOMPARE(QList<double>(saved.data.samples.begin(), saved.data.samples.end()), QList<double>(got.begin(), got.end()));
}

// A page like a photograph (gradients, soft and hard shapes) scanned one way and both ways:
// read both ways it is as true to the page's levels, its correlation with them no lower
// (0.02 aside) and its mean error no more than a level higher.
void TestScanRig::photographBothWaysAsTrueAsOneWay()
{
    QImage photo(60, 40, QImage::Format_RGB32);
    {
        QPainter p(&photo);
        QLinearGradient sky(0, 0, 60, 40);
        sky.setColorAt(0, QColor(235, 235, 235));
        sky.setColorAt(1, QColor(60, 60, 60));
        p.fillRect(photo.rect(), sky);
        p.setRenderHint(QPainter::Antialiasing);
        QRadialGradient sun(42, 12, 10);
        sun.setColorAt(0, Qt::white);
        sun.setColorAt(1, QColor(150, 150, 150));
        p.setPen(Qt::NoPen);
        p.setBrush(sun);
        p.drawEllipse(QPointF(42, 12), 10, 10);
        p.setBrush(QColor(20, 20, 20));
        p.drawRect(6, 18, 14, 18);
        p.setBrush(QColor(200, 200, 200));
        p.drawEllipse(QPointF(30, 30), 7, 5);
    }
    const QString image = dir.filePath(QStringLiteral("photo.png"));
    QVERIFY(photo.save(image));

    rig::Options o;
    o.width = 20;
    o.rows = 8;
    o.rowsPerBatch = 2;
    o.readingMs = 5;
    o.seed = 9;
    o.imagePath = image.toStdString();
    o.backlash = 8;
    Fidelity way[2];
    for (const bool oneWay : {true, false}) {
        o.oneWay = oneWay;
        const std::vector<double> got = scanPage(o);
        QVERIFY(!watchdogFired);
        QVERIFY2(boxes.isEmpty(), qPrintable(boxes.isEmpty() ? QString() : boxes[0].text + " " + boxes[0].details));
        way[oneWay ? 0 : 1] = fidelity(scanner->rows(), rowsOf(w->document().samples()));
    }
    qInfo("one way: correlation %.4f, mean error %.3f; both ways: correlation %.4f, mean error %.3f",
          way[0].correlation, way[0].meanError, way[1].correlation, way[1].meanError);
    QVERIFY(way[0].correlation > 0.9);
    QVERIFY2(way[1].correlation >= way[0].correlation - 0.02,
             qPrintable(QString("correlation %1 both ways, %2 one way").arg(way[1].correlation).arg(way[0].correlation)));
    QVERIFY2(way[1].meanError <= way[0].meanError + 1.0,
             qPrintable(QString("mean error %1 both ways, %2 one way").arg(way[1].meanError).arg(way[0].meanError)));
}

// Stop while the RCX reads a row back: the rows before it are kept whole and once, the cut row
// (if the program handed any of it over) holds its readings at their true columns with "no
// reading" to their left, nothing comes after it, and the program parks and ends.
void TestScanRig::stopInARowReadBack_data()
{
    QTest::addColumn<int>("row");      // the row read back (odd: every other row)
    // Stop once it has this many readings; below 0, once it is this many short of its end.
    QTest::addColumn<int>("readings");
    QTest::newRow("the first row read back, its first reading") << 1 << 1;
    // The Stop reaches the program some readings after it is clicked: four to eight at this
    // pace, with the machine's load.
    QTest::newRow("the first row read back, past its middle") << 1 << 3;
    QTest::newRow("the second batch's row read back, in its second half") << 3 << -9;
}

void TestScanRig::stopInARowReadBack()
{
    QFETCH(int, row);
    QFETCH(int, readings);

    rig::Options o;
    o.width = 16;
    o.rows = 6;
    o.rowsPerBatch = 2;
    o.readingMs = 20;
    o.seed = 4;
    o.backlash = 8;
    openOnRig(o);
    const rig::Row &cutOnPage = scanner->rows()[std::size_t(row)];
    const int taken = readings > 0 ? readings : int(cutOnPage.size()) + readings;
    bool backAtStop = false;
    stopWhen([&] {
        if (scanner->variable(rig::scanvar::RowsDone) != row || scanner->variable(rig::scanvar::Count) < taken)
            return false;
        backAtStop = scanner->variable(rig::scanvar::Back) == 1;
        return true;
    });
    startButton(*w)->click();
    QVERIFY(!watchdogFired);
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.isEmpty() ? QString() : boxes[0].text + " " + boxes[0].details));
    QVERIFY2(backAtStop, "the row under way at the Stop was not read back");
    QCOMPARE(statusLine(*w)->text(), QStringLiteral("Picture acquired!"));
    QTRY_VERIFY_WITH_TIMEOUT(!scanner->programRunning(), 10000);
    QCOMPARE(scanner->variable(5), std::int16_t{0});

    const ScanDocument &doc = w->document();
    QVERIFY(!doc.rowBackOpen());
    const auto rows = rowsOf(doc.samples());
    QVERIFY2(rows.size() == std::size_t(row) || rows.size() == std::size_t(row) + 1,
             qPrintable(QString("%1 rows kept, stopped in row %2").arg(rows.size()).arg(row)));
    for (int r = 0; r < row; ++r) {
        const rig::Row &page = scanner->rows()[std::size_t(r)];
        QVERIFY2(rows[std::size_t(r)] == std::vector<double>(page.begin(), page.end()),
                 qPrintable(QString("row %1 is not the page's").arg(r)));
    }
    if (rows.size() > std::size_t(row)) {
        const std::vector<double> &cut = rows.back();
        QCOMPARE(cut.size(), cutOnPage.size());
        const auto read = std::find_if(cut.begin(), cut.end(), [](double level) { return level != rowback::NoReading; });
        QVERIFY2(read != cut.end(), "the cut row holds no reading");
        const auto from = std::size_t(read - cut.begin());
        // Every reading when the program's answer to the Stop came only at the row's end.
        qInfo("the cut row: its %d readings from column %d, of %d", int(cut.size() - from), int(from), int(cut.size()));
        for (std::size_t i = from; i < cut.size(); ++i)
            QVERIFY2(cut[i] == cutOnPage[i], qPrintable(QString("the cut row's column %1: %2, the page's level is %3")
                                                            .arg(i).arg(cut[i]).arg(cutOnPage[i])));
    }
    QCOMPARE(w->picture().image(), fixedScalePicture(doc.samples()));
}

QTEST_MAIN(TestScanRig)
#include "test_scan_rig.moc"
