// One batch against a scripted link: which requests go out, what the records become,
// what the statistics and the cursor do, and where the batch lets other handlers in.

#include "support/ScriptedLink.h"
#include "acquire/Upload.h"
#include "picture/GrayScale.h"
#include "picture/PictureArea.h"
#include "picture/ScanDocument.h"
#include "support/FakeHosts.h"

#include <QtTest>

namespace {

struct Batch {
    ScriptedLink link;
    ScanDocument doc;
    PictureArea picture;
    FakeScanHost ui{link.log};

    Batch()
    {
        // As a run leaves them after its link check.
        link.OpenLink();
        link.log.clear();
        ui.logYields = true;
        picture.followLive(doc);
        doc.startScan();
    }
    void run(const std::vector<int> &records)
    {
        link.store.assign(records.begin(), records.end());
        acquire::uploadBatch(link, doc, ui);
    }
    QList<double> samples() const { return QList<double>(doc.samples().begin(), doc.samples().end()); }
    QStringList uploads() const { return link.log.filter(QStringLiteral("UploadRecords")); }
};

int rec(int a, int b) { return 100 * a + b; }

std::vector<int> levelRecords(int count)
{
    std::vector<int> records;
    for (int i = 0; i < count; ++i)
        records.push_back(rec(40 + i % 50, 30));
    return records;
}

int grayAt(const PictureArea &picture, int column, int row)
{
    return qGray(picture.image().pixel(column, row));
}

} // namespace

class TestUpload : public QObject {
    Q_OBJECT
private slots:
    void records_data();
    void records();
    void chunkRequests_data();
    void chunkRequests();
    void failedChunkIsOneRowEndWithoutWidth();
    void statistics_data();
    void statistics();
    void rowWidths();
    void yieldsAndStatusOrder();
    void drawsAtTheCursorAsItStandsAfterAYield();
    void linkErrorLeavesTheBatchKeepingWhatArrived();
};

// The levels each record gives, and how far it moves the cursor.
void TestUpload::records_data()
{
    QTest::addColumn<int>("record");
    QTest::addColumn<QList<double>>("samples");
    QTest::addColumn<int>("column");

    QTest::newRow("45, 23") << 100 * 45 + 23 << QList<double>{45, 23} << 2;
    QTest::newRow("20, 99") << 100 * 20 + 99 << QList<double>{20, 99} << 2;
    QTest::newRow("101") << 101 << QList<double>{1, 1} << 2;
    QTest::newRow("123, 45") << 100 * 123 + 45 << QList<double>{123, 45} << 2;
    QTest::newRow("-(45, 23)") << -(100 * 45 + 23) << QList<double>{45} << 1;
    QTest::newRow("-101") << -101 << QList<double>{1} << 1;
    QTest::newRow("row end") << 9999 << QList<double>{9999} << 0;
    QTest::newRow("-9999 is a level") << -9999 << QList<double>{99} << 1;
    // Records that hold a zero level.
    QTest::newRow("4500") << 4500 << QList<double>{45, 0} << 2;
    QTest::newRow("7") << 7 << QList<double>{0, 7} << 2;
    QTest::newRow("0") << 0 << QList<double>{0, 0} << 2;
    QTest::newRow("-4500") << -4500 << QList<double>{45} << 1;
    QTest::newRow("-7") << -7 << QList<double>{0} << 1;
    QTest::newRow("largest") << 32767 << QList<double>{327, 67} << 2;
    QTest::newRow("smallest") << -32768 << QList<double>{327} << 1;
}

void TestUpload::records()
{
    QFETCH(int, record);
    QFETCH(QList<double>, samples);
    QFETCH(int, column);

    Batch b;
    b.run({record});
    QCOMPARE(b.samples(), samples);
    QCOMPARE(int(b.doc.column()), column);
    QCOMPARE(int(b.doc.row()), record == 9999 ? 1 : 0);

    // Each level is drawn at once with the fixed scale; a zero level is black.
    for (int c = 0; c < column; ++c) {
        const double level = samples.at(c);
        const int expected = gray::channel(gray::toGray(level == 0 ? 0.0 : gray::fixedValue(level)));
        QCOMPARE(grayAt(b.picture, c, 0), expected);
    }
}

void TestUpload::chunkRequests_data()
{
    QTest::addColumn<std::optional<int>>("sizeEntry"); // nullopt: the size request gives no array
    QTest::addColumn<bool>("tolerant"); // the link answers a range past the end with what there is
    QTest::addColumn<QStringList>("uploads");

    auto up = [](int first, int count) { return QStringLiteral("UploadRecords %1 %2").arg(first).arg(count); };
    using Size = std::optional<int>;
    QTest::newRow("n = 0") << Size(1) << false << QStringList{up(0, 1), up(1, 0)};
    QTest::newRow("n = 48") << Size(49) << false << QStringList{up(0, 1), up(1, 48)};
    QTest::newRow("n = 49, tolerant") << Size(50) << true << QStringList{up(0, 1), up(1, 50)};
    // The RCX refuses (1, 50) with 49 records: the chunk is asked for again as it stands.
    QTest::newRow("n = 49") << Size(50) << false << QStringList{up(0, 1), up(1, 50), up(1, 49)};
    QTest::newRow("n = 99") << Size(100) << false
                            << QStringList{up(0, 1), up(1, 50), up(51, 50), up(51, 49)};
    QTest::newRow("n = 50") << Size(51) << false << QStringList{up(0, 1), up(1, 50), up(51, 0)};
    QTest::newRow("n = 120") << Size(121) << false
                             << QStringList{up(0, 1), up(1, 50), up(51, 50), up(101, 20)};
    QTest::newRow("size entry 0") << Size(0) << false << QStringList{up(0, 1)};
    QTest::newRow("negative size entry") << Size(-5) << false << QStringList{up(0, 1)};
    QTest::newRow("size: no array") << Size() << false << QStringList{up(0, 1)};
}

void TestUpload::chunkRequests()
{
    QFETCH(std::optional<int>, sizeEntry);
    QFETCH(bool, tolerant);
    QFETCH(QStringList, uploads);

    Batch b;
    const int n = sizeEntry.value_or(0) - 1;
    const std::vector<int> records = levelRecords(std::max(n, 0));
    b.link.store.assign(records.begin(), records.end());
    b.link.uploadOverride = [&](std::int16_t first, std::int16_t count) -> std::optional<UploadTable> {
        if (first == 0)
            return sizeEntry ? std::optional<UploadTable>(UploadTable({{0xFF, std::int16_t(*sizeEntry)}}))
                             : std::nullopt;
        if (!tolerant || count == 0)
            return b.link.storeAnswer(first, count);
        std::vector<UploadEntry> entries;
        for (int i = first; i < first + count && i <= int(b.link.store.size()); ++i)
            entries.push_back({0, b.link.store[std::size_t(i - 1)]});
        return UploadTable(std::move(entries), 1); // a table need not count from 0
    };
    acquire::uploadBatch(b.link, b.doc, b.ui);
    QCOMPARE(b.uploads(), uploads);
    // Every record arrived and was drawn, none was taken for a row end.
    QCOMPARE(int(b.doc.samples().size()), 2 * std::max(n, 0));
    QCOMPARE(int(b.doc.column()), 2 * std::max(n, 0));
    QCOMPARE(int(b.doc.row()), 0);
}

void TestUpload::failedChunkIsOneRowEndWithoutWidth()
{
    Batch b;
    const std::vector<int> records = levelRecords(120);
    b.link.store.assign(records.begin(), records.end());
    b.link.uploadOverride = [&](std::int16_t first, std::int16_t count) {
        return first == 51 ? std::nullopt : b.link.storeAnswer(first, count);
    };
    acquire::uploadBatch(b.link, b.doc, b.ui);

    QCOMPARE(int(b.doc.samples().size()), 2 * 50 + 1 + 2 * 20);
    QCOMPARE(b.doc.samples().at(100), 9999.0);
    QCOMPARE(int(std::count(b.doc.samples().begin(), b.doc.samples().end(), 9999.0)), 1);
    QCOMPARE(int(b.doc.row()), 1);
    QCOMPARE(int(b.doc.column()), 40);
    QCOMPARE(int(b.doc.minRowWidth()), 9999);
}

void TestUpload::statistics_data()
{
    QTest::addColumn<bool>("levelsSet");     // the run has seeded already
    QTest::addColumn<QList<int>>("records");
    QTest::addColumn<int>("min");
    QTest::addColumn<int>("max");

    // Before the batch: min 12, max 34 (left over from an earlier scan or a file).
    QTest::newRow("first record seeds") << false << QList<int>{rec(45, 23)} << 23 << 45;
    QTest::newRow("negative raises max") << false << QList<int>{rec(45, 23), -rec(60, 12)} << 23 << 60;
    QTest::newRow("seeded run does not reseed") << true << QList<int>{rec(45, 23)} << 12 << 45;
    QTest::newRow("no record keeps old") << false << QList<int>{} << 12 << 34;
    QTest::newRow("row end only keeps old") << false << QList<int>{9999} << 12 << 34;
    QTest::newRow("seed with zero first level") << false << QList<int>{7} << 0 << 7;
    QTest::newRow("zero first level never lowers") << false << QList<int>{-rec(50, 1), 7} << 7 << 50;
    QTest::newRow("zero second level lowers") << false << QList<int>{-rec(50, 1), rec(60, 0)} << 0 << 60;
    QTest::newRow("single level seeds both") << false << QList<int>{-rec(50, 1)} << 50 << 50;
}

void TestUpload::statistics()
{
    QFETCH(bool, levelsSet);
    QFETCH(QList<int>, records);
    QFETCH(int, min);
    QFETCH(int, max);

    Batch b;
    if (levelsSet) {
        b.doc.appendLevel(34, ScanDocument::Level::First);
        b.doc.appendLevel(12, ScanDocument::Level::Second);
    } else {
        b.doc.replace(12, 34, ScanDocument::NoRowEnded, {});
        b.doc.startScan();
    }
    b.run(std::vector<int>(records.begin(), records.end()));
    QCOMPARE(int(b.doc.minLevel()), min);
    QCOMPARE(int(b.doc.maxLevel()), max);
    QCOMPARE(b.doc.levelsSeeded(), levelsSet || std::any_of(records.begin(), records.end(), [](int r) { return r != 9999; }));
}

// A row may span chunks and batches; only row ends move to the next row, and the narrowest
// finished row is kept.
void TestUpload::rowWidths()
{
    Batch b;
    std::vector<int> first = levelRecords(30); // 60 levels, continued below
    b.run(first);
    QCOMPARE(int(b.doc.minRowWidth()), 9999);

    std::vector<int> second = levelRecords(10); // row 0 ends at 80 levels
    second.push_back(9999);
    for (int i = 0; i < 18; ++i) // row 1: 37 levels
        second.push_back(rec(50, 50));
    second.push_back(-rec(50, 1));
    second.push_back(9999);
    second.push_back(9999); // empty row
    b.run(second);
    QCOMPARE(int(b.doc.row()), 3);
    QCOMPARE(int(b.doc.minRowWidth()), 0);

    Batch c;
    std::vector<int> rows(18, rec(50, 50));
    rows.push_back(-rec(50, 1));
    rows.push_back(9999);
    for (int i = 0; i < 40; ++i)
        rows.push_back(rec(50, 50));
    rows.push_back(9999);
    c.run(rows);
    QCOMPARE(int(c.doc.minRowWidth()), 37);
    QCOMPARE(int(c.doc.row()), 2);
    QCOMPARE(int(c.doc.column()), 0);
}

// Once before the size request, twice per chunk, and the records of a chunk all between
// two yields: a handler that runs in a yield sees a chunk either not at all or whole.
void TestUpload::yieldsAndStatusOrder()
{
    Batch b;
    b.ui.onYield = [&](int) { b.link.log << QStringLiteral("samples %1").arg(b.doc.samples().size()); };
    b.run(levelRecords(60));

    const QStringList expected{
        "status Loading array size...", "yield", "samples 0", "UploadRecords 0 1",
        "status Loading pixels...",     "yield", "samples 0", "UploadRecords 1 50",
        "status Drawing pixels...",     "yield", "samples 0",
        "status Loading pixels...",     "yield", "samples 100", "UploadRecords 51 10",
        "status Drawing pixels...",     "yield", "samples 100",
    };
    QCOMPARE(b.link.log, expected);
    QCOMPARE(b.ui.status(), QStringLiteral("Drawing pixels..."));
}

// A redraw in a yield moves the one cursor; the batch draws on from where it then stands,
// while the row's width counts the levels it received.
void TestUpload::drawsAtTheCursorAsItStandsAfterAYield()
{
    Batch b;
    b.ui.onYield = [&](int) {
        if (b.ui.status() == QLatin1String("Drawing pixels...")) {
            b.picture.clear();
            b.doc.setCursor(3, 7);
        }
    };
    b.run({rec(60, 20), 9999, -rec(100, 1)});
    QCOMPARE(grayAt(b.picture, 3, 7), 128); // level 60
    QCOMPARE(grayAt(b.picture, 4, 7), 0);   // level 20
    QCOMPARE(grayAt(b.picture, 0, 8), 255); // level 100, on the next row
    QCOMPARE(grayAt(b.picture, 0, 0), 255); // nothing drawn at the old place
    QCOMPARE(int(b.doc.minRowWidth()), 2);
}

void TestUpload::linkErrorLeavesTheBatchKeepingWhatArrived()
{
    Batch b;
    const std::vector<int> records = levelRecords(70);
    b.link.store.assign(records.begin(), records.end());
    b.link.before = [](const QString &call) {
        if (call == QLatin1String("UploadRecords 51 20"))
            throw LinkError(LinkError::Step::DeviceVanished, QStringLiteral("the device went away"));
    };
    QVERIFY_THROWS_EXCEPTION(LinkError, acquire::uploadBatch(b.link, b.doc, b.ui));
    QCOMPARE(int(b.doc.samples().size()), 100);
}

QTEST_MAIN(TestUpload)
#include "test_upload.moc"
