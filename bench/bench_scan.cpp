// Scan run figures at the real wire pace, in the real window (offscreen) against the
// simulated rig: how long the event loop stalls during a scan, and how a whole scan's time
// compares with the time its bytes need on the wire at 2400 baud, and what a noisy infrared
// path costs (bytes lost or corrupted each way, a blackout during an upload), and what the
// scan journal (synced after every batch) costs: the same scan without it and with it.
// Prints, asserts nothing.
//
//   bench_scan [--width N] [--rows N] [--rows-per-batch N] [--usb] [--fast]
//              [--lose RATE] [--corrupt RATE] [--replies-only] [--seed N] [--blackout MS]
//              [--view]     (the whole-scan view open beside the window, following the scan)

#include "BenchRig.h"
#include "app/MainWindow.h"
#include "files/ScanJournal.h"
#include "app/PortMap.h"
#include "link/SerialLink.h"
#include "support/MessageBoxes.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

namespace {

// Passes every call to the real link, counting calls and the time spent in them.
class CountingLink : public RcxLink {
public:
    explicit CountingLink(std::unique_ptr<RcxLink> inner) : m_inner(std::move(inner)) {}

    struct Figures {
        int calls = 0;
        double ms = 0;
    };
    std::map<QString, Figures> figures;

    template <typename F>
    auto timed(const char *name, F f)
    {
        QElapsedTimer t;
        t.start();
        auto result = f();
        Figures &fig = figures[QString::fromLatin1(name)];
        ++fig.calls;
        fig.ms += t.nsecsElapsed() / 1e6;
        return result;
    }

    void setPortNumber(std::int16_t port) override { m_inner->setPortNumber(port); }
    std::int16_t portNumber() const override { return m_inner->portNumber(); }
    bool OpenLink() override { return timed("OpenLink", [&] { return m_inner->OpenLink(); }); }
    bool CheckTowerCable() override { return timed("CheckTowerCable", [&] { return m_inner->CheckTowerCable(); }); }
    bool CheckTower() override { return timed("CheckTower", [&] { return m_inner->CheckTower(); }); }
    bool CheckRcx() override { return timed("CheckRcx", [&] { return m_inner->CheckRcx(); }); }
    void CloseLink() override { m_inner->CloseLink(); }
    std::int16_t ReadValue(std::int16_t s, std::int16_t n) override
    {
        return timed("ReadValue", [&] { return m_inner->ReadValue(s, n); });
    }
    void WriteVariable(std::int16_t v, std::int16_t s, std::int16_t value) override
    {
        timed("WriteVariable", [&] {
            m_inner->WriteVariable(v, s, value);
            return 0;
        });
    }
    std::optional<UploadTable> UploadRecords(std::int16_t first, std::int16_t count) override
    {
        return timed(count == 0 ? "UploadRecords (count 0)" : "UploadRecords",
                     [&] { return m_inner->UploadRecords(first, count); });
    }
    QString lastFailure() const override { return m_inner->lastFailure(); }
    QString devicePath() const override { return m_inner->devicePath(); }

private:
    std::unique_ptr<RcxLink> m_inner;
};

// The probe: a 5 ms timer; how late it fires is how long the event loop was held.
class Probe {
public:
    static constexpr int Ms = 5;
    Probe()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(Ms);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const double now = m_clock.nsecsElapsed() / 1e6;
            const QString here = where ? where() : QString();
            if (m_last >= 0) {
                const double late = std::max(0.0, now - m_last - Ms);
                if (late >= m_longest) {
                    m_longest = late;
                    longestWhere = QStringLiteral("at %1 ms, from \"%2\" to \"%3\"").arg(m_last, 0, 'f', 0).arg(m_here, here);
                }
                m_lateness.push_back(late);
            }
            m_last = now;
            m_here = here;
        });
        m_clock.start();
        m_timer.start();
    }
    // Sorted.
    std::vector<double> stop()
    {
        m_timer.stop();
        std::sort(m_lateness.begin(), m_lateness.end());
        return m_lateness;
    }

    // What the program was doing, sampled at every tick; the longest stall is placed by it.
    std::function<QString()> where;
    QString longestWhere;

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    double m_last = -1;
    double m_longest = 0;
    QString m_here;
    std::vector<double> m_lateness;
};

// A rig with its link in `folder`, COM1 mapped to it; the bench ends if it cannot start.
std::unique_ptr<rig::Rig> startRig(const rig::Options &o, const QString &folder)
{
    std::unique_ptr<rig::Rig> scanner = bench::startRig(o, folder, "bench_scan");
    PortMap::setDevicePath(1, QString::fromStdString(scanner->linkPath()));
    PortMap::setTowerKind(1, o.usb ? PortMap::TowerKind::Usb : PortMap::TowerKind::Serial);
    return scanner;
}

// A window as the program makes it, on `link`, shown.
std::unique_ptr<MainWindow> openWindow(std::unique_ptr<RcxLink> link)
{
    auto w = std::make_unique<MainWindow>([&link] { return std::move(link); });
    w->startUp();
    w->show();
    return w;
}

struct ScanRun {
    double scanMs = 0;
    std::vector<double> lateness; // sorted
    QString longestWhere;         // when and between which status texts
};

// One whole scan: Start clicked, and Stop once the whole picture is in, as a user watching
// it would (or, should records go missing, once the rig has scanned its last row and nothing
// more came for 30 s).
ScanRun scanWhole(MainWindow &w, const rig::Rig &scanner)
{
    const std::size_t all = scanner.expectedSamples().size();
    QTimer stopper;
    stopper.setInterval(5);
    std::size_t seen = 0;
    QElapsedTimer sinceGrowth;
    sinceGrowth.start();
    QObject::connect(&stopper, &QTimer::timeout, [&] {
        const std::size_t now = w.document().samples().size();
        if (now != seen) {
            seen = now;
            sinceGrowth.restart();
        }
        if (now >= all || (scanner.pictureFinished() && sinceGrowth.elapsed() > 30000)) {
            stopper.stop();
            w.findChild<QPushButton *>(QStringLiteral("cmdStop"))->click();
        }
    });
    ScanRun run;
    Probe probe;
    probe.where = [&w] { return w.status(); };
    QElapsedTimer clock;
    clock.start();
    stopper.start();
    w.findChild<QPushButton *>(QStringLiteral("cmdStart"))->click(); // the whole scan runs inside the click
    run.scanMs = clock.nsecsElapsed() / 1e6;
    run.lateness = probe.stop();
    run.longestWhere = probe.longestWhere;
    return run;
}

// The probe in an idle event loop for as long as a scan took: what the machine alone does to
// it (a virtual machine's CPU can be taken away for tens of milliseconds at a time).
std::vector<double> idleLateness(double ms)
{
    Probe probe;
    QEventLoop idle;
    QTimer::singleShot(int(ms), &idle, &QEventLoop::quit);
    idle.exec();
    return probe.stop();
}

std::size_t over(const std::vector<double> &lateness, double ms)
{
    return std::size_t(std::count_if(lateness.begin(), lateness.end(), [ms](double l) { return l > ms; }));
}

double longest(const std::vector<double> &sorted)
{
    return sorted.empty() ? 0.0 : sorted.back();
}

double p99(const std::vector<double> &sorted)
{
    return sorted.empty() ? 0.0 : sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
}

// One whole scan of a fresh rig in a fresh window, its journal on or off.
ScanRun scanWithJournal(const rig::Options &o, bool journal)
{
    QTemporaryDir dir;
    const std::unique_ptr<rig::Rig> scanner = startRig(o, dir.path());
    const std::unique_ptr<MainWindow> w = openWindow(std::make_unique<SerialLink>(PortMap::lookup()));
    w->journal().setEnabled(journal);
    const ScanRun run = scanWhole(*w, *scanner);
    w->journal().discard();
    scanner->stop();
    return run;
}

struct CommitRun {
    std::vector<double> commitMs, lateness; // sorted
};

// The journal alone, away from the link's own waits: 50 commits of a 200-sample batch with
// the event loop running between them, as during a scan. Off, the same loop shows what the
// machine's other load alone does to the probe.
CommitRun commitsAlone(const QString &folder, bool enabled)
{
    CommitRun run;
    ScanJournal journal(folder);
    journal.setEnabled(enabled);
    journal.beginRun();
    Probe probe;
    for (int i = 0; i < 50; ++i) {
        for (int k = 0; k < 199; ++k)
            journal.addLevel(36 + k % 35);
        journal.addRowEnd();
        QElapsedTimer t;
        t.start();
        journal.commit({36, 70, 199, 0, std::int16_t(i)}, [] { QCoreApplication::processEvents(); });
        run.commitMs.push_back(t.nsecsElapsed() / 1e6);
        QEventLoop idle;
        QTimer::singleShot(10, &idle, &QEventLoop::quit);
        idle.exec();
    }
    run.lateness = probe.stop();
    const QString message = journal.takeFailureMessage();
    if (!message.isEmpty())
        std::fprintf(stderr, "journal: %s\n", qPrintable(message));
    journal.discard();
    std::sort(run.commitMs.begin(), run.commitMs.end());
    return run;
}

// What the journal costs: whole scans without and with it in turns, three of each (the
// machine's other load varies more than the journal costs), and commits alone.
void reportJournalCost(rig::Options o, const QString &dataFolder)
{
    o.lossRate = o.corruptRate = o.requestLossRate = o.requestCorruptRate = 0;
    std::vector<double> offMs, onMs;
    double offStall = 0, onStall = 0;
    QString offWhere, onWhere;
    for (int i = 0; i < 3; ++i) {
        const ScanRun off = scanWithJournal(o, false);
        const ScanRun on = scanWithJournal(o, true);
        offMs.push_back(off.scanMs);
        onMs.push_back(on.scanMs);
        if (longest(off.lateness) > offStall) {
            offStall = longest(off.lateness);
            offWhere = off.longestWhere;
        }
        if (longest(on.lateness) > onStall) {
            onStall = longest(on.lateness);
            onWhere = on.longestWhere;
        }
    }
    std::sort(offMs.begin(), offMs.end());
    std::sort(onMs.begin(), onMs.end());
    const CommitRun alone = commitsAlone(dataFolder + QStringLiteral("/alone"), true);
    const CommitRun control = commitsAlone(dataFolder + QStringLiteral("/alone"), false);

    std::printf("\nscan journal (written and synced after every batch, before the RCX goes on)\n");
    std::printf("  whole scan without / with it, median of 3: %.0f / %.0f ms, ratio %.3f (target 1.02 or less)\n",
                offMs[1], onMs[1], onMs[1] / offMs[1]);
    std::printf("  longest stall of those scans without / with it: %.1f / %.1f ms\n    (%s / %s)\n", offStall,
                onStall, qPrintable(offWhere), qPrintable(onWhere));
    std::printf("  alone, 50 commits of 200 samples: write + sync median %.1f ms, longest %.1f ms\n",
                alone.commitMs[alone.commitMs.size() / 2], longest(alone.commitMs));
    std::printf("    event loop meanwhile: longest stall %.1f ms, p99 %.2f ms (target 30 ms or less);\n"
                "    the same loop with the journal off: %.1f ms, p99 %.2f ms (the machine's own load)\n",
                longest(alone.lateness), p99(alone.lateness), longest(control.lateness), p99(control.lateness));
}

} // namespace

int main(int argc, char **argv)
{
    // The journals go to a temporary folder on the disk, where a sync costs what it costs.
    const bench::PrivateHomes homes;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // A message box would wait for a user who is not there: printed, and answered OK or Yes.
    MessageBoxWatcher boxes;
    boxes.onShown = [](const MsgBoxRequest &r) {
        std::fprintf(stderr, "message box: %s %s\n", qPrintable(r.text), qPrintable(r.details));
    };

    rig::Options o;
    o.wire = bench::flag(argc, argv, "--fast") ? rig::Wire::Fast : rig::Wire::Real;
    o.replyDelayMs = -1;
    o.width = bench::numberOption(argc, argv, "--width", 24);
    o.rows = bench::numberOption(argc, argv, "--rows", 8);
    o.rowsPerBatch = bench::numberOption(argc, argv, "--rows-per-batch", 4);
    o.usb = bench::flag(argc, argv, "--usb");
    o.readingMs = 0.01; // the mechanics' time is not wire time: a reading in 10 µs
    // Each way, or (--replies-only) only on the way back from the RCX.
    const bool repliesOnly = bench::flag(argc, argv, "--replies-only");
    o.lossRate = bench::doubleOption(argc, argv, "--lose", 0);
    o.corruptRate = bench::doubleOption(argc, argv, "--corrupt", 0);
    o.requestLossRate = repliesOnly ? 0 : o.lossRate;
    o.requestCorruptRate = repliesOnly ? 0 : o.corruptRate;
    o.seed = std::uint32_t(bench::numberOption(argc, argv, "--seed", 1));
    const int blackoutMs = bench::numberOption(argc, argv, "--blackout", 0);
    QTemporaryDir dir;
    const std::unique_ptr<rig::Rig> rcx = startRig(o, dir.path());
    rig::Rig &scanner = *rcx;

    auto serial = std::make_unique<SerialLink>(PortMap::lookup());
    SerialLink *spirit = serial.get();
    auto counting = std::make_unique<CountingLink>(std::move(serial));
    CountingLink *link = counting.get();
    const std::unique_ptr<MainWindow> window = openWindow(std::move(counting));
    MainWindow &w = *window;
    const bool view = bench::flag(argc, argv, "--view");
    if (view)
        w.showWholeScan();

    // A blackout of the infrared path as soon as the first upload of records is under way.
    QTimer beam;
    beam.setInterval(5);
    const long toPcAtStart = scanner.bytesToPc();
    QObject::connect(&beam, &QTimer::timeout, [&] {
        if (!w.document().samples().empty() || scanner.bytesToPc() > toPcAtStart + 200) {
            beam.stop();
            scanner.blackoutFor(blackoutMs);
        }
    });
    if (blackoutMs > 0)
        beam.start();

    const long fromPc0 = scanner.bytesFromPc();
    const long toPc0 = scanner.bytesToPc();
    const ScanRun run = scanWhole(w, scanner);
    const double scanMs = run.scanMs;
    const std::vector<double> &lateness = run.lateness;

    const long fromPc = scanner.bytesFromPc() - fromPc0;
    const long toPc = scanner.bytesToPc() - toPc0;
    // The serial tower's echo overlaps the request on the air: what the PC receives is
    // every byte that was on the air. A USB tower has no echo: requests plus replies.
    const long onAir = o.usb ? fromPc + toPc : toPc;
    const double wireMs = onAir * SerialLink::ByteMs;

    auto pct = [&](double p) {
        return lateness.empty() ? 0.0 : lateness[std::min(lateness.size() - 1, std::size_t(p * lateness.size()))];
    };

    int exchanges = 0;
    for (const auto &[name, fig] : link->figures)
        if (!name.contains(QLatin1String("count 0")))
            exchanges += fig.calls;

    std::printf("scan: %d x %d readings, %d rows a batch, %s tower, %s%s\n", o.width, o.rows, o.rowsPerBatch,
                o.usb ? "USB" : "serial", o.wire == rig::Wire::Real ? "real wire pace" : "fast wire",
                view ? ", whole-scan view open" : "");
    if (o.lossRate > 0 || o.corruptRate > 0 || blackoutMs > 0)
        std::printf("noisy path: %.2f %% of bytes lost and %.2f %% corrupted %s, seed %u; blackout %d ms\n",
                    100 * o.lossRate, 100 * o.corruptRate, repliesOnly ? "in replies only" : "each way", o.seed,
                    blackoutMs);
    const std::vector<double> expected = scanner.expectedSamples();
    const bool exact = std::equal(w.document().samples().begin(), w.document().samples().end(), expected.begin(),
                                  expected.end());
    std::printf("samples received: %zu of %zu expected; batches: %d; document equals the rig's levels: %s\n",
                w.document().samples().size(), expected.size(), scanner.batchesRecorded(), exact ? "yes" : "NO");
    std::printf("retried exchanges: %d; upload pieces given up for smaller ones: %d\n", spirit->stats().retriedExchanges,
                spirit->stats().uploadSplits);
    std::printf("\nevent loop during the scan (probe every %d ms, %zu ticks)\n", Probe::Ms, lateness.size() + 1);
    std::printf("  longest stall: %.1f ms (target 30 ms or less), %s\n", lateness.empty() ? 0.0 : lateness.back(),
                qPrintable(run.longestWhere));
    std::printf("  lateness p50 %.2f ms, p99 %.2f ms; stalls over 30 ms: %zu\n", pct(0.5), pct(0.99),
                over(lateness, 30));
    const std::vector<double> idle = idleLateness(scanMs);
    std::printf("  the same probe in an idle loop for as long (the machine's own): longest %.1f ms, p99 %.2f ms, "
                "over 30 ms: %zu\n",
                longest(idle), p99(idle), over(idle, 30));

    std::printf("\nwhole scan (Start click to end of run): %.0f ms\n", scanMs);
    std::printf("  bytes on the air: %ld (PC sent %ld, PC received %ld) = %.0f ms at 2400 baud\n", onAir, fromPc,
                toPc, wireMs);
    std::printf("  scan time / wire time: %.2f (target 1.10 or less)\n", wireMs > 0 ? scanMs / wireMs : 0.0);
    const double fixedPerExchange = SerialLink::DefaultQuietGapMs + 12.0;
    std::printf("  exchanges on the wire: %d; at %d ms quiet gap + 12 ms RCX turnaround each: %.0f ms\n",
                exchanges, SerialLink::DefaultQuietGapMs, exchanges * fixedPerExchange);
    std::printf("  scan time / (wire time + those gaps): %.2f\n", scanMs / (wireMs + exchanges * fixedPerExchange));
    std::printf("\n  %-26s %8s %10s %10s\n", "call", "count", "total ms", "mean ms");
    for (const auto &[name, fig] : link->figures)
        std::printf("  %-26s %8d %10.0f %10.1f\n", qPrintable(name), fig.calls, fig.ms, fig.ms / fig.calls);

    scanner.stop();
    reportJournalCost(o, homes.data.path());
    return 0;
}
