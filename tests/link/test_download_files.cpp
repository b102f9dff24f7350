// The files a download starts from: firmware as S-records and nqc's compiled program images.
// Both are checked whole before anything goes to the RCX, and a broken file says where.

#include "link/codec/FirmwareFile.h"
#include "link/codec/ProgramImage.h"

#include <QTest>

namespace {

// One S-record of `type` with the address in `addressBytes` bytes and a correct checksum.
std::string record(int type, std::uint32_t address, std::vector<std::uint8_t> data, int addressBytes = 2)
{
    std::vector<std::uint8_t> raw{std::uint8_t(addressBytes + data.size() + 1)};
    for (int i = addressBytes - 1; i >= 0; --i)
        raw.push_back(std::uint8_t(address >> (8 * i)));
    raw.insert(raw.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (std::uint8_t b : raw)
        sum += b;
    raw.push_back(std::uint8_t(~sum));
    std::string line = "S" + std::to_string(type);
    static const char hex[] = "0123456789ABCDEF";
    for (std::uint8_t b : raw) {
        line += hex[b >> 4];
        line += hex[b & 15];
    }
    return line + "\n";
}

std::vector<std::uint8_t> bytes(std::initializer_list<int> list)
{
    std::vector<std::uint8_t> v;
    for (int b : list)
        v.push_back(std::uint8_t(b));
    return v;
}

// nqc -TRCX2 -O of a program with tasks main and t2 and a subroutine s1 (see the test).
const std::vector<std::uint8_t> NqcImage = bytes({
    0x52, 0x43, 0x58, 0x49, 0x02, 0x01, 0x03, 0x00, 0x04, 0x00, 0x03, 0x00, 0x01, 0x00, 0x05, 0x00,
    0x14, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1e, 0x00, 0x13, 0x07, 0x02, 0x07,
    0xe1, 0x87, 0x14, 0x00, 0x02, 0x01, 0x00, 0x27, 0x06, 0x24, 0x00, 0x02, 0x01, 0x00, 0x95, 0x82,
    0x00, 0x00, 0x00, 0x00, 0xf5, 0xff, 0x17, 0x00, 0x71, 0x01, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00,
    0x51, 0x01, 0x00, 0x00, 0x01, 0x00, 0x03, 0x00, 0x73, 0x31, 0x00, 0x00, 0x00, 0x05, 0x00, 0x6d,
    0x61, 0x69, 0x6e, 0x00, 0x00, 0x01, 0x03, 0x00, 0x74, 0x32, 0x00, 0x02, 0x00, 0x02, 0x00, 0x78,
    0x00,
});

} // namespace

class TestDownloadFiles : public QObject {
    Q_OBJECT

private slots:
    void firmwareIsReadWhole();
    void brokenFirmwareNamesTheLine_data();
    void brokenFirmwareNamesTheLine();
    void firmwareSizesAtTheEdges();
    void nqcImageGivesItsChunks();
    void brokenImageIsRefused_data();
    void brokenImageIsRefused();
};

void TestDownloadFiles::firmwareIsReadWhole()
{
    // A header, two data records with a gap between them, a count and an end record; CR LF.
    std::string text = record(0, 0, bytes({'f', 'w'}));
    text += record(1, 0x8000, bytes({1, 2, 3}));
    text += record(2, 0x8005, bytes({0xFF}), 3);
    text += record(5, 2, {});
    text += record(9, 0x8000, {});
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2))
        text.insert(at, "\r");
    const rcx::FirmwareRead read = rcx::readSRecords(text);
    QVERIFY2(read.ok, read.error.c_str());
    QCOMPARE(read.image.start, std::uint16_t(0x8000));
    QCOMPARE(read.image.data, bytes({1, 2, 3, 0, 0, 0xFF}));
    QCOMPARE(read.image.checksum(), std::uint16_t(1 + 2 + 3 + 0xFF));
}

void TestDownloadFiles::brokenFirmwareNamesTheLine_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("error");
    const std::string good = record(1, 0x8000, bytes({1, 2, 3}));
    std::string badSum = good;
    badSum[badSum.size() - 2] = badSum[badSum.size() - 2] == '0' ? '1' : '0';
    QTest::newRow("empty file") << QByteArray() << "no firmware";
    QTest::newRow("only a header") << QByteArray::fromStdString(record(0, 0, bytes({'x'}))) << "no firmware";
    QTest::newRow("a text file") << QByteArray("Hello\nworld\n") << "line 1: not an S-record";
    QTest::newRow("bad checksum, second line") << QByteArray::fromStdString(good + badSum) << "line 2: wrong checksum";
    QTest::newRow("count disagrees") << QByteArray::fromStdString(good + "S1070000010203F2\n") << "line 2: the record says 7";
    QTest::newRow("not hex") << QByteArray::fromStdString("S1068000010G03F2\n") << "line 1: not hexadecimal";
    QTest::newRow("odd digits") << QByteArray::fromStdString(good.substr(0, good.size() - 2) + "\n") << "line 1: not hexadecimal";
    QTest::newRow("S4") << QByteArray::fromStdString("S4068000010203F2\n") << "S4 is not";
    QTest::newRow("no type") << QByteArray("S\n") << "line 1: not an S-record";
    QTest::newRow("below the firmware") << QByteArray::fromStdString(record(1, 0x7FFF, bytes({1})))
                                        << "line 1: address 0x7FFF is outside";
    QTest::newRow("runs past its end") << QByteArray::fromStdString(good + record(1, 0xCFFF, bytes({1, 2})))
                                       << "line 2: address 0xD000 is outside";
    QTest::newRow("32-bit address far away") << QByteArray::fromStdString(record(3, 0x18000, bytes({1}), 4))
                                             << "outside the firmware";
    QTest::newRow("same address, other value") << QByteArray::fromStdString(good + record(1, 0x8001, bytes({9})))
                                               << "line 2: address 0x8001 is given twice";
    QTest::newRow("data after the end") << QByteArray::fromStdString(record(9, 0x8000, {}) + good)
                                        << "line 2: a record after the end";
    QTest::newRow("short for its address") << QByteArray("S20301F00B\n") << "too short for its address";
}

void TestDownloadFiles::brokenFirmwareNamesTheLine()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, error);
    const rcx::FirmwareRead read = rcx::readSRecords(std::string_view(text.constData(), std::size_t(text.size())));
    QVERIFY(!read.ok);
    QVERIFY2(QString::fromStdString(read.error).contains(error), read.error.c_str());
}

void TestDownloadFiles::firmwareSizesAtTheEdges()
{
    // The whole of the firmware's memory is fine; a file larger than any firmware is not read.
    std::string text;
    for (std::uint32_t at = rcx::FirmwareLowest; at < rcx::FirmwareEnd; at += 32)
        text += record(1, at, std::vector<std::uint8_t>(32, 0xAA));
    const rcx::FirmwareRead full = rcx::readSRecords(text);
    QVERIFY2(full.ok, full.error.c_str());
    QCOMPARE(full.image.data.size(), rcx::MaxFirmwareBytes);

    const std::string huge(rcx::MaxFirmwareFileBytes + 1, 'S');
    const rcx::FirmwareRead tooLarge = rcx::readSRecords(huge);
    QVERIFY(!tooLarge.ok);
    QVERIFY(QString::fromStdString(tooLarge.error).contains(QStringLiteral("larger than any firmware")));
}

void TestDownloadFiles::nqcImageGivesItsChunks()
{
    const rcx::ProgramRead read = rcx::readProgramImage(NqcImage);
    QVERIFY2(read.ok, read.error.c_str());
    const auto &chunks = read.image.chunks;
    QCOMPARE(chunks.size(), std::size_t(3));
    // As nqc -L lists them: sub 0 (5 bytes), task 0 (30 bytes), task 1 (2 bytes).
    QCOMPARE(chunks[0].kind, rcx::ProgramChunk::Kind::Subroutine);
    QCOMPARE(chunks[0].code, bytes({0x14, 0x00, 0x02, 0x03, 0x00}));
    QCOMPARE(chunks[1].kind, rcx::ProgramChunk::Kind::Task);
    QCOMPARE(chunks[1].number, 0);
    QCOMPARE(chunks[1].code.size(), std::size_t(30));
    QCOMPARE(chunks[1].code.front(), std::uint8_t(0x13));
    QCOMPARE(chunks[1].code.back(), std::uint8_t(0x01));
    QCOMPARE(chunks[2].number, 1);
    QCOMPARE(chunks[2].code, bytes({0x51, 0x01}));
    QCOMPARE(read.image.codeBytes(), std::size_t(37));
}

void TestDownloadFiles::brokenImageIsRefused_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("error");
    auto q = [](const std::vector<std::uint8_t> &v) {
        return QByteArray(reinterpret_cast<const char *>(v.data()), qsizetype(v.size()));
    };
    std::vector<std::uint8_t> v;
    QTest::newRow("empty") << QByteArray() << "does not begin with RCXI";
    QTest::newRow("firmware given as a program") << QByteArray("S00600004844521B\n") << "does not begin with RCXI";
    v = NqcImage;
    v.resize(40);
    QTest::newRow("cut inside a chunk") << q(v) << "chunk 2 says 30 bytes";
    v = NqcImage;
    v.resize(20);
    v[14] = 0xFF;
    v[15] = 0xFF;
    QTest::newRow("length beyond the file") << q(v) << "chunk 1 says 65535";
    v = NqcImage;
    v[6] = 4;
    v.resize(68); // the symbols cut off
    QTest::newRow("more chunks than the file") << q(v) << "ends inside chunk";
    v = NqcImage;
    v[6] = 0;
    QTest::newRow("no chunks") << q(v) << "no tasks";
    v = NqcImage;
    v[24] = 7;
    QTest::newRow("unknown chunk type") << q(v) << "type 7";
    v = NqcImage;
    v[25] = 10;
    QTest::newRow("task 10") << q(v) << "task 10 is beyond";
    v = NqcImage;
    v[61] = 0;
    QTest::newRow("task 0 twice") << q(v) << "task 0 is given twice";
    v = NqcImage;
    v[25] = 2;
    QTest::newRow("no main task") << q(v) << "no main task";
    QTest::newRow("larger than memory") << QByteArray(int(rcx::MaxProgramFileBytes) + 1, 'R') << "larger than any";
}

void TestDownloadFiles::brokenImageIsRefused()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, error);
    const rcx::ProgramRead read = rcx::readProgramImage(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(file.constData()), std::size_t(file.size())));
    QVERIFY(!read.ok);
    QVERIFY2(QString::fromStdString(read.error).contains(error), read.error.c_str());
}

QTEST_APPLESS_MAIN(TestDownloadFiles)
#include "test_download_files.moc"
