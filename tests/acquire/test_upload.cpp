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
    void firstRecordsOnly_data();
    void firstRecordsOnly();
    void statistics_data();
    void statistics();
    void rowWidths();
    void yieldsAndStatusOrder();
    void drawsAtTheCursorAsItStandsAfterAYield();
    void linkErrorLeavesTheBatchKeepingWhatArrived();
    void rowsReadBack_data();
    void rowsReadBack();
    void rowReadBackEqualsTheRowReadForward_data();
    void rowReadBackEqualsTheRowReadForward();
    void rowReadBackIsPaintedAsItArrives();
    void lostLinkInARowReadBackTakesTheRestOnce();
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

void TestUpload::firstRecordsOnly_data()
{
    QTest::addColumn<int>("records"); // of a store of 120
    QTest::addColumn<QStringList>("uploads");

    auto up = [](int first, int count) { return QStringLiteral("UploadRecords %1 %2").arg(first).arg(count); };
    // The 49 rule's (1, 50) would take record 50, which the store holds.
    QTest::newRow("49") << 49 << QStringList{up(1, 49)};
    QTest::newRow("50") << 50 << QStringList{up(1, 50), up(51, 0)};
    QTest::newRow("99") << 99 << QStringList{up(1, 50), up(51, 49)};
    QTest::newRow("110") << 110 << QStringList{up(1, 50), up(51, 50), up(101, 10)};
}

void TestUpload::firstRecordsOnly()
{
    QFETCH(int, records);
    QFETCH(QStringList, uploads);

    Batch b;
    const std::vector<int> store = levelRecords(120);
    b.link.store.assign(store.begin(), store.end());
    acquire::BatchProgress progress;
    acquire::uploadFirstRecords(b.link, records, b.doc, b.ui, progress);

    QCOMPARE(b.uploads(), uploads); // no size request
    QCOMPARE(progress.size, records);
    QCOMPARE(int(progress.records.size()), records);
    QCOMPARE(int(b.doc.samples().size()), 2 * records);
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

// Records with rows read back: what the document holds (left to right), what the batch gives as
// it arrived (the journal's, and the store's for a comparison), and the row still open.
void TestUpload::rowsReadBack_data()
{
    QTest::addColumn<QList<int>>("records");
    QTest::addColumn<QList<double>>("samples");
    QTest::addColumn<QList<double>>("arrived");
    QTest::addColumn<int>("openAt"); // -1: no row read back open
    QTest::addColumn<QList<double>>("openReadings");

    const int back3 = rowback::marker(3);
    QTest::newRow("whole row") << QList<int>{back3, rec(41, 42), rec(43, 44), 9999}
                               << QList<double>{44, 43, 42, 41, 9999}
                               << QList<double>{back3, 41, 42, 43, 44, 9999} << -1 << QList<double>{};
    QTest::newRow("odd width") << QList<int>{rowback::marker(2), rec(41, 42), -101 * 43, 9999}
                               << QList<double>{43, 42, 41, 9999}
                               << QList<double>{rowback::marker(2), 41, 42, 43, 9999} << -1 << QList<double>{};
    // Ended before column 0: the readings keep their columns, the rest reads "no reading".
    QTest::newRow("ends short") << QList<int>{rowback::marker(4), rec(41, 42), 9999}
                                << QList<double>{0, 0, 0, 42, 41, 9999}
                                << QList<double>{rowback::marker(4), 41, 42, 9999} << -1 << QList<double>{};
    QTest::newRow("no row end yet") << QList<int>{back3, rec(41, 42)} << QList<double>{}
                                    << QList<double>{back3, 41, 42} << 3 << QList<double>{41, 42};
    QTest::newRow("marker alone") << QList<int>{back3} << QList<double>{} << QList<double>{back3} << 3
                                  << QList<double>{};
    QTest::newRow("forward, then back")
        << QList<int>{rec(50, 51), 9999, back3, rec(41, 42), rec(43, 44), 9999}
        << QList<double>{50, 51, 9999, 44, 43, 42, 41, 9999}
        << QList<double>{50, 51, 9999, back3, 41, 42, 43, 44, 9999} << -1 << QList<double>{};
    // A row that got no row end (cut) ends where the next row begins.
    QTest::newRow("marker after a cut forward row")
        << QList<int>{rec(50, 51), rowback::marker(1), rec(41, 42), 9999} << QList<double>{50, 51, 9999, 42, 41, 9999}
        << QList<double>{50, 51, rowback::marker(1), 41, 42, 9999} << -1 << QList<double>{};
    QTest::newRow("marker after a cut row read back")
        << QList<int>{back3, rec(41, 42), rowback::marker(1), rec(45, 46), 9999}
        << QList<double>{0, 0, 42, 41, 9999, 46, 45, 9999}
        << QList<double>{back3, 41, 42, rowback::marker(1), 45, 46, 9999} << -1 << QList<double>{};
    // No program following the encoding writes more readings than columns: none is dropped.
    QTest::newRow("more readings than columns") << QList<int>{rowback::marker(0), rec(41, 42), 9999}
                                                << QList<double>{42, 41, 9999}
                                                << QList<double>{rowback::marker(0), 41, 42, 9999} << -1
                                                << QList<double>{};
    QTest::newRow("last marker") << QList<int>{-29999} << QList<double>{} << QList<double>{-29999} << 9999
                                 << QList<double>{};
    QTest::newRow("-19999 is a level") << QList<int>{-19999} << QList<double>{199} << QList<double>{199} << -1
                                       << QList<double>{};
    QTest::newRow("-30000 is a level") << QList<int>{-30000} << QList<double>{300} << QList<double>{300} << -1
                                       << QList<double>{};
}

void TestUpload::rowsReadBack()
{
    QFETCH(QList<int>, records);
    QFETCH(QList<double>, samples);
    QFETCH(QList<double>, arrived);
    QFETCH(int, openAt);
    QFETCH(QList<double>, openReadings);

    Batch b;
    QList<double> heard;
    connect(&b.doc, &ScanDocument::samplesArrived, &b.doc,
            [&heard](const std::vector<double> &s) { heard.append(QList<double>(s.begin(), s.end())); });
    acquire::BatchProgress progress;
    b.link.store.assign(records.begin(), records.end());
    acquire::uploadBatch(b.link, b.doc, b.ui, progress);
    QCOMPARE(b.samples(), samples);
    QCOMPARE(heard, arrived);
    const std::vector<double> fromStore = acquire::samplesOf(progress);
    QCOMPARE(QList<double>(fromStore.begin(), fromStore.end()), arrived);
    QCOMPARE(b.doc.rowBackOpen(), openAt >= 0);
    if (openAt >= 0) {
        QCOMPARE(b.doc.rowBackColumn(), openAt);
        QCOMPARE(QList<double>(b.doc.rowBackReadings().begin(), b.doc.rowBackReadings().end()), openReadings);
    }
}

// A row read back, whole or cut short, gives the document what the same row read forward
// gives: the samples, the statistics (a level 0 lowers the minimum as a record's second level
// only), the row widths.
void TestUpload::rowReadBackEqualsTheRowReadForward_data()
{
    QTest::addColumn<QList<int>>("row"); // levels left to right, as read forward
    QTest::addColumn<bool>("seeded");

    QTest::newRow("four levels") << QList<int>{40, 60, 50, 70} << false;
    QTest::newRow("three levels") << QList<int>{40, 60, 50} << false;
    QTest::newRow("one level") << QList<int>{40} << false;
    QTest::newRow("zero at an even column seeds") << QList<int>{0, 60, 50, 70} << false;
    QTest::newRow("zero at an even column") << QList<int>{45, 60, 0, 70} << true;
    QTest::newRow("zero at an odd column") << QList<int>{45, 0, 50} << true;
}

void TestUpload::rowReadBackEqualsTheRowReadForward()
{
    QFETCH(QList<int>, row);
    QFETCH(bool, seeded);

    const auto encode = [](const QList<int> &levels) {
        std::vector<int> records;
        for (qsizetype i = 0; i + 1 < levels.size(); i += 2)
            records.push_back(rec(levels[i], levels[i + 1]));
        if (levels.size() % 2)
            records.push_back(-101 * levels.back());
        records.push_back(9999);
        return records;
    };
    const auto scan = [seeded](Batch &b, const std::vector<int> &records) {
        if (seeded)
            b.run({rec(50, 55), 9999}); // statistics 50..55, a row of 2
        b.run(records);
    };
    Batch forward;
    scan(forward, encode(row));
    QList<int> backwards(row.rbegin(), row.rend());
    std::vector<int> back = encode(backwards);
    back.insert(back.begin(), rowback::marker(int(row.size()) - 1));
    Batch readBack;
    scan(readBack, back);

    QCOMPARE(readBack.samples(), forward.samples());
    QCOMPARE(readBack.doc.minLevel(), forward.doc.minLevel());
    QCOMPARE(readBack.doc.maxLevel(), forward.doc.maxLevel());
    QCOMPARE(readBack.doc.minRowWidth(), forward.doc.minRowWidth());
    QCOMPARE(readBack.doc.rowsEnded(), forward.doc.rowsEnded());
    QCOMPARE(readBack.picture.image(), forward.picture.image());
}

// Each reading is drawn as its chunk arrives, at its own column from the right end, in the row
// after the last row end; at its row end the row stands as one read forward would.
void TestUpload::rowReadBackIsPaintedAsItArrives()
{
    Batch b;
    b.run({rec(90, 90), 9999}); // row 0, read forward
    std::vector<int> records{rowback::marker(119)};
    for (int k = 0; k < 60; ++k)
        records.push_back(rec(40 + k % 30, 41 + k % 30));
    records.push_back(9999);
    b.link.store.assign(records.begin(), records.end());
    const auto levelAt = [](int column) { // of the row read forward, left to right
        const int k = 119 - column;
        return k % 2 == 0 ? 40 + (k / 2) % 30 : 41 + (k / 2) % 30;
    };
    const auto gray = [](int level) { return gray::channel(gray::toGray(gray::fixedValue(level))); };
    int chunks = 0;
    acquire::uploadBatch(b.link, b.doc, b.ui, [&](int done, int) {
        ++chunks;
        if (done != 50)
            return;
        // The marker and 49 records: 98 readings, columns 119 down to 22.
        QCOMPARE(b.doc.samples().size(), std::size_t(3));
        for (int column = 0; column < 120; ++column)
            QCOMPARE(grayAt(b.picture, column, 1), column >= 22 ? gray(levelAt(column)) : 255);
        QCOMPARE(grayAt(b.picture, 0, 0), gray(90));
    });
    QCOMPARE(chunks, 2);
    QVERIFY(!b.doc.rowBackOpen());
    QCOMPARE(int(b.doc.row()), 2);
    QCOMPARE(b.doc.samples().size(), std::size_t(3 + 121));
    for (int column = 0; column < 120; ++column) {
        QCOMPARE(b.doc.samples()[std::size_t(3 + column)], double(levelAt(column)));
        QCOMPARE(grayAt(b.picture, column, 1), gray(levelAt(column)));
    }
}

// The link lost in the middle of a row read back: the upload goes on from where it broke off,
// and the row holds every reading once, where the uninterrupted upload puts it.
void TestUpload::lostLinkInARowReadBackTakesTheRestOnce()
{
    std::vector<int> records{rowback::marker(149)};
    for (int k = 0; k < 75; ++k)
        records.push_back(rec(30 + k % 60, 31 + k % 60));
    records.push_back(9999);
    records.push_back(rowback::marker(9));
    records.push_back(rec(44, 45)); // a row read back still open at the batch's end

    Batch whole;
    whole.run(records);

    Batch broken;
    broken.link.store.assign(records.begin(), records.end());
    bool thrown = false;
    broken.link.before = [&thrown](const QString &call) {
        if (call.startsWith(QLatin1String("UploadRecords 51")) && !thrown) {
            thrown = true;
            throw LinkError(LinkError::Step::DeviceVanished, QStringLiteral("the device went away"));
        }
    };
    acquire::BatchProgress progress;
    QVERIFY_THROWS_EXCEPTION(LinkError, acquire::uploadBatch(broken.link, broken.doc, broken.ui, progress));
    QVERIFY(broken.doc.rowBackOpen());
    QCOMPARE(broken.doc.rowBackReadings().size(), std::size_t(98));
    acquire::uploadBatch(broken.link, broken.doc, broken.ui, progress);

    QCOMPARE(broken.samples(), whole.samples());
    QCOMPARE(broken.doc.rowBackReadings(), whole.doc.rowBackReadings());
    QCOMPARE(broken.doc.rowBackColumn(), 9);
    QCOMPARE(broken.picture.image(), whole.picture.image());
    QCOMPARE(acquire::samplesOf(progress).size(), std::size_t(1 + 150 + 1 + 1 + 2));
}

QTEST_MAIN(TestUpload)
#include "test_upload.moc"
