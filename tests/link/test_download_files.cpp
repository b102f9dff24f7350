// The files a download starts from: firmware as S-records and nqc's compiled program images.
// Both are checked whole before anything goes to the RCX, and a broken file says where.

#include "link/codec/FirmwareFile.h"
#include "link/codec/ProgramImage.h"
#include "support/DownloadFiles.h"

#include <QTest>
#include <algorithm>
#include <cctype>

namespace {

// One S-record of `type` with the address in `addressBytes` bytes and a correct checksum.
std::string record(int type, std::uint32_t address, std::vector<std::uint8_t> data, int addressBytes = 2)
{
    // The count byte covers the address, the data and the checksum, so record(1, 0x8000, {1, 2,
    // 3}) starts with 2 + 3 + 1 = 6.
    std::vector<std::uint8_t> raw{std::uint8_t(addressBytes + data.size() + 1)};
    // The address goes most significant byte first, so 0x8000 in two bytes becomes 0x80 then 0x00,
    // and a four-byte S3 address gets its two leading zero bytes too.
    for (int i = addressBytes - 1; i >= 0; --i)
        raw.push_back(std::uint8_t(address >> (8 * i)));
    raw.insert(raw.end(), data.begin(), data.end());
    // The checksum is the ones' complement of the low byte of the sum of count, address and data:
    // for the record above 6 + 0x80 + 0 + 1 + 2 + 3 = 0x8C, giving 0x73.
    unsigned sum = 0;
    for (std::uint8_t b : raw)
        sum += b;
    raw.push_back(std::uint8_t(~sum));
    std::string line = "S" + std::to_string(type);
    static const char hex[] = "0123456789ABCDEF";
    // Each byte is written as two upper-case hex digits, high nibble first, after the "S" and type
    // digit.
    for (std::uint8_t b : raw) {
        line += hex[b >> 4];
        line += hex[b & 15];
    }
    return line + "\n";
}

// Each int is cut to its low byte, so the lists can mix characters such as 'f' with byte values.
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

// Each data-driven pair has a _data slot that fills rows and a slot of the same name that QTest
// runs once per row.
class TestDownloadFiles : public QObject {
    Q_OBJECT

private slots:
    void firmwareIsReadWhole_data();
    void firmwareIsReadWhole();
    void brokenFirmwareNamesTheLine_data();
    void brokenFirmwareNamesTheLine();
    void firmwareSizesAtTheEdges_data();
    void firmwareSizesAtTheEdges();
    void nqcImageGivesItsChunks();
    void imageIsReadToItsEnd_data();
    void imageIsReadToItsEnd();
    void brokenImageIsRefused_data();
    void brokenImageIsRefused();
};

// Every row's expected data starts at 0x8000, and the test checks that start separately.
void TestDownloadFiles::firmwareIsReadWhole_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("data"); // from 0x8000 on
    auto q = [](const std::string &t) { return QByteArray::fromStdString(t); };
    // Most rows spell the same six bytes in a different file layout, so they must all read back to
    // this one image.
    const QByteArray six("\x01\x02\x03\x04\x05\xFF", 6);
    // An S0 header, an S1 and a three-byte-address S2 record, an S5 count of 2 data records and an
    // S9 end.
    std::string crlf = record(0, 0, bytes({'f', 'w'})) + record(1, 0x8000, bytes({1, 2, 3})) +
                       record(2, 0x8003, bytes({4, 5, 0xFF}), 3) + record(5, 2, {}) + record(9, 0x8000, {});
    // Inserting the CR moves the LF to at + 1, so the next search starts at at + 2 to pass it and
    // find the following line's LF.
    for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2))
        crlf.insert(at, "\r");
    QTest::newRow("header, S1 and S2, a count, CR LF") << q(crlf) << six;
    // The expected bytes are i * 11 + 3 cut to a byte; byte 30, for example, is 333 - 256 = 77.
    QByteArray made;
    for (int i = 0; i < 70; ++i)
        made.append(char(i * 11 + 3));
    QTest::newRow("as the tests' firmware files are made") << firmwareFile(70, 11, 3, true, true) << made;
    QTest::newRow("S3 records, S7 end") << q(record(3, 0x8000, bytes({1, 2, 3}), 4) +
                                             record(3, 0x8003, bytes({4, 5, 0xFF}), 4) + record(7, 0x8000, {}, 4))
                                        << six;
    QTest::newRow("S8 end, blank lines and trailing blanks")
        << q(record(2, 0x8000, bytes({1, 2, 3, 4, 5, 0xFF}), 3) + "\n  \n" + record(8, 0x8000, {}, 3) + "\n")
        << six;
    // Records that give an address again with the same value overlap harmlessly.
    QTest::newRow("an address given twice with the same value")
        << q(record(1, 0x8000, bytes({1, 2, 3, 4})) + record(1, 0x8002, bytes({3, 4, 5, 0xFF})) + record(9, 0, {}))
        << six;
    // Data is placed by address, not by line order, so a later address listed first still gives
    // the same six bytes.
    QTest::newRow("records out of order") << q(record(1, 0x8003, bytes({4, 5, 0xFF})) +
                                               record(1, 0x8000, bytes({1, 2, 3})) + record(9, 0, {}))
                                          << six;
    // Lower-casing turns both the leading "S" and the hex digits to lower case, and the reader
    // must accept both.
    std::string lower = record(1, 0x8000, bytes({1, 2, 3, 4, 5, 0xFF})) + record(9, 0, {});
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return char(std::tolower(c)); });
    QTest::newRow("lower case") << q(lower) << six;
    // A count record counts data records, an empty one too.
    QTest::newRow("an empty data record, counted") << q(record(1, 0x8000, bytes({1, 2, 3, 4, 5, 0xFF})) +
                                                       record(1, 0x8006, {}) + record(5, 2, {}) + record(9, 0, {}))
                                                   << six;
}

// Each row must read cleanly and give exactly its expected bytes at 0x8000, with the image's
// checksum matching their plain byte sum.
void TestDownloadFiles::firmwareIsReadWhole()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, data);
    const rcx::FirmwareRead read = rcx::readSRecords(std::string_view(text.constData(), std::size_t(text.size())));
    QVERIFY2(read.ok, read.error.c_str());
    QCOMPARE(read.image.start, std::uint16_t(0x8000));
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(read.image.data.data()), qsizetype(read.image.data.size())), data);
    // The sum is kept as a 16-bit value: for the six bytes 1 + 2 + 3 + 4 + 5 + 255 = 270, which is
    // 0x010E.
    unsigned sum = 0;
    for (char c : data)
        sum += std::uint8_t(c);
    QCOMPARE(read.image.checksum(), std::uint16_t(sum));
}

// Each row gives a file and a part of the error it must bring; the line number in it lets a user
// find the damage.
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
    // After the count byte the line holds 6 bytes, while its count byte says 7.
    QTest::newRow("count disagrees") << QByteArray::fromStdString(good + "S1070000010203F2\n") << "line 2: the record says 7";
    QTest::newRow("not hex") << QByteArray::fromStdString("S1068000010G03F2\n") << "line 1: not hexadecimal";
    // Dropping the last digit and the newline leaves an odd number of hex digits, and a newline is
    // added back.
    QTest::newRow("odd digits") << QByteArray::fromStdString(good.substr(0, good.size() - 2) + "\n") << "line 1: not hexadecimal";
    QTest::newRow("S4") << QByteArray::fromStdString("S4068000010203F2\n") << "S4 is not";
    QTest::newRow("no type") << QByteArray("S\n") << "line 1: not an S-record";
    // The record lies one byte below 0x8000, the lowest address the reader accepts.
    QTest::newRow("below the firmware") << QByteArray::fromStdString(record(1, 0x7FFF, bytes({1})))
                                        << "line 1: address 0x7FFF is outside";
    // Two bytes at 0xCFFF run into 0xD000; the error names the first byte outside, not the
    // record's start.
    QTest::newRow("runs past its end") << QByteArray::fromStdString(good + record(1, 0xCFFF, bytes({1, 2})))
                                       << "line 2: address 0xD000 is outside";
    QTest::newRow("32-bit address far away") << QByteArray::fromStdString(record(3, 0x18000, bytes({1}), 4))
                                             << "outside the firmware";
    QTest::newRow("same address, other value") << QByteArray::fromStdString(good + record(1, 0x8001, bytes({9})))
                                               << "line 2: address 0x8001 is given twice";
    QTest::newRow("data after the end") << QByteArray::fromStdString(record(9, 0x8000, {}) + good)
                                        << "line 2: a record after the end";
    // An S2 address needs three bytes plus a checksum, but the count byte of 3 leaves room for
    // only three bytes in all.
    QTest::newRow("short for its address") << QByteArray("S20301F00B\n") << "too short for its address";
    // A damaged file is refused whole: sending what could be read would unlock broken firmware.
    const std::string end = record(9, 0x8000, {});
    // Without an end record a cut-off file can't be told from a whole one, so the error names the
    // last line read.
    QTest::newRow("no end record") << QByteArray::fromStdString(record(0, 0, bytes({'x'})) + good)
                                   << "the file ends after line 2 without its end record";
    // Ten characters keep "S1" and four bytes: the count 6, two address bytes and one data byte,
    // so three bytes follow the count.
    QTest::newRow("cut off inside a line")
        << QByteArray::fromStdString(good + record(1, 0x8003, bytes({4, 5, 6})).substr(0, 10) + "\n")
        << "line 2: the record says 6 bytes but holds 3";
    // The first record fills 0x8000 to 0x8002 and the next starts at 0x8005; the error names the
    // record after the gap.
    QTest::newRow("a record missing in the middle")
        << QByteArray::fromStdString(good + record(1, 0x8005, bytes({6, 7})) + end)
        << "line 2: no record gives 0x8003 to 0x8004";
    QTest::newRow("a hole of one byte, records out of order")
        << QByteArray::fromStdString(record(1, 0x8004, bytes({5})) + good + end)
        << "line 1: no record gives 0x8003 to 0x8003";
    // 0x8001 gets 2 both times, so that byte passes; 0x8002 gets 3 and then 9, and only that
    // conflict is reported.
    QTest::newRow("overlap with other values") << QByteArray::fromStdString(good + record(1, 0x8001, bytes({2, 9, 4})) + end)
                                               << "line 2: address 0x8002 is given twice";
    QTest::newRow("the count record says more records")
        << QByteArray::fromStdString(good + record(1, 0x8003, bytes({4})) + record(5, 3, {}) + end)
        << "line 3: the count record says 3 data records, but the file has 2 before it";
    QTest::newRow("the count record says fewer records")
        << QByteArray::fromStdString(good + record(1, 0x8003, bytes({4})) + record(5, 1, {}) + end)
        << "line 3: the count record says 1 data record, but the file has 2 before it";
    // An S6 count record carries a three-byte count field, checked against the data records before
    // it like an S5.
    QTest::newRow("a 24-bit count record") << QByteArray::fromStdString(good + record(6, 2, {}, 3) + end)
                                           << "line 2: the count record says 2 data records, but the file has 1 before it";
}

// The error is matched as a substring, and QVERIFY2 prints the whole message when it fails.
void TestDownloadFiles::brokenFirmwareNamesTheLine()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, error);
    const rcx::FirmwareRead read = rcx::readSRecords(std::string_view(text.constData(), std::size_t(text.size())));
    QVERIFY(!read.ok);
    QVERIFY2(QString::fromStdString(read.error).contains(error), read.error.c_str());
}

// Each expected checksum is the 16-bit sum of the 0xAA bytes, capped at 0x4C00 of them.
void TestDownloadFiles::firmwareSizesAtTheEdges_data()
{
    // Firmware of `size` bytes of 0xAA: Start firmware download carries the sum of at most the
    // first 0x4C00 of them, as the RCX's ROM checks it.
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("checksum");
    // 0x4BFF * 0xAA = 3307350, whose low 16 bits are 0x7756; the full span gives 0x7800, and every
    // larger size stays at 0x7800.
    QTest::newRow("one byte short of the checksum's span") << 0x4BFF << ((0x4BFF * 0xAA) & 0xFFFF);
    QTest::newRow("the checksum's span") << 0x4C00 << ((0x4C00 * 0xAA) & 0xFFFF);
    QTest::newRow("one byte more than the span") << 0x4C01 << ((0x4C00 * 0xAA) & 0xFFFF);
    // Even firmware that fills all of its memory is summed over only its first 0x4C00 bytes.
    QTest::newRow("the whole of the firmware's memory") << int(rcx::MaxFirmwareBytes) << ((0x4C00 * 0xAA) & 0xFFFF);
}

void TestDownloadFiles::firmwareSizesAtTheEdges()
{
    QFETCH(int, size);
    QFETCH(int, checksum);
    std::string text;
    // The image is split into 32-byte records from the lowest address; 0x4C01 = 608 * 32 + 1, so
    // its last record holds one byte.
    for (int at = 0; at < size; at += 32)
        text += record(1, rcx::FirmwareLowest + std::uint32_t(at), std::vector<std::uint8_t>(std::size_t(std::min(32, size - at)), 0xAA));
    // Every firmware file needs an end record, or the reader refuses it whole.
    text += record(9, 0x8000, {});
    const rcx::FirmwareRead read = rcx::readSRecords(text);
    QVERIFY2(read.ok, read.error.c_str());
    QCOMPARE(read.image.data.size(), std::size_t(size));
    QCOMPARE(read.image.checksum(), std::uint16_t(checksum));

    // A file larger than any firmware is not read.
    const std::string huge(rcx::MaxFirmwareFileBytes + 1, 'S');
    // A file one byte over the limit is refused with the size error before its contents matter.
    const rcx::FirmwareRead tooLarge = rcx::readSRecords(huge);
    QVERIFY(!tooLarge.ok);
    QVERIFY(QString::fromStdString(tooLarge.error).contains(QStringLiteral("larger than any firmware")));
}

void TestDownloadFiles::nqcImageGivesItsChunks()
{
    const rcx::ProgramRead read = rcx::readProgramImage(NqcImage);
    QVERIFY2(read.ok, read.error.c_str());
    const auto &chunks = read.image.chunks;
    // The subroutine chunk comes first, then tasks 0 and 1.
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
    // 5 + 30 + 2 = 37 bytes of code, with no padding or symbols counted.
    QCOMPARE(read.image.codeBytes(), std::size_t(37));
}

void TestDownloadFiles::imageIsReadToItsEnd_data()
{
    // nqc pads each chunk to four bytes and writes the symbols after the last; an image without
    // them still holds all its code.
    QTest::addColumn<int>("fileBytes");
    // 68 ends just after the last chunk's padding; 66 also drops its two pad bytes, so the code
    // runs to the last byte.
    QTest::newRow("as nqc writes it") << int(NqcImage.size());
    QTest::newRow("without the symbols") << 68;
    QTest::newRow("the last chunk's code ends the file") << 66;
}

void TestDownloadFiles::imageIsReadToItsEnd()
{
    QFETCH(int, fileBytes);
    // The span is a prefix of the nqc image, so each row reads the same chunks from a shorter
    // file.
    const std::span<const std::uint8_t> file(NqcImage.data(), std::size_t(fileBytes));
    const rcx::ProgramRead read = rcx::readProgramImage(file);
    QVERIFY2(read.ok, read.error.c_str());
    QCOMPARE(read.image.chunks.size(), std::size_t(3));
    QCOMPARE(read.image.chunks.back().code, bytes({0x51, 0x01}));
    QCOMPARE(read.image.codeBytes(), std::size_t(37));
}

// Each row changes one thing in the nqc image, or gives another file entirely, and expects the
// error that names it.
void TestDownloadFiles::brokenImageIsRefused_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("error");
    auto q = [](const std::vector<std::uint8_t> &v) {
        return QByteArray(reinterpret_cast<const char *>(v.data()), qsizetype(v.size()));
    };
    std::vector<std::uint8_t> v;
    QTest::newRow("empty") << QByteArray() << "does not begin with RCXI";
    // S-record text fails the first check, the same as an empty file.
    QTest::newRow("firmware given as a program") << QByteArray("S00600004844521B\n") << "does not begin with RCXI";
    v = NqcImage;
    // Forty bytes end partway through task 0's 30 bytes, the second chunk.
    v.resize(40);
    QTest::newRow("cut inside a chunk") << q(v) << "chunk 2 says 30 bytes";
    v = NqcImage;
    v.resize(20);
    // Bytes 14 and 15 become the first chunk's length as 0xFFFF = 65535, far past a 20-byte file.
    v[14] = 0xFF;
    v[15] = 0xFF;
    QTest::newRow("length beyond the file") << q(v) << "chunk 1 says 65535";
    v = NqcImage;
    // This byte is the chunk count, as the "no chunks" row shows; 4 chunks with the symbols cut
    // off leaves the fourth unfinished.
    v[6] = 4;
    v.resize(68); // the symbols cut off
    QTest::newRow("more chunks than the file") << q(v) << "ends inside chunk";
    v = NqcImage;
    v[6] = 0;
    QTest::newRow("no chunks") << q(v) << "no tasks";
    v = NqcImage;
    // An unknown chunk type is named by its number in the error.
    v[24] = 7;
    QTest::newRow("unknown chunk type") << q(v) << "type 7";
    v = NqcImage;
    // Chunk number 10 is refused with the task number in the error.
    v[25] = 10;
    QTest::newRow("task 10") << q(v) << "task 10 is beyond";
    v = NqcImage;
    // The third chunk is renumbered from 1 to 0, clashing with the first task.
    v[61] = 0;
    QTest::newRow("task 0 twice") << q(v) << "task 0 is given twice";
    v = NqcImage;
    // Renumbering task 0 to 2 leaves tasks 1 and 2 but no task 0, the main task.
    v[25] = 2;
    QTest::newRow("no main task") << q(v) << "no main task";
    // An oversized file of arbitrary bytes is refused by its size alone.
    QTest::newRow("larger than memory") << QByteArray(int(rcx::MaxProgramFileBytes) + 1, 'R') << "larger than any";
}

void TestDownloadFiles::brokenImageIsRefused()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, error);
    // The QByteArray's bytes are read in place through a span; the file must outlive the call.
    const rcx::ProgramRead read = rcx::readProgramImage(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(file.constData()), std::size_t(file.size())));
    QVERIFY(!read.ok);
    QVERIFY2(QString::fromStdString(read.error).contains(error), read.error.c_str());
}

// QTEST_APPLESS_MAIN runs the tests without creating an application object.
QTEST_APPLESS_MAIN(TestDownloadFiles)
#include "test_download_files.moc"
