// The scan run without a window: a scripted link, a host that logs, and the engine's
// progress signals, all in one log. Clicking Stop is requestStop() from the link's hook,
// which runs at every call the run makes, as a click in one of its yields would. What the
// window shows of a run is tested with the real window.

#include "acquire/RunProgress.h"
#include "acquire/ScanEngine.h"
#include "support/ScriptedLink.h"
#include "link/codec/RigFaults.h"
#include "picture/ScanDocument.h"
#include "support/FakeHosts.h"
#include "support/RunEvents.h"

#include <QTimer>
#include <QtTest>

class TestEngine : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void progressSignalsInOrder();
    void endings_data();
    void endings();
    void linkCheckAsksTheRcx_data();
    void linkCheckAsksTheRcx();
    void rigFaultEndsTheWait_data();
    void rigFaultEndsTheWait();
    void batchWithoutAStore_data();
    void batchWithoutAStore();
    void stopBeforeTheFirstBatch_data();
    void stopBeforeTheFirstBatch();
    void stopDuringABatch_data();
    void stopDuringABatch();
    void timerBringsTheLastBatchAgain_data();
    void timerBringsTheLastBatchAgain();
    void timerBringsAStoreTheRunDidNotRecord_data();
    void timerBringsAStoreTheRunDidNotRecord();
    void faultFoundAfterALostLink_data();
    void faultFoundAfterALostLink();
    void linkLostIsRiddenOut_data();
    void linkLostIsRiddenOut();
    void stopWhileTheLinkIsLost();
    void rcxNoLongerRunningItsProgram_data();
    void rcxNoLongerRunningItsProgram();
    void continueRule_data();
    void continueRule();
    void continueWhereTheRcxStands_data();
    void continueWhereTheRcxStands();
    void lostPollIsIgnored();
    void armingAnswerLostWhileBatchOneIsRecorded();
    void abortTimerSilentAfterTheLastZero();
    void continuationRidesOutALostFirstRead();
    void timeLeftCountsRowsAsTheProgramDoes_data();
    void timeLeftCountsRowsAsTheProgramDoes();

private:
    ScriptedLink link;
    ScanDocument doc;
    std::unique_ptr<FakeScanHost> host;
    std::unique_ptr<ScanEngine> engine;
    QTimer watchdog;   // a run that does not end ...
    bool hung = false; // ... fails its row, and only its row

    QTimer *abortTimer() const { return engine->findChild<QTimer *>(QStringLiteral("tmrAbortAnyway")); }
    // The link's calls alone, without the host's and the engine's lines.
    QStringList calls() const { return link.log.filter(QRegularExpression(QStringLiteral("^[A-Z]"))); }
    QString lastOf(const QString &prefix) const
    {
        const QStringList lines = link.log.filter(QRegularExpression(QLatin1Char('^') + prefix));
        return lines.isEmpty() ? QString() : lines.last();
    }
    QList<double> samples() const { return QList<double>(doc.samples().begin(), doc.samples().end()); }
    // Stop at the given call of the run, counted from 1.
    void stopAt(const QString &call, int occurrence = 1)
    {
        link.before = [this, call, occurrence, seen = 0](const QString &line) mutable {
            if (line == call && ++seen == occurrence)
                engine->requestStop();
        };
    }

    // Logs every moment of the run, and the controls its state calls for, into the link's log.
    void listen()
    {
        QStringList &log = link.log;
        RunEvents *e = events.get();
        connect(e, &RunEvents::started, this, [&log] { log << "started"; });
        connect(e, &RunEvents::controls, this, [&log](const QString &name) { log << "state " + name; });
        connect(e, &RunEvents::batchStarted, this, [&log](int b) { log << QString("batch %1 started").arg(b); });
        connect(e, &RunEvents::recordsUploaded, this,
                [&log](int done, int total) { log << QString("uploaded %1 of %2").arg(done).arg(total); });
        connect(e, &RunEvents::batchTransferred, this, [this, &log](int b) {
            log << QString("batch %1 transferred, %2 samples").arg(b).arg(doc.samples().size());
        });
        connect(e, &RunEvents::batchEnded, this, [&log](int b) { log << QString("batch %1 ended").arg(b); });
        connect(e, &RunEvents::stopping, this, [&log] { log << "stopping"; });
        connect(e, &RunEvents::ended, this, [&log](ScanEngine::Ending e, const QString &message) {
            log << QString("ended %1 %2").arg(QMetaEnum::fromType<ScanEngine::Ending>().valueToKey(int(e)), message);
        });
    }
    std::unique_ptr<RunEvents> events;
};

void TestEngine::initTestCase()
{
    // Every run here ends within 6 s (two lost polls at the engine's own retry interval). One
    // that goes on fails at its next call with an error that is no lost link, and ends as a
    // failed link ends it (a Stop would not do: one may have been asked already). Its row
    // fails in cleanup(), and the rows after it run.
    watchdog.setSingleShot(true);
    watchdog.setInterval(15000);
    connect(&watchdog, &QTimer::timeout, this, [this] {
        hung = true;
        link.before = [](const QString &line) {
            if (!line.startsWith(QLatin1String("Close")))
                throw std::runtime_error("ended by the test's watchdog");
        };
    });
}

void TestEngine::init()
{
    hung = false;
    link = ScriptedLink();
    doc.replace(0, 0, 0, {});
    doc.markSaved();
    host = std::make_unique<FakeScanHost>(link.log);
    engine = std::make_unique<ScanEngine>(link, doc, *host);
    events = std::make_unique<RunEvents>(*engine);
    connect(events.get(), &RunEvents::started, &watchdog, qOverload<>(&QTimer::start));
    connect(events.get(), &RunEvents::ended, &watchdog, &QTimer::stop);
    listen();
}

void TestEngine::cleanup()
{
    watchdog.stop();
    events.reset();
    engine.reset();
    if (hung)
        QFAIL("the scan run did not end within 15 s: the watchdog ended it");
}

// Two batches, Stop during the second wait: every signal in its place among the calls, and
// the durability hook after the whole batch is in the document and before the RCX is told
// to go on.
void TestEngine::progressSignalsInOrder()
{
    std::vector<std::int16_t> first = rowsBatch(1, 60); // 30 records + row end: one chunk of 31
    first.insert(first.end(), 40, std::int16_t(4545));
    link.batches = {first, rowsBatch(1, 4, 10)};
    link.pollsBeforeReady = 1;
    link.before = [this, polls = 0](const QString &call) mutable {
        if (call == QLatin1String("ReadValue 0 5") && ++polls == 2)
            engine->requestStop();
    };
    engine->run();

    const QStringList &log = link.log;
    auto at = [&](const QString &line) {
        const auto i = log.indexOf(line);
        if (i < 0)
            qWarning("not in the log: %s", qPrintable(line));
        return i < 0 ? log.size() : i; // missing lines fail the order checks below
    };
    QCOMPARE(log.first(), QStringLiteral("started"));
    QVERIFY(at("state Preparing") < at("OpenLink"));
    QVERIFY(at("CheckRcx") < at("WriteVariable 5 2 0"));
    QVERIFY(at("WriteVariable 5 2 0") < at("state Scanning"));

    const QStringList batch1 = log.mid(at("batch 1 started"), at("batch 1 ended") - at("batch 1 started") + 1)
                                   .filter(QRegularExpression("^(batch|uploaded|Upload|Write)"));
    QCOMPARE(batch1, (QStringList{"batch 1 started", "UploadRecords 0 1", "UploadRecords 1 50",
                                  "uploaded 50 of 71", "UploadRecords 51 21", "uploaded 71 of 71",
                                  "batch 1 transferred, 141 samples", "WriteVariable 5 2 0", "batch 1 ended"}));
    QVERIFY(at("stopping") < at("WriteVariable 5 2 5555"));
    QCOMPARE(log.mid(log.lastIndexOf("WriteVariable 5 2 0") - 1),
             (QStringList{"batch 2 transferred, 146 samples", "WriteVariable 5 2 0", "hourglass off",
                          "status Picture acquired!", "batch 2 ended", "state Finished", "CloseLink", "ended Stopped "}));
    QVERIFY(!doc.isSaved());
}

// How a run ends: what the host is told, the state it is left in, and what ended() says.
void TestEngine::endings_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("ending");
    QTest::addColumn<QStringList>("told");
    QTest::addColumn<QString>("lastState");

    QTest::newRow("declined") << "decline" << "ended Declined " << QStringList{} << "";
    QTest::newRow("no RCX") << "no RCX" << "ended LinkCheckFailed Unable to find the RCX."
                            << QStringList{"Unable to find the RCX."} << "state Preparing";
    QTest::newRow("stopped") << "" << "ended Stopped " << QStringList{} << "state Finished";
    // A failure that is no lost link (a lost link is waited for: linkLostIsRiddenOut).
    QTest::newRow("link fails") << "break" << "ended LinkFailed gone"
                                << QStringList{"The scan was interrupted: gone\n\nThe pixels received so far are kept."}
                                << "state Finished";
    QTest::newRow("link fails before any level") << "break at once" << "ended LinkFailed gone"
                                                 << QStringList{"The scan was interrupted: gone\n\nNo pixels had been received."}
                                                 << "state Finished";
}

void TestEngine::endings()
{
    QFETCH(QString, fault);
    QFETCH(QString, ending);
    QFETCH(QStringList, told);
    QFETCH(QString, lastState);

    doc.markUnsaved();
    host->answerYes = fault != "decline";
    link.checks[3] = fault != "no RCX";
    link.batches = {rowsBatch(1, 4), rowsBatch(1, 4, 10)};
    link.before = [this, fault](const QString &call) {
        if ((call == QLatin1String("UploadRecords 0 1") && fault == "break" && !doc.samples().empty())
            || (call == QLatin1String("ReadValue 0 5") && fault == "break at once"))
            throw std::runtime_error("gone");
        if (call == QLatin1String("UploadRecords 0 1") && fault.isEmpty())
            engine->requestStop();
    };
    engine->run();

    QCOMPARE(link.log.last(), ending);
    QCOMPARE(host->told, told);
    const QStringList states = link.log.filter(QRegularExpression("^state "));
    QCOMPARE(states.isEmpty() ? QString() : states.last(), lastState);
    QVERIFY(!engine->isRunning());
    QVERIFY(!link.isOpen());
    QCOMPARE(link.count("CloseLink"), fault == "decline" ? 0 : 1);
}

// Past the four stages Start asks the RCX for its versions and variable 5. A question that
// gets no answer fails the check with its own message, before anything is written (an RCX
// that answers Alive and nothing else would otherwise hold the run in a lost link for ever);
// a value of variable 5 that only suggests no program runs is asked about, and Yes scans as
// the protocol runs.
void TestEngine::linkCheckAsksTheRcx_data()
{
    QTest::addColumn<int>("firmware");     // firmware major version; 0: only the ROM
    QTest::addColumn<QString>("silent");   // the call the RCX does not answer
    QTest::addColumn<int>("var5");         // what variable 5 holds at the check
    QTest::addColumn<bool>("answerYes");   // to the question, if one comes
    QTest::addColumn<QString>("question"); // a part of the question; empty: none asked
    QTest::addColumn<QString>("told");     // a part of the message; empty: none
    QTest::addColumn<bool>("scans");

    QTest::newRow("a program waits") << 3 << "" << 1 << true << "" << "" << true;
    QTest::newRow("only the ROM") << 0 << "" << 0 << true << "" << "The RCX has no firmware." << false;
    QTest::newRow("no answer to Get versions") << 3 << "GetVersions" << 1 << true << ""
                                               << "not when asked for its versions" << false;
    QTest::newRow("no answer to the variable read") << 3 << "ReadValue 0 5" << 1 << true << ""
                                                    << "did not answer when asked for its variable 5" << false;
    QTest::newRow("9999, scan anyway") << 3 << "" << 9999 << true << "holds 9999" << "" << true;
    QTest::newRow("0, scan anyway") << 3 << "" << 0 << true << "holds 0" << "" << true;
    QTest::newRow("5555, not now") << 3 << "" << 5555 << false << "holds 5555" << "" << false;
    // A fault code is no guess: the program stopped on it and waits for the rig to be fixed.
    QTest::newRow("a fault of the rig") << 3 << "" << 7702 << true << ""
                                        << "The carriage did not reach home. Check the touch sensor on input 2" << false;
}

void TestEngine::linkCheckAsksTheRcx()
{
    QFETCH(int, firmware);
    QFETCH(QString, silent);
    QFETCH(int, var5);
    QFETCH(bool, answerYes);
    QFETCH(QString, question);
    QFETCH(QString, told);
    QFETCH(bool, scans);

    link.versions = RcxVersions{3, 1, firmware, firmware ? 1 : 0};
    link.var5 = std::int16_t(var5);
    link.batches = {rowsBatch(1, 4)};
    host->answerYes = answerYes;
    link.before = [this, silent](const QString &call) {
        if (call == silent)
            throw LinkError(LinkError::Step::NoReply, QStringLiteral("no reply to ") + call);
        if (call == QLatin1String("UploadRecords 0 1"))
            engine->requestStop();
    };
    engine->run();

    const QStringList asked = link.log.filter(QRegularExpression("^confirm "));
    QCOMPARE(asked.size(), question.isEmpty() ? 0 : 1);
    if (!question.isEmpty())
        QVERIFY2(asked[0].contains(question) && asked[0].contains("Scan anyway?"), qPrintable(asked[0]));
    QCOMPARE(host->told.size(), told.isEmpty() ? 0 : 1);
    if (!told.isEmpty())
        QVERIFY2(host->told[0].contains(told), qPrintable(host->told[0]));
    QCOMPARE(engine->state().ending, scans ? ScanEngine::Ending::Stopped : ScanEngine::Ending::LinkCheckFailed);
    // A failed check writes nothing: the RCX's program is left as it was.
    QCOMPARE(link.count("WriteVariable 5 2 0") > 0, scans);
    QCOMPARE(samples().size(), scans ? qsizetype(5) : qsizetype(0));
    QVERIFY(!link.isOpen());
    QVERIFY(!engine->isRunning());
    if (!scans)
        QCOMPARE(link.log.last(), QStringLiteral("ended LinkCheckFailed ") + (told.isEmpty() ? asked[0].mid(8) : host->told[0]));
}

// A fault code in variable 5 ends the wait: the rows of the batch under way are taken from the
// store as the run's last batch, nothing more is written (the program keeps its code), and
// the run ends with the fault's message. Only the documented range does so: a value just
// outside it keeps the wait going as the protocol has it.
void TestEngine::rigFaultEndsTheWait_data()
{
    QTest::addColumn<int>("var5");
    QTest::addColumn<bool>("fault");
    for (const rigfaults::Fault &f : rigfaults::Faults)
        QTest::addRow("%d, %s", f.code, f.cause) << int(f.code) << true;
    QTest::newRow("7719, reserved, not listed yet") << 7719 << true;
    QTest::newRow("7700, just below the range") << 7700 << false;
    QTest::newRow("7720, just above it") << 7720 << false;
    QTest::newRow("-7701") << -7701 << false;
}

void TestEngine::rigFaultEndsTheWait()
{
    QFETCH(int, var5);
    QFETCH(bool, fault);

    link.batches = {rowsBatch(1, 4)};
    link.pollsBeforeReady = 1;
    // After batch 1's 0 the program records two rows and then shows `var5`; a value that is
    // no fault is followed by the batch as usual, three polls later, and Stop.
    link.before = [this, var5, zeros = 0, polls = 0](const QString &call) mutable {
        if (call == QLatin1String("WriteVariable 5 2 0"))
            ++zeros;
        if (zeros != 2 || call != QLatin1String("ReadValue 0 5"))
            return;
        ++polls;
        if (polls == 2) {
            link.store = rowsBatch(2, 4, 10);
            link.var5 = std::int16_t(var5);
        } else if (polls == 5) {
            link.var5 = 9999;
            engine->requestStop();
        }
    };
    engine->run();

    const QString message = QString::fromStdString(rigfaults::faultMessage(std::int16_t(var5)));
    QCOMPARE(engine->state().ending, fault ? ScanEngine::Ending::RigFault : ScanEngine::Ending::Stopped);
    QCOMPARE(samples().size(), qsizetype(5 + 10)); // batch 1, then the two rows in the store
    const QStringList zeros = link.log.filter(QRegularExpression("^WriteVariable"));
    if (fault) {
        QCOMPARE(zeros, (QStringList{"WriteVariable 5 2 0", "WriteVariable 5 2 0"})); // arming, batch 1's
        QCOMPARE(link.var5, std::int16_t(var5));
        QCOMPARE(engine->state().message, message);
        QCOMPARE(host->told.size(), 1);
        QVERIFY2(host->told[0].startsWith("The scan stopped: " + message + "\n\nThe rows received are kept."),
                 qPrintable(host->told[0]));
        QCOMPARE(lastOf("status "), QStringLiteral("status Scan stopped: the rig reports a fault."));
        QCOMPARE(link.count("ReadValue 0 5") - 1, 2); // the wait ended at the code's first read
    } else {
        QVERIFY(host->told.isEmpty());
        QVERIFY(link.count("ReadValue 0 5") >= 5);
        QCOMPARE(zeros.last(), QStringLiteral("WriteVariable 5 2 0"));
    }
    QVERIFY(!link.isOpen());
    QVERIFY(!abortTimer()->isActive());
}

// A batch reported over no store at all (the RCX refused it: no room) is the store fault: the
// run ends on its message with the rows before it, and the code goes to variable 5 in place of
// the 0, so that the scanning program ends and Test tells the same. An empty store is an
// empty batch, as ever.
void TestEngine::batchWithoutAStore_data()
{
    QTest::addColumn<bool>("noStore");
    QTest::newRow("no store") << true;
    QTest::newRow("an empty store") << false;
}

void TestEngine::batchWithoutAStore()
{
    QFETCH(bool, noStore);

    link.batches = {rowsBatch(1, 4), {}};
    link.pollsBeforeReady = 1;
    link.uploadOverride = [this, noStore, sizes = 0](std::int16_t first, std::int16_t count) mutable
        -> std::optional<UploadTable> {
        // The store as the run found it, batch 1, then batch 2.
        if (first == 0 && count == 1 && ++sizes == 3) {
            if (noStore)
                return std::nullopt;
            engine->requestStop();
        }
        return link.storeAnswer(first, count);
    };
    engine->run();

    const QStringList writes = link.log.filter(QRegularExpression("^WriteVariable"));
    QCOMPARE(samples().size(), qsizetype(5)); // batch 1's row
    if (noStore) {
        const QString message = QString::fromStdString(rigfaults::faultMessage(rigfaults::NoStore));
        QCOMPARE(engine->state().ending, ScanEngine::Ending::RigFault);
        QCOMPARE(engine->state().message, message);
        QCOMPARE(writes, (QStringList{"WriteVariable 5 2 0", "WriteVariable 5 2 0", "WriteVariable 5 2 7705"}));
        QCOMPARE(host->told.size(), 1);
        QVERIFY2(host->told[0].startsWith("The scan stopped: " + message), qPrintable(host->told[0]));
    } else {
        QCOMPARE(engine->state().ending, ScanEngine::Ending::Stopped);
        QVERIFY(!writes.contains("WriteVariable 5 2 7705"));
        QVERIFY(host->told.isEmpty());
    }
    QVERIFY(!link.isOpen());
}

// Stop while waiting: 5555 once, the timer armed; 9999 from the RCX or from the timer ends
// the wait, that batch is transferred, 0 is written and the run ends. The timer ends with the
// run that armed it: a tick afterwards would end the first wait of the next run.
void TestEngine::stopBeforeTheFirstBatch_data()
{
    QTest::addColumn<bool>("rcxIgnoresStop");
    QTest::addColumn<int>("pollsBeforeReady");
    QTest::addColumn<QString>("stopAt"); // the first such call of the run
    const QString poll = QStringLiteral("ReadValue 0 5");
    QTest::newRow("the RCX answers the stop") << false << 1000000 << poll;
    QTest::newRow("the abort timer ends the wait") << true << 1000000 << poll;
    // The stop check comes before the test for 9999: the request goes out in that pass too.
    QTest::newRow("Stop in the pass that reads 9999") << false << 1 << poll;
    // The link works: the first wait's 5555 asks for batch 1, the run's last.
    QTest::newRow("Stop during the first 0") << false << 1000000 << QStringLiteral("WriteVariable 5 2 0");
}

void TestEngine::stopBeforeTheFirstBatch()
{
    QFETCH(bool, rcxIgnoresStop);
    QFETCH(int, pollsBeforeReady);
    QFETCH(QString, stopAt);
    // Short where the timer must end the wait; long enough otherwise that a loaded machine
    // cannot let it fire before the run has ended.
    abortTimer()->setInterval(rcxIgnoresStop ? 50 : 3000);
    link.ignoreStop = rcxIgnoresStop;
    link.pollsBeforeReady = pollsBeforeReady;
    link.batches = {rowsBatch(1, 4)};
    this->stopAt(stopAt);

    engine->run();

    QCOMPARE(link.count("WriteVariable 5 2 5555"), 1);
    QCOMPARE(lastOf("state "), QStringLiteral("state Finished"));
    QCOMPARE(link.log.last(), QStringLiteral("ended Stopped "));
    QStringList made = calls();
    QCOMPARE(made.last(), QStringLiteral("CloseLink"));
    const int stopSent = int(made.indexOf("WriteVariable 5 2 5555"));
    const int lastZero = int(made.lastIndexOf("WriteVariable 5 2 0"));
    // The batch's upload: the first size request asks for the store as the run found it.
    QVERIFY(stopSent < made.lastIndexOf("UploadRecords 0 1"));
    QVERIFY(made.lastIndexOf("UploadRecords 0 1") < lastZero);
    if (rcxIgnoresStop) {
        // The timer's 9999 came while the run waited; the store had nothing new.
        QVERIFY(stopSent < made.indexOf("WriteVariable 5 2 9999"));
        QVERIFY(made.indexOf("WriteVariable 5 2 9999") < lastZero);
        QVERIFY(doc.samples().empty());
        QVERIFY(!abortTimer()->isActive());
    } else {
        QCOMPARE(samples(), (QList<double>{40, 40, 40, 40, 9999}));
        QVERIFY(!abortTimer()->isActive());
        QTest::qWait(abortTimer()->interval() + 500);
        QCOMPARE(link.count("WriteVariable 5 2 9999"), 0);
        QCOMPARE(calls().last(), QStringLiteral("CloseLink"));
    }
    QVERIFY(host->told.isEmpty());
}

// Stop while batch 1 is uploaded or acknowledged: its 0 goes as usual, and to the program
// that 0 asks for another batch, so the run asks for that one with 5555 in the next wait's
// first pass, takes it and ends after its 0, on which the program parks. A 5555 that came
// before the program saw the 0 is answered with batch 1 again (or, from a program that knows
// no stop, only the abort timer's 9999 comes): that store is recognised and never taken twice,
// and the 0 the program waits for is written.
void TestEngine::stopDuringABatch_data()
{
    QTest::addColumn<QString>("stopAt");
    QTest::addColumn<int>("occurrence");
    QTest::addColumn<QString>("answer"); // "next": batch 2; "again": batch 1 again; "timer": none
    const QString upload = QStringLiteral("UploadRecords 1 3"), zero = QStringLiteral("WriteVariable 5 2 0");
    for (const QString &answer : {QStringLiteral("next"), QStringLiteral("again"), QStringLiteral("timer")}) {
        QTest::addRow("Stop in the upload, %s", qPrintable(answer)) << upload << 1 << answer;
        QTest::addRow("Stop at the 0 after it, %s", qPrintable(answer)) << zero << 2 << answer;
    }
}

void TestEngine::stopDuringABatch()
{
    QFETCH(QString, stopAt);
    QFETCH(int, occurrence);
    QFETCH(QString, answer);

    abortTimer()->setInterval(answer == QLatin1String("timer") ? 50 : 3000);
    link.ignoreStop = answer == QLatin1String("timer");
    link.batches = {rowsBatch(1, 4), rowsBatch(1, 4, 1)};
    this->stopAt(stopAt, occurrence);
    if (answer != QLatin1String("next")) {
        const auto stop = link.before;
        link.before = [this, stop](const QString &call) {
            stop(call);
            if (call == QLatin1String("WriteVariable 5 2 5555")) {
                // The program never saw the 0: its store still holds batch 1.
                link.store = rowsBatch(1, 4);
                link.batches.clear();
            }
        };
    }
    engine->run();

    QCOMPARE(link.log.last(), QStringLiteral("ended Stopped "));
    QVERIFY(host->told.isEmpty());
    QCOMPARE(host->status(), QStringLiteral("Picture acquired!"));
    QList<double> expected = QList<double>(4, 40) << 9999;
    if (answer == QLatin1String("next"))
        expected << QList<double>(4, 41) << 9999;
    QCOMPARE(samples(), expected);
    QCOMPARE(engine->state().batch, answer == QLatin1String("next") ? 2 : 1);
    QStringList writes;
    for (const QString &line : calls().filter(QStringLiteral("WriteVariable 5 2 ")))
        writes << line.section(' ', 3);
    // The arming 0, batch 1's, the stop request (the timer's 9999), and the last 0.
    QStringList expectedWrites{"0", "0", "5555"};
    if (answer == QLatin1String("timer"))
        expectedWrites << "9999";
    expectedWrites << "0";
    QCOMPARE(writes, expectedWrites);
    // The stop request goes out in the first pass of the wait after batch 1's 0.
    const QStringList made = calls();
    const qsizetype stopSent = made.indexOf("WriteVariable 5 2 5555");
    QCOMPARE(made.mid(stopSent - 2, 2), (QStringList{"WriteVariable 5 2 0", "ReadValue 0 5"}));
    QVERIFY(!abortTimer()->isActive());
    QCOMPARE(made.last(), QStringLiteral("CloseLink"));
}

// The program stops after batch 1's 0 (the RCX switched off and on, a brown-out): variable 5
// and the store survive, so the abort timer's 9999 brings batch 1 once more. It is not taken
// twice: the run ends with the rows it has, no more writes, and says why.
void TestEngine::timerBringsTheLastBatchAgain_data()
{
    QTest::addColumn<bool>("tickWhileLost"); // the tick comes while the link is lost: its 9999 waits
    QTest::newRow("the timer's 9999 written at its tick") << false;
    QTest::newRow("the timer's 9999 written once the link is back") << true;
}

void TestEngine::timerBringsTheLastBatchAgain()
{
    QFETCH(bool, tickWhileLost);
    engine->setLinkRetryIntervalMs(10);
    abortTimer()->setInterval(50);
    link.batches = {rowsBatch(2, 4), rowsBatch(2, 4, 2)};
    int zeros = 0, lost = 0;
    link.before = [&](const QString &line) {
        if (line == QLatin1String("WriteVariable 5 2 0") && ++zeros == 2)
            link.halted = true; // this 0 arrives, and the program halts on it, its store kept
        if (link.halted && line == QLatin1String("ReadValue 0 5") && !engine->stopRequested())
            engine->requestStop();
        // The link goes dark until the tick has come and gone.
        if (tickWhileLost && engine->stopRequested() && line == QLatin1String("CheckRcx") && lost++ < 50)
            throw LinkError(LinkError::Step::NoReply, QStringLiteral("no reply"));
        if (tickWhileLost && engine->state().stopSent && line == QLatin1String("ReadValue 0 5") && lost == 0)
            throw LinkError(LinkError::Step::NoReply, QStringLiteral("no reply"));
    };

    engine->run();

    const QString unanswered = QStringLiteral("The RCX did not answer the stop; the scan ends with the rows received.");
    QCOMPARE(samples(), QList<double>(4, 40) << 9999 << QList<double>(4, 41) << 9999);
    QCOMPARE(link.log.last(), QStringLiteral("ended Stopped ") + unanswered);
    QCOMPARE(host->told, QStringList{unanswered});
    QCOMPARE(host->status(), unanswered);
    QCOMPARE(link.count("WriteVariable 5 2 5555"), 1);
    const QStringList writes = calls().filter(QStringLiteral("Write"));
    QCOMPARE(writes.last(), QStringLiteral("WriteVariable 5 2 9999")); // nothing after the timer's
    QCOMPARE(link.count("UploadRecords 1 6"), 2); // batch 1 taken, then read once more to compare
    QVERIFY(!link.isOpen());
    QVERIFY(!abortTimer()->isActive());
}

// "Scan anyway?" answered Yes over a program that has ended (it holds 9999 and its last
// scan's store, and writes change variable 5 only), then Stop: the abort timer's 9999 brings
// that store, which this run never saw recorded. It never becomes this run's picture. An
// empty store is taken as usual: it adds nothing.
void TestEngine::timerBringsAStoreTheRunDidNotRecord_data()
{
    QTest::addColumn<bool>("oldStore");
    QTest::newRow("the last scan's store") << true;
    QTest::newRow("an empty store") << false;
}

void TestEngine::timerBringsAStoreTheRunDidNotRecord()
{
    QFETCH(bool, oldStore);
    abortTimer()->setInterval(50);
    link.versions = RcxVersions{3, 1, 3, 1};
    link.var5 = 9999;
    link.halted = true;
    if (oldStore)
        link.store = rowsBatch(3, 4);
    host->answerYes = true;
    stopAt(QStringLiteral("ReadValue 0 5"), 2); // the check's read, then the first poll

    engine->run();

    QCOMPARE(link.log.filter(QRegularExpression("^confirm ")).size(), 1); // "Scan anyway?"
    QVERIFY(doc.samples().empty());
    QCOMPARE(engine->state().batch, oldStore ? 0 : 1);
    const QString unanswered = QStringLiteral("The RCX did not answer the stop; the scan ends with the rows received.");
    QCOMPARE(link.log.last(), QStringLiteral("ended Stopped ") + (oldStore ? unanswered : QString()));
    QVERIFY(!link.isOpen());
}

// A fault of the rig that the run meets where it expected the answer to a write or a batch's
// store, after a lost link, is taken as a wait takes it: the rows the program recorded since
// its last 0 are uploaded as the run's last batch, the fault is told, and the run ends on it
// (to go on once the rig is fixed); nothing is written over the code. A program that moved
// on from 9999 unasked (started anew) has no store of this batch left: what arrived is kept.
void TestEngine::faultFoundAfterALostLink_data()
{
    QTest::addColumn<QString>("failingCall"); // its answer lost; meanwhile the fault
    QTest::addColumn<int>("occurrence");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("rows"); // rows in the document at the end
    QTest::addColumn<int>("levelsCut"); // levels of the last row, 0: whole rows
    QTest::newRow("the arming 0") << "WriteVariable 5 2 0" << 1 << int(rigfaults::HomeNotReached) << 1 << 0;
    QTest::newRow("batch 1's 0") << "WriteVariable 5 2 0" << 2 << int(rigfaults::BatteriesLow) << 2 << 0;
    QTest::newRow("an upload") << "UploadRecords 51 12" << 1 << int(rigfaults::CarriageDidNotMove) << 2 << 38;
}

void TestEngine::faultFoundAfterALostLink()
{
    QFETCH(QString, failingCall);
    QFETCH(int, occurrence);
    QFETCH(int, code);
    QFETCH(int, rows);
    QFETCH(int, levelsCut);

    engine->setLinkRetryIntervalMs(10);
    const bool inAnUpload = failingCall.startsWith(QLatin1String("Upload"));
    link.batches = {inAnUpload ? rowsBatch(2, 60) : rowsBatch(1, 6), rowsBatch(1, 6, 5)};
    int seen = 0;
    const auto faultMeanwhile = [&](const QString &call) {
        if (call != failingCall || ++seen != occurrence)
            return;
        // The program records a row and stops on the fault, or (in an upload) was started
        // anew and stopped on it at once.
        link.store = inAnUpload ? std::vector<std::int16_t>{} : rowsBatch(1, 6, 1);
        link.batches.clear();
        link.var5 = std::int16_t(code);
        throw LinkError(LinkError::Step::NoReply, QStringLiteral("no reply"));
    };
    if (inAnUpload)
        link.before = faultMeanwhile;
    else
        link.afterWrite = faultMeanwhile;
    engine->run();

    const QString message = QString::fromStdString(rigfaults::faultMessage(std::int16_t(code)));
    QCOMPARE(link.log.last(), QStringLiteral("ended RigFault ") + message);
    QCOMPARE(host->told.size(), 1);
    QVERIFY2(host->told[0].startsWith("The scan stopped: " + message + "\n\nThe rows received are kept."),
             qPrintable(host->told[0]));
    QVERIFY(engine->endedOnRigFault());
    QCOMPARE(link.var5, std::int16_t(code)); // nothing written over the code
    QList<double> expected;
    if (inAnUpload) {
        expected << QList<double>(60, 40) << 9999 << QList<double>(levelsCut, 41);
    } else {
        for (int row = 0; row < rows - 1; ++row)
            expected << QList<double>(6, 40 + row) << 9999;
        expected << QList<double>(6, 41) << 9999;
    }
    QCOMPARE(samples(), expected);
    QVERIFY(!link.isOpen());
}

// A call of the run that fails for the link's patience does not end it: the run shows the
// lost link, tries again at its calm pace (reopening a device that went), and once the RCX
// answers goes on at the step where it was, as variable 5 says: every row once, in order.
void TestEngine::linkLostIsRiddenOut_data()
{
    QTest::addColumn<QString>("failingCall");
    QTest::addColumn<int>("occurrence");
    QTest::addColumn<int>("step");
    QTest::addColumn<int>("times");    // consecutive failures of that call from then on
    QTest::addColumn<bool>("arrived"); // a write that took effect before its answer was lost
    QTest::addColumn<int>("polls");    // reads of 0 before the RCX reports its next batch; negative:
                                       // 2, and the RCX answers a stop request that many reads late

    using S = LinkError::Step;
    QTest::newRow("arming write lost") << "WriteVariable 5 2 0" << 1 << int(S::NoReply) << 1 << false << 2;
    QTest::newRow("arming write arrived") << "WriteVariable 5 2 0" << 1 << int(S::NoReply) << 1 << true << 2;
    QTest::newRow("size upload") << "UploadRecords 0 1" << 2 << int(S::NoEcho) << 1 << false << 2;
    QTest::newRow("chunk upload, twice") << "UploadRecords 1 4" << 2 << int(S::GarbledReply) << 2 << false << 2;
    QTest::newRow("device vanishes in an upload") << "UploadRecords 1 4" << 1 << int(S::DeviceVanished) << 1 << false << 2;
    QTest::newRow("go-on write lost") << "WriteVariable 5 2 0" << 2 << int(S::NoReply) << 1 << false << 2;
    QTest::newRow("go-on write arrived") << "WriteVariable 5 2 0" << 2 << int(S::NoReply) << 1 << true << 3;
    // The store then holds the next batch: taken as the next, not mistaken for this one.
    QTest::newRow("go-on write arrived, next batch in") << "WriteVariable 5 2 0" << 2 << int(S::NoReply) << 1 << true << 1;
    QTest::newRow("device vanishes while polling") << "ReadValue 0 5" << 3 << int(S::DeviceVanished) << 1 << false << 2;
    QTest::newRow("poll on a closed link") << "ReadValue 0 5" << 3 << int(S::NotOpen) << 1 << false << 2;
    QTest::newRow("poll, three times") << "ReadValue 0 5" << 2 << int(S::NoReply) << 3 << false << 2;
    QTest::newRow("stop request write lost") << "WriteVariable 5 2 5555" << 1 << int(S::NoReply) << 1 << false << 2;
    QTest::newRow("stop request write arrived") << "WriteVariable 5 2 5555" << 1 << int(S::NoReply) << 1 << true << 2;
    // The RCX shows the request when the link is back and answers it a read later: the request
    // counts as sent, and no second one overwrites the 9999 that answers it.
    QTest::newRow("stop request write arrived, answered later") << "WriteVariable 5 2 5555" << 1 << int(S::NoReply) << 1
                                                                << true << -2;
    // The tick's own write fails, then the waiting run's: only the run's calls lose the link.
    QTest::newRow("abort timer write") << "WriteVariable 5 2 9999" << 1 << int(S::NoReply) << 2 << false << 2;
}

void TestEngine::linkLostIsRiddenOut()
{
    QFETCH(QString, failingCall);
    QFETCH(int, occurrence);
    QFETCH(int, step);
    QFETCH(int, times);
    QFETCH(bool, arrived);
    QFETCH(int, polls);

    engine->setLinkRetryIntervalMs(10);
    abortTimer()->setInterval(50);
    // Ignored where the abort timer must end the wait.
    link.ignoreStop = failingCall.endsWith(QLatin1String("9999"));
    link.batches = {rowsBatch(1, 6), rowsBatch(1, 6, 1), rowsBatch(1, 6, 2)};
    link.pollsBeforeReady = std::abs(polls);
    link.stopAnswerPolls = polls < 0 ? -polls : 0;
    link.var5 = 1; // as the program starts: anything but 0, 5555 and 9999
    const QString reason = QStringLiteral("no reply from the RCX on scripted after 4 tries");
    int seen = 0, failed = 0;
    auto fail = [&](const QString &line) {
        // The failing call, and while it fails, the polls that try to get the RCX back.
        if ((line == failingCall && ++seen >= occurrence && failed < times)
            || (failed > 0 && failed < times && line == QLatin1String("ReadValue 0 5"))) {
            ++failed;
            throw LinkError(LinkError::Step(step), reason);
        }
    };
    // Stop in the wait after two batches: the stop request (and, where ignored, the timer)
    // follow.
    bool twoIn = false;
    connect(events.get(), &RunEvents::batchEnded, this, [&twoIn](int batch) { twoIn = batch == 2; });
    link.before = [&](const QString &line) {
        if (twoIn && line == QLatin1String("ReadValue 0 5") && !engine->stopRequested())
            engine->requestStop();
        if (!arrived)
            fail(line);
    };
    if (arrived)
        link.afterWrite = fail;

    engine->run();

    QVERIFY2(failed >= 1, "the fault was never reached");
    QVERIFY2(host->told.isEmpty(), qPrintable(host->told.join('|')));
    QCOMPARE(link.log.last(), QStringLiteral("ended Stopped "));
    QList<double> expected; // every row once, in order: the third comes with the stop request
    for (int row = 0; row < (link.ignoreStop ? 2 : 3); ++row)
        expected << QList<double>(6, 40 + row) << 9999;
    QCOMPARE(samples(), expected);
    QVERIFY(link.log.contains(QStringLiteral("state LinkLost")));
    QVERIFY(link.log.indexOf(QStringLiteral("state LinkLost")) < link.log.lastIndexOf(QStringLiteral("state Scanning")));
    // One stop request, unless the first never reached the RCX.
    if (!failingCall.endsWith(QLatin1String("5555")) || arrived)
        QCOMPARE(link.count(QStringLiteral("WriteVariable 5 2 5555")), 1);
    QCOMPARE(lastOf("state "), QStringLiteral("state Finished"));
    QCOMPARE(host->status(), QStringLiteral("Picture acquired!"));
    QVERIFY(!link.isOpen());
}

// Stop while the link is lost ends the run at once: nothing more is written, every sample
// received is kept, unsaved; the RCX is left as it stands.
void TestEngine::stopWhileTheLinkIsLost()
{
    engine->setLinkRetryIntervalMs(10);
    link.batches = {rowsBatch(1, 6), rowsBatch(2, 60, 1)}; // the second in two chunks
    bool down = false;
    int tries = 0;
    link.before = [&](const QString &line) {
        if (line == QLatin1String("UploadRecords 51 12") && !down)
            down = true; // the second batch, its first chunk in
        if (down && line == QLatin1String("CheckRcx") && ++tries == 3)
            engine->requestStop();
        if (down && !line.startsWith(QLatin1String("Close")) && !line.startsWith(QLatin1String("Open")))
            throw LinkError(LinkError::Step::NoReply, QStringLiteral("no reply"));
    };

    engine->run();

    QCOMPARE(link.log.last(), QStringLiteral("ended StoppedLinkLost "));
    QVERIFY(host->told.isEmpty());
    const QList<double> expected = QList<double>(6, 40) << 9999 << QList<double>(60, 41) << 9999 << QList<double>(38, 42);
    QCOMPARE(samples(), expected);
    QCOMPARE(link.count("WriteVariable 5 2 0"), 2);
    QCOMPARE(calls().last(), QStringLiteral("CloseLink"));
    // What arrived of batch 2 is kept, but never as a whole batch (the journal writes it with
    // the run's end).
    QCOMPARE(lastOf("batch "), QStringLiteral("batch 2 started"));
    QCOMPARE(lastOf("state "), QStringLiteral("state Finished"));
    QVERIFY(!doc.isSaved());
    QCOMPARE(host->status(), QStringLiteral("Scan stopped while the link to the RCX was lost."));
}

// The RCX answers again, but not as its scanning program would at that step (switched off and
// on, its program started anew): the run ends saying what it found, writes nothing more to
// the RCX, and keeps the picture.
void TestEngine::rcxNoLongerRunningItsProgram_data()
{
    QTest::addColumn<QString>("failingCall");
    QTest::addColumn<int>("occurrence");
    QTest::newRow("during an upload") << "UploadRecords 1 4" << 2;
    QTest::newRow("at the go-on write") << "WriteVariable 5 2 0" << 2;
}

void TestEngine::rcxNoLongerRunningItsProgram()
{
    QFETCH(QString, failingCall);
    QFETCH(int, occurrence);
    engine->setLinkRetryIntervalMs(10);
    link.batches = {rowsBatch(1, 6), rowsBatch(1, 6, 1)};
    int seen = 0;
    link.before = [&](const QString &line) {
        if (line == failingCall && ++seen == occurrence) {
            link.var5 = 1; // what the program writes when it starts
            throw LinkError(LinkError::Step::NoReply, QStringLiteral("no reply"));
        }
    };

    engine->run();

    QCOMPARE(host->told.size(), 1);
    QVERIFY2(host->told[0].contains(QLatin1String("variable 5 holds 1 ")), qPrintable(host->told[0]));
    QVERIFY(host->told[0].endsWith(QLatin1String("The pixels received so far are kept.")));
    QVERIFY(link.log.last().startsWith(QStringLiteral("ended LinkFailed ")));
    const QStringList made = calls();
    QCOMPARE(made.mid(made.lastIndexOf(QStringLiteral("ReadValue 0 5"))).filter(QStringLiteral("Write")), QStringList());
    QVERIFY(doc.samples().size() >= 7);
}

// A poll that fails now and then is ignored: the wait goes on with the previous value.
void TestEngine::lostPollIsIgnored()
{
    link.batches = {rowsBatch(1, 4)};
    link.pollsBeforeReady = 4;
    int reads = 0;
    link.before = [&](const QString &line) {
        if (line != QLatin1String("ReadValue 0 5"))
            return;
        ++reads;
        if (reads == 2 || reads == 3)
            throw LinkError(LinkError::Step::NoReply, QStringLiteral("no reply"));
        if (reads == 6)
            engine->requestStop();
    };
    engine->run();
    QVERIFY(host->told.isEmpty());
    QCOMPARE(samples(), (QList<double>{40, 40, 40, 40, 9999}));
    QCOMPARE(host->status(), QStringLiteral("Picture acquired!"));
}

// The continue rule itself, every row of its table (docs/architecture.md): the journal's
// facts and variable 5 give one way on. The run's last batch is in from the moment the
// journal counts it, a continuation's count past it included.
void TestEngine::continueRule_data()
{
    QTest::addColumn<int>("batches");
    QTest::addColumn<bool>("acknowledged");
    QTest::addColumn<bool>("stopAsked");
    QTest::addColumn<int>("lastBatch");
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("where"); // ContinueAt

    using C = ContinueAt;
    const struct {
        const char *name;
        int batches;
        bool acknowledged, stopAsked;
        int lastBatch, signal;
        C where;
    } rows[] = {
        {"last in, acknowledged, 0", 2, true, true, 2, 0, C::Finish},
        {"last in, acknowledged, 9999", 2, true, true, 2, 9999, C::Finish},
        {"last in, acknowledged, 5555", 2, true, true, 2, 5555, C::Finish},
        {"last in, unacknowledged, 0", 2, false, true, 2, 0, C::Finish},
        {"last in, unacknowledged, 9999", 2, false, true, 2, 9999, C::AcknowledgeLast},
        {"last in, unacknowledged, 5555", 2, false, true, 2, 5555, C::Finish},
        {"past the last, unacknowledged, 9999", 3, false, true, 2, 9999, C::AcknowledgeLast},
        {"past the last, acknowledged, 9999", 3, true, true, 2, 9999, C::Finish},
        {"last not in, 0", 1, true, true, 2, 0, C::Wait},
        {"last not in, 5555", 1, true, true, 2, 5555, C::Wait},
        {"last not in, unacknowledged, 0", 1, false, true, 2, 0, C::Wait},
        {"last not in, acknowledged, 9999", 1, true, true, 2, 9999, C::UploadIfNew},
        {"last not in, unacknowledged, 9999", 1, false, true, 2, 9999, C::StoreDecides},
        {"stop, last not recorded, 0", 1, true, true, 0, 0, C::Wait},
        {"stop, last not recorded, acknowledged, 9999", 1, true, true, 0, 9999, C::UploadIfNew},
        {"stop, last not recorded, unacknowledged, 9999", 1, false, true, 0, 9999, C::StoreDecides},
        {"stop before the first batch, 9999", 0, true, true, 1, 9999, C::Upload},
        {"no stop, 0", 2, true, false, 0, 0, C::Wait},
        {"no stop, unacknowledged, 0", 2, false, false, 0, 0, C::Wait},
        {"no stop, 5555", 2, true, false, 0, 5555, C::Wait},
        {"no stop, acknowledged, 9999", 2, true, false, 0, 9999, C::Upload},
        {"no stop, unacknowledged, 9999", 2, false, false, 0, 9999, C::StoreDecides},
        {"no batch yet, 9999", 0, true, false, 0, 9999, C::Upload},
        {"no batch yet, 0", 0, true, false, 0, 0, C::Wait},
        {"what the program sets as it starts", 2, true, false, 0, 1, C::Unexpected},
        {"a fault of the rig", 2, true, false, 0, 7704, C::Fault},
        {"unacknowledged, stop asked, a fault", 2, false, true, 3, 7701, C::Fault},
        {"last in, a fault as the program parks", 2, true, true, 2, 7702, C::Finish},
        {"last in, a value never given", 2, true, true, 2, 1234, C::Unexpected},
        {"negative", 2, false, false, 0, -1, C::Unexpected},
    };
    for (const auto &r : rows)
        QTest::newRow(r.name) << r.batches << r.acknowledged << r.stopAsked << r.lastBatch << r.signal << int(r.where);
}

void TestEngine::continueRule()
{
    QFETCH(int, batches);
    QFETCH(bool, acknowledged);
    QFETCH(bool, stopAsked);
    QFETCH(int, lastBatch);
    QFETCH(int, signal);
    QFETCH(int, where);
    Continuation from;
    from.batches = batches;
    from.lastAcknowledged = acknowledged;
    from.stopRequested = stopAsked;
    from.lastBatch = lastBatch;
    QCOMPARE(int(continueAt(from, std::int16_t(signal))), where);
}

// A run that Trellum did not end goes on: variable 5 says where the RCX stands, the journal
// whether the last batch's 0 was acknowledged and whether Stop had been asked. Every row
// ends up once, in order; a value the program never gives ends it without a write.
void TestEngine::continueWhereTheRcxStands_data()
{
    QTest::addColumn<int>("signal");      // variable 5 as the continuation finds it
    QTest::addColumn<bool>("acknowledged");
    QTest::addColumn<bool>("stopAsked");
    QTest::addColumn<QString>("store");   // "first": the committed batch; "next": a new one
    QTest::addColumn<QString>("ending");
    QTest::addColumn<int>("rows");        // rows in the document at the end
    QTest::addColumn<QString>("firstWrite");
    // The 0 written again reaches the RCX, its answer is lost, and the RCX has recorded the
    // next batch by the time the link is back.
    QTest::addColumn<bool>("rewriteAnswerLost");
    // With stopAsked: the run's last batch as the journal recorded it (0: an older journal).
    QTest::addColumn<int>("lastBatch");

    QTest::newRow("0: the RCX records the next batch") << 0 << true << false << "" << "Stopped" << 2 << "0" << false << 0;
    QTest::newRow("9999, acknowledged: a new batch") << 9999 << true << false << "next" << "Stopped" << 2 << "0" << false << 0;
    QTest::newRow("9999, unacknowledged, the 0 was lost") << 9999 << false << false << "first" << "Stopped" << 2 << "0" << false << 0;
    QTest::newRow("9999, unacknowledged, the 0 lost, the second one's answer too")
        << 9999 << false << false << "first" << "Stopped" << 2 << "0" << true << 0;
    QTest::newRow("9999, unacknowledged, a new batch") << 9999 << false << false << "next" << "Stopped" << 2 << "0" << false << 0;
    QTest::newRow("5555: the stop request arrived") << 5555 << true << true << "next" << "Stopped" << 2 << "9999" << false << 0;
    QTest::newRow("stop asked, not yet sent") << 0 << true << true << "" << "Stopped" << 2 << "5555" << false << 0;
    QTest::newRow("a value the program never gives") << 1234 << true << false << "" << "LinkFailed" << 1 << "" << false << 0;
    // Stop had fixed batch 1 as the last: the run without interruption wrote its 0 and ended.
    // A halted program answers nothing more (no batch to record, 5555 unanswered): nothing but
    // that 0 may be written, and no batch taken again.
    QTest::newRow("stopped, the last batch in, its 0 not yet written")
        << 9999 << false << true << "first" << "Stopped" << 1 << "0" << false << 1;
    QTest::newRow("stopped, the last batch in, its 0 arrived unrecorded")
        << 0 << false << true << "first" << "Stopped" << 1 << "" << false << 1;
    QTest::newRow("stopped, the last batch in and acknowledged") << 0 << true << true << "first" << "Stopped" << 1 << ""
                                                                << false << 1;
    // Stop during batch 2's transfer: no 5555 was ever written, and the run ends after batch 2.
    QTest::newRow("stopped during the last batch's transfer") << 9999 << true << true << "next" << "Stopped" << 2
                                                             << "0" << false << 2;
    // The program stopped on a fault while Trellum was away: the rows it recorded since the
    // last 0 are taken as a running run takes them (never the last batch again), the fault is
    // told, and nothing is written over its code.
    QTest::newRow("a fault, rows recorded since") << 7704 << true << false << "next" << "RigFault" << 2 << "" << false << 0;
    QTest::newRow("a fault, the last 0 unrecorded, rows since") << 7701 << false << false << "next" << "RigFault" << 2
                                                               << "" << false << 0;
    QTest::newRow("a fault, the store holds the last batch") << 7701 << false << false << "first" << "RigFault" << 1
                                                            << "" << false << 0;
    QTest::newRow("link check fails") << -1 << true << false << "" << "LinkCheckFailed" << 1 << "" << false << 0;
    // Stop during the wait for batch 2, and the program had halted after batch 1's 0 keeping
    // its store: the stop request goes unanswered, and the abort timer's 9999 (in this run or
    // the one before) brings batch 1 again. Not taken twice; the run says why it ends.
    const QString unanswered = QStringLiteral("Stopped The RCX did not answer the stop; the scan ends with the rows received.");
    QTest::newRow("5555, the program halted with the last batch") << 5555 << true << true << "first" << unanswered << 1
                                                                 << "9999" << false << 2;
    QTest::newRow("the timer's 9999, the program halted with the last batch")
        << 9999 << true << true << "first" << unanswered << 1 << "" << false << 2;
}

void TestEngine::continueWhereTheRcxStands()
{
    QFETCH(int, signal);
    QFETCH(bool, acknowledged);
    QFETCH(bool, stopAsked);
    QFETCH(QString, store);
    QFETCH(QString, ending);
    QFETCH(int, rows);
    QFETCH(QString, firstWrite);
    QFETCH(bool, rewriteAnswerLost);
    QFETCH(int, lastBatch);

    engine->setLinkRetryIntervalMs(10);
    abortTimer()->setInterval(50);
    const std::vector<std::int16_t> first = rowsBatch(1, 6), next = rowsBatch(1, 6, 1);
    const std::deque<double> recovered{40, 40, 40, 40, 40, 40, 9999};
    doc.replace(40, 40, 6, std::deque<double>(recovered));
    link.checks[3] = signal != -1;
    link.var5 = std::int16_t(signal);
    if (store == QLatin1String("first"))
        link.store = first;
    else if (store == QLatin1String("next"))
        link.store = next;
    if (signal == 0) {
        link.batches = {next};
        link.recordNextAfterPolls();
    } else if (store == QLatin1String("first") && lastBatch == 0) {
        link.batches = {next}; // recorded once the lost 0 is written again
    }
    // It already has the request, or it has halted: only the timer would end a wait.
    link.ignoreStop = signal == 5555 || lastBatch != 0;
    if (rewriteAnswerLost) {
        link.pollsBeforeReady = 1;
        link.afterWrite = [lost = false](const QString &) mutable {
            if (!std::exchange(lost, true))
                throw LinkError(LinkError::Step::NoReply, QStringLiteral("no reply to the second 0"));
        };
    }
    connect(events.get(), &RunEvents::batchEnded, this, [this](int batch) {
        if (batch == 2)
            engine->requestStop();
    });

    Continuation from;
    from.batches = 1;
    from.lastAcknowledged = acknowledged;
    from.stopRequested = stopAsked;
    from.lastBatch = lastBatch;
    engine->continueRun(from, std::vector<double>(recovered.begin(), recovered.end()));

    QVERIFY2(link.log.last().startsWith(QStringLiteral("ended ") + ending), qPrintable(link.log.last()));
    QList<double> expected;
    for (int row = 0; row < rows; ++row)
        expected << QList<double>(6, 40 + row) << 9999;
    QCOMPARE(samples(), expected);
    const QStringList writes = calls().filter(QStringLiteral("WriteVariable"));
    QCOMPARE(writes.isEmpty() ? QString() : writes.first().section(' ', 3), firstWrite);
    QVERIFY(!link.isOpen());
    QVERIFY(!engine->isRunning());
    if (lastBatch == 1) // the last batch in: nothing the run without interruption did not write
        QCOMPARE(writes.filter(QRegularExpression(QStringLiteral(" (5555|9999)$"))), QStringList());
    if (ending.contains(QLatin1String("did not answer"))) {
        QCOMPARE(host->told, QStringList{ending.section(' ', 1)});
        QCOMPARE(writes.filter(QStringLiteral(" 0")), QStringList()); // the halted program is left as it is
    }
    if (ending == QLatin1String("LinkFailed"))
        QVERIFY2(host->told.value(0).contains(QLatin1String("holds 1234")), qPrintable(host->told.value(0)));
    if (ending == QLatin1String("LinkCheckFailed")) {
        QVERIFY(host->told.value(0).endsWith(QLatin1String("the recovered picture is kept.")));
        QCOMPARE(host->status(), QStringLiteral("Picture recovered!"));
    }
}

// The first 0 arrives but its answer is lost, and the path stays dark until the RCX has
// recorded batch 1: variable 5 then holds 9999. Another 0 would be taken for batch 1's
// acknowledgement and batch 1 would be lost: the run uploads it instead.
void TestEngine::armingAnswerLostWhileBatchOneIsRecorded()
{
    engine->setLinkRetryIntervalMs(10);
    link.batches = {rowsBatch(1, 6), rowsBatch(1, 6, 1)};
    link.pollsBeforeReady = 1;
    link.afterWrite = [lost = false](const QString &) mutable {
        if (!std::exchange(lost, true))
            throw LinkError(LinkError::Step::NoReply, QStringLiteral("no reply to the first 0"));
    };
    connect(events.get(), &RunEvents::batchEnded, this, [this](int batch) {
        if (batch == 1)
            engine->requestStop();
    });
    engine->run();
    QCOMPARE(samples(), (QList<double>{40, 40, 40, 40, 40, 40, 9999, 41, 41, 41, 41, 41, 41, 9999}));
    QCOMPARE(link.count(QStringLiteral("WriteVariable 5 2 0")), 3); // the first, batch 1's and batch 2's
}

// The abort timer belongs to a wait that has sent its stop request: once that wait is over,
// a tick (here during the closing redraw) writes nothing into whatever the RCX does next.
void TestEngine::abortTimerSilentAfterTheLastZero()
{
    link.batches = {rowsBatch(1, 4), rowsBatch(1, 4, 1)};
    link.pollsBeforeReady = 1;
    abortTimer()->setInterval(30);
    host->optionsOn = true;
    host->onRedraw = [] { QTest::qWait(150); };
    stopAt(QStringLiteral("ReadValue 0 5"), 2);
    engine->run();
    QVERIFY(link.log.last().startsWith(QStringLiteral("ended Stopped")));
    QCOMPARE(link.count(QStringLiteral("WriteVariable 5 2 9999")), 0);
}

// A continuation whose first read of variable 5 fails rides the loss out like every other step.
void TestEngine::continuationRidesOutALostFirstRead()
{
    engine->setLinkRetryIntervalMs(10);
    const std::deque<double> recovered{40, 40, 40, 40, 9999};
    doc.replace(40, 40, 4, std::deque<double>(recovered));
    link.var5 = 0;
    link.batches = {rowsBatch(1, 4, 1)};
    link.recordNextAfterPolls();
    link.before = [this, failed = false](const QString &call) mutable {
        if (call == QLatin1String("ReadValue 0 5") && !std::exchange(failed, true))
            throw LinkError(LinkError::Step::NoReply, QStringLiteral("no reply"));
    };
    connect(events.get(), &RunEvents::batchEnded, this, [this] { engine->requestStop(); });
    Continuation from;
    from.batches = 1;
    engine->continueRun(from, std::vector<double>(recovered.begin(), recovered.end()));
    QVERIFY2(link.log.last().startsWith(QStringLiteral("ended Stopped")), qPrintable(link.log.last()));
    QCOMPARE(samples(), (QList<double>{40, 40, 40, 40, 9999, 41, 41, 41, 41, 9999}));
}

// The page's rows come from variable 2, read once a run beside the first battery reading; the
// rows still to come are counted as the program counts them: a continued run's program from
// the page's start, one started again after a fault from where it started. A read that fails
// leaves the time left not known, and the run goes on.
void TestEngine::timeLeftCountsRowsAsTheProgramDoes_data()
{
    QTest::addColumn<QString>("run");
    QTest::addColumn<int>("rowsIn"); // of the page's 12 as the program counts them, after batch 1
    QTest::addColumn<bool>("readFails");
    QTest::newRow("a new scan") << "new" << 2 << false;
    QTest::newRow("a continuation") << "continued" << 3 + 2 << false;
    QTest::newRow("going on after a fault") << "after a fault" << 2 << false;
    QTest::newRow("variable 2 not answered") << "new" << 2 << true;
}

void TestEngine::timeLeftCountsRowsAsTheProgramDoes()
{
    QFETCH(QString, run);
    QFETCH(int, rowsIn);
    QFETCH(bool, readFails);

    RunProgress progress(*engine, &doc);
    link.variables[rigfaults::RowsVariable] = 12;
    link.pollsBeforeReady = 1;
    const auto hook = [readFails](const QString &call) {
        if (call == QLatin1String("UploadRecords 0 1"))
            QTest::qSleep(2); // a batch takes a moment: the pace has a time to go by
        if (readFails && call == QLatin1String("ReadValue 0 2"))
            throw LinkError(LinkError::Step::NoReply, QStringLiteral("no reply"));
    };
    const std::deque<double> recovered{40, 40, 40, 40, 9999, 41, 41, 41, 41, 9999, 42, 42, 42, 42, 9999};
    if (run == QLatin1String("continued")) {
        doc.replace(40, 42, 4, std::deque<double>(recovered));
    } else if (run == QLatin1String("after a fault")) {
        // Three rows, then the carriage does not move: the program stops with them in its store.
        link.before = [this, faulted = false](const QString &call) mutable {
            if (call == QLatin1String("ReadValue 0 5") && link.count("WriteVariable 5 2 0") == 1
                && !std::exchange(faulted, true)) {
                link.store = rowsBatch(3, 4);
                link.var5 = rigfaults::CarriageDidNotMove;
            }
        };
        engine->run();
        QVERIFY(engine->endedOnRigFault());
        QCOMPARE(doc.rowsEnded(), std::size_t(3));
        link.var5 = 1; // started again: it waits for the first 0
    }
    link.batches = {rowsBatch(2, 4, 10), rowsBatch(1, 4, 20)};
    if (run == QLatin1String("continued"))
        link.recordNextAfterPolls(); // its program took batch 1's 0 and records the next
    link.before = hook;
    double pace = -1;
    qint64 left = -2;
    connect(&progress, &RunProgress::changed, this, [&] {
        if (left == -2 && progress.phase() == RunProgress::Phase::Waiting && progress.rowsPerMinute() > 0) {
            pace = progress.rowsPerMinute();
            left = progress.timeLeftMs();
            engine->requestStop();
        }
    });
    if (run == QLatin1String("continued")) {
        Continuation from;
        from.batches = 1;
        engine->continueRun(from, std::vector<double>(recovered.begin(), recovered.end()));
    } else if (run == QLatin1String("after a fault")) {
        engine->goOnAfterFault();
    } else {
        engine->run();
    }

    QVERIFY2(link.log.last().startsWith(QStringLiteral("ended Stopped")), qPrintable(link.log.last()));
    QCOMPARE(link.count("ReadValue 0 2"), run == QLatin1String("after a fault") ? 2 : 1);
    QVERIFY(pace > 0);
    QCOMPARE(progress.rowsToScan(), readFails ? -1 : 12);
    QCOMPARE(left, readFails ? qint64(-1) : qint64(double(12 - rowsIn) / pace * 60000.0));
}

QTEST_GUILESS_MAIN(TestEngine)
#include "test_engine.moc"
