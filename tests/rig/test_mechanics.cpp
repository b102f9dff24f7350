// The rig's mechanics against what a real rig does (the figures in RigModel.h): rotation
// counts, speed against power, load and batteries, brake and float, backlash, end stops and
// stalls, the page's feed, the batteries' sag, and what the light sensor reads.

#include "Mechanics.h"

#include <QSet>
#include <QTest>

#include <cmath>

using rig::Build;
using rig::Mechanics;
using rig::Output;
using rig::OutputMode;
namespace model = rig::model;

Q_DECLARE_METATYPE(rig::OutputMode)
Q_DECLARE_METATYPE(rig::Build)

namespace {

std::array<Output, 3> drive(OutputMode carriage, bool forward, int power, OutputMode page = OutputMode::Float)
{
    std::array<Output, 3> out{};
    out[Mechanics::CarriageOutput] = Output{carriage, forward, power};
    out[Mechanics::PageOutput] = Output{page, true, 7};
    return out;
}

// Three rows of different widths, as the scene's jitter makes them.
const std::vector<rig::Row> Rows = {{40, 41, 42, 43, 44}, {50, 51, 52}, {60, 61, 62, 63}};

int turns(Mechanics &m, double at)
{
    return m.rotation(Mechanics::TurnsInput, at);
}

bool home(Mechanics &m, double at)
{
    return m.rawSensor(Mechanics::HomeInput, at) < rig::facts::TouchPressedBelow;
}

// A rig without play, braking distance or sag, so that the carriage stops exactly where told.
Build exact()
{
    Build b;
    b.backlashCounts = 0;
    b.sagVoltsPerMotorHour = 0.0;
    b.brakeMs = 0.0;
    b.rotationJumps = false;
    return b;
}

// Feeds the page `rows` rows and then drives the carriage to `ticks` from home (from
// `startMs` on, full power), braking there; returns when it stands.
double place(Mechanics &m, int rows, double ticks, double startMs = 0.0)
{
    double t = startMs;
    for (int r = 0; r < rows; ++r) {
        m.setOutputs(drive(OutputMode::Brake, true, 7, OutputMode::On), t);
        m.setOutputs(drive(OutputMode::Brake, true, 7, OutputMode::Float), t + model::PageRowMs);
        t += 2 * model::PageRowMs;
    }
    const double from = m.carriageTicks(t);
    m.setOutputs(drive(OutputMode::On, ticks > from, 7), t);
    t += std::abs(ticks - from) / model::FullSpeedCountsPerMs;
    m.setOutputs(drive(OutputMode::Brake, true, 7), t);
    return t + 1.0;
}

} // namespace

class TestMechanics : public QObject {
    Q_OBJECT
private slots:
    void speed_data();
    void speed();
    void stopping_data();
    void stopping();
    void backlash();
    void stops_data();
    void stops();
    void rotationJumps();
    void nextChange();
    void battery();
    void cells_data();
    void cells();
    void unpowered();
    void page_data();
    void page();
    void light_data();
    void light();
    void lightScale();
    void lampSag();
    void noise();
    void lag();
    void roomLight();
};

// Counts in a second of the motor on, from rest, as the rotation sensor gives them.
void TestMechanics::speed_data()
{
    QTest::addColumn<Build>("build");
    QTest::addColumn<int>("power");
    QTest::addColumn<bool>("forward");
    QTest::addColumn<int>("counts");
    const Build real;
    // About 80 counts a second at full power; the pulse width (n + 1) / 8 less the load.
    QTest::newRow("full power: 80 counts a second") << real << 7 << true << 80;
    QTest::newRow("power 3: half the pulse width less the load") << real << 3 << true
        << static_cast<int>(80 * (0.5 - model::CarriageLoad) / (1 - model::CarriageLoad));
    QTest::newRow("power 0: an eighth, less the load") << real << 0 << true
        << static_cast<int>(80 * (0.125 - model::CarriageLoad) / (1 - model::CarriageLoad));
    QTest::newRow("backwards at full power") << real << 7 << false << -80;
    Build reversed;
    reversed.rotationReversed = true;
    QTest::newRow("a sensor built the other way counts down away from home") << reversed << 7 << true << -80;
    QTest::newRow("... and up towards home") << reversed << 7 << false << 80;
    Build tired;
    tired.volts = 7.2;
    QTest::newRow("tired batteries: slower in proportion") << tired << 7 << true << 64;
    Build heavy;
    heavy.load = 0.5;
    QTest::newRow("a load that eats half the pulse width stops power 3") << heavy << 3 << true << 0;
    Build geared;
    geared.fullSpeedCountsPerMs = 0.5; // 500 counts a second on the sensor's axle
    QTest::newRow("faster than about 333 a second: counts missed") << geared << 7 << true << 333;
}

void TestMechanics::speed()
{
    QFETCH(Build, build);
    QFETCH(int, power);
    QFETCH(bool, forward);
    QFETCH(int, counts);
    // Far from both stops: a wide page, the carriage driven out first when going home.
    const std::vector<rig::Row> wide(1, rig::Row(200, 50));
    Mechanics m(wide, rig::Geometry{}, build);
    double t = 0.0;
    if (!forward) {
        m.setOutputs(drive(OutputMode::On, true, 7), t);
        t += 3000.0;
        m.setOutputs(drive(OutputMode::On, false, 7), t);
        t += 100.0; // the backlash taken up
    } else {
        m.setOutputs(drive(OutputMode::On, true, 7, OutputMode::Brake), t);
        m.setOutputs(drive(OutputMode::On, true, power), t); // the motor set to its power at once
    }
    const int before = turns(m, t);
    // A hair more than a second, so that a whole count is never on the boundary.
    QVERIFY(std::abs(turns(m, t + 1005.0) - before - counts) <= 1);
}

// After a second at full power, Off brakes within a count; Float coasts a few counts.
void TestMechanics::stopping_data()
{
    QTest::addColumn<OutputMode>("mode");
    QTest::addColumn<double>("least");
    QTest::addColumn<double>("most");
    QTest::newRow("Off brakes: a short braking distance") << OutputMode::Brake << 0.5 << 1.5;
    QTest::newRow("Float coasts further") << OutputMode::Float << 4.0 << 8.0;
}

void TestMechanics::stopping()
{
    QFETCH(OutputMode, mode);
    QFETCH(double, least);
    QFETCH(double, most);
    Mechanics m(Rows);
    m.setOutputs(drive(OutputMode::On, true, 7), 0.0);
    const double at = m.motorTicks(1000.0);
    m.setOutputs(drive(mode, true, 7), 1000.0);
    const double rest = m.motorTicks(5000.0);
    QVERIFY2(rest - at >= least && rest - at <= most, qPrintable(QString::number(rest - at)));
    QCOMPARE(m.motorTicks(9000.0), rest); // and stays
    QCOMPARE(m.nextChangeMs(5000.0), std::numeric_limits<double>::infinity());
}

// A change of direction turns the motor's axle (and the sensor) through the play before the
// carriage follows.
void TestMechanics::backlash()
{
    const Build b;
    Mechanics m(Rows);
    m.setOutputs(drive(OutputMode::On, true, 7), 0.0);
    m.setOutputs(drive(OutputMode::Brake, true, 7), 1000.0);
    const double carriage = m.carriageTicks(2000.0);
    const double motor = m.motorTicks(2000.0);
    QCOMPARE(motor - carriage, static_cast<double>(b.backlashCounts)); // pushed: the play behind it
    m.setOutputs(drive(OutputMode::On, false, 7), 2000.0);
    const double playMs = b.backlashCounts / model::FullSpeedCountsPerMs;
    QCOMPARE(m.carriageTicks(2000.0 + playMs * 0.9), carriage);            // the sensor counts ...
    QVERIFY(motor - m.motorTicks(2000.0 + playMs * 0.9) > b.backlashCounts * 0.8);
    QVERIFY(m.carriageTicks(2000.0 + playMs + 50.0) < carriage - 3.0);      // ... then it follows
}

// Against a stop the carriage and its motor stand still and the rotation stops counting.
void TestMechanics::stops_data()
{
    QTest::addColumn<Build>("build");
    QTest::addColumn<bool>("forward");
    QTest::addColumn<double>("stopsAt");
    QTest::addColumn<bool>("atHome");
    const Build real;
    QTest::newRow("the end stop behind home") << real << false << model::HomeStopTicks << true;
    QTest::newRow("the far end stop") << real << true
        << static_cast<double>(rig::Geometry{}.firstAtTicks + (5 + model::FarStopSteps) * 16) << false;
    Build stall = real;
    stall.stallAtTicks = 30;
    QTest::newRow("stalled on the way out") << stall << true << 30.0 << false;
    QTest::newRow("home still reached") << stall << false << model::HomeStopTicks << true;
    stall.stallAtTicks = 0;
    QTest::newRow("does not move at all: forward") << stall << true << model::StartTicks << false;
    QTest::newRow("does not move at all: home") << stall << false << model::StartTicks << false;
    Build open = real;
    open.homeNeverCloses = true;
    QTest::newRow("home never closes") << open << false << model::HomeStopTicks << false;
}

void TestMechanics::stops()
{
    QFETCH(Build, build);
    QFETCH(bool, forward);
    QFETCH(double, stopsAt);
    QFETCH(bool, atHome);
    Mechanics m(Rows, rig::Geometry{}, build);
    m.setOutputs(drive(OutputMode::On, forward, 7), 0.0);
    QCOMPARE(m.carriageTicks(60000.0), stopsAt);
    const int count = turns(m, 60000.0);
    QCOMPARE(turns(m, 90000.0), count);
    QVERIFY(m.stalled(60000.0));
    QCOMPARE(home(m, 60000.0), atHome);
    QCOMPARE(m.nextChangeMs(60000.0), std::numeric_limits<double>::infinity());
    // Stalled, the motor takes full current all the same.
    QVERIFY(m.batteryVolts(3600000.0) < build.volts - 0.5);
}

// At slow speed about one read in 3000 at a count is 1 or 2 counts off: until the next count,
// or for good; the same reads for the same seed, none at full speed.
void TestMechanics::rotationJumps()
{
    const std::vector<rig::Row> wide(1, rig::Row(2000, 50));
    struct Jumps {
        int passing = 0;
        int staying = 0;
        bool odd = false; // off by something else
    };
    auto jumps = [&](std::uint32_t seed, int power) {
        Build b;
        b.seed = seed;
        b.backlashCounts = 0;
        Mechanics m(wide, rig::Geometry{}, b);
        m.setOutputs(drive(OutputMode::On, true, power), 0.0);
        std::vector<int> off; // in the middle of each count, against the motor's own
        for (double t = 0.0, next = m.nextChangeMs(0.0); std::isfinite(next) && t < 4e6; t = next, next = m.nextChangeMs(t)) {
            const double at = (t + next) / 2.0;
            off.push_back(turns(m, at) - static_cast<int>(std::floor(m.motorTicks(at))));
        }
        Jumps j;
        int base = 0;
        for (std::size_t i = 0; i + 1 < off.size(); ++i) {
            const int jump = off[i] - base;
            if (jump == 0) {
                continue;
            }
            if (jump < 1 || jump > 2) {
                j.odd = true;
            } else if (off[i + 1] == base) {
                ++j.passing;
            } else if (off[i + 1] == off[i]) {
                ++j.staying;
                base = off[i];
            } else {
                j.odd = true;
            }
        }
        return j;
    };
    int passing = 0;
    int staying = 0;
    for (std::uint32_t seed = 1; seed <= 4; ++seed) { // about 30000 counts each
        const Jumps j = jumps(seed, 0);
        QVERIFY(!j.odd);
        passing += j.passing;
        staying += j.staying;
    }
    QVERIFY2(passing > 0 && staying > 0 && passing + staying < 100,
             qPrintable(QString("%1 passing, %2 staying").arg(passing).arg(staying)));
    const Jumps slow = jumps(1, 0);
    const Jumps again = jumps(1, 0);
    QCOMPARE(again.passing, slow.passing);
    QCOMPARE(again.staying, slow.staying);
    const Jumps full = jumps(1, 7);
    QCOMPARE(full.passing + full.staying, 0);
    QVERIFY(!full.odd);

    // At rest within a tenth of a count of the next, a rig now and then reads 1 or 2 counts
    // on; halfway between counts, never.
    auto atRest = [](std::uint32_t seed, double ticks) {
        Build b = exact();
        b.rotationJumps = true;
        b.seed = seed;
        Mechanics m(Rows, rig::Geometry{}, b);
        const double at = place(m, 0, ticks);
        return turns(m, at + 100.0) - static_cast<int>(std::floor(m.motorTicks(at + 100.0)));
    };
    int near = 0;
    for (std::uint32_t seed = 1; seed <= 30000; ++seed) {
        const int off = atRest(seed, 20.95);
        QVERIFY(off >= 0 && off <= 2);
        near += off != 0;
        QCOMPARE(atRest(seed, 20.5), 0);
    }
    QVERIFY2(near > 0 && near < 40, qPrintable(QString::number(near)));
}

// Every count is announced: at the moment nextChangeMs gives, the count differs, and just
// before it, it does not; the same going home, where the touch closes.
void TestMechanics::nextChange()
{
    Build b;
    b.rotationJumps = false;
    Mechanics m(Rows, rig::Geometry{}, b);
    m.setOutputs(drive(OutputMode::On, true, 7), 0.0);
    double now = 0.0;
    int count = turns(m, 0.0);
    while (count < 40) {
        const double next = m.nextChangeMs(now);
        QVERIFY(next > now);
        const int later = turns(m, next);
        QCOMPARE(turns(m, std::nextafter(next, 0.0)), turns(m, now));
        QVERIFY(later == count || later == count + 1); // or the carriage's own count
        count = later;
        now = next;
    }
    m.setOutputs(drive(OutputMode::On, false, 7), now);
    bool closed = false;
    for (int steps = 0; steps < 1000 && !closed; ++steps) {
        const double next = m.nextChangeMs(now);
        QVERIFY(next > now && next < 1e6);
        QVERIFY(!home(m, std::nextafter(next, 0.0)));
        closed = home(m, next);
        now = next;
    }
    QVERIFY(closed);
    QVERIFY(m.carriageTicks(now) < model::HomeAtTicks && m.carriageTicks(now) > model::HomeAtTicks - 0.01);
}

// The batteries sag with motor use, dip while a motor runs, and the firmware reads them.
void TestMechanics::battery()
{
    const std::vector<rig::Row> wide(1, rig::Row(20000, 50));
    Mechanics m(wide);
    QCOMPARE(m.batteryMv(0.0), 9000);
    m.setOutputs(drive(OutputMode::On, true, 7), 0.0);
    QCOMPARE(m.batteryMv(1.0), 9000 - static_cast<int>(model::RunningDropVolts * 1000));
    const double hour = 3600.0 * 1000.0;
    QVERIFY(std::abs(m.batteryVolts(hour) - (model::FreshVolts - model::SagVoltsPerMotorHour)) < 0.01);
    m.setOutputs(drive(OutputMode::On, true, 3), hour); // half the pulse width: half the drain
    QVERIFY(std::abs(m.batteryVolts(2 * hour) - (model::FreshVolts - 1.5 * model::SagVoltsPerMotorHour)) < 0.01);
    m.setOutputs(drive(OutputMode::Brake, true, 3), 2 * hour);
    QCOMPARE(m.batteryVolts(3 * hour), m.batteryVolts(2 * hour)); // at rest, nothing
    QCOMPARE(m.batteryMv(3 * hour), static_cast<int>(std::lround(m.batteryVolts(2 * hour) * 1000)));
}

// Alkaline cells fall steadily with use; NiMH cells start at 8.4 V off the charger, hold
// about 7.2 V for most of their charge, then fall steeply; --battery starts them on their curve.
void TestMechanics::cells_data()
{
    QTest::addColumn<bool>("nimh");
    QTest::addColumn<double>("startVolts");
    QTest::addColumn<double>("motorHours");
    QTest::addColumn<double>("volts");
    QTest::newRow("alkaline, fresh") << false << 9.0 << 0.0 << 9.0;
    QTest::newRow("alkaline after a motor-hour") << false << 9.0 << 1.0 << 9.0 - model::SagVoltsPerMotorHour;
    QTest::newRow("NiMH fresh off the charger") << true << 9.0 << 0.0 << 8.4;
    QTest::newRow("NiMH: the first drop") << true << 9.0 << 0.15 << 7.6;
    QTest::newRow("NiMH: half its charge near 7.2 V") << true << 9.0 << 1.5 << 7.19;
    QTest::newRow("NiMH at 7.3 V starts on its plateau") << true << 7.3 << 0.0 << 7.3;
    QTest::newRow("NiMH from 7.3 V an hour on: still above the cut-off") << true << 7.3 << 1.0 << 7.2;
    QTest::newRow("NiMH at its end: a steep fall") << true << 9.0 << 3.0 << 6.0;
}

void TestMechanics::cells()
{
    QFETCH(bool, nimh);
    QFETCH(double, startVolts);
    QFETCH(double, motorHours);
    QFETCH(double, volts);
    const std::vector<rig::Row> wide(1, rig::Row(20000, 50));
    Build b;
    b.nimh = nimh;
    b.volts = startVolts;
    Mechanics m(wide, rig::Geometry{}, b);
    m.setOutputs(drive(OutputMode::On, true, 7), 0.0);
    const double at = motorHours * 3600.0 * 1000.0;
    QVERIFY2(std::abs(m.batteryVolts(at) - volts) < 0.01, qPrintable(QString::number(m.batteryVolts(at))));
}

// With its power cut, the motors let go and the rotation sensor stops counting; back on,
// the motors run as the firmware last asked.
void TestMechanics::unpowered()
{
    Mechanics m(Rows);
    m.setOutputs(drive(OutputMode::On, true, 7), 0.0);
    m.setPowered(false, 100.0);
    const int count = turns(m, 1000.0);
    QCOMPARE(turns(m, 5000.0), count);
    QVERIFY(m.carriageTicks(5000.0) < m.carriageTicks(100.0) + 8.0); // coasted a little
    QCOMPARE(m.batteryMv(5000.0), static_cast<int>(std::lround(m.batteryVolts(5000.0) * 1000)));
    m.setPowered(true, 5000.0);
    QVERIFY(turns(m, 5500.0) > count + 30);
}

void TestMechanics::page_data()
{
    QTest::addColumn<double>("runFor");
    QTest::addColumn<double>("slip");
    QTest::addColumn<int>("rows");
    // The detent holds the page at whole rows: a run a little off one row's time still
    // moves it by exactly one.
    QTest::newRow("one row's time") << 1.0 << 0.0 << 1;
    QTest::newRow("a little short") << 0.7 << 0.0 << 1;
    QTest::newRow("a little long") << 1.4 << 0.0 << 1;
    QTest::newRow("two rows' time") << 2.0 << 0.0 << 2;
    QTest::newRow("too short to pass the detent") << 0.3 << 0.0 << 0;
    QTest::newRow("a feed that slips a little") << 1.0 << 0.3 << 1;
    QTest::newRow("a feed that slips more than half: the row again") << 1.0 << 0.6 << 0;
}

void TestMechanics::page()
{
    QFETCH(double, runFor);
    QFETCH(double, slip);
    QFETCH(int, rows);
    Build b;
    b.pageSlip = slip;
    Mechanics m(Rows, rig::Geometry{}, b);
    m.setOutputs(drive(OutputMode::Brake, true, 7, OutputMode::On), 5.0);
    m.setOutputs(drive(OutputMode::Brake, true, 7, OutputMode::Float), 5.0 + runFor * model::PageRowMs);
    QCOMPARE(m.pageRows(1e5), static_cast<double>(rows));
    m.reloadPage(2e5);
    QCOMPARE(m.pageRows(2e5), 0.0);
}

// Along the carriage's travel: the reference strips at home, each reading's cell on the
// page, the tape beyond a row's edge and beyond the last row, the bed behind home.
void TestMechanics::light_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<double>("ticks");
    QTest::addColumn<bool>("tape");
    QTest::addColumn<int>("level");
    const rig::Geometry g;
    QTest::newRow("tape reference") << 0 << double(g.tapeRefAtTicks) << true << 0;
    QTest::newRow("black reference, near its edge") << 0 << g.blackRefAtTicks + 7.5 << false << model::BlackLevel;
    QTest::newRow("white reference") << 2 << double(g.whiteRefAtTicks) << false << model::WhiteLevel;
    QTest::newRow("the bed behind home") << 0 << -2.0 << false << model::BedLevel;
    QTest::newRow("first reading") << 0 << double(g.firstAtTicks) << false << 40;
    QTest::newRow("first reading, half a step early") << 0 << g.firstAtTicks - 7.9 << false << 40;
    QTest::newRow("second reading, a little late") << 0 << g.firstAtTicks + 16 + 5.0 << false << 41;
    QTest::newRow("last reading of a narrow row") << 1 << g.firstAtTicks + 2 * 16.0 << false << 52;
    QTest::newRow("beyond a narrow row's edge") << 1 << g.firstAtTicks + 3 * 16.0 << true << 0;
    QTest::newRow("beyond the widest row's edge") << 0 << g.firstAtTicks + 5 * 16.0 << true << 0;
    QTest::newRow("third row") << 2 << g.firstAtTicks + 3 * 16.0 << false << 63;
    QTest::newRow("beyond the last row") << 3 << double(g.firstAtTicks) << true << 0;
    QTest::newRow("references beyond the last row too") << 3 << double(g.blackRefAtTicks) << false << model::BlackLevel;
}

void TestMechanics::light()
{
    QFETCH(int, row);
    QFETCH(double, ticks);
    QFETCH(bool, tape);
    QFETCH(int, level);
    Mechanics m(Rows, rig::Geometry{}, exact());
    const double at = place(m, row, ticks);
    QVERIFY(std::abs(m.carriageTicks(at) - ticks) < 1e-6);
    QCOMPARE(m.surfaceUnderSensor(at), (Mechanics::Surface{tape, tape ? 0 : level}));
    // No motor has run long: the lamp at its brightest, the raw value the scale's.
    QCOMPARE(m.rawSensor(Mechanics::LightInput, at), tape ? m.tapeRaw() : Mechanics::rawForLevel(level));
}

// Black paper reads about 33 %, white paper about 50 % on the firmware's curve, the tape
// its own percent; raw values grow darker below black paper.
void TestMechanics::lightScale()
{
    QCOMPARE(Mechanics::rawForLevel(model::BlackLevel), 817);
    QCOMPARE(Mechanics::rawForLevel(model::WhiteLevel), 711);
    QCOMPARE(rig::facts::lightPercent(817), 33);
    QCOMPARE(rig::facts::lightPercent(711), 50);
    for (int level = 1; level < 98; ++level) {
        QVERIFY(Mechanics::rawForLevel(level) > Mechanics::rawForLevel(level + 1)); // about 2 raw a level
    }
    QVERIFY(Mechanics::rawForLevel(model::BedLevel) > 817);
    for (const int tape : {54, 60, 99}) {
        Build b;
        b.tapePercent = tape;
        const Mechanics m(Rows, rig::Geometry{}, b);
        QCOMPARE(rig::facts::lightPercent(m.tapeRaw()), tape);
        QCOMPARE(rig::facts::lightPercent(m.tapeRaw() + 1), tape - 1); // the darkest that reads it
        QVERIFY(m.tapeRaw() < 711); // brighter than white paper
    }
}

// The same spot reads darker as the batteries sag: the references alike.
void TestMechanics::lampSag()
{
    const rig::Geometry g;
    for (const int place_ : {g.blackRefAtTicks, g.whiteRefAtTicks, g.tapeRefAtTicks}) {
        Build tired = exact();
        tired.volts = 7.0;
        Mechanics fresh(Rows, g, exact());
        Mechanics old(Rows, g, tired);
        const double at = place(fresh, 0, place_);
        place(old, 0, place_);
        const int raw = fresh.rawSensor(Mechanics::LightInput, at);
        const int dimmed = old.rawSensor(Mechanics::LightInput, at);
        const double expected = raw + (1023 - raw) * model::LampSagPerVolt * (model::FreshVolts - old.batteryVolts(at));
        QVERIFY2(std::abs(dimmed - expected) <= 1.0, qPrintable(QString("%1 %2 %3").arg(raw).arg(dimmed).arg(expected)));
        QVERIFY(dimmed > raw + 10);
    }
    // With the firmware's power cut, the lamp is off.
    Mechanics off(Rows, g, exact());
    const double at = place(off, 0, g.whiteRefAtTicks);
    off.setPowered(false, at);
    QCOMPARE(off.rawSensor(Mechanics::LightInput, at + 1.0), 1023);
}

// A few raw units either way, the same for the same seed and moment; none when off.
void TestMechanics::noise()
{
    Build noisy = exact();
    noisy.noiseRaw = 3;
    Mechanics m(Rows, rig::Geometry{}, noisy);
    Mechanics again(Rows, rig::Geometry{}, noisy);
    const double at = place(m, 0, rig::Geometry{}.whiteRefAtTicks);
    place(again, 0, rig::Geometry{}.whiteRefAtTicks);
    QSet<int> seen;
    for (int k = 0; k < 300; ++k) {
        const double t = at + 3.0 * k; // the firmware's samples, 3 ms apart
        const int raw = m.rawSensor(Mechanics::LightInput, t);
        QVERIFY(std::abs(raw - m.lightRaw(t)) <= 3);
        QCOMPARE(again.rawSensor(Mechanics::LightInput, t), raw);
        seen.insert(raw - m.lightRaw(t));
    }
    QCOMPARE(seen.size(), 7);
}

// A lagging sensor follows a change of light (here the lamp going off) over its time
// constant, and announces every sample until it has settled; without lag, at once.
void TestMechanics::lag()
{
    const rig::Geometry g;
    Build lagging = exact();
    lagging.sensorLagMs = 30.0;
    Mechanics m(Rows, g, lagging);
    const double at = place(m, 0, g.whiteRefAtTicks);
    const int white = m.rawSensor(Mechanics::LightInput, at);
    QCOMPARE(white, Mechanics::rawForLevel(model::WhiteLevel));
    m.setPowered(false, at);
    QCOMPARE(m.rawSensor(Mechanics::LightInput, at), white); // not yet
    QVERIFY(m.nextChangeMs(at) <= at + rig::facts::SamplePeriodMs);
    const int later = m.rawSensor(Mechanics::LightInput, at + 30.0); // one time constant on
    const double expected = white + (1023 - white) * (1.0 - std::exp(-1.0));
    QVERIFY2(std::abs(later - expected) <= 1.0, qPrintable(QString::number(later)));
    int last = later;
    for (double t = at + 33.0; t < at + 400.0; t += 3.0) {
        const int raw = m.rawSensor(Mechanics::LightInput, t);
        QVERIFY(raw >= last);
        last = raw;
    }
    QCOMPARE(last, 1023);
    QVERIFY(!std::isfinite(m.nextChangeMs(at + 400.0)));

    Mechanics quick(Rows, g, exact());
    place(quick, 0, g.whiteRefAtTicks);
    quick.setPowered(false, at + 1.0);
    QCOMPARE(quick.rawSensor(Mechanics::LightInput, at + 1.0), 1023);
}

// Room light makes every reading brighter by its raw units, with the lamp on or off.
void TestMechanics::roomLight()
{
    const rig::Geometry g;
    Build lit = exact();
    lit.roomLightRaw = 40;
    Mechanics m(Rows, g, lit);
    const double at = place(m, 0, g.whiteRefAtTicks);
    QCOMPARE(m.rawSensor(Mechanics::LightInput, at), Mechanics::rawForLevel(model::WhiteLevel) - 40);
    m.setPowered(false, at + 1.0);
    QCOMPARE(m.rawSensor(Mechanics::LightInput, at + 2.0), 1023 - 40);
}

QTEST_APPLESS_MAIN(TestMechanics)
#include "test_mechanics.moc"
