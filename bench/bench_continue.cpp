// The continuation of a scan that Trellum did not end, at the real wire pace. A child window
// (this program again) scans the simulated rig and is killed with SIGKILL while it uploads a
// batch that waits in the RCX's store; then a new window here is offered the scan, continues
// it with Return's answer, and this prints the time from the new window's start and from the
// answer to the link check's end and to the first new level (target: the link check plus
// one poll, under 3 s). The scan then runs to its end: its document must equal the rig's
// picture. Prints, asserts nothing.
//
//   bench_continue [--width N] [--rows N] [--rows-per-batch N] [--kill-batch N]

#include "BenchRig.h"
#include "acquire/ScanEngine.h"
#include "app/MainWindow.h"
#include "app/PortMap.h"
#include "support/MessageBoxes.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

QPushButton *button(MainWindow &w, const char *name)
{
    return w.findChild<QPushButton *>(QString::fromLatin1(name));
}

// The child: a window that scans from the start until it is killed.
int scanChild(int argc, char **argv)
{
    QApplication app(argc, argv);
    MessageBoxWatcher boxes;
    boxes.onShown = [](const MsgBoxRequest &r) {
        std::fprintf(stderr, "scanning child: message box: %s %s\n", qPrintable(r.text), qPrintable(r.details));
        std::_Exit(3);
    };
    MainWindow w;
    w.startUp();
    w.show();
    QTimer::singleShot(0, &w, [&w] { button(w, "cmdStart")->click(); });
    app.exec();
    return 5; // the run ended without being killed
}

double msOf(const QElapsedTimer &clock)
{
    return double(clock.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && qstrcmp(argv[1], "--scan-child") == 0)
        return scanChild(argc, argv);

    // The port map and the journals in folders of their own, which the child shares.
    const bench::PrivateHomes homes;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    rig::Options o;
    o.wire = rig::Wire::Real;
    o.readingMs = 0.01; // the mechanics' time is not wire time: a reading in 10 µs
    o.replyDelayMs = -1;
    o.width = bench::numberOption(argc, argv, "--width", 60);
    o.rows = bench::numberOption(argc, argv, "--rows", 8);
    o.rowsPerBatch = bench::numberOption(argc, argv, "--rows-per-batch", 2);
    const int killBatch = bench::numberOption(argc, argv, "--kill-batch", 2);
    QTemporaryDir dir;
    const std::unique_ptr<rig::Rig> rcx = bench::startRig(o, dir.path(), "bench_continue");
    rig::Rig &scanner = *rcx;
    PortMap::setDevicePath(1, QString::fromStdString(scanner.linkPath()));
    PortMap::setTowerKind(1, PortMap::TowerKind::Serial);

    // The child scans; it is killed once a hundred bytes of batch `killBatch`'s upload are in.
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--scan-child")});
    if (!child.waitForStarted()) {
        std::fprintf(stderr, "bench_continue: the child did not start\n");
        return 1;
    }
    long uploadFrom = -1;
    QElapsedTimer waited;
    waited.start();
    while (child.state() == QProcess::Running && waited.elapsed() < 300000) {
        if (uploadFrom < 0 && scanner.batchesRecorded() >= killBatch && scanner.variable(5) == 9999)
            uploadFrom = scanner.bytesToPc();
        if (uploadFrom >= 0 && scanner.bytesToPc() > uploadFrom + 100) {
            ::kill(pid_t(child.processId()), SIGKILL);
            break;
        }
        child.waitForFinished(2);
    }
    if (!child.waitForFinished(10000) || child.exitStatus() != QProcess::CrashExit) {
        std::fprintf(stderr, "bench_continue: the child was not killed mid-upload (exit %d)\n", child.exitCode());
        return 1;
    }

    // The RCX goes on sending the reply it had begun; a program starts in less time than
    // that takes only here, and the link check would wait for the line to go quiet first.
    // Start again once it has, so that the figures below are the continuation's own.
    QElapsedTimer quiet;
    quiet.start();
    long lastToPc = scanner.bytesToPc();
    QElapsedTimer sinceByte;
    sinceByte.start();
    while (sinceByte.elapsed() < 200) {
        QThread::msleep(5);
        if (scanner.bytesToPc() != lastToPc) {
            lastToPc = scanner.bytesToPc();
            sinceByte.restart();
        }
    }
    const double quietMs = double(quiet.elapsed() - 200);

    // Trellum starts again: the question, Return's answer, the link check, the first new level.
    QElapsedTimer sinceStart;
    sinceStart.start();
    QElapsedTimer sinceAnswer;
    MessageBoxWatcher boxes;
    bool offered = false;
    boxes.onShown = [&](const MsgBoxRequest &r) {
        if (!offered && r.text.startsWith(QLatin1String("Trellum found a scan that did not end: "))) {
            offered = true;
            sinceAnswer.start(); // answered as soon as shown, with Return's answer
            return;
        }
        std::fprintf(stderr, "bench_continue: message box: %s %s\n", qPrintable(r.text), qPrintable(r.details));
    };
    MainWindow w;
    w.setEndProgram([] {}); // the figures are printed once the event loop is left
    w.startUp();
    w.show();
    auto *engine = w.findChild<ScanEngine *>();
    double checkedMs = -1, checkedFromAnswerMs = -1, firstLevelMs = -1, firstLevelFromAnswerMs = -1;
    std::size_t recovered = 0;
    QObject::connect(engine, &ScanEngine::stateChanged, &w, [&](const RunState &s, const RunState &previous) {
        if (previous.step != RunState::Step::Checking || !s.scanning())
            return; // past the link check and the read of variable 5
        checkedMs = msOf(sinceStart);
        checkedFromAnswerMs = msOf(sinceAnswer);
        recovered = w.document().samples().size();
    });
    const std::size_t all = scanner.expectedSamples().size();
    QTimer watch;
    watch.setInterval(1);
    QObject::connect(&watch, &QTimer::timeout, &w, [&] {
        const std::size_t now = w.document().samples().size();
        if (checkedMs >= 0 && firstLevelMs < 0 && now > recovered) {
            firstLevelMs = msOf(sinceStart);
            firstLevelFromAnswerMs = msOf(sinceAnswer);
        }
        if (now >= all) {
            watch.stop();
            button(w, "cmdStop")->click();
        }
    });
    watch.start();
    // exit(), not quit(): quit() asks the windows to close, and this one stays open.
    QObject::connect(
        engine, &ScanEngine::stateChanged, &app,
        [](const RunState &s) {
            if (s.step == RunState::Step::Ended)
                QCoreApplication::exit(0);
        },
        Qt::QueuedConnection);
    QTimer::singleShot(0, &w, &MainWindow::offerRecovery);
    QTimer::singleShot(300000, &app, [] { QCoreApplication::exit(1); });
    app.exec();

    const std::vector<double> expected = scanner.expectedSamples();
    const bool exact = std::equal(w.document().samples().begin(), w.document().samples().end(), expected.begin(),
                                  expected.end());
    std::printf("bench_continue: %d x %d readings, %d rows a batch, serial tower at the real wire pace\n", o.width,
                o.rows, o.rowsPerBatch);
    std::printf("killed while uploading batch %d; the RCX's reply went on for %.0f ms more; recovered %zu levels\n",
                killBatch, quietMs, recovered);
    std::printf("restart to the link check's end: %.0f ms (%.0f ms from the answer)\n", checkedMs, checkedFromAnswerMs);
    std::printf("restart to the first new level: %.0f ms (%.0f ms from the answer; target under 3000)\n",
                firstLevelMs, firstLevelFromAnswerMs);
    std::printf("the continued scan's document equals the rig's levels: %s (%zu of %zu)\n", exact ? "yes" : "NO",
                w.document().samples().size(), expected.size());
    scanner.stop();
    return 0;
}
