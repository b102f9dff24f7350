// Downloads through the real SerialLink against a scripted RCX: the sequence of requests, the
// bytes that arrive, every block's status, and how faults and Cancel end a download.

#include "ScriptedRcx.h"
#include "link/Downloader.h"
#include "link/SerialLink.h"
#include "support/TestPorts.h"

#include <QElapsedTimer>
#include <QTest>
#include <map>

namespace {

const QString Device = QStringLiteral("/dev/scripted0");

// What an RCX does with downloads: its ROM alone (no firmware) or the firmware's requests.
struct DownloadModel {
    bool firmware = true;
    std::size_t freeMemory = 6000;
    int garbleBlock = -1;        // this block (counting those accepted before it) is answered with status 3 ...
    int garbleTimes = 1;         // ... this many times
    int refuseLastWith = 0;      // the block numbered 0 is answered with this status
    std::function<void(int blocks)> afterBlock; // told the count of blocks accepted
    int garbleSends = 0;         // Transfer block requests the RCX executed for garbleBlock

    int slot = -1;
    std::map<std::pair<int, int>, std::vector<std::uint8_t>> chunks; // (kind 0 task / 1 sub, number)
    std::vector<std::uint8_t> firmwareBytes;
    std::uint16_t firmwareStart = 0, firmwareSum = 0;
    std::vector<int> blockNumbers, blockSizes;
    std::vector<int> started;
    bool unlocked = false;

    std::pair<int, int> current{-1, -1};
    bool firmwareDownload = false;
    int garbled = 0;

    static std::uint16_t firmwareRule(const std::vector<std::uint8_t> &image)
    {
        unsigned sum = 0;
        for (std::size_t i = 0; i < image.size() && i < 0x4C00; ++i)
            sum += image[i];
        return std::uint16_t(sum);
    }

    std::optional<rcx::Bytes> respond(const rcx::Bytes &b)
    {
        const std::uint8_t op = b[0] & ~rcx::ToggleBit;
        const std::uint8_t reply = rcx::replyOpcode(b[0]);
        const bool rom = op == rcx::OpAlive || op == rcx::OpGetVersions || op == rcx::OpDeleteFirmware ||
                         op == rcx::OpBeginFirmwareDownload || op == (rcx::OpTransferBlock & ~rcx::ToggleBit) ||
                         b[0] == rcx::OpUnlockFirmware;
        if (!firmware && !rom)
            return rcx::Bytes{}; // the ROM does not answer it
        switch (b[0] == rcx::OpUnlockFirmware ? b[0] : op) {
        case rcx::OpGetVersions:
            return rcx::Bytes{reply, 0, 3, 0, 1, 0, std::uint8_t(firmware ? 3 : 0), 0, std::uint8_t(firmware ? 9 : 0)};
        case rcx::OpDeleteFirmware:
            firmware = false;
            return rcx::Bytes{reply};
        case rcx::OpBeginFirmwareDownload:
            firmwareDownload = true;
            firmwareBytes.clear();
            firmwareStart = std::uint16_t(b[1] | b[2] << 8);
            firmwareSum = std::uint16_t(b[3] | b[4] << 8);
            return rcx::Bytes{reply, 0};
        case rcx::OpUnlockFirmware:
            unlocked = true;
            firmware = true;
            return rcx::Bytes{reply, 'J', 'u', 's', 't'};
        case rcx::OpSelectProgram:
            slot = b[1];
            return rcx::Bytes{reply};
        case rcx::OpBeginTaskDownload:
        case rcx::OpBeginSubroutineDownload: {
            const std::size_t length = std::size_t(b[4] | b[5] << 8);
            if (length > freeMemory)
                return rcx::Bytes{reply, 1};
            freeMemory -= length;
            current = {op == rcx::OpBeginTaskDownload ? 0 : 1, b[2]};
            chunks[current].clear();
            firmwareDownload = false;
            return rcx::Bytes{reply, 0};
        }
        case rcx::OpTransferBlock & ~rcx::ToggleBit: {
            const int number = b[1] | b[2] << 8;
            const std::size_t length = std::size_t(b[3] | b[4] << 8);
            if (int(blockNumbers.size()) == garbleBlock) {
                ++garbleSends;
                if (garbled++ < garbleTimes)
                    return rcx::Bytes{reply, 3};
            }
            if (number == 0 && refuseLastWith)
                return rcx::Bytes{reply, std::uint8_t(refuseLastWith)};
            std::uint8_t sum = 0;
            for (std::size_t i = 0; i < length; ++i)
                sum = std::uint8_t(sum + b[5 + i]);
            if (sum != b[5 + length])
                return rcx::Bytes{reply, 3};
            std::vector<std::uint8_t> &into = firmwareDownload ? firmwareBytes : chunks[current];
            into.insert(into.end(), b.begin() + 5, b.begin() + 5 + std::ptrdiff_t(length));
            // The ROM checks the whole image by the sum of at most its first 0x4C00 bytes.
            if (firmwareDownload && number == 0 && firmwareRule(firmwareBytes) != firmwareSum)
                return rcx::Bytes{reply, 4};
            blockNumbers.push_back(number);
            blockSizes.push_back(int(length));
            if (afterBlock)
                afterBlock(int(blockNumbers.size()));
            return rcx::Bytes{reply, 0};
        }
        case rcx::OpStartTask:
            started.push_back(b[1]);
            return rcx::Bytes{reply};
        default:
            return std::nullopt;
        }
    }
};

struct Fixture {
    TestPorts ports;
    ScriptedRcx rcx;
    DownloadModel model;
    std::unique_ptr<SerialLink> spirit;

    explicit Fixture(int patienceMs = 1500)
    {
        ports.set(1, Device);
        rcx.variables[5] = 1; // a scanning program waits for its first 0
        SerialLink::Tuning tuning;
        tuning.patienceMs = patienceMs;
        tuning.portFactory = [this](const QString &path) {
            auto port = std::make_unique<ScriptedPort>(rcx, path, true);
            rcx.port = port.get();
            return port;
        };
        rcx.respond = [this](const rcx::Bytes &body) { return model.respond(body); };
        spirit = std::make_unique<SerialLink>(ports.lookup(), std::move(tuning));
        spirit->setPortNumber(1);
        spirit->OpenLink();
    }
};

rcx::ProgramImage program()
{
    rcx::ProgramImage image;
    rcx::ProgramChunk sub{rcx::ProgramChunk::Kind::Subroutine, 0, {0x14, 0x00, 0x02, 0x03, 0x00}};
    rcx::ProgramChunk task{rcx::ProgramChunk::Kind::Task, 0, {}};
    for (int i = 0; i < 450; ++i)
        task.code.push_back(std::uint8_t(i * 7));
    image.chunks = {sub, task};
    return image;
}

// 32, 64, 128 bytes, then 200 a block on a clean path.
std::vector<int> cleanBlockSizes(int total)
{
    std::vector<int> sizes;
    for (int size = 32, left = total; left > 0; size = std::min(200, 2 * size)) {
        sizes.push_back(std::min(size, left));
        left -= sizes.back();
    }
    return sizes;
}

rcx::FirmwareImage firmware(std::size_t size)
{
    rcx::FirmwareImage image;
    image.start = 0x8000;
    for (std::size_t i = 0; i < size; ++i)
        image.data.push_back(std::uint8_t(i * 13 + (i >> 8)));
    return image;
}

} // namespace

class TestDownloader : public QObject {
    Q_OBJECT

private slots:
    void programArrivesWholeAndStarts();
    void firmwareArrivesExactAndIsUnlocked_data();
    void firmwareArrivesExactAndIsUnlocked();
    void refusals_data();
    void refusals();
    void cancelEndsAtOnceAndSaysWhatIsLeft();
    void cancelCutsTheRequestInFlight_data();
    void cancelCutsTheRequestInFlight();
    void blocksShrinkOnALossyPathAndTheBytesStayExact_data();
    void blocksShrinkOnALossyPathAndTheBytesStayExact();
};

void TestDownloader::programArrivesWholeAndStarts()
{
    Fixture f;
    Downloader d(*f.spirit);
    d.downloadProgram(program(), 2, true);
    QCOMPARE(f.model.slot, 2);
    QCOMPARE(f.model.chunks.at({1, 0}), program().chunks[0].code);
    QCOMPARE(f.model.chunks.at({0, 0}), program().chunks[1].code);
    // Blocks numbered 1, 2, ... and 0 for the last of each chunk, doubling from the first
    // size to as large as a clean path allows.
    QCOMPARE(f.model.blockNumbers, (std::vector<int>{0, 1, 2, 3, 4, 0}));
    QCOMPARE(f.model.blockSizes, (std::vector<int>{5, 32, 64, 128, 200, 26}));
    QCOMPARE(f.model.started, std::vector<int>{0});
    // Everything stopped and deleted before the first chunk; variable 5 cleared before the
    // slot is emptied, so that a download that breaks off leaves no sign of a waiting program.
    const auto ops = f.rcx.opcodesWritten();
    auto firstOf = [&ops](std::uint8_t op) {
        return std::find_if(ops.begin(), ops.end(), [op](std::uint8_t o) { return rcx::sameOperation(o, op); }) - ops.begin();
    };
    QVERIFY(firstOf(rcx::OpStopAllTasks) < firstOf(rcx::OpSetVariable));
    QVERIFY(firstOf(rcx::OpSetVariable) < firstOf(rcx::OpDeleteTasks));
    QCOMPARE(f.rcx.variables[5], std::int16_t(0));
    QVERIFY(firstOf(rcx::OpStopAllTasks) < firstOf(rcx::OpDeleteTasks));
    QVERIFY(firstOf(rcx::OpSelectProgram) < firstOf(rcx::OpDeleteTasks));
    QVERIFY(firstOf(rcx::OpDeleteSubroutines) < firstOf(rcx::OpBeginSubroutineDownload));
}

void TestDownloader::firmwareArrivesExactAndIsUnlocked_data()
{
    // The RCX checks the image by the sum of at most its first 0x4C00 bytes.
    QTest::addColumn<int>("size");
    QTest::newRow("small") << 1234;
    QTest::newRow("the checksum's span") << 0x4C00;
    QTest::newRow("one byte more than the span") << 0x4C01;
}

void TestDownloader::firmwareArrivesExactAndIsUnlocked()
{
    QFETCH(int, size);
    Fixture f;
    f.model.firmware = false; // a new RCX
    std::vector<Downloader::Progress> seen;
    Downloader d(*f.spirit, [&seen](const Downloader::Progress &p) { seen.push_back(p); });
    const rcx::FirmwareImage image = firmware(std::size_t(size));
    std::optional<RcxVersions> versions;
    try {
        versions = d.downloadFirmware(image);
    } catch (const DownloadError &e) {
        QFAIL(qPrintable(e.message()));
    }
    QCOMPARE(f.model.firmwareBytes, image.data);
    QCOMPARE(f.model.firmwareStart, std::uint16_t(0x8000));
    QCOMPARE(f.model.firmwareSum, DownloadModel::firmwareRule(image.data));
    QVERIFY(f.model.unlocked);
    QVERIFY(versions && versions->hasFirmware());
    QCOMPARE(versions->firmwareMajor, 3);
    QCOMPARE(f.model.blockSizes, cleanBlockSizes(size));
    QCOMPARE(seen.back().sent, qint64(size));
    QCOMPARE(seen.back().total, qint64(size));
    QVERIFY(seen[seen.size() - 2].secondsLeft >= 0);
}

void TestDownloader::refusals_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("firmwareDownload");
    QTest::addColumn<bool>("completes");
    QTest::addColumn<bool>("firmwareGone");
    QTest::addColumn<bool>("slotEmptied");
    QTest::addColumn<int>("garbledSends"); // Transfer blocks the RCX took for the garbled block; -1: none garbled
    QTest::addColumn<QString>("message");
    QTest::newRow("a garbled block is sent again") << "garble" << false << true << false << false << 2 << "";
    QTest::newRow("a garbled firmware block is sent again") << "garble" << true << true << false << false << 2 << "";
    // Sent once and again BlockResends times, then refused: a path that garbles every copy.
    QTest::newRow("a block that always comes garbled")
        << "garble always" << false << false << false << true << Downloader::BlockResends + 1
        << "block 2 of task 0 came garbled";
    QTest::newRow("a firmware block that always comes garbled")
        << "garble always" << true << false << true << false << Downloader::BlockResends + 1
        << "block 3 of the firmware came garbled";
    QTest::newRow("program too large for the memory")
        << "memory" << false << false << false << true << -1 << "no room for the program";
    QTest::newRow("program on an RCX without firmware") << "rom" << false << false << false << false << -1 << "has no firmware";
    QTest::newRow("firmware checksum wrong")
        << "status4" << true << false << true << false << -1 << "checksum of the whole download";
    QTest::newRow("RCX switched off mid-firmware") << "off" << true << false << true << false << -1 << "/dev/scripted0";
    QTest::newRow("RCX switched off mid-program") << "off" << false << false << false << true << -1 << "/dev/scripted0";
    QTest::newRow("tower pulled out mid-firmware") << "vanish" << true << false << true << false << -1 << "went away";
}

void TestDownloader::refusals()
{
    QFETCH(QString, fault);
    QFETCH(bool, firmwareDownload);
    QFETCH(bool, completes);
    QFETCH(bool, firmwareGone);
    QFETCH(bool, slotEmptied);
    QFETCH(int, garbledSends);
    QFETCH(QString, message);
    Fixture f;
    if (fault.startsWith(QLatin1String("garble"))) {
        f.model.garbleBlock = 2; // the third block: the task's second
        f.model.garbleTimes = fault == QLatin1String("garble always") ? 1000 : 1;
    }
    if (fault == QLatin1String("memory"))
        f.model.freeMemory = 100;
    if (fault == QLatin1String("rom"))
        f.model.firmware = false;
    if (fault == QLatin1String("status4"))
        f.model.refuseLastWith = 4;
    if (fault == QLatin1String("off"))
        f.model.afterBlock = [&f](int n) {
            if (n == 2)
                f.rcx.ignoreRequests = 1000;
        };
    if (fault == QLatin1String("vanish"))
        f.model.afterBlock = [&f](int n) {
            if (n == 2)
                QTimer::singleShot(0, f.rcx.port.data(), [&f] { f.rcx.port->vanish(); });
        };
    Downloader d(*f.spirit);
    QString error;
    bool gone = false, emptied = false;
    try {
        if (firmwareDownload)
            d.downloadFirmware(firmware(1000));
        else
            d.downloadProgram(program(), 0, true);
    } catch (const DownloadError &e) {
        error = e.message();
        gone = e.firmwareGone();
        emptied = e.slotEmptied();
    }
    QCOMPARE(error.isEmpty(), completes);
    QVERIFY2(error.contains(message), qPrintable(error));
    QCOMPARE(gone, firmwareGone);
    QCOMPARE(emptied, slotEmptied);
    if (garbledSends >= 0)
        QCOMPARE(f.model.garbleSends, garbledSends);
    // A program download that got as far as stopping the program cleared its signal: the link
    // check then finds no scanning program waiting, whatever became of the slot.
    if (!firmwareDownload)
        QCOMPARE(f.rcx.variables[5], std::int16_t(fault == QLatin1String("rom") ? 1 : 0));
    if (completes) {
        if (firmwareDownload)
            QCOMPARE(f.model.firmwareBytes, firmware(1000).data);
        else
            QCOMPARE(f.model.chunks.at({0, 0}), program().chunks[1].code);
    }

    // A second try on the same link works once the fault is gone.
    if (!completes && fault != QLatin1String("rom") && fault != QLatin1String("memory")) {
        f.model = DownloadModel{};
        f.rcx.ignoreRequests = 0;
        f.spirit->OpenLink();
        Downloader again(*f.spirit);
        if (firmwareDownload) {
            again.downloadFirmware(firmware(1000));
            QCOMPARE(f.model.firmwareBytes, firmware(1000).data);
        } else {
            again.downloadProgram(program(), 0, true);
            QCOMPARE(f.model.chunks.at({0, 0}), program().chunks[1].code);
        }
    }
}

void TestDownloader::cancelEndsAtOnceAndSaysWhatIsLeft()
{
    Fixture f;
    f.rcx.replyDelayMs = 20;
    Downloader *running = nullptr;
    f.model.afterBlock = [&running](int n) {
        if (n == 3)
            QTimer::singleShot(5, [&running] { running->cancel(); });
    };
    Downloader d(*f.spirit);
    running = &d;
    try {
        d.downloadFirmware(firmware(3000));
        QFAIL("the download went on after Cancel");
    } catch (const DownloadError &e) {
        QCOMPARE(e.kind(), DownloadError::Kind::Cancelled);
        QVERIFY(e.firmwareGone());
    }
    QVERIFY(f.model.blockNumbers.size() <= 4);
}

void TestDownloader::cancelCutsTheRequestInFlight_data()
{
    // The RCX stops answering at this request (its `nth` of this kind): Cancel comes while the
    // link waits for it.
    QTest::addColumn<bool>("firmwareDownload");
    QTest::addColumn<int>("opcode");
    QTest::addColumn<int>("nth");
    QTest::addColumn<bool>("firmwareGone");
    QTest::addColumn<bool>("slotEmptied");
    QTest::addColumn<bool>("programStopped");
    QTest::newRow("Get versions before a program") << false << int(rcx::OpGetVersions) << 1 << false << false << false;
    QTest::newRow("Stop all tasks") << false << int(rcx::OpStopAllTasks) << 1 << false << false << true;
    QTest::newRow("clearing variable 5") << false << int(rcx::OpSetVariable) << 1 << false << false << true;
    QTest::newRow("Begin download of a program's chunk")
        << false << int(rcx::OpBeginSubroutineDownload) << 1 << false << true << true;
    QTest::newRow("a program block") << false << int(rcx::OpTransferBlock) << 3 << false << true << true;
    QTest::newRow("Start task") << false << int(rcx::OpStartTask) << 1 << false << false << true;
    QTest::newRow("Delete firmware") << true << int(rcx::OpDeleteFirmware) << 1 << true << false << false;
    QTest::newRow("a firmware block") << true << int(rcx::OpTransferBlock) << 3 << true << false << false;
}

void TestDownloader::cancelCutsTheRequestInFlight()
{
    QFETCH(bool, firmwareDownload);
    QFETCH(int, opcode);
    QFETCH(int, nth);
    QFETCH(bool, firmwareGone);
    QFETCH(bool, slotEmptied);
    QFETCH(bool, programStopped);
    Fixture f;
    Downloader d(*f.spirit);
    QElapsedTimer clock;
    qint64 silentAt = -1;
    int seen = 0, triesWhileSilent = 0;
    f.rcx.onRequest = [&](std::uint8_t op) {
        if (!rcx::sameOperation(op, std::uint8_t(opcode)))
            return;
        if (silentAt >= 0) {
            ++triesWhileSilent;
        } else if (++seen == nth) {
            silentAt = clock.elapsed();
            ++triesWhileSilent;
            f.rcx.ignoreRequests = 1000; // this request and all after it
            QTimer::singleShot(0, [&d] { d.cancel(); });
        }
    };
    clock.start();
    try {
        if (firmwareDownload)
            d.downloadFirmware(firmware(3000));
        else
            d.downloadProgram(program(), 0, true);
        QFAIL("the download went on after Cancel");
    } catch (const DownloadError &e) {
        QCOMPARE(e.kind(), DownloadError::Kind::Cancelled);
        QCOMPARE(e.firmwareGone(), firmwareGone);
        QCOMPARE(e.slotEmptied(), slotEmptied);
        QCOMPARE(e.programStopped(), programStopped);
    }
    // Ended under the request, not after its tries: the RCX heard it once, and the download
    // was over before the link's patience would have run out.
    QVERIFY(silentAt >= 0);
    QCOMPARE(triesWhileSilent, 1);
    QVERIFY2(clock.elapsed() - silentAt < f.spirit->tuning().patienceMs,
             qPrintable(QStringLiteral("%1 ms").arg(clock.elapsed() - silentAt)));

    // The link opens again for the next download, which goes through.
    f.rcx.onRequest = {};
    f.rcx.ignoreRequests = 0;
    f.model = DownloadModel{};
    QVERIFY(f.spirit->OpenLink());
    Downloader again(*f.spirit);
    if (firmwareDownload) {
        again.downloadFirmware(firmware(3000));
        QCOMPARE(f.model.firmwareBytes, firmware(3000).data);
    } else {
        again.downloadProgram(program(), 0, true);
        QCOMPARE(f.model.chunks.at({0, 0}), program().chunks[1].code);
    }
}

void TestDownloader::blocksShrinkOnALossyPathAndTheBytesStayExact_data()
{
    // Every fourth reply is lost; in the second row one block also loses more replies in a row
    // than a clean path's tries allow. The link's patience is off: a request gives up when its
    // tries are spent, so only the tries a lossy path gives a block carry it through.
    QTest::addColumn<int>("burst");
    QTest::newRow("every fourth reply lost") << 0;
    QTest::newRow("and one block loses more in a row than a clean path tries") << SerialLink::DefaultTries + 2;
}

void TestDownloader::blocksShrinkOnALossyPathAndTheBytesStayExact()
{
    QFETCH(int, burst);
    Fixture f(0);
    int requests = 0, transfers = 0, quiet = 0;
    f.rcx.onRequest = [&](std::uint8_t op) {
        ++requests;
        if (quiet > 0) {
            --quiet; // the burst's own tries, and the one that comes through
            return;
        }
        if (burst > 0 && rcx::sameOperation(op, rcx::OpTransferBlock) && ++transfers == 12) {
            f.rcx.loseReplies = burst; // this try and the next burst - 1
            quiet = burst;
            return;
        }
        if (requests % 4 == 0)
            f.rcx.loseReplies = 1;
    };
    Downloader d(*f.spirit);
    const rcx::FirmwareImage image = firmware(3000);
    try {
        d.downloadFirmware(image);
    } catch (const DownloadError &e) {
        QFAIL(qPrintable(e.message()));
    }
    QCOMPARE(f.model.firmwareBytes, image.data);
    const auto &sizes = f.model.blockSizes;
    QVERIFY2(*std::max_element(sizes.begin() + std::ptrdiff_t(sizes.size() / 2), sizes.end()) < 200,
             qPrintable(QString::number(sizes.size())));
    if (burst > 0)
        QVERIFY(transfers >= 12);
}

QTEST_MAIN(TestDownloader)
#include "test_downloader.moc"
