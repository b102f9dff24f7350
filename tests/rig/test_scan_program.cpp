// Our scanning program (rcx/scan.nqc, built into the rig) on the rig's firmware and
// mechanics, without a wire: the parameters it ships with and how the rig sets its own,
// damaged images refused with a reason, and whole pages paced as Trellum paces them, whose
// records decode to exactly the rows under the sensor.

#include "Controller.h"
#include "ScanImage.h"
#include "ScanProgram.h"
#include "Scene.h"

#include <QTest>

#include <cmath>
#include <functional>
#include <numeric>

Q_DECLARE_METATYPE(rig::Options)

namespace {

constexpr std::uint8_t OpSetVariable = 0x14;

rig::ProgramImage shipped()
{
    std::string error;
    rig::ProgramImage image = rig::ProgramImage::parse(scanProgramImage(), &error);
    if (!error.empty())
        qFatal("the shipped image: %s", error.c_str());
    return image;
}

rig::ProgramImage::Chunk &chunk(rig::ProgramImage &image, rig::ProgramImage::ChunkType type, int number)
{
    for (auto &c : image.chunks)
        if (c.type == type && c.number == number)
            return c;
    qFatal("no such chunk");
}

rcx::Bytes setVariable(int variable, int value)
{
    return {OpSetVariable, static_cast<std::uint8_t>(variable), 2, static_cast<std::uint8_t>(value & 0xFF),
            static_cast<std::uint8_t>((value >> 8) & 0xFF)};
}

// Runs the RCX until its program waits for the PC (or for nothing at all).
void settle(rig::Controller &c, double &now)
{
    for (int i = 0; i < 10000000; ++i) {
        const double due = c.nextDueMs();
        if (!std::isfinite(due))
            return;
        now = std::max(now, due);
        c.advance(now);
    }
}

void decode(const std::vector<std::int16_t> &store, std::vector<double> &samples)
{
    for (std::size_t k = 1; k < store.size(); ++k) {
        const int r = store[k];
        if (r == 9999) {
            samples.push_back(9999);
        } else if (r < 0) {
            QCOMPARE(-r % 100, -r / 100); // a lone level: -(100 a + a)
            samples.push_back(-r / 100);
        } else {
            samples.push_back(r / 100);
            samples.push_back(r % 100);
        }
    }
}

} // namespace

class TestScanProgram : public QObject {
    Q_OBJECT
private slots:
    void shippedParameters();
    void parametersSet();
    void damagedImages_data();
    void damagedImages();
    void wholePage_data();
    void wholePage();
    void runAgain();
};

// The image holds the constants at the top of scan.nqc, where the rig looks for them.
void TestScanProgram::shippedParameters()
{
    std::string error;
    const auto p = rig::scanParameters(shipped(), &error);
    QVERIFY2(p, error.c_str());
    rig::ScanParameters expected;
    expected.readings = 120;
    expected.rows = 80;
    expected.rowsPerBatch = 4;
    expected.ignoreStop = false;
    expected.firstAtTicks = 56;
    expected.stepTicks = 16;
    expected.storeSize = 4 * (121 / 2 + 1);
    expected.tapeAtTicks = 8;
    expected.blackAtTicks = 24;
    expected.whiteAtTicks = 40;
    QVERIFY(*p == expected);
}

// Only the constants change; the rest of the program stays byte for byte.
void TestScanProgram::parametersSet()
{
    const rig::ProgramImage image = shipped();
    const rig::ScanParameters p{37, 1234, 9, true, 70, 12, 777, 5, 20, 41};
    std::string error;
    const auto set = rig::withParameters(image, p, &error);
    QVERIFY2(set, error.c_str());
    QVERIFY(rig::scanParameters(*set, &error) == p);
    QCOMPARE(set->chunks.size(), image.chunks.size());
    for (std::size_t i = 0; i < image.chunks.size(); ++i) {
        const auto &a = image.chunks[i].code;
        const auto &b = set->chunks[i].code;
        QCOMPARE(a.size(), b.size());
        const auto differing = std::inner_product(a.begin(), a.end(), b.begin(), 0, std::plus<>(), std::not_equal_to<>());
        QVERIFY(differing <= 20); // two bytes a constant at most
    }
}

void TestScanProgram::damagedImages_data()
{
    QTest::addColumn<int>("damage");
    QTest::newRow("no task 0") << 0;
    QTest::newRow("no store subroutine") << 1;
    QTest::newRow("the prologue cut short") << 2;
    QTest::newRow("a parameter set from a variable") << 3;
    QTest::newRow("the store subroutine starts otherwise") << 4;
    QTest::newRow("an empty store subroutine") << 5;
}

void TestScanProgram::damagedImages()
{
    QFETCH(int, damage);
    rig::ProgramImage image = shipped();
    using T = rig::ProgramImage::ChunkType;
    switch (damage) {
    case 0:
        chunk(image, T::Task, 0).number = 3;
        break;
    case 1:
        chunk(image, T::Subroutine, 0).number = 7;
        break;
    case 2:
        chunk(image, T::Task, 0).code.resize(16);
        break;
    case 3:
        chunk(image, T::Task, 0).code[6 + 5 * 2 + 2] = 0; // the rows from variable 0
        break;
    case 4:
        chunk(image, T::Subroutine, 0).code[0] = OpSetVariable;
        break;
    case 5:
        chunk(image, T::Subroutine, 0).code.clear();
        break;
    }
    std::string error;
    QVERIFY(!rig::scanParameters(image, &error));
    QVERIFY(error.starts_with("not our scanning program"));
    error.clear();
    QVERIFY(!rig::withParameters(image, rig::ScanParameters{}, &error));
    QVERIFY(!error.empty());
}

void TestScanProgram::wholePage_data()
{
    QTest::addColumn<rig::Options>("options");
    rig::Options o;
    o.width = 30;
    o.rows = 9;
    o.rowsPerBatch = 2;
    QTest::newRow("rows of varying width with dark margins") << o;
    o.noise = true;
    o.rowsPerBatch = 4;
    QTest::newRow("with noise") << o;
    o.storeCapacity = 12;
    QTest::newRow("rows longer than the store, split") << o;
    o = {};
    o.width = 500;
    o.rows = 3;
    o.rowsPerBatch = 20;
    o.storeCapacity = 30000;
    QTest::newRow("a store asked for beyond memory") << o;
    o = {};
    o.width = 24;
    o.rows = 5;
    o.levelLow = 1;
    o.levelHigh = 98;
    o.darkMargins = false;
    QTest::newRow("the whole band, 1 to 98") << o;
    o.readingMs = 30;
    QTest::newRow("at a reading time's pace") << o;
}

// Trellum's pacing without a wire: every batch is taken at once; the records decode to the
// rows, no append is refused, the firmware has nothing to complain of, and at the end of
// the page a stop request gets 9999 over an empty store before the program ends.
void TestScanProgram::wholePage()
{
    QFETCH(rig::Options, options);
    std::string error;
    const std::vector<rig::Row> rows = rig::makeRows(options, &error);
    rig::Controller c(rows, options);
    QVERIFY2(c.error().empty(), c.error().c_str());
    double now = 0.0;
    settle(c, now);
    QCOMPARE(c.variable(5), std::int16_t{1});
    QVERIFY(c.handle(setVariable(5, 0), now));
    std::vector<double> samples;
    int batches = 0;
    int capacity = c.firmware().datalogCapacity();
    QVERIFY(capacity >= 2);
    while (!c.pictureFinished() || c.variable(5) != 0) {
        settle(c, now);
        QCOMPARE(c.variable(5), std::int16_t{9999});
        const std::vector<std::int16_t> store = c.storeEntries();
        QVERIFY(static_cast<int>(store.size()) - 1 <= capacity);
        decode(store, samples);
        ++batches;
        QCOMPARE(c.batchesRecorded(), batches);
        // Alternate the toggle bit, as the PC does for the same request twice.
        QVERIFY(c.handle(batches % 2 ? rcx::Bytes{0x1C, 5, 2, 0, 0} : setVariable(5, 0), now));
        QVERIFY(batches < 10000);
    }
    std::vector<double> expected;
    for (const rig::Row &row : rows) {
        expected.insert(expected.end(), row.begin(), row.end());
        expected.push_back(9999);
    }
    QCOMPARE(samples, expected);
    const std::vector<std::string> log = c.firmware().log();
    QVERIFY2(log.empty(), log.empty() ? "" : log.front().c_str());

    settle(c, now);
    QVERIFY(c.firmware().running());
    QVERIFY(c.handle(rcx::Bytes{0x10}, now)); // Alive: whatever came last, the next write is no repeat
    QVERIFY(c.handle(setVariable(5, 5555), now));
    settle(c, now);
    QCOMPARE(c.variable(5), std::int16_t{9999});
    QCOMPARE(c.storeEntries(), std::vector<std::int16_t>{1});
    QVERIFY(c.handle(rcx::Bytes{0x1C, 5, 2, 0, 0}, now));
    settle(c, now);
    QVERIFY(!c.firmware().running());
    QCOMPARE(c.mechanics().carriageTicks(c.rcxMs(now)) < 0.0, true); // parked at home
}

// Run pressed again, the page put back: the program starts over, store empty, and the
// first batch is the first rows again.
void TestScanProgram::runAgain()
{
    rig::Options o;
    o.width = 12;
    o.rows = 6;
    o.rowsPerBatch = 2;
    std::string error;
    const std::vector<rig::Row> rows = rig::makeRows(o, &error);
    rig::Controller c(rows, o);
    double now = 0.0;
    QVERIFY(c.handle(setVariable(5, 0), now));
    settle(c, now);
    const std::vector<std::int16_t> first = c.storeEntries();
    QVERIFY(c.handle(rcx::Bytes{0x1C, 5, 2, 0, 0}, now));
    settle(c, now);
    QVERIFY(c.storeEntries() != first);

    c.restart(now);
    QCOMPARE(c.variable(5), std::int16_t{1});
    QCOMPARE(c.storeEntries(), std::vector<std::int16_t>{1});
    QCOMPARE(c.batchesRecorded(), 0);
    QVERIFY(c.handle(setVariable(5, 0), now));
    settle(c, now);
    QCOMPARE(c.storeEntries(), first);
}

QTEST_APPLESS_MAIN(TestScanProgram)
#include "test_scan_program.moc"
