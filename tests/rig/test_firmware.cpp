// The rig's RCX firmware: small NQC programs compiled by nqc at test time, run on a fake
// hardware, and what they leave in variables, datalog and outputs; malformed code and
// program images.

#include "vm/Firmware.h"
#include "vm/ProgramImage.h"

#include <QMap>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

using rig::Firmware;
using rig::Output;
using rig::OutputMode;
using rig::ProgramImage;

namespace {

// Records what the firmware asks of the hardware and answers from its public fields, which each
// test sets before or during a run; ports index the three-element arrays, so only ports 0 to 2 are
// valid here.
class FakeHardware : public rig::Hardware {
public:
    // A/D readings for the three inputs; 1023 is the default and is also what the rows named dark
    // pass, so input 1's reading can be replaced by countingInput1 or input1.
    std::array<int, 3> raw{1023, 1023, 1023};
    // Rotation counts by port, all zero until a test sets one; programs() writes only index 2, the
    // third input.
    std::array<int, 3> turns{};
    // What nextChangeMs reports when alwaysChanging is off; left at Firmware::Never, a task
    // polling a sensor is expected to stay parked, as busyPollingParks checks.
    double changeAtMs = Firmware::Never;
    // The sample-interval fact sets this so that every moment counts as a possible change and the
    // firmware keeps reading input 1 at each sample.
    bool alwaysChanging = false; // nextChangeMs: now
    int outputCalls = 0;
    // The outputs from the latest setOutputs call; programs() compares them with the firmware's
    // own outputs whenever a row leaves them other than idle.
    std::array<Output, 3> last{};
    // Counts rawSensor calls on every port; busyPollingParks reads how much it grows while a task
    // is parked.
    long reads = 0;
    // Times are appended in call order, so consecutive entries give the spacing between samples.
    std::vector<double> readTimes;     // of input 1
    bool countingInput1 = false;       // input 1 reads 0, 1, 2, ... one more each time it is asked
    // Consulted only when countingInput1 is off, since rawSensor tests the counter first.
    std::function<int(double)> input1; // input 1 by the time it is asked, if set
    // Millivolts returned by every batteryMv call; 9000 lies above the 6700 mV cut-off level the
    // facts measure, so ordinary runs keep their power.
    int battery = 9000;
    std::vector<std::pair<bool, double>> powered; // setPowered's calls

    // The time argument is ignored; only the call count and the latest outputs are kept.
    void setOutputs(const std::array<Output, 3> &outputs, double) override
    {
        ++outputCalls;
        last = outputs;
    }
    // For port 0 the order is: record the time, then the counter if on, then input1 if set, and
    // otherwise the raw array; other ports read only the array.
    int rawSensor(int port, double nowMs) override
    {
        ++reads;
        if (port == 0) {
            readTimes.push_back(nowMs);
            if (countingInput1) {
                // The read was just appended, so size minus one is its index: the first read
                // returns 0, the second 1.
                return static_cast<int>(readTimes.size()) - 1;
            }
            if (input1) {
                return input1(nowMs);
            }
        }
        return raw[static_cast<std::size_t>(port)];
    }
    int batteryMv(double) override { return battery; }
    // Each call is kept with its time, so tests can find the first power-off and when it happened.
    void setPowered(bool on, double nowMs) override { powered.emplace_back(on, nowMs); }
    int rotation(int port, double) override { return turns[static_cast<std::size_t>(port)]; }
    // Either the current time, meaning something may change now, or the fixed changeAtMs.
    double nextChangeMs(double nowMs) const override { return alwaysChanging ? nowMs : changeAtMs; }
};

// Empty when no nqc is found on the search path; initTestCase skips the class then, so compile
// never runs without it.
QString nqcPath()
{
    return QStandardPaths::findExecutable(QStringLiteral("nqc"));
}

// The image nqc makes of `source` for RCX 2.0; empty with `error` set when it fails.
std::vector<std::uint8_t> compile(const QString &source, QString *error, const QString &target = QStringLiteral("-TRCX2"))
{
    // The temporary directory and both files are removed when dir goes out of scope, after the
    // image has been copied into the returned vector.
    QTemporaryDir dir;
    const QString nqc = dir.filePath(QStringLiteral("p.nqc"));
    const QString rcx = dir.filePath(QStringLiteral("p.rcx"));
    QFile file(nqc);
    // A failed open or a negative write result gives an empty image with error naming the source
    // path.
    if (!file.open(QIODevice::WriteOnly) || file.write(source.toUtf8()) < 0) {
        *error = QStringLiteral("cannot write ") + nqc;
        return {};
    }
    file.close();
    QProcess process;
    // The target option comes first, then -O joined directly to the output path, then the source;
    // firstRcxLoopCounters passes -TRCX instead of the default.
    process.start(nqcPath(), {target, QStringLiteral("-O") + rcx, nqc});
    // A timeout of 30 seconds, a crash or a nonzero exit code all give an empty image; nqc's error
    // output followed by its standard output becomes the error text shown by QVERIFY2.
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = QStringLiteral("nqc failed: ") + QString::fromLocal8Bit(process.readAllStandardError() + process.readAllStandardOutput());
        return {};
    }
    QFile out(rcx);
    if (!out.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("nqc wrote no image");
        return {};
    }
    // An empty output file yields an empty vector with error left untouched.
    const QByteArray bytes = out.readAll();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// Puts the image's tasks and subroutines into slot 0; the variables' names by number.
bool load(Firmware &firmware, const ProgramImage &image, QMap<QString, int> *names)
{
    // Sound chunks are skipped; any chunk that is not a task goes in as a subroutine, all into
    // program slot 0; the first chunk the firmware refuses returns false, leaving earlier chunks
    // loaded and names unfilled.
    for (const ProgramImage::Chunk &chunk : image.chunks) {
        if (chunk.type == ProgramImage::ChunkType::Sound) {
            continue;
        }
        const bool ok = chunk.type == ProgramImage::ChunkType::Task ? firmware.setTask(0, chunk.number, chunk.code)
                                                                    : firmware.setSubroutine(0, chunk.number, chunk.code);
        if (!ok) {
            return false;
        }
    }
    for (const ProgramImage::Symbol &symbol : image.symbols) {
        // Symbols of type 2 are the variables, as image() shows with its 2:0:g and 2:1:h entries;
        // tasks are type 0 and subroutines type 1.
        if (symbol.type == 2) {
            // insert replaces an existing key, so a repeated name keeps its last number.
            names->insert(QString::fromStdString(symbol.name), symbol.number);
        }
    }
    return true;
}

// Mode text, then + for forward or - for reverse, then the power: output A on in reverse at power
// 7 gives On-7; any mode other than On or Brake prints as Float.
QString describe(const Output &o)
{
    const char *mode = o.mode == OutputMode::On ? "On" : o.mode == OutputMode::Brake ? "Brake" : "Float";
    // The first arg call fills %1 and %2 with the two strings, the second fills %3 with the power.
    return QStringLiteral("%1%2%3").arg(QLatin1String(mode), QLatin1String(o.forward ? "+" : "-")).arg(o.power);
}

// The three outputs A, B and C joined by single spaces, the same form as the outputs column of
// programs_data.
QString describe(const std::array<Output, 3> &outputs)
{
    return describe(outputs[0]) + u' ' + describe(outputs[1]) + u' ' + describe(outputs[2]);
}

// Joins the firmware's log into one text so a note can be found by substring anywhere in it.
QString joined(const std::vector<std::string> &lines)
{
    QStringList out;
    for (const std::string &line : lines) {
        out << QString::fromStdString(line);
    }
    return out.join(u'\n');
}

// QByteArray::fromHex skips characters that are not hex digits, so the spaces some callers leave
// in a hex string are passed over.
std::vector<std::uint8_t> bytes(const char *hex)
{
    const QByteArray raw = QByteArray::fromHex(hex);
    return std::vector<std::uint8_t>(raw.begin(), raw.end());
}

} // namespace

// QtTest runs the private slots in the order they are declared, and each slot ending in _data
// fills the rows for the slot of the same name without that suffix, which then runs once per row.
class TestFirmware : public QObject {
    Q_OBJECT

private slots:
    // A QSKIP in initTestCase skips every test function of the class, including those that feed
    // hand-written bytecode and never call nqc.
    void initTestCase()
    {
        if (nqcPath().isEmpty()) {
            QSKIP("nqc is not installed (scripts/deps.sh installs it)");
        }
    }

    // Data-driven tests first: compiled programs, hand-made faulty and valid bytecode, measured
    // figures, then power, scheduling, memory and the image parser.
    void programs_data();
    void programs();
    void malformedCode_data();
    void malformedCode();
    void randomCodeIsSafe();
    void bytecode_data();
    void bytecode();
    void firstRcxLoopCounters();
    void facts_data();
    void facts();
    void lightPercent_data();
    void lightPercent();
    void power();
    void touchHysteresis();
    void busyPollingParks();
    void busyTaskDoesNotStarveOthers();
    void memorySharedByCodeAndDatalog();
    void image();
    void malformedImage_data();
    void malformedImage();
};

// Each row is an NQC program with sensor readings and a run length, then the state the firmware
// must be in afterwards; programs() turns it into a compiled image and runs it.
void TestFirmware::programs_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QList<int>>("raw");      // sensors' A/D readings
    QTest::addColumn<int>("rotation");        // sensor 3's count
    QTest::addColumn<double>("ms");           // how long it runs
    QTest::addColumn<QString>("vars");        // name=value ...
    QTest::addColumn<QList<int>>("datalog");  // size entry first; empty: no store
    QTest::addColumn<QList<int>>("types");    // without the size entry's
    QTest::addColumn<QString>("outputs");     // A B C as mode, direction, power
    QTest::addColumn<bool>("running");
    QTest::addColumn<QString>("note");        // in the firmware's log; empty: the log is empty

    // All three inputs at 1023, the same as FakeHardware's default readings.
    const QList<int> dark{1023, 1023, 1023};
    const QList<int> none;
    // Float, forward, power 7 on all three outputs: the state of a program that never touched
    // them; programs() compares the hardware's outputs only when a row expects something else.
    const QString idle = QStringLiteral("Float+7 Float+7 Float+7");

    // Traced: a goes 5, 8, 3, 21 and 21 / 2 = 10; b = -10, c = 10, d = -1; e = 12 & 10 = 8, f = 12
    // | 3 = 15, g = 2; h = 100 / 7 = 14, times 7 = 98; i = 32767 + 1 wraps to -32768 in 16 bits.
    QTest::newRow("arithmetic")
        << "int a, b, c, d, e, f, g, h, i;\n"
           "task main() { a = 5; b = a; a += 3; a -= b; a *= 7; a /= 2; b = -a; c = abs(b); d = sign(b);\n"
           "  e = 12; e &= 10; f = 12; f |= 3; g = 17 % 5; h = 100 / 7 * 7; i = 32767; i += 1; }"
        << dark << 0 << 2000.0 << "a=10 b=-10 c=10 d=-1 e=8 f=15 g=2 h=98 i=-32768" << none << none << idle << false << QString();
    // z is a global never assigned and so 0; the division is expected to leave a at 9 and write
    // nothing to the log.
    QTest::newRow("division by zero leaves the variable")
        << "int a, z; task main() { a = 9; a /= z; }" << dark << 0 << 2000.0 << "a=9" << none << none << idle << false << QString();
    // main waits 50 ms so other can finish first; a=40 and b=60 show that x and y do not overwrite
    // each other.
    QTest::newRow("locals of two tasks apart")
        << "int a, b;\n"
           "task main() { int x; x = 4; start other; Wait(5); a = x * 10; }\n"
           "task other() { int y; y = 6; b = y * 10; }"
        << dark << 0 << 4000.0 << "a=40 b=60" << none << none << idle << false << QString();
    // b >= 5 fails since b is 4, so ge stays 0; both sides of the || are false, so ne takes the
    // else value 2.
    QTest::newRow("relations")
        << "int a, b, lt, gt, le, ge, eq, ne;\n"
           "task main() { a = 3; b = 4;\n"
           "  if (a < b) lt = 1; if (a > b) gt = 1; if (a <= 3) le = 1; if (b >= 5) ge = 1;\n"
           "  if (a == 3 && b != 3) eq = 1; if (a != 3 || b == 3) ne = 1; else ne = 2; }"
        << dark << 0 << 2000.0 << "lt=1 gt=0 le=1 ge=0 eq=1 ne=2" << none << none << idle << false << QString();
    // Traced: r = 3; w goes 0, 4, 8, 12; d reaches 5; f = 0 + 1 + 2 + 3 = 6; s gets 2 * 10 from
    // repeat(v) with v = 2 and nothing from v = 0; until then counts v from 0 to 5.
    QTest::newRow("loops")
        << "int r, w, d, f, v, n, s;\n"
           "task main() { repeat(3) r += 1; while (w < 10) w += 4; do { d += 1; } while (d < 5);\n"
           "  for (n = 0; n < 4; n++) f += n; v = 2; repeat(v) s += 10; v = 0; repeat(v) s += 100;\n"
           "  until (v == 5) v++; }"
        << dark << 0 << 2000.0 << "r=3 w=12 d=5 f=6 s=20 v=5" << none << none << idle << false << QString();
    {
        // Long bodies make nqc use its long jumps (jmpl, decvjnl, chkl).
        QString body;
        // Thirty increments of a per body, repeated in two loops.
        for (int i = 0; i < 30; ++i) {
            body += QStringLiteral("a += 1; ");
        }
        // repeat(2) adds 2 * 30 and the while loop runs twice for another 2 * 30, so a = 120 and k
        // = 2.
        QTest::newRow("long jumps")
            << "int a, k; task main() { repeat(2) { " + body + "} while (k < 2) { " + body + "k++; } }"
            << dark << 0 << 4000.0 << "a=120 k=2" << none << none << idle << false << QString();
    }
    // a[2] = 7, a[3] = a[2] + 1 = 8, so x = 8, and y reads back a[1] = 5; indices come from a
    // variable and from an expression.
    QTest::newRow("arrays")
        << "int a[4]; int i, x, y; task main() { i = 2; a[1] = 5; a[i] = 7; a[i + 1] = a[i] + 1; x = a[3]; y = a[1]; }"
        << dark << 0 << 2000.0 << "x=8 y=5" << none << none << idle << false << QString();
    // Raw 500 on a light sensor reads 83 percent, below 90, so x = 1; Random(3) never exceeds 3,
    // so z = 1; Random(0) can only give 0, so output B ends at power 0 and shows Float+0; y
    // depends on timing and is not checked.
    QTest::newRow("conditions on sensors, timers, random")
        << "int x, y, z; task main() { SetSensor(SENSOR_1, SENSOR_LIGHT); if (SENSOR_1 < 90) x = 1;\n"
           "  while (FastTimer(1) < 10) y++; if (Random(3) <= 3) z = 1; Wait(Random(5)); SetPower(OUT_B, Random(0)); }"
        << QList<int>{500, 1023, 1023} << 0 << 4000.0 << "x=1 z=1" << none << none << "Float+7 Float+0 Float+7" << false
        << QString();
    // a = 1 and b = 3 show the bodies ran and neither catch branch did.
    QTest::newRow("acquire and monitor blocks run their body")
        << "int a, b; task main() { acquire(ACQUIRE_OUT_A) { a = 1; } catch { a = 2; }\n"
           "  monitor(EVENT_MASK(1)) { b = 3; } catch { b = 4; } }"
        << dark << 0 << 2000.0 << "a=1 b=3" << none << none << idle << false << QString();
    // Only case 8 runs, so b = 2; its break keeps default from overwriting it.
    QTest::newRow("switch")
        << "int a, b; task main() { a = 8; switch (a) { case 9: b = 1; break; case 8: b = 2; break; default: b = 3; } }"
        << dark << 0 << 2000.0 << "b=2" << none << none << idle << false << QString();
    // a goes 3 to 6 (b becomes 1), 6 to 12 and 12 to 24; the last two calls return early, so b
    // stays 1.
    QTest::newRow("subroutine")
        << "int a, b; sub twice() { a = a * 2; if (a > 10) return; b += 1; }\n"
           "task main() { a = 3; twice(); twice(); twice(); }"
        << dark << 0 << 2000.0 << "a=24 b=1" << none << none << idle << false << QString();
    // Wait counts in 10 ms ticks, so Wait(100) lasts 1000 ms: at 900 ms the task is still waiting,
    // with a = 1 and running true.
    QTest::newRow("wait not yet over")
        << "int a; task main() { a = 1; Wait(100); a = 2; }" << dark << 0 << 900.0 << "a=1" << none << none << idle << true << QString();
    // At 1100 ms the 1000 ms wait is over, the task has set a = 2 and ended.
    QTest::newRow("wait over")
        << "int a; task main() { a = 1; Wait(100); a = 2; }" << dark << 0 << 1100.0 << "a=2" << none << none << idle << false << QString();
    // After 550 ms of Wait(55), Timer(0) in 100 ms ticks reads 5 and FastTimer(0) in 10 ms ticks
    // reads 55; SetTimer makes Timer(1) read 20; u is the first FastTimer reading at or past 7.
    QTest::newRow("timers")
        << "int t, f, s, u; task main() { ClearTimer(0); Wait(55); t = Timer(0); f = FastTimer(0);\n"
           "  SetTimer(1, 20); s = Timer(1); ClearTimer(2); until (FastTimer(2) >= 7); u = FastTimer(2); }"
        << dark << 0 << 1000.0 << "t=5 f=55 s=20 u=7" << none << none << idle << false << QString();
    // The counter goes round in rounds of a Wait(1) and three instructions (about 20 ms), so
    // about 25 times in main's half second, then stands still.
    QTest::newRow("tasks started and stopped")
        << "int a, b, c, ok;\n"
           "task main() { start counter; start other; Wait(50); stop counter; b = a; Wait(50); c = a - b;\n"
           "  if (b >= 22 && b <= 28) ok = 1; }\n"
           "task counter() { while (true) { a++; Wait(1); } }\n"
           "task other() { }"
        << dark << 0 << 2000.0 << "c=0 ok=1" << none << none << idle << false << QString();
    // other is started twice and each start runs a++ from the top, so a = 2 and a = 100 is never
    // reached within 500 ms of a 10 s wait; main stops itself before b = 2, while other keeps
    // running.
    QTest::newRow("a task started again starts over; a task stops itself")
        << "int a, b; task main() { start other; Wait(5); start other; Wait(5); b = 1; stop main; b = 2; }\n"
           "task other() { a++; Wait(1000); a = 100; }"
        << dark << 0 << 500.0 << "a=2 b=1" << none << none << idle << true << QString();
    // StopAllTasks stops main as well, so a = 99 never runs; other had set a = 1 during main's
    // wait.
    QTest::newRow("stop all")
        << "int a; task main() { start other; Wait(10); StopAllTasks(); a = 99; }\n"
           "task other() { while (true) a = 1; }"
        << dark << 0 << 500.0 << "a=1" << none << none << idle << false << QString();
    // A is on forward at 7; B is braked, reversed and set to power 3, giving Brake-3; C floats at
    // power 1 and Toggle flips its direction, giving Float-1.
    QTest::newRow("outputs")
        << "int p; task main() { On(OUT_A); Off(OUT_B); Rev(OUT_B); p = 3; SetPower(OUT_B, p); Float(OUT_C);\n"
           "  SetPower(OUT_C, 1); Toggle(OUT_C); }"
        << dark << 0 << 2000.0 << "" << none << none << "On+7 Brake-3 Float-1" << false << QString();
    // Wait(20) lasts 200 ms: at 100 ms both A and C still run in reverse, and by 300 ms C has been
    // braked and the task has ended.
    const QString onFor = QStringLiteral("task main() { OnRev(OUT_A+OUT_C); Wait(20); Off(OUT_C); }");
    QTest::newRow("outputs on for a while") << onFor << dark << 0 << 100.0 << "" << none << none << "On-7 Float+7 On-7" << true << QString();
    QTest::newRow("outputs on for a while, then off") << onFor << dark << 0 << 300.0 << "" << none << none
                                                      << "On-7 Float+7 Brake-7" << false << QString();
    // Light raw 500 reads 83 percent; touch raw 200 is below 460, so pressed; the rotation count
    // -37 comes from hardware.turns[2] and ClearSensor brings it to 0; the mode and type values
    // are read back as numbers.
    QTest::newRow("sensors")
        << "int l, r, t, b, m, y, a, z;\n"
           "task main() { SetSensor(SENSOR_1, SENSOR_LIGHT); SetSensor(SENSOR_2, SENSOR_TOUCH);\n"
           "  SetSensor(SENSOR_3, SENSOR_ROTATION); l = SENSOR_1; r = SensorValueRaw(SENSOR_1); t = SENSOR_2;\n"
           "  b = SensorValueBool(SENSOR_1); m = SensorMode(SENSOR_1); y = SensorType(SENSOR_3); a = SENSOR_3;\n"
           "  ClearSensor(SENSOR_3); z = SENSOR_3; }"
        << QList<int>{500, 200, 1023} << -37 << 2000.0 << "l=83 r=500 t=1 b=0 m=128 y=4 a=-37 z=0" << none << none
        << idle << false << QString();
    // Raw 0 gives the top of the percent scale, 100, and raw 1023 the bottom, 0.
    QTest::newRow("light percent bounds")
        << "int hi, lo; task main() { SetSensor(SENSOR_1, SENSOR_LIGHT); hi = SENSOR_1; SetSensor(SENSOR_2, SENSOR_LIGHT);\n"
           "  lo = SENSOR_2; }"
        << QList<int>{0, 1023, 1023} << 0 << 2000.0 << "hi=100 lo=0" << none << none << idle << false << QString();
    // Raw 800 lies above the 562 release level, so the touch value is 0; in raw mode the same
    // input returns 800 itself.
    QTest::newRow("touch released, raw mode")
        << "int t, r; task main() { SetSensor(SENSOR_2, SENSOR_TOUCH); t = SENSOR_2; SetSensorMode(SENSOR_2, SENSOR_MODE_RAW);\n"
           "  r = SENSOR_2; }"
        << QList<int>{1023, 800, 1023} << 0 << 2000.0 << "t=0 r=800" << none << none << idle << false << QString();
    // The mode reads back as 42, the mode value with the slope 10 added, and raw 300 below 460
    // gives 1.
    QTest::newRow("boolean mode with slope bits")
        << "int m, v; task main() { SetSensor(SENSOR_2, SENSOR_TOUCH); SetSensorMode(SENSOR_2, SENSOR_MODE_BOOL + 10);\n"
           "  m = SensorMode(SENSOR_2); v = SENSOR_2; }"
        << QList<int>{1023, 300, 1023} << 0 << 2000.0 << "m=42 v=1" << none << none << idle << false << QString();
    // The size entry counts itself: five values plus one gives 6; raw 500 logs as 83 percent,
    // Timer(2) as 0 since nothing cleared it; each type byte follows its value one for one.
    QTest::newRow("datalog")
        << "int a, b; task main() { SetSensor(SENSOR_1, SENSOR_LIGHT); CreateDatalog(10); a = 7; AddToDatalog(a);\n"
           "  b = -3; AddToDatalog(b); AddToDatalog(SENSOR_1); AddToDatalog(Timer(2)); AddToDatalog(12); }"
        << QList<int>{500, 1023, 1023} << 0 << 2000.0 << "a=7 b=-3" << QList<int>{6, 7, -3, 83, 0, 12}
        << QList<int>{0x00, 0x01, 0x40, 0x22, 0x02} << idle << false << QString();
    // Two entries fit, so the size entry is 3 and the third and fourth AddToDatalog calls are
    // refused; a = 50 shows the task carried on.
    QTest::newRow("datalog full: the rest refused, the program goes on")
        << "int a; task main() { CreateDatalog(2); repeat(4) { a++; AddToDatalog(a); } a = 50; }" << dark << 0 << 100.0
        << "a=50" << QList<int>{3, 1, 2} << QList<int>{0, 0} << idle << false << QString();
    // The second CreateDatalog throws away the first store and its entry, so the log holds only
    // the size entry 2 and the value 2.
    QTest::newRow("datalog created anew is empty")
        << "int a; task main() { CreateDatalog(5); a = 1; AddToDatalog(a); CreateDatalog(3); a = 2; AddToDatalog(a); }"
        << dark << 0 << 2000.0 << "a=2" << QList<int>{2, 2} << QList<int>{0} << idle << false << QString();
    // 5000 entries of 3 bytes need 15000 bytes, over the 6144-byte largest store that facts
    // measures, so no store exists, not even a size entry, and the log explains why.
    QTest::newRow("datalog beyond memory refused, the program goes on")
        << "int a; task main() { CreateDatalog(5000); AddToDatalog(a); a = 1; }" << dark << 0 << 2000.0 << "a=1"
        << QList<int>{} << none << idle << false << "task 0: no memory for a datalog of 5000";
    // Only checks that these calls leave no note and do not stop the task before its final a = 1.
    QTest::newRow("sounds and display accepted")
        << "int a; task main() { PlaySound(SOUND_CLICK); PlayTone(440, 50); a = 880; PlayTone(a, 5); ClearSound();\n"
           "  MuteSound(); UnmuteSound(); SelectDisplay(DISPLAY_WATCH); SetUserDisplay(a, 0); SetWatch(1, 2);\n"
           "  SetPriority(3); a = 1; }"
        << dark << 0 << 2000.0 << "a=1" << none << none << idle << false << QString();
    // 200 draws all within 0..6; m, the count of sixes, is not checked.
    QTest::newRow("random within its bound")
        << "int a, m, bad; task main() { repeat(200) { a = Random(6); if (a < 0 || a > 6) bad++; if (a == 6) m++; } }"
        << dark << 0 << 10000.0 << "bad=0" << none << none << idle << false << QString();

    // What a real firmware runs that an earlier rig stopped on.
    {
        // Bodies of 130..250 bytes: nqc's short check (chk) with an offset above 127, which
        // is unsigned: it jumps forward over the body.
        const QString body = QStringLiteral("a++; ").repeated(26);  // 130 bytes
        // The first b == 0 body and the 245-byte one are jumped over, so a gets 26 from the taken
        // body and 2 * 26 from the loop, 78; c = 1 shows the longer jump lands where it should.
        const QString longer = QStringLiteral("a++; ").repeated(49); // 245 bytes
        QTest::newRow("short check over a body of 130 and 245 bytes")
            << "int a, b, c, k; task main() { b = 1; if (b == 0) { " + body + "} if (b == 1) { " + body + "}\n"
               "  if (b == 0) { " + longer + "} c = 1; while (k < 2) { " + body + "k++; } }"
            << dark << 0 << 8000.0 << "a=78 c=1 k=2" << none << none << idle << false << QString();
    }
    // abs of -32768 stops at 32767, while negation wraps back to -32768 in 16 bits.
    QTest::newRow("abs of -32768 is 32767")
        << "int a, b, c; task main() { a = -32767; a -= 1; b = abs(a); c = -a; }" << dark << 0 << 2000.0
        << "a=-32768 b=32767 c=-32768" << none << none << idle << false << QString();
    // Counter 0 reaches 2, counter 1 goes to -1; after clearing counter 0, c2 = 0 + 1 from counter
    // 2.
    QTest::newRow("counters")
        << "int c0, c1, c2; task main() { IncCounter(0); IncCounter(0); IncCounter(2); DecCounter(1);\n"
           "  c0 = Counter(0); c1 = Counter(1); ClearCounter(0); c2 = Counter(0) + Counter(2); }"
        << dark << 0 << 2000.0 << "c0=2 c1=-1 c2=1" << none << none << idle << false << QString();
    // bl is the fake battery's 9000; fv and os are the numbers the firmware reports for its
    // version and for output A on at power 3; Off then leaves A braked at power 3.
    QTest::newRow("battery, firmware version, output status")
        << "int bl, fv, os; task main() { bl = BatteryLevel(); fv = FirmwareVersion(); SetPower(OUT_A, 3); On(OUT_A);\n"
           "  os = OutputStatus(0); Off(OUT_A); }"
        << dark << 0 << 2000.0 << "bl=9000 fv=328 os=139" << none << none << "Brake+3 Float+7 Float+7" << false << QString();
    // The input reads 83 percent: above the upper limit 60 the state reads 2, below the lower
    // limit 88 it reads 0, and an event never set or cleared reads 3.
    QTest::newRow("events set, their state, cleared")
        << "int hi, lo, up, none, cleared; task main() { SetSensor(SENSOR_1, SENSOR_LIGHT);\n"
           "  SetEvent(1, SENSOR_1, EVENT_TYPE_HIGH); SetUpperLimit(1, 60); SetLowerLimit(1, 40); hi = EventState(1);\n"
           "  SetUpperLimit(1, 95); SetLowerLimit(1, 88); lo = EventState(1); up = UpperLimit(1); none = EventState(2);\n"
           "  ClearAllEvents(); cleared = EventState(1); }"
        << QList<int>{500, 1023, 1023} << 0 << 2000.0 << "hi=2 lo=0 up=95 none=3 cleared=3" << none << none << idle << false
        << QString();
    // Program() is 0 for slot 0, so p = 10; SelectProgram stops every task at once, so a stays 0.
    QTest::newRow("SelectProgram stops every task")
        << "int p, a; task main() { p = Program() + 10; SelectProgram(2); a = 1; }" << dark << 0 << 2000.0 << "p=10 a=0"
        << none << none << idle << false << QString();
    // x reads back 0x55, which is 85, and the message buffer returns the 3 just set.
    QTest::newRow("serial output and the message buffer")
        << "int x, m; task main() { SetSerialData(0, 0x55); SetSerialComm(1); SetSerialPacket(2); SendSerial(0, 1);\n"
           "  x = SerialData(0); SetMessage(3); m = Message(); }"
        << dark << 0 << 2000.0 << "x=85 m=3" << none << none << idle << false << QString();
    QTest::newRow("sleep time set")
        << "int a; task main() { SetSleepTime(5); a = 1; }" << dark << 0 << 2000.0 << "a=1" << none << none << idle << false
        << QString();
    // (1023 - 711) * 25 / 156 = 7800 / 156 = 50 percent; raw mode returns the reading 711 itself.
    QTest::newRow("light sensor in raw mode")
        << "int p, r; task main() { SetSensor(SENSOR_1, SENSOR_LIGHT); p = SENSOR_1; SetSensorMode(SENSOR_1, SENSOR_MODE_RAW);\n"
           "  r = SENSOR_1; }"
        << QList<int>{711, 1023, 1023} << 0 << 2000.0 << "p=50 r=711" << none << none << idle << false << QString();
    // The touch sensor starts released, and raw 500 between the two levels does not change that,
    // so a = 0.
    QTest::newRow("touch hysteresis: between 460 and 562 it keeps its state")
        << "int a; task main() { SetSensor(SENSOR_2, SENSOR_TOUCH); a = SENSOR_2; }" << QList<int>{1023, 500, 1023} << 0
        << 2000.0 << "a=0" << none << none << idle << false << QString();
    // Not modeled: the task stops, and the log names the opcode or source and where.
    QTest::newRow("an event raised by the program is not modeled")
        << "int a, b; task main() { a = 1; Event(EVENT_MASK(2)); b = 1; }" << dark << 0 << 2000.0 << "a=1 b=0" << none
        << none << idle << false << "opcode 0x03 (Event) not modeled: stopped task 0 at pc 11";
    // The task stops at the unmodeled instruction, so b stays 0 and nothing is left running.
    QTest::newRow("an event's calibration is not modeled")
        << "int a, b; task main() { a = 1; CalibrateEvent(1, 2, 3, 4); b = 1; }" << dark << 0 << 2000.0 << "a=1 b=0" << none
        << none << idle << false << "opcode 0x04 (CalibrateEvent) not modeled: stopped task 0 at pc 11";
    // Reading this source stops the task too, before anything is stored in b.
    QTest::newRow("a source not modeled")
        << "int a, b; task main() { a = 1; b = GlobalOutputStatus(0); }" << dark << 0 << 2000.0 << "a=1 b=0" << none
        << none << idle << false << "source 17 argument 0 not readable: stopped task 0 at pc 11";
    // a keeps 1 because the task stops before a = 2.
    QTest::newRow("a setting not modeled")
        << "int a; task main() { a = 1; SetClickCounter(20, 3); a = 2; }" << dark << 0 << 2000.0 << "a=1" << none << none
        << idle << false << "set of source 27 argument 20 not modeled: stopped task 0 at pc 11";
}

// Compiles the row's program, parses it, loads it into slot 0, starts task 0 at time 0 and
// advances to the row's run length, then compares variables, datalog, outputs, running state, the
// next due time and the log.
void TestFirmware::programs()
{
    QFETCH(QString, source);
    QFETCH(QList<int>, raw);
    QFETCH(int, rotation);
    QFETCH(double, ms);
    QFETCH(QString, vars);
    QFETCH(QList<int>, datalog);
    QFETCH(QList<int>, types);
    QFETCH(QString, outputs);
    QFETCH(bool, running);
    QFETCH(QString, note);

    QString error;
    const std::vector<std::uint8_t> bytes = compile(source, &error);
    QVERIFY2(!bytes.empty(), qPrintable(error));
    std::string why;
    const ProgramImage image = ProgramImage::parse(bytes, &why);
    QVERIFY2(why.empty(), why.c_str());

    FakeHardware hardware;
    // The raw column must hold three readings, one per input.
    for (int i = 0; i < 3; ++i) {
        hardware.raw[static_cast<std::size_t>(i)] = raw[i];
    }
    // The rotation column feeds the third input, port 2.
    hardware.turns[2] = rotation;
    Firmware firmware(&hardware);
    QMap<QString, int> names;
    QVERIFY(load(firmware, image, &names));
    QVERIFY(firmware.startTask(0, 0.0));
    // advance takes the absolute clock time to run up to; every row starts from 0, so ms is also
    // the run's length.
    firmware.advance(ms);

    // Only the variables named in the row are checked; SkipEmptyParts lets an empty vars string
    // check none, and a name nqc did not record fails the test.
    for (const QString &pair : vars.split(u' ', Qt::SkipEmptyParts)) {
        const QString name = pair.section(u'=', 0, 0);
        QVERIFY2(names.contains(name), qPrintable(name));
        // Comparing the text name=value against the pair shows both values when they differ.
        QCOMPARE(QStringLiteral("%1=%2").arg(name).arg(firmware.variable(names.value(name))), pair);
    }
    const std::vector<std::int16_t> log = firmware.datalog();
    // The whole datalog is compared; an empty expected list means the program made no store at
    // all.
    QCOMPARE(QList<int>(log.begin(), log.end()), datalog);
    if (!datalog.isEmpty()) {
        const std::vector<std::uint8_t> kinds = firmware.datalogTypes();
        // The size entry's type byte is always expected to be 0xFF; the types column holds only
        // the bytes after it.
        QCOMPARE(kinds.front(), std::uint8_t{0xFF});
        QCOMPARE(QList<int>(kinds.begin() + 1, kinds.end()), types);
    }
    QCOMPARE(describe(firmware.outputs()), outputs);
    // Idle rows may never have reached setOutputs, so hardware.last is compared only when the
    // program changed an output.
    if (outputs != QStringLiteral("Float+7 Float+7 Float+7")) {
        QCOMPARE(describe(hardware.last), outputs);
    }
    QCOMPARE(firmware.running(), running);
    // A finished program that leaves a motor on still has a battery check due within the next
    // second; with nothing on and no task, nothing is ever due.
    if (!running && outputs.contains(QStringLiteral("On"))) {
        // A motor left on: the battery is watched.
        QVERIFY2(firmware.nextDueMs() > ms && firmware.nextDueMs() <= ms + 1000.0, qPrintable(QString::number(firmware.nextDueMs())));
    } else if (!running) {
        QCOMPARE(firmware.nextDueMs(), Firmware::Never);
    }
    const QString notes = joined(firmware.log());
    // An empty note demands an empty log; otherwise the note must appear somewhere in the joined
    // log.
    QVERIFY2(note.isEmpty() ? notes.isEmpty() : notes.contains(note), qPrintable(notes));
}

// Hand-written bytecode run directly from task slot 0, optionally with subroutine 0, to see how
// each fault is reported.
void TestFirmware::malformedCode_data()
{
    QTest::addColumn<QByteArray>("code");   // task 0, hex
    QTest::addColumn<QByteArray>("sub");    // subroutine 0, hex; empty: none
    QTest::addColumn<QString>("note");      // what the log says
    QTest::addColumn<int>("var0");          // variable 0 afterwards

    // setv var[0], 7 first so that it is clear the task ran up to the fault.
    QTest::newRow("unknown opcode") << QByteArray("1400020700 ff 1400020900") << QByteArray()
                                    << "unknown opcode 0xFF: stopped task 0 at pc 5" << 7;
    // The cut instruction starts at pc 5, after the five bytes of the first one, and only three of
    // its bytes remain.
    QTest::newRow("truncated instruction") << QByteArray("1400020700 140002") << QByteArray()
                                           << "instruction 0x14 cut off by the code's end: stopped task 0 at pc 5" << 7;
    // The sizes in the notes are the code's byte counts: 5 + 2 + 5 = 12 here, 5 + 2 = 7 in the
    // next row.
    QTest::newRow("jump past the end") << QByteArray("1400020700 2740 1400020900") << QByteArray()
                                       << "jump to 70 outside the code (12 bytes): stopped task 0 at pc 5" << 7;
    QTest::newRow("jump before the start") << QByteArray("1400020700 27ff") << QByteArray()
                                           << "jump to -121 outside the code (7 bytes): stopped task 0 at pc 5" << 7;
    // 5 + 3 = 8 bytes of code; this row and the next match the note without the pc.
    QTest::newRow("long jump past the end") << QByteArray("1400020700 720001") << QByteArray()
                                            << "jump to 134 outside the code (8 bytes)" << 7;
    QTest::newRow("check jumps past the end") << QByteArray("1400020700 85c20007000070") << QByteArray()
                                              << "jump to 123 outside the code (12 bytes)" << 7;
    QTest::newRow("no such variable") << QByteArray("1400020700 1430020100") << QByteArray()
                                      << "no variable 48: stopped task 0 at pc 5" << 7;
    QTest::newRow("unknown source") << QByteArray("1400020700 1400630100") << QByteArray()
                                    << "source 99 argument 1 not readable: stopped task 0 at pc 5" << 7;
    // Not a fault: the firmware does nothing and the task goes on.
    QTest::newRow("no such subroutine") << QByteArray("1400020700 1703 1400020900") << QByteArray()
                                        << "task 0: call of subroutine 3, which does not exist, at pc 5: nothing done" << 9;
    // Subroutine 0 calls itself at its pc 0; the task's var0 = 7 ran and its var0 = 9 did not.
    QTest::newRow("subroutine calls a subroutine") << QByteArray("1400020700 1700 1400020900") << QByteArray("1700")
                                                   << "subroutine called from a subroutine: stopped task 0 (subroutine 0) at pc 0"
                                                   << 7;
    // The task first calls subroutine 0, which sets var0 = 7 and then hits the unknown byte at its
    // pc 5; the pc is counted within the subroutine.
    QTest::newRow("fault inside a subroutine") << QByteArray("1700 1400020900") << QByteArray("1400020700 ee")
                                               << "unknown opcode 0xEE: stopped task 0 (subroutine 0) at pc 5" << 7;
    QTest::newRow("no such sensor") << QByteArray("1400020700 320503") << QByteArray()
                                    << "no sensor 5: stopped task 0 at pc 5" << 7;
}

// Runs the faulty code for a second, checks the fault stopped everything and was noted, then
// starts the same task again to show the firmware still works.
void TestFirmware::malformedCode()
{
    QFETCH(QByteArray, code);
    QFETCH(QByteArray, sub);
    QFETCH(QString, note);
    QFETCH(int, var0);

    FakeHardware hardware;
    Firmware firmware(&hardware);
    // replace edits the fetched copy in place, removing the spaces before decoding.
    QVERIFY(firmware.setTask(0, 0, bytes(code.replace(' ', "").constData())));
    if (!sub.isEmpty()) {
        QVERIFY(firmware.setSubroutine(0, 0, bytes(sub.constData())));
    }
    QVERIFY(firmware.startTask(0, 0.0));
    // One second is far more than any row needs to reach its fault.
    firmware.advance(1000.0);
    QVERIFY(!firmware.running());
    QCOMPARE(firmware.variable(0), var0);
    // After the fault nothing is left due, so nothing keeps waking the firmware.
    QCOMPARE(firmware.nextDueMs(), Firmware::Never);
    const QString notes = joined(firmware.log());
    QVERIFY2(notes.contains(note), qPrintable(notes));

    // The firmware itself goes on: the same task runs again from its start when asked.
    firmware.setVariable(0, 0);
    QVERIFY(firmware.startTask(0, 2000.0));
    firmware.advance(3000.0);
    QCOMPARE(firmware.variable(0), var0);
}

// Bytecode of random bytes, some of it in the shapes of real instructions: whatever it does,
// it ends within the clock's bounds, every fault noted, never outside memory (the sanitized
// build checks).
void TestFirmware::randomCodeIsSafe()
{
    // A fixed seed makes every run draw the same bytes, so a failure repeats; next steps a linear
    // congruential generator, drops its low 8 bits and reduces the rest to 0..range-1.
    std::uint32_t seed = 12345;
    const auto next = [&seed](std::uint32_t range) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % range;
    };
    // About a third of the bytes are drawn from this list, so the random code often starts real
    // instructions instead of being mostly unknown opcodes.
    const std::vector<std::uint8_t> opcodes{0x14, 0x24, 0x34, 0x44, 0x54, 0x74, 0x85, 0x95, 0x27, 0x72, 0xF2, 0xF3,
                                            0x43, 0x71, 0x81, 0x17, 0x21, 0xE1, 0x13, 0x32, 0x42, 0x52, 0x62, 0x05,
                                            0x91, 0xF6, 0x82, 0x37, 0x92, 0x97, 0xA7, 0xB7, 0x93, 0x06, 0xB1, 0xC2,
                                            0xF7, 0x60};
    // One hardware serves all rounds, so its recorded reads and calls accumulate; only the
    // firmware is made anew.
    FakeHardware hardware;
    for (int round = 0; round < 3000; ++round) {
        // A fresh firmware each round with 2000 bytes of memory, so faults and stores never carry
        // over between rounds.
        Firmware firmware(&hardware, 2000);
        for (int part = 0; part < 4; ++part) {
            // 0 to 39 bytes each: parts 0 and 1 become tasks 0 and 1, parts 2 and 3 subroutines 0
            // and 1; empty code is possible.
            std::vector<std::uint8_t> code(next(40));
            for (std::size_t i = 0; i < code.size(); ++i) {
                code[i] = static_cast<std::uint8_t>(next(3) == 0 ? opcodes[next(static_cast<std::uint32_t>(opcodes.size()))]
                                                                  : next(256));
            }
            if (part < 2) {
                // The result is ignored, since refused code is as acceptable an outcome as loaded
                // code.
                firmware.setTask(0, part, code);
            } else {
                firmware.setSubroutine(0, part - 2, code);
            }
        }
        firmware.startTask(0, 0.0);
        firmware.startTask(1, 0.0);
        firmware.advance(2000.0);
        // Whatever remains due lies at or near the 2000 ms target, so the advance worked through
        // the whole span.
        QVERIFY(firmware.nextDueMs() > 1999.0);
        // The log stays bounded even if every round's code faults or loops.
        QVERIFY(firmware.log().size() <= 300);
        // The store can never hold more entries than the 2000 bytes of memory.
        QVERIFY(firmware.datalog().size() <= 2000);
    }
}

// Hand-assembled bytecode for what nqc does not emit for RCX 2.0 (the return opcode, the first
// RCX's loop counters, Set of a counter) and for offsets nqc's listing misprints.
void TestFirmware::bytecode_data()
{
    // Each row runs task 0 for 10 s and then checks variables 0 and 1 and the log.
    QTest::addColumn<QByteArray>("code"); // task 0, hex
    QTest::addColumn<QByteArray>("sub");  // subroutine 0, hex; empty: none
    QTest::addColumn<int>("var0");
    QTest::addColumn<int>("var1");
    QTest::addColumn<QString>("note"); // in the log; empty: the log is empty

    // The subroutine sets var0 = 7 and returns before var0 = 9; the task then goes on to set var1
    // = 1.
    QTest::newRow("return in the middle of a subroutine") << QByteArray("1700 1401020100") << QByteArray("1400020700 f6 1400020900")
                                                          << 7 << 1 << QString();
    // var1 stays 0, since the return ends the task before its second instruction.
    QTest::newRow("return in a task's own code ends it") << QByteArray("1400020700 f6 1401020900") << QByteArray() << 7 << 0
                                                         << QString();
    // The missing subroutine is skipped with a note and the task still sets var0 = 7.
    QTest::newRow("call of a subroutine number beyond 7 goes on")
        << QByteArray("1709 1400020700") << QByteArray() << 7 << 0
        << "task 0: call of subroutine 9, which does not exist, at pc 0: nothing done";
    // loops const; loopc to the end; var0 += 1; jmp back to loopc.
    QTest::newRow("loop counter of 200: the count byte is unsigned") << QByteArray("8202c8 3708 2400020100 2788") << QByteArray()
                                                                   << 200 << 0 << QString();
    // With a count of 0 the body never runs, so var0 stays 0.
    QTest::newRow("loop counter of 0 runs no round") << QByteArray("820200 3708 2400020100 2788") << QByteArray() << 0 << 0
                                                     << QString();
    // var1 = 3 is set first and the loop takes its count from it, so var0 is also 3.
    QTest::newRow("loop counter from a variable") << QByteArray("1401020300 820001 3708 2400020100 2788") << QByteArray() << 3
                                                  << 3 << QString();
    // The outer loop runs 3 times and the inner twice per round: var0 = 3 * 2 = 6, var1 = 3.
    QTest::newRow("nested loop counters") << QByteArray("820203 3714 820202 3708 2400020100 2788 2401020100 2794") << QByteArray()
                                          << 6 << 3 << QString();
    // The long loop check runs the same two rounds as the short form.
    QTest::newRow("long loop check") << QByteArray("820202 920900 2400020100 2789") << QByteArray() << 2 << 0 << QString();
    QTest::newRow("loop check with no counter set") << QByteArray("1400020700 3702 1400020900") << QByteArray() << 7 << 0
                                                    << "loop counter checked with none set: stopped task 0 at pc 5";
    // var0 receives the value the counter was set to.
    QTest::newRow("a counter set and read") << QByteArray("0515010205ff 1400150100") << QByteArray() << -251 << 0 << QString();
    QTest::newRow("a counter that does not exist") << QByteArray("1400020700 9703") << QByteArray() << 7 << 0
                                                   << "no counter 3: stopped task 0 at pc 5";
    // chk 0 == 0 jumps 201 bytes forward over forty `var1 = 9`.
    QTest::newRow("short check jumps 201 bytes forward")
        << QByteArray("85c202000000c9") + QByteArray("1401020900").repeated(40) + "1400020700" << QByteArray() << 7 << 0 << QString();
    // The offset is a single byte, so 255 is the furthest a forward jump can reach; var1 stays 0,
    // as nothing jumped over ran.
    QTest::newRow("short check jumps 255 bytes forward, the most it can")
        << QByteArray("85c202000000ff") + QByteArray("1401020900").repeated(50) + "2700 2700 1400020700" << QByteArray() << 7 << 0
        << QString();
}

// Same setup as malformedCode, but the hex of both code and subroutine has its spaces removed and
// the run lasts 10 s.
void TestFirmware::bytecode()
{
    QFETCH(QByteArray, code);
    QFETCH(QByteArray, sub);
    QFETCH(int, var0);
    QFETCH(int, var1);
    QFETCH(QString, note);

    FakeHardware hardware;
    Firmware firmware(&hardware);
    QVERIFY(firmware.setTask(0, 0, bytes(code.replace(' ', "").constData())));
    if (!sub.isEmpty()) {
        QVERIFY(firmware.setSubroutine(0, 0, bytes(sub.replace(' ', "").constData())));
    }
    QVERIFY(firmware.startTask(0, 0.0));
    firmware.advance(10000.0);
    QVERIFY(!firmware.running());
    QCOMPARE(firmware.variable(0), var0);
    QCOMPARE(firmware.variable(1), var1);
    const QString notes = joined(firmware.log());
    QVERIFY2(note.isEmpty() ? notes.isEmpty() : notes.contains(note), qPrintable(notes));
}

// nqc's first-RCX target builds repeat() from loop counters, which the 2.0 firmware still runs.
void TestFirmware::firstRcxLoopCounters()
{
    // -TRCX builds for the first RCX, whose repeat() uses loop counters instead of variables.
    QString error;
    const std::vector<std::uint8_t> image = compile(
        "int a, b, c, d;\n"
        "task main() { repeat(200) a++; repeat(3) { repeat(2) b++; } repeat(255) c++;\n"
        "  repeat(2) { " + QStringLiteral("d++; ").repeated(51) + "} }",
        &error, QStringLiteral("-TRCX"));
    QVERIFY2(!image.empty(), qPrintable(error));
    std::string why;
    const ProgramImage parsed = ProgramImage::parse(image, &why);
    QVERIFY2(why.empty(), why.c_str());
    // The program has one task and no subroutine, so the first chunk is main's code.
    const std::vector<std::uint8_t> &code = parsed.chunks.front().code;
    // True when seq occurs as a contiguous run anywhere in main's bytecode.
    const auto has = [&code](std::vector<std::uint8_t> seq) { return std::search(code.begin(), code.end(), seq.begin(), seq.end()) != code.end(); };
    QVERIFY(has({0x82, 0x02, 0xC8})); // loops 200
    QVERIFY(has({0x92}));             // loopcl
    FakeHardware hardware;
    Firmware firmware(&hardware);
    QMap<QString, int> names;
    QVERIFY(load(firmware, parsed, &names));
    QVERIFY(firmware.startTask(0, 0.0));
    firmware.advance(30000.0);
    QVERIFY(!firmware.running());
    QStringList got;
    for (const char *name : {"a", "b", "c", "d"}) {
        got << QStringLiteral("%1=%2").arg(QLatin1String(name)).arg(firmware.variable(names.value(QLatin1String(name))));
    }
    // a = 200; b = 3 rounds of 2 = 6; c = 255; d = 2 rounds of 51 = 102; a body of 51 increments
    // is what makes nqc use the long loop check found above.
    QCOMPARE(got.join(u' '), QStringLiteral("a=200 b=6 c=255 d=102"));
    QVERIFY2(joined(firmware.log()).isEmpty(), qPrintable(joined(firmware.log())));
}

// The firmware measured from outside, figure by figure, against the RCX's hardware notes.
void TestFirmware::facts_data()
{
    // Each row names a figure, the value the RCX documents for it and the allowed difference;
    // facts() picks its measurement by matching the start of the row's text, and a text it does
    // not know leaves -1 and fails.
    QTest::addColumn<QString>("fact");
    QTest::addColumn<double>("expected");
    QTest::addColumn<double>("tolerance");

    QTest::newRow("instruction") << "ms an instruction" << 3.2 << 0.01;
    QTest::newRow("sample") << "ms between sensor samples" << 3.0 << 0.0;
    QTest::newRow("sleep") << "minutes to sleep" << 15.0 << 0.01;
    QTest::newRow("sleep set") << "minutes to sleep after SetSleepTime(2), a program running" << 2.0 << 0.01;
    QTest::newRow("sleep never") << "minutes to sleep after SetSleepTime(0), 0: awake after 3 hours" << 0.0 << 0.0;
    QTest::newRow("cut-off") << "lowest mV without the cut-off" << 6700.0 << 0.0;
    QTest::newRow("off at once") << "lowest mV that stays on" << 6300.0 << 0.0;
    QTest::newRow("cut-off to off") << "seconds from the cut-off to off" << 60.0 << 1.0;
    QTest::newRow("memory") << "bytes of the largest store" << 6144.0 << 0.0;
    QTest::newRow("entry") << "bytes a store entry" << 3.0 << 0.0;
    QTest::newRow("refused") << "entries left after a store that does not fit" << 0.0 << 0.0;
    QTest::newRow("limit") << "entries of a program's store of 1000 under a limit of 50" << 50.0 << 0.0;
    QTest::newRow("request") << "instructions a request of 32 ms holds back" << 10.0 << 2.0;
}

namespace {

// A task that turns motor A on and then waits for ever.
const char *const motorOnForever = "2181 2781";

// Off-time in minutes of a firmware running `code` (none: idle), 0 if still on after 3 hours.
double minutesToSleep(const char *code)
{
    // Advances in steps of one second for up to 3 hours and returns the first second found powered
    // off, in minutes; its resolution is therefore one second.
    FakeHardware hardware;
    Firmware firmware(&hardware);
    if (code) {
        firmware.setTask(0, 0, bytes(code));
        firmware.startTask(0, 0.0);
    }
    // 3 * 3.6e6 ms is three hours, 10801 calls to advance.
    for (double t = 0.0; t <= 3 * 3.6e6; t += 1000.0) {
        firmware.advance(t);
        if (!firmware.poweredOn()) {
            return t / 60000.0;
        }
    }
    // 0 stands for still on, the value the sleep-never row expects.
    return 0.0;
}

// A battery at `mv` with motor A on: after the battery's first checks, cut off? on?
std::pair<bool, bool> batteryAt(int mv)
{
    // A motor turned on keeps the battery watched; 3 s of running covers its first checks, and any
    // setPowered(false) counts as a cut-off.
    FakeHardware hardware;
    hardware.battery = mv;
    Firmware firmware(&hardware);
    firmware.setTask(0, 0, bytes("21812781"));
    firmware.startTask(0, 0.0);
    firmware.advance(3000.0);
    const bool cut = std::any_of(hardware.powered.begin(), hardware.powered.end(), [](const auto &p) { return !p.first; });
    return {cut, firmware.poweredOn()};
}

// The lowest level in [lo, hi] for which `holds` is true (false at lo, true at hi).
int lowest(int lo, int hi, const std::function<bool(int)> &holds)
{
    // Binary search with holds(lo) false and holds(hi) true at every step; it assumes holds
    // changes only once over the range, and for 5000..9000 it settles after about 12 probes.
    while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        (holds(mid) ? hi : lo) = mid;
    }
    return hi;
}

} // namespace

// Runs the measurement the row names, then compares it with the expected figure within the
// tolerance.
void TestFirmware::facts()
{
    QFETCH(QString, fact);
    QFETCH(double, expected);
    QFETCH(double, tolerance);

    double measured = -1.0;
    if (fact.startsWith(QLatin1String("ms an instruction"))) {
        FakeHardware hardware;
        Firmware firmware(&hardware);
        // Each round is two instructions, so 10000 ms / (2 * rounds) is the time per instruction:
        // 3.2 ms gives about 1562 rounds.
        firmware.setTask(0, 0, bytes("2400020100 2786")); // var0 += 1, jump back: two a round
        firmware.startTask(0, 0.0);
        firmware.advance(10000.0);
        measured = 10000.0 / (2.0 * firmware.variable(0));
    } else if (fact.startsWith(QLatin1String("ms between"))) {
        // A fast firmware polls input 1 thousands of times; the hardware is asked once a sample.
        FakeHardware hardware;
        // Counting reads give each sample a distinct value, and the always-changing hardware keeps
        // the polling loop from parking.
        hardware.countingInput1 = true;
        hardware.alwaysChanging = true;
        Firmware firmware(&hardware);
        // At 0.01 ms per instruction the loop runs far more often than samples are taken, so reads
        // can only come at sample times.
        firmware.setInstructionMs(0.01);
        firmware.setTask(0, 0, bytes("1400 0c 0000 2786")); // var0 = raw of input 1, jump back
        firmware.startTask(0, 0.0);
        firmware.advance(300.0);
        QVERIFY(hardware.readTimes.size() > 50);
        double least = Firmware::Never;
        for (std::size_t i = 1; i < hardware.readTimes.size(); ++i) {
            least = std::min(least, hardware.readTimes[i] - hardware.readTimes[i - 1]);
            // Every read must fall on a multiple of 3 ms, with the smallest gap taken as the
            // interval.
            QCOMPARE(std::fmod(hardware.readTimes[i], 3.0), 0.0);
        }
        // The counter returns the read's index, so var0 holding the last index shows the task saw
        // the newest sample.
        QCOMPARE(firmware.variable(0), static_cast<int>(hardware.readTimes.size()) - 1); // the last sample
        measured = least;
    } else if (fact == QLatin1String("minutes to sleep")) {
        measured = minutesToSleep(nullptr);
    } else if (fact.startsWith(QLatin1String("minutes to sleep after SetSleepTime(2)"))) {
        measured = minutesToSleep("b102 2400020100 2786"); // and computes all the while
    } else if (fact.startsWith(QLatin1String("minutes to sleep after SetSleepTime(0)"))) {
        measured = minutesToSleep("b100 2781");
    } else if (fact.startsWith(QLatin1String("lowest mV without"))) {
        // The lowest battery level with no cut-off at all, expected at 6700 mV.
        measured = lowest(5000, 9000, [](int mv) { return !batteryAt(mv).first; });
    } else if (fact.startsWith(QLatin1String("lowest mV that stays on"))) {
        // The lowest level at which the RCX is still on after 3 s, expected at 6300 mV.
        measured = lowest(5000, 9000, [](int mv) { return batteryAt(mv).second; });
    } else if (fact.startsWith(QLatin1String("seconds from the cut-off"))) {
        FakeHardware hardware;
        // 6500 mV lies between the two levels: the cut-off comes, yet the RCX does not go off at
        // once.
        hardware.battery = 6500;
        Firmware firmware(&hardware);
        firmware.setTask(0, 0, bytes(motorOnForever));
        firmware.startTask(0, 0.0);
        double t = 0.0;
        // 100 ms steps up to an hour, so a firmware that never powers off cannot loop for ever.
        while (firmware.poweredOn() && t < 3.6e6) {
            t += 100.0;
            firmware.advance(t);
        }
        QVERIFY(!hardware.powered.empty());
        QCOMPARE(hardware.powered.front().first, false);
        // The first setPowered call must be the cut-off's false; the time from it to the first
        // step found off is about 60 s.
        measured = (t - hardware.powered.front().second) / 1000.0;
    } else if (fact.startsWith(QLatin1String("bytes of the largest"))) {
        // No hardware is needed to size stores; lowest finds the first count refused, so one less
        // is the largest accepted.
        Firmware firmware(nullptr);
        const int largest = lowest(0, 100000, [&firmware](int n) { return !firmware.createDatalog(n); }) - 1;
        // 2047 entries plus the size entry, 3 bytes each, give 6144.
        measured = (largest + 1) * 3.0; // its size entry too
    } else if (fact.startsWith(QLatin1String("bytes a store entry"))) {
        Firmware firmware(nullptr);
        // Replacing a store of 10 with one of 11 frees and takes memory in turn, so the difference
        // in free memory is one entry.
        QVERIFY(firmware.createDatalog(10));
        const double ten = static_cast<double>(firmware.freeMemory());
        QVERIFY(firmware.createDatalog(11));
        measured = ten - static_cast<double>(firmware.freeMemory());
    } else if (fact.startsWith(QLatin1String("entries left"))) {
        Firmware firmware(nullptr);
        QVERIFY(firmware.createDatalog(100));
        // The refused store of 5000 also takes away the earlier store of 100, leaving a capacity
        // of 0.
        QVERIFY(!firmware.createDatalog(5000));
        QVERIFY(firmware.datalog().empty()); // no store: not even its size entry
        measured = firmware.datalogCapacity();
    } else if (fact.startsWith(QLatin1String("instructions a request"))) {
        // The same loop with and without the firmware's own work in the middle of its run.
        auto counted = [](bool request) {
            FakeHardware hardware;
            Firmware firmware(&hardware);
            firmware.setTask(0, 0, bytes("2400020100 2786"));
            firmware.startTask(0, 0.0);
            firmware.advance(5000.0);
            if (request) {
                firmware.spend(5000.0, 32.0);
            }
            firmware.advance(10000.0);
            return firmware.variable(0);
        };
        measured = 2.0 * (counted(false) - counted(true)); // two instructions a round
    } else if (fact.startsWith(QLatin1String("entries of a program's store"))) {
        Firmware firmware(nullptr);
        // The rig's limit caps the program's store of 1000 entries at 50.
        firmware.setDatalogLimit(50);
        firmware.setTask(0, 0, bytes("52e803")); // CreateDatalog(1000)
        firmware.startTask(0, 0.0);
        firmware.advance(100.0);
        measured = firmware.datalogCapacity();
    }
    // Prints the fact, the measured and expected values when outside the tolerance.
    QVERIFY2(std::abs(measured - expected) <= tolerance,
             qPrintable(QStringLiteral("%1: measured %2, the RCX's %3").arg(fact).arg(measured).arg(expected)));
}

// The light sensor in percent as the standard firmware computes it (raw below 391: 100,
// else (1023 - raw) * 25 / 156), not another firmware's 146 - raw / 7.
void TestFirmware::lightPercent_data()
{
    // Each row gives a raw reading and the percent a light sensor must report for it.
    QTest::addColumn<int>("raw");
    QTest::addColumn<int>("percent");
    QTest::newRow("brightest") << 0 << 100;
    QTest::newRow("just below 391") << 390 << 100;
    // (1023 - 391) * 25 / 156 = 15800 / 156 = 101 with integer division; at 399 it gives 15600 /
    // 156 = 100.
    QTest::newRow("391: the formula's own 101") << 391 << 101;
    QTest::newRow("399: 100 again") << 399 << 100;
    QTest::newRow("500") << 500 << 83;
    QTest::newRow("white paper") << 711 << 50;
    // (1023 - 817) * 25 / 156 = 5150 / 156 = 33; at 1022 it is 25 / 156 = 0.
    QTest::newRow("black paper") << 817 << 33;
    QTest::newRow("almost dark") << 1022 << 0;
    QTest::newRow("dark") << 1023 << 0;
}

void TestFirmware::lightPercent()
{
    QFETCH(int, raw);
    QFETCH(int, percent);
    FakeHardware hardware;
    hardware.raw[0] = raw;
    Firmware firmware(&hardware);
    firmware.setTask(0, 0, bytes("320003 420080")); // input 1: a light sensor, in percent
    firmware.startTask(0, 0.0);
    firmware.advance(100.0);
    // Read through the PC's Get at 200 ms, after the task configured input 1; a refused read turns
    // into -1 and fails.
    QCOMPARE(firmware.value(9, 0, 200.0).value_or(-1), percent);
}

// The RCX's power as the rig and its hardware meet it: off runs nothing and keeps the memory;
// the button turns it on with every task stopped; the hardware hears each change.
void TestFirmware::power()
{
    // Runs one firmware through power off, power on by button, sleep, a program's power-off,
    // resets and weak batteries, then checks two fresh firmwares.
    FakeHardware hardware;
    Firmware firmware(&hardware);
    QVERIFY(firmware.poweredOn());
    QVERIFY(firmware.setTask(0, 0, bytes("2400020100 2786")));
    QVERIFY(firmware.createDatalog(5));
    QVERIFY(firmware.startTask(0, 0.0));
    // advance takes absolute time, so this runs the counting loop for its first second.
    firmware.advance(1000.0);
    const int counted = firmware.variable(0);
    QVERIFY(counted > 0);

    // Off at 1000 ms: tasks stop, nothing is due and the hardware hears false.
    firmware.powerOff(1000.0);
    QVERIFY(!firmware.poweredOn());
    QVERIFY(!firmware.running());
    QCOMPARE(firmware.nextDueMs(), Firmware::Never);
    QCOMPARE(hardware.powered.back().first, false);
    // While off, the clock moving to 5000 ms runs nothing and var0 keeps its count.
    QVERIFY(!firmware.startTask(0, 2000.0)); // off: nothing starts
    firmware.advance(5000.0);
    QCOMPARE(firmware.variable(0), counted);
    QCOMPARE(firmware.datalogCapacity(), 5); // memory kept

    // Pressing the button turns it on but restarts no task.
    firmware.powerOn(6000.0);
    QVERIFY(firmware.poweredOn());
    QVERIFY(!firmware.running());
    QCOMPARE(hardware.powered.back(), std::make_pair(true, 6000.0));
    // The sleep timer counts from the button, or from the last keepAwake.
    firmware.advance(500000.0);
    QVERIFY(firmware.poweredOn());
    firmware.keepAwake(500000.0);
    firmware.advance(500000.0 + 15 * 60000.0 - 1.0); // without keepAwake: off at 906000
    QVERIFY(firmware.poweredOn());
    firmware.advance(500000.0 + 15 * 60000.0);
    QVERIFY(!firmware.poweredOn());
    QVERIFY2(joined(firmware.log()).contains(QStringLiteral("the sleep timer (15 minutes) ran out")), qPrintable(joined(firmware.log())));
    // Back on at 2e6 ms for the next part.
    firmware.powerOn(2e6);

    // The program turns the RCX off; a reset (a new firmware) finds it on.
    QVERIFY(firmware.setTask(0, 1, bytes("60 1401020900")));
    QVERIFY(firmware.startTask(1, 2e6));
    firmware.advance(2e6 + 1000.0);
    QVERIFY(!firmware.poweredOn());
    QCOMPARE(firmware.variable(1), 0);
    QVERIFY2(joined(firmware.log()).contains(QStringLiteral("task 1 turned the RCX off")), qPrintable(joined(firmware.log())));
    // A reset finds the RCX on and tells the hardware so.
    firmware.reset();
    QVERIFY(firmware.poweredOn());
    QCOMPARE(hardware.powered.back().first, true);

    // The rig's own sleep default, kept over a reset; a program's SetSleepTime is not.
    firmware.setSleepMinutes(0, 2e6);
    firmware.reset();
    QCOMPARE(firmware.sleepMinutes(), 0);
    firmware.advance(2e7);
    QVERIFY(firmware.poweredOn());

    // Batteries too weak to turn on at all.
    firmware.powerOff(2e7);
    // 6000 mV is below the 6300 mV that stays on, so pressing the button does not turn it on.
    hardware.battery = 6000;
    firmware.powerOn(2e7 + 1000.0);
    QVERIFY(!firmware.poweredOn());
    QCOMPARE(firmware.batteryMv(2e7 + 1000.0), 6000);
    // The PC's view of the battery.
    QCOMPARE(firmware.value(34, 0, 2e7 + 1000.0), std::optional<std::int16_t>(6000));

    // A reset (a new firmware) while the firmware had not heard the time for long: its timers
    // and its sleep timer count from when it next hears it.
    Firmware later(&hardware);
    // The new firmware hears time 1000 and is reset; its next advance jumps to 20 minutes.
    later.advance(1000.0);
    later.reset();
    later.advance(20 * 60000.0);
    QVERIFY(later.poweredOn());
    // Timer 0 counts 100 ms ticks from 20 minutes, so 250 ms later it reads 2, not a count from
    // time 0.
    QCOMPARE(later.value(1, 0, 20 * 60000.0 + 250.0), std::optional<std::int16_t>(2));
    // The 15-minute sleep timer also starts at 20 minutes and ends at 35.
    later.advance(35 * 60000.0 - 1.0);
    QVERIFY(later.poweredOn());
    later.advance(35 * 60000.0);
    QVERIFY(!later.poweredOn());

    // A motor left on while the clock jumps a year ahead: the battery's checks are bounded
    // work like instructions.
    FakeHardware fresh;
    Firmware awake(&fresh);
    // The sleep timer is disabled, so the year-long jump leaves the RCX on.
    awake.setSleepMinutes(0, 0.0);
    QVERIFY(awake.setTask(0, 0, bytes(motorOnForever)));
    QVERIFY(awake.startTask(0, 0.0));
    // 3.15e10 ms is about a year; the run must come back with a note instead of working through
    // every battery check.
    awake.advance(3.15e10);
    QVERIFY(awake.poweredOn());
    QVERIFY2(joined(awake.log()).contains(QStringLiteral("behind the clock")), qPrintable(joined(awake.log())));
    // The next battery check falls one second after the jump's end.
    QCOMPARE(awake.nextDueMs(), 3.15e10 + 1000.0);
}

// The touch sensor as the firmware reads it: pressed below raw 460, released above 562, and
// between the two it stays as it was.
void TestFirmware::touchHysteresis()
{
    QString error;
    const std::vector<std::uint8_t> image = compile(
        "int a, b, c, d;\n"
        "task main() { SetSensor(SENSOR_1, SENSOR_TOUCH); a = SENSOR_1; Wait(10); b = SENSOR_1; Wait(10); c = SENSOR_1;\n"
        "  Wait(10); d = SENSOR_1; }",
        &error);
    QVERIFY2(!image.empty(), qPrintable(error));
    std::string why;
    const ProgramImage parsed = ProgramImage::parse(image, &why);
    QVERIFY2(why.empty(), why.c_str());
    FakeHardware hardware;
    // The reads come about 106 ms apart from 12.8 ms on (samples 12, 117, 225, 330).
    hardware.input1 = [](double t) { return t < 70.0 ? 300 : t < 180.0 ? 500 : t < 290.0 ? 600 : 500; };
    Firmware firmware(&hardware);
    QMap<QString, int> names;
    QVERIFY(load(firmware, parsed, &names));
    QVERIFY(firmware.startTask(0, 0.0));
    firmware.advance(1000.0);
    QVERIFY(!firmware.running());
    QStringList got;
    for (const char *name : {"a", "b", "c", "d"}) {
        got << QStringLiteral("%1=%2").arg(QLatin1String(name)).arg(firmware.variable(names.value(QLatin1String(name))));
    }
    // 300 is pressed for a; 500 keeps b pressed; 600 is above 562, so c reads released; 500 again
    // keeps d released.
    QCOMPARE(got.join(u' '), QStringLiteral("a=1 b=1 c=0 d=0"));
}

// A task that polls what only the PC changes costs nothing while it waits, and answers the
// PC's write at once.
void TestFirmware::busyPollingParks()
{
    QString error;
    const std::vector<std::uint8_t> bytes = compile(
        "int go, done, t;\n"
        "task main() { until (go == 1); done = 1; SetSensor(SENSOR_1, SENSOR_TOUCH); until (SENSOR_1 == 1); done = 2;\n"
        "  ClearTimer(0); until (Timer(0) >= 3); t = FastTimer(0); done = 3; }",
        &error);
    QVERIFY2(!bytes.empty(), qPrintable(error));
    std::string why;
    const ProgramImage image = ProgramImage::parse(bytes, &why);
    QVERIFY2(why.empty(), why.c_str());
    FakeHardware hardware;
    Firmware firmware(&hardware);
    firmware.setSleepMinutes(0, 0.0); // an hour's wait, awake
    QMap<QString, int> names;
    QVERIFY(load(firmware, image, &names));
    const int go = names.value(QStringLiteral("go"));
    const int done = names.value(QStringLiteral("done"));
    QVERIFY(firmware.startTask(0, 0.0));

    // After 10 ms main is waiting for go, a variable only the PC writes, and nothing is due.
    firmware.advance(10.0);
    QCOMPARE(firmware.nextDueMs(), Firmware::Never);
    // An hour of waiting costs nothing: still running, still nothing due, no note.
    firmware.advance(3.6e6); // an hour of polling
    QVERIFY(firmware.running());
    QCOMPARE(firmware.nextDueMs(), Firmware::Never);
    QVERIFY(firmware.log().empty());

    // A write by the PC makes the task due within one instruction of the current time.
    firmware.setVariable(go, 1);
    QVERIFY(firmware.nextDueMs() <= 3.6e6 + Firmware::InstructionMs);
    firmware.advance(3.6e6 + 20.0);
    QCOMPARE(firmware.variable(done), 1);

    // Polling a sensor: parked until the hardware says something may change.
    QCOMPARE(firmware.nextDueMs(), Firmware::Never);
    // While parked on the touch sensor, five seconds bring fewer than ten reads.
    const long readsWhileParked = hardware.reads;
    firmware.advance(3.6e6 + 5000.0);
    QVERIFY2(hardware.reads - readsWhileParked < 10, qPrintable(QString::number(hardware.reads - readsWhileParked)));
    hardware.changeAtMs = 3.6e6 + 6001.0;
    // go is already 1, so writing it again changes nothing and the task stays parked.
    firmware.setVariable(go, 1); // no change: nothing wakes
    QCOMPARE(firmware.nextDueMs(), Firmware::Never);
    // A real change wakes the task to look again; it then parks until the hardware's change time.
    firmware.setVariable(go, 2); // a change: it looks again, and then waits for the hardware's time
    firmware.advance(3.6e6 + 5100.0);
    // Samples fall on multiples of 3 ms, and 3606003 is the first one after the change at 3606001.
    QCOMPARE(firmware.nextDueMs(), 3.6e6 + 6003.0); // the first sample after the change
    // Raw 100 is below 460, so the touch sensor reads pressed at the next sample; the hardware
    // then announces no further change.
    hardware.raw[0] = 100;
    hardware.changeAtMs = Firmware::Never;
    firmware.advance(3.6e6 + 6010.0);
    QCOMPARE(firmware.variable(done), 2);
    const auto seen = std::find_if(hardware.readTimes.begin(), hardware.readTimes.end(), [](double t) { return t > 3.6e6 + 5100.0; });
    QVERIFY(seen != hardware.readTimes.end());
    // The first read after 3605100 ms happens exactly at the sample time.
    QCOMPARE(*seen, 3.6e6 + 6003.0); // the hardware asked at the sample's time

    // Polling a timer: due at its next tick, not sooner.
    const double due = firmware.nextDueMs();
    QVERIFY2(due > 3.6e6 + 6010.0 && due <= 3.6e6 + 6021.0, qPrintable(QString::number(due, 'f', 2)));
    firmware.advance(3.6e6 + 6400.0);
    QCOMPARE(firmware.variable(done), 3);
    // t is FastTimer(0) when Timer(0) first reaches 3: 300 ms of 10 ms ticks, 30.
    QCOMPARE(firmware.variable(names.value(QStringLiteral("t"))), 30);
    QVERIFY(!firmware.running());
}

// Round robin: a task that never yields shares the firmware with the others, and a clock that
// jumps far ahead costs a bounded amount of work.
void TestFirmware::busyTaskDoesNotStarveOthers()
{
    QString error;
    const std::vector<std::uint8_t> bytes = compile(
        "int n, a, b;\n"
        "task main() { start spin; start other; Wait(10); a = 1; }\n"
        "task spin() { while (true) n++; }\n"
        "task other() { b = 7; }",
        &error);
    QVERIFY2(!bytes.empty(), qPrintable(error));
    std::string why;
    // why is not checked here; an image nqc refuses to produce fails the earlier check instead.
    const ProgramImage image = ProgramImage::parse(bytes, &why);
    FakeHardware hardware;
    Firmware firmware(&hardware);
    // The sleep timer is off because the clock later jumps to 1e9 ms.
    firmware.setSleepMinutes(0); // the clock jumps far ahead below, awake
    QMap<QString, int> names;
    QVERIFY(load(firmware, image, &names));
    QVERIFY(firmware.startTask(0, 0.0));
    firmware.advance(200.0);
    QCOMPARE(firmware.variable(names.value(QStringLiteral("a"))), 1);
    QCOMPARE(firmware.variable(names.value(QStringLiteral("b"))), 7);
    // Task 1, spin, is still running, while main and other have finished.
    QVERIFY(firmware.taskRunning(1));
    const double due = firmware.nextDueMs();
    // spin never waits, so something is due within a couple of instructions after 200 ms.
    QVERIFY2(due > 199.0 && due < 207.0, qPrintable(QString::number(due)));

    // 3.2 ms an instruction for all tasks together: about 62 in 200 ms, the counter's two a
    // round, less what main and other ran.
    const int n = firmware.variable(names.value(QStringLiteral("n")));
    QVERIFY2(n >= 24 && n <= 30, qPrintable(QString::number(n)));

    // A fast replacement firmware: the same work in less time.
    firmware.setInstructionMs(0.01);
    // 200 ms more at 0.01 ms an instruction is about 20000 instructions, two per round, about
    // 10000 rounds for n.
    firmware.advance(400.0);
    const int more = firmware.variable(names.value(QStringLiteral("n"))) - n;
    QVERIFY2(more > 9000 && more < 10500, qPrintable(QString::number(more)));

    // 1e9 ms of a task that never yields must end with a note instead of running every
    // instruction.
    firmware.advance(1e9);
    QVERIFY(firmware.taskRunning(1));
    QVERIFY2(joined(firmware.log()).contains(QStringLiteral("behind the clock")), qPrintable(joined(firmware.log())));
    // Once every task has stopped, nothing is due.
    firmware.stopAll();
    QCOMPARE(firmware.nextDueMs(), Firmware::Never);
}

void TestFirmware::memorySharedByCodeAndDatalog()
{
    // No hardware and 1000 bytes of memory shared by code and the store.
    Firmware firmware(nullptr, 1000);
    QCOMPARE(firmware.freeMemory(), std::size_t{1000});
    QVERIFY(firmware.setTask(0, 0, std::vector<std::uint8_t>(400, 0x50)));
    // Slot 1, subroutine 2: 400 + 100 bytes of code leave 500 free.
    QVERIFY(firmware.setSubroutine(1, 2, std::vector<std::uint8_t>(100, 0x50)));
    QCOMPARE(firmware.freeMemory(), std::size_t{500});
    // 166 entries plus the size entry need 167 * 3 = 501 bytes, one more than is free; 165 entries
    // need 498, leaving 2.
    QVERIFY(!firmware.createDatalog(166)); // 167 entries of 3 bytes
    QCOMPARE(firmware.datalogCapacity(), 0);
    QVERIFY(firmware.createDatalog(165));
    QCOMPARE(firmware.freeMemory(), std::size_t{2});
    // Three bytes of code do not fit in the 2 left.
    QVERIFY(!firmware.setTask(0, 1, std::vector<std::uint8_t>(3, 0x50)));
    // The refused store also releases the old one, so 500 bytes are free again.
    QVERIFY(!firmware.createDatalog(200)); // refused, and the old store is gone
    QCOMPARE(firmware.datalogCapacity(), 0);
    QCOMPARE(firmware.freeMemory(), std::size_t{500});
    // A store of no entries is accepted and takes no memory.
    QVERIFY(firmware.createDatalog(0));
    QCOMPARE(firmware.freeMemory(), std::size_t{500});
    // Deleting slot 0's tasks and slot 1's subroutines returns all 1000 bytes.
    firmware.deleteTasks(0);
    firmware.deleteSubroutines(1);
    QCOMPARE(firmware.freeMemory(), std::size_t{1000});
    QVERIFY(!firmware.setTask(5, 0, {}));
    QVERIFY(!firmware.setTask(0, 10, {}));
    // Task 0 of slot 0 was deleted above, so there is nothing to start.
    QVERIFY(!firmware.startTask(0, 0.0)); // no code

    // A PC's Get value with what it may ask.
    firmware.setVariable(3, -4);
    QCOMPARE(firmware.value(0, 3, 0.0), std::optional<std::int16_t>(-4));
    QCOMPARE(firmware.value(2, 1234, 0.0), std::optional<std::int16_t>(1234));
    // Source 1 argument 0 counts 100 ms ticks from time 0: 2500 ms gives 25.
    QCOMPARE(firmware.value(1, 0, 2500.0), std::optional<std::int16_t>(25));
    QCOMPARE(firmware.value(9, 0, 0.0), std::optional<std::int16_t>(1023)); // nothing connected: raw
    QCOMPARE(firmware.value(0, 40, 0.0), std::nullopt); // a task's local
    // Argument 3 of this source is refused, as is source 99.
    QCOMPARE(firmware.value(9, 3, 0.0), std::nullopt);
    QCOMPARE(firmware.value(99, 0, 0.0), std::nullopt);
    // Times and sizes no rig gives: answered, not undefined.
    QVERIFY(firmware.value(1, 0, 1e300));
    QVERIFY(firmware.value(26, 0, std::nan("")));
    QVERIFY(firmware.value(14, 0, Firmware::Never));
    // The largest int and a negative count are both refused.
    QVERIFY(!firmware.createDatalog(std::numeric_limits<int>::max()));
    QVERIFY(!firmware.createDatalog(-1));
    firmware.advance(std::nan(""));
    firmware.advance(Firmware::Never);
    // NaN and Never as advance targets leave the clock at a finite time.
    QVERIFY(std::isfinite(firmware.clockMs()));

    // A reset clears the variables and the memory code had taken.
    firmware.reset();
    QCOMPARE(firmware.variable(3), 0);
    QCOMPARE(firmware.freeMemory(), std::size_t{1000});
}

void TestFirmware::image()
{
    QString error;
    const std::vector<std::uint8_t> bytes = compile(
        "int g, h;\n"
        "task main() { g = 1; foo(); start second; }\n"
        "task second() { h = 2; }\n"
        "sub foo() { g = 100; }",
        &error);
    QVERIFY2(!bytes.empty(), qPrintable(error));
    std::string why;
    const ProgramImage image = ProgramImage::parse(bytes, &why);
    QVERIFY2(why.empty(), why.c_str());
    // The parsed image must name target 3 for this RCX 2.0 build.
    QCOMPARE(image.target, 3);
    // Two tasks and one subroutine, three chunks in all.
    QCOMPARE(image.chunks.size(), std::size_t{3});
    int tasks = 0;
    for (const ProgramImage::Chunk &chunk : image.chunks) {
        if (chunk.type == ProgramImage::ChunkType::Subroutine) {
            QCOMPARE(chunk.number, 0);
            QCOMPARE(chunk.code, (std::vector<std::uint8_t>{0x14, 0x00, 0x02, 0x64, 0x00})); // setv var[0], 100
        } else {
            QCOMPARE(chunk.type, ProgramImage::ChunkType::Task);
            ++tasks;
        }
    }
    QCOMPARE(tasks, 2);
    QStringList symbols;
    for (const ProgramImage::Symbol &s : image.symbols) {
        symbols << QStringLiteral("%1:%2:%3").arg(s.type).arg(s.number).arg(QString::fromStdString(s.name));
    }
    symbols.sort();
    // Sorted as type:number:name: tasks are type 0, the subroutine type 1, the variables type 2,
    // each numbered from 0.
    QCOMPARE(symbols, (QStringList{"0:0:main", "0:1:second", "1:0:foo", "2:0:g", "2:1:h"}));

    // Every cut of the image is refused with a message, never read past its end.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        const ProgramImage cut = ProgramImage::parse(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)), &why);
        QVERIFY2(!why.empty(), qPrintable(QString::number(n)));
        QVERIFY(cut.chunks.empty());
    }

    // Bytes changed at random: read or refused, and what is read runs safely.
    std::uint32_t seed = 777;
    const auto next = [&seed](std::uint32_t range) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % range;
    };
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::uint8_t> changed = bytes;
        // One to four bytes are overwritten at random positions; a position may be hit twice.
        for (std::uint32_t k = 0, n = 1 + next(4); k < n; ++k) {
            changed[next(static_cast<std::uint32_t>(changed.size()))] = static_cast<std::uint8_t>(next(256));
        }
        const ProgramImage read = ProgramImage::parse(changed, &why);
        // Only an image that parses is run; load's result is ignored, since a refused chunk is
        // acceptable.
        if (why.empty()) {
            // Without hardware the firmware runs whatever chunks loaded for one second.
            Firmware firmware(nullptr);
            QMap<QString, int> names;
            load(firmware, read, &names);
            firmware.startTask(0, 0.0);
            firmware.advance(1000.0);
        }
    }
}

void TestFirmware::malformedImage_data()
{
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QString>("message");

    // The rows build images from these three pieces, a header, one chunk and one symbol, and
    // change one field at a time.
    const QByteArray header("52435849 0201 0100 0100 0300");
    const QByteArray chunk("0000 0500 1400020700 000000");
    const QByteArray symbol("0000 0500 6d61696e00");
    QTest::newRow("empty") << QByteArray() << "no \"RCXI\" header";
    QTest::newRow("other magic") << QByteArray("52435859 0201 0100 0100 0300") + chunk + symbol << "no \"RCXI\" header";
    // Only the version field differs from the header.
    QTest::newRow("other version") << QByteArray("52435849 0301 0100 0100 0300") + chunk + symbol << "version 1.3 is not known";
    QTest::newRow("chunk of unknown type") << header + "0700 0500 1400020700 000000" + symbol << "chunk 1 has unknown type 7";
    QTest::newRow("chunk longer than the file") << header + "0000 ff00 1400020700 000000" << "cut off in chunk 1 of 1";
    // The header announces three chunks but only one follows.
    QTest::newRow("more chunks than there are") << QByteArray("52435849 0201 0300 0000 0300") + chunk << "cut off in chunk 2 of 3";
    // Two chunks with the same type and number are refused.
    QTest::newRow("two tasks 0") << QByteArray("52435849 0201 0200 0000 0300") + chunk + chunk << "two chunks of type 0 number 0";
    QTest::newRow("symbol not terminated") << header + chunk + "0000 0400 6d61696e" << "symbol 1 of 1 is cut off or not terminated";
    QTest::newRow("symbol of no length") << header + chunk + "0000 0000" << "symbol 1 of 1 is cut off or not terminated";
    // A single trailing byte after a complete image is refused.
    QTest::newRow("bytes past the end") << header + chunk + symbol + "00" << "1 bytes past its end";
}

void TestFirmware::malformedImage()
{
    QFETCH(QByteArray, image);
    QFETCH(QString, message);
    std::string why;
    // Spaces are removed before decoding, and the parse must report a message containing the row's
    // text.
    const ProgramImage parsed = ProgramImage::parse(bytes(image.replace(' ', "").constData()), &why);
    QVERIFY2(QString::fromStdString(why).contains(message), why.c_str());
    // A refused image carries neither chunks nor symbols.
    QVERIFY(parsed.chunks.empty());
    QVERIFY(parsed.symbols.empty());

}

// Builds main on QCoreApplication without a GUI; the moc include is needed because the Q_OBJECT
// class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestFirmware)
#include "test_firmware.moc"
