// The RCX's power, memory and pace through the rig, as a PC meets them: the batteries as Get
// battery reads them, batteries taken out, the sleep timer and the batteries' cut-off (an RCX
// that is off answers nothing), the record store's memory, and the firmware's instruction
// pace on a clock that is fast-forwarded as a whole.

#include "PcPort.h"
#include "Rig.h"
#include "RigTestCase.h"
#include "vm/Firmware.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <memory>

using rcx::Bytes;

namespace {

constexpr std::uint8_t OpGetBattery = 0x30;
constexpr std::uint8_t OpSetDatalogSize = 0x52;

} // namespace

class TestRigPower : public RigTestCase {
    Q_OBJECT
    // Downloads an NQC program into the rig's RCX and runs it; false (with nqc's words)
    // when that fails. Skips without nqc.
    bool runProgram(const QByteArray &code)
    {
        const QString nqc = QStandardPaths::findExecutable("nqc");
        if (nqc.isEmpty()) {
            return false;
        }
        QFile source(m_dir.filePath("prog.nqc"));
        if (!source.open(QIODevice::WriteOnly) || source.write(code) != code.size()) {
            return false;
        }
        source.close();
        QProcess download;
        download.setProcessChannelMode(QProcess::MergedChannels);
        download.start(nqc, {"-S" + QString::fromStdString(link()), "-TRCX2", "-d", source.fileName(), "-run"});
        if (!download.waitForFinished(60000) || download.exitCode() != 0) {
            qWarning("nqc: %s", download.readAll().constData());
            return false;
        }
        return true;
    }
    static bool haveNqc() { return !QStandardPaths::findExecutable("nqc").isEmpty(); }
    // An RCX with firmware and nothing else.
    static rig::Options bare()
    {
        rig::Options o;
        o.program = false;
        return o;
    }

private slots:
    void cleanup() { m_rig.reset(); }
    void battery_data();
    void battery();
    void batteriesOut();
    void batteriesSwapped();
    void sleepTimer();
    void awakeOnMessages();
    void cutOff_data();
    void cutOff();
    void storeMemory();
    void instructionPace_data();
    void instructionPace();
};

void TestRigPower::battery_data()
{
    QTest::addColumn<double>("volts");
    QTest::newRow("six fresh cells") << 9.0;
    QTest::newRow("tired cells") << 7.5;
}

// Get battery answers the batteries in mV, at rest here.
void TestRigPower::battery()
{
    QFETCH(double, volts);
    rig::Options o = bare();
    o.batteryVolts = volts;
    QVERIFY(start(o));
    PcPort pc(link());
    const auto reply = pc.call({OpGetBattery}, 3);
    QVERIFY(reply);
    QCOMPARE(static_cast<int>(rcx::le16((*reply)[1], (*reply)[2])), static_cast<int>(volts * 1000));
    QCOMPARE(m_rig->batteryMv(), static_cast<int>(volts * 1000));
}

// Batteries out and back: the firmware, the program and the store are gone; only the ROM
// answers (Alive, and firmware 0.0), nothing the firmware would.
void TestRigPower::batteriesOut()
{
    rig::Options o;
    o.width = 6;
    o.rows = 2;
    o.clockRate = 1.0;
    o.batteriesOutAtMs = 600.0;
    QVERIFY(start(o));
    PcPort pc(link());
    QVERIFY(pc.readVariable(5).has_value());
    QVERIFY(m_rig->hasFirmware() && m_rig->programRunning());
    QTRY_VERIFY_WITH_TIMEOUT(!m_rig->hasFirmware(), 5000);
    QVERIFY(!m_rig->programRunning());
    QVERIFY(m_rig->storeEntries().empty()); // no store, not even its size entry
    QVERIFY(pc.call({rcx::OpAlive}, 1).has_value());
    QVERIFY(!pc.readVariable(5).has_value());
    const auto versions = pc.call({rcx::OpGetVersions, 1, 3, 5, 7, 11}, 9);
    QVERIFY(versions);
    QCOMPARE(Bytes(versions->begin() + 5, versions->end()), (Bytes{0, 0, 0, 0}));
}

// Batteries changed quickly: the firmware, the program and the store with its batch survive,
// the RCX answers as before, and the running program has stopped.
void TestRigPower::batteriesSwapped()
{
    rig::Options o;
    o.width = 6;
    o.rows = 2;
    o.rowsPerBatch = 1;
    o.clockRate = 20.0;
    o.batteriesSwappedAtMs = 60000.0;
    QVERIFY(start(o));
    PcPort pc(link());
    QVERIFY(pc.writeVariable(5, 0));
    QTRY_COMPARE_WITH_TIMEOUT(m_rig->variable(5), std::int16_t{9999}, 5000); // a batch waits
    const std::vector<std::int16_t> store = m_rig->storeEntries();
    QVERIFY(store.size() > 3);
    QVERIFY(m_rig->programRunning());
    QTRY_VERIFY_WITH_TIMEOUT(!m_rig->programRunning(), 10000);
    QVERIFY(m_rig->rcxClockMs() >= 60000.0);
    QVERIFY(m_rig->hasFirmware());
    QVERIFY(m_rig->rcxOn());
    QCOMPARE(m_rig->storeEntries(), store);
    QCOMPARE(pc.readVariable(5), std::optional<std::int16_t>(9999));
    QCOMPARE(pc.upload(0, static_cast<int>(store.size())), std::optional<std::vector<std::int16_t>>(store));
}

// The sleep timer turns the RCX off while nobody presses a button (the PC's messages do not
// count); off, it answers nothing; its On-Off button brings it back.
void TestRigPower::sleepTimer()
{
    rig::Options o = bare();
    o.sleepMinutes = 1;
    o.clockRate = 600.0; // a minute in 0.1 s
    QVERIFY(start(o));
    PcPort pc(link());
    QVERIFY(pc.call({rcx::OpAlive}, 1).has_value());
    QTRY_VERIFY_WITH_TIMEOUT(!m_rig->rcxOn(), 5000);
    QVERIFY(m_rig->rcxClockMs() >= 60000.0);
    QVERIFY(!pc.call({rcx::OpAlive}, 1, 300).has_value());
    QVERIFY(pc.lastEchoOk()); // the tower still echoes
    m_rig->pressOnOff();
    QVERIFY(m_rig->rcxOn());
    QVERIFY(pc.answersWithin(2000));
}

// With --awake-on-messages, a PC that keeps asking keeps the RCX awake.
void TestRigPower::awakeOnMessages()
{
    rig::Options o = bare();
    o.sleepMinutes = 1;
    o.clockRate = 600.0;
    o.awakeOnMessages = true;
    QVERIFY(start(o));
    PcPort pc(link());
    while (m_rig->rcxClockMs() < 3 * 60000.0) {
        QVERIFY(pc.call({rcx::OpAlive}, 1).has_value());
        QThread::msleep(10); // 6 s of the RCX's clock
    }
    QVERIFY(m_rig->rcxOn());
}

void TestRigPower::cutOff_data()
{
    QTest::addColumn<double>("volts");
    QTest::addColumn<QString>("noted");
    // The carriage's motor at power 3 dips them by a little more.
    QTest::newRow("below 6.7 V under load: off a minute later") << 6.8 << "a minute after the battery's cut-off";
    QTest::newRow("below 6.3 V under load: off at once") << 6.35 << "mV: the RCX turned off";
}

// Batteries below the firmware's cut-off while a program runs a motor: the RCX turns off and
// answers nothing; the firmware notes why.
void TestRigPower::cutOff()
{
    QFETCH(double, volts);
    QFETCH(QString, noted);
    if (!haveNqc()) {
        QSKIP("nqc is not installed (scripts/deps.sh installs it)");
    }
    rig::Options o = bare();
    o.batteryVolts = volts;
    o.clockRate = 20.0; // the download at a pace this machine keeps up with
    QVERIFY(start(o));
    QVERIFY(runProgram("task main()\n{\n    SetPower(OUT_A, 3);\n    OnFwd(OUT_A);\n    until (false);\n}\n"));
    PcPort pc(link());
    QTRY_VERIFY_WITH_TIMEOUT(!m_rig->rcxOn(), 10000); // a minute of the RCX's clock in 3 s
    QVERIFY(!pc.call({rcx::OpAlive}, 1, 300).has_value());
    const std::vector<std::string> log = m_rig->firmwareLog();
    QVERIFY2(std::any_of(log.begin(), log.end(), [&](const std::string &line) {
                 return QString::fromStdString(line).contains(noted);
             }), qPrintable(QString::fromStdString(log.empty() ? std::string("nothing noted") : log.back())));
}

// The store shares the memory with the programs: one that does not fit is refused and the
// old store is gone; the rig's --store limit caps a store too.
void TestRigPower::storeMemory()
{
    auto create = [](PcPort &pc, int size) {
        const auto v = static_cast<std::uint16_t>(size);
        const auto reply = pc.call({OpSetDatalogSize, static_cast<std::uint8_t>(v & 0xFF), static_cast<std::uint8_t>(v >> 8)}, 2);
        return reply ? (*reply)[1] : -1;
    };
    rig::Options o = bare();
    o.storeCapacity = 32767; // no limit but the memory's
    QVERIFY(start(o));
    {
        PcPort pc(link());
        QCOMPARE(create(pc, 50), 0);
        QCOMPARE(m_rig->storeCapacity(), 50);
        QCOMPARE(create(pc, 3000), 1); // 9 KB: beyond the memory
        QCOMPARE(m_rig->storeCapacity(), 0);
        QCOMPARE(create(pc, 2000), 0); // 6 KB less its size entry: fits an empty RCX
    }
    m_rig.reset();
    o.storeCapacity = 101;
    QVERIFY(start(o));
    PcPort pc(link());
    QCOMPARE(create(pc, 500), 0);
    QCOMPARE(m_rig->storeCapacity(), 100);
}

void TestRigPower::instructionPace_data()
{
    QTest::addColumn<double>("instructionMs"); // the option; 0: the firmware's own
    QTest::addColumn<double>("expected");
    QTest::newRow("the standard firmware") << 0.0 << rig::Firmware::InstructionMs;
    QTest::newRow("a fast replacement firmware") << 0.5 << 0.5;
}

// A downloaded loop of two instructions counts at the firmware's pace on the RCX's clock,
// however fast that clock runs against the wall clock.
void TestRigPower::instructionPace()
{
    QFETCH(double, instructionMs);
    QFETCH(double, expected);
    if (!haveNqc()) {
        QSKIP("nqc is not installed (scripts/deps.sh installs it)");
    }
    rig::Options o = bare();
    o.instructionMs = instructionMs;
    o.clockRate = 5.0; // within what this machine keeps up with
    QVERIFY(start(o));
    QVERIFY(runProgram("int x;\ntask main()\n{\n    while (true) {\n        x += 1;\n    }\n}\n"));
    QTRY_VERIFY_WITH_TIMEOUT(m_rig->programRunning(), 5000);
    // On the firmware's own clock, which falls behind the RCX's when this machine lags.
    const int x0 = m_rig->variable(0);
    const double t0 = m_rig->firmwareClockMs();
    QThread::msleep(1000);
    const int x1 = m_rig->variable(0);
    const double t1 = m_rig->firmwareClockMs();
    QVERIFY(t1 - t0 > 1000.0);
    const int loops = (x1 - x0) & 0xFFFF; // the count may wrap once
    const double pace = (t1 - t0) / (2.0 * loops);
    QVERIFY2(std::abs(pace - expected) <= 0.1 * expected,
             qPrintable(QString("%1 ms an instruction, %2 expected").arg(pace).arg(expected)));
}

QTEST_GUILESS_MAIN(TestRigPower)
#include "test_rig_power.moc"
