// The shipped scanning program, as the rig runs it, on the real model over the builds a real
// rig may have: its rotation sensor either way round, tapes of different shine, a noisy
// sensor, a fast replacement firmware, a carriage that stalls, a home switch that never
// closes, a feed that slips, a long page on fresh and on tired batteries, other programs
// that leave no room for the store, and the corners of the range real rigs span (pace,
// carriage speed, play, gearing, rechargeable cells, a PC's requests, sensor lag). The pages
// are columns alternating black and white paper, so that a reading whose samples strayed
// beyond half a step of its place comes out levels off. A PC polls and
// uploads as Trellum does, straight through the RCX's request handler on the RCX's own clock
// (no wire and no wall clock: as fast as this machine goes). Each build must end within its
// time on the RCX's clock with the page recorded as the scene lies, or with the fault the
// program reports for it; anything else (a hang, an RCX that went off) is a failure.

#include "Controller.h"
#include "Rig.h"
#include "Scene.h"
#include "link/codec/RcxCodec.h"
#include "link/codec/RigFaults.h"
#include "link/codec/Signalling.h"
#include "common/RowEnd.h"
#include "support/StoreRows.h"

#include <QImage>
#include <QTemporaryDir>
#include <QTest>

#include <tuple>

#include <optional>
#include <string>
#include <vector>

Q_DECLARE_METATYPE(rig::Options)

namespace {

// The scanning program's fault codes that these builds meet.
constexpr int CarriageDidNotMove = rigfaults::CarriageDidNotMove;
constexpr int HomeNotReached = rigfaults::HomeNotReached;
constexpr int BatteriesLow = rigfaults::BatteriesLow;
constexpr int NoStore = rigfaults::NoStore;

constexpr double Minute = 60.0 * 1000.0;
// How often the PC asks for variable 5 on the RCX's clock.
constexpr double PollMs = 500.0;

struct Outcome {
    std::vector<rig::Row> rows; // as recorded
    int fault = 0;              // the code the program reported; 0: none
    bool off = false;           // the RCX stopped answering
    bool finished = false;      // every row came in
    double ms = 0.0;            // the RCX's clock when it ended
    std::string why() const
    {
        return off ? "the RCX stopped answering" : fault ? "fault " + std::to_string(fault)
            : finished ? "the page came in" : "nothing within the time: a hang";
    }
};

// A PC on the RCX's request handler: requests toggle as Trellum's do, so none is taken as a
// repeat.
class Pc {
public:
    explicit Pc(rig::Controller &rcx) : m_rcx(rcx) {}
    std::optional<rcx::Bytes> call(rcx::Bytes body, double atMs)
    {
        if (m_toggle) {
            body[0] = static_cast<std::uint8_t>(body[0] ^ rcx::ToggleBit);
        }
        m_toggle = !m_toggle;
        return m_rcx.handle(body, atMs);
    }
    std::optional<int> variable5(double atMs)
    {
        const auto reply = call({rcx::OpGetValue, 0, 5}, atMs);
        if (!reply || reply->size() != 3) {
            return std::nullopt;
        }
        return static_cast<std::int16_t>(rcx::le16((*reply)[1], (*reply)[2]));
    }
    bool setVariable5(int value, double atMs)
    {
        const auto v = static_cast<std::uint16_t>(value);
        return call({rcx::OpSetVariable, 5, 2, static_cast<std::uint8_t>(v & 0xFF), static_cast<std::uint8_t>(v >> 8)},
                    atMs).has_value();
    }
    // The store's data entries, in chunks of 50 after the size entry; nothing if a reply is lost.
    // `noStore` says the RCX has no store at all (no size entry).
    std::optional<std::vector<int>> upload(double atMs, bool &noStore)
    {
        noStore = false;
        auto entries = [&](int first, int count) -> std::optional<std::vector<int>> {
            const auto reply = call({rcx::OpUploadDatalog, static_cast<std::uint8_t>(first & 0xFF),
                                     static_cast<std::uint8_t>(first >> 8), static_cast<std::uint8_t>(count & 0xFF),
                                     static_cast<std::uint8_t>(count >> 8)}, atMs);
            m_lastReplySize = reply ? reply->size() : 0;
            if (!reply || reply->size() != 1 + 3 * static_cast<std::size_t>(count)) {
                return std::nullopt;
            }
            std::vector<int> values;
            for (int k = 0; k < count; ++k) {
                const auto at = static_cast<std::size_t>(2 + 3 * k);
                values.push_back(static_cast<std::int16_t>(rcx::le16((*reply)[at], (*reply)[at + 1])));
            }
            return values;
        };
        const auto size = entries(0, 1);
        if (!size) {
            noStore = m_lastReplySize == 1;
            return noStore ? std::optional<std::vector<int>>(std::vector<int>{}) : std::nullopt;
        }
        std::vector<int> data;
        for (int first = 1; first < (*size)[0]; first += 50) {
            const auto chunk = entries(first, std::min(50, (*size)[0] - first));
            if (!chunk) {
                return std::nullopt;
            }
            data.insert(data.end(), chunk->begin(), chunk->end());
        }
        return data;
    }

private:
    rig::Controller &m_rcx;
    bool m_toggle = false;
    std::size_t m_lastReplySize = 0;
};

// Runs the shipped program on these options until the page is in, a fault is reported, the
// RCX goes quiet, or `limitMs` of the RCX's clock have passed.
Outcome scan(const rig::Options &options, double limitMs)
{
    std::string error;
    const std::vector<rig::Row> scene = rig::makeRows(options, &error);
    rig::Controller rcx(scene, options);
    Outcome out;
    if (!rcx.error().empty()) {
        qWarning("%s", rcx.error().c_str());
        return out;
    }
    Pc pc(rcx);
    StoreRows store;
    double t = 0.0;
    // As Trellum's Start: variable 5 first (the program may have met a fault already while
    // it homed its carriage), then the first 0.
    const auto first = pc.variable5(t);
    if (first && rigfaults::isFault(*first)) {
        out.fault = *first;
        return out;
    }
    bool asked = first && pc.setVariable5(signalling::SignalGoOn, t);
    out.off = !asked;
    for (; asked && t < limitMs && !out.finished; t += PollMs) {
        const auto signal = pc.variable5(t);
        if (!signal) {
            out.off = true;
            break;
        }
        if (rigfaults::isFault(*signal)) {
            out.fault = *signal;
            break;
        }
        if (*signal != signalling::SignalBatchReady) {
            continue;
        }
        bool noStore = false;
        const auto data = pc.upload(t, noStore);
        if (!data) {
            out.off = true;
            break;
        }
        if (noStore) {
            // As Trellum: the store's fault code in place of the 0; the program ends on it.
            asked = pc.setVariable5(rigfaults::NoStore, t);
            out.off = !asked;
            continue;
        }
        store.addAll(*data);
        out.rows = store.rows;
        out.finished = out.rows.size() >= scene.size();
        asked = out.finished || pc.setVariable5(signalling::SignalGoOn, t);
        out.off = !asked;
    }
    out.ms = t;
    return out;
}

// A page of columns alternating black and white paper, the rows' widths as the options make
// them, the image as wide as the widest row (so that no column is blended into the next): a
// sample taken beyond its reading's cell, half a step either side of its place, pulls the
// reading four levels or more toward its neighbour's.
rig::Options striped(rig::Options o, const QTemporaryDir &dir)
{
    o.darkMargins = false;
    std::string error;
    std::size_t widest = 1;
    for (const rig::Row &row : rig::makeRows(o, &error))
        widest = std::max(widest, row.size());
    QImage image(static_cast<int>(widest), 1, QImage::Format_Grayscale8);
    for (int x = 0; x < image.width(); ++x)
        image.setPixel(x, 0, x % 2 ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
    const QString path = dir.filePath(QStringLiteral("stripes-%1x%2.png").arg(o.width).arg(o.rows));
    if (!image.save(path))
        qFatal("cannot write the stripes");
    o.imagePath = path.toStdString();
    return o;
}

// A small page on a rig as the real one is built, its lamp dimming with the batteries, without
// noise so that levels compare exactly.
rig::Options realRig(const QTemporaryDir &dir, int width = 12, int rows = 4)
{
    rig::Options o;
    o.width = width;
    o.rows = rows;
    o.rowsPerBatch = 2;
    o.clockRate = 1.0;
    o.instructionMs = 3.2; // the standard firmware's pace
    o.sensorNoise = 0;
    o.lampSagPerVolt = rig::model::LampSagPerVolt;
    return striped(o, dir);
}

} // namespace

class TestBuilds : public QObject {
    Q_OBJECT
private slots:
    void builds_data();
    void builds();

private:
    QTemporaryDir m_dir;
};

void TestBuilds::builds_data()
{
    QTest::addColumn<rig::Options>("options");
    QTest::addColumn<int>("fault");       // the fault the program must report; 0: the page
    QTest::addColumn<int>("tolerance");   // levels a recorded reading may be off the scene's
    QTest::addColumn<double>("limitMinutes");

    rig::Options o = realRig(m_dir);
    QTest::newRow("rotation counts up, tape at 54 %") << o << 0 << 0 << 60.0;
    o.rotationReversed = true;
    QTest::newRow("rotation counts down away from home") << o << 0 << 0 << 60.0;
    o = realRig(m_dir);
    o.tapePercent = 51;
    QTest::newRow("dull tape, a point above white paper") << o << 0 << 0 << 60.0;
    o.tapePercent = 70;
    QTest::newRow("bright tape") << o << 0 << 0 << 60.0;
    o = realRig(m_dir);
    o.sensorNoise = rig::model::SensorNoiseRaw;
    QTest::newRow("a noisy light sensor") << o << 0 << 3 << 60.0;
    o = realRig(m_dir);
    o.instructionMs = 0.01;
    QTest::newRow("a fast replacement firmware") << o << 0 << 0 << 60.0;
    o = realRig(m_dir);
    o.pageSlip = 0.3;
    QTest::newRow("a feed that slips a little") << o << 0 << 0 << 60.0;
    o = realRig(m_dir);
    o.stallAtTicks = 0;
    QTest::newRow("a carriage that does not move") << o << CarriageDidNotMove << 0 << 30.0;
    o.stallAtTicks = 100;
    QTest::newRow("a carriage that stalls mid-row") << o << CarriageDidNotMove << 0 << 30.0;
    o = realRig(m_dir);
    o.homeNeverCloses = true;
    QTest::newRow("a home switch that never closes") << o << HomeNotReached << 0 << 30.0;
    o = realRig(m_dir, 120, 80);
    o.rowsPerBatch = 4;
    // The lamp dims as the batteries sag over the hour: each raw value is rounded after the
    // dimming, the strips' and the readings' alike, so a reading may land a level off.
    QTest::newRow("a long page on fresh batteries") << o << 0 << 1 << 4 * 60.0;
    o.batteryVolts = 7.5;
    QTest::newRow("a long page on tired batteries") << o << BatteriesLow << 0 << 4 * 60.0;
    // The corners of the range real rigs span: the firmware's pace and the carriage's speed at
    // full power, the gears' play, the sensor built either way, rechargeable cells, a PC that
    // polls often on a firmware that pays for every answer, a sensor that lags.
    for (const double pace : {2.0, 3.2, 6.0}) {
        for (const double speed : {25.0, 80.0, 250.0}) {
            o = realRig(m_dir);
            o.instructionMs = pace;
            o.countsPerSecond = speed;
            QTest::newRow(qPrintable(QString("%1 ms an instruction, %2 counts a second").arg(pace).arg(speed)))
                << o << 0 << 0 << 60.0;
        }
    }
    for (const int play : {0, 5, 16}) {
        o = realRig(m_dir);
        o.backlash = play;
        QTest::newRow(qPrintable(QString("%1 counts of play").arg(play))) << o << 0 << 0 << 60.0;
    }
    // Every row above is read both ways (where the pace stops at each place, the program
    // reads one way of itself); the program built to read one way, at the corners.
    for (const auto &[pace, speed, play] : {std::tuple{2.0, 25.0, 2}, std::tuple{3.2, 80.0, 16}, std::tuple{6.0, 250.0, 2}}) {
        o = realRig(m_dir);
        o.oneWay = true;
        o.instructionMs = pace;
        o.countsPerSecond = speed;
        o.backlash = play;
        QTest::newRow(qPrintable(QString("one way: %1 ms an instruction, %2 counts a second, %3 counts of play")
                                     .arg(pace).arg(speed).arg(play)))
            << o << 0 << 0 << 60.0;
    }
    o = realRig(m_dir);
    o.instructionMs = 6.0;
    o.countsPerSecond = 250.0;
    o.rotationReversed = true;
    QTest::newRow("slow firmware, fast carriage, the sensor the other way") << o << 0 << 0 << 60.0;
    o = realRig(m_dir, 120, 80);
    o.rowsPerBatch = 4;
    o.nimh = true;
    o.batteryVolts = 7.3;
    QTest::newRow("a long page on a NiMH pack") << o << 0 << 1 << 4 * 60.0;
    o = realRig(m_dir);
    o.instructionMs = 6.0;
    o.requestCostMs = 150.0;
    QTest::newRow("a PC polling on a firmware that pays for each answer") << o << 0 << 0 << 60.0;
    for (const int step : {4, 32}) {
        o = realRig(m_dir);
        o.stepTicks = step;
        QTest::newRow(qPrintable(QString("a step of %1 counts").arg(step))) << o << 0 << 0 << 60.0;
        o.instructionMs = 6.0;
        o.countsPerSecond = 250.0;
        QTest::newRow(qPrintable(QString("a step of %1 counts, slow firmware, fast carriage").arg(step)))
            << o << 0 << 0 << 60.0;
        // As wide as bench_program's corners: stopping at each place, a carriage creeping at
        // power 0 (20 counts a second) has the rotation sensor's jumps that stay put the rest
        // of the row half a step off, which a 12-wide page ends too soon to meet.
        rig::Options wide = realRig(m_dir, 30, 4);
        wide.stepTicks = step;
        wide.instructionMs = 6.0;
        wide.countsPerSecond = 250.0;
        QTest::newRow(qPrintable(QString("a step of %1 counts, slow firmware, fast carriage, 30 wide").arg(step)))
            << wide << 0 << 0 << 60.0;
        o.instructionMs = 2.0;
        o.countsPerSecond = 25.0;
        o.backlash = 16;
        // Slow on a long way: the lamp dims enough to round a level off now and then (a sample
        // beyond its cell would take four).
        QTest::newRow(qPrintable(QString("a step of %1 counts, fast firmware, slow carriage, much play").arg(step)))
            << o << 0 << 1 << 60.0;
    }
    // The builds users tried that the program before did not fit.
    o = realRig(m_dir);
    o.instructionMs = 4.3;
    QTest::newRow("firmware a third slower") << o << 0 << 0 << 60.0;
    o.countsPerSecond = 120.0;
    o.rotationReversed = true;
    QTest::newRow("a slower firmware, a faster carriage, the sensor the other way") << o << 0 << 0 << 60.0;
    o = realRig(m_dir);
    o.countsPerSecond = 120.0;
    QTest::newRow("a carriage half again as fast") << o << 0 << 0 << 60.0;
    o.countsPerSecond = 30.0;
    QTest::newRow("a slow carriage") << o << 0 << 0 << 60.0;
    o = realRig(m_dir);
    o.nimh = true;
    o.batteryVolts = 7.3;
    QTest::newRow("a 7.3 V rechargeable pack") << o << 0 << 0 << 60.0;
    o = realRig(m_dir);
    o.sensorLagMs = 5.0;
    QTest::newRow("a light sensor that lags") << o << 0 << 0 << 60.0;
    o = realRig(m_dir);
    o.otherProgramsBytes = 6144; // programs in the other slots take all the memory left
    QTest::newRow("no room for the store") << o << NoStore << 0 << 30.0;
}

void TestBuilds::builds()
{
    QFETCH(rig::Options, options);
    QFETCH(int, fault);
    QFETCH(int, tolerance);
    QFETCH(double, limitMinutes);
    const Outcome out = scan(options, limitMinutes * Minute);
    const QString seen = QString("%1 after %2 min of the RCX's clock, %3 rows in")
                             .arg(QString::fromStdString(out.why())).arg(out.ms / Minute, 0, 'f', 1).arg(out.rows.size());
    bool ok = false;
    QString why = seen;
    if (fault != 0) {
        ok = out.fault == fault;
    } else if (out.finished && out.fault == 0) {
        std::string error;
        const std::vector<rig::Row> scene = rig::makeRows(options, &error);
        ok = out.rows.size() == scene.size();
        for (std::size_t r = 0; ok && r < scene.size(); ++r) {
            if (out.rows[r].size() != scene[r].size()) {
                ok = false;
                why = QString("row %1: %2 readings recorded, the scene has %3")
                          .arg(r).arg(out.rows[r].size()).arg(scene[r].size());
            }
            for (std::size_t i = 0; ok && i < scene[r].size(); ++i) {
                if (std::abs(out.rows[r][i] - scene[r][i]) > tolerance) {
                    ok = false;
                    why = QString("row %1, reading %2: recorded %3, the scene's level is %4")
                              .arg(r).arg(i).arg(out.rows[r][i]).arg(scene[r][i]);
                }
            }
        }
    }
    QVERIFY2(ok, qPrintable(why));
}

QTEST_GUILESS_MAIN(TestBuilds)
#include "test_builds.moc"
