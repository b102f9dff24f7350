// The whole-scan picture: the whole document at its own size, with the display options
// applied exactly as the redraw applies them (its top-left corner is the redraw's picture).

#include "picture/PictureArea.h"
#include "picture/Redraw.h"
#include "picture/ScanDocument.h"
#include "common/UiHost.h"
#include "support/FakeHosts.h"
#include "picture/WholeScan.h"

#include <QTest>

namespace {

constexpr double R = ScanDocument::RowEnd;

// A document's content, for a table: samples and statistics.
struct Scan {
    std::deque<double> samples;
    std::int16_t minLevel = 30, maxLevel = 70, minRowWidth = ScanDocument::NoRowEnded;

    void into(ScanDocument &doc) const { doc.replace(minLevel, maxLevel, minRowWidth, std::deque<double>(samples)); }
};

// `rows` finished rows of `width` levels of 60, larger than the picture area both ways.
Scan grid(int width, int rows)
{
    Scan scan;
    for (int y = 0; y < rows; ++y) {
        scan.samples.insert(scan.samples.end(), std::size_t(width), 60.0);
        scan.samples.push_back(R);
    }
    scan.minRowWidth = std::int16_t(width);
    return scan;
}

// Sets the level at (column, row) of a grid.
void put(Scan &scan, int width, int column, int row, double level)
{
    scan.samples[std::size_t(row) * std::size_t(width + 1) + std::size_t(column)] = level;
}

int channelOr255(const QImage &image, int x, int y)
{
    return image.valid(x, y) ? qGray(image.pixel(x, y)) : 255;
}

struct Spot {
    int x, y, channel;
};

} // namespace

Q_DECLARE_METATYPE(Scan)
Q_DECLARE_METATYPE(replay::Options)
Q_DECLARE_METATYPE(QList<Spot>)

class TestWholeScan : public QObject {
    Q_OBJECT
private slots:
    void picture_data();
    void picture();
    void followsAGrowingDocument();
    void rowReadBackAtItsColumnsUntilItEnters_data();
    void rowReadBackAtItsColumnsUntilItEnters();
};

void TestWholeScan::picture_data()
{
    QTest::addColumn<Scan>("scan");
    QTest::addColumn<replay::Options>("options");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QList<Spot>>("spots");

    constexpr int W = 300, H = 210; // the area is 281 x 201
    const replay::Options none{}, adjust{true, false, false}, cut{false, true, false},
        ignore{false, false, true};

    // Level 60 is 127.5 -> 128 in the fixed scale, (60 - 30) / 40 * 255 = 191.25 -> 191 in
    // the stretched one; level 50 is 95.625 -> 96 and 127.5 -> 128.
    Scan corner = grid(W, H);
    put(corner, W, W - 1, H - 1, 50);
    QTest::newRow("fixed scale") << corner << none << QSize(W, H)
                                 << QList<Spot>{{0, 0, 128}, {W - 2, H - 1, 128}, {W - 1, H - 1, 96}};
    QTest::newRow("stretched scale") << corner << adjust << QSize(W, H)
                                     << QList<Spot>{{0, 0, 191}, {W - 1, H - 1, 128}};

    // Columns 0 to minRowWidth: one more than the narrowest row.
    Scan narrow = grid(W, H);
    narrow.minRowWidth = 289;
    QTest::newRow("cut") << narrow << cut << QSize(290, H) << QList<Spot>{{289, H - 1, 128}};

    // Left-out levels do not move the cursor: the rest of their row moves left.
    Scan dim = corner;
    put(dim, W, 0, H - 1, 35);
    QTest::newRow("ignore") << dim << ignore << QSize(W, H)
                            << QList<Spot>{{W - 2, H - 1, 96}, {W - 1, H - 1, 255}, {W - 1, H - 2, 128}};
    QTest::newRow("ignore off draws 35") << dim << none << QSize(W, H)
                                         << QList<Spot>{{0, H - 1, 48}, {W - 1, H - 1, 96}};

    Scan black = grid(W, H);
    put(black, W, W - 1, H - 1, 0);
    black.minLevel = 30; // level 0 stays black below the stretched scale's lower end
    QTest::newRow("level 0, stretched") << black << adjust << QSize(W, H) << QList<Spot>{{W - 1, H - 1, 0}};
    QTest::newRow("level 0 under ignore") << black << ignore << QSize(W, H)
                                          << QList<Spot>{{W - 1, H - 1, 255}, {W - 2, H - 1, 128}};

    Scan unfinished = grid(W, H);
    unfinished.samples.insert(unfinished.samples.end(), 5, 60.0);
    QTest::newRow("unfinished last row") << unfinished << none << QSize(W, H + 1)
                                         << QList<Spot>{{4, H, 128}, {5, H, 255}};

    // A row end right after another leaves a blank row; a wider row sets the width.
    Scan ragged;
    ragged.samples = {60, R, R, 60, 60, 60, R};
    ragged.minRowWidth = 0;
    QTest::newRow("blank and wider rows") << ragged << none << QSize(3, 3)
                                          << QList<Spot>{{1, 0, 255}, {0, 1, 255}, {2, 2, 128}};

    QTest::newRow("empty document") << Scan{} << adjust << QSize(0, 0) << QList<Spot>{};
    Scan allDim;
    allDim.samples = {20, 30, R, 35};
    QTest::newRow("every level left out") << allDim << ignore << QSize(0, 0) << QList<Spot>{};
}

void TestWholeScan::picture()
{
    QFETCH(Scan, scan);
    ScanDocument doc;
    scan.into(doc);
    QFETCH(replay::Options, options);
    QFETCH(QSize, size);
    QFETCH(QList<Spot>, spots);

    const QImage whole = wholeScanImage(doc, options);
    if (size.isEmpty()) {
        QVERIFY(whole.isNull());
        return;
    }
    QCOMPARE(whole.size(), size);
    QCOMPARE(whole.format(), QImage::Format_Grayscale8);
    for (const Spot &s : spots)
        QVERIFY2(qGray(whole.pixel(s.x, s.y)) == s.channel,
                 qPrintable(QString("(%1, %2) is %3, expected %4")
                                .arg(s.x).arg(s.y).arg(qGray(whole.pixel(s.x, s.y))).arg(s.channel)));

    // Where both have pixels, the whole scan is exactly what the redraw draws.
    PictureArea area;
    FakeRedrawHost host(options);
    ScanDocument replayed;
    scan.into(replayed);
    redraw(replayed, area, host);
    QImage expected(size, QImage::Format_Grayscale8);
    expected.fill(255);
    const QRect common = expected.rect() & area.image().rect();
    for (int y = 0; y < common.height(); ++y)
        for (int x = 0; x < common.width(); ++x)
            expected.setPixel(x, y, qGray(area.image().pixel(x, y)) * 0x010101);
    QCOMPARE(whole.copy(common), expected.copy(common));
}

// Fed as a scan feeds it, a chunk at a time with the statistics moving on the way, the
// picture is at every step the one drawn from scratch, and what looks different lies in the
// rectangle reported for repainting.
void TestWholeScan::followsAGrowingDocument()
{
    std::vector<double> levels;
    for (int y = 0; y < 30; ++y) {
        for (int x = 0; x < 40 - y % 7; ++x) // rows of several widths: Cut moves on the way
            levels.push_back(double((y * 41 + x * 7) % 90));
        levels.push_back(R);
    }
    for (const replay::Options options : {replay::Options{}, replay::Options{true, true, true}}) {
        ScanDocument doc;
        doc.startScan();
        WholeScanPicture live;
        for (std::size_t at = 0; at < levels.size(); at += 97) {
            {
                ScanDocument::AppendBatch batch(doc);
                for (std::size_t i = at; i < std::min(levels.size(), at + 97); ++i) {
                    if (levels[i] == R)
                        doc.endRow(ScanDocument::RowWidth::Measured);
                    else
                        doc.appendLevel(int(levels[i]), ScanDocument::Level::First);
                }
            }
            const QImage before = live.image();
            const QRect changed = live.update(doc, options);
            const QImage after = live.image();
            QCOMPARE(after, wholeScanImage(doc, options));
            const QSize both = before.size().expandedTo(after.size());
            for (int y = 0; y < both.height(); ++y)
                for (int x = 0; x < both.width(); ++x)
                    if (channelOr255(before, x, y) != channelOr255(after, x, y) && !changed.contains(x, y))
                        QFAIL(qPrintable(QString("(%1, %2) changed outside the reported rectangle").arg(x).arg(y)));
        }
        QCOMPARE(live.rows(), 30);

        // Replaced by a list of the same length: starts over.
        std::deque<double> other(doc.samples());
        for (double &sample : other)
            if (sample != R)
                sample = 90;
        doc.replace(doc.minLevel(), doc.maxLevel(), doc.minRowWidth(), std::move(other));
        live.update(doc, options);
        QCOMPARE(live.image(), wholeScanImage(doc, options));
        QCOMPARE(live.levels(), doc.samples().size() - 30);
    }
}

// A row read back, its readings arriving a few at a time: the whole scan and the redraw show
// each at its own column of the row after the last row end (by the options' tests), and at its
// row end the row stands as the same row read forward, with nothing of the preview left over.
void TestWholeScan::rowReadBackAtItsColumnsUntilItEnters_data()
{
    QTest::addColumn<replay::Options>("options");
    QTest::addColumn<bool>("cutShort"); // the row ends before column 0

    QTest::newRow("no options") << replay::Options{} << false;
    QTest::newRow("all options") << replay::Options{true, true, true} << false;
    QTest::newRow("ignore, ends short") << replay::Options{false, false, true} << true;
    QTest::newRow("no options, ends short") << replay::Options{} << true;
}

void TestWholeScan::rowReadBackAtItsColumnsUntilItEnters()
{
    QFETCH(replay::Options, options);
    QFETCH(bool, cutShort);

    // Row 1, left to right; read back from column 9, so its first reading is 70. Levels of 35
    // and below, which Ignore leaves out, move the rest of the row left once it enters.
    const std::vector<int> row{50, 30, 60, 20, 80, 40, 90, 25, 55, 70};
    const std::size_t readings = cutShort ? 6 : row.size();
    const int first = int(row.size()) - 1;
    const auto feed = [&](ScanDocument &doc, bool back) {
        doc.startScan();
        for (int level : {45, 65, 85, 33})
            doc.appendLevel(level, ScanDocument::Level::First);
        doc.endRow(ScanDocument::RowWidth::Measured);
        if (!back) {
            for (std::size_t column = 0; column < row.size(); ++column)
                doc.appendLevel(column < row.size() - readings ? 0 : row[column], ScanDocument::Level::First);
            doc.endRow(ScanDocument::RowWidth::Measured);
        }
    };
    ScanDocument forward;
    feed(forward, false);

    ScanDocument doc;
    feed(doc, true);
    doc.beginRowBack(first);
    WholeScanPicture live;
    live.update(doc, options);
    for (std::size_t k = 0; k < readings; k += 2) {
        {
            ScanDocument::AppendBatch batch(doc);
            for (std::size_t i = k; i < std::min(readings, k + 2); ++i)
                doc.appendLevel(row[std::size_t(first) - i], ScanDocument::Level::First);
        }
        const QImage before = live.image();
        const QRect changed = live.update(doc, options);
        const QImage after = live.image();
        QCOMPARE(after.height(), 2);
        QCOMPARE(live.rows(), 2);
        QCOMPARE(live.levels(), std::size_t(4 + std::min(readings, k + 2)));

        PictureArea area;
        FakeRedrawHost host(options);
        redraw(doc, area, host);
        for (int column = 0; column < int(row.size()); ++column) {
            const int level = row[std::size_t(column)];
            const bool arrived = first - column <= int(std::min(readings, k + 2)) - 1;
            const bool shown = arrived && replay::draws(level, std::int16_t(column), doc.minRowWidth(),
                                                        options.cut, options.ignore);
            const int expected = shown ? gray::channel(gray::toGray(replay::grayValue(level, options, doc))) : 255;
            QCOMPARE(channelOr255(after, column, 1), expected);
            QCOMPARE(qGray(area.image().pixel(column, 1)), expected);
        }
        const QSize both = before.size().expandedTo(after.size());
        for (int y = 0; y < both.height(); ++y)
            for (int x = 0; x < both.width(); ++x)
                if (channelOr255(before, x, y) != channelOr255(after, x, y) && !changed.contains(x, y))
                    QFAIL(qPrintable(QString("(%1, %2) changed outside the reported rectangle").arg(x).arg(y)));
    }

    const QImage before = live.image();
    const QRect changed = live.update(doc, options);
    QCOMPARE(changed, QRect());
    QCOMPARE(live.image(), before);
    doc.endRow(ScanDocument::RowWidth::Measured);
    QVERIFY(!doc.rowBackOpen());
    QCOMPARE(doc.samples(), forward.samples());
    const QRect entered = live.update(doc, options);
    QCOMPARE(live.image(), wholeScanImage(forward, options));
    for (int y = 0; y < before.height(); ++y)
        for (int x = 0; x < before.width(); ++x)
            if (channelOr255(before, x, y) != channelOr255(live.image(), x, y) && !entered.contains(x, y))
                QFAIL(qPrintable(QString("(%1, %2) changed outside the reported rectangle").arg(x).arg(y)));
    QCOMPARE(live.rows(), 2);
    QCOMPARE(live.levels(), forward.samples().size() - 2);
}

QTEST_GUILESS_MAIN(TestWholeScan)
#include "test_wholescan.moc"
