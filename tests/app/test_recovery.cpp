// A scan that outlives its process, with real pieces: a real window in a second process
// (this executable run with --scan-child, since the program itself cannot be told to start a
// scan) scans the simulated rig over a real pseudo-terminal and is killed with SIGKILL, or
// has its close box clicked, in the middle of the scan; the window here then finds the
// journal and recovers it. In this process: what ends a journal (a save, leaving the scan on
// purpose), what keeps it (a failed save, No), and a journal that cannot be written.

#include "support/FixedScalePicture.h"
#include "support/WindowControls.h"
#include "app/MainWindow.h"
#include "dialogs/CommonDialog.h"
#include "dialogs/ScriptedDialogBackend.h"
#include "files/ScanFiles.h"
#include "files/ScanJournal.h"
#include "files/format/JournalFormat.h"
#include "link/codec/RigFaults.h"
#include "acquire/ScanEngine.h"
#include "app/ProgramLink.h"
#include "link/RcxLink.h"
#include "picture/GrayScale.h"
#include "picture/PictureArea.h"
#include "picture/ScanDocument.h"
#include "support/FileSizeLimit.h"
#include "support/TestFiles.h"
#include "support/RigWindow.h"
#include "support/WindowFixture.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLocale>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int RowsPerBatch = 2;

// The child: a real window on the real link (COM1, which the parent maps to the rig) that
// starts a scan at once. With a row count it clicks its close box once that many rows are in.
int scanChild(int argc, char **argv, int closeAfterRows)
{
    QApplication app(argc, argv);
    // Nobody answers a message box here: one would hang the child, so it ends it instead.
    MessageBoxWatcher boxes;
    boxes.onShown = [](const MsgBoxRequest &r) {
        std::fprintf(stderr, "scan child: message box: %s %s\n", qPrintable(r.text), qPrintable(r.details));
        std::_Exit(3);
    };
    MainWindow w;
    w.startUp();
    w.show();
    QTimer closer;
    if (closeAfterRows > 0) {
        closer.setInterval(2);
        QObject::connect(&closer, &QTimer::timeout, &w, [&w, closeAfterRows] {
            if (w.document().rowsEnded() >= std::size_t(closeAfterRows))
                w.close();
        });
        closer.start();
    }
    QTimer::singleShot(0, &w, [&w] { startButton(w)->click(); });
    return app.exec();
}

// A link that ends its process with SIGKILL at one exact call of the run: once `armCount`
// calls `armLine` have been made, at call `count` of `line`, before it is made or once the
// RCX has answered it. The moments at which the continuation tests kill Trellum.
struct KillPoint {
    QString armLine;
    int armCount = 0;
    QString line;
    int count = 0;
    bool after = false;

    QStringList arguments() const
    {
        return {armLine, QString::number(armCount), line, QString::number(count),
                after ? QStringLiteral("after") : QStringLiteral("before")};
    }
    static KillPoint from(char **argv)
    {
        return {QString::fromLocal8Bit(argv[0]), std::atoi(argv[1]), QString::fromLocal8Bit(argv[2]),
                std::atoi(argv[3]), qstrcmp(argv[4], "after") == 0};
    }
};

class KillingLink : public RcxLink {
public:
    KillingLink(std::unique_ptr<RcxLink> inner, KillPoint at) : m_inner(std::move(inner)), m_at(std::move(at)) {}
    // Stop is clicked before the call `stopAt` (counted as a kill point is) is made.
    KillPoint stopAt;
    std::function<void()> clickStop;

    void setPortNumber(std::int16_t port) override { m_inner->setPortNumber(port); }
    std::int16_t portNumber() const override { return m_inner->portNumber(); }
    bool OpenLink() override { return call(QStringLiteral("OpenLink"), [&] { return m_inner->OpenLink(); }); }
    bool CheckTowerCable() override
    {
        return call(QStringLiteral("CheckTowerCable"), [&] { return m_inner->CheckTowerCable(); });
    }
    bool CheckTower() override { return call(QStringLiteral("CheckTower"), [&] { return m_inner->CheckTower(); }); }
    bool CheckRcx() override { return call(QStringLiteral("CheckRcx"), [&] { return m_inner->CheckRcx(); }); }
    void CloseLink() override
    {
        call(QStringLiteral("CloseLink"), [&] {
            m_inner->CloseLink();
            return 0;
        });
    }
    std::int16_t ReadValue(std::int16_t source, std::int16_t number) override
    {
        return call(QStringLiteral("ReadValue %1 %2").arg(source).arg(number),
                    [&] { return m_inner->ReadValue(source, number); });
    }
    void WriteVariable(std::int16_t variable, std::int16_t source, std::int16_t value) override
    {
        call(QStringLiteral("WriteVariable %1 %2 %3").arg(variable).arg(source).arg(value), [&] {
            m_inner->WriteVariable(variable, source, value);
            return 0;
        });
    }
    std::optional<UploadTable> UploadRecords(std::int16_t first, std::int16_t count) override
    {
        return call(QStringLiteral("UploadRecords %1 %2").arg(first).arg(count),
                    [&] { return m_inner->UploadRecords(first, count); });
    }
    QString lastFailure() const override { return m_inner->lastFailure(); }
    QString devicePath() const override { return m_inner->devicePath(); }

private:
    template <typename Call> auto call(const QString &line, Call &&made) -> decltype(made())
    {
        if (clickStop && !stopAt.line.isEmpty()) {
            const bool stopArmed = m_stopArmSeen >= stopAt.armCount;
            if (line == stopAt.armLine)
                ++m_stopArmSeen;
            if (stopArmed && line == stopAt.line && ++m_stopSeen == stopAt.count)
                clickStop();
        }
        const bool armed = m_armSeen >= m_at.armCount;
        if (line == m_at.armLine)
            ++m_armSeen;
        const bool here = armed && line == m_at.line && ++m_seen == m_at.count;
        if (here && !m_at.after)
            ::raise(SIGKILL);
        auto result = made();
        if (here)
            ::raise(SIGKILL);
        return result;
    }

    std::unique_ptr<RcxLink> m_inner;
    KillPoint m_at;
    int m_armSeen = 0;
    int m_seen = 0;
    int m_stopArmSeen = 0;
    int m_stopSeen = 0;
};

MainWindow::LinkFactory killingLink(std::optional<KillPoint> at, KillingLink **made = nullptr)
{
    return [at, made] {
        std::unique_ptr<RcxLink> link = makeProgramLink();
        if (!at)
            return link;
        auto killing = std::make_unique<KillingLink>(std::move(link), *at);
        if (made)
            *made = killing.get();
        return std::unique_ptr<RcxLink>(std::move(killing));
    };
}

// A child that scans from the start and is killed at `at`. With `stopAt`, Stop is clicked
// at that call; with `path`, a run that ends (as a stopped one does) saves its scan there.
int killedScanChild(int argc, char **argv, const KillPoint &at, const std::optional<KillPoint> &stopAt = {},
                    const QString &path = {})
{
    QApplication app(argc, argv);
    MessageBoxWatcher boxes;
    boxes.onShown = [](const MsgBoxRequest &r) {
        std::fprintf(stderr, "killed scan child: message box: %s\n", qPrintable(r.text));
        std::_Exit(3);
    };
    KillingLink *link = nullptr;
    MainWindow w(killingLink(at, &link));
    w.startUp();
    w.show();
    if (stopAt && link) {
        link->stopAt = *stopAt;
        link->clickStop = [&w] { stopButton(w)->click(); };
    }
    if (!path.isEmpty()) {
        QObject::connect(w.findChild<ScanEngine *>(), &ScanEngine::stateChanged, &w, [&w, path](const RunState &s) {
            if (s.step != RunState::Step::Ended)
                return;
            if (s.ending != ScanEngine::Ending::Stopped || !scanfiles::saveScan(w.document(), path, [] {}).ok)
                std::_Exit(4);
            std::fflush(nullptr);
            std::_Exit(0);
        });
    }
    QTimer::singleShot(0, &w, [&w] { startButton(w)->click(); });
    app.exec();
    return 5; // the run ended without being killed
}

// Clicks Stop on `w` from `stopper` once a run has `all` samples in (the scan's rows are all
// there; the RCX waits on past the page's end).
void stopOnceAllIn(QTimer &stopper, MainWindow &w, std::size_t all)
{
    stopper.setInterval(2);
    QObject::connect(&stopper, &QTimer::timeout, &w, [&w, &stopper, all] {
        if (stopButton(w)->isVisible() && w.document().samples().size() >= all) {
            stopper.stop();
            stopButton(w)->click();
        }
    });
    stopper.start();
}

// A child that starts, is offered the scan that did not end, continues it with Return's
// answer, stops once `all` samples are in, and saves the scan to `path`; killed at `at`, if given.
int continuingChild(int argc, char **argv, const QString &path, std::size_t all, std::optional<KillPoint> at)
{
    QApplication app(argc, argv);
    MessageBoxWatcher boxes;
    bool offered = false;
    boxes.onShown = [&offered](const MsgBoxRequest &r) {
        if (r.text.startsWith(QLatin1String("Trellum found a scan that did not end: ")) && !offered) {
            offered = true;
            return;
        }
        std::fprintf(stderr, "continuing child: message box: %s %s\n", qPrintable(r.text), qPrintable(r.details));
        std::_Exit(3);
    };
    MainWindow w(killingLink(at));
    w.startUp();
    w.show();
    auto *engine = w.findChild<ScanEngine *>();
    QObject::connect(engine, &ScanEngine::stateChanged, &w, [&w, path](const RunState &s) {
        if (s.step != RunState::Step::Ended)
            return;
        if (s.ending != ScanEngine::Ending::Stopped)
            std::_Exit(4);
        if (!scanfiles::saveScan(w.document(), path, [] {}).ok)
            std::_Exit(6);
        std::fflush(nullptr);
        std::_Exit(0);
    });
    QTimer stopper;
    stopOnceAllIn(stopper, w, all);
    QTimer::singleShot(0, &w, [&w] { w.offerRecovery(); });
    app.exec();
    return offered ? 7 : 8; // never continued to an end
}

// Sample counts at which a batch of the rig ends: after every RowsPerBatch rows.
std::vector<std::size_t> batchEnds(const std::vector<double> &expected)
{
    std::vector<std::size_t> ends;
    int rows = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (expected[i] == ScanDocument::RowEnd && ++rows % RowsPerBatch == 0)
            ends.push_back(i + 1);
    return ends;
}

QStringList journalsIn(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("*.journal")}, QDir::Files);
}

// This executable as a child with `arguments`: how it ended.
QString runChild(const QStringList &arguments)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(), arguments);
    if (!child.waitForStarted() || !child.waitForFinished(120000))
        return QStringLiteral("did not finish");
    if (child.exitStatus() == QProcess::CrashExit)
        return QStringLiteral("killed");
    return QStringLiteral("exit %1").arg(child.exitCode());
}

const QString ContinueQuestion = QStringLiteral("Trellum found a scan that did not end: ");

// The scripted RCX outlives the windows: each window's link is a view of it, as a Trellum
// started after a kill meets the RCX as the one before left it.
class ViewOfRcx : public RcxLink {
public:
    explicit ViewOfRcx(ScriptedLink &rcx) : m_rcx(rcx) {}
    void setPortNumber(std::int16_t port) override { m_rcx.setPortNumber(port); }
    std::int16_t portNumber() const override { return m_rcx.portNumber(); }
    bool OpenLink() override { return m_rcx.OpenLink(); }
    bool CheckTowerCable() override { return m_rcx.CheckTowerCable(); }
    bool CheckTower() override { return m_rcx.CheckTower(); }
    bool CheckRcx() override { return m_rcx.CheckRcx(); }
    void CloseLink() override { m_rcx.CloseLink(); }
    std::int16_t ReadValue(std::int16_t source, std::int16_t number) override { return m_rcx.ReadValue(source, number); }
    void WriteVariable(std::int16_t variable, std::int16_t source, std::int16_t value) override
    {
        m_rcx.WriteVariable(variable, source, value);
    }
    std::optional<UploadTable> UploadRecords(std::int16_t first, std::int16_t count) override
    {
        return m_rcx.UploadRecords(first, count);
    }
    std::optional<RcxVersions> GetVersions() override { return m_rcx.GetVersions(); }
    QString lastFailure() const override { return m_rcx.lastFailure(); }
    QString devicePath() const override { return m_rcx.devicePath(); }

private:
    ScriptedLink &m_rcx;
};

// Counts a session's calls to a kill point's moment, as KillingLink does.
struct MomentCounter {
    KillPoint at;
    int armSeen = 0;
    int seen = 0;
    bool reached(const QString &line)
    {
        if (at.line.isEmpty())
            return false;
        const bool armed = armSeen >= at.armCount;
        if (line == at.armLine)
            ++armSeen;
        return armed && line == at.line && ++seen == at.count;
    }
};

} // namespace

class TestRecovery : public QObject, public AnsweredMessageBoxes {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void killedMidScan();
    void closeBoxMidScanThenDiscard();
    void saveEndsTheJournalAFailedSaveKeepsIt();
    void leavingTheScanOnPurpose_data();
    void leavingTheScanOnPurpose();
    void journalThatCannotBeWrittenLeavesTheScanAlone();
    void killedAndContinued_data();
    void killedAndContinued();
    void stoppedKilledAndContinued_data();
    void stoppedKilledAndContinued();
    void continuationThatFindsNoRcxIsOfferedAgain();
    void pausedRunIsOfferedByTest();
    void interruptedOnAScriptedRcx_data();
    void interruptedOnAScriptedRcx();
    void rowReadBackInterruptedAndContinued_data();
    void rowReadBackInterruptedAndContinued();
    void acknowledgementFoundByTheNextBatchIsRecorded();
    void faultMetByContinueScan_data();
    void faultMetByContinueScan();
    void killedInARowReadBack_data();
    void killedInARowReadBack();

private:
    // A blank page: every row the same, so every batch repeats the one before.
    void startRig(int rows, double readingMs, int width = 24, std::uint32_t seed = 11, bool blank = false);
    void openWindow();
    void scanWhole();
    // Recovery offered: one question, answered `yes`; its text for the document it recovered.
    void checkRecovered(std::size_t killedAtBatches);
    // A scan killed while it waits for batch 3, continued in a new window while the RCX does
    // not answer: the question and the failed check's message, the picture recovered.
    void continueWithTheRcxOff();

    std::unique_ptr<QTemporaryDir> tmp;
    std::unique_ptr<rig::Rig> scanner;
    std::unique_ptr<MainWindow> w;
    ScriptedDialogBackend *dialogs = nullptr;
    bool ended = false;
};

void TestRecovery::init()
{
    tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(tmp->isValid());
    answerMessageBoxes();
    ended = false;
    QDir(ScanJournal::defaultFolder()).removeRecursively();
}

void TestRecovery::cleanup()
{
    w.reset();
    if (scanner)
        scanner->stop();
    scanner.reset();
    boxWatcher.reset();
    QDir(ScanJournal::defaultFolder()).removeRecursively();
}

void TestRecovery::startRig(int rows, double readingMs, int width, std::uint32_t seed, bool blank)
{
    rig::Options o;
    o.width = width;
    o.rows = rows;
    o.rowsPerBatch = RowsPerBatch;
    o.readingMs = readingMs;
    o.seed = seed;
    if (blank) {
        QImage page(8, 8, QImage::Format_RGB32);
        page.fill(Qt::white);
        const QString path = tmp->filePath(QStringLiteral("blank.png"));
        QVERIFY(page.save(path));
        o.imagePath = path.toStdString();
        o.widthJitter = false;
        o.darkMargins = false;
    }
    std::string error;
    scanner = startRigOnCom1(o, tmp->path(), &error);
    QVERIFY2(scanner, error.c_str());
}

void TestRecovery::openWindow()
{
    w = makeRigWindow();
    dialogs = scriptDialogs(*w);
    displayOptionsOff(*w);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
}

// A whole scan of the rig in this window, stopped once every row is in.
void TestRecovery::scanWhole()
{
    const std::size_t all = scanner->expectedSamples().size();
    QTimer stopper;
    stopOnceAllIn(stopper, *w, all);
    startButton(*w)->click();
    QCOMPARE(w->document().samples().size(), all);
    QCOMPARE(statusLine(*w)->text(), QStringLiteral("Picture acquired!"));
}

void TestRecovery::checkRecovered(std::size_t killedAtBatches)
{
    QCOMPARE(boxes.size(), 1);
    const std::vector<double> expected = scanner->expectedSamples();
    const std::deque<double> &samples = w->document().samples();
    // Durable before the RCX went on: every batch that the rig was told to go on after is
    // there (the one it was recording was not yet told), and the one in transfer may be.
    const std::vector<std::size_t> ends = batchEnds(expected);
    QVERIFY(killedAtBatches >= 2);
    const std::size_t acknowledged = ends[killedAtBatches - 2];
    const std::size_t transferred = ends[killedAtBatches - 1];
    QVERIFY2(samples.size() == acknowledged || samples.size() == transferred,
             qPrintable(QStringLiteral("%1 samples, batch ends %2 and %3")
                            .arg(samples.size())
                            .arg(acknowledged)
                            .arg(transferred)));
    QVERIFY(std::equal(samples.begin(), samples.end(), expected.begin()));

    // The statistics as the scan had them.
    int lo = 1 << 30, hi = -(1 << 30), narrowest = 9999, width = 0, levels = 0, rows = 0;
    for (double s : samples) {
        if (s == ScanDocument::RowEnd) {
            narrowest = std::min(narrowest, width);
            width = 0;
            ++rows;
            continue;
        }
        ++width;
        ++levels;
        lo = std::min(lo, int(s));
        hi = std::max(hi, int(s));
    }
    const ScanDocument &doc = w->document();
    QCOMPARE(int(doc.minLevel()), lo);
    QCOMPARE(int(doc.maxLevel()), hi);
    QCOMPARE(int(doc.minRowWidth()), narrowest);

    // The child's run did not end: the question offers to continue it; here the picture alone
    // is kept, as a recovery without continuing.
    const QRegularExpression question(QStringLiteral("^Trellum found a scan that did not end: (\\d+) levels in "
                                                     "(\\d+) rows, last written (.+), on COM1 \\((.+)\\)\\. The "
                                                     "RCX may still be waiting to go on with it\\.\n\nContinue the "
                                                     "scan where it stopped\\?$"));
    const QRegularExpressionMatch m = question.match(boxes[0].text);
    QVERIFY2(m.hasMatch(), qPrintable(boxes[0].text));
    QCOMPARE(m.captured(1).toInt(), levels);
    QCOMPARE(m.captured(2).toInt(), rows);
    const QDateTime when = QLocale().toDateTime(m.captured(3), QLocale::ShortFormat);
    QVERIFY2(when.isValid() && qAbs(when.secsTo(QDateTime::currentDateTime())) < 3600, qPrintable(m.captured(3)));
    QCOMPARE(m.captured(4), QString::fromStdString(scanner->linkPath()));
    QCOMPARE(answers, (QList<QStringList>{{QStringLiteral("&Continue Scan"), QStringLiteral("&Keep Picture Only"),
                                           QStringLiteral("&Discard Scan")}}));
    QCOMPARE(boxes[0].title, QStringLiteral("Trellum"));

    // As at the end of a scan run, redrawn with the options, unsaved and saveable.
    QCOMPARE(statusLine(*w)->text(), QStringLiteral("Picture recovered!"));
    QVERIFY(!doc.isSaved());
    QVERIFY(saveButton(*w)->isEnabled());
    QVERIFY(redrawButton(*w)->isEnabled());
    QVERIFY(loadButton(*w)->isEnabled());
    QVERIFY(startButton(*w)->isVisible());
    QCOMPARE(w->picture().image(), fixedScalePicture(samples));
}

void TestRecovery::continueWithTheRcxOff()
{
    startRig(8, 1);
    const QString zero = QStringLiteral("WriteVariable 5 2 0");
    const KillPoint waitingForBatch3{zero, 3, QStringLiteral("ReadValue 0 5"), 2, false};
    QCOMPARE(runChild(QStringList{QStringLiteral("--killed-scan-child")} + waitingForBatch3.arguments()),
             QStringLiteral("killed"));

    scanner->setRcxOff(true);
    openWindow();
    choice = QStringLiteral("&Continue Scan");
    w->offerRecovery();
    QCOMPARE(boxes.size(), 2);
    QCOMPARE(statusLine(*w)->text(), QStringLiteral("Picture recovered!"));
}

// Killed while it scans: while the other process lives its journal is not offered; once it
// is gone, the journal is, with every batch the rig was told to go on after.
void TestRecovery::killedMidScan()
{
    startRig(60, 4); // a batch takes the rig about 0.2 s: the whole scan far longer than the test
    openWindow();

    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--scan-child")});
    QVERIFY(child.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(scanner->batchesRecorded() >= 4 || child.state() != QProcess::Running, 120000);
    QCOMPARE(child.state(), QProcess::Running);

    w->offerRecovery(); // the child owns its journal: nothing to offer
    QVERIFY(boxes.isEmpty());
    QCOMPARE(journalsIn(ScanJournal::defaultFolder()).size(), 1);

    ::kill(pid_t(child.processId()), SIGKILL);
    QVERIFY(child.waitForFinished(60000));
    const int recorded = scanner->batchesRecorded();

    choice = QStringLiteral("&Keep Picture Only");
    w->offerRecovery();
    checkRecovered(std::size_t(recorded));
    // Adopted: this window owns it now, no other start offers it.
    QCOMPARE(journalsIn(ScanJournal::defaultFolder()).size(), 1);
    QVERIFY(ScanJournal().survey().scans.empty());
}

// The close box in the middle of the scan ends the program at once and keeps the journal;
// the next start offers it, and Discard deletes it.
void TestRecovery::closeBoxMidScanThenDiscard()
{
    startRig(60, 1);
    openWindow();
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--scan-child"), QStringLiteral("5")});
    QVERIFY(child.waitForStarted());
    QVERIFY(child.waitForFinished(120000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    QCOMPARE(journalsIn(ScanJournal::defaultFolder()).size(), 1);

    choice = QStringLiteral("&Discard Scan");
    w->offerRecovery();
    QCOMPARE(boxes.size(), 1);
    QVERIFY(boxes[0].text.startsWith(QLatin1String("Trellum found a scan that did not end: ")));
    QVERIFY(w->document().samples().empty());
    QCOMPARE(statusLine(*w)->text(), QStringLiteral("No picture"));
    QVERIFY(journalsIn(ScanJournal::defaultFolder()).isEmpty());
    w->offerRecovery();
    QCOMPARE(boxes.size(), 1);
}

void TestRecovery::saveEndsTheJournalAFailedSaveKeepsIt()
{
    startRig(6, 0);
    openWindow();
    scanWhole();
    const QString journal = w->journal().path();
    QVERIFY(QFileInfo::exists(journal));

    writeFile(tmp->filePath(QStringLiteral("plain")), "x");
    dialogs->answerFile([this](const FileDialogRecord &) {
        return ScriptedDialogBackend::chosen(tmp->filePath(QStringLiteral("plain/scan.tlp")));
    });
    saveButton(*w)->click();
    QCOMPARE(boxes.size(), 1); // the save's own message
    QVERIFY(!w->document().isSaved());
    QVERIFY(QFileInfo::exists(journal));

    dialogs->answerFile([this](const FileDialogRecord &) {
        return ScriptedDialogBackend::chosen(tmp->filePath(QStringLiteral("scan.tlp")));
    });
    saveButton(*w)->click();
    QCOMPARE(statusLine(*w)->text(), QStringLiteral("Picture saved!"));
    QVERIFY(!QFileInfo::exists(journal));
    QVERIFY(journalsIn(ScanJournal::defaultFolder()).isEmpty());
}

// Start, Load Scan and Exit after an unsaved scan: No keeps the journal, Yes ends it.
void TestRecovery::leavingTheScanOnPurpose_data()
{
    QTest::addColumn<QString>("command");
    QTest::newRow("Start") << QStringLiteral("Start");
    QTest::newRow("Load Scan") << QStringLiteral("Load Scan");
    QTest::newRow("Exit") << QStringLiteral("Exit");
}

void TestRecovery::leavingTheScanOnPurpose()
{
    QFETCH(QString, command);
    startRig(6, 0);
    openWindow();
    scanWhole();
    const QString journal = w->journal().path();
    QVERIFY(QFileInfo::exists(journal));
    w->setEndProgram([this] { ended = true; });
    const QString scanFile = tmp->filePath(QStringLiteral("other.tlp"));
    writeFile(scanFile, " 30 \r\n 70 \r\n 3 \r\n 45 \r\n 30 \r\n 70 \r\n 9999 \r\n");
    dialogs->answerFile([scanFile](const FileDialogRecord &) { return ScriptedDialogBackend::chosen(scanFile); });

    QTimer stopper;
    stopper.setInterval(2);
    connect(&stopper, &QTimer::timeout, this, [this, &stopper] {
        if (stopButton(*w)->isVisible()) {
            stopper.stop();
            stopButton(*w)->click();
        }
    });
    auto click = [&] {
        if (command == QLatin1String("Start")) {
            // The rig's program has ended with its picture: asked whether to scan anyway, the
            // user says No; a run that went on all the same is stopped before it gets a level.
            boxWatcher->answer = [this](const MsgBoxRequest &r) {
                return r.buttons == MsgButtons::Ok || (answerYes && !r.text.endsWith(QLatin1String("Scan anyway?")));
            };
            stopper.start();
            startButton(*w)->click();
        } else if (command == QLatin1String("Load Scan")) {
            loadButton(*w)->click();
        } else {
            exitButton(*w)->click();
        }
    };

    answerYes = false;
    click();
    QCOMPARE(boxes.size(), 1);
    QVERIFY(QFileInfo::exists(journal));
    QVERIFY(!ended);

    answerYes = true;
    click();
    QVERIFY(!QFileInfo::exists(journal));
    QVERIFY(journalsIn(ScanJournal::defaultFolder()).isEmpty());
    QCOMPARE(ended, command == QLatin1String("Exit"));
}

// The disk fills up during the scan: the scan goes on to its end, and the run says once,
// without stopping it, that recovery is off and why.
void TestRecovery::journalThatCannotBeWrittenLeavesTheScanAlone()
{
    startRig(10, 0);
    openWindow();
    std::unique_ptr<FileSizeLimit> full;
    QTimer filler;
    filler.setInterval(1);
    connect(&filler, &QTimer::timeout, this, [this, &full, &filler] {
        const QString path = w->journal().path();
        if (!path.isEmpty() && QFileInfo(path).size() > 0) {
            filler.stop();
            full = std::make_unique<FileSizeLimit>(QFileInfo(path).size() + 8);
        }
    });
    filler.start();
    scanWhole();
    full.reset();

    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes[0].text.startsWith(QLatin1String("Recovery is off for this scan: Trellum could not write its "
                                                    "scan journal ")),
             qPrintable(boxes[0].text));
    QVERIFY(boxes[0].text.contains(QDir::toNativeSeparators(w->journal().path())));
    QVERIFY(boxes[0].text.contains(QLatin1String("File too large")));
    QVERIFY(boxes[0].modeless);
    const std::vector<double> expected = scanner->expectedSamples();
    QVERIFY(std::equal(expected.begin(), expected.end(), w->document().samples().begin()));

    // The journal holds the batches before the failure and no more: a later start keeps its
    // picture but does not continue its run from there, which would skip every batch after it.
    const QString incomplete = w->journal().path();
    QVERIFY2(incomplete.endsWith(QLatin1String(".incomplete.journal")), qPrintable(incomplete));
    w.reset();
    boxes.clear();
    openWindow();
    w->offerRecovery();
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes[0].text.contains(QLatin1String("so the scan cannot be continued")), qPrintable(boxes[0].text));
    QCOMPARE(boxes[0].buttons, MsgButtons::YesNo);
    QCOMPARE(statusLine(*w)->text(), QStringLiteral("Picture recovered!"));
    QVERIFY(w->document().samples().size() < expected.size());
    QVERIFY(std::equal(w->document().samples().begin(), w->document().samples().end(), expected.begin()));
    QVERIFY(ScanJournal().survey().scans.empty());
}

Q_DECLARE_METATYPE(KillPoint)

// Trellum killed with SIGKILL at a moment of the scan, then started again and told to
// continue (Return), perhaps killed again while it continues: the scan it saves at the end
// equals, byte for byte, the file of the same scan run without interruption.
void TestRecovery::killedAndContinued_data()
{
    QTest::addColumn<KillPoint>("first");
    QTest::addColumn<KillPoint>("second"); // in the continuation; no line: not killed there
    // A blank page, and the continuation starts once the rig has recorded the batch it was
    // killed waiting for: that batch equals the one before, and only the journal tells them apart.
    QTest::addColumn<bool>("blank");

    const QString zero = QStringLiteral("WriteVariable 5 2 0");
    const QString poll = QStringLiteral("ReadValue 0 5");
    const QString size = QStringLiteral("UploadRecords 0 1");
    const KillPoint none;
    // Batch 3 is the one after the third 0 (the arming one and two acknowledgements).
    QTest::newRow("waiting for batch 3") << KillPoint{zero, 3, poll, 2, false} << none << false;
    QTest::newRow("batch 3 reported, before its size") << KillPoint{zero, 3, size, 1, false} << none << false;
    QTest::newRow("batch 3's size in") << KillPoint{zero, 3, size, 1, true} << none << false;
    QTest::newRow("mid-upload, first chunk in") << KillPoint{zero, 3, QStringLiteral("UploadRecords 1 50"), 1, true} << none << false;
    QTest::newRow("mid-upload, before the last chunk") << KillPoint{zero, 3, QStringLiteral("UploadRecords 51 12"), 1, false} << none << false;
    QTest::newRow("batch 3 synced, its 0 not written") << KillPoint{zero, 3, zero, 1, false} << none << false;
    QTest::newRow("right after batch 3's 0") << KillPoint{zero, 3, zero, 1, true} << none << false;
    QTest::newRow("right after batch 1's 0") << KillPoint{zero, 1, zero, 1, true} << none << false;
    QTest::newRow("again in the continuation's link check")
        << KillPoint{zero, 3, QStringLiteral("UploadRecords 1 50"), 1, true} << KillPoint{{}, 0, QStringLiteral("CheckRcx"), 1, false} << false;
    QTest::newRow("again in the continuation's first upload")
        << KillPoint{zero, 3, zero, 1, false} << KillPoint{{}, 0, size, 1, true} << false;
    QTest::newRow("again after the continuation's second 0")
        << KillPoint{zero, 3, size, 1, true} << KillPoint{{}, 0, zero, 2, true} << false;
    QTest::newRow("waiting for a blank batch 3") << KillPoint{zero, 3, poll, 2, false} << none << true;
}

void TestRecovery::killedAndContinued()
{
    QFETCH(KillPoint, first);
    QFETCH(KillPoint, second);
    QFETCH(bool, blank);

    startRig(14, 1, 60, 5, blank); // 31 records a row: a batch of two rows comes in two chunks
    const std::size_t all = scanner->expectedSamples().size();
    if (blank)
        QVERIFY(scanner->rows()[2] == scanner->rows()[0]);

    QCOMPARE(runChild(QStringList{QStringLiteral("--killed-scan-child")} + first.arguments()), QStringLiteral("killed"));
    if (blank) // the program now waits with that batch for its 0
        QTRY_VERIFY_WITH_TIMEOUT(scanner->batchesRecorded() >= first.armCount && scanner->variable(5) == 9999, 60000);
    const QString continued = tmp->filePath(QStringLiteral("continued.tlp"));
    const QStringList continuing{QStringLiteral("--continuing-child"), continued, QString::number(all)};
    if (!second.line.isEmpty())
        QCOMPARE(runChild(continuing + second.arguments()), QStringLiteral("killed"));
    QCOMPARE(runChild(continuing), QStringLiteral("exit 0"));

    // The same scan without interruption, in this process.
    scanner->runProgramAgain();
    openWindow();
    scanWhole();
    const QString whole = tmp->filePath(QStringLiteral("whole.tlp"));
    QVERIFY(scanfiles::saveScan(w->document(), whole, [] {}).ok);
    QCOMPARE(readAll(continued), readAll(whole));
}

// Stop clicked while batch 3, the page's last, is uploaded: its 0 asks the program for more, so
// the run asks it to stop (5555) and takes its answer, the empty store of the page's end (or
// batch 3 again, not taken twice, should the 5555 reach it before the 0); the program parks on
// the run's last 0. Trellum is killed after batch 3 is in, at each step to the run's end, and
// continued: the scan it saves equals the stopped run's, without a batch taken twice, and the
// program has ended parked.
void TestRecovery::stoppedKilledAndContinued_data()
{
    QTest::addColumn<KillPoint>("killed");

    const QString zero = QStringLiteral("WriteVariable 5 2 0");
    QTest::newRow("batch 3 synced, its 0 not written") << KillPoint{zero, 3, zero, 1, false};
    QTest::newRow("right after batch 3's 0") << KillPoint{zero, 3, zero, 1, true};
    QTest::newRow("at the link's close") << KillPoint{zero, 3, QStringLiteral("CloseLink"), 1, false};
}

void TestRecovery::stoppedKilledAndContinued()
{
    QFETCH(KillPoint, killed);

    startRig(3 * RowsPerBatch, 1, 60, 5);

    const KillPoint stopAt{QStringLiteral("WriteVariable 5 2 0"), 3, QStringLiteral("UploadRecords 1 50"), 1, false};
    const QString stopped = tmp->filePath(QStringLiteral("stopped.tlp"));
    QCOMPARE(runChild(QStringList{QStringLiteral("--stopped-scan-child"), stopped} + killed.arguments()
                      + stopAt.arguments()),
             QStringLiteral("killed"));
    const QString continued = tmp->filePath(QStringLiteral("continued.tlp"));
    const bool ended = killed.line == QLatin1String("CloseLink");
    if (ended) {
        // The end was recorded before the link closed: nothing to continue, the picture to keep.
        openWindow();
        w->offerRecovery();
        QCOMPARE(boxes.size(), 1);
        QVERIFY2(boxes[0].text.startsWith(QLatin1String("Trellum found a scan that was not saved: ")),
                 qPrintable(boxes[0].text));
        QVERIFY(scanfiles::saveScan(w->document(), continued, [] {}).ok);
        w.reset();
    } else {
        const std::size_t all = scanner->expectedSamples().size();
        QCOMPARE(runChild({QStringLiteral("--continuing-child"), continued, QString::number(all)}),
                 QStringLiteral("exit 0"));
    }
    QTRY_VERIFY_WITH_TIMEOUT(!scanner->programRunning(), 10000); // parked on the last 0
    QCOMPARE(scanner->variable(5), std::int16_t{0});

    // The same stopped run without interruption.
    scanner->runProgramAgain();
    const QString whole = tmp->filePath(QStringLiteral("whole.tlp"));
    QCOMPARE(runChild(QStringList{QStringLiteral("--stopped-scan-child"), whole} + KillPoint{}.arguments()
                      + stopAt.arguments()),
             QStringLiteral("exit 0"));
    QCOMPARE(readAll(continued), readAll(whole));
}

// Trellum killed while it waits for a batch, then started while the RCX does not answer: the
// continuation's link check fails and keeps the picture, and the run stays one to continue.
// The next start offers it again and, with the RCX back, the scan goes on to its last row.
void TestRecovery::continuationThatFindsNoRcxIsOfferedAgain()
{
    continueWithTheRcxOff();
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(boxes[0].text.startsWith(ContinueQuestion), qPrintable(boxes[0].text));
    QCOMPARE(boxes[1].text,
             QStringLiteral("Unable to find the RCX.\n\nThe scan cannot go on; the recovered picture is kept."));
    QVERIFY(!w->document().samples().empty());

    // Trellum ends and starts again; the RCX answers now.
    w.reset();
    scanner->setRcxOff(false);
    boxes.clear();
    answers.clear();
    openWindow();
    const std::vector<double> expected = scanner->expectedSamples();
    QTimer stopper;
    stopOnceAllIn(stopper, *w, expected.size());
    w->offerRecovery(); // returns once the continued run has ended
    stopper.stop();

    QVERIFY2(!boxes.isEmpty() && boxes[0].text.startsWith(ContinueQuestion),
             qPrintable(boxes.isEmpty() ? QString() : boxes[0].text));
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(answers.size(), 1);
    QCOMPARE(answers[0].value(0), QStringLiteral("&Continue Scan"));
    const ScanDocument &doc = w->document();
    QCOMPARE(QList<double>(doc.samples().begin(), doc.samples().end()),
             QList<double>(expected.begin(), expected.end()));
    QCOMPARE(statusLine(*w)->text(), QStringLiteral("Picture acquired!"));
}

// The same failed continuation, and Test once the RCX answers again: the RCX's program waits
// for the run (variable 5 holds 0 or 9999, as no freshly started program does), so Test says
// the run is paused and offers Continue, never putting the program on again, which would lose
// the RCX's batch. Continue goes on to the last row; after the run's end Test reports as usual.
void TestRecovery::pausedRunIsOfferedByTest()
{
    continueWithTheRcxOff();
    if (QTest::currentTestFailed())
        return;

    scanner->setRcxOff(false);
    boxes.clear();
    answers.clear();
    const std::vector<double> expected = scanner->expectedSamples();
    QTimer stopper;
    stopOnceAllIn(stopper, *w, expected.size());
    testButton(*w)->click(); // returns once the continued run has ended
    stopper.stop();

    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes[0].text.startsWith(QLatin1String("The scan that did not end is paused")), qPrintable(boxes[0].text));
    QCOMPARE(answers[0], (QStringList{QStringLiteral("&Continue Scan"), QStringLiteral("OK")}));
    const ScanDocument &doc = w->document();
    QCOMPARE(QList<double>(doc.samples().begin(), doc.samples().end()),
             QList<double>(expected.begin(), expected.end()));
    QCOMPARE(statusLine(*w)->text(), QStringLiteral("Picture acquired!"));

    // The run has ended: its program is done, and Test says what variable 5 suggests.
    boxes.clear();
    answers.clear();
    choice = QStringLiteral("OK");
    testButton(*w)->click();
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes[0].text.contains(QLatin1String("scanning program is not running")), qPrintable(boxes[0].text));
}

// A scan on a scripted RCX, whose batches can repeat (a blank stretch of page) or add nothing,
// interrupted at exact moments: the journal on disk is kept as it stood there (what a kill
// leaves), the RCX goes on meanwhile as it would, and the next window continues the run. The
// last continuation ends with every row once, and writes to the RCX only what it must.
void TestRecovery::interruptedOnAScriptedRcx_data()
{
    QTest::addColumn<QList<int>>("page");     // the batches the RCX records, one row each, by row; -1: empty
    QTest::addColumn<KillPoint>("stopAt");    // Stop clicked in the first session; no line: not there
    QTest::addColumn<QList<KillPoint>>("interruptions"); // one per session but the last
    QTest::addColumn<QStringList>("meanwhile"); // after each: "recorded" its next batch, or "halted"
    QTest::addColumn<QList<int>>("rows");     // the scan at the end
    QTest::addColumn<QStringList>("lastWrites"); // what the last session wrote to variable 5

    const QString zero = QStringLiteral("WriteVariable 5 2 0");
    const QString poll = QStringLiteral("ReadValue 0 5");
    const QStringList goOnStopGoOn{"0", "5555", "0"}; // the new batch's 0, Stop, the empty one's 0
    // Waiting for batch 2, the 0 after batch 1 recorded; batch 2 repeats batch 1.
    QTest::newRow("interrupted waiting for a blank batch 2")
        << QList<int>{0, 0} << KillPoint{} << QList<KillPoint>{{zero, 2, poll, 1, false}} << QStringList{"recorded"}
        << QList<int>{0, 0} << goOnStopGoOn;
    // Batch 1's 0 arrives, its answer never does (the close box while the link was lost): the
    // continuation finds 0 and must record that 0, or a second interruption in a blank batch 2
    // makes the next one take batch 2 for batch 1 with its 0 lost.
    QTest::newRow("batch 1's 0 arrived unrecorded, then interrupted in a blank batch 2")
        << QList<int>{0, 0} << KillPoint{} << QList<KillPoint>{{zero, 1, zero, 1, true}, {{}, 0, poll, 2, false}}
        << QStringList{"", "recorded"} << QList<int>{0, 0} << goOnStopGoOn;
    // Batch 2 added nothing; Stop during batch 3 makes batch 4 the last (asked for with 5555
    // after batch 3's 0); interrupted after batch 4's 0: the run's last batch is in, and the
    // program has halted keeping its store. Nothing more is written or taken.
    QTest::newRow("an empty batch, stopped, interrupted after the last 0")
        << QList<int>{0, -1, 1, 2} << KillPoint{zero, 3, QStringLiteral("UploadRecords 0 1"), 1, false}
        << QList<KillPoint>{{zero, 4, zero, 1, true}} << QStringList{"halted"} << QList<int>{0, 1, 2} << QStringList{};
}

void TestRecovery::interruptedOnAScriptedRcx()
{
    QFETCH(QList<int>, page);
    QFETCH(KillPoint, stopAt);
    QFETCH(QList<KillPoint>, interruptions);
    QFETCH(QStringList, meanwhile);
    QFETCH(QList<int>, rows);
    QFETCH(QStringList, lastWrites);

    ScriptedLink rcx;
    for (int row : page)
        rcx.batches.push_back(row < 0 ? std::vector<std::int16_t>{} : rowsBatch(1, 6, row));
    QList<double> expected;
    for (int row : rows)
        expected << QList<double>(6, 40 + row) << 9999;

    for (qsizetype session = 0; session <= interruptions.size(); ++session) {
        const bool last = session == interruptions.size();
        w = std::make_unique<MainWindow>(giveLink(std::make_unique<ViewOfRcx>(rcx)));
        failOnEnding(*w);
        w->startUp();
        displayOptionsOff(*w);
        w->show();
        rcx.log.clear();
        MomentCounter stop{session == 0 ? stopAt : KillPoint{}};
        MomentCounter interruption{last ? KillPoint{} : interruptions[session]};
        QString journal;
        QByteArray kept;
        bool interruptAfterThis = false;
        std::vector<std::int16_t> storeAtGoOn; // what a program that halts on the 0 keeps
        const auto interrupt = [&] {
            // The journal as a kill there leaves it; the rest of this session never happened.
            journal = w->journal().path();
            kept = readAll(journal);
            const QString next = meanwhile.value(session);
            if (next == QLatin1String("recorded")) {
                rcx.recordNow();
            } else if (next == QLatin1String("halted")) {
                rcx.halted = true;
                rcx.store = storeAtGoOn;
            }
            throw std::runtime_error("interrupted by the test");
        };
        rcx.before = [&](const QString &line) {
            if (!kept.isEmpty() && !line.startsWith(QLatin1String("Close")))
                throw std::runtime_error("interrupted by the test");
            if (line == QLatin1String("WriteVariable 5 2 0"))
                storeAtGoOn = rcx.store;
            if (stop.reached(line))
                stopButton(*w)->click();
            // The page is done: the last session's wait has nothing more to come.
            if (last && line == QLatin1String("ReadValue 0 5") && stopButton(*w)->isVisible() && rcx.batches.empty()
                && rcx.var5 == 0)
                stopButton(*w)->click();
            if (interruption.reached(line)) {
                if (!interruption.at.after)
                    interrupt();
                interruptAfterThis = true;
            }
        };
        rcx.afterWrite = [&](const QString &) {
            if (std::exchange(interruptAfterThis, false))
                interrupt();
        };

        if (session == 0) {
            startButton(*w)->click();
        } else {
            choice = QStringLiteral("&Continue Scan");
            w->offerRecovery();
            QVERIFY2(!boxes.isEmpty() && boxes[0].text.startsWith(ContinueQuestion),
                     qPrintable(boxes.isEmpty() ? QString() : boxes[0].text));
        }
        rcx.before = {};
        rcx.afterWrite = {};
        if (!last) {
            QVERIFY2(!kept.isEmpty(), qPrintable(QStringLiteral("session %1 was never interrupted").arg(session)));
            w.reset();
            writeFile(journal, kept);
            boxes.clear();
            answers.clear();
            continue;
        }
        QCOMPARE(QList<double>(w->document().samples().begin(), w->document().samples().end()), expected);
        QCOMPARE(statusLine(*w)->text(), QStringLiteral("Picture acquired!"));
        QCOMPARE(boxes.size(), 1); // the question alone
        QStringList written;
        for (const QString &line : rcx.log.filter(QStringLiteral("WriteVariable 5 2 ")))
            written << line.section(' ', 3);
        QCOMPARE(written, lastWrites);
    }
}

// The 0 after batch 1 reaches the RCX, its answer does not, and by the time the link answers
// again the RCX has recorded batch 2: the run takes it at once. The journal on disk says that
// 0 arrived before batch 2's upload begins, as a kill there would leave it.
void TestRecovery::acknowledgementFoundByTheNextBatchIsRecorded()
{
    ScriptedLink rcx;
    rcx.batches = {rowsBatch(1, 6), rowsBatch(1, 6, 1)};
    rcx.pollsBeforeReady = 1;
    w = std::make_unique<MainWindow>(giveLink(std::make_unique<ViewOfRcx>(rcx)));
    failOnEnding(*w);
    w->startUp();
    w->show();
    auto *engine = w->findChild<ScanEngine *>();
    engine->setLinkRetryIntervalMs(10);
    rcx.afterWrite = [&rcx, zeros = 0](const QString &call) mutable {
        if (call == QLatin1String("WriteVariable 5 2 0") && ++zeros == 2) {
            rcx.recordNow();
            throw LinkError(LinkError::Step::NoReply, QStringLiteral("no reply"));
        }
    };
    std::optional<journalformat::RunFacts> atUpload;
    rcx.before = [&](const QString &call) {
        if (call == QLatin1String("UploadRecords 0 1") && engine->state().step == RunState::Step::Uploading
            && engine->state().batch == 2 && !atUpload) {
            const QByteArray bytes = readAll(w->journal().path());
            atUpload = journalformat::readJournal(std::string_view(bytes.constData(), std::size_t(bytes.size()))).scan.run;
            QVERIFY(atUpload);
            stopButton(*w)->click();
        }
    };
    startButton(*w)->click();

    QVERIFY(atUpload);
    QCOMPARE(atUpload->batches, std::size_t(1));
    QVERIFY(atUpload->lastAcknowledged);
    QCOMPARE(QList<double>(w->document().samples().begin(), w->document().samples().end()),
             QList<double>(6, 40) << 9999 << QList<double>(6, 41) << 9999);
}

// A fault of the rig that Continue Scan finds is taken as a running run takes it: the rows the
// program recorded since its last 0 uploaded (never the batch the journal has again), the
// fault told, and Start offers to go on once the rig is fixed. A run that the fault ended is
// not journaled as ended: killed after it, it is offered to be continued, not as a picture.
void TestRecovery::faultMetByContinueScan_data()
{
    QTest::addColumn<bool>("faultSeen"); // the first window's run ended on the fault; else killed waiting
    QTest::newRow("the run ended on the fault, then Trellum was killed") << true;
    QTest::newRow("the batteries failed while Trellum was away") << false;
}

void TestRecovery::faultMetByContinueScan()
{
    QFETCH(bool, faultSeen);
    ScriptedLink rcx;
    rcx.batches = {rowsBatch(1, 6)};
    rcx.pollsBeforeReady = 1;
    const QString message = QString::fromStdString(rigfaults::faultMessage(rigfaults::BatteriesLow));
    const auto openOnRcx = [this, &rcx] {
        w = std::make_unique<MainWindow>(giveLink(std::make_unique<ViewOfRcx>(rcx)));
        failOnEnding(*w);
        w->startUp();
        displayOptionsOff(*w);
        w->show();
    };
    openOnRcx();
    QString journal;
    QByteArray kept;
    rcx.before = [&](const QString &line) {
        if (!kept.isEmpty() && !line.startsWith(QLatin1String("Close")))
            throw std::runtime_error("killed by the test");
        if (line != QLatin1String("ReadValue 0 5") || rcx.count("WriteVariable 5 2 0") != 2 || rcx.var5 != 0)
            return;
        if (!faultSeen) { // the journal as a kill in this wait leaves it
            journal = w->journal().path();
            kept = readAll(journal);
        }
        // A row recorded, then the batteries fail: the program stops with it in its store.
        rcx.store = rowsBatch(1, 6, 1);
        rcx.var5 = rigfaults::BatteriesLow;
        if (!faultSeen)
            throw std::runtime_error("killed by the test");
    };
    startButton(*w)->click();
    rcx.before = {};
    if (faultSeen) {
        QCOMPARE(boxes.size(), 1);
        QVERIFY2(boxes[0].text.startsWith("The scan stopped: " + message), qPrintable(boxes[0].text));
        journal = w->journal().path();
        kept = readAll(journal);
    }
    w.reset();
    writeFile(journal, kept);
    boxes.clear();
    answers.clear();

    openOnRcx();
    choice = QStringLiteral("&Continue Scan");
    w->offerRecovery();
    QVERIFY2(!boxes.isEmpty() && boxes[0].text.startsWith(ContinueQuestion),
             qPrintable(boxes.isEmpty() ? QString() : boxes[0].text));
    QCOMPARE(boxes.size(), 2);
    QVERIFY2(boxes[1].text.startsWith("The scan stopped: " + message), qPrintable(boxes[1].text));
    QCOMPARE(statusLine(*w)->text(), QStringLiteral("Scan stopped: the rig reports a fault."));
    QCOMPARE(QList<double>(w->document().samples().begin(), w->document().samples().end()),
             QList<double>(6, 40) << 9999 << QList<double>(6, 41) << 9999);
    QCOMPARE(rcx.var5, rigfaults::BatteriesLow); // nothing written over the code
    QVERIFY(!w->document().isSaved());

    choice = QStringLiteral("Cancel");
    startButton(*w)->click();
    QCOMPARE(answers.last(), (QStringList{"&Go On", "&New Scan", "Cancel"}));
}

// A row read back that a batch boundary splits (its marker and first readings in batch 1, the
// rest in batch 2), the window killed at a moment of it and the run continued: the scan ends
// with every reading once at its column, and saves the very file a scan read forward gives.
void TestRecovery::rowReadBackInterruptedAndContinued_data()
{
    QTest::addColumn<KillPoint>("interruption");
    QTest::addColumn<QString>("meanwhile");

    const QString zero = QStringLiteral("WriteVariable 5 2 0");
    QTest::newRow("waiting for batch 2") << KillPoint{zero, 2, QStringLiteral("ReadValue 0 5"), 1, false}
                                         << QStringLiteral("recorded");
    QTest::newRow("uploading batch 2") << KillPoint{zero, 2, QStringLiteral("UploadRecords 1 7"), 1, false}
                                       << QString();
    // Batch 2 committed, its 0 not yet written: the store must read as that batch again.
    QTest::newRow("before batch 2's 0") << KillPoint{{}, 0, zero, 3, false} << QString();
}

void TestRecovery::rowReadBackInterruptedAndContinued()
{
    QFETCH(KillPoint, interruption);
    QFETCH(QString, meanwhile);

    const auto r = [](int a, int b) { return std::int16_t(100 * a + b); };
    const std::int16_t end = 9999;
    // Rows of 6: 41..46, 51..56 (read back, from column 5), 61..66.
    ScriptedLink rcx;
    rcx.batches = {{r(41, 42), r(43, 44), r(45, 46), end, std::int16_t(rowback::marker(5)), r(56, 55)},
                   {r(54, 53), r(52, 51), end, r(61, 62), r(63, 64), r(65, 66), end}};
    ScriptedLink forward;
    forward.batches = {{r(41, 42), r(43, 44), r(45, 46), end, r(51, 52), r(53, 54), r(55, 56), end},
                       {r(61, 62), r(63, 64), r(65, 66), end}};

    QTemporaryDir files;
    const auto scanToTheEnd = [&](ScriptedLink &link, bool continuing, const QString &file) {
        link.before = [&](const QString &line) {
            if (line == QLatin1String("ReadValue 0 5") && stopButton(*w)->isVisible() && link.batches.empty()
                && link.var5 == 0)
                stopButton(*w)->click();
        };
        if (continuing) {
            choice = QStringLiteral("&Continue Scan");
            w->offerRecovery();
        } else {
            startButton(*w)->click();
        }
        link.before = {};
        QCOMPARE(statusLine(*w)->text(), QStringLiteral("Picture acquired!"));
        QVERIFY(scanfiles::saveScan(w->document(), files.filePath(file), [] {}).ok);
    };

    // The scan read forward, for comparison.
    w = std::make_unique<MainWindow>(giveLink(std::make_unique<ViewOfRcx>(forward)));
    failOnEnding(*w);
    w->startUp();
    displayOptionsOff(*w);
    w->show();
    scanToTheEnd(forward, false, QStringLiteral("forward.tlp"));
    const std::deque<double> forwardSamples = w->document().samples();
    w.reset();
    boxes.clear();

    // Killed: the journal as the kill leaves it, the RCX going on as it would.
    w = std::make_unique<MainWindow>(giveLink(std::make_unique<ViewOfRcx>(rcx)));
    failOnEnding(*w);
    w->startUp();
    displayOptionsOff(*w);
    w->show();
    MomentCounter moment{interruption};
    QString journal;
    QByteArray kept;
    rcx.before = [&](const QString &line) {
        if (!kept.isEmpty() && !line.startsWith(QLatin1String("Close")))
            throw std::runtime_error("interrupted by the test");
        if (!moment.reached(line))
            return;
        journal = w->journal().path();
        kept = readAll(journal);
        if (meanwhile == QLatin1String("recorded"))
            rcx.recordNow();
        throw std::runtime_error("interrupted by the test");
    };
    startButton(*w)->click();
    rcx.before = {};
    QVERIFY(!kept.isEmpty());
    w.reset();
    writeFile(journal, kept);
    boxes.clear();
    answers.clear();

    w = std::make_unique<MainWindow>(giveLink(std::make_unique<ViewOfRcx>(rcx)));
    failOnEnding(*w);
    w->startUp();
    displayOptionsOff(*w);
    w->show();
    rcx.log.clear();
    scanToTheEnd(rcx, true, QStringLiteral("both ways.tlp"));
    QCOMPARE(QList<double>(w->document().samples().begin(), w->document().samples().end()),
             QList<double>(forwardSamples.begin(), forwardSamples.end()));
    QCOMPARE(readAll(files.filePath(QStringLiteral("both ways.tlp"))),
             readAll(files.filePath(QStringLiteral("forward.tlp"))));
}

// The rig's store smaller than a row, so that a row read back comes over in parts: the window
// killed while such a row is open, its first part in the journal. Recovered as a picture, the
// scan holds the rows taken and that part at its true columns, "no reading" to its left;
// continued, the scan goes on with the rest of that row and the next rows, none doubled.
void TestRecovery::killedInARowReadBack_data()
{
    QTest::addColumn<KillPoint>("killed");
    QTest::addColumn<QString>("answer");

    const QString zero = QStringLiteral("WriteVariable 5 2 0");
    const QString poll = QStringLiteral("ReadValue 0 5");
    const QString size = QStringLiteral("UploadRecords 0 1");
    // Row 0 (read forward) comes in batches 1 and 2, row 1 (read back) in batches 3 and 4.
    // The rest is short: the first poll after batch 3's 0 may find it recorded already.
    const KillPoint waiting{zero, 4, poll, 1, false};
    QTest::newRow("waiting for the row's rest, kept as a picture") << waiting << QStringLiteral("&Keep Picture Only");
    QTest::newRow("waiting for the row's rest, continued") << waiting << QStringLiteral("&Continue Scan");
    QTest::newRow("its first part synced, its 0 not written, continued")
        << KillPoint{zero, 3, zero, 1, false} << QStringLiteral("&Continue Scan");
    QTest::newRow("the rest's size in, continued") << KillPoint{zero, 4, size, 1, true} << QStringLiteral("&Continue Scan");
}

void TestRecovery::killedInARowReadBack()
{
    QFETCH(KillPoint, killed);
    QFETCH(QString, answer);

    rig::Options o;
    o.width = 16;
    o.rows = 4;
    o.rowsPerBatch = RowsPerBatch;
    o.storeCapacity = 8; // 7 records a batch: a row of 16 takes two
    o.readingMs = 1;
    o.seed = 5;
    o.widthJitter = false;
    std::string error;
    scanner = startRigOnCom1(o, tmp->path(), &error);
    QVERIFY2(scanner, error.c_str());
    const std::vector<double> expected = scanner->expectedSamples();

    QCOMPARE(runChild(QStringList{QStringLiteral("--killed-scan-child")} + killed.arguments()), QStringLiteral("killed"));

    if (answer == QLatin1String("&Continue Scan")) {
        const QString continued = tmp->filePath(QStringLiteral("continued.tlp"));
        QCOMPARE(runChild({QStringLiteral("--continuing-child"), continued, QString::number(expected.size())}),
                 QStringLiteral("exit 0"));
        const scanfiles::LoadOutcome saved = scanfiles::loadScan(continued);
        QVERIFY2(saved.ok, qPrintable(saved.message));
        QCOMPARE(QList<double>(saved.data.samples.begin(), saved.data.samples.end()),
                 QList<double>(expected.begin(), expected.end()));
        return;
    }

    openWindow();
    choice = answer;
    w->offerRecovery();
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(statusLine(*w)->text(), QStringLiteral("Picture recovered!"));
    const ScanDocument &doc = w->document();
    QVERIFY(!doc.rowBackOpen());
    // Row 0 whole, then row 1 as batch 3 gave it: its marker and six records, twelve readings
    // from its right end, the row left open as a cut row read forward is.
    const rig::Row &first = scanner->rows()[0];
    const rig::Row &back = scanner->rows()[1];
    std::vector<double> wanted(first.begin(), first.end());
    wanted.push_back(ScanDocument::RowEnd);
    const std::size_t taken = 2 * (std::size_t(o.storeCapacity) - 2);
    QVERIFY(back.size() > taken);
    wanted.insert(wanted.end(), back.size() - taken, double(rowback::NoReading));
    wanted.insert(wanted.end(), back.end() - long(taken), back.end()); // open: no row end
    QCOMPARE(QList<double>(doc.samples().begin(), doc.samples().end()), QList<double>(wanted.begin(), wanted.end()));
    QCOMPARE(w->picture().image(), fixedScalePicture(doc.samples()));
}

int main(int argc, char **argv)
{
    if (argc >= 2 && qstrcmp(argv[1], "--scan-child") == 0)
        return scanChild(argc, argv, argc >= 3 ? std::atoi(argv[2]) : 0);
    if (argc >= 13 && qstrcmp(argv[1], "--stopped-scan-child") == 0)
        return killedScanChild(argc, argv, KillPoint::from(argv + 3), KillPoint::from(argv + 8),
                               QString::fromLocal8Bit(argv[2]));
    if (argc >= 7 && qstrcmp(argv[1], "--killed-scan-child") == 0)
        return killedScanChild(argc, argv, KillPoint::from(argv + 2));
    if (argc >= 4 && qstrcmp(argv[1], "--continuing-child") == 0)
        return continuingChild(argc, argv, QString::fromLocal8Bit(argv[2]), std::size_t(std::atoll(argv[3])),
                               argc >= 9 ? std::optional(KillPoint::from(argv + 4)) : std::nullopt);
    QApplication app(argc, argv);
    TestRecovery test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_recovery.moc"
