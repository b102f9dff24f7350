// Gray scales, plotting into the picture area, and the redraw with its display options,
// driven through a scripted host whose yields can run "handlers".

#include "app/EventYield.h"
#include "picture/GrayScale.h"
#include "picture/PictureArea.h"
#include "picture/Redraw.h"
#include "picture/ScanDocument.h"
#include "common/UiHost.h"
#include "support/FakeHosts.h"

#include <QEventLoop>
#include <QSignalSpy>
#include <QTimer>
#include <QTest>

#include <cmath>
#include <functional>
#include <limits>

namespace {

// Alias for the row-end marker; in the sample lists below each R closes a row, so {45, 30, 70, R}
// is one row of three levels and the next level starts at column 0 of the next row.
constexpr double R = ScanDocument::RowEnd;
using Rows = QList<QList<int>>; // expected channel values, row by row from column 0

// Returns the shared channel only when red, green and blue agree and -1 otherwise, so a colored
// pixel can never equal an expected gray value.
int channelAt(const PictureArea &picture, int column, int row)
{
    const QRgb c = picture.image().pixel(column, row);
    return (qRed(c) == qGreen(c) && qGreen(c) == qBlue(c)) ? qRed(c) : -1;
}

// Every pixel is as listed, the rest of the area white.
void verifyPicture(const PictureArea &picture, const Rows &rows)
{
    // Walks the whole area, not just the listed rows, so a stray pixel anywhere fails; QFAIL
    // returns, so only the first mismatch is reported.
    for (int y = 0; y < PictureArea::Height; ++y)
        for (int x = 0; x < PictureArea::Width; ++x) {
            // Rows shorter than the area and rows beyond the list default to 255, so Rows{} means
            // an all-white picture and {} inside a list means a blank row.
            const int want = (y < rows.size() && x < rows[y].size()) ? rows[y][x] : 255;
            const int got = channelAt(picture, x, y);
            if (got != want)
                QFAIL(qPrintable(QString("pixel (%1, %2) is %3, expected %4").arg(x).arg(y).arg(got).arg(want)));
        }
}

// The default minRowWidth of 9999 is wide enough that the cut option keeps every column, as the
// "cut with 9999 keeps all" row shows.
void setDocument(ScanDocument &doc, const QList<double> &samples, int minLevel = 0, int maxLevel = 0,
                 int minRowWidth = 9999)
{
    doc.replace(std::int16_t(minLevel), std::int16_t(maxLevel), std::int16_t(minRowWidth),
                std::deque<double>(samples.begin(), samples.end()));
}

} // namespace

// QTest runs each private slot as a test, feeding every slot that has a _data companion once per
// row added there.
class TestPicture : public QObject {
    Q_OBJECT
private slots:
    void grayScales_data();
    void grayScales();
    void rounding_data();
    void rounding();
    void plotPixelMovesCursorAndClips();
    void cursorSaturates();
    void changedIsCoalesced();
    void redraw_data();
    void redraw();
    void redrawSequence();
    void optionsToggledMidRedraw_data();
    void optionsToggledMidRedraw();
    void listChangedDuringRedraw_data();
    void listChangedDuringRedraw();
    void nestedRedrawContinuesFromItsCursor();
    void eventYieldIsExactUntilLongWalks();
    void documentAnnouncesAppendsInRanges();
    void documentAnnouncesEmptyReplaceAndSaved();
};

// The fixed rows follow (level − 20) × 255 / 80: level 60 gives 40 × 3.1875 = 127.5, which rounds
// to 128. Level 0 is held at 0 rather than −63.75.
void TestPicture::grayScales_data()
{
    QTest::addColumn<bool>("stretched");
    QTest::addColumn<double>("level");
    QTest::addColumn<int>("minLevel");
    QTest::addColumn<int>("maxLevel");
    QTest::addColumn<double>("value");
    QTest::addColumn<int>("gray");
    QTest::addColumn<int>("channel");

    const struct { double level, value; int gray; } fixed[] = {
        {0, 0, 0},        {1, -60.5625, -61}, {19, -3.1875, -3}, {20, 0, 0},
        {28, 25.5, 26},   {36, 51, 51},       {44, 76.5, 76},    {60, 127.5, 128},
        {99, 251.8125, 252}, {100, 255, 255},
    };
    // The channel column is the gray clamped to 0..255, so level 1 gives −61 and draws as 0.
    for (const auto &f : fixed)
        QTest::addRow("fixed %g", f.level) << false << f.level << 0 << 0 << f.value << f.gray
                                           << std::clamp(f.gray, 0, 255);
    // Level 200 gives 180 × 3.1875 = 573.75, which rounds to 574 and clamps to white.
    QTest::addRow("fixed above 100 is white") << false << 200.0 << 0 << 0 << 573.75 << 574 << 255;
    // 0.25 × 3.1875 = 0.796875 rounds up to 1.
    QTest::addRow("fixed fraction") << false << 20.25 << 0 << 0 << 0.796875 << 1 << 1;

    // Stretched rows follow (level − min) × 255 / (max − min): with 30..70, level 40 gives 10 / 40
    // × 255 = 63.75, which rounds to 64.
    const struct { double level, value; int gray; } stretched[] = {
        {30, 0, 0}, {31, 6.375, 6}, {40, 63.75, 64}, {50, 127.5, 128}, {70, 255, 255},
    };
    for (const auto &s : stretched)
        QTest::addRow("stretched 30..70 %g", s.level) << true << s.level << 30 << 70 << s.value
                                                      << s.gray << s.gray;
    // Level 0 is special on this scale too; the ordinary formula would give −191.25.
    QTest::addRow("stretched level 0 stays black") << true << 0.0 << 30 << 70 << 0.0 << 0 << 0;
    QTest::addRow("stretched below min is black") << true << 10.0 << 30 << 70 << -127.5 << -128 << 0;
    QTest::addRow("stretched above max is white") << true << 90.0 << 30 << 70 << 382.5 << 382 << 255;
    // 30000 - (-30000) overflows 16 bits; the scale must still run from black to white.
    QTest::addRow("wide spread low") << true << -30000.0 << -30000 << 30000 << 0.0 << 0 << 0;
    // (15000 + 30000) / 60000 × 255 = 191.25, which rounds to 191; this holds only if the spread
    // is computed wider than 16 bits.
    QTest::addRow("wide spread mid") << true << 15000.0 << -30000 << 30000 << 191.25 << 191 << 191;
    QTest::addRow("wide spread high") << true << 30000.0 << -30000 << 30000 << 255.0 << 255 << 255;
    // Without spread a uniform surface shows mid-gray; neighbours fall to black and white.
    QTest::addRow("no spread at min") << true << 50.0 << 50 << 50 << 127.5 << 128 << 128;
    QTest::addRow("no spread below") << true << 49.0 << 50 << 50 << 0.0 << 0 << 0;
    QTest::addRow("no spread above") << true << 51.0 << 50 << 50 << 255.0 << 255 << 255;
    QTest::addRow("no spread level 0") << true << 0.0 << 0 << 0 << 0.0 << 0 << 0;
}

void TestPicture::grayScales()
{
    QFETCH(bool, stretched);
    QFETCH(double, level);
    QFETCH(int, minLevel);
    QFETCH(int, maxLevel);
    QFETCH(double, value);
    QFETCH(int, gray);
    QFETCH(int, channel);

    const double got = stretched
        ? gray::stretchedValue(level, std::int16_t(minLevel), std::int16_t(maxLevel))
        : gray::fixedValue(level);
    QCOMPARE(got, value);
    QCOMPARE(int(gray::toGray(got)), gray);
    QCOMPARE(int(gray::channel(gray::toGray(got))), channel);

    // The same through plotting: the pixel carries the channel value.
    ScanDocument doc;
    PictureArea picture;
    // A fresh document's cursor is at column 0, row 0, so plotting there shows the same value at
    // (0, 0).
    plotPixel(doc, picture, got);
    QCOMPARE(channelAt(picture, 0, 0), channel);
}

// Rounding is half to even, saturates to the 16-bit range, and maps NaN to 0.
void TestPicture::rounding_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<int>("gray");
    const double inf = std::numeric_limits<double>::infinity();
    const struct { const char *name; double value; int gray; } rows[] = {
        {"0.5 to even 0", 0.5, 0},
        {"1.5 to even 2", 1.5, 2},
        {"2.5 to even 2", 2.5, 2},
        {"-0.5 to even 0", -0.5, 0},
        {"-1.5 to even -2", -1.5, -2},
        {"-2.5 to even -2", -2.5, -2},
        {"just below a half", 0.49999999999999994, 0},
        {"just above a half", 2.5000000000000004, 3},
        {"32766.5 to even", 32766.5, 32766},
        {"beyond 16 bits saturates", 40000.0, 32767},
        {"below 16 bits saturates", -40000.0, -32768},
        {"huge", 1e300, 32767},
        {"infinite", inf, 32767},
        {"minus infinite", -inf, -32768},
        {"NaN", std::nan(""), 0},
    };
    for (const auto &r : rows)
        QTest::newRow(r.name) << r.value << r.gray;
    // A level far outside 0..99 overflows the fixed scale's arithmetic.
    QTest::newRow("fixed scale of 1e308") << gray::fixedValue(1e308) << 32767;
}

void TestPicture::rounding()
{
    QFETCH(double, value);
    QFETCH(int, gray);
    QCOMPARE(int(gray::toGray(value)), gray);
}

void TestPicture::plotPixelMovesCursorAndClips()
{
    ScanDocument doc;
    PictureArea picture;

    // 25.5 rounds to even 26 and 76.5 to even 76; each plot advances the column by one.
    plotPixel(doc, picture, 25.5);
    plotPixel(doc, picture, 76.5);
    QCOMPARE(doc.column(), 2);
    QCOMPARE(channelAt(picture, 0, 0), 26);
    QCOMPARE(channelAt(picture, 1, 0), 76);

    // Beyond the last column and row nothing is drawn, but the cursor moves on.
    doc.setCursor(PictureArea::Width - 1, PictureArea::Height - 1);
    plotPixel(doc, picture, 0);
    plotPixel(doc, picture, 0);
    QCOMPARE(doc.column(), PictureArea::Width + 1);
    QCOMPARE(channelAt(picture, PictureArea::Width - 1, PictureArea::Height - 1), 0);
    // Row Height is just below the area, so nothing is drawn, but the column still moves from 0 to
    // 1.
    doc.setCursor(0, PictureArea::Height);
    plotPixel(doc, picture, 0);
    QCOMPARE(doc.column(), 1);
    // Negative coordinates are clipped like the rest, and the comparison below shows no trace of
    // them.
    picture.setPixel(-1, 0, 0);
    picture.setPixel(0, -1, 0);

    // The expected image is built independently, holding only the three in-area plots.
    QImage expected(PictureArea::Width, PictureArea::Height, QImage::Format_RGB32);
    expected.fill(Qt::white);
    expected.setPixel(0, 0, qRgb(26, 26, 26));
    expected.setPixel(1, 0, qRgb(76, 76, 76));
    expected.setPixel(PictureArea::Width - 1, PictureArea::Height - 1, qRgb(0, 0, 0));
    QCOMPARE(picture.image(), expected);

    // Clearing whitens everything and leaves the cursor alone.
    picture.clear();
    QCOMPARE(doc.column(), 1);
    QCOMPARE(doc.row(), PictureArea::Height);
    expected.fill(Qt::white);
    QCOMPARE(picture.image(), expected);
}

// The column stops at CursorLimit instead of wrapping past it. At row CursorLimit, nextRow leaves
// the row there but still resets the column to 0.
void TestPicture::cursorSaturates()
{
    ScanDocument doc;
    PictureArea picture;
    doc.setCursor(ScanDocument::CursorLimit - 1, 0);
    plotPixel(doc, picture, 0);
    plotPixel(doc, picture, 0);
    QCOMPARE(doc.column(), ScanDocument::CursorLimit);
    doc.setCursor(doc.column(), ScanDocument::CursorLimit);
    doc.nextRow();
    QCOMPARE(doc.row(), ScanDocument::CursorLimit);
    QCOMPARE(doc.column(), 0);
}

// From column 5 of row 7, 300 plots run far past the right edge, yet changed is emitted once. The
// dirty rectangle covers only the in-area part, from (5, 7) to (Width − 1, 7).
void TestPicture::changedIsCoalesced()
{
    PictureArea picture;
    QSignalSpy spy(&picture, &PictureArea::changed);
    ScanDocument doc;
    doc.setCursor(5, 7);
    for (int i = 0; i < 300; ++i) // runs past the right edge
        plotPixel(doc, picture, 100);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(picture.takeDirty(), QRect(QPoint(5, 7), QPoint(PictureArea::Width - 1, 7)));
    // takeDirty hands over the rectangle and resets it, so a second call returns an empty QRect.
    QCOMPARE(picture.takeDirty(), QRect());

    // Off-area pixels change nothing, so they ask for no repaint.
    doc.setCursor(doc.column(), PictureArea::Height + 3);
    plotPixel(doc, picture, 100);
    QCOMPARE(spy.count(), 1);

    // After the rectangle was taken, these two pixels raise one more signal, and the rectangle
    // grows to bound both: (1, 2) to (3, 4).
    picture.setPixel(3, 2, 10);
    picture.setPixel(1, 4, 10);
    QCOMPARE(spy.count(), 2);
    QCOMPARE(picture.takeDirty(), QRect(QPoint(1, 2), QPoint(3, 4)));

    picture.clear();
    QCOMPARE(spy.count(), 3);
    // Clearing dirties the whole image rect.
    QCOMPARE(picture.takeDirty(), picture.image().rect());
}

// adjust, cut and ignore are the host's option values as ints; the rows show that only some values
// switch an option on.
void TestPicture::redraw_data()
{
    QTest::addColumn<QList<double>>("samples");
    QTest::addColumn<int>("minLevel");
    QTest::addColumn<int>("maxLevel");
    QTest::addColumn<int>("minRowWidth");
    QTest::addColumn<int>("adjust");
    QTest::addColumn<int>("cut");
    QTest::addColumn<int>("ignore");
    QTest::addColumn<Rows>("picture");
    QTest::addColumn<QPoint>("cursor"); // column, row where the redraw ends

    // On the fixed scale 45 gives 25 × 3.1875 = 79.6875 → 80. Stretched over 30..70 it gives 15 /
    // 40 × 255 = 95.625 → 96.
    const QList<double> twoRows = {45, 30, 70, R, 50, 38, 62, R};
    QTest::newRow("options off: fixed scale") << twoRows << 30 << 70 << 3 << 0 << 0 << 0
        << Rows{{80, 32, 159}, {96, 57, 134}} << QPoint(0, 2);
    QTest::newRow("adjust: stretched by min and max") << twoRows << 30 << 70 << 3 << 1 << 0 << 0
        << Rows{{96, 0, 255}, {128, 51, 204}} << QPoint(0, 2);
    // adjust = 2 draws exactly as adjust = 0, so only the value 1 selects the stretched scale.
    QTest::newRow("adjust counts only when exactly 1") << twoRows << 30 << 70 << 3 << 2 << 0 << 0
        << Rows{{80, 32, 159}, {96, 57, 134}} << QPoint(0, 2);
    // There is no R, so the cursor ends at column 4 of row 0. Level 0 stays black even on the
    // stretched scale.
    QTest::newRow("adjust without spread") << QList<double>{50, 49, 51, 0} << 50 << 50 << 9999
        << 1 << 0 << 0 << Rows{{128, 0, 255, 0}} << QPoint(4, 0);

    // These are rows of 6, 2 and 5 levels; the last row has no closing marker.
    const QList<double> sixWide = {60, 60, 60, 60, 60, 60, R, 60, 60, R, 60, 60, 60, 60, 60};
    // With minRowWidth 3, columns 0 to 3 are drawn, so four columns. Levels beyond the cut do not
    // advance the cursor, so the last row leaves it at (4, 2), not (5, 2).
    QTest::newRow("cut to min row width 3 keeps 4") << sixWide << 0 << 0 << 3 << 0 << 1 << 0
        << Rows{{128, 128, 128, 128}, {128, 128}, {128, 128, 128, 128}} << QPoint(4, 2);
    QTest::newRow("cut with any nonzero value") << sixWide << 0 << 0 << 3 << 0 << 2 << 0
        << Rows{{128, 128, 128, 128}, {128, 128}, {128, 128, 128, 128}} << QPoint(4, 2);
    QTest::newRow("cut with 9999 keeps all") << sixWide << 0 << 0 << 9999 << 0 << 1 << 0
        << Rows{{128, 128, 128, 128, 128, 128}, {128, 128}, {128, 128, 128, 128, 128}} << QPoint(5, 2);
    // minRowWidth 0 still keeps column 0, so each row shows one pixel and the cursor stops at
    // column 1.
    QTest::newRow("cut with 0 keeps column 0") << sixWide << 0 << 0 << 0 << 0 << 1 << 0
        << Rows{{128}, {128}, {128}} << QPoint(1, 2);

    // Ignore leaves out levels of 35 and below without moving the cursor: 40 → 64 lands at column
    // 0, 50 → 96 at column 1, and the cursor ends at column 2.
    QTest::newRow("ignore: 40 35 30 50") << QList<double>{40, 35, 30, 50} << 0 << 0 << 9999
        << 0 << 0 << 1 << Rows{{64, 96}} << QPoint(2, 0);
    // 36 gives 16 × 3.1875 = 51 and 35.5 gives 49.40625 → 49, so the bound is 35 itself, not 36.
    QTest::newRow("ignore: 36 kept, 35 left out") << QList<double>{35, 36, 35.5} << 0 << 0 << 9999
        << 0 << 0 << 1 << Rows{{51, 49}} << QPoint(2, 0);
    QTest::newRow("level 0 black with ignore off") << QList<double>{60, 0, 60} << 0 << 0 << 9999
        << 0 << 0 << 0 << Rows{{128, 0, 128}} << QPoint(3, 0);
    QTest::newRow("level 0 left out with ignore on") << QList<double>{60, 0, 60} << 0 << 0 << 9999
        << 0 << 0 << 1 << Rows{{128, 128}} << QPoint(2, 0);
    // Cut counts drawn columns: 30 and 20 are left out, 40 and 50 take columns 0 and 1, and 60
    // would be column 2, beyond minRowWidth 1.
    QTest::newRow("cut counts drawn pixels under ignore")
        << QList<double>{30, 40, 20, 50, 60} << 0 << 0 << 1 << 0 << 1 << 1
        << Rows{{64, 96}} << QPoint(2, 0);

    // A leading R makes row 0 blank, and R R makes row 2 blank, so the two 60s land on rows 1 and
    // 3.
    QTest::newRow("blank rows from leading and double markers")
        << QList<double>{R, 60, R, R, 60} << 0 << 0 << 9999 << 0 << 0 << 0
        << Rows{{}, {128}, {}, {128}} << QPoint(1, 3);
    // With every option on, an empty list still finishes with "Done!" and leaves the cursor at the
    // origin.
    QTest::newRow("empty list") << QList<double>{} << 0 << 0 << 0 << 1 << 1 << 1 << Rows{} << QPoint(0, 0);
}

void TestPicture::redraw()
{
    QFETCH(QList<double>, samples);
    QFETCH(int, minLevel);
    QFETCH(int, maxLevel);
    QFETCH(int, minRowWidth);
    QFETCH(int, adjust);
    QFETCH(int, cut);
    QFETCH(int, ignore);
    QFETCH(Rows, picture);
    QFETCH(QPoint, cursor);

    ScanDocument doc;
    setDocument(doc, samples, minLevel, maxLevel, minRowWidth);
    doc.setCursor(17, 9); // a redraw starts from 0, 0 whatever the cursor was
    PictureArea area;
    area.setPixel(200, 150, 0); // and from a cleared picture
    FakeRedrawHost host;
    host.adjust = adjust;
    host.cut = cut;
    host.ignore = ignore;

    ::redraw(doc, area, host);

    verifyPicture(area, picture);
    QCOMPARE(QPoint(doc.column(), doc.row()), cursor);
    QCOMPARE(host.status(), QString("Done!"));
    // The redraw only reads the list; its length is unchanged afterwards.
    QCOMPARE(doc.samples().size(), std::size_t(samples.size()));
}

void TestPicture::redrawSequence()
{
    ScanDocument doc;
    setDocument(doc, {60, R});
    PictureArea area;
    area.setPixel(0, 0, 0);
    FakeRedrawHost host;
    bool clearedAtFirstYield = false;
    // onYield gets the running yield count, starting at 1.
    host.onYield = [&](int n) {
        // Yield 1 comes after the clear and before any element, so the stale black pixel must
        // already be white then.
        if (n == 1)
            clearedAtFirstYield = channelAt(area, 0, 0) == 255;
    };
    ::redraw(doc, area, host);
    QVERIFY(clearedAtFirstYield);
    // Two elements give three yields: one after clearing and then one after each element.
    QCOMPARE(host.log, (QStringList{"hourglass on", "status Redrawing picture...", "yield", "yield",
                                    "yield", "hourglass off", "status Done!"}));
}

void TestPicture::optionsToggledMidRedraw_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<Rows>("picture");
    // 10 and 60 alternate; the option is ticked in the yield after the second element.
    QTest::newRow("ignore takes effect at once") << "ignore" << Rows{{0, 128, 128, 128}};
    QTest::newRow("cut takes effect at once") << "cut" << Rows{{0, 128}};
    QTest::newRow("adjust waits for the next redraw") << "adjust" << Rows{{0, 128, 0, 128, 0, 128}};
}

void TestPicture::optionsToggledMidRedraw()
{
    QFETCH(QString, option);
    QFETCH(Rows, picture);
    ScanDocument doc;
    // minRowWidth 1 and levels 10..60 make each option visible. Stretched, 10 would be 0 and 60
    // would be 255, but the adjust row stays at 128.
    setDocument(doc, {10, 60, 10, 60, 10, 60}, 10, 60, 1);
    PictureArea area;
    FakeRedrawHost host;
    // Yield 3 follows the second element, so elements 3 to 6 see the changed option.
    host.onYield = [&](int n) {
        if (n != 3)
            return;
        if (option == "ignore")
            host.ignore = 1;
        else if (option == "cut")
            host.cut = 1;
        else
            host.adjust = 1;
    };
    ::redraw(doc, area, host);
    // The fixed scale draws 10 as -38 (black), 60 as 128.
    verifyPicture(area, picture);
}

// Yield 1 is the one after clearing and yield 7 follows the sixth, last element.
void TestPicture::listChangedDuringRedraw_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("atYield");
    QTest::newRow("emptied one by one, as at scan start") << "empty" << 3;
    QTest::newRow("emptied while the picture is cleared") << "empty" << 1;
    QTest::newRow("replaced by a longer list, as by a load") << "replace" << 3;
    QTest::newRow("replaced after the last element") << "replace" << 7;
}

void TestPicture::listChangedDuringRedraw()
{
    QFETCH(QString, change);
    QFETCH(int, atYield);
    ScanDocument doc;
    setDocument(doc, {60, 60, 60, R, 60, 60}, 0, 0, 9999);
    PictureArea area;
    FakeRedrawHost host;
    host.onYield = [&](int n) {
        if (n != atYield)
            return;
        if (change == "empty") {
            doc.empty();
            host.setStatus("No picture");
        } else {
            // The replacement holds 50 levels of 100 with no row end, longer than the list being
            // walked.
            doc.replace(0, 0, 9999, std::deque<double>(50, 100));
            host.setStatus("Picture loaded!");
        }
    };
    const QString statusSet = change == "empty" ? "No picture" : "Picture loaded!";

    ::redraw(doc, area, host);

    // The walk read nothing beyond the list (ASan watches) and stopped right after the yield.
    QCOMPARE(host.yields, std::min(atYield, 7));
    QCOMPARE(host.log.last(), QString("hourglass off"));
    // The status set by the handler stands; the redraw does not overwrite it with "Done!".
    QCOMPARE(host.status(), statusSet);
    // Before yield n, n − 1 elements were drawn: the first three 60s fill row 0, the R follows,
    // and at yield 7 both 60s of row 1 are drawn too.
    Rows drawn{{}};
    for (int i = 1; i < atYield && i <= 3; ++i)
        drawn[0] << 128;
    if (atYield > 5)
        drawn << QList<int>{128, 128};
    verifyPicture(area, drawn);
}

void TestPicture::nestedRedrawContinuesFromItsCursor()
{
    ScanDocument doc;
    setDocument(doc, {60, 60, R, 60});
    PictureArea area;
    FakeRedrawHost host;
    bool nested = false;
    host.onYield = [&](int n) {
        // Yield 2 follows the first element. The nested redraw clears and draws the whole list,
        // then control returns into the outer walk.
        if (n == 2 && !nested) {
            nested = true;
            ::redraw(doc, area, host);
        }
    };
    ::redraw(doc, area, host);
    // The nested redraw drew all and left the cursor at (1, 1); the outer one goes on from
    // its second element there.
    verifyPicture(area, Rows{{128, 128}, {128, 128}, {128}});
    // The outer walk resumes with its second element at the nested cursor (1, 1), drawing it
    // there. Its R then moves to row 2, and its last 60 lands at (0, 2), leaving (1, 2).
    QCOMPARE(QPoint(doc.column(), doc.row()), QPoint(1, 2));
    QCOMPARE(host.status(), QString("Done!"));
}

void TestPicture::eventYieldIsExactUntilLongWalks()
{
    EventYield yield;
    int handled = 0;
    // A queued call runs only when the event loop processes events, so handled counts how many
    // yields actually did so.
    const auto post = [&] { QMetaObject::invokeMethod(this, [&] { ++handled; }, Qt::QueuedConnection); };

    // An event pending at each of the first yields is handled by that very yield.
    for (int i = 1; i <= EventYield::ExactCalls; ++i) {
        post();
        yield.yield();
        QCOMPARE(handled, i);
    }
    // Deep in a long walk an event waits at most one stride of calls.
    post();
    int calls = 0;
    // The bound allows MaxStride + 1 calls, so a yield that never processes events fails the
    // comparison below instead of looping forever.
    while (handled == EventYield::ExactCalls && calls <= EventYield::MaxStride) {
        yield.yield();
        ++calls;
    }
    QCOMPARE(handled, EventYield::ExactCalls + 1);

    // Once the event loop has waited for events, yields are exact again.
    QEventLoop loop;
    // Runs a real event loop for 5 ms so that it waits for events.
    QTimer::singleShot(5, &loop, &QEventLoop::quit);
    loop.exec();
    post();
    yield.yield();
    QCOMPARE(handled, EventYield::ExactCalls + 2);
}

// Appends reach listeners as ranges of positions: one per batch, one per append outside a
// batch; the live plot draws each range at the cursor; a measured row end counts the levels
// the row received, whatever the cursor did meanwhile.
void TestPicture::documentAnnouncesAppendsInRanges()
{
    ScanDocument doc;
    PictureArea area;
    // followLive makes the area draw each announced range at the document's cursor.
    area.followLive(doc);
    QList<QPair<qsizetype, qsizetype>> ranges;
    connect(&doc, &ScanDocument::samplesAppended, this,
            [&](qsizetype first, qsizetype count) { ranges.append({first, count}); });

    doc.startScan();
    {
        // A nested batch does not flush; closing the outer one announces all three appends as the
        // single range {0, 3}.
        const ScanDocument::AppendBatch batch(doc);
        doc.appendLevel(60, ScanDocument::Level::First);
        doc.appendLevel(100, ScanDocument::Level::Second);
        {
            const ScanDocument::AppendBatch nested(doc);
            doc.appendLevel(20, ScanDocument::Level::First);
        }
        QVERIFY(ranges.isEmpty());
        QCOMPARE(channelAt(area, 0, 0), 255); // nothing drawn before the batch closes
    }
    QCOMPARE(ranges, (QList<QPair<qsizetype, qsizetype>>{{0, 3}}));
    // Fixed scale: 60 → 128, 100 → 255, and 20 → 0.
    verifyPicture(area, {{128, 255, 0}});

    doc.setCursor(1, 0); // as a redraw with options might leave it
    // Outside a batch each append, row ends included, is announced as its own range of one, giving
    // {3, 1}, {4, 1} and {5, 1}.
    doc.endRow(ScanDocument::RowWidth::Measured);
    doc.endRow(ScanDocument::RowWidth::Unmeasured);
    doc.appendLevel(0, ScanDocument::Level::First);
    QCOMPARE(ranges, (QList<QPair<qsizetype, qsizetype>>{{0, 3}, {3, 1}, {4, 1}, {5, 1}}));
    // The measured row received three levels, so the width is 3 although the cursor stood at
    // column 1.
    QCOMPARE(int(doc.minRowWidth()), 3);
    QCOMPARE(doc.rowsEnded(), std::size_t(2));
    QCOMPARE(doc.levelsInRow(), 1);
    // Two row ends moved the cursor to row 2; level 0 was drawn at (0, 2) and the column moved to
    // 1.
    QCOMPARE(QPoint(doc.column(), doc.row()), QPoint(1, 2));
    QCOMPARE(channelAt(area, 0, 2), 0);
    // Seeded by the first level; a first level of 0 never lowers the minimum.
    QCOMPARE(int(doc.minLevel()), 20);
    // The level appended as Level::Second still raises the maximum to 100.
    QCOMPARE(int(doc.maxLevel()), 100);
    QCOMPARE(QList<double>(doc.samples().begin(), doc.samples().end()),
             (QList<double>{60, 100, 20, R, R, 0}));
}

void TestPicture::documentAnnouncesEmptyReplaceAndSaved()
{
    ScanDocument doc;
    QStringList heard;
    connect(&doc, &ScanDocument::emptied, this,
            [&] { heard << QStringLiteral("emptied %1").arg(doc.samples().size()); });
    connect(&doc, &ScanDocument::replaced, this,
            [&] { heard << QStringLiteral("replaced %1").arg(doc.samples().size()); });
    connect(&doc, &ScanDocument::savedChanged, this,
            [&](bool saved) { heard << QStringLiteral("saved %1").arg(saved); });

    QVERIFY(doc.isSaved());
    doc.markSaved(); // no change, nothing to announce
    // Only this change announces "saved 0"; the earlier markSaved changed nothing.
    doc.markUnsaved();
    doc.setCursor(4, 4);
    const auto generation = doc.generation();
    // Replacing resets the cursor to (0, 0), counts the one R as one row ended, and announces
    // after the new list is in place, so the handler sees size 4.
    doc.replace(30, 70, 3, {45, 30, R, 50});
    QVERIFY(doc.generation() != generation);
    QCOMPARE(QPoint(doc.column(), doc.row()), QPoint(0, 0));
    QCOMPARE(doc.rowsEnded(), std::size_t(1));
    QVERIFY(!doc.isSaved()); // a replace leaves the flag to its caller

    int removals = 0;
    // The callback runs once per removed sample, and emptied is announced only once the list is
    // empty.
    doc.empty([&] { ++removals; });
    QCOMPARE(removals, 4);
    doc.markSaved();
    QCOMPARE(heard, (QStringList{"saved 0", "replaced 4", "emptied 0", "saved 1"}));
    QCOMPARE(int(doc.minLevel()), 30); // emptying keeps the statistics for the next seed
}

// Runs the slots under a QCoreApplication, so QImage work and queued calls need no display.
QTEST_GUILESS_MAIN(TestPicture)
#include "test_picture.moc"
