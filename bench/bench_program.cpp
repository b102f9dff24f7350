// The shipped scanning program (rcx/scan.nqc) on the rig's firmware and mechanics at their
// own pace, paced by a PC that answers every batch at once (no wire): how its readings
// compare with the scene sampled at the carriage's reading positions (where it stopped to
// read against where the reading lies), and how long the page takes on the RCX's clock
// against the time its motors alone need (the program's own instructions on top). Prints,
// asserts nothing.
//
//   bench_program [--width N] [--rows N] [--rows-per-batch N] [--store N] [--no-jitter]

#include "Controller.h"
#include "Mechanics.h"
#include "Rig.h"
#include "Scene.h"
#include "ScanImage.h"
#include "ScanProgram.h"
#include "link/codec/Signalling.h"
#include "common/RowEnd.h"

#include <QImage>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <set>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The mechanics, noting where the carriage stands when the program reads the light with
// the carriage stopped after a move: a reading.
class Watched : public rig::Mechanics {
public:
    using Mechanics::Mechanics;
    std::vector<double> readAt; // carriage counts
    std::vector<int> seen;      // percent
    void setOutputs(const std::array<rig::Output, 3> &outputs, double nowMs) override
    {
        Mechanics::setOutputs(outputs, nowMs);
        stopped = outputs[CarriageOutput].mode != rig::OutputMode::On;
        moved = moved || !stopped;
    }
    int rawSensor(int port, double nowMs) override
    {
        const int raw = Mechanics::rawSensor(port, nowMs);
        if (port == LightInput && stopped && moved && pageRows(nowMs) == std::round(pageRows(nowMs))) {
            readAt.push_back(carriageTicks(nowMs));
            seen.push_back(percentForRaw(raw));
            moved = false;
        }
        return raw;
    }

private:
    bool stopped = true;
    bool moved = false;
};

// The page's time against what the carriage motor alone needs for the forward passes (each
// row from home to the tape beyond its last reading, at full power): the rest is the way home,
// the page feed and the program's own time. A one-way scan returns as fast as it goes out, so
// 2 is its floor.
void forwardRatio(const std::vector<rig::Row> &rows, double pageMs)
{
    const rig::Geometry g;
    double forwardMs = 0.0;
    for (const rig::Row &r : rows)
        forwardMs += (g.firstAtTicks + static_cast<double>(r.size()) * g.stepTicks) / rig::model::FullSpeedCountsPerMs;
    // The program before it read on the move (it stopped at every reading, at power 3),
    // measured on the same model and scene: 11 rows in 900 s, when its RCX went to sleep.
    constexpr double Before = 3.3;
    std::printf("page time / the carriage motor's forward passes: %.2f (the program before: %.2f)\n",
                pageMs / forwardMs, Before);
}

// A ramp from black paper to white paper across the row, each level twice, read with a
// noisy light sensor and without: how many distinct levels come out, rising, and the largest
// error against the scene.
void rampScan()
{
    for (const int noise : {0, rig::model::SensorNoiseRaw}) {
        rig::Options o;
        o.width = 126;
        o.rows = 3;
        o.rowsPerBatch = 3;
        o.widthJitter = false;
        o.darkMargins = false;
        o.levelLow = rig::model::BlackLevel;
        o.levelHigh = rig::model::WhiteLevel;
        o.sensorNoise = noise;
        QImage ramp(o.width, 1, QImage::Format_Grayscale8);
        for (int x = 0; x < o.width; ++x)
            ramp.setPixel(x, 0, qRgb(x * 255 / (o.width - 1), x * 255 / (o.width - 1), x * 255 / (o.width - 1)));
        QTemporaryDir dir;
        o.imagePath = dir.filePath(QStringLiteral("ramp.png")).toStdString();
        ramp.save(QString::fromStdString(o.imagePath));
        std::string error;
        const std::vector<rig::Row> rows = rig::makeRows(o, &error);
        rig::Controller c(rows, o);
        double now = 0.0;
        auto settle = [&] {
            for (double due = c.nextDueMs(); std::isfinite(due); due = c.nextDueMs())
                c.advance(now = std::max(now, due));
        };
        settle();
        c.handle({0x14, 5, 2, 0, 0}, now);
        settle();
        std::vector<int> levels;
        const std::vector<std::int16_t> store = c.storeEntries();
        for (std::size_t k = 1; k < store.size(); ++k) {
            const int r = store[k];
            if (r == RowEndMarker) continue;
            if (r < 0) levels.push_back(-r / 100);
            else {
                levels.push_back(r / 100);
                levels.push_back(r % 100);
            }
        }
        std::vector<int> scene;
        for (const rig::Row &row : rows) scene.insert(scene.end(), row.begin(), row.end());
        int worst = levels.size() == scene.size() ? 0 : 99;
        for (std::size_t k = 0; k < std::min(levels.size(), scene.size()); ++k)
            worst = std::max(worst, std::abs(levels[k] - scene[k]));
        // Distinct levels rising along the first row.
        int rising = 0, top = -1;
        for (std::size_t k = 0; k < std::min<std::size_t>(levels.size(), rows[0].size()); ++k) {
            if (levels[k] > top) {
                ++rising;
                top = levels[k];
            }
        }
        const std::set<int> distinct(levels.begin(), levels.begin() + static_cast<long>(std::min(levels.size(), rows[0].size())));
        std::printf("ramp black to white paper (%zu readings a row, sensor noise %d raw): %zu distinct levels, %d of "
                    "them rising one after the other (the scene's %zu), largest error %d\n", rows[0].size(), noise,
                    distinct.size(), rising, std::set<int>(rows[0].begin(), rows[0].end()).size(), worst);
    }
}

} // namespace

int main(int argc, char **argv)
{
    rig::Options o;
    o.rows = 20;
    for (int i = 1; i < argc; ++i) {
        auto next = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
        if (!std::strcmp(argv[i], "--width")) o.width = next();
        else if (!std::strcmp(argv[i], "--rows")) o.rows = next();
        else if (!std::strcmp(argv[i], "--rows-per-batch")) o.rowsPerBatch = next();
        else if (!std::strcmp(argv[i], "--store")) o.storeCapacity = next();
        else if (!std::strcmp(argv[i], "--no-jitter")) o.widthJitter = false;
        else {
            std::fprintf(stderr, "bench_program: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    std::string error;
    const std::vector<rig::Row> rows = rig::makeRows(o, &error);
    const rig::Geometry g;
    Watched mechanics(rows, g);
    rig::Firmware firmware(&mechanics);
    const rig::ProgramImage shipped = rig::ProgramImage::parse(scanProgramImage(), &error);
    auto p = rig::scanParameters(shipped, &error);
    if (!p || !rig::loadProgram(firmware, shipped, &error)) {
        std::fprintf(stderr, "bench_program: %s\n", error.c_str());
        return 1;
    }
    std::size_t widest = 1;
    for (const rig::Row &row : rows) widest = std::max(widest, row.size());
    p->readings = static_cast<int>(widest);
    p->rows = o.rows;
    p->rowsPerBatch = o.rowsPerBatch;
    p->storeSize = std::min(o.storeCapacity - 1, p->rowsPerBatch * (p->readings + 1) / 2 + p->rowsPerBatch);
    const auto program = rig::withParameters(shipped, *p, &error);
    if (!program || !rig::loadProgram(firmware, *program, &error) || !firmware.startTask(0, 0.0)) {
        std::fprintf(stderr, "bench_program: %s\n", error.c_str());
        return 1;
    }

    const auto wall = std::chrono::steady_clock::now();
    std::vector<int> levels;
    double now = 0.0;
    int batches = 0;
    // Run was pressed: the program homes its carriage and waits for the first 0.
    for (double due = firmware.nextDueMs(); std::isfinite(due); due = firmware.nextDueMs()) {
        firmware.advance(now = due);
    }
    const double started = now;
    firmware.setVariable(signalling::SignalVariable, signalling::SignalGoOn);
    while (batches < 100000) {
        const double due = firmware.nextDueMs();
        if (!std::isfinite(due)) {
            if (firmware.variable(signalling::SignalVariable) != signalling::SignalBatchReady) break;
            const std::vector<std::int16_t> store = firmware.datalog();
            for (std::size_t k = 1; k < store.size(); ++k) {
                const int r = store[k];
                if (r == RowEndMarker) continue;
                if (r < 0) levels.push_back(-r / 100);
                else {
                    levels.push_back(r / 100);
                    levels.push_back(r % 100);
                }
            }
            ++batches;
            if (firmware.variable(rig::scanvar::RowsDone) >= o.rows) break;
            firmware.setVariable(signalling::SignalVariable, signalling::SignalGoOn);
            continue;
        }
        now = due;
        firmware.advance(now);
    }
    const double wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall).count();

    // The scene at the reading positions, and how far from them the carriage stopped.
    std::vector<int> scene;
    for (const rig::Row &row : rows) scene.insert(scene.end(), row.begin(), row.end());
    long differ = 0;
    for (std::size_t k = 0; k < std::max(scene.size(), levels.size()); ++k) {
        differ += k >= scene.size() || k >= levels.size() || scene[k] != levels[k];
    }
    double worst = 0.0, sum = 0.0;
    std::size_t placed = 0, row = 0, column = 0;
    for (std::size_t k = 0; k < mechanics.readAt.size(); ++k) {
        if (mechanics.seen[k] == rig::Mechanics::EdgePercent || row >= rows.size()) {
            ++row; // the edge ends the row
            column = 0;
            continue;
        }
        const double ideal = g.firstAtTicks + static_cast<double>(column) * g.stepTicks;
        const double off = mechanics.readAt[k] - ideal;
        worst = std::max(worst, std::abs(off));
        sum += off;
        ++placed;
        if (++column == rows[row].size() && rows[row].size() == widest) {
            ++row; // no edge in sight: the carriage's travel ends the row
            column = 0;
        }
    }

    // The motors alone: each reading's step at the reading power, the way home at the
    // return power, the page's feed.
    namespace model = rig::model;
    const double readSpeed = model::FullSpeedCountsPerMs * (0.5 - model::CarriageLoad) / (1.0 - model::CarriageLoad);
    const double homeSpeed = model::FullSpeedCountsPerMs;
    double motorsMs = 0.0;
    for (const rig::Row &r : rows) {
        const double far = g.firstAtTicks + (static_cast<double>(r.size()) - (r.size() < widest ? 0.0 : 1.0)) * g.stepTicks;
        motorsMs += far / readSpeed + far / homeSpeed + model::PageRowMs;
    }
    std::printf("scene %d x %d (widest row %zu), %d rows a batch, store %d entries: %d batches\n", o.width, o.rows,
                widest, o.rowsPerBatch, p->storeSize, batches);
    std::printf("levels recorded %zu, scene's %zu, differing %ld (target 0)\n", levels.size(), scene.size(), differ);
    std::printf("carriage at the readings: %.2f counts from the reading's place on average, %.2f at worst "
                "(half a step is %d)\n", placed ? sum / static_cast<double>(placed) : 0.0, worst, g.stepTicks / 2);
    const double pageMs = now - started;
    std::printf("page on the RCX's clock %.1f s, its motors alone %.1f s: %.1f %% on top for the program "
                "(%.0f ms a reading)\n", pageMs / 1000.0, motorsMs / 1000.0, 100.0 * (pageMs - motorsMs) / motorsMs,
                pageMs / static_cast<double>(scene.size()));
    std::printf("simulated in %.0f ms of this machine's time\n", wallMs);
    forwardRatio(rows, pageMs);
    rampScan();
    for (const std::string &line : firmware.log()) std::printf("firmware: %s\n", line.c_str());
    return 0;
}
