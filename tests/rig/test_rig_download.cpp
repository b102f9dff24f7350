// Downloads into the rig's RCX: nqc's program and firmware downloads, what a download that
// goes wrong leaves behind, and an RCX that has only its ROM.

#include "PcPort.h"
#include "Rig.h"
#include "RigTestCase.h"
#include "vm/Firmware.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <numeric>

namespace {

constexpr std::size_t FirmwareBlock = 200;

rcx::Bytes keyed(std::uint8_t op, const std::uint8_t (&key)[5])
{
    return {op, key[0], key[1], key[2], key[3], key[4]};
}

rcx::Bytes block(int number, const rcx::Bytes &data, int checksumError = 0)
{
    rcx::Bytes body{rcx::OpTransferBlock, static_cast<std::uint8_t>(number & 0xFF), static_cast<std::uint8_t>(number >> 8),
                    static_cast<std::uint8_t>(data.size() & 0xFF), static_cast<std::uint8_t>(data.size() >> 8)};
    body.insert(body.end(), data.begin(), data.end());
    body.push_back(static_cast<std::uint8_t>(std::accumulate(data.begin(), data.end(), checksumError)));
    return body;
}

// The reply's status byte; -1 for no reply.
int status(const std::optional<rcx::Bytes> &reply)
{
    return reply && reply->size() == 2 ? (*reply)[1] : -1;
}

rcx::Bytes pseudoRandom(std::size_t n, std::uint32_t seed)
{
    rcx::Bytes out(n);
    for (auto &b : out) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(seed >> 16);
    }
    return out;
}

// Motorola S-records (S1, 16 bytes a line, S9 at the end), as nqc reads a firmware file.
QByteArray sRecords(const rcx::Bytes &image, int address)
{
    auto line = [](char type, int at, const rcx::Bytes &data) {
        rcx::Bytes fields{static_cast<std::uint8_t>(data.size() + 3), static_cast<std::uint8_t>(at >> 8),
                          static_cast<std::uint8_t>(at & 0xFF)};
        fields.insert(fields.end(), data.begin(), data.end());
        fields.push_back(static_cast<std::uint8_t>(~std::accumulate(fields.begin(), fields.end(), 0u)));
        QByteArray text = QByteArray("S") + type;
        for (const std::uint8_t b : fields) {
            text += QByteArray::number(b, 16).rightJustified(2, '0').toUpper();
        }
        return text + '\n';
    };
    QByteArray out;
    for (std::size_t at = 0; at < image.size(); at += 16) {
        const auto end = image.begin() + static_cast<std::ptrdiff_t>(std::min(image.size(), at + 16));
        out += line('1', address + static_cast<int>(at), rcx::Bytes(image.begin() + static_cast<std::ptrdiff_t>(at), end));
    }
    return out + line('9', address, {});
}

// The firmware's version as Get versions gives it ("3.28"; "0.0": none), or "no reply".
QString firmwareVersion(PcPort &pc)
{
    const auto reply = pc.call(keyed(rcx::OpGetVersions, rcx::FirmwareKey), 9, 500);
    if (!reply) {
        return "no reply";
    }
    return QString("%1.%2").arg((*reply)[5] << 8 | (*reply)[6]).arg((*reply)[7] << 8 | (*reply)[8]);
}

} // namespace

class TestRigDownload : public RigTestCase {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void programRuns_data();
    void programRuns();
    void secondDownloadWhileRunning();
    void programBlocks_data();
    void programBlocks();
    void firmwareByNqc_data();
    void firmwareByNqc();
    void firmwareByHand_data();
    void firmwareByHand();
    void romOnly_data();
    void romOnly();

private:
    // nqc with these arguments against the rig; its exit code, its output in `output`.
    int nqc(QStringList arguments, QString *output = nullptr);
    QString writeFile(const QString &name, const QByteArray &contents);
    // Waits until the RCX's variable holds `value` (the program ran that far).
    bool variableBecomes(int index, std::int16_t value, int ms = 5000);

    QString m_nqc;
};

void TestRigDownload::initTestCase()
{
    m_nqc = QStandardPaths::findExecutable("nqc");
    if (m_nqc.isEmpty()) {
        QSKIP("nqc is not installed (scripts/deps.sh installs it)");
    }
}

void TestRigDownload::init()
{
    QVERIFY(m_dir.isValid());
}

void TestRigDownload::cleanup()
{
    m_rig.reset();
}

int TestRigDownload::nqc(QStringList arguments, QString *output)
{
    arguments.prepend("-S" + QString::fromStdString(m_rig->linkPath()));
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(m_nqc, arguments);
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    if (output) {
        *output = QString::fromLocal8Bit(process.readAll());
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

QString TestRigDownload::writeFile(const QString &name, const QByteArray &contents)
{
    QFile file(m_dir.filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(contents) != contents.size()) {
        return {};
    }
    return file.fileName();
}

bool TestRigDownload::variableBecomes(int index, std::int16_t value, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (m_rig->variable(index) != value) {
        if (clock.elapsed() > ms) {
            qWarning("variable %d is %d, not %d; the firmware noted: %s", index, m_rig->variable(index), value,
                     [this] {
                         std::string all;
                         for (const std::string &line : m_rig->firmwareLog()) {
                             all += line + "; ";
                         }
                         return all;
                     }().c_str());
            return false;
        }
        QTest::qWait(10);
    }
    return true;
}

// nqc downloads a program into an RCX that has firmware and no program, and starts it; the
// variables it sets are what the PC then reads.
void TestRigDownload::programRuns_data()
{
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<int>("program"); // selected first (nqc -pgm); 0: as the RCX starts
    QTest::addColumn<double>("lossRate");
    QTest::addColumn<int>("variable");
    QTest::addColumn<int>("value");
    QTest::newRow("one task, one block") << QByteArray("int a; int b; task main() { a = 5; b = a + 1230; }")
                                         << 0 << 0.0 << 1 << 1235;
    // 21 bytes of main: two blocks; the subroutine and the second task each one of their own.
    const QByteArray tasksAndSubroutine = "int x;\n"
                                          "sub bump() { x = x + 3; }\n"
                                          "task main() { x = 4; bump(); SetUserDisplay(x, 0); start second; }\n"
                                          "task second() { x = x * 2; }\n";
    QTest::newRow("tasks and a subroutine") << tasksAndSubroutine << 0 << 0.0 << 0 << 14;
    QTest::newRow("into program 3") << tasksAndSubroutine << 3 << 0.0 << 0 << 14;
    QByteArray many = "int sum; int i; task main() { sum = 0; i = 0; while (i < 8) { ";
    for (int k = 1; k <= 20; ++k) {
        many += "sum += " + QByteArray::number(k) + "; ";
    }
    many += "i++; } }";
    QTest::newRow("many blocks") << many << 0 << 0.0 << 0 << 8 * 210;
    // Every reply may lose a byte: nqc sends the same request again until one comes whole.
    QTest::newRow("on a lossy path") << tasksAndSubroutine << 0 << 0.01 << 0 << 14;
}

void TestRigDownload::programRuns()
{
    QFETCH(QByteArray, source);
    QFETCH(int, program);
    QFETCH(double, lossRate);
    QFETCH(int, variable);
    QFETCH(int, value);
    rig::Options o;
    o.program = false;
    o.lossRate = lossRate;
    o.seed = 7;
    QVERIFY(start(o));
    QVERIFY(!m_rig->programLoaded());
    const QString file = writeFile("prog.nqc", source);
    QString output;
    if (program > 0) {
        QVERIFY2(nqc({"-TRCX2", "-pgm", QString::number(program)}, &output) == 0, qPrintable(output));
    }
    const int exit = nqc({"-TRCX2", "-d", file, "-run"}, &output);
    QVERIFY2(exit == 0, qPrintable(output));
    QVERIFY(m_rig->programLoaded());
    QVERIFY(variableBecomes(variable, static_cast<std::int16_t>(value)));
    PcPort pc(m_rig->linkPath());
    const auto read = pc.readVariable(variable);
    QVERIFY(read);
    QCOMPARE(*read, value);
}

// A program that never ends is replaced by the next download (nqc stops it first), and a
// Begin download without that stop stops it all the same: the code is about to change.
void TestRigDownload::secondDownloadWhileRunning()
{
    rig::Options o;
    o.program = false;
    QVERIFY(start(o));
    const QString endless = writeFile("endless.nqc", "int n; task main() { while (true) { n = 1; n = 2; } }");
    QCOMPARE(nqc({"-TRCX2", "-d", endless, "-run"}), 0);
    QVERIFY(variableBecomes(0, 2));
    QVERIFY(m_rig->programRunning());

    const QString once = writeFile("once.nqc", "int n; task main() { n = 77; }");
    QCOMPARE(nqc({"-TRCX2", "-d", once, "-run"}), 0);
    QVERIFY(variableBecomes(0, 77));
    QTest::qWait(50);
    QCOMPARE(m_rig->variable(0), 77);
    QVERIFY(!m_rig->programRunning());

    QCOMPARE(nqc({"-TRCX2", "-d", endless, "-run"}), 0);
    QVERIFY(variableBecomes(0, 2));
    PcPort pc(m_rig->linkPath());
    QCOMPARE(status(pc.call({rcx::OpBeginTaskDownload, 0, 1, 0, 4, 0}, 2)), 0);
    QVERIFY(!m_rig->programRunning());
}

// Begin download and Transfer block by hand, one fault at a time: the status the RCX gives,
// and that a refused download installs nothing.
void TestRigDownload::programBlocks_data()
{
    QTest::addColumn<int>("freeBytes"); // memory a record store made first leaves free; -1: no store
    QTest::addColumn<int>("taskNumber");
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("beginStatus");
    QTest::addColumn<QList<int>>("blockNumbers");  // blocks sent, in order, each 4 bytes of code
    QTest::addColumn<QList<int>>("checksumErrors"); // added to each block's checksum
    QTest::addColumn<QList<int>>("statuses");
    QTest::addColumn<bool>("loaded");
    QTest::newRow("two blocks") << -1 << 0 << 8 << 0 << QList<int>{1, 0} << QList<int>{0, 0} << QList<int>{0, 0} << true;
    QTest::newRow("a block's checksum wrong, then right")
        << -1 << 0 << 8 << 0 << QList<int>{1, 1, 0} << QList<int>{1, 0, 0} << QList<int>{3, 0, 0} << true;
    QTest::newRow("a block out of sequence") << -1 << 0 << 8 << 0 << QList<int>{2} << QList<int>{0} << QList<int>{6} << false;
    QTest::newRow("broken off") << -1 << 0 << 8 << 0 << QList<int>{1} << QList<int>{0} << QList<int>{0} << false;
    QTest::newRow("fewer bytes than announced") << -1 << 0 << 12 << 0 << QList<int>{1, 0} << QList<int>{0, 0}
                                                << QList<int>{0, 6} << false;
    QTest::newRow("more bytes than announced") << -1 << 0 << 4 << 0 << QList<int>{1, 0} << QList<int>{0, 0}
                                               << QList<int>{0, 6} << false;
    QTest::newRow("more than the memory") << -1 << 0 << 7000 << 1 << QList<int>{0} << QList<int>{0} << QList<int>{6} << false;
    // The code and the record store share the memory: a task of exactly what is left fits.
    QTest::newRow("exactly the free memory") << 12 << 0 << 12 << 0 << QList<int>{1, 2, 0} << QList<int>{0, 0, 0}
                                             << QList<int>{0, 0, 0} << true;
    QTest::newRow("one byte more than the free memory")
        << 12 << 0 << 13 << 1 << QList<int>{0} << QList<int>{0} << QList<int>{6} << false;
    QTest::newRow("task 10") << -1 << 10 << 4 << 2 << QList<int>{0} << QList<int>{0} << QList<int>{6} << false;
}

void TestRigDownload::programBlocks()
{
    QFETCH(int, freeBytes);
    QFETCH(int, taskNumber);
    QFETCH(int, length);
    QFETCH(int, beginStatus);
    QFETCH(QList<int>, blockNumbers);
    QFETCH(QList<int>, checksumErrors);
    QFETCH(QList<int>, statuses);
    QFETCH(bool, loaded);
    rig::Options o;
    o.program = false;
    // The store the rows below make is bounded by the memory alone, not by the rig's limit.
    o.storeCapacity = static_cast<int>(rig::Firmware::DefaultMemory / 3);
    QVERIFY(start(o));
    PcPort pc(m_rig->linkPath());
    if (freeBytes >= 0) {
        // 3 bytes an entry, the size entry included.
        const int used = static_cast<int>(rig::Firmware::DefaultMemory) - freeBytes;
        QCOMPARE(used % 3, 0);
        const int entries = used / 3 - 1;
        QCOMPARE(status(pc.call({rcx::OpSetDatalogSize, static_cast<std::uint8_t>(entries & 0xFF),
                                 static_cast<std::uint8_t>(entries >> 8)}, 2)), 0);
    }
    QCOMPARE(status(pc.call({rcx::OpTransferBlock, 0, 0, 0, 0, 0}, 2)), 6); // nothing begun
    QCOMPARE(status(pc.call({rcx::OpBeginTaskDownload, 0, static_cast<std::uint8_t>(taskNumber), 0,
                             static_cast<std::uint8_t>(length & 0xFF), static_cast<std::uint8_t>(length >> 8)}, 2)),
             beginStatus);
    const rcx::Bytes code{0x51, 0x00, 0x51, 0x01}; // two Play sound instructions
    for (qsizetype i = 0; i < blockNumbers.size(); ++i) {
        QCOMPARE(status(pc.call(block(blockNumbers[i], code, checksumErrors[i]), 2)), statuses[i]);
    }
    QCOMPARE(m_rig->programLoaded(), loaded);
}

// nqc puts a firmware image on an RCX that has only its ROM; then a program goes on it too.
void TestRigDownload::firmwareByNqc_data()
{
    QTest::addColumn<int>("imageBytes");
    QTest::addColumn<double>("lossRate");
    QTest::newRow("more than the image's checksum covers") << 20000 << 0.0;
    // nqc tries a block four times, and Unlock and the versions after it only once: on a
    // lossy path a download fails now and then, as on the RCX, and the user starts it again.
    QTest::newRow("on a lossy path") << 2000 << 0.01;
}

void TestRigDownload::firmwareByNqc()
{
    QFETCH(int, imageBytes);
    QFETCH(double, lossRate);
    rig::Options o;
    o.firmware = false;
    o.lossRate = lossRate;
    QVERIFY(start(o));
    const QString program = writeFile("prog.nqc", "int n; task main() { n = 42; }");
    QString output;
    QVERIFY(nqc({"-TRCX2", "-d", program}, &output) != 0);
    QVERIFY2(output.contains("firmware", Qt::CaseInsensitive), qPrintable(output));

    const QString image = writeFile("image.srec", sRecords(pseudoRandom(static_cast<std::size_t>(imageBytes), 3), 0x8000));
    int tries = 1;
    while (nqc({"-firmware", image}, &output) != 0 && tries < 5) {
        ++tries;
    }
    QVERIFY2(m_rig->hasFirmware(), qPrintable(output));
    qInfo("firmware downloaded in %d tries", tries);
    PcPort pc(m_rig->linkPath());
    QCOMPARE(firmwareVersion(pc), "3.28");
    QVERIFY(!m_rig->programLoaded());

    QVERIFY2(nqc({"-TRCX2", "-d", program, "-run"}, &output) == 0, qPrintable(output));
    QVERIFY(variableBecomes(0, 42));
}

// A firmware download by hand: Delete firmware, Start firmware download, blocks, Unlock.
// Only an image that came whole with its checksums right starts; anything else leaves the
// ROM alone, and a download from the start then succeeds.
void TestRigDownload::firmwareByHand_data()
{
    QTest::addColumn<int>("imageChecksumError");
    QTest::addColumn<QList<int>>("blockNumbers"); // 600 bytes: blocks 1, 2, 0 of 200 bytes
    QTest::addColumn<QList<int>>("checksumErrors");
    QTest::addColumn<QList<int>>("statuses");
    QTest::addColumn<bool>("unlocks");
    QTest::newRow("whole") << 0 << QList<int>{1, 2, 0} << QList<int>{0, 0, 0} << QList<int>{0, 0, 0} << true;
    QTest::newRow("a block's checksum wrong, sent again")
        << 0 << QList<int>{1, 2, 2, 0} << QList<int>{0, 5, 0, 0} << QList<int>{0, 3, 0, 0} << true;
    QTest::newRow("the image's checksum wrong")
        << 1 << QList<int>{1, 2, 0} << QList<int>{0, 0, 0} << QList<int>{0, 0, 4} << false;
    QTest::newRow("broken off") << 0 << QList<int>{1, 2} << QList<int>{0, 0} << QList<int>{0, 0} << false;
    // The image's length is known only by its last block: one left out, and the sum is off.
    QTest::newRow("a block left out") << 0 << QList<int>{1, 0} << QList<int>{0, 0} << QList<int>{0, 4} << false;
}

void TestRigDownload::firmwareByHand()
{
    QFETCH(int, imageChecksumError);
    QFETCH(QList<int>, blockNumbers);
    QFETCH(QList<int>, checksumErrors);
    QFETCH(QList<int>, statuses);
    QFETCH(bool, unlocks);
    rig::Options o;
    o.firmware = false;
    QVERIFY(start(o));
    PcPort pc(m_rig->linkPath());
    QCOMPARE(firmwareVersion(pc), "0.0");

    const rcx::Bytes image = pseudoRandom(3 * FirmwareBlock, 11);
    const int checksum = (std::accumulate(image.begin(), image.end(), 0) + imageChecksumError) & 0xFFFF;
    QVERIFY(pc.call(keyed(rcx::OpDeleteFirmware, rcx::FirmwareKey), 1));
    QCOMPARE(status(pc.call({rcx::OpBeginFirmwareDownload, 0x00, 0x80, static_cast<std::uint8_t>(checksum & 0xFF),
                             static_cast<std::uint8_t>(checksum >> 8), 0}, 2)), 0);
    for (qsizetype i = 0; i < blockNumbers.size(); ++i) {
        const int number = blockNumbers[i];
        const auto first = image.begin() + static_cast<std::ptrdiff_t>(FirmwareBlock) * (number == 0 ? 2 : number - 1);
        const rcx::Bytes data(first, first + static_cast<std::ptrdiff_t>(FirmwareBlock));
        QCOMPARE(status(pc.call(block(number, data, checksumErrors[i]), 2)), statuses[i]);
    }
    const auto unlocked = pc.call(keyed(rcx::OpUnlockFirmware, rcx::UnlockKey), 26, 500);
    QCOMPARE(unlocked.has_value(), unlocks);
    if (unlocked) {
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(unlocked->data()) + 1, 25), "Just a bit off the block!");
    }
    QCOMPARE(m_rig->hasFirmware(), unlocks);
    QCOMPARE(firmwareVersion(pc), unlocks ? "3.28" : "0.0");
    QCOMPARE(pc.readVariable(0).has_value(), unlocks);

    const QString file = writeFile("image.srec", sRecords(image, 0x8000));
    QCOMPARE(nqc({"-firmware", file}), 0);
    QVERIFY(m_rig->hasFirmware());
    // Deleting it leaves the ROM again.
    QVERIFY(pc.call(keyed(rcx::OpDeleteFirmware, rcx::FirmwareKey), 1));
    QVERIFY(!m_rig->hasFirmware());
    QCOMPARE(firmwareVersion(pc), "0.0");
}

// Without firmware the RCX answers only its ROM's requests.
void TestRigDownload::romOnly_data()
{
    QTest::addColumn<rcx::Bytes>("request");
    QTest::addColumn<int>("replyLength");
    QTest::addColumn<bool>("answered");
    QTest::newRow("Alive") << rcx::Bytes{rcx::OpAlive} << 1 << true;
    QTest::newRow("Get versions") << keyed(rcx::OpGetVersions, rcx::FirmwareKey) << 9 << true;
    QTest::newRow("Get versions, wrong key") << rcx::Bytes{rcx::OpGetVersions, 1, 2, 3, 4, 5} << 9 << false;
    QTest::newRow("Delete firmware") << keyed(rcx::OpDeleteFirmware, rcx::FirmwareKey) << 1 << true;
    QTest::newRow("Transfer block, nothing begun") << rcx::Bytes{rcx::OpTransferBlock, 0, 0, 0, 0, 0} << 2 << true;
    QTest::newRow("Unlock, nothing downloaded") << keyed(rcx::OpUnlockFirmware, rcx::UnlockKey) << 26 << false;
    QTest::newRow("Transfer block longer than any") << block(1, rcx::Bytes(513, 7)) << 2 << false;
    QTest::newRow("Get value") << rcx::Bytes{rcx::OpGetValue, 0, 5} << 3 << false;
    QTest::newRow("Set variable") << rcx::Bytes{rcx::OpSetVariable, 5, 2, 0, 0} << 1 << false;
    QTest::newRow("Get battery") << rcx::Bytes{rcx::OpGetBattery} << 3 << false;
    QTest::newRow("Set record store size") << rcx::Bytes{rcx::OpSetDatalogSize, 10, 0} << 2 << false;
    QTest::newRow("Upload records") << rcx::Bytes{rcx::OpUploadDatalog, 0, 0, 1, 0} << 4 << false;
    QTest::newRow("Stop all tasks") << rcx::Bytes{rcx::OpStopAllTasks} << 1 << false;
    QTest::newRow("Delete all tasks") << rcx::Bytes{rcx::OpDeleteTasks} << 1 << false;
    QTest::newRow("Begin task download") << rcx::Bytes{rcx::OpBeginTaskDownload, 0, 0, 0, 4, 0} << 2 << false;
    QTest::newRow("Start task") << rcx::Bytes{rcx::OpStartTask, 0} << 1 << false;
    QTest::newRow("Select program") << rcx::Bytes{rcx::OpSelectProgram, 1} << 1 << false;
    QTest::newRow("Play sound") << rcx::Bytes{rcx::OpPlaySound, 5} << 1 << false;
}

void TestRigDownload::romOnly()
{
    QFETCH(rcx::Bytes, request);
    QFETCH(int, replyLength);
    QFETCH(bool, answered);
    rig::Options o;
    o.firmware = false;
    QVERIFY(start(o));
    PcPort pc(m_rig->linkPath());
    QCOMPARE(pc.call(request, static_cast<std::size_t>(replyLength), 300).has_value(), answered);
    QVERIFY(pc.lastEchoOk());
    QVERIFY(!m_rig->hasFirmware());
    QVERIFY(pc.call({rcx::OpAlive}, 1, 300)); // whatever came before, the next request is heard
}

QTEST_GUILESS_MAIN(TestRigDownload)
#include "test_rig_download.moc"
