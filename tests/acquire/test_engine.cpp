// The scan run without a window: a scripted link, a host that logs, and the engine's
// progress signals. Scan-run cases that need the real window live with the window tests.

#include "acquire/ScanEngine.h"
#include "support/ScriptedSpirit.h"
#include "picture/ScanDocument.h"
#include "support/FakeHosts.h"

#include <QTimer>
#include <QtTest>

namespace {

std::vector<std::int16_t> rowOf(int levels, int level)
{
    std::vector<std::int16_t> out(std::size_t(levels / 2), std::int16_t(100 * level + level));
    out.push_back(9999);
    return out;
}

} // namespace

class TestEngine : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void progressSignalsInOrder();
    void endings_data();
    void endings();

private:
    ScriptedSpirit link;
    ScanDocument doc;
    std::unique_ptr<FakeScanHost> host;
    std::unique_ptr<ScanEngine> engine;
    QTimer watchdog;

    // Logs every signal of the engine into the link's log.
    void listen()
    {
        QStringList &log = link.log;
        connect(engine.get(), &ScanEngine::started, this, [&log] { log << "started"; });
        connect(engine.get(), &ScanEngine::batchStarted, this, [&log](int b) { log << QString("batch %1 started").arg(b); });
        connect(engine.get(), &ScanEngine::recordsUploaded, this,
                [&log](int done, int total) { log << QString("uploaded %1 of %2").arg(done).arg(total); });
        connect(engine.get(), &ScanEngine::batchTransferred, this, [this, &log](int b) {
            log << QString("batch %1 transferred, %2 samples").arg(b).arg(doc.colSamples().size());
        });
        connect(engine.get(), &ScanEngine::batchEnded, this, [&log](int b) { log << QString("batch %1 ended").arg(b); });
        connect(engine.get(), &ScanEngine::stopping, this, [&log] { log << "stopping"; });
        connect(engine.get(), &ScanEngine::ended, this, [&log](ScanEngine::Ending e, const QString &message) {
            log << QString("ended %1 %2").arg(QMetaEnum::fromType<ScanEngine::Ending>().valueToKey(int(e)), message);
        });
    }
};

void TestEngine::init()
{
    watchdog.setSingleShot(true);
    watchdog.setInterval(60000);
    connect(&watchdog, &QTimer::timeout, this, [] { qFatal("the scan run did not end within 60 s"); });
    watchdog.start();
    link = ScriptedSpirit();
    doc.replace(0, 0, 0, {});
    doc.markSaved();
    host = std::make_unique<FakeScanHost>(link.log);
    engine = std::make_unique<ScanEngine>(link, doc, *host);
    listen();
}

void TestEngine::cleanup()
{
    watchdog.stop();
    engine.reset();
}

// Two batches, Stop during the second wait: every signal in its place among the calls, and
// the durability hook after the whole batch is in the document and before the RCX is told
// to go on.
void TestEngine::progressSignalsInOrder()
{
    std::vector<std::int16_t> first = rowOf(60, 40); // 30 records + row end: one chunk of 31
    first.insert(first.end(), 40, std::int16_t(4545));
    link.batches = {first, rowOf(4, 50)};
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
             (QStringList{"batch 2 transferred, 146 samples", "WriteVariable 5 2 0", "batch 2 ended", "status Picture acquired!", "state Finished",
                          "CloseLink", "hourglass off", "ended Stopped "}));
    QVERIFY(!doc.blnSaved());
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
    QTest::newRow("link fails") << "vanish" << "ended LinkFailed gone"
                                << QStringList{"The scan was interrupted: gone\n\nThe pixels received so far are kept."}
                                << "state Finished";
    QTest::newRow("link fails before any level") << "vanish at once" << "ended LinkFailed gone"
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
    link.batches = {rowOf(4, 40), rowOf(4, 50)};
    link.before = [this, fault](const QString &call) {
        if ((call == QLatin1String("UploadRecords 0 1") && fault == "vanish" && !doc.colSamples().empty())
            || (call == QLatin1String("ReadValue 0 5") && fault == "vanish at once"))
            throw LinkError(LinkError::Step::DeviceVanished, QStringLiteral("gone"));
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

QTEST_GUILESS_MAIN(TestEngine)
#include "test_engine.moc"
