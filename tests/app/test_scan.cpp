// The scan run in the real window on the offscreen platform, against a scripted link: what
// the window shows and lets the user do while a run goes on. How the run itself proceeds
// (stops, the abort timer, a link that fails) is the engine's, tested without a window.
// Start runs the whole scan inside its click; what happens "during" the run is done from the
// link's hook, which runs at every call the run makes, as a click in one of its yields would.

#include "support/WindowControls.h"
#include "support/WindowFixture.h"
#include "support/ScriptedLink.h"
#include "app/MainWindow.h"
#include "acquire/ScanEngine.h"
#include "link/codec/RigFaults.h"
#include "picture/GrayScale.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

namespace {

int rec(int a, int b) { return 100 * a + b; }

std::vector<std::int16_t> records(std::initializer_list<int> values)
{
    return std::vector<std::int16_t>(values.begin(), values.end());
}

QList<double> samplesOf(MainWindow &w)
{
    return QList<double>(w.document().samples().begin(), w.document().samples().end());
}

// What the state table says about the buttons, as one comparable text.
QString buttons(MainWindow &w)
{
    auto on = [](QWidget *c) { return c->isEnabled() ? QStringLiteral("on") : QStringLiteral("off"); };
    return QStringLiteral("start %1 stop %2 open %3 save %4 redraw %5 test %6 port %7")
        .arg(startButton(w)->isVisible() ? "shown" : "hidden", stopButton(w)->isVisible() ? "shown" : "hidden",
             on(loadButton(w)), on(saveButton(w)), on(redrawButton(w)), on(testButton(w)), on(portList(w)));
}

const QString Scanning = QStringLiteral("start hidden stop shown open off save off redraw on test off port off");
const QString AfterScan = QStringLiteral("start shown stop hidden open on save on redraw on test on port on");

bool hourglassShown(MainWindow &w)
{
    const QCursor *c = QGuiApplication::overrideCursor();
    return (c && c->shape() == Qt::WaitCursor) || w.cursor().shape() == Qt::WaitCursor;
}

} // namespace

class TestScan : public QObject, public AnsweredMessageBoxes {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void confirmation_data();
    void confirmation();
    void linkCheckFailure_data();
    void linkCheckFailure();
    void wholeRunThroughTheStateTable_data();
    void wholeRunThroughTheStateTable();
    void redrawDuringTheScan();
    void secondStartDuringTheLinkCheckIsIgnored();
    void rigFaultEndsTheScanAndStartGoesOn();
    void savedFaultedScanIsNotGoneOn();

private:
    ScriptedLink *link = nullptr;
    std::unique_ptr<MainWindow> w;
    QTimer watchdog;

    void setOptions(bool adjust, bool cut, bool ignore)
    {
        adjustBox(*w)->setChecked(adjust);
        cutBox(*w)->setChecked(cut);
        ignoreBox(*w)->setChecked(ignore);
    }
    // Clicks Stop at the given call of the run, counted from 1.
    void stopAt(const QString &call, int occurrence = 1)
    {
        link->before = [this, call, occurrence, seen = 0](const QString &line) mutable {
            if (line == call && ++seen == occurrence)
                stopButton(*w)->click();
        };
    }
};

void TestScan::initTestCase()
{
    // A run that never ends is a failure, not a test that hangs until it is killed.
    watchdog.setSingleShot(true);
    watchdog.setInterval(60000);
    connect(&watchdog, &QTimer::timeout, this, [] { qFatal("the scan run did not end within 60 s"); });
}

void TestScan::init()
{
    watchdog.start();
    answerMessageBoxes();
    w = makeScriptedWindow(link);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    setOptions(false, false, false);
}

void TestScan::cleanup()
{
    watchdog.stop();
    w.reset();
    boxWatcher.reset();
}

// Asked only while the scan is unsaved; No leaves everything as it was.
void TestScan::confirmation_data()
{
    QTest::addColumn<bool>("saved");
    QTest::addColumn<bool>("yes");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("runs");

    QTest::newRow("saved: no question") << true << false << false << true;
    QTest::newRow("unsaved, Yes") << false << true << true << true;
    QTest::newRow("unsaved, No") << false << false << true << false;
}

void TestScan::confirmation()
{
    QFETCH(bool, saved);
    QFETCH(bool, yes);
    QFETCH(bool, asked);
    QFETCH(bool, runs);

    ScanDocument &doc = w->document();
    doc.replace(0, 0, 1, {50, 9999, 60});
    doc.setCursor(1, 1);
    saved ? doc.markSaved() : doc.markUnsaved();
    w->picture().setPixel(0, 0, 0);
    const QImage picture = w->picture().image();
    const QString before = buttons(*w);
    answerYes = yes;
    link->batches = {rowsBatch(1, 4)};
    stopAt(QStringLiteral("ReadValue 0 5"));

    startButton(*w)->click();

    QCOMPARE(boxes.size(), asked ? 1 : 0);
    if (asked) {
        QCOMPARE(boxes[0].text, QStringLiteral("Are you sure you want to start without saving?"));
        QCOMPARE(boxes[0].title, QStringLiteral("Start Confirmation"));
        QCOMPARE(boxes[0].buttons, MsgButtons::YesNo);
    }
    if (runs) {
        QCOMPARE(samplesOf(*w), (QList<double>{40, 40, 40, 40, 9999}));
        QCOMPARE(buttons(*w), AfterScan);
        QVERIFY(!doc.isSaved());
    } else {
        QVERIFY(link->log.isEmpty());
        QCOMPARE(samplesOf(*w), (QList<double>{50, 9999, 60}));
        QCOMPARE(int(doc.column()), 1);
        QCOMPARE(int(doc.row()), 1);
        QCOMPARE(int(doc.minRowWidth()), 1);
        QCOMPARE(w->picture().image(), picture);
        QCOMPARE(buttons(*w), before);
        QVERIFY(!doc.isSaved());
        QVERIFY(!hourglassShown(*w));
    }
}

// A failing stage: its text, the status "No picture", the link closed, the document and the
// picture already emptied, and the buttons and the saved flag as before Start.
void TestScan::linkCheckFailure_data()
{
    QTest::addColumn<int>("stage");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("details");

    QTest::newRow("OpenLink") << 1
                              << "Another program has the COM port open, or the COM port is not connected.  "
                                 "Close the program's connection and check cable connection before using Trellum."
                              << true;
    QTest::newRow("CheckTowerCable") << 2 << "Unable to find a tower connected to the COM port." << true;
    QTest::newRow("CheckTower") << 3 << "Found a tower connected to the COM port, but it's not working." << true;
    QTest::newRow("CheckRcx") << 4 << "Unable to find the RCX." << true;
}

void TestScan::linkCheckFailure()
{
    QFETCH(int, stage);
    QFETCH(QString, text);
    QFETCH(bool, details);

    // An acquired scan that was saved: Save stays enabled, the saved flag stays True.
    ScanDocument &doc = w->document();
    doc.replace(50, 60, 0, {50, 60, 9999});
    doc.setCursor(5, 2);
    doc.markSaved();
    saveButton(*w)->setEnabled(true);
    redrawButton(*w)->setEnabled(true);
    w->picture().setPixel(3, 3, 0);
    const QString before = buttons(*w);
    link->checks[stage - 1] = false;
    link->failure = QStringLiteral("/dev/ttyS0: Permission denied");
    QString statusInBox;
    boxWatcher->onShown = [&](const MsgBoxRequest &r) {
        boxes << r;
        statusInBox = statusLine(*w)->text();
    };

    startButton(*w)->click();

    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].text, text);
    QCOMPARE(boxes[0].title, QStringLiteral("Trellum"));
    QCOMPARE(boxes[0].buttons, MsgButtons::Ok);
    QCOMPARE(boxes[0].details, details ? link->failure : QString());
    QCOMPARE(statusInBox, (QStringList{"Initiating SPIRIT...", "Checking tower cable...", "Checking tower...",
                                       "Checking for RCX..."}[stage - 1]));
    QCOMPARE(statusLine(*w)->text(), QStringLiteral("No picture"));
    QCOMPARE(link->log.last(), QStringLiteral("CloseLink"));
    QVERIFY(!link->isOpen());
    QCOMPARE(link->log.filter("Variable").size() + link->log.filter("Upload").size(), 0);
    QVERIFY(doc.samples().empty());
    QCOMPARE(int(doc.column()), 0);
    QCOMPARE(int(doc.row()), 0);
    QCOMPARE(int(doc.minRowWidth()), 9999);
    QCOMPARE(int(doc.minLevel()), 50);
    QCOMPARE(int(doc.maxLevel()), 60);
    QCOMPARE(w->picture().image().pixel(3, 3), qRgb(255, 255, 255));
    QCOMPARE(buttons(*w), before);
    QVERIFY(doc.isSaved());
    QVERIFY(!hourglassShown(*w));
}

// A run of three batches, Stop in the third transfer: the state table in the waits and at the
// end, the signal writes (the 0 after the third batch asks the RCX for a fourth, which the next
// wait's 5555 asks it to finish: here an empty one), the samples in order, and the end's
// redraw with any option checked.
void TestScan::wholeRunThroughTheStateTable_data()
{
    QTest::addColumn<bool>("anyOption");
    QTest::newRow("options off") << false;
    QTest::newRow("ignore below 35 on") << true;
}

void TestScan::wholeRunThroughTheStateTable()
{
    QFETCH(bool, anyOption);
    setOptions(false, false, anyOption);

    link->batches = {rowsBatch(2, 6, 0), records({}), rowsBatch(1, 4, 2)};
    const ScanEngine *engine = w->findChild<ScanEngine *>();
    QStringList inWaits;
    int sizeRequests = 0;
    bool hourglassInCheck = false;
    link->before = [&](const QString &line) {
        if (line == QLatin1String("CheckRcx"))
            hourglassInCheck = hourglassShown(*w);
        if (line == QLatin1String("ReadValue 0 5") && (inWaits.isEmpty() || !inWaits.last().startsWith("wait")))
            inWaits << QStringLiteral("wait %1 | %2 | saved %3 | hourglass %4")
                           .arg(statusLine(*w)->text(), buttons(*w))
                           .arg(w->document().isSaved() ? "true" : "false")
                           .arg(hourglassShown(*w) ? "true" : "false");
        if (line.startsWith(QLatin1String("UploadRecords 0 1")) && engine->state().step == RunState::Step::Uploading) {
            inWaits << QStringLiteral("transfer");
            if (++sizeRequests == 3)
                stopButton(*w)->click();
        }
    };

    startButton(*w)->click();

    const QString wait = QStringLiteral("wait Ready for input! | %1 | saved false | hourglass false").arg(Scanning);
    QCOMPARE(inWaits, (QStringList{wait, "transfer", wait, "transfer", wait, "transfer", wait, "transfer"}));
    QVERIFY(hourglassInCheck);

    QStringList writes;
    for (const QString &line : link->log.filter("WriteVariable"))
        writes << line.section(' ', 3);
    QCOMPARE(writes, (QStringList{"0", "0", "0", "0", "5555", "0"}));
    QVERIFY(!abortTimer(*w)->isActive());
    QCOMPARE(link->log.first(), QStringLiteral("OpenLink"));
    QCOMPARE(link->log.last(), QStringLiteral("CloseLink"));

    QCOMPARE(samplesOf(*w), (QList<double>{40, 40, 40, 40, 40, 40, 9999, 41, 41, 41, 41, 41, 41, 9999,
                                           42, 42, 42, 42, 9999}));
    QCOMPARE(int(w->document().minRowWidth()), 4);
    QCOMPARE(int(w->document().minLevel()), 40);
    QCOMPARE(int(w->document().maxLevel()), 42);
    QCOMPARE(buttons(*w), AfterScan);
    QCOMPARE(statusLine(*w)->text(), anyOption ? QStringLiteral("Done!") : QStringLiteral("Picture acquired!"));
    QVERIFY(!w->document().isSaved());
    QVERIFY(!hourglassShown(*w));
    QVERIFY(startButton(*w)->isVisible());
    QVERIFY(boxes.isEmpty());

    // Fixed scale live; with "Ignore below 35" on the end's redraw draws the same levels (all > 35).
    QCOMPARE(qGray(w->picture().image().pixel(5, 1)), int(gray::channel(gray::toGray(gray::fixedValue(41)))));
    QCOMPARE(w->picture().image().pixel(6, 1), qRgb(255, 255, 255));
    QCOMPARE(w->picture().image().pixel(0, 3), qRgb(255, 255, 255));
}

// A redraw between two batches replays with the options and leaves the cursor where its
// replay ended; the next batch draws on from there with the fixed scale.
void TestScan::redrawDuringTheScan()
{
    setOptions(false, false, true);
    link->batches = {records({rec(40, 30), -rec(50, 1)}), records({rec(60, 60), 9999})};
    QImage afterSecondBatch;
    link->before = [&](const QString &line) {
        const int zeros = link->count("WriteVariable 5 2 0");
        if (line == QLatin1String("ReadValue 0 5") && zeros == 2 && statusLine(*w)->text() == "Ready for input!")
            redrawButton(*w)->click();
        if (line == QLatin1String("WriteVariable 5 2 0") && zeros == 3) {
            afterSecondBatch = w->picture().image();
            stopButton(*w)->click();
        }
    };
    startButton(*w)->click();

    auto g = [](int level) { return int(gray::channel(gray::toGray(gray::fixedValue(level)))); };
    QCOMPARE(qGray(afterSecondBatch.pixel(0, 0)), g(40));
    QCOMPARE(qGray(afterSecondBatch.pixel(1, 0)), g(50));
    QCOMPARE(qGray(afterSecondBatch.pixel(2, 0)), g(60));
    QCOMPARE(qGray(afterSecondBatch.pixel(3, 0)), g(60));
    QCOMPARE(afterSecondBatch.pixel(4, 0), qRgb(255, 255, 255));
    // The row received 5 levels; the redraw that left the cursor at 4 does not change that.
    QCOMPARE(int(w->document().minRowWidth()), 5);
    QCOMPARE(samplesOf(*w), (QList<double>{40, 30, 50, 60, 60, 9999}));
    QCOMPARE(statusLine(*w)->text(), QStringLiteral("Done!"));
}

// Start stays visible during the link check; a click on it then does not start a second run.
void TestScan::secondStartDuringTheLinkCheckIsIgnored()
{
    link->batches = {rowsBatch(1, 4)};
    bool clicked = false;
    link->before = [&](const QString &line) {
        if (line == QLatin1String("CheckTower") && !clicked) {
            clicked = true;
            QVERIFY(startButton(*w)->isVisible());
            startButton(*w)->click();
        }
        if (line == QLatin1String("ReadValue 0 5"))
            stopButton(*w)->click();
    };
    startButton(*w)->click();
    QCOMPARE(link->count("OpenLink"), 1);
    QCOMPARE(link->count("CloseLink"), 1);
    QCOMPARE(samplesOf(*w), (QList<double>{40, 40, 40, 40, 9999}));
    QVERIFY(boxes.isEmpty());
}

// The carriage stalls in the second batch: the run ends with the rig's message and every row
// received, Save is offered, and Test says the same. Start then offers to go on: while the
// program still holds its code the check says so and the picture stays; once the rig is fixed
// and the program started again, the new rows follow the ones in the picture.
void TestScan::rigFaultEndsTheScanAndStartGoesOn()
{
    const QString stalled = QString::fromStdString(rigfaults::faultMessage(7701));
    link->versions = RcxVersions{3, 1, 3, 1};
    link->var5 = 1; // a program waiting for its first 0
    link->batches = {rowsBatch(1, 4)};
    link->pollsBeforeReady = 1;
    link->before = [this, zeros = 0, polls = 0](const QString &call) mutable {
        if (call == QLatin1String("WriteVariable 5 2 0"))
            ++zeros;
        if (zeros == 2 && call == QLatin1String("ReadValue 0 5") && ++polls == 2) {
            link->store = rowsBatch(1, 4, 10);
            link->var5 = 7701;
        }
    };
    startButton(*w)->click();

    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes[0].text.startsWith("The scan stopped: " + stalled), qPrintable(boxes[0].text));
    QCOMPARE(w->status(), QStringLiteral("Scan stopped: the rig reports a fault."));
    QCOMPARE(buttons(*w), AfterScan);
    QCOMPARE(samplesOf(*w).size(), qsizetype(10));
    QVERIFY(!w->document().isSaved());
    QCOMPARE(link->var5, std::int16_t(7701)); // nothing written over the code
    const QList<double> received = samplesOf(*w);

    testButton(*w)->click();
    QCOMPARE(boxes.size(), 2);
    QVERIFY2(boxes[1].text.startsWith(stalled), qPrintable(boxes[1].text));
    QCOMPARE(w->status(), QStringLiteral("Scan stopped: the rig reports a fault."));

    // Not fixed yet: the check finds the code again; the picture and the offer stay.
    link->before = nullptr;
    choice = QStringLiteral("&Go On");
    startButton(*w)->click();
    QCOMPARE(answers.last(), (QStringList{"&Go On", "&New Scan", "Cancel"}));
    QVERIFY2(boxes.last().text.startsWith(stalled), qPrintable(boxes.last().text));
    QCOMPARE(samplesOf(*w).size(), qsizetype(10));
    QCOMPARE(w->status(), QStringLiteral("Picture acquired!"));
    QCOMPARE(link->var5, std::int16_t(7701));

    // Fixed, and Run pressed: the program waits again, and the scan goes on.
    link->var5 = 1;
    link->batches = {rowsBatch(1, 4, 20)};
    stopAt(QStringLiteral("UploadRecords 0 1"));
    const qsizetype before = boxes.size();
    startButton(*w)->click();
    QCOMPARE(boxes.size(), before + 1); // the offer alone
    QCOMPARE(samplesOf(*w).size(), qsizetype(15));
    QCOMPARE(samplesOf(*w).mid(0, 10), received); // the new rows follow the ones received
    QCOMPARE(w->status(), QStringLiteral("Picture acquired!"));
    QCOMPARE(buttons(*w), AfterScan);

    // A run that ended by itself offers nothing: Start asks only its own question.
    boxes.clear();
    answers.clear();
    answerYes = false;
    startButton(*w)->click();
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].text, QStringLiteral("Are you sure you want to start without saving?"));
}

// A scan that a fault ended, once saved, is the user's file: its journal is gone, and rows
// that followed would have none. Start then scans anew, without offering to go on.
void TestScan::savedFaultedScanIsNotGoneOn()
{
    link->var5 = 1;
    link->batches = {rowsBatch(1, 4)};
    link->before = [this](const QString &call) {
        if (call == QLatin1String("ReadValue 0 5") && link->count("WriteVariable 5 2 0") == 2) {
            link->store = rowsBatch(1, 4, 10);
            link->var5 = rigfaults::BatteriesLow;
        }
    };
    startButton(*w)->click();
    QCOMPARE(w->status(), QStringLiteral("Scan stopped: the rig reports a fault."));

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    scriptDialogs(*w)->answerFile(ScriptedDialogBackend::chosen(dir.filePath(QStringLiteral("faulted.tlp"))));
    saveButton(*w)->click();
    QCOMPARE(w->status(), QStringLiteral("Picture saved!"));

    link->var5 = 1; // fixed, and the program started again
    link->batches = {rowsBatch(1, 4, 20)};
    stopAt(QStringLiteral("UploadRecords 1 3"));
    answers.clear();
    startButton(*w)->click();
    QCOMPARE(answers, QList<QStringList>{}); // no offer, and no question for a saved scan
    QCOMPARE(samplesOf(*w), QList<double>(4, 60) << 9999); // a new scan
    QCOMPARE(w->status(), QStringLiteral("Picture acquired!"));
}

QTEST_MAIN(TestScan)
#include "test_scan.moc"
