// The rig's mechanics as the RCX's outputs drive them: the carriage, its rotation and
// home sensors, the page's feed, and what the light sensor reads of the rows.

#include "Mechanics.h"

#include <QTest>

#include <cmath>

using rig::Mechanics;
using rig::Output;
using rig::OutputMode;

namespace {

std::array<Output, 3> drive(OutputMode carriage, bool forward, int power, OutputMode page = OutputMode::Brake)
{
    std::array<Output, 3> out{};
    out[Mechanics::CarriageOutput] = Output{carriage, forward, power};
    out[Mechanics::PageOutput] = Output{page, true, 7};
    return out;
}

// Three rows of different widths, as the scene's jitter makes them.
const std::vector<rig::Row> Rows = {{40, 41, 42, 43, 44}, {50, 51, 52}, {60, 61, 62, 63}};

} // namespace

class TestMechanics : public QObject {
    Q_OBJECT
private slots:
    void carriage_data();
    void carriage();
    void nextChange();
    void light();
    void lightConversion();
    void page_data();
    void page();
};

void TestMechanics::carriage_data()
{
    QTest::addColumn<int>("power");
    QTest::addColumn<bool>("forward");
    QTest::addColumn<double>("ms");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("home");
    // 0.32 counts a ms at full power, in proportion to power + 1.
    QTest::newRow("full power, 50 ms: one reading's step") << 7 << true << 50.0 << 16 << false;
    QTest::newRow("power 3, 100 ms: half speed") << 3 << true << 100.0 << 16 << false;
    QTest::newRow("a hair short of the next count") << 7 << true << 49.9 << 15 << false;
    QTest::newRow("backwards from home: against the end stop") << 7 << false << 1000.0 << -3 << true;
}

void TestMechanics::carriage()
{
    QFETCH(int, power);
    QFETCH(bool, forward);
    QFETCH(double, ms);
    QFETCH(int, count);
    QFETCH(bool, home);
    Mechanics m(Rows, rig::Geometry{});
    QVERIFY(m.rawSensor(Mechanics::HomeInput, 0.0) > 100); // at home, the touch about to close
    m.setOutputs(drive(OutputMode::On, forward, power), 10.0);
    QCOMPARE(m.rotation(Mechanics::TurnsInput, 10.0 + ms), count);
    QCOMPARE(m.rawSensor(Mechanics::HomeInput, 10.0 + ms) < 100, home);
    // Braked, it stays where it is.
    m.setOutputs(drive(OutputMode::Brake, forward, power), 10.0 + ms);
    QCOMPARE(m.rotation(Mechanics::TurnsInput, 10.0 + 10 * ms), count);
    QCOMPARE(m.nextChangeMs(10.0 + ms), std::numeric_limits<double>::infinity());
}

// Every count is announced: at the moment nextChangeMs gives, the count differs, and just
// before it, it does not; the same going home, where the touch closes on a count.
void TestMechanics::nextChange()
{
    Mechanics m(Rows, rig::Geometry{});
    m.setOutputs(drive(OutputMode::On, true, 7), 0.0);
    double now = 0.0;
    for (int expected = 1; expected <= 40; ++expected) {
        const double next = m.nextChangeMs(now);
        QVERIFY(next > now);
        QCOMPARE(m.rotation(Mechanics::TurnsInput, std::nextafter(next, 0.0)), expected - 1);
        QCOMPARE(m.rotation(Mechanics::TurnsInput, next), expected);
        now = next;
    }
    m.setOutputs(drive(OutputMode::On, false, 7), now);
    int count = 40;
    while (m.rawSensor(Mechanics::HomeInput, now) > 100) {
        const double next = m.nextChangeMs(now);
        QVERIFY(next > now && next < 1e6);
        QCOMPARE(m.rotation(Mechanics::TurnsInput, next), --count);
        now = next;
    }
    QCOMPARE(count, -1);
}

// At every reading's place the sensor reads the row's level; past the row's edge and past
// the last row, the tape.
void TestMechanics::light()
{
    const rig::Geometry g;
    const double speed = g.carriageTicksPerMs;
    for (std::size_t r = 0; r < Rows.size() + 1; ++r) {
        // Each reading's place, and a few counts either side of it: the program stops a
        // little late, never by half a step.
        for (int i = 0; i < 7; ++i) {
            for (const int off : {-3, 0, 5}) {
                const double ticks = g.firstAtTicks + i * g.stepTicks + off;
                Mechanics at(Rows, g);
                for (std::size_t k = 0; k < r; ++k) { // feed the page to row r
                    at.setOutputs(drive(OutputMode::Brake, true, 7, OutputMode::On), 1000.0 * k);
                    at.setOutputs(drive(OutputMode::Brake, true, 7, OutputMode::Brake), 1000.0 * k + g.pageRowMs);
                }
                const double start = 1000.0 * r;
                at.setOutputs(drive(OutputMode::On, true, 7), start);
                at.setOutputs(drive(OutputMode::Brake, true, 7), start + ticks / speed);
                const int expected = r < Rows.size() && i < static_cast<int>(Rows[r].size())
                    ? Rows[r][static_cast<std::size_t>(i)] : Mechanics::EdgePercent;
                QCOMPARE(at.percentUnderSensor(start + ticks / speed + 1.0), expected);
                QCOMPARE(Mechanics::percentForRaw(at.rawSensor(Mechanics::LightInput, start + ticks / speed + 1.0)),
                         expected);
            }
        }
    }
}

void TestMechanics::lightConversion()
{
    for (int percent = 0; percent <= 100; ++percent) {
        const int raw = Mechanics::rawForPercent(percent);
        QVERIFY(raw >= 0 && raw <= 1023);
        QCOMPARE(Mechanics::percentForRaw(raw), percent);
    }
    // Lower raw values are brighter, as on the RCX's inputs.
    QVERIFY(Mechanics::rawForPercent(90) < Mechanics::rawForPercent(30));
}

void TestMechanics::page_data()
{
    QTest::addColumn<double>("runFor");
    QTest::addColumn<int>("rows");
    // The detent holds the page at whole rows: a run a little off one row's time still
    // moves it by exactly one.
    QTest::newRow("one row's time") << 1.0 << 1;
    QTest::newRow("a little short") << 0.7 << 1;
    QTest::newRow("a little long") << 1.4 << 1;
    QTest::newRow("two rows' time") << 2.0 << 2;
    QTest::newRow("too short to pass the detent") << 0.3 << 0;
}

void TestMechanics::page()
{
    QFETCH(double, runFor);
    QFETCH(int, rows);
    const rig::Geometry g;
    Mechanics m(Rows, g);
    m.setOutputs(drive(OutputMode::Brake, true, 7, OutputMode::On), 5.0);
    m.setOutputs(drive(OutputMode::Brake, true, 7, OutputMode::Float), 5.0 + runFor * g.pageRowMs);
    QCOMPARE(m.pageRows(1e5), static_cast<double>(rows));
    QCOMPARE(m.percentUnderSensor(1e5), Rows[static_cast<std::size_t>(rows)][0]);
    m.reloadPage(2e5);
    QCOMPARE(m.pageRows(2e5), 0.0);
}

QTEST_APPLESS_MAIN(TestMechanics)
#include "test_mechanics.moc"
