// Downloads through the real SerialLink against a scripted RCX: the sequence of requests, the
// bytes that arrive, every block's status, and how faults and Cancel end a download.

#include "ScriptedRcx.h"
#include "link/Downloader.h"
#include "link/SerialLink.h"
#include "support/TestPorts.h"

#include <QTest>
#include <map>

namespace {

const QString Device = QStringLiteral("/dev/scripted0");

// What an RCX does with downloads: its ROM alone (no firmware) or the firmware's requests.
struct DownloadModel {
    bool firmware = true;
    std::size_t freeMemory = 6000;
    int garbleBlock = -1;        // this block (by order) is answered with status 3, once
    int refuseLastWith = 0;      // the block numbered 0 is answered with this status
    std::function<void(int blocks)> afterBlock; // told the count of blocks accepted

    int slot = -1;
    std::map<std::pair<int, int>, std::vector<std::uint8_t>> chunks; // (kind 0 task / 1 sub, number)
    std::vector<std::uint8_t> firmwareBytes;
    std::uint16_t firmwareStart = 0, firmwareSum = 0;
    std::vector<int> blockNumbers, blockSizes;
    std::vector<int> started;
    bool unlocked = false;

    std::pair<int, int> current{-1, -1};
    bool firmwareDownload = false;
    int blockOrder = 0;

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
            if (blockOrder++ == garbleBlock)
                return rcx::Bytes{reply, 3};
            if (number == 0 && refuseLastWith)
                return rcx::Bytes{reply, std::uint8_t(refuseLastWith)};
            std::vector<std::uint8_t> &into = firmwareDownload ? firmwareBytes : chunks[current];
            std::uint8_t sum = 0;
            for (std::size_t i = 0; i < length; ++i) {
                into.push_back(b[5 + i]);
                sum = std::uint8_t(sum + b[5 + i]);
            }
            if (sum != b[5 + length])
                return rcx::Bytes{reply, 3};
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

    Fixture()
    {
        ports.set(1, Device);
        SerialLink::Tuning tuning;
        tuning.patienceMs = 1500;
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
    void firmwareArrivesExactAndIsUnlocked();
    void refusals_data();
    void refusals();
    void cancelEndsAtOnceAndSaysWhatIsLeft();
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
    // Everything stopped and deleted before the first chunk.
    const auto ops = f.rcx.opcodesWritten();
    auto firstOf = [&ops](std::uint8_t op) {
        return std::find_if(ops.begin(), ops.end(), [op](std::uint8_t o) { return rcx::sameOperation(o, op); }) - ops.begin();
    };
    QVERIFY(firstOf(rcx::OpStopAllTasks) < firstOf(rcx::OpDeleteTasks));
    QVERIFY(firstOf(rcx::OpSelectProgram) < firstOf(rcx::OpDeleteTasks));
    QVERIFY(firstOf(rcx::OpDeleteSubroutines) < firstOf(rcx::OpBeginSubroutineDownload));
}

void TestDownloader::firmwareArrivesExactAndIsUnlocked()
{
    Fixture f;
    f.model.firmware = false; // a new RCX
    std::vector<Downloader::Progress> seen;
    Downloader d(*f.spirit, [&seen](const Downloader::Progress &p) { seen.push_back(p); });
    const rcx::FirmwareImage image = firmware(1234);
    const std::optional<RcxVersions> versions = d.downloadFirmware(image);
    QCOMPARE(f.model.firmwareBytes, image.data);
    QCOMPARE(f.model.firmwareStart, std::uint16_t(0x8000));
    QCOMPARE(f.model.firmwareSum, image.checksum());
    QVERIFY(f.model.unlocked);
    QVERIFY(versions && versions->hasFirmware());
    QCOMPARE(versions->firmwareMajor, 3);
    QCOMPARE(f.model.blockSizes, (std::vector<int>{32, 64, 128, 200, 200, 200, 200, 200, 10}));
    QCOMPARE(seen.back().sent, qint64(1234));
    QCOMPARE(seen.back().total, qint64(1234));
    QVERIFY(seen[seen.size() - 2].secondsLeft >= 0);
}

void TestDownloader::refusals_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("firmwareDownload");
    QTest::addColumn<bool>("completes");
    QTest::addColumn<bool>("firmwareGone");
    QTest::addColumn<QString>("message");
    QTest::newRow("a garbled block is sent again") << "garble" << false << true << false << "";
    QTest::newRow("a garbled firmware block is sent again") << "garble" << true << true << false << "";
    QTest::newRow("program too large for the memory") << "memory" << false << false << false << "no room for the program";
    QTest::newRow("program on an RCX without firmware") << "rom" << false << false << false << "has no firmware";
    QTest::newRow("firmware checksum wrong") << "status4" << true << false << true << "checksum of the whole download";
    QTest::newRow("RCX switched off mid-firmware") << "off" << true << false << true << "/dev/scripted0";
    QTest::newRow("RCX switched off mid-program") << "off" << false << false << false << "/dev/scripted0";
    QTest::newRow("tower pulled out mid-firmware") << "vanish" << true << false << true << "went away";
}

void TestDownloader::refusals()
{
    QFETCH(QString, fault);
    QFETCH(bool, firmwareDownload);
    QFETCH(bool, completes);
    QFETCH(bool, firmwareGone);
    QFETCH(QString, message);
    Fixture f;
    if (fault == QLatin1String("garble"))
        f.model.garbleBlock = 1;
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
    bool gone = false;
    try {
        if (firmwareDownload)
            d.downloadFirmware(firmware(1000));
        else
            d.downloadProgram(program(), 0, true);
    } catch (const DownloadError &e) {
        error = e.message();
        gone = e.firmwareGone();
    }
    QCOMPARE(error.isEmpty(), completes);
    QVERIFY2(error.contains(message), qPrintable(error));
    QCOMPARE(gone, firmwareGone);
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

void TestDownloader::blocksShrinkOnALossyPathAndTheBytesStayExact()
{
    // Every fourth request's reply is lost: the blocks shrink from the full 200 bytes, and
    // the firmware still arrives byte for byte.
    Fixture f;
    int requests = 0;
    f.rcx.onRequest = [&](std::uint8_t) {
        if (++requests % 4 == 0)
            f.rcx.loseReplies = 1;
    };
    Downloader d(*f.spirit);
    const rcx::FirmwareImage image = firmware(3000);
    d.downloadFirmware(image);
    QCOMPARE(f.model.firmwareBytes, image.data);
    const auto &sizes = f.model.blockSizes;
    QVERIFY2(*std::max_element(sizes.begin() + std::ptrdiff_t(sizes.size() / 2), sizes.end()) < 200,
             qPrintable(QString::number(sizes.size())));
}

QTEST_MAIN(TestDownloader)
#include "test_downloader.moc"
