// The link over a real pseudo-terminal against the simulated rig, started in-process:
// the link check stages, every member, retries over a lossy line, a device that goes
// away, and whole batch cycles that must give back exactly what the rig recorded.

#include "link/LinkPort.h"
#include "link/LossModel.h"
#include "support/StoreRows.h"
#include "support/TestPorts.h"
#include "link/SerialLink.h"

#include "Rig.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTimer>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <grp.h>
#include <fcntl.h>
#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

Q_DECLARE_METATYPE(rig::Options)

namespace {

constexpr std::int16_t Signal = 5;
constexpr std::int16_t FromVariable = 0;
constexpr std::int16_t Constant = 2;

rig::Options smallPicture()
{
    rig::Options o;
    o.width = 60; // about 30 records a row: a batch of two rows takes two chunks
    o.rows = 6;
    o.rowsPerBatch = 2;
    return o;
}

// A rig serving on a pseudo-terminal whose link is what COM1 maps to.
struct RigLink {
    QTemporaryDir dir;
    std::unique_ptr<rig::Rig> rig;
    TestPorts ports;
    SerialLink spirit;
    QString path;

    explicit RigLink(rig::Options o, bool usbKey = false, SerialLink::Tuning tuning = {})
        : spirit(ports.lookup(), std::move(tuning))
    {
        path = dir.filePath(QStringLiteral("rcx"));
        o.linkPath = path.toStdString();
        rig = std::make_unique<rig::Rig>(o);
        std::string error;
        started = rig->start(&error);
        startError = QString::fromStdString(error);
        ports.set(1, path, usbKey ? std::optional(TowerKind::Usb) : std::nullopt);
        spirit.setPortNumber(1);
    }
    // The link check sequence: 0 when all four stages pass, else the failing stage.
    int check()
    {
        if (!spirit.OpenLink())
            return 1;
        if (!spirit.CheckTowerCable())
            return 2;
        if (!spirit.CheckTower())
            return 3;
        if (!spirit.CheckRcx())
            return 4;
        return 0;
    }
    // The check on a link opened afresh, until it went by without a try lost. A rig that has
    // just recorded a batch in no time can answer late enough on a loaded machine for one to
    // count as lost, and an upload would then ask for smaller pieces than a whole chunk.
    bool freshCheck()
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            spirit.CloseLink();
            if (check() == 0 && spirit.stats().lossEstimate == 0.0
                && spirit.stats().uploadPieceSize == SerialLink::MaxEntriesPerUpload)
                return true;
        }
        return false;
    }
    bool started = false;
    QString startError;
};

#define START_RIG(link)                                                                                                \
    QVERIFY2((link).started, qPrintable((link).startError))

std::vector<double> decode(const std::vector<std::int16_t> &records)
{
    StoreRows rows;
    rows.addAll(records);
    return rows.samples();
}

// Bytes the program holds on the heap now (not what the allocator keeps for reuse).
qint64 liveHeapBytes()
{
#if defined(__SANITIZE_ADDRESS__)
    return qint64(__sanitizer_get_current_allocated_bytes());
#else
    return qint64(mallinfo2().uordblks);
#endif
}

} // namespace

class TestLink : public QObject {
    Q_OBJECT

private slots:
    void init();
    void openFailureSaysWhy();
    void checkFailsAtTheMatchingStage_data();
    void checkFailsAtTheMatchingStage();
    void everyMember();
    void batchCycleGivesBackTheRigsRecords_data();
    void batchCycleGivesBackTheRigsRecords();
    void retriesRecoverFromLostBytes();
    void deviceVanishingMidCallFailsClearly();
    void testDuringAScanClosesTheLinkUnderIt();
    void characterDeviceThatIsNoTerminal();
    void uploadRidesOutABlackout_data();
    void uploadRidesOutABlackout();
    void deadLinkFailsTheUploadWithItsMessage();
    void checkWaitsOutTheRestOfAnEarlierReply_data();
    void checkWaitsOutTheRestOfAnEarlierReply();
    void portThatIsNoTower_data();
    void portThatIsNoTower();
    void portLeftWithStaleSettingsOpens();
};

void TestLink::init()
{
    QSettings(QStringLiteral("Trellum"), QStringLiteral("Trellum")).remove(QStringLiteral("Ports"));
}

void TestLink::openFailureSaysWhy()
{
    QTemporaryDir dir;
    TestPorts ports;
    SerialLink spirit(ports.lookup());
    spirit.setPortNumber(2);

    // Not there.
    const QString missing = dir.filePath(QStringLiteral("ttyUSB9"));
    ports.set(2, missing);
    QVERIFY(!spirit.OpenLink());
    QVERIFY2(spirit.lastFailure().contains(QStringLiteral("device not found")), qPrintable(spirit.lastFailure()));
    QVERIFY(spirit.lastFailure().contains(missing));
    spirit.CloseLink(); // as the callers do after a failed OpenLink
    QVERIFY_THROWS_EXCEPTION(LinkError, spirit.ReadValue(FromVariable, Signal));

    // Taken by another program (here: another link on the same pseudo-terminal).
    RigLink held(smallPicture());
    START_RIG(held);
    QVERIFY(held.spirit.OpenLink());
    ports.set(2, held.path);
    QVERIFY(!spirit.OpenLink());
    QVERIFY2(spirit.lastFailure().contains(QStringLiteral("port busy")), qPrintable(spirit.lastFailure()));
    held.spirit.CloseLink();
    QVERIFY2(spirit.OpenLink(), qPrintable(spirit.lastFailure()));

    // Not ours to open: the message names the device's group and how to join it, where the
    // group is one for devices. (Tests run as any user, so the system's refusal itself is
    // given here.)
    const QString device = dir.filePath(QStringLiteral("ttyS7"));
    QFile file(device);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    const group *g = ::getgrnam("dialout");
    if (g)
        QVERIFY(::chown(QFile::encodeName(device).constData(), uid_t(-1), g->gr_gid) == 0 || errno == EPERM);
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(device).constData(), &st), 0);
    const group *owner = ::getgrgid(st.st_gid);
    QVERIFY(owner);
    const LinkPort::OpenFailure denied = openFailureFor(device, EACCES);
    QCOMPARE(denied.step, LinkError::Step::PermissionDenied);
    QVERIFY2(denied.message.contains(device), qPrintable(denied.message));
    if (QString::fromLocal8Bit(owner->gr_name) == QLatin1String("dialout")) {
        QVERIFY2(denied.message.contains(QStringLiteral("sudo usermod -aG dialout $USER")), qPrintable(denied.message));
        QVERIFY(denied.message.contains(QStringLiteral("log out")));
    } else { // not root: the file stays in our own group, which is no group to join
        QVERIFY2(denied.message.contains(QStringLiteral("udev rule")), qPrintable(denied.message));
    }

    // A device that is there but has nothing behind it (/dev/tty without a controlling
    // terminal) is not said to be missing.
    const LinkPort::OpenFailure noTerminal = openFailureFor(QStringLiteral("/dev/tty"), ENXIO);
    QVERIFY2(!noTerminal.message.contains(QStringLiteral("does not exist")), qPrintable(noTerminal.message));
    QVERIFY2(noTerminal.message.contains(QStringLiteral("/dev/tty exists")), qPrintable(noTerminal.message));
}

void TestLink::checkFailsAtTheMatchingStage_data()
{
    QTest::addColumn<rig::Options>("options");
    QTest::addColumn<bool>("usbKey");
    QTest::addColumn<int>("failingStage"); // 0: all pass
    QTest::addColumn<QString>("reason");

    rig::Options o = smallPicture();
    QTest::newRow("all well") << o << false << 0 << QString();
    rig::Options usb = o;
    usb.usb = true;
    QTest::newRow("usb tower") << usb << true << 0 << QString();
    rig::Options noTower = o;
    noTower.noTower = true;
    QTest::newRow("no tower") << noTower << false << 2 << "no tower on that port";
    rig::Options broken = o;
    broken.brokenTower = true;
    QTest::newRow("broken tower") << broken << false << 3 << "infrared path is broken";
    rig::Options off = o;
    off.rcxOff = true;
    QTest::newRow("RCX off") << off << false << 4 << "no reply from the RCX";
    rig::Options usbOff = usb;
    usbOff.rcxOff = true;
    QTest::newRow("usb tower, RCX off") << usbOff << true << 4 << "no reply from the RCX";
    rig::Options real = o;
    real.wire = rig::Wire::Real;
    QTest::newRow("all well at 2400 baud") << real << false << 0 << QString();
    rig::Options gone = o;
    gone.linkPath.assign(1, '-'); // not = "-": GCC 12 warns falsely (-Wrestrict) on that at -O2
    QTest::newRow("device not found") << gone << false << 1 << "device not found";
}

void TestLink::checkFailsAtTheMatchingStage()
{
    QFETCH(rig::Options, options);
    QFETCH(bool, usbKey);
    QFETCH(int, failingStage);
    QFETCH(QString, reason);

    const bool noDevice = options.linkPath == "-";
    options.linkPath.clear();
    RigLink link(options, usbKey);
    START_RIG(link);
    if (noDevice)
        link.rig->stop(); // its link is gone: the port map points at nothing

    QCOMPARE(link.check(), failingStage);
    QVERIFY2(link.spirit.lastFailure().contains(reason), qPrintable(link.spirit.lastFailure()));
    if (failingStage > 1)
        QVERIFY2(link.spirit.lastFailure().contains(link.path), qPrintable(link.spirit.lastFailure()));
    link.spirit.CloseLink();
    QVERIFY(!link.spirit.stats().open);
}

void TestLink::everyMember()
{
    RigLink link(smallPicture());
    START_RIG(link);
    QCOMPARE(link.spirit.portNumber(), std::int16_t(1));
    QCOMPARE(link.spirit.devicePath(), link.path);
    QCOMPARE(link.check(), 0);
    QVERIFY(link.spirit.lastFailure().isEmpty());

    // The scanning program waits for its first 0; its variable holds something else.
    QCOMPARE(link.spirit.ReadValue(FromVariable, Signal), link.rig->variable(Signal));
    link.spirit.WriteVariable(Signal, Constant, 5555);
    QTRY_COMPARE(link.rig->variable(Signal), std::int16_t(9999)); // no batch to give: the program says so
    // Variable 31: one the scanning program leaves alone.
    link.spirit.WriteVariable(31, Constant, -1234);
    link.spirit.WriteVariable(31, Constant, -1234); // the same write twice is no repeat of the first
    QCOMPARE(link.rig->variable(31), std::int16_t(-1234));
    QCOMPARE(link.spirit.ReadValue(FromVariable, 31), std::int16_t(-1234));
    QCOMPARE(link.spirit.ReadValue(Constant, 200), std::int16_t(200));

    const std::optional<UploadTable> size = link.spirit.UploadRecords(0, 1);
    QVERIFY(size);
    QCOMPARE(size->size(), 1);
    QCOMPARE(size->element(1, size->lowerBound()), std::int16_t(0xFF));
    QCOMPARE(size->element(2, size->lowerBound()), link.rig->storeEntries().at(0));
    QVERIFY(!link.spirit.UploadRecords(1, 1)); // an empty store: no array
    const std::optional<UploadTable> none = link.spirit.UploadRecords(1, 0);
    QVERIFY(none && none->isEmpty());

    link.spirit.CloseLink();
    QVERIFY(!link.spirit.stats().open);
    link.spirit.CloseLink();
    try {
        link.spirit.ReadValue(FromVariable, Signal);
        QFAIL("a read on a closed link passed");
    } catch (const LinkError &e) {
        QCOMPARE(e.step(), LinkError::Step::NotOpen);
        QVERIFY(e.message().contains(link.path));
    }
}

void TestLink::batchCycleGivesBackTheRigsRecords_data()
{
    QTest::addColumn<rig::Options>("options");
    QTest::addColumn<bool>("usbKey");

    rig::Options o = smallPicture();
    QTest::newRow("serial tower") << o << false;
    rig::Options usb = o;
    usb.usb = true;
    QTest::newRow("usb tower") << usb << true;
    rig::Options lossy = o;
    lossy.lossRate = 0.0005;
    lossy.corruptRate = 0.0002;
    QTest::newRow("lossy line") << lossy << false;
    for (const std::uint32_t seed : {1u, 2u, 3u}) {
        rig::Options noisy = o;
        noisy.seed = seed;
        noisy.lossRate = 0.02;
        noisy.requestLossRate = 0.02;
        QTest::addRow("2 %% of bytes lost each way, seed %u", seed) << noisy << false;
    }
    rig::Options corrupt = o;
    corrupt.corruptRate = 0.003;
    corrupt.requestCorruptRate = 0.003;
    QTest::newRow("0.3 % of bytes corrupted each way") << corrupt << false;
    rig::Options silent = o;
    silent.silentAfterMessages = 2; // the first polls after the 0, asked again until answered
    silent.silentForMessages = 3;
    QTest::newRow("RCX out of reach for three messages") << silent << false;
    rig::Options real = o;
    real.wire = rig::Wire::Real;
    real.rows = 2;
    real.width = 16;
    QTest::newRow("2400 baud") << real << false;
}

void TestLink::batchCycleGivesBackTheRigsRecords()
{
    QFETCH(rig::Options, options);
    QFETCH(bool, usbKey);

    RigLink link(options, usbKey);
    START_RIG(link);
    QCOMPARE(link.check(), 0);
    SerialLink &s = link.spirit;
    const QDeadlineTimer deadline(120000);

    std::vector<std::int16_t> records;
    s.WriteVariable(Signal, Constant, 0);
    for (bool last = false; !last;) {
        while (s.ReadValue(FromVariable, Signal) != 9999)
            QVERIFY2(!deadline.hasExpired(), "the rig never reported a batch");
        const std::vector<std::int16_t> stored = link.rig->storeEntries(); // still while it waits for our 0
        last = link.rig->pictureFinished();

        const std::optional<UploadTable> size = s.UploadRecords(0, 1);
        QVERIFY(size);
        const int n = size->element(2, size->lowerBound()) - 1;
        QCOMPARE(n + 1, int(stored.size()));
        std::vector<std::int16_t> batch;
        for (int i = 0; i <= n / 50; ++i) {
            const int count = std::min(50, n - 50 * i); // 0 when n is a multiple of 50: no traffic
            const std::optional<UploadTable> chunk = s.UploadRecords(std::int16_t(50 * i + 1), std::int16_t(count));
            QVERIFY(chunk);
            QCOMPARE(chunk->size(), count);
            for (int j = chunk->lowerBound(); j <= chunk->upperBound(); ++j)
                batch.push_back(chunk->element(2, j));
        }
        QCOMPARE(batch, std::vector<std::int16_t>(stored.begin() + 1, stored.end()));
        records.insert(records.end(), batch.begin(), batch.end());
        s.WriteVariable(Signal, Constant, 0);
    }
    QCOMPARE(decode(records), link.rig->expectedSamples());
    if (options.silentForMessages > 0)
        QVERIFY(s.stats().retriedExchanges > 0);
    s.CloseLink();
}

void TestLink::retriesRecoverFromLostBytes()
{
    rig::Options o = smallPicture();
    o.lossRate = 0.01; // about one reply in ten loses a byte
    o.corruptRate = 0.002;
    RigLink link(o);
    START_RIG(link);
    QCOMPARE(link.check(), 0);
    // A write whose reply was lost is resent as is; the RCX must not take it twice, and
    // every read must give what was written last.
    for (std::int16_t i = 1; i <= 60; ++i) {
        link.spirit.WriteVariable(31, Constant, std::int16_t(i * 100 + i));
        QCOMPARE(link.spirit.ReadValue(FromVariable, 31), std::int16_t(i * 100 + i));
    }
    QVERIFY(link.spirit.stats().retriedExchanges > 0);
}

void TestLink::deviceVanishingMidCallFailsClearly()
{
    rig::Options o = smallPicture();
    o.wire = rig::Wire::Real;
    RigLink link(o);
    START_RIG(link);
    QCOMPARE(link.check(), 0);
    link.spirit.WriteVariable(Signal, Constant, 0);
    while (link.spirit.ReadValue(FromVariable, Signal) != 9999) {
    }
    // Unplugged while fifty records are on their way (about 1.4 s at 2400 baud): as soon as
    // the echo and the first bytes of the reply have reached us.
    const long before = link.rig->bytesToPc();
    QTimer unplug;
    unplug.setInterval(5);
    QObject::connect(&unplug, &QTimer::timeout, [&] {
        if (link.rig->bytesToPc() > before + 15 + 20) {
            unplug.stop();
            link.rig->vanishNow();
        }
    });
    unplug.start();
    // The step tells it ended because the device went, not after its retries ran out.
    try {
        link.spirit.UploadRecords(1, 50);
        QFAIL("the upload passed");
    } catch (const LinkError &e) {
        QCOMPARE(e.step(), LinkError::Step::DeviceVanished);
        QVERIFY2(e.message().contains(QStringLiteral("the device %1 went away").arg(link.path)), qPrintable(e.message()));
        QCOMPARE(link.spirit.lastFailure(), e.message());
    }
    QVERIFY(!link.spirit.stats().open);
    QVERIFY_THROWS_EXCEPTION(LinkError, link.spirit.WriteVariable(Signal, Constant, 9999));
    QCOMPARE(link.check(), 1); // and its link is gone
}

void TestLink::testDuringAScanClosesTheLinkUnderIt()
{
    rig::Options o = smallPicture();
    o.replyDelayMs = 40;
    RigLink link(o);
    START_RIG(link);
    QCOMPARE(link.check(), 0);

    // Test is clicked while the scan run polls: its link check queues behind the poll in
    // flight, passes, and its CloseLink ends the scan run's link.
    int testOutcome = -1;
    QTimer::singleShot(10, [&] {
        testOutcome = link.check();
        link.spirit.CloseLink();
    });
    const QDeadlineTimer deadline(30000);
    int reads = 0;
    try {
        for (;; ++reads) {
            link.spirit.ReadValue(FromVariable, Signal);
            QVERIFY(!deadline.hasExpired());
        }
    } catch (const LinkError &e) {
        QCOMPARE(e.step(), LinkError::Step::NotOpen);
    }
    QCOMPARE(testOutcome, 0);
    QVERIFY(reads >= 1);
}

void TestLink::characterDeviceThatIsNoTerminal()
{
    // Spoken to through a plain file descriptor and, by default, as a USB tower. A pipe that
    // gives back what we write stands in: no RCX answers, and nothing hangs.
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("tower"));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    TestPorts ports;
    ports.set(4, fifo);
    SerialLink::Tuning tuning;
    tuning.tries = 2;
    SerialLink spirit(ports.lookup(), tuning);
    spirit.setPortNumber(4);
    QVERIFY2(spirit.OpenLink(), qPrintable(spirit.lastFailure()));
    QVERIFY(!spirit.stats().towerEchoes);
    QVERIFY(spirit.CheckTowerCable());
    QVERIFY(spirit.CheckTower());
    QVERIFY(!spirit.CheckRcx());
    QVERIFY2(spirit.lastFailure().contains(QStringLiteral("on %1 after 2 tries").arg(fifo)), qPrintable(spirit.lastFailure()));
    spirit.CloseLink();
}

void TestLink::uploadRidesOutABlackout_data()
{
    QTest::addColumn<int>("blackoutMs");
    QTest::addColumn<int>("afterBytes"); // of the request's echo and the reply, when it begins
    QTest::newRow("1 s as the reply begins") << 1000 << 15 + 20;
    QTest::newRow("3 s as the reply begins") << 3000 << 15 + 20;
    QTest::newRow("1 s in the middle of the reply") << 1000 << 15 + 150;
}

// Nothing crosses the infrared path for a while, once fifty records are under way at the
// real pace: the upload still gives back exactly the stored records. A blackout is no
// lossy path: the link does not go on in small pieces after it, and it does not talk into
// the rest of a reply the RCX is still sending (the rig would answer such requests late,
// one after another, and the pieces after the blackout would be given up for smaller ones).
void TestLink::uploadRidesOutABlackout()
{
    QFETCH(int, blackoutMs);
    QFETCH(int, afterBytes);
    rig::Options o = smallPicture();
    o.wire = rig::Wire::Real;
    o.clockRate = rig::model::FastForward; // the bytes at 2400 baud, the scan itself in no time
    o.width = 110; // a row of about fifty records
    o.rows = 2;
    o.rowsPerBatch = 2;
    RigLink link(o);
    START_RIG(link);
    QCOMPARE(link.check(), 0);
    link.spirit.WriteVariable(Signal, Constant, 0);
    while (link.spirit.ReadValue(FromVariable, Signal) != 9999) {
    }
    const std::vector<std::int16_t> stored = link.rig->storeEntries();
    QVERIFY(stored.size() > 50);
    QVERIFY2(link.freshCheck(), qPrintable(link.spirit.lastFailure()));
    // Placed by the rig in its own bytes: a timer here would fire late on a loaded machine,
    // after the reply had crossed.
    link.rig->blackoutAfterBytes(afterBytes, blackoutMs);
    const std::optional<UploadTable> got = link.spirit.UploadRecords(1, 50);
    QVERIFY2(got, qPrintable(link.spirit.lastFailure()));
    QVERIFY2(link.rig->bytesBlackedOut() > 0, "the blackout cut no reply");
    std::vector<std::int16_t> values;
    for (int j = got->lowerBound(); j <= got->upperBound(); ++j)
        values.push_back(got->element(2, j));
    QCOMPARE(values, std::vector<std::int16_t>(stored.begin() + 1, stored.begin() + 51));
    // No piece is given up for a smaller one, and the next upload asks for a whole chunk.
    const SerialLink::Stats stats = link.spirit.stats();
    QVERIFY2(stats.uploadSplits == 0, qPrintable(QString::number(stats.uploadSplits)));
    QVERIFY2(stats.uploadPieceSize == SerialLink::MaxEntriesPerUpload, qPrintable(QString::number(stats.uploadPieceSize)));
}

void TestLink::checkWaitsOutTheRestOfAnEarlierReply_data()
{
    QTest::addColumn<bool>("usb");
    QTest::newRow("serial tower") << false;
    QTest::newRow("USB tower") << true;
}

// A Trellum killed in the middle of an upload leaves the RCX sending the rest of its reply
// for up to a second and a half; the next one's link check must not take those bytes for its
// echo or its reply, and passes.
void TestLink::checkWaitsOutTheRestOfAnEarlierReply()
{
    QFETCH(bool, usb);
    rig::Options o = smallPicture();
    o.wire = rig::Wire::Real;
    o.clockRate = rig::model::FastForward; // the bytes at 2400 baud, the scan itself in no time
    o.usb = usb;
    o.width = 110; // a row of about fifty records
    o.rows = 2;
    o.rowsPerBatch = 2;
    RigLink link(o, usb);
    START_RIG(link);
    QCOMPARE(link.check(), 0);
    link.spirit.WriteVariable(Signal, Constant, 0);
    while (link.spirit.ReadValue(FromVariable, Signal) != 9999) {
    }
    // The close is ours, so no rig can place it: on a loaded machine it may come too late, with
    // the reply (nearly) over, and the scenario is built again.
    long atClose = 0;
    for (int attempt = 1;; ++attempt) {
        QVERIFY2(link.freshCheck(), qPrintable(link.spirit.lastFailure()));
        const long before = link.rig->bytesToPc();
        const long replyEnd = before + long((usb ? 0 : LossModel::UploadRequestBytes) + LossModel::uploadReplyBytes(50));
        QTimer killer;
        killer.setInterval(2);
        QObject::connect(&killer, &QTimer::timeout, [&] {
            if (link.rig->bytesToPc() > before + 15 + 40) {
                killer.stop();
                link.spirit.CloseLink();
            }
        });
        killer.start();
        QVERIFY_THROWS_EXCEPTION(LinkError, link.spirit.UploadRecords(1, 50));
        atClose = link.rig->bytesToPc();
        if (replyEnd - atClose > 150)
            break;
        QVERIFY2(attempt < 5, qPrintable(QStringLiteral("closed only %1 bytes before the reply's end, %2 times")
                                             .arg(replyEnd - atClose)
                                             .arg(attempt)));
    }
    const int failedStage = link.check();
    QVERIFY2(failedStage == 0, qPrintable(QStringLiteral("stage %1: %2").arg(failedStage).arg(link.spirit.lastFailure())));
    QVERIFY(link.rig->bytesToPc() > atClose + 100); // the reply was still on its way
    QCOMPARE(link.spirit.ReadValue(FromVariable, Signal), std::int16_t(9999));
}

void TestLink::deadLinkFailsTheUploadWithItsMessage()
{
    rig::Options o = smallPicture();
    SerialLink::Tuning tuning;
    tuning.patienceMs = 1000; // the length of the patience is the benchmark's business
    RigLink link(o, false, tuning);
    START_RIG(link);
    QCOMPARE(link.check(), 0);
    link.spirit.WriteVariable(Signal, Constant, 0);
    while (link.spirit.ReadValue(FromVariable, Signal) != 9999) {
    }
    link.rig->setRcxOff(true);
    try {
        link.spirit.UploadRecords(1, 50);
        QFAIL("an upload from an RCX that is off passed");
    } catch (const LinkError &e) {
        QCOMPARE(e.step(), LinkError::Step::NoReply);
        QVERIFY2(e.message().startsWith(QStringLiteral("no reply from the RCX on %1 after").arg(link.path)),
                 qPrintable(e.message()));
        QVERIFY2(e.message().contains(QStringLiteral("(Upload records 1, 1)")), qPrintable(e.message()));
    }
    // The path comes back: so does the link, with the records intact.
    link.rig->setRcxOff(false);
    const std::optional<UploadTable> got = link.spirit.UploadRecords(1, 3);
    QVERIFY(got);
    QCOMPARE(got->element(2, got->lowerBound()), link.rig->storeEntries().at(1));
}

void TestLink::portThatIsNoTower_data()
{
    QTest::addColumn<QString>("device"); // a path, or the kind of thing made for the test
    QTest::addColumn<int>("failingStage");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("waits"); // the stage waits out its deadlines rather than failing at once

    QTest::newRow("/dev/zero: streams without end") << "/dev/zero" << 4 << "garbled reply from the RCX on /dev/zero" << true;
    QTest::newRow("/dev/full: refuses writes") << "/dev/full" << 4 << "/dev/full cannot carry the link: writing failed" << false;
    QTest::newRow("/dev/null: nothing to read") << "/dev/null" << 4 << "/dev/null cannot carry the link" << false;
    QTest::newRow("a FIFO: our own bytes back") << "fifo" << 4 << "garbled reply from the RCX" << true;
    QTest::newRow("a directory") << "directory" << 1 << "it is a directory, not a serial port" << false;
    QTest::newRow("a regular file") << "file" << 1 << "it is a regular file, not a serial port" << false;
}

// Whatever the port is, the check ends at a stage with a reason, the event loop keeps
// running throughout, and memory does not grow with what the device sends.
void TestLink::portThatIsNoTower()
{
    QFETCH(QString, device);
    QFETCH(int, failingStage);
    QFETCH(QString, reason);
    QFETCH(bool, waits);

    QTemporaryDir dir;
    QString path = device;
    if (device == QLatin1String("fifo")) {
        path = dir.filePath(device);
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (device == QLatin1String("directory")) {
        path = dir.filePath(device);
        QVERIFY(QDir().mkpath(path));
    } else if (device == QLatin1String("file")) {
        path = dir.filePath(device);
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("keep me");
    }
    TestPorts ports;
    ports.set(1, path);
    SerialLink::Tuning tuning;
    tuning.tries = 2;
    SerialLink spirit(ports.lookup(), tuning);
    spirit.setPortNumber(1);

    const qint64 before = liveHeapBytes();
    int ticks = 0;
    QTimer ticker;
    ticker.setInterval(20);
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start();

    int stage = 0;
    if (!spirit.OpenLink())
        stage = 1;
    else if (!spirit.CheckTowerCable())
        stage = 2;
    else if (!spirit.CheckTower())
        stage = 3;
    else if (!spirit.CheckRcx())
        stage = 4;
    spirit.CloseLink();

    QCOMPARE(stage, failingStage);
    QVERIFY2(spirit.lastFailure().contains(reason), qPrintable(spirit.lastFailure()));
    QVERIFY2(spirit.lastFailure().contains(path), qPrintable(spirit.lastFailure()));
    if (waits)
        QVERIFY(ticks > 0); // the window's timers ran during the check
    const qint64 grown = liveHeapBytes() - before;
    QVERIFY2(grown < 16 * 1024 * 1024, qPrintable(QString::number(grown) + " bytes more"));
    if (device == QLatin1String("file")) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("keep me"));
    }
}

// Closing gives the device back with the settings it had. A program that ended without
// closing (killed) leaves the rig's pseudo-terminal with its odd parity half set; the next
// link still opens it.
void TestLink::portLeftWithStaleSettingsOpens()
{
    RigLink link(smallPicture());
    START_RIG(link);
    const int fd = ::open(QFile::encodeName(link.path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(fd >= 0);
    termios had {};
    QCOMPARE(::tcgetattr(fd, &had), 0);

    QCOMPARE(link.check(), 0);
    link.spirit.CloseLink();
    termios now {};
    QCOMPARE(::tcgetattr(fd, &now), 0);
    QCOMPARE(now.c_cflag, had.c_cflag);
    QCOMPARE(now.c_iflag, had.c_iflag);
    QCOMPARE(cfgetospeed(&now), cfgetospeed(&had));

    now.c_cflag |= PARENB | PARODD; // as the link sets it; the pseudo-terminal keeps half
    QCOMPARE(::tcsetattr(fd, TCSANOW, &now), 0);
    QCOMPARE(link.check(), 0);
    QCOMPARE(link.spirit.ReadValue(Constant, 42), std::int16_t(42));
    link.spirit.CloseLink();
    ::close(fd);
}

QTEST_GUILESS_MAIN(TestLink)
#include "test_link.moc"
