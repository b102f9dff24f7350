// SerialLink's protocol discipline against a scripted peer: what goes on the wire and in
// which order, how calls made during a wait queue, and how failures end a call.

#include "ScriptedRcx.h"
#include "support/TestPorts.h"
#include "link/SerialLink.h"
#include "support/SerialLinkTuner.h"

#include <QTest>

namespace {

const QString Device = QStringLiteral("/dev/scripted0");

struct Fixture {
    TestPorts ports;
    ScriptedRcx rcx;
    std::unique_ptr<SerialLink> spirit;
    bool terminal = true;

    explicit Fixture(SerialLink::Tuning tuning = {})
    {
        ports.set(1, Device);
        tuning.portFactory = [this](const QString &path) {
            auto port = std::make_unique<ScriptedPort>(rcx, path, terminal);
            rcx.port = port.get();
            return port;
        };
        spirit = std::make_unique<SerialLink>(ports.lookup(), std::move(tuning));
        spirit->setPortNumber(1);
    }
    bool openAndCheck() { return spirit->OpenLink() && spirit->CheckTowerCable() && spirit->CheckTower() && spirit->CheckRcx(); }
};

// A call that fails after its `tries`, with no patience to ride out a silence beyond them.
SerialLink::Tuning triesAlone(int tries)
{
    SerialLink::Tuning tuning;
    tuning.tries = tries;
    tuning.patienceMs = 0;
    return tuning;
}

// Runs `action` from the event loop once the RCX has received a Get value: the call that
// sent it is then certainly waiting for its reply.
void whenGetValueArrives(ScriptedRcx &rcx, std::function<void()> action)
{
    rcx.onRequest = [action, fired = false](std::uint8_t op) mutable {
        if (!fired && rcx::sameOperation(op, rcx::OpGetValue)) {
            fired = true;
            QTimer::singleShot(0, action);
        }
    };
}

QByteArray framed(rcx::Bytes body)
{
    const rcx::Bytes f = rcx::frame(body);
    return QByteArray(reinterpret_cast<const char *>(f.data()), qsizetype(f.size()));
}

} // namespace

class TestSerialLink : public QObject {
    Q_OBJECT

private slots:
    void retryResendsTheSameBytesAndTheToggleAlternates();
    void writeAfterAFailedCallIsNotTakenForARepeat();
    void callFromAHandlerQueuesBehindTheCallInFlight();
    void failureNamesTheStepAndTheDevice_data();
    void failureNamesTheStepAndTheDevice();
    void closeLinkDuringACallFailsThatCall();
    void vanishingDeviceFailsTheCallAtOnce();
    void destroyingTheLinkDuringACallDoesNotCrash();
    void uploadRecords_data();
    void uploadRecords();
    void uploadThatKeepsFailingIsAskedInSmallerPieces();
    void callRidesOutASilenceWithinItsPatience();
    void silentRcxGetsGrowingPauses();
    void uploadWaitsForASilentPathWithTheSamePiece_data();
    void uploadWaitsForASilentPathWithTheSamePiece();
    void uploadFailsWithinItsPatienceFromTheFirstFailingPiece_data();
    void uploadFailsWithinItsPatienceFromTheFirstFailingPiece();
    void usbTowerHasNoEchoToCheck();
};

void TestSerialLink::retryResendsTheSameBytesAndTheToggleAlternates()
{
    Fixture f;
    QVERIFY(f.openAndCheck());
    f.rcx.variables[5] = 1234;
    f.rcx.loseReplies = 1; // the first Get value is executed, its reply lost
    QCOMPARE(f.spirit->ReadValue(0, 5), std::int16_t(1234));
    f.rcx.variables[5] = -2;
    QCOMPARE(f.spirit->ReadValue(0, 5), std::int16_t(-2));
    f.spirit->WriteVariable(5, 2, 9999);
    f.spirit->WriteVariable(5, 2, 0);

    const auto &w = f.rcx.written;
    QCOMPARE(w.size(), std::size_t(8)); // two probes, Alive, Get value 3 times (one a retry), two writes
    QCOMPARE(w[0].bytes, QByteArray::fromHex("10FE10FE"));
    QCOMPARE(w[2].bytes, framed({0x10}));
    QCOMPARE(w[3].bytes, framed({0x12, 0x00, 0x05}));
    QCOMPARE(w[4].bytes, w[3].bytes); // the retry: identical bytes, same toggle
    QCOMPARE(w[5].bytes, framed({0x1A, 0x00, 0x05}));
    QCOMPARE(w[6].bytes, framed({0x14, 0x05, 0x02, 0x0F, 0x27}));
    QCOMPARE(w[7].bytes, framed({0x1C, 0x05, 0x02, 0x00, 0x00}));
    QCOMPARE(f.rcx.variables[5], std::int16_t(0));
    QCOMPARE(f.spirit->stats().retriedExchanges, 1);
}

void TestSerialLink::writeAfterAFailedCallIsNotTakenForARepeat()
{
    // A write whose every try was lost leaves the RCX's last executed opcode unknown; the
    // next write of the same operation must still be executed, not answered as a repeat.
    Fixture f(triesAlone(2));
    QVERIFY(f.openAndCheck());
    f.spirit->WriteVariable(5, 2, 0);
    f.rcx.ignoreRequests = 2;
    QVERIFY_THROWS_EXCEPTION(LinkError, f.spirit->WriteVariable(5, 2, 9999));
    QCOMPARE(f.rcx.variables[5], std::int16_t(0));
    f.spirit->WriteVariable(5, 2, 5555);
    QCOMPARE(f.rcx.variables[5], std::int16_t(5555));
}

void TestSerialLink::callFromAHandlerQueuesBehindTheCallInFlight()
{
    Fixture f;
    QVERIFY(f.openAndCheck());
    f.rcx.replyDelayMs = 60;
    f.rcx.variables[5] = 9999;

    // The abort timer writes while the scan run waits for its read; a second handler reads
    // while that write still waits for its turn. The innermost call is the one that can
    // run first (the others sit below it on the stack).
    bool writeDone = false;
    std::int16_t nestedRead = 0;
    whenGetValueArrives(f.rcx, [&] {
        QTimer::singleShot(0, [&] { nestedRead = f.spirit->ReadValue(0, 5); });
        f.spirit->WriteVariable(5, 2, 5555);
        writeDone = true;
    });
    const std::int16_t outer = f.spirit->ReadValue(0, 5);

    QCOMPARE(outer, std::int16_t(9999));
    QVERIFY(writeDone); // the nested calls ran inside the outer wait ...
    QCOMPARE(nestedRead, std::int16_t(9999));
    QCOMPARE(f.rcx.variables[5], std::int16_t(5555));
    QCOMPARE(f.rcx.interleaved, 0); // ... each after the exchange before it had its reply
    const auto ops = f.rcx.opcodesWritten();
    QCOMPARE(std::vector<std::uint8_t>(ops.end() - 3, ops.end()), (std::vector<std::uint8_t>{0x12, 0x1A, 0x14}));

    // Every request after a reply leaves the RCX its quiet time.
    const qint64 gapNs = qint64(f.spirit->tuning().quietGapMs) * 1000000;
    for (qint64 reply : f.rcx.repliesAt) {
        for (const auto &s : f.rcx.written) {
            if (s.at > reply) {
                QVERIFY2(s.at - reply >= gapNs, qPrintable(QString::number((s.at - reply) / 1e6) + " ms"));
                break;
            }
        }
    }
}

void TestSerialLink::failureNamesTheStepAndTheDevice_data()
{
    QTest::addColumn<bool>("echo");
    QTest::addColumn<bool>("answers");
    QTest::addColumn<bool>("garble");
    QTest::addColumn<LinkError::Step>("step");
    QTest::addColumn<QString>("text");

    QTest::newRow("no echo") << false << false << false << LinkError::Step::NoEcho
                             << "no echo from the tower on /dev/scripted0 after 2 tries";
    QTest::newRow("no reply") << true << false << false << LinkError::Step::NoReply
                              << "no reply from the RCX on /dev/scripted0 after 2 tries";
    QTest::newRow("garbled") << true << true << true << LinkError::Step::GarbledReply
                             << "garbled reply from the RCX on /dev/scripted0 after 2 tries";
}

void TestSerialLink::failureNamesTheStepAndTheDevice()
{
    QFETCH(bool, echo);
    QFETCH(bool, answers);
    QFETCH(bool, garble);
    QFETCH(LinkError::Step, step);
    QFETCH(QString, text);

    Fixture f(triesAlone(2));
    QVERIFY(f.openAndCheck());
    f.spirit->ReadValue(0, 5);
    f.rcx.echo = echo;
    f.rcx.ignoreRequests = answers ? 0 : 100;
    f.rcx.garble = garble;
    try {
        f.spirit->ReadValue(0, 5);
        QFAIL("the read passed");
    } catch (const LinkError &e) {
        QCOMPARE(e.step(), step);
        QVERIFY2(e.message().startsWith(text), qPrintable(e.message()));
        QCOMPARE(f.spirit->lastFailure(), e.message());
    }
    QCOMPARE(f.rcx.count(rcx::OpGetValue), 1 + 2);
    // The RCX stage of the link check reports the same way.
    QVERIFY(!f.spirit->CheckRcx());
    QVERIFY(f.spirit->lastFailure().contains(Device));
}

void TestSerialLink::closeLinkDuringACallFailsThatCall()
{
    Fixture f;
    QVERIFY(f.openAndCheck());
    f.rcx.replyDelayMs = 200;
    whenGetValueArrives(f.rcx, [&] { f.spirit->CloseLink(); }); // Test during a scan
    try {
        f.spirit->ReadValue(0, 5);
        QFAIL("the read passed");
    } catch (const LinkError &e) {
        QCOMPARE(e.step(), LinkError::Step::NotOpen);
        QVERIFY2(e.message().contains(Device), qPrintable(e.message()));
    }
    QVERIFY(!f.spirit->stats().open);
    QVERIFY_THROWS_EXCEPTION(LinkError, f.spirit->WriteVariable(5, 2, 9999)); // the abort timer, later
    f.spirit->CloseLink();                                                  // harmless when closed
    QVERIFY(f.openAndCheck());                                              // and the link opens again
}

void TestSerialLink::vanishingDeviceFailsTheCallAtOnce()
{
    Fixture f;
    QVERIFY(f.openAndCheck());
    f.rcx.replyDelayMs = 5000;
    whenGetValueArrives(f.rcx, [&] { f.rcx.port->vanish(); });
    try {
        f.spirit->ReadValue(0, 5); // a reply 5 s away: without the failure, its tries would run out first
        QFAIL("the read passed");
    } catch (const LinkError &e) {
        QCOMPARE(e.step(), LinkError::Step::DeviceVanished);
        QVERIFY2(e.message().contains(QStringLiteral("the device /dev/scripted0 went away")), qPrintable(e.message()));
    }
    try {
        f.spirit->ReadValue(0, 5);
        QFAIL("a read on a vanished device passed");
    } catch (const LinkError &e) {
        QCOMPARE(e.step(), LinkError::Step::DeviceVanished);
    }
    QVERIFY(!f.spirit->CheckRcx());
}

void TestSerialLink::destroyingTheLinkDuringACallDoesNotCrash()
{
    Fixture f;
    QVERIFY(f.openAndCheck());
    f.rcx.replyDelayMs = 200;
    SerialLink *spirit = f.spirit.get();
    whenGetValueArrives(f.rcx, [&] { f.spirit.reset(); }); // the window goes away inside the wait
    QVERIFY_THROWS_EXCEPTION(LinkError, spirit->ReadValue(0, 5));
    QVERIFY(!f.spirit);
}

void TestSerialLink::uploadRecords_data()
{
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("table");   // an array, not "no array"
    QTest::addColumn<int>("requests"); // uploads on the wire

    QTest::newRow("size entry") << 0 << 1 << true << 1;
    QTest::newRow("a chunk") << 1 << 50 << true << 1;
    QTest::newRow("the last records") << 101 << 19 << true << 1;
    QTest::newRow("count 0: empty table, no traffic") << 51 << 0 << true << 0;
    QTest::newRow("past the filled entries") << 101 << 20 << false << 1;
    QTest::newRow("more than a chunk, in pieces") << 1 << 119 << true << 3;
    QTest::newRow("negative count") << 1 << -3 << false << 0;
}

void TestSerialLink::uploadRecords()
{
    QFETCH(int, first);
    QFETCH(int, count);
    QFETCH(bool, table);
    QFETCH(int, requests);

    Fixture f;
    f.rcx.store = {120};
    for (int i = 1; i < 120; ++i) {
        f.rcx.store.push_back(std::int16_t(i % 2 ? 100 * i + 7 : -i));
    }
    QVERIFY(f.openAndCheck());
    const std::optional<UploadTable> got = f.spirit->UploadRecords(std::int16_t(first), std::int16_t(count));
    QCOMPARE(f.rcx.count(rcx::OpUploadDatalog), requests);
    QCOMPARE(got.has_value(), table);
    if (!table) {
        return;
    }
    QCOMPARE(got->size(), count);
    for (int j = got->lowerBound(); j <= got->upperBound(); ++j) {
        const int entry = first + j - got->lowerBound();
        QCOMPARE(got->element(2, j), f.rcx.store[std::size_t(entry)]);
        QCOMPARE(got->element(1, j), std::int16_t(entry == 0 ? 0xFF : 0x00));
    }
}

void TestSerialLink::uploadThatKeepsFailingIsAskedInSmallerPieces()
{
    // A path that mangles every reply with more than ten records: the caller still gets
    // its fifty records in one table, put together from pieces that come through; once
    // the path is clean, the pieces grow back to whole chunks.
    Fixture f;
    f.rcx.store = {120};
    for (int i = 1; i < 120; ++i)
        f.rcx.store.push_back(std::int16_t(i % 2 ? 100 * i + 7 : -i));
    QVERIFY(f.openAndCheck());
    f.rcx.garbleAbove = int(rcx::framedLength(1 + 3 * 10));
    const std::size_t before = f.rcx.written.size();
    const std::optional<UploadTable> got = f.spirit->UploadRecords(1, 50);
    QVERIFY(got);
    QCOMPARE(got->size(), 50);
    for (int j = got->lowerBound(); j <= got->upperBound(); ++j)
        QCOMPARE(got->element(2, j), f.rcx.store[std::size_t(1 + j - got->lowerBound())]);
    QVERIFY(f.spirit->stats().uploadSplits > 0);
    QVERIFY(f.spirit->stats().uploadPieceSize < int(SerialLink::MaxEntriesPerUpload));

    f.rcx.garbleAbove = -1;
    for (int i = 0; i < 100 && f.spirit->stats().uploadPieceSize < int(SerialLink::MaxEntriesPerUpload); ++i)
        QVERIFY(f.spirit->UploadRecords(51, 50));
    QCOMPARE(f.spirit->stats().uploadPieceSize, int(SerialLink::MaxEntriesPerUpload));
    QVERIFY(f.spirit->UploadRecords(51, 50));
    QCOMPARE(rcx::le16(std::uint8_t(f.rcx.written.back().bytes[9]), std::uint8_t(f.rcx.written.back().bytes[11])),
             std::int16_t(50));

    // The repeat rule holds for every request: a new one alternates the toggle bit, a
    // retry (none here: every piece is asked once) would resend the same bytes.
    for (std::size_t i = before + 1; i < f.rcx.written.size(); ++i) {
        const QByteArray &a = f.rcx.written[i - 1].bytes;
        const QByteArray &b = f.rcx.written[i].bytes;
        if (a != b)
            QCOMPARE(std::uint8_t(a[3] ^ b[3]), rcx::ToggleBit);
    }
}

void TestSerialLink::callRidesOutASilenceWithinItsPatience()
{
    // Six requests in a row never reach the RCX: more than the tries, less than the
    // patience. The read still gets its value; with no patience it fails after its tries.
    SerialLink::Tuning tuning;
    tuning.tries = 3;
    Fixture f(tuning);
    QVERIFY(f.openAndCheck());
    f.rcx.variables[5] = 321;
    f.rcx.ignoreRequests = 6;
    QCOMPARE(f.spirit->ReadValue(0, 5), std::int16_t(321));
    QCOMPARE(f.rcx.count(rcx::OpGetValue), 7);

    SerialLinkTuner::setPatienceMs(*f.spirit, 0);
    f.rcx.ignoreRequests = 6;
    QVERIFY_THROWS_EXCEPTION(LinkError, f.spirit->ReadValue(0, 5));
    QCOMPARE(f.rcx.count(rcx::OpGetValue), 7 + 3);
}

void TestSerialLink::silentRcxGetsGrowingPauses()
{
    // The tower echoes and the RCX ignores every request: a path that stays out is not
    // hammered. A try waits at most half a second for its reply, so only pauses that grow
    // between the tries make the last gap much longer than the first (a second by design;
    // constant pauses leave it at the reply wait's own growth, under half a second).
    const SerialLink::Tuning tuning = triesAlone(9);
    Fixture f(tuning);
    QVERIFY(f.openAndCheck());
    f.spirit->ReadValue(0, 5); // a clean start: no failure before this call
    const std::size_t before = f.rcx.written.size();
    f.rcx.ignoreRequests = 100;
    QVERIFY_THROWS_EXCEPTION(LinkError, f.spirit->ReadValue(0, 5));

    std::vector<qint64> sentMs;
    for (std::size_t i = before; i < f.rcx.written.size(); ++i)
        sentMs.push_back(f.rcx.written[i].at / 1000000);
    QCOMPARE(sentMs.size(), std::size_t(tuning.tries));
    QStringList gaps;
    for (std::size_t i = 1; i < sentMs.size(); ++i)
        gaps << QString::number(sentMs[i] - sentMs[i - 1]);
    const qint64 firstGap = sentMs[1] - sentMs[0];
    const qint64 lastGap = sentMs.back() - sentMs[sentMs.size() - 2];
    QVERIFY2(lastGap - firstGap >= 800, qPrintable(QStringLiteral("gaps in ms: ") + gaps.join(QLatin1Char(' '))));
}

void TestSerialLink::uploadWaitsForASilentPathWithTheSamePiece_data()
{
    QTest::addColumn<int>("echoHead");
    QTest::addColumn<int>("echoTail");
    QTest::newRow("no echo either") << 0 << 0;
    QTest::newRow("out in the middle of a request: its echo's beginning") << 6 << 0;
    QTest::newRow("back in the middle of a request: its echo's end") << 0 << 6;
}

void TestSerialLink::uploadWaitsForASilentPathWithTheSamePiece()
{
    // Nothing comes back (no echo, or the echo of the part of a request sent while the path
    // was there): the path is out, which says nothing about how many bytes it loses once it
    // is back. The same piece is asked again when it is, and the loss the link goes by stays
    // as it was.
    QFETCH(int, echoHead);
    QFETCH(int, echoTail);
    Fixture f;
    f.rcx.silentEchoHead = echoHead;
    f.rcx.silentEchoTail = echoTail;
    f.rcx.store = {60};
    for (int i = 1; i < 60; ++i)
        f.rcx.store.push_back(std::int16_t(i * 3));
    QVERIFY(f.openAndCheck());
    f.rcx.silentRequests = 4;
    const std::size_t before = f.rcx.written.size();
    const std::optional<UploadTable> got = f.spirit->UploadRecords(1, 50);
    QVERIFY2(got, qPrintable(f.spirit->lastFailure()));
    QCOMPARE(got->size(), 50);
    QCOMPARE(got->element(2, got->upperBound()), std::int16_t(150));
    QCOMPARE(f.rcx.written.size() - before, std::size_t(5));
    for (std::size_t i = before; i < f.rcx.written.size(); ++i)
        QCOMPARE(std::uint8_t(f.rcx.written[i].bytes[9]), std::uint8_t(50)); // the count's low byte
    QCOMPARE(f.spirit->stats().uploadSplits, 0);
    QCOMPARE(f.spirit->stats().lossEstimate, 0.0);
}

void TestSerialLink::uploadFailsWithinItsPatienceFromTheFirstFailingPiece_data()
{
    QTest::addColumn<bool>("echo"); // the tower's echo still comes: only the RCX is silent
    QTest::newRow("RCX silent") << true;
    QTest::newRow("path silent") << false;
}

void TestSerialLink::uploadFailsWithinItsPatienceFromTheFirstFailingPiece()
{
    // The RCX falls silent: the upload gives up its pieces of several records one by one,
    // then tries single records until its patience, counted from the first piece that
    // failed, has run out. A long quiet gap makes those first pieces take seconds, so that
    // a patience counted afresh for the single records would show. When the whole path is
    // silent the first piece is asked again instead, for no longer.
    QFETCH(bool, echo);
    SerialLink::Tuning tuning;
    tuning.tries = 1; // the patience alone decides
    tuning.patienceMs = 5000;
    Fixture f(tuning);
    f.rcx.store = {60};
    for (int i = 1; i < 60; ++i)
        f.rcx.store.push_back(std::int16_t(i));
    QVERIFY(f.openAndCheck());
    const int quietGapMs = 800;
    SerialLinkTuner::setQuietGapMs(*f.spirit, quietGapMs);
    (echo ? f.rcx.ignoreRequests : f.rcx.silentRequests) = 1000;
    QElapsedTimer failing;
    f.rcx.onRequest = [&failing](std::uint8_t) {
        if (!failing.isValid())
            failing.start();
    };
    QVERIFY_THROWS_EXCEPTION(LinkError, f.spirit->UploadRecords(1, 50));
    const qint64 elapsed = failing.elapsed();
    QVERIFY(f.rcx.count(rcx::OpUploadDatalog) > 2);

    // Past its patience a call makes at most one more pause, quiet gap and try; a second of
    // slack for a loaded machine.
    const qint64 bound = tuning.patienceMs + SerialLink::MaxBackoffMs + quietGapMs + WireExchange::MaxReplyWaitMs + 1000;
    QVERIFY2(elapsed <= bound, qPrintable(QStringLiteral("failed after %1 ms, %2 ms at most").arg(elapsed).arg(bound)));
}

void TestSerialLink::usbTowerHasNoEchoToCheck()
{
    Fixture f;
    f.terminal = false; // a character device that is no terminal: a USB tower by default
    f.rcx.echo = false;
    QVERIFY(f.spirit->OpenLink());
    QVERIFY(!f.spirit->stats().towerEchoes);
    QVERIFY(f.spirit->CheckTowerCable());
    QVERIFY(f.spirit->CheckTower());
    QVERIFY(f.rcx.written.empty()); // no probe goes out
    QVERIFY(f.spirit->CheckRcx());
    f.rcx.variables[5] = 77;
    QCOMPARE(f.spirit->ReadValue(0, 5), std::int16_t(77));
}

QTEST_GUILESS_MAIN(TestSerialLink)
#include "test_serial_link.moc"
