// Our scanning program (rcx/scan.nqc, built into the rig) on the rig's firmware and
// mechanics at the real model, without a wire: the parameters it ships with and how the rig
// sets its own, damaged images refused with a reason, whole pages paced as Trellum paces them
// on the builds a user may make, whose records decode to the rows under the sensor; the
// faults it stops with, and a Stop at every point of a row.

#include "Controller.h"
#include "ScanImage.h"
#include "ScanProgram.h"
#include "Scene.h"
#include "common/RowBack.h"
#include "link/codec/RigFaults.h"
#include "support/RampScene.h"
#include "support/StoreRows.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <set>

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

// What the program shows of its progress: its variables but the sign of life (14), the
// store's size and its motors.
std::vector<int> progress(const rig::Controller &c)
{
    std::vector<int> seen;
    for (int v = 0; v < 32; ++v)
        if (v != rigfaults::AliveVariable)
            seen.push_back(c.variable(v));
    seen.push_back(static_cast<int>(c.storeEntries().size()));
    for (const rig::Output &o : c.firmware().outputs())
        seen.push_back(static_cast<int>(o.mode) * 2 + o.forward);
    return seen;
}

bool anyMotorOn(const rig::Controller &c)
{
    const auto outputs = c.firmware().outputs();
    return std::any_of(outputs.begin(), outputs.end(), [](const rig::Output &o) { return o.mode == rig::OutputMode::On; });
}

// The program waits for the PC (or has ended): nothing but its sign of life has changed for
// this long on the RCX's clock, its motors off.
constexpr double WaitingMs = 5000.0;

// Runs the RCX until `done` holds (looked at after each of its events); false if it waits
// for the PC first.
bool runUntil(rig::Controller &c, double &now, const std::function<bool()> &done)
{
    std::vector<int> last = progress(c);
    double since = c.rcxMs(now);
    for (int i = 0; i < 10000000; ++i) {
        if (done())
            return true;
        const double due = c.nextDueMs();
        if (!std::isfinite(due))
            return done();
        now = std::max(now, due);
        c.advance(now);
        std::vector<int> seen = progress(c);
        if (seen != last || anyMotorOn(c)) {
            last = std::move(seen);
            since = c.rcxMs(now);
        } else if (c.rcxMs(now) - since >= WaitingMs) {
            return done();
        }
    }
    return false;
}

// Runs the RCX until its program waits for the PC (or has ended).
void settle(rig::Controller &c, double &now)
{
    runUntil(c, now, [] { return false; });
}

bool motorsStill(const rig::Controller &c)
{
    const auto outputs = c.firmware().outputs();
    return std::none_of(outputs.begin(), outputs.end(), [](const rig::Output &o) { return o.mode == rig::OutputMode::On; });
}

// Takes a batch's records (the store's first entry is its size) into the rows so far.
void decode(const std::vector<std::int16_t> &store, StoreRows &rows, std::vector<double> &samples)
{
    rows.addAll(std::vector<std::int16_t>(store.begin() + (store.empty() ? 0 : 1), store.end()));
    QVERIFY(rows.wellFormed);
    samples = rows.samples();
}

// Trellum's side without a wire: writes 0, takes every batch the program hands over, and
// keeps what it took.
struct Pacer {
    Pacer(rig::Controller &controller, double &clock) : c(controller), now(clock) {}
    rig::Controller &c;
    double &now;
    std::vector<double> samples;
    StoreRows rows;
    int batches = 0;
    // Writes a value to variable 5 as the PC does, the toggle bit alternating.
    void write(int value)
    {
        ++writes;
        rcx::Bytes request = setVariable(5, value);
        if (writes % 2)
            request[0] |= 0x08;
        QVERIFY(c.handle(request, now));
    }
    void take()
    {
        decode(c.storeEntries(), rows, samples);
        ++batches;
    }
    // Takes batches until the program waits for something else than its next 0; returns
    // what variable 5 holds then.
    int scan()
    {
        for (int i = 0; i < 100000; ++i) {
            settle(c, now);
            if (c.variable(5) != 9999)
                return c.variable(5);
            take();
            if (c.pictureFinished())
                return c.variable(5);
            write(0);
        }
        return c.variable(5);
    }
    int writes = 0;
};

// A page on the rig without a wire: the scene's rows for the options (`error` says why the
// built-in scene stands in), the RCX that runs the program over them, its clock, and
// Trellum's side. Bound as `auto &[error, rows, c, now, pc] = page;`.
struct Page {
    explicit Page(const rig::Options &options)
        : rows(rig::makeRows(options, &error))
        , c(rows, options)
        , pc(c, now)
    {
    }
    std::string error;
    std::vector<rig::Row> rows;
    rig::Controller c;
    double now = 0.0;
    Pacer pc;
};

// A small page for the cases that want whole batches soon: 6 rows of about 20 readings, 2 rows
// a batch.
rig::Options smallPage()
{
    rig::Options o;
    o.width = 20;
    o.rows = 6;
    o.rowsPerBatch = 2;
    return o;
}

// The samples are the scene's rows in order, each ended by 9999, levels within `tolerance`;
// the last may be cut short if `lastMayBeShort`.
void checkRows(const std::vector<double> &samples, const std::vector<rig::Row> &rows, int tolerance, bool lastMayBeShort)
{
    std::vector<double> page;
    for (const rig::Row &row : rows) {
        page.insert(page.end(), row.begin(), row.end());
        page.push_back(RowEndMarker);
    }
    const std::string fault = pageCutFault(samples, page, lastMayBeShort ? LastRow::CutShort : LastRow::Whole, tolerance);
    QVERIFY2(fault.empty(), fault.c_str());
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
    void runAgain_data();
    void runAgain();
    void ramp_data();
    void ramp();
    void faults_data();
    void faults();
    void stop_data();
    void stop();
    void stopAsTheStoreFills();
    void stopRightAfterTheZero();
    void signalWhileAReadingIsWorkedOut_data();
    void signalWhileAReadingIsWorkedOut();
    void abortTimer_data();
    void abortTimer();
    void noStoreEndsTheLastWait_data();
    void noStoreEndsTheLastWait();
    void goOnWhereThePageStopped();
    void faultCodesListed();
    void signOfLife_data();
    void signOfLife();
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
    expected.rowsPerBatch = 1;
    expected.ignoreStop = false;
    expected.firstAtTicks = 56;
    expected.stepTicks = 16;
    expected.storeSize = 121 / 2 + 2;
    expected.tapeAtTicks = 8;
    expected.blackAtTicks = 24;
    expected.whiteAtTicks = 40;
    QVERIFY(*p == expected);
}

// Only the constants change; the rest of the program stays byte for byte.
void TestScanProgram::parametersSet()
{
    const rig::ProgramImage image = shipped();
    const rig::ScanParameters p{37, 1234, 9, true, 70, 12, 777, 5, 20, 41, true};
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
    QTest::addColumn<int>("tolerance");
    rig::Options o;
    o.width = 30;
    o.rows = 9;
    o.rowsPerBatch = 2;
    QTest::newRow("rows of varying width with dark margins") << o << 0;
    o.noise = true;
    o.rowsPerBatch = 4;
    QTest::newRow("with noise") << o << 0;
    o.storeCapacity = 12;
    QTest::newRow("rows longer than the store, split") << o << 0;
    o = {};
    o.width = 500;
    o.rows = 3;
    o.rowsPerBatch = 20;
    o.storeCapacity = 30000;
    // Rows of 100 s: the lamp dims a little along one (the strips are read at its start).
    QTest::newRow("a store asked for beyond memory") << o << 1;
    o = {};
    o.width = 24;
    o.rows = 5;
    o.levelLow = 1;
    o.levelHigh = 98;
    o.darkMargins = false;
    QTest::newRow("the whole band, 1 to 98") << o << 0;
    o.readingMs = 30;
    QTest::newRow("at a reading time's pace") << o << 0;

    // The builds a user may make, and the state of the batteries.
    const rig::Options small = smallPage();
    o = small;
    o.rotationReversed = true;
    QTest::newRow("the rotation sensor counting down away from home") << o << 0;
    o = small;
    o.backlash = 5;
    QTest::newRow("more play in the gears") << o << 0;
    o = small;
    o.tapePercent = 51;
    QTest::newRow("a tape just brighter than white paper") << o << 0;
    o = small;
    o.tapePercent = 80;
    QTest::newRow("a very bright tape") << o << 0;
    o = small;
    o.instructionMs = 0.01;
    QTest::newRow("a fast replacement firmware") << o << 0;
    o = small;
    o.levelLow = 36;
    o.levelHigh = 98;
    o.batteryVolts = 7.6;
    o.lampSagPerVolt = rig::model::LampSagPerVolt;
    QTest::newRow("tired batteries: the lamp dims, the strips with it") << o << 1;
    o = small;
    o.levelLow = 36;
    o.levelHigh = 98;
    o.sensorNoise = 3;
    QTest::newRow("a noisy light sensor") << o << 2;
}



// Trellum's pacing without a wire: every batch is taken at once; the records decode to the
// rows, no append is refused, the firmware has nothing to complain of, and at the end of
// the page a stop request gets 9999 over an empty store before the program ends.
void TestScanProgram::wholePage()
{
    QFETCH(rig::Options, options);
    QFETCH(int, tolerance);
    Page page(options);
    auto &[error, rows, c, now, pc] = page;
    QVERIFY2(c.error().empty(), c.error().c_str());
    settle(c, now);
    QCOMPARE(c.variable(5), std::int16_t{1});
    QCOMPARE(c.firmware().sleepMinutes(), 0); // no sleep while a scan runs
    QVERIFY(c.handle(setVariable(5, 0), now));
    std::vector<double> samples;
    StoreRows storeRows;
    int batches = 0;
    int capacity = c.firmware().datalogCapacity();
    QVERIFY(capacity >= 2);
    while (!c.pictureFinished() || c.variable(5) != 0) {
        settle(c, now);
        QCOMPARE(c.variable(5), std::int16_t{9999});
        const std::vector<std::int16_t> store = c.storeEntries();
        QVERIFY(static_cast<int>(store.size()) - 1 <= capacity);
        decode(store, storeRows, samples);
        ++batches;
        QCOMPARE(c.batchesRecorded(), batches);
        // Alternate the toggle bit, as the PC does for the same request twice.
        QVERIFY(c.handle(batches % 2 ? rcx::Bytes{0x1C, 5, 2, 0, 0} : setVariable(5, 0), now));
        QVERIFY(batches < 10000);
    }
    checkRows(samples, rows, tolerance, false);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(static_cast<std::size_t>(std::count(samples.begin(), samples.end(), 9999.0)), rows.size());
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
    QCOMPARE(c.firmware().sleepMinutes(), 15); // the firmware's own again
}

// Run pressed again, the page put back: the program starts over, store empty, and the
// first batch is the first rows again, wherever the program was caught: waiting for the PC,
// or with a motor running (Run stops the motors: a page feed caught halfway does not run on
// under the new scan).
void TestScanProgram::runAgain_data()
{
    QTest::addColumn<int>("motor"); // the output running when Run is pressed; -1: waiting
    QTest::newRow("waiting for the PC") << -1;
    QTest::newRow("the carriage under way") << 0;
    QTest::newRow("the page feed under way") << 2;
}

void TestScanProgram::runAgain()
{
    QFETCH(int, motor);
    rig::Options o;
    o.width = 12;
    o.rows = 6;
    o.rowsPerBatch = 2;
    Page page(o);
    auto &[error, rows, c, now, pc] = page;
    QVERIFY(c.handle(setVariable(5, 0), now));
    settle(c, now);
    const std::vector<std::int16_t> first = c.storeEntries();
    QVERIFY(c.handle(rcx::Bytes{0x1C, 5, 2, 0, 0}, now));
    if (motor >= 0) {
        const auto running = [&] {
            return c.firmware().outputs()[static_cast<std::size_t>(motor)].mode == rig::OutputMode::On;
        };
        QVERIFY(runUntil(c, now, running));
    } else {
        settle(c, now);
        QVERIFY(c.storeEntries() != first);
    }

    c.restart(now);
    QCOMPARE(c.variable(5), std::int16_t{1});
    QCOMPARE(c.storeEntries(), std::vector<std::int16_t>{1});
    QCOMPARE(c.batchesRecorded(), 0);
    QVERIFY(c.handle(setVariable(5, 0), now));
    settle(c, now);
    QCOMPARE(c.storeEntries(), first);
}

void TestScanProgram::ramp_data()
{
    QTest::addColumn<int>("noise");
    QTest::addColumn<int>("tolerance");
    QTest::addColumn<int>("levels"); // distinct levels recorded, at least
    QTest::newRow("exact sensor") << 0 << 0 << 63;
    // A reading whose level lies near a rounding boundary may go either way: now and then
    // both readings of a level do.
    QTest::newRow("noisy sensor") << 3 << 2 << 61; // at least 61 levels from black to white paper
}

// Black paper to white paper across the row: every level of the record scale between them
// is told apart (the raw reading is about seven times finer than the percent).
void TestScanProgram::ramp()
{
    QFETCH(int, noise);
    QFETCH(int, tolerance);
    QFETCH(int, levels);
    QTemporaryDir dir;
    Page page(rampFromBlackToWhitePaper(dir, 2, noise));
    auto &[error, rows, c, now, pc] = page;
    QVERIFY2(error.empty(), error.c_str());
    QCOMPARE(std::set<int>(rows[0].begin(), rows[0].end()).size(), std::size_t{63});
    settle(c, now);
    pc.write(0);
    pc.scan();
    checkRows(pc.samples, rows, tolerance, false);
    // Told apart across the page: its rows, one read each way, are the same ramp.
    const auto end = std::find(pc.samples.begin(), pc.samples.end(), 9999.0);
    std::set<double> distinct(pc.samples.begin(), pc.samples.end());
    distinct.erase(9999.0);
    QVERIFY2(int(distinct.size()) >= levels, qPrintable(QStringLiteral("%1 levels").arg(distinct.size())));
    if (noise == 0)
        QVERIFY(std::is_sorted(pc.samples.begin(), end));
}

void TestScanProgram::faults_data()
{
    QTest::addColumn<rig::Options>("options");
    QTest::addColumn<QString>("build"); // what the program's places say against the rig's
    QTest::addColumn<int>("code");
    const rig::Geometry g;
    const rig::Options small = smallPage();
    rig::Options o = small;
    o.stallAtTicks = 0;
    QTest::newRow("a carriage that does not move at all") << o << QString() << 7701;
    o = small;
    o.stallAtTicks = g.firstAtTicks + 6 * g.stepTicks + 3;
    QTest::newRow("a carriage stuck in the middle of a row") << o << QString() << 7701;
    o.stallAtTicks = g.whiteRefAtTicks + 10;
    QTest::newRow("a carriage stuck between the strips and the first reading") << o << QString() << 7701;
    o = small;
    o.homeNeverCloses = true;
    QTest::newRow("a home switch that never closes") << o << QString() << 7702;
    o = small;
    o.tapePercent = 50;
    QTest::newRow("tape no brighter than white paper") << o << QString() << 7703;
    QTest::newRow("rows wider than the travel: no tape at its end") << small << QStringLiteral("travel") << 7703;
    QTest::newRow("black and white strips swapped") << small << QStringLiteral("swapped") << 7706;
    QTest::newRow("white paper where the black strip belongs") << small << QStringLiteral("alike") << 7706;
    o = small;
    o.batteryVolts = 7.0;
    QTest::newRow("batteries low from the start") << o << QString() << 7704;
    o = small;
    o.batteryVolts = 7.3;
    o.sagVoltsPerMotorHour = 60.0;
    QTest::newRow("batteries running down during the page") << o << QString() << 7704;
}

// A fault stops the motors, leaves its code in variable 5 and the store's rows whole (a row
// cut by it ends short), and holds the code even against a PC that writes over it; a quarter
// of an hour later the program ends, the code kept and the firmware's sleep time restored.
void TestScanProgram::faults()
{
    QFETCH(rig::Options, options);
    QFETCH(QString, build);
    QFETCH(int, code);
    Page page(options);
    auto &[error, rows, c, now, pc] = page;
    const auto signal = [&c] { return int(c.variable(5)); };
    const auto fault = [&signal] { return signal() >= 7701 && signal() <= 7719; };
    // The fault may come before Trellum's first 0 (the program homes as it starts).
    QVERIFY(runUntil(c, now, [&] { return fault() || signal() == 1; }) || fault());
    // A rig other than the program's constants say, set where the program keeps them before
    // its first row: a shorter travel, or the strips' places.
    constexpr int Travel = 10;
    const rig::Geometry g;
    if (build == QLatin1String("travel"))
        QVERIFY(c.handle(setVariable(rig::scanvar::Readings, Travel), now));
    if (build == QLatin1String("swapped")) {
        QVERIFY(c.handle(setVariable(rig::scanvar::BlackAt, g.whiteRefAtTicks), now));
        QVERIFY(c.handle(setVariable(rig::scanvar::WhiteAt, g.blackRefAtTicks), now));
    }
    if (build == QLatin1String("alike"))
        QVERIFY(c.handle(setVariable(rig::scanvar::BlackAt, g.whiteRefAtTicks), now));
    if (!fault())
        pc.write(0);
    // On the RCX's clock: a stall is reported within the wait's limit (three times the longest
    // way between two places at the speed measured, and a second: about 3 s here) and a step's
    // time, not after the motor has been driven against it for long.
    double stalledAt = -1.0;
    const auto faultOrBatch = [&] {
        if (stalledAt < 0.0 && c.mechanics().stalled(c.rcxMs(now)))
            stalledAt = c.rcxMs(now);
        return fault() || signal() == 9999;
    };
    while (runUntil(c, now, faultOrBatch) && signal() == 9999) {
        pc.take();
        pc.write(0);
    }
    QCOMPARE(signal(), code);
    if (code == 7701 && stalledAt >= 0.0)
        QVERIFY2(c.rcxMs(now) - stalledAt < 4500.0, qPrintable(QString("%1 limit %2 power %3 speed %4 far %5 lead %6").arg(c.rcxMs(now) - stalledAt).arg(c.variable(27)).arg(c.variable(23)).arg(c.variable(24)).arg(c.variable(28)).arg(c.variable(26))));
    // It waits for Trellum, its motors stopped.
    const double faulted = c.rcxMs(now);
    while (motorsStill(c) && c.rcxMs(now) < faulted + 60000.0) {
        now = std::max(now, c.nextDueMs());
        c.advance(now);
    }
    QVERIFY(motorsStill(c));
    QVERIFY(c.firmware().running());
    QCOMPARE(signal(), code);
    pc.take(); // what the store holds is Trellum's to take
    checkRows(pc.samples, rows, 1, true); // batteries running down dim the lamp along a row
    if (build == QLatin1String("travel")) { // up to the travel's last reading, and no more
        std::vector<double> cut(rows[0].begin(), rows[0].begin() + Travel);
        cut.push_back(9999);
        QCOMPARE(pc.samples, cut);
    }
    pc.write(0); // a new scan's first 0
    QVERIFY(runUntil(c, now, [&] { return signal() == code; }));
    QVERIFY(c.firmware().running());
    // It holds the code for 15 minutes (its sign of life going on), then ends.
    while (c.firmware().running() && c.rcxMs(now) < faulted + 20 * 60000.0) {
        now = std::max(now, c.nextDueMs());
        c.advance(now);
    }
    QVERIFY(!c.firmware().running());
    QVERIFY(c.rcxMs(now) > faulted + 14 * 60000.0);
    QCOMPARE(signal(), code);
    QCOMPARE(c.firmware().sleepMinutes(), 15);
    QVERIFY2(c.firmware().log().empty(), c.firmware().log().empty() ? "" : c.firmware().log().front().c_str());
}

void TestScanProgram::stop_data()
{
    QTest::addColumn<QString>("when");
    QTest::addColumn<bool>("timer");
    QTest::newRow("reading, a row read forward") << QStringLiteral("reading") << false;
    QTest::newRow("reading, a row read back") << QStringLiteral("reading back") << false;
    QTest::newRow("on the strips, before the row's first reading") << QStringLiteral("strips") << false;
    QTest::newRow("going home after a row read back") << QStringLiteral("home") << false;
    QTest::newRow("ignored; the abort timer's 9999 while reading") << QStringLiteral("reading") << true;
    QTest::newRow("ignored; the abort timer's 9999 while reading back") << QStringLiteral("reading back") << true;
}

// Stop at every point of a row: the program answers 9999 long before Trellum's abort timer
// would (on the RCX's own clock), the rows it hands over are whole (a row cut by the stop
// ends short, or is left out before its first reading), and after Trellum's 0 it parks and
// ends. The abort timer's 9999 instead (the program told to ignore 5555): it appends
// nothing more from that moment.
void TestScanProgram::stop()
{
    QFETCH(QString, when);
    QFETCH(bool, timer);
    rig::Options o = smallPage();
    o.rowsPerBatch = 3;
    o.ignoreStop = timer;
    Page page(o);
    auto &[error, rows, c, now, pc] = page;
    const rig::Geometry g;
    settle(c, now);
    pc.write(0);
    const auto carriage = [&] { return c.mechanics().carriageTicks(c.rcxMs(now)); };
    const auto goingHome = [&] {
        const rig::Output a = c.firmware().outputs()[0];
        return a.mode == rig::OutputMode::On && !a.forward;
    };
    constexpr int Row = rig::scanvar::RowsDone, Count = rig::scanvar::Count;
    // Rows 0 and 2 are read forward, row 1 back.
    std::function<bool()> at;
    if (when == QLatin1String("reading")) {
        // Between two places, the last reading recorded: nothing is on its way to the store.
        at = [&] {
            const int count = c.variable(Count);
            const double next = g.firstAtTicks + count * g.stepTicks;
            return c.variable(Row) == 2 && count >= 5 && carriage() > next - 4 && carriage() < next - 1;
        };
    } else if (when == QLatin1String("reading back")) {
        at = [&] {
            const int count = c.variable(Count);
            const double next = g.firstAtTicks + (static_cast<double>(rows[1].size()) - 1 - count) * g.stepTicks;
            return c.variable(Row) == 1 && count >= 5 && goingHome() && carriage() < next + 4 && carriage() > next + 1;
        };
    } else if (when == QLatin1String("strips")) {
        at = [&] { return c.variable(Row) == 2 && !goingHome() && carriage() > g.blackRefAtTicks && carriage() < g.whiteRefAtTicks; };
    } else {
        at = [&] { return c.variable(Row) == 2 && goingHome() && carriage() > g.whiteRefAtTicks && carriage() < g.firstAtTicks - 4; };
    }
    QVERIFY(runUntil(c, now, at));
    const std::vector<std::int16_t> before = c.storeEntries();
    pc.write(5555);
    const double asked = c.rcxMs(now);
    if (timer) {
        // The program goes on, as told; the abort timer writes 9999 and Trellum takes the store.
        QVERIFY(runUntil(c, now, [&] { return c.rcxMs(now) > asked + 1000.0; }));
        QVERIFY(c.storeEntries().size() > before.size());
        pc.write(9999);
        // Trellum's next request, the store's size, comes tens of ms later: from then on the
        // store does not change.
        const double written = c.rcxMs(now);
        QVERIFY(runUntil(c, now, [&] { return c.rcxMs(now) > written + 30.0; }));
        const std::vector<std::int16_t> taken = c.storeEntries();
        settle(c, now);
        QCOMPARE(c.storeEntries(), taken);
        QVERIFY(motorsStill(c));
        pc.take();
    } else {
        settle(c, now);
        QCOMPARE(c.variable(5), std::int16_t{9999});
        // On the RCX's clock: the abort timer would have written 9999 7 s after the 5555.
        QVERIFY2(c.rcxMs(now) - asked < 7000.0, qPrintable(QString::number(c.rcxMs(now) - asked)));
        pc.take();
        checkRows(pc.samples, rows, 0, when.startsWith(QLatin1String("reading")));
        const auto complete = std::count(pc.samples.begin(), pc.samples.end(), 9999.0);
        QCOMPARE(complete, when == QLatin1String("reading") ? 3 : 2);
    }
    pc.write(0);
    settle(c, now);
    QVERIFY(!c.firmware().running());
    QVERIFY(motorsStill(c));
    QVERIFY(carriage() < 0.0); // parked at home
    QCOMPARE(c.firmware().sleepMinutes(), 15);
}

// Stop just as a row longer than the store is about to fill it, a reading waiting for its
// pair: the store's last entry takes the row's end, so the batch Trellum takes ends its row.
void TestScanProgram::stopAsTheStoreFills()
{
    rig::Options o;
    o.width = 30;
    o.rows = 3;
    o.rowsPerBatch = 2;
    o.storeCapacity = 12; // 11 entries: every row is split
    Page page(o);
    auto &[error, rows, c, now, pc] = page;
    settle(c, now);
    pc.write(0);
    // The program's variables: in a row, the record variable holds a reading waiting for its pair.
    constexpr int Record = 0, Stored = 15;
    const int capacity = c.firmware().datalogCapacity();
    QVERIFY(runUntil(c, now, [&] { return c.variable(Stored) == capacity - 1 && c.variable(Record) != 0; }));
    pc.write(5555);
    settle(c, now);
    QCOMPARE(c.variable(5), std::int16_t{9999});
    const std::vector<std::int16_t> store = c.storeEntries();
    QCOMPARE(int(store.size()), capacity + 1);
    QCOMPARE(store.back(), std::int16_t{9999});
    pc.take();
    checkRows(pc.samples, rows, 0, true);
    pc.write(0);
    settle(c, now);
    QVERIFY(!c.firmware().running());
    QVERIFY(c.mechanics().carriageTicks(c.rcxMs(now)) < 0.0); // parked
}

namespace {

// Runs the RCX through `events` of its events (instructions, sensor and timer changes).
void step(rig::Controller &c, double &now, int events)
{
    for (int i = 0; i < events; ++i) {
        const double due = c.nextDueMs();
        if (!std::isfinite(due))
            return;
        now = std::max(now, due);
        c.advance(now);
    }
}

// Trellum's first batch taken and its 0 written: the store it took.
std::vector<std::int16_t> firstBatchTaken(Page &page)
{
    settle(page.c, page.now);
    page.pc.write(0);
    settle(page.c, page.now);
    const std::vector<std::int16_t> taken = page.c.storeEntries();
    page.pc.take();
    page.pc.write(0);
    return taken;
}

// After Trellum's last 0: the program has ended, its motors still, the carriage home, the
// firmware's sleep time back.
void endedParked(Page &page)
{
    settle(page.c, page.now);
    QVERIFY(!page.c.firmware().running());
    QVERIFY(motorsStill(page.c));
    QVERIFY(page.c.mechanics().carriageTicks(page.c.rcxMs(page.now)) < 0.0);
    QCOMPARE(page.c.firmware().sleepMinutes(), 15);
}

} // namespace

// Stop clicked while a batch uploads: Trellum writes its 0 after the batch and 5555 at once
// (on a fast-forwarded rig within one pass of the program's wait). Once the program has seen
// the 0 (from then on a code written in place of the 5555 no longer ends it), wherever the
// 5555 lands, the batch Trellum took is never handed again: the row under way ends there (left
// out without a reading), the rest is handed over, and after the 0 the program parks and ends.
// A 5555 that lands before the 0 is seen can only be a stop over a batch not taken yet: the
// same store again.
void TestScanProgram::stopRightAfterTheZero()
{
    const rig::Options o = smallPage();
    int seenAt = -1;
    for (int k = 0; k < 60 && seenAt < 0; ++k) {
        Page page(o);
        firstBatchTaken(page);
        step(page.c, page.now, k);
        page.pc.write(rigfaults::NoStore);
        settle(page.c, page.now);
        if (page.c.firmware().running())
            seenAt = k;
    }
    QVERIFY2(seenAt >= 0, "the program never took the 0");

    std::vector<int> when;
    for (int k = 0; k <= seenAt + 40; ++k)
        when.push_back(k);
    for (int k : {100, 300, 1000, 3000, 10000})
        when.push_back(seenAt + k);
    for (int k : when) {
        const QByteArray at = QByteArray::number(k) + " events after the 0";
        Page page(o);
        const std::vector<std::int16_t> taken = firstBatchTaken(page);
        const std::vector<double> before = page.pc.samples;
        step(page.c, page.now, k);
        page.pc.write(5555);
        settle(page.c, page.now);
        QVERIFY2(page.c.variable(5) == 9999, at.constData());
        if (k < seenAt) {
            QVERIFY2(page.c.storeEntries() == taken, at.constData());
        } else {
            QVERIFY2(page.c.storeEntries() != taken, at.constData());
            page.pc.take();
            checkRows(page.pc.samples, page.rows, 0, true);
            if (QTest::currentTestFailed()) {
                qWarning("%s", at.constData());
                return;
            }
        }
        page.pc.write(0);
        endedParked(page);
        if (QTest::currentTestFailed()) {
            qWarning("%s", at.constData());
            return;
        }
    }
}

void TestScanProgram::signalWhileAReadingIsWorkedOut_data()
{
    QTest::addColumn<int>("value");
    QTest::newRow("a stop request") << 5555;
    QTest::newRow("the abort timer's 9999 (the stop ignored)") << 9999;
}

// Trellum's 5555 or its abort timer's 9999 at every moment from a reading's sampling to its
// append. A 5555: the row ends short there, handed over within the abort timer's time, and
// after the 0 the program ends. A 9999: from Trellum's next request on (tens of ms later) the
// store it takes does not change (no reading, no row end goes in), and after the 0 the
// program ends without handing anything over.
void TestScanProgram::signalWhileAReadingIsWorkedOut()
{
    QFETCH(int, value);
    rig::Options o = smallPage();
    o.rowsPerBatch = 3;
    o.ignoreStop = value == 9999;
    constexpr int Row = rig::scanvar::RowsDone, Count = rig::scanvar::Count;
    // The event at which the second row's sixth reading is counted: its arithmetic done, the
    // append of its pair next.
    int counted = 0;
    {
        Page page(o);
        settle(page.c, page.now);
        page.pc.write(0);
        while (!(page.c.variable(Row) == 1 && page.c.variable(Count) == 6) && counted < 10000000) {
            step(page.c, page.now, 1);
            ++counted;
        }
        QVERIFY(page.c.variable(Count) == 6);
    }
    for (int k = counted - 45; k <= counted + 8; ++k) {
        const QByteArray at = QByteArray::number(k - counted) + " events from the reading's count";
        Page page(o);
        settle(page.c, page.now);
        page.pc.write(0);
        step(page.c, page.now, k);
        page.pc.write(value);
        const double written = page.c.rcxMs(page.now);
        if (value == 9999) {
            QVERIFY(runUntil(page.c, page.now, [&] { return page.c.rcxMs(page.now) > written + 30.0; }));
            const std::vector<std::int16_t> taken = page.c.storeEntries();
            settle(page.c, page.now);
            QVERIFY2(page.c.storeEntries() == taken, at.constData());
            QVERIFY2(motorsStill(page.c), at.constData());
        } else {
            settle(page.c, page.now);
            QVERIFY2(page.c.variable(5) == 9999, at.constData());
            QVERIFY2(page.c.rcxMs(page.now) - written < 7000.0, at.constData());
            page.pc.take();
            checkRows(page.pc.samples, page.rows, 0, true);
            QVERIFY2(std::count(page.pc.samples.begin(), page.pc.samples.end(), 9999.0) == 2, at.constData());
        }
        page.pc.write(0);
        endedParked(page);
        QVERIFY2(page.c.batchesRecorded() == (value == 9999 ? 0 : 1), at.constData());
        if (QTest::currentTestFailed()) {
            qWarning("%s", at.constData());
            return;
        }
    }
}

void TestScanProgram::abortTimer_data()
{
    QTest::addColumn<QString>("when");
    QTest::newRow("the carriage going home after a row") << QStringLiteral("home");
    QTest::newRow("the page feeding after a row") << QStringLiteral("feed");
}

// The abort timer's 9999 (the program told to ignore 5555) between two rows: from Trellum's
// next request on the store does not change, the motors stop, nothing is handed over, and
// after the 0 the program parks and ends instead of scanning on with no one listening.
void TestScanProgram::abortTimer()
{
    QFETCH(QString, when);
    rig::Options o = smallPage();
    o.rowsPerBatch = 3;
    o.ignoreStop = true;
    Page page(o);
    auto &[error, rows, c, now, pc] = page;
    const rig::Geometry g;
    settle(c, now);
    pc.write(0);
    const auto motor = [&](int output) { return c.firmware().outputs()[std::size_t(output)]; };
    std::function<bool()> at;
    if (when == QLatin1String("home")) {
        at = [&] {
            // After row 1, read back from the right: home is near.
            const double carriage = c.mechanics().carriageTicks(c.rcxMs(now));
            return c.variable(rig::scanvar::RowsDone) == 2 && motor(0).mode == rig::OutputMode::On && !motor(0).forward
                && carriage > g.whiteRefAtTicks && carriage < g.firstAtTicks - 4;
        };
    } else {
        at = [&] { return c.variable(rig::scanvar::RowsDone) == 1 && motor(2).mode == rig::OutputMode::On; };
    }
    QVERIFY(runUntil(c, now, at));
    pc.write(9999);
    const double written = c.rcxMs(now);
    QVERIFY(runUntil(c, now, [&] { return c.rcxMs(now) > written + 30.0; }));
    const std::vector<std::int16_t> taken = c.storeEntries();
    // The carriage stops at once (within a pass of the program's loop, on the RCX's clock)
    // and is not driven again: not home, not into another row.
    double carriageLastOn = written;
    runUntil(c, now, [&] { // to the wait for Trellum's 0
        if (motor(0).mode == rig::OutputMode::On)
            carriageLastOn = c.rcxMs(now);
        return false;
    });
    QVERIFY2(carriageLastOn < written + 100.0, qPrintable(QString::number(carriageLastOn - written)));
    QCOMPARE(c.storeEntries(), taken);
    QVERIFY(motorsStill(c));
    pc.take();
    checkRows(pc.samples, rows, 0, false);
    pc.write(0);
    endedParked(page);
    QCOMPARE(c.batchesRecorded(), 0);
}

void TestScanProgram::noStoreEndsTheLastWait_data()
{
    QTest::addColumn<bool>("endOfPage");
    QTest::newRow("after a stop in the middle of a row") << false;
    QTest::newRow("after the stop at the end of the page") << true;
}

// Trellum finds no store behind the program's last 9999 and writes 7705 in place of the last
// 0: the program ends on it there, the code kept, its motors still, the carriage not driven
// any further, the firmware's sleep time back.
void TestScanProgram::noStoreEndsTheLastWait()
{
    QFETCH(bool, endOfPage);
    rig::Options o = smallPage();
    Page page(o);
    auto &[error, rows, c, now, pc] = page;
    settle(c, now);
    pc.write(0);
    if (endOfPage) {
        QCOMPARE(pc.scan(), 9999); // the last batch, taken
        QVERIFY(c.pictureFinished());
        pc.write(0);
        settle(c, now);
        QCOMPARE(c.variable(5), std::int16_t{0}); // waiting for Stop
    } else {
        QVERIFY(runUntil(c, now, [&] { return c.variable(rig::scanvar::Count) >= 5; }));
    }
    pc.write(5555);
    settle(c, now);
    QCOMPARE(c.variable(5), std::int16_t{9999});
    const double carriage = c.mechanics().carriageTicks(c.rcxMs(now));
    pc.write(rigfaults::NoStore);
    settle(c, now);
    QVERIFY(!c.firmware().running());
    QCOMPARE(int(c.variable(5)), int(rigfaults::NoStore));
    QVERIFY(motorsStill(c));
    QCOMPARE(c.mechanics().carriageTicks(c.rcxMs(now)), carriage);
    QCOMPARE(c.firmware().sleepMinutes(), 15);
}

// Go On after a fault: the page stays where it stopped, Run starts the program again from
// there, and the rows it records follow the ones Trellum has. A row the fault cut is in the
// store with its end, so the page has moved past it: the program started again reads the next
// row, never that one again.
void TestScanProgram::goOnWhereThePageStopped()
{
    const rig::Geometry g;
    rig::Options o = smallPage();
    o.noise = true; // rows that differ from each other
    o.stallAtTicks = g.firstAtTicks + 6 * g.stepTicks + 3; // every row stalls in its middle
    Page page(o);
    auto &[error, rows, c, now, pc] = page;
    settle(c, now);
    pc.write(0);
    for (int run = 0; run < 2; ++run) {
        settle(c, now);
        QCOMPARE(int(c.variable(5)), int(rigfaults::CarriageDidNotMove));
        pc.take();
        QCOMPARE(std::lround(c.mechanics().pageRows(c.rcxMs(now))), long(run + 1));
        if (run == 0) {
            c.restart(now, false);
            QCOMPARE(c.variable(5), std::int16_t{1});
            pc.write(0);
        }
    }
    // Row 0 cut, then row 1 cut at the same place.
    const auto end = std::find(pc.samples.begin(), pc.samples.end(), 9999.0);
    QVERIFY(end != pc.samples.end());
    const std::vector<double> first(pc.samples.begin(), end), second(end + 1, pc.samples.end() - 1);
    QCOMPARE(pc.samples.back(), 9999.0);
    QVERIFY(!first.empty());
    QCOMPARE(second.size(), first.size());
    QVERIFY(std::equal(first.begin(), first.end(), rows[0].begin()));
    QVERIFY(std::equal(second.begin(), second.end(), rows[1].begin()));
    QVERIFY(!std::equal(first.begin(), first.end(), rows[1].begin()));
}

// The codes the program's source lists for a builder are the ones the rig's side names, one
// per cause, within the range reserved for faults.
void TestScanProgram::faultCodesListed()
{
    QFile source(QStringLiteral(TRELLUM_SCAN_SOURCE));
    QVERIFY(source.open(QIODevice::ReadOnly | QIODevice::Text));
    const QString text = QString::fromUtf8(source.readAll());
    QMap<QString, int> listed;
    const QRegularExpression define(QStringLiteral(R"(^#define\s+FAULT_(\w+)\s+(\d+)\s+//)"),
                                    QRegularExpression::MultilineOption);
    for (auto it = define.globalMatch(text); it.hasNext();) {
        const auto m = it.next();
        listed.insert(m.captured(1), m.captured(2).toInt());
    }
    QMap<QString, int> expected;
    for (const rigfaults::Fault &f : rigfaults::Faults)
        expected.insert(QString::fromLatin1(f.define).mid(int(sizeof "FAULT_") - 1), f.code);
    QCOMPARE(listed, expected);
    for (int code : listed)
        QVERIFY(rigfaults::isFault(std::int16_t(code)));
    QCOMPARE(QSet<int>(listed.begin(), listed.end()).size(), listed.size());
}

// Trellum tells a program that stopped from one that waits by variable 14: it changes at least
// every 2 s of the RCX's clock while the program waits for the first 0, while it scans (a
// slow firmware and carriage, the longest waits between changes), while it waits for a batch
// to be taken, and not at all once the program has ended.
void TestScanProgram::signOfLife_data()
{
    QTest::addColumn<double>("instructionMs");
    QTest::addColumn<double>("countsPerSecond");
    QTest::newRow("the standard firmware") << 3.2 << 80.0;
    QTest::newRow("a slow firmware, a slow carriage") << 5.0 << 25.0;
}

void TestScanProgram::signOfLife()
{
    QFETCH(double, instructionMs);
    QFETCH(double, countsPerSecond);
    rig::Options o = smallPage();
    o.rows = 2;
    o.instructionMs = instructionMs;
    o.countsPerSecond = countsPerSecond;
    Page page(o);
    auto &c = page.c;
    double &now = page.now;
    const int Alive = rigfaults::AliveVariable;
    // Runs `forMs` of the RCX's clock; false if variable 14 stayed put for 2 s of it.
    auto beats = [&](double forMs) {
        const double end = c.rcxMs(now) + forMs;
        int seen = c.variable(Alive);
        double changed = c.rcxMs(now);
        bool steady = true;
        for (int i = 0; i < 10000000 && c.rcxMs(now) < end; ++i) {
            now = std::max(now, c.nextDueMs());
            c.advance(now);
            if (c.variable(Alive) != seen) {
                seen = c.variable(Alive);
                changed = c.rcxMs(now);
            }
            steady = steady && c.rcxMs(now) - changed <= rigfaults::AliveEveryMs;
        }
        return steady && c.rcxMs(now) >= end;
    };
    QVERIFY2(beats(10000.0), "waiting for the first 0");
    page.pc.write(0);
    QVERIFY(runUntil(c, now, [&] { return c.variable(rig::scanvar::Count) >= 1; }));
    QVERIFY2(beats(5000.0), "scanning");
    QVERIFY(runUntil(c, now, [&] { return c.variable(5) == 9999; }));
    QVERIFY2(beats(10000.0), "waiting for the batch to be taken");
    QCOMPARE(page.pc.scan(), 9999);
    page.pc.write(5555);
    settle(c, now);
    page.pc.take();
    page.pc.write(0);
    settle(c, now);
    QVERIFY(!c.firmware().running());
    const int ended = c.variable(Alive);
    QVERIFY(!runUntil(c, now, [&] { return c.variable(Alive) != ended; }));
}

QTEST_APPLESS_MAIN(TestScanProgram)
#include "test_scan_program.moc"
