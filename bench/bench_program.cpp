// The shipped scanning program (rcx/scan.nqc) on the rig's firmware and mechanics, paced by
// a PC that answers every batch at once, at the real model and at the fast one the rig had
// before (instructions at 0.25 ms, a carriage four times faster, no play, no braking
// distance, no sag), side by side: the page's time on the RCX's clock and its parts
// (carriage forward, return, page feed, the program's own instructions between moves, and
// the uploads a 2400-baud tower would add), and where the carriage stood on average while
// the program sampled a reading, against the reading's place (half a step either side is its
// cell); then, at the real model, the page's time against the carriage
// motor's forward passes, a ramp from black to white paper, and the corners of the range real
// rigs span. Prints, asserts nothing.
//
//   bench_program [--width N] [--rows N] [--rows-per-batch N] [--store N] [--no-jitter]

#include "Controller.h"
#include "Mechanics.h"
#include "Rig.h"
#include "Scene.h"
#include "ScanImage.h"
#include "ScanProgram.h"
#include "link/codec/RcxCodec.h"
#include "link/codec/Signalling.h"
#include "common/RowEnd.h"
#include "support/RampScene.h"
#include "support/StoreRows.h"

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

namespace model = rig::model;

// The mechanics, timing the motors and noting where the carriage stood on average while the
// program sampled a reading.
class Watched : public rig::Mechanics {
public:
    using Mechanics::Mechanics;
    const rig::Firmware *firmware = nullptr;
    double forwardMs = 0.0, returnMs = 0.0, feedMs = 0.0;
    std::vector<double> offsets; // carriage against the reading's place, in counts
    std::vector<double> spans;   // the sample farthest off the reading's place, in counts
    std::vector<bool> readBack;  // the reading was taken on the carriage's way back
    void setOutputs(const std::array<rig::Output, 3> &outputs, double nowMs) override
    {
        const double dt = nowMs - m_lastMs;
        const rig::Output &a = m_outputs[CarriageOutput];
        if (a.mode == rig::OutputMode::On) {
            (a.forward ? forwardMs : returnMs) += dt;
        }
        // The carriage backing up in a row: the reading is taken again, and only that counts.
        const rig::Output &next = outputs[CarriageOutput];
        if (m_count >= 0 && next.mode == rig::OutputMode::On && next.forward == m_back) {
            m_sum = 0.0;
            m_samples = 0;
        }
        if (m_outputs[PageOutput].mode == rig::OutputMode::On) {
            feedMs += dt;
        }
        m_outputs = outputs;
        m_lastMs = nowMs;
        Mechanics::setOutputs(outputs, nowMs);
    }
    int rawSensor(int port, double nowMs) override
    {
        // The firmware asks for a sample when the program reads one: a reading's samples are
        // those while the program's place for it stands (read back, tape passed over at the
        // row's start is a reading too). Its place is the reading's cell the samples lie in
        // on average: the levels tell a reading in the wrong cell.
        if (port == LightInput && firmware) {
            const int count = firmware->variable(rig::scanvar::Count);
            const int target = firmware->variable(rig::scanvar::Target);
            if (count != m_count || target != m_target) {
                close();
                m_count = count;
                m_target = target;
                m_back = firmware->variable(rig::scanvar::Back) > 0;
            }
            if (count >= 0) {
                const double at = carriageTicks(nowMs);
                m_low = m_samples ? std::min(m_low, at) : at;
                m_high = m_samples ? std::max(m_high, at) : at;
                m_sum += at;
                ++m_samples;
            }
        }
        return Mechanics::rawSensor(port, nowMs);
    }

private:
    void close()
    {
        if (m_count >= 0 && m_samples > 0) {
            const double mean = m_sum / m_samples, first = geometry().firstAtTicks, step = geometry().stepTicks;
            const double place = first + std::round((mean - first) / step) * step;
            offsets.push_back(mean - place);
            spans.push_back(std::max(std::abs(m_low - place), std::abs(m_high - place)));
            readBack.push_back(m_back);
        }
        m_sum = 0.0;
        m_samples = 0;
    }
    std::array<rig::Output, 3> m_outputs{};
    double m_lastMs = 0.0;
    int m_count = -1;
    int m_target = 0;
    bool m_back = false;
    double m_sum = 0.0;
    double m_low = 0.0, m_high = 0.0;
    int m_samples = 0;
};

struct Profile {
    const char *name;
    rig::Build build;
    double instructionMs;
};

struct Result {
    double pageMs = 0.0, forwardMs = 0.0, returnMs = 0.0, feedMs = 0.0, uploadsMs = 0.0, wallMs = 0.0;
    std::size_t readings = 0, withinHalf = 0, levels = 0;
    long differ = 0;
    double worst = 0.0, mean = 0.0;
    double farthest = 0.0;   // the sample farthest off its reading's place
    std::size_t readBack = 0;              // readings taken on the way back
    double meanForward = 0.0, meanBack = 0.0; // the carriage past the place, each way
    int play = 0;                          // the play the program measured
    std::size_t strayed = 0; // readings with a sample beyond half a step of their place
    int fault = 0;
    int batches = 0;
    double firstBatchMs = -1.0; // from Trellum's first 0 to the first batch handed over
    int rowsPerBatch = 0;
    std::vector<std::string> log;
};

// A message and its reply at 2400 baud (11 bits a byte) with the RCX's 12 ms turnaround.
double messageMs(std::size_t request, std::size_t reply)
{
    return static_cast<double>(rcx::framedLength(request) + rcx::framedLength(reply)) * 11000.0 / 2400.0 + 12.0;
}

// What Trellum sends for a batch of `entries` (the size entry included): a poll that sees
// 9999, the uploads in chunks of 50, and the 0 that asks for the next.
double batchUploadMs(std::size_t entries)
{
    double ms = messageMs(3, 3) + messageMs(5, 1);
    for (std::size_t first = 0; first < entries; first += 50) {
        ms += messageMs(5, 1 + 3 * std::min<std::size_t>(50, entries - first));
    }
    return ms;
}

Result run(const rig::Options &o, const std::vector<rig::Row> &rows, const Profile &profile, std::string *error,
           const rig::Geometry &g = {})
{
    Result r;
    Watched mechanics(rows, g, profile.build);
    rig::Firmware firmware(&mechanics);
    mechanics.firmware = &firmware;
    firmware.setInstructionMs(profile.instructionMs);
    firmware.setSleepMinutes(0); // the page's whole time, even where the program leaves the timer on
    const rig::ProgramImage shipped = rig::ProgramImage::parse(scanProgramImage(), error);
    auto p = rig::scanParameters(shipped, error);
    if (!p || !rig::loadProgram(firmware, shipped, error)) {
        return r;
    }
    std::size_t widest = 1;
    for (const rig::Row &row : rows) widest = std::max(widest, row.size());
    p->readings = static_cast<int>(widest);
    p->rows = o.rows;
    p->rowsPerBatch = o.rowsPerBatch;
    r.rowsPerBatch = o.rowsPerBatch;
    p->firstAtTicks = g.firstAtTicks;
    p->stepTicks = g.stepTicks;
    p->tapeAtTicks = g.tapeRefAtTicks;
    p->blackAtTicks = g.blackRefAtTicks;
    p->whiteAtTicks = g.whiteRefAtTicks;
    p->storeSize = std::min(o.storeCapacity - 1, p->rowsPerBatch * (p->readings + 1) / 2 + 2 * p->rowsPerBatch);
    p->oneWay = o.oneWay;
    const auto program = rig::withParameters(shipped, *p, error);
    if (!program || !rig::loadProgram(firmware, *program, error) || !firmware.startTask(0, 0.0)) {
        return r;
    }

    const auto wall = std::chrono::steady_clock::now();
    StoreRows taken;
    double now = 0.0;
    // Run was pressed: the program homes its carriage, measures the rig and waits for the
    // first 0 (its sign of life keeps it running meanwhile).
    for (double due = firmware.nextDueMs(); std::isfinite(due) && due < 60000.0; due = firmware.nextDueMs()) {
        firmware.advance(now = due);
    }
    const double started = now;
    const Watched before = mechanics;
    firmware.setVariable(signalling::SignalVariable, signalling::SignalGoOn);
    // A page that takes more than a day is a hang.
    while (r.batches < 100000 && now - started < 24 * 3600e3) {
        const double due = firmware.nextDueMs();
        const int signal = firmware.variable(signalling::SignalVariable);
        if (!std::isfinite(due) || signal == signalling::SignalBatchReady || (signal >= 7701 && signal <= 7719)) {
            if (signal != signalling::SignalBatchReady) {
                r.fault = signal;
                break;
            }
            const std::vector<std::int16_t> store = firmware.datalog();
            taken.addAll(std::vector<std::int16_t>(store.begin() + 1, store.end()));
            r.uploadsMs += batchUploadMs(store.size());
            if (r.batches++ == 0)
                r.firstBatchMs = now - started;
            if (firmware.variable(rig::scanvar::RowsDone) >= o.rows) break;
            firmware.setVariable(signalling::SignalVariable, signalling::SignalGoOn);
            continue;
        }
        firmware.advance(now = due);
    }
    r.wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall).count();
    r.pageMs = now - started;
    r.forwardMs = mechanics.forwardMs - before.forwardMs;
    r.returnMs = mechanics.returnMs - before.returnMs;
    r.feedMs = mechanics.feedMs - before.feedMs;

    std::vector<int> scene, levels;
    for (const rig::Row &row : rows) scene.insert(scene.end(), row.begin(), row.end());
    for (const rig::Row &row : taken.rows) levels.insert(levels.end(), row.begin(), row.end());
    r.levels = levels.size();
    for (std::size_t k = 0; k < std::max(scene.size(), levels.size()); ++k) {
        r.differ += k >= scene.size() || k >= levels.size() || scene[k] != levels[k];
    }
    double sum = 0.0, sumBack = 0.0;
    for (std::size_t k = before.offsets.size(); k < mechanics.offsets.size(); ++k) {
        const double off = mechanics.offsets[k];
        r.worst = std::max(r.worst, std::abs(off));
        sum += off;
        ++r.readings;
        if (mechanics.readBack[k]) {
            sumBack += off;
            ++r.readBack;
        }
        r.withinHalf += std::abs(off) < g.stepTicks / 2.0;
        r.farthest = std::max(r.farthest, mechanics.spans[k]);
        r.strayed += mechanics.spans[k] >= g.stepTicks / 2.0;
    }
    r.mean = r.readings ? sum / static_cast<double>(r.readings) : 0.0;
    r.meanForward = r.readings > r.readBack ? (sum - sumBack) / static_cast<double>(r.readings - r.readBack) : 0.0;
    r.meanBack = r.readBack ? sumBack / static_cast<double>(r.readBack) : 0.0;
    r.play = firmware.variable(rig::scanvar::Play);
    r.log = firmware.log();
    return r;
}

// The page's time against what the carriage motor alone needs for the forward passes (each
// row from home to the tape beyond its last reading, at full power): the rest is the way home,
// the page feed and the program's own time. A one-way scan returns as fast as it goes out, so
// 2 is its floor.
double forwardPassesMs(const std::vector<rig::Row> &rows, const rig::Geometry &g, double countsPerMs)
{
    double forwardMs = 0.0;
    for (const rig::Row &r : rows)
        forwardMs += (g.firstAtTicks + static_cast<double>(r.size()) * g.stepTicks) / countsPerMs;
    return forwardMs;
}

void forwardRatio(const std::vector<rig::Row> &rows, const Result &bothWays, const Result &oneWay)
{
    const double forwardMs = forwardPassesMs(rows, rig::Geometry{}, rig::model::FullSpeedCountsPerMs);
    std::printf("page time / the carriage motor's forward passes: both ways %.2f, one way %.2f (a one-way scan's "
                "floor: 2.00); levels differing from the scene's: %ld and %ld\n",
                bothWays.pageMs / forwardMs, oneWay.pageMs / forwardMs, bothWays.differ, oneWay.differ);
    std::printf("the carriage past the place while sampling, on average: %.2f counts read forward, %.2f read back "
                "(%zu readings); play %d counts, measured %d\n",
                bothWays.meanForward, bothWays.meanBack, bothWays.readBack, rig::model::BacklashCounts, bothWays.play);
    std::printf("the first batch handed over %.1f s after the first 0 (rows a batch: %d; the page's mean row both "
                "ways: %.1f s)\n", bothWays.firstBatchMs / 1000.0, rows.empty() ? 0 : bothWays.rowsPerBatch,
                bothWays.pageMs / 1000.0 / static_cast<double>(std::max<std::size_t>(1, rows.size())));
}

// A ramp from black paper to white paper across the row, each level twice, read with a
// noisy light sensor and without: how many distinct levels come out, rising, and the largest
// error against the scene.
void rampScan()
{
    for (const int noise : {0, rig::model::SensorNoiseRaw}) {
        QTemporaryDir dir;
        const rig::Options o = rampFromBlackToWhitePaper(dir, 3, noise);
        std::string error;
        const std::vector<rig::Row> rows = rig::makeRows(o, &error);
        rig::Controller c(rows, o);
        double now = 0.0;
        // Until the program hands its batch over (or reports a fault): its sign of life keeps
        // it running while it waits.
        auto settle = [&](bool batch) {
            for (double due = c.nextDueMs(); std::isfinite(due) && due < now + 3600e3; due = c.nextDueMs()) {
                const int signal = c.variable(5);
                if ((batch && signal == 9999) || (signal >= 7701 && signal <= 7719))
                    return;
                c.advance(now = std::max(now, due));
            }
        };
        c.handle({0x14, 5, 2, 0, 0}, now);
        settle(true);
        const std::vector<std::int16_t> store = c.storeEntries();
        StoreRows taken;
        taken.addAll(std::vector<std::int16_t>(store.begin() + 1, store.end()));
        std::vector<int> levels;
        for (const rig::Row &row : taken.rows) levels.insert(levels.end(), row.begin(), row.end());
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

// The corners of the range real rigs span, one at a time against the real model: the
// firmware's pace with the carriage's speed, the gears' play, and the gearing (a step of 4 and
// 32 counts, the strips and the first reading placed as trellum-rig --step places them).
void corners(const rig::Options &o, const std::vector<rig::Row> &rows)
{
    struct Corner {
        double pace = 3.2, countsPerSecond = 80.0;
        int play = model::BacklashCounts, step = model::CountsPerTurn;
    };
    std::vector<Corner> list;
    for (const double pace : {2.0, 3.2, 6.0})
        for (const double speed : {25.0, 80.0, 250.0})
            list.push_back({pace, speed, model::BacklashCounts, model::CountsPerTurn});
    for (const int play : {0, 5, 16})
        list.push_back({3.2, 80.0, play, model::CountsPerTurn});
    for (const int step : {4, 32})
        for (const auto &[pace, speed] : {std::pair{3.2, 80.0}, std::pair{6.0, 250.0}, std::pair{2.0, 25.0}})
            list.push_back({pace, speed, model::BacklashCounts, step});
    std::printf("corners (%d x %d): pace ms, counts/s at full power, play, step: page s, page / forward passes at "
                "full power, readings, with a sample beyond half a step, the farthest sample off its place, levels "
                "differing, the carriage's mean place read back less read forward (counts), the play measured\n",
                o.width, o.rows);
    for (const Corner &c : list) {
        rig::Build b;
        b.fullSpeedCountsPerMs = c.countsPerSecond / 1000.0;
        b.backlashCounts = c.play;
        rig::Geometry g;
        g.stepTicks = c.step;
        g.tapeRefAtTicks = std::max(1, c.step / 2);
        g.blackRefAtTicks = g.tapeRefAtTicks + c.step;
        g.whiteRefAtTicks = g.blackRefAtTicks + c.step;
        g.firstAtTicks = g.whiteRefAtTicks + c.step;
        std::string error;
        const Result r = run(o, rows, {"corner", b, c.pace}, &error, g);
        std::printf("  %3.1f %4.0f %2d %2d: %7.1f s %5.2f %5zu %3zu %5.2f %4ld %5.2f %2d%s%s\n", c.pace, c.countsPerSecond,
                    c.play, c.step, r.pageMs / 1000.0, r.pageMs / forwardPassesMs(rows, g, b.fullSpeedCountsPerMs),
                    r.readings, r.strayed, r.farthest, r.differ, r.meanBack - r.meanForward, r.play,
                    r.fault ? (" fault " + std::to_string(r.fault)).c_str() : "",
                    error.empty() ? "" : (" " + error).c_str());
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

    rig::Build fast;
    fast.fullSpeedCountsPerMs = 0.32;
    fast.load = 0.0;
    fast.backlashCounts = 0;
    fast.brakeMs = 0.0;
    fast.coastMs = 0.0;
    fast.rotationJumps = false;
    fast.sagVoltsPerMotorHour = 0.0;
    const Profile profiles[] = {{"real model", rig::Build{}, 3.2}, {"fast model", fast, 0.25}};
    Result results[2];
    for (int k = 0; k < 2; ++k) {
        results[k] = run(o, rows, profiles[k], &error);
        if (!error.empty()) {
            std::fprintf(stderr, "bench_program: %s\n", error.c_str());
            return 1;
        }
    }

    std::size_t widest = 1;
    for (const rig::Row &row : rows) widest = std::max(widest, row.size());
    std::printf("scene %d x %d (widest row %zu), %d rows a batch; the sleep timer off\n", o.width, o.rows, widest,
                o.rowsPerBatch);
    std::printf("%-44s %14s %14s\n", "", profiles[0].name, profiles[1].name);
    auto line = [&](const char *what, auto get, const char *format) {
        std::printf("%-44s", what);
        for (const Result &r : results) std::printf(format, get(r));
        std::printf("\n");
    };
    const double s = 1000.0;
    line("page on the RCX's clock (s)", [&](const Result &r) { return r.pageMs / s; }, " %14.1f");
    line("  carriage forward (s)", [&](const Result &r) { return r.forwardMs / s; }, " %14.1f");
    line("  carriage return (s)", [&](const Result &r) { return r.returnMs / s; }, " %14.1f");
    line("  page feed (s)", [&](const Result &r) { return r.feedMs / s; }, " %14.1f");
    line("  the program's own, between moves (s)",
         [&](const Result &r) { return (r.pageMs - r.forwardMs - r.returnMs - r.feedMs) / s; }, " %14.1f");
    line("uploads at 2400 baud, on top (s)", [&](const Result &r) { return r.uploadsMs / s; }, " %14.1f");
    line("a reading, all in (ms)",
         [&](const Result &r) { return r.readings ? (r.pageMs + r.uploadsMs) / static_cast<double>(r.readings) : 0.0; },
         " %14.0f");
    line("batches", [&](const Result &r) { return r.batches; }, " %14d");
    line("readings taken", [&](const Result &r) { return r.readings; }, " %14zu");
    line("  sampled within half a step of their place (%)",
         [&](const Result &r) { return r.readings ? 100.0 * static_cast<double>(r.withinHalf) / static_cast<double>(r.readings) : 0.0; },
         " %14.1f");
    line("  carriage past the place while sampling, mean", [&](const Result &r) { return r.mean; }, " %14.2f");
    line("  carriage off the place while sampling, worst", [&](const Result &r) { return r.worst; }, " %14.2f");
    line("  the sample farthest off its place", [&](const Result &r) { return r.farthest; }, " %14.2f");
    line("levels recorded", [&](const Result &r) { return r.levels; }, " %14zu");
    line("  differing from the scene's", [&](const Result &r) { return r.differ; }, " %14ld");
    line("simulated in (ms of this machine)", [&](const Result &r) { return r.wallMs; }, " %14.0f");
    for (int k = 0; k < 2; ++k) {
        for (const std::string &l : results[k].log) std::printf("firmware (%s): %s\n", profiles[k].name, l.c_str());
    }
    std::printf("real model:\n");
    rig::Options oneWay = o;
    oneWay.oneWay = true;
    forwardRatio(rows, results[0], run(oneWay, rows, profiles[0], &error));
    rampScan();
    rig::Options small = o;
    small.width = 30;
    small.rows = 4;
    corners(small, rig::makeRows(small, &error));
    return 0;
}
