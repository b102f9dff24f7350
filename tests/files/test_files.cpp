// The scan file's text both ways, save and load on real files, and the bitmap export.

#include "support/FileSizeLimit.h"
#include "support/TestFiles.h"
#include "files/ScanFiles.h"
#include "files/format/ScanFormat.h"
#include "picture/PictureArea.h"
#include "picture/ScanDocument.h"

#include <QFile>
#include <QImageReader>
#include <QTemporaryDir>
#include <QTest>

#include <cfloat>
#include <csignal>
#include <sys/resource.h>

namespace {

// Shorthand for the document's row-end value; the example below shows it saved as the line " 9999
// ".
constexpr double R = ScanDocument::RowEnd;

// The exact bytes saveScan writes for setExample. They are three header lines (30, 70, 3) and then
// eight samples, each on its own line with a space on both sides and CRLF. Counting: eight 2-digit
// lines of 6 bytes, one 1-digit line of 5 bytes and two 9999 lines of 8 bytes come to 48 + 5 + 16
// = 69 bytes.
const QByteArray Example69 =
    " 30 \r\n 70 \r\n 3 \r\n 45 \r\n 30 \r\n 70 \r\n 9999 \r\n 50 \r\n 38 \r\n 62 \r\n 9999 \r\n";

void setExample(ScanDocument &doc)
{
    // Smallest level 30, largest 70, narrowest row width 3. Then two rows of three levels, each
    // closed by R, which makes eight samples.
    doc.replace(30, 70, 3, {45, 30, 70, R, 50, 38, 62, R});
}

// The reader gives one verdict however the file is cut into pieces.
scanformat::ParseOutcome parseBytewise(std::string_view text)
{
    // Feeds one byte per call, so every number, line end and header boundary is split across
    // calls. Feeding stops at the first false from feed, but finish is still called so the fault
    // is settled the same way as in parseScan.
    scanformat::ScanReader reader;
    for (const char c : text)
        if (!reader.feed(std::string_view(&c, 1)))
            break;
    // Filled in the order finish, fault, take, so that the fault and the data reflect the finished
    // reader.
    scanformat::ParseOutcome outcome;
    outcome.ok = reader.finish();
    outcome.fault = reader.fault();
    outcome.data = reader.take();
    return outcome;
}

} // namespace

// Each test works on files in a real temporary folder, through scanfiles for whole files and
// scanformat for the text alone.
class TestFiles : public QObject {
    Q_OBJECT
private slots:
    void exampleFileBothWays();
    void lineText_data();
    void lineText();
    void saveThenLoadGivesBackTheDocument();
    void emptyDocument();
    void acceptedLayouts_data();
    void acceptedLayouts();
    void statisticsAtThe16BitEdges_data();
    void statisticsAtThe16BitEdges();
    void malformedFiles_data();
    void malformedFiles();
    void unreadableFiles();
    void failedWritesKeepTheOldFile_data();
    void failedWritesKeepTheOldFile();
    void saveAbandonedWhenTheListChanges_data();
    void saveAbandonedWhenTheListChanges();
    void exportWritesTheKeptImage();

private:
    // Made once per test object and shared by every test function. Names are therefore kept
    // distinct per test so one test's file never meets another's.
    QTemporaryDir m_dir;
    QString path(const QString &name) const { return m_dir.filePath(name); }
};

void TestFiles::exampleFileBothWays()
{
    ScanDocument doc;
    setExample(doc);
    // The save calls this callback once per sample written. Counting the calls checks that pacing;
    // the example's eight samples give eight calls.
    int yields = 0;
    const auto saved = scanfiles::saveScan(doc, path("example.tlp"), [&] { ++yields; });
    QVERIFY2(saved.ok, qPrintable(saved.message));
    QCOMPARE(yields, 8); // one after every sample
    const QByteArray bytes = readAll(path("example.tlp"));
    QCOMPARE(bytes.size(), 69);
    QCOMPARE(bytes, Example69);

    writeFile(path("given.tlp"), Example69);
    auto loaded = scanfiles::loadScan(path("given.tlp"));
    QVERIFY2(loaded.ok, qPrintable(loaded.message));
    ScanDocument back;
    // The cursor is moved away from the origin so that the later check shows replaceDocument puts
    // it back at column 0, row 0.
    back.setCursor(12, 3);
    // Kept so the test can show that replaceDocument moves the generation on; the save tests rely
    // on a changed generation to notice a replaced scan.
    const auto generation = back.generation();
    scanfiles::replaceDocument(back, std::move(loaded.data));
    QCOMPARE(back.minLevel(), 30);
    QCOMPARE(back.maxLevel(), 70);
    QCOMPARE(back.minRowWidth(), 3);
    QCOMPARE(back.samples(), doc.samples());
    QCOMPARE(QPoint(back.column(), back.row()), QPoint(0, 0));
    QVERIFY(back.generation() != generation);
}

// A non-negative number starts with a space and a negative one starts with its minus sign; every
// line ends in " \r\n". Negative zero is written as 0. No exponent form is used: 1e20 comes out as
// 21 digits and 1e-7 as seven decimals. A fraction gets enough digits to read back the same
// double, such as sixteen 3s for a third.
void TestFiles::lineText_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("level") << 45.0 << QByteArray(" 45 \r\n");
    QTest::newRow("negative") << -1.0 << QByteArray("-1 \r\n");
    QTest::newRow("zero") << 0.0 << QByteArray(" 0 \r\n");
    QTest::newRow("negative zero") << -0.0 << QByteArray(" 0 \r\n");
    QTest::newRow("marker") << 9999.0 << QByteArray(" 9999 \r\n");
    QTest::newRow("16-bit low") << -32768.0 << QByteArray("-32768 \r\n");
    QTest::newRow("large whole") << 1e20 << QByteArray(" 100000000000000000000 \r\n");
    QTest::newRow("half") << 0.5 << QByteArray(" 0.5 \r\n");
    QTest::newRow("negative fraction") << -0.125 << QByteArray("-0.125 \r\n");
    QTest::newRow("tenth") << 0.1 << QByteArray(" 0.1 \r\n");
    QTest::newRow("small") << 1e-7 << QByteArray(" 0.0000001 \r\n");
    QTest::newRow("third") << 1.0 / 3 << QByteArray(" 0.3333333333333333 \r\n");
}

void TestFiles::lineText()
{
    QFETCH(double, value);
    QFETCH(QByteArray, line);
    std::string text;
    // Appends to an empty string, so the result is exactly one line.
    scanformat::appendLine(text, value);
    QCOMPARE(QByteArray::fromStdString(text), line);
}

void TestFiles::saveThenLoadGivesBackTheDocument()
{
    ScanDocument doc;
    // The statistics sit at the 16-bit ends. The samples cover repeated row ends, the largest,
    // smallest normal and smallest denormal doubles, and values needing many significant digits.
    // The loop then demands each sample back with ==.
    doc.replace(-32768, 32767, 9999,
                {0, 99, R, -1, 0.1, 1.0 / 3, -2.5e-300, DBL_MAX, -DBL_MAX, DBL_MIN, DBL_TRUE_MIN,
                 123456789.125, 9007199254740993.0, R, R, 35.5});
    const auto saved = scanfiles::saveScan(doc, path("roundtrip.tlp"));
    QVERIFY2(saved.ok, qPrintable(saved.message));
    // A successful save leaves no message at all.
    QVERIFY(saved.message.isEmpty());
    const auto loaded = scanfiles::loadScan(path("roundtrip.tlp"));
    QVERIFY2(loaded.ok, qPrintable(loaded.message));
    QCOMPARE(loaded.data.minLevel, doc.minLevel());
    QCOMPARE(loaded.data.maxLevel, doc.maxLevel());
    QCOMPARE(loaded.data.minRowWidth, doc.minRowWidth());
    QCOMPARE(loaded.data.samples.size(), doc.samples().size());
    for (std::size_t i = 0; i < doc.samples().size(); ++i)
        QVERIFY2(loaded.data.samples[i] == doc.samples()[i], qPrintable(QString::number(i)));
}

void TestFiles::emptyDocument()
{
    ScanDocument doc;
    doc.replace(30, 70, 3, {});
    QVERIFY(scanfiles::saveScan(doc, path("empty.tlp")).ok);
    // Only the three header lines: 6 + 6 + 5 = 17 bytes.
    QCOMPARE(readAll(path("empty.tlp")), QByteArray(" 30 \r\n 70 \r\n 3 \r\n"));
    const auto loaded = scanfiles::loadScan(path("empty.tlp"));
    QVERIFY(loaded.ok);
    QVERIFY(loaded.data.samples.empty());
    QCOMPARE(loaded.data.minRowWidth, 3);
}

// The first three numbers are always the header and the rest are samples. Numbers may be split by
// any whitespace and by CRLF, LF or CR alone. A header value only has to be whole, so 30.0 and 7e1
// (70) pass.
void TestFiles::acceptedLayouts_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QList<double>>("samples");
    QTest::newRow("no line end after the last") << QByteArray(" 1 \r\n 2 \r\n 3 \r\n 45 \r\n 46") << QList<double>{45, 46};
    QTest::newRow("blank lines and tabs") << QByteArray("\r\n 1\t\r\n\r\n2\r\n  3  \r\n\r\n\t45 \r\n\r\n") << QList<double>{45};
    QTest::newRow("LF only") << QByteArray("1\n2\n3\n4\n5\n") << QList<double>{4, 5};
    QTest::newRow("CR only") << QByteArray("1\r2\r3\r4\r5") << QList<double>{4, 5};
    QTest::newRow("several on a line") << QByteArray("1 2 3 4 5 6") << QList<double>{4, 5, 6};
    QTest::newRow("whole header written with a point") << QByteArray("30.0\r\n7e1\r\n3\r\n") << QList<double>{};
    QTest::newRow("number spellings") << QByteArray("1 2 3 +5 .5 5. -0.25 1e2 2E-1") << QList<double>{5, 0.5, 5, -0.25, 100, 0.2};
    // Only the statistics are 16-bit; a sample is any number.
    QTest::newRow("samples beyond 16 bits") << QByteArray("1 2 3 32768 -32769 40000") << QList<double>{32768, -32769, 40000};
}

void TestFiles::acceptedLayouts()
{
    QFETCH(QByteArray, text);
    QFETCH(QList<double>, samples);
    // The whole-text parse and the byte-by-byte parse must give the same samples.
    for (const auto &outcome : {scanformat::parseScan(text.toStdString()), parseBytewise(text.toStdString())}) {
        QVERIFY2(outcome.ok, outcome.fault.text().c_str());
        QCOMPARE(QList<double>(outcome.data.samples.begin(), outcome.data.samples.end()), samples);
    }
}

// Both 16-bit ends, 32767 and -32768, are accepted for all three header values.
void TestFiles::statisticsAtThe16BitEdges_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("value");
    QTest::newRow("largest") << QByteArray(" 32767 \r\n 32767 \r\n 32767 \r\n 45 \r\n") << 32767;
    QTest::newRow("smallest") << QByteArray("-32768 \r\n-32768 \r\n-32768 \r\n 45 \r\n") << -32768;
}

void TestFiles::statisticsAtThe16BitEdges()
{
    QFETCH(QByteArray, text);
    QFETCH(int, value);
    for (const auto &outcome : {scanformat::parseScan(text.toStdString()), parseBytewise(text.toStdString())}) {
        QVERIFY2(outcome.ok, outcome.fault.text().c_str());
        QCOMPARE(outcome.data.minLevel, value);
        QCOMPARE(outcome.data.maxLevel, value);
        QCOMPARE(outcome.data.minRowWidth, value);
    }
}

void TestFiles::malformedFiles_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("fault");
    const QByteArray header = " 30 \r\n 70 \r\n 3 \r\n";
    QTest::newRow("empty file") << QByteArray() << 1 << "ends before the smallest level";
    QTest::newRow("two header lines") << QByteArray(" 30 \r\n 70 \r\n") << 3 << "ends before the narrowest row width";
    QTest::newRow("two header lines, no line end") << QByteArray(" 30 \r\n 70") << 3 << "ends before the narrowest row width";
    QTest::newRow("header not a number") << QByteArray("abc\r\n 70 \r\n 3 \r\n") << 1 << "smallest level \"abc\" is not a number";
    QTest::newRow("header with a fraction") << QByteArray(" 30.5 \r\n 70 \r\n 3 \r\n") << 1 << "not a whole number";
    QTest::newRow("header above 16 bits") << QByteArray(" 30 \r\n 40000 \r\n 3 \r\n") << 2 << "largest level \"40000\" is outside the range";
    QTest::newRow("header below 16 bits") << QByteArray(" 30 \r\n 70 \r\n-32769 \r\n") << 3 << "outside the range -32768 to 32767";
    const char *const statistics[] = {"smallest level", "largest level", "narrowest row width"};
    // Six rows: each of the three header values is set to 32768 and to -32769 in turn. The fault
    // is on line i + 1 and names that value.
    for (int i = 0; i < 3; ++i) {
        for (const char *value : {"32768", "-32769"}) {
            QList<QByteArray> lines{" 30", " 70", " 3"};
            // A positive value gets the leading space the writer puts in. A negative one starts
            // with its sign, as saved files do.
            lines[i] = value[0] == '-' ? QByteArray(value) : " " + QByteArray(value);
            QTest::addRow("%s just outside 16 bits: %s", statistics[i], value)
                << lines.join(" \r\n") + " \r\n" << i + 1
                << QString("%1 \"%2\" is outside the range").arg(statistics[i], value);
        }
    }
    QTest::newRow("sample with a letter") << header + " 45 \r\n 4x \r\n" << 5 << "\"4x\" is not a number";
    QTest::newRow("stray text after blank line") << header + " 45 \r\n\r\n hello" << 6 << "\"hello\" is not a number";
    QTest::newRow("comma") << header + " 4,5 \r\n" << 4 << "not a number";
    QTest::newRow("nan") << header + " nan \r\n" << 4 << "not a number";
    QTest::newRow("infinity") << header + "-inf \r\n" << 4 << "not a number";
    QTest::newRow("beyond double") << header + " 1e400 \r\n" << 4 << "not a number";
    QTest::newRow("hex") << header + " 0x10 \r\n" << 4 << "not a number";
    QTest::newRow("two signs") << header + " +-4 \r\n" << 4 << "not a number";
    QTest::newRow("sign alone") << header + " - \r\n" << 4 << "not a number";
    // The length is given so the NUL byte stays in the text; the fault shows it escaped as \x00.
    QTest::newRow("NUL byte") << header + QByteArray(" 4\0 \r\n", 6) << 4 << "\"4\\x00\" is not a number";
    QTest::newRow("LF-only line count") << QByteArray("1\n2\n3\n4\nx\n") << 5 << "not a number";
    QTest::newRow("CR-only line count") << QByteArray("1\r2\r3\rx") << 4 << "not a number";
    QTest::newRow("endless digits") << header + QByteArray(500, '7') << 4 << "too long for a number";
}

void TestFiles::malformedFiles()
{
    QFETCH(QByteArray, text);
    QFETCH(int, line);
    QFETCH(QString, fault);
    // Both parse paths must agree on the line and the fault, and neither may hand back samples
    // from a failed file.
    for (const auto &outcome : {scanformat::parseScan(text.toStdString()), parseBytewise(text.toStdString())}) {
        QVERIFY(!outcome.ok);
        QCOMPARE(outcome.fault.line, std::size_t(line));
        QVERIFY2(QString::fromStdString(outcome.fault.what).contains(fault), outcome.fault.text().c_str());
        QVERIFY(outcome.data.samples.empty());
    }

    const QString file = path("bad.tlp");
    writeFile(file, text);
    const auto loaded = scanfiles::loadScan(file);
    QVERIFY(!loaded.ok);
    QVERIFY(loaded.data.samples.empty());
    // loadScan prefixes the fault with the file path and "line N: ".
    QVERIFY2(loaded.message.contains(file) && loaded.message.contains(QString("line %1: ").arg(line)),
             qPrintable(loaded.message));
}

void TestFiles::unreadableFiles()
{
    for (const QString &file : {path("missing.tlp"), m_dir.path()}) {
        const auto loaded = scanfiles::loadScan(file);
        QVERIFY(!loaded.ok);
        // "Could not open " (15 characters) plus the path plus ": " is path + 17 characters.
        // Requiring more than path + 18 means the system's reason has at least two characters.
        QVERIFY2(loaded.message.startsWith("Could not open " + file + ": ") && loaded.message.size() > file.size() + 18,
                 qPrintable(loaded.message));
    }
}

void TestFiles::failedWritesKeepTheOldFile_data()
{
    QTest::addColumn<bool>("exportBitmap");
    QTest::addColumn<QString>("place");
    // The same four failures are tried for both the scan save and the bitmap export.
    for (const bool bitmap : {false, true}) {
        const char *what = bitmap ? "export" : "save";
        QTest::addRow("%s under a regular file", what) << bitmap << "under-file";
        QTest::addRow("%s into a missing folder", what) << bitmap << "missing-folder";
        QTest::addRow("%s onto a folder", what) << bitmap << "folder";
        QTest::addRow("%s onto a full disk", what) << bitmap << "full";
    }
}

void TestFiles::failedWritesKeepTheOldFile()
{
    QFETCH(bool, exportBitmap);
    QFETCH(QString, place);

    // Root ignores permission bits, so every failure here is one that root meets too.
    QTemporaryDir dir;
    const auto at = [&](const QString &name) { return dir.filePath(name); };
    writeFile(at("plain"), "not a folder");
    QVERIFY(QDir(dir.path()).mkpath("folder"));
    const QByteArray old = "the old content\r\n";
    writeFile(at("old.tlp"), old);
    // A path under a regular file, a folder that does not exist, and an existing folder all fail
    // to open. The full-disk case writes onto old.tlp itself, so it shows a replace that fails
    // part way leaves the old content.
    const QString target = place == "under-file"     ? at("plain/scan.tlp")
                         : place == "missing-folder" ? at("nowhere/scan.tlp")
                         : place == "folder"         ? at("folder")
                                                     : at("old.tlp");

    ScanDocument doc;
    // 20000 lines of " 45 \r\n" make 120000 bytes, far past the 64-byte limit.
    doc.replace(30, 70, 3, std::deque<double>(20000, 45)); // larger than the limit below
    PictureArea picture;
    scanfiles::FileOutcome outcome;
    {
        // The limit exists only inside this block, so the reads and checks afterwards are not
        // limited.
        std::optional<FileSizeLimit> limit;
        if (place == "full")
            limit.emplace(64);
        outcome = exportBitmap ? scanfiles::exportBitmap(picture, target)
                               : scanfiles::saveScan(doc, target);
    }
    QVERIFY(!outcome.ok);
    // A plain write failure must not be reported as the document changing mid-save.
    QVERIFY(!outcome.message.contains(QLatin1String("was replaced while")));
    // What failed, where, and why (the system's reason follows the path).
    QVERIFY2(outcome.message.startsWith(exportBitmap ? "Could not export the picture to " + target + ": "
                                                     : QString("Could not ")),
             qPrintable(outcome.message));
    // Rejects an empty or unknown reason after the path.
    QVERIFY2(outcome.message.contains(target + ": ") && !outcome.message.contains(": .") &&
                 !outcome.message.contains("Unknown error"),
             qPrintable(outcome.message));
    QCOMPARE(readAll(at("old.tlp")), old);
    // Only plain and old.tlp are files in the folder ("folder" is a directory), so any temporary
    // file left by the failed write would raise the count.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2); // no temp left over
}

void TestFiles::saveAbandonedWhenTheListChanges_data()
{
    QTest::addColumn<int>("atSample");
    QTest::addColumn<bool>("emptied");
    QTest::newRow("scan start empties during the save") << 3 << true;
    QTest::newRow("load replaces during the save") << 3 << false;
    // At sample 8, the last one, the document changes after all samples are written, so the check
    // must still come before the old file is replaced.
    QTest::newRow("load replaces after the last sample") << 8 << false;
}

void TestFiles::saveAbandonedWhenTheListChanges()
{
    QFETCH(int, atSample);
    QFETCH(bool, emptied);
    const QByteArray old = "the old content\r\n";
    const QString file = path("kept.tlp");
    writeFile(file, old);

    ScanDocument doc;
    setExample(doc);
    int yields = 0;
    // The document is changed inside the save's own per-sample callback, at the atSample-th call.
    const auto outcome = scanfiles::saveScan(doc, file, [&] {
        if (++yields != atSample)
            return;
        if (emptied)
            doc.empty(); // as a scan start does
        else
            doc.replace(50, 50, 9999, std::deque<double>(100, 50)); // as Load Scan does
    });
    QVERIFY(!outcome.ok);
    QVERIFY2(outcome.message.contains(QLatin1String("The scan was replaced while it was being saved")),
             qPrintable(outcome.message));
    // The save stops at the change and makes no more callbacks.
    QCOMPARE(yields, atSample);
    QVERIFY2(outcome.message.contains(file), qPrintable(outcome.message));
    // An abandoned save leaves the existing file byte for byte.
    QCOMPARE(readAll(file), old);
}

void TestFiles::exportWritesTheKeptImage()
{
    PictureArea picture;
    for (int i = 0; i < 200; ++i)
        picture.setPixel(i % PictureArea::Width, (i * 7) % PictureArea::Height, std::int16_t(i));
    picture.setPixel(PictureArea::Width - 1, PictureArea::Height - 1, 0);
    // One column past the edge. The exported size check shows it adds nothing to the file.
    picture.setPixel(PictureArea::Width, 0, 0); // outside: not in the file

    // Replaces an existing file, and is a bitmap whatever the name says.
    const QString file = path("picture.png");
    writeFile(file, "old");
    const auto outcome = scanfiles::exportBitmap(picture, file);
    QVERIFY2(outcome.ok, qPrintable(outcome.message));
    // "BM" opens every BMP file. The export writes one even though the name ends in .png.
    QVERIFY(readAll(file).startsWith("BM"));

    // The reader is forced to bmp so the name's extension cannot choose the decoder.
    QImageReader reader(file, "bmp");
    const QImage back = reader.read();
    QVERIFY2(!back.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(back.size(), QSize(PictureArea::Width, PictureArea::Height));
    // Converted to RGB32 before comparing with the picture's own image, so only the pixel values
    // are compared, not the stored format.
    QCOMPARE(back.convertToFormat(QImage::Format_RGB32), picture.image());
}

// The test needs no window system, only QImage and files.
QTEST_GUILESS_MAIN(TestFiles)
#include "test_files.moc"
