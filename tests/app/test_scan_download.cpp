// A scanning program of the user's own: nqc downloads it into the simulated rig's RCX,
// which has firmware and no program, and a scan in the real window brings in exactly the
// records that program makes, whatever value it holds in variable 5 while it waits for the
// first 0: a value that suggests no program runs is asked about, never refused.

#include "support/MessageBoxes.h"
#include "support/RigWindow.h"
#include "support/WindowControls.h"
#include "app/MainWindow.h"
#include "picture/ScanDocument.h"

#include <QCheckBox>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

namespace {

constexpr int Width = 9;  // readings in a row
constexpr int Height = 4; // rows

// The levels the program computes, row by row, each row ended by the row-end sample.
int level(int row, int column)
{
    return 30 + (7 * row + 3 * column) % 60;
}

// The variables every program here starts with: nqc numbers them in order, which puts the
// record at 0 and Trellum's signal at 5.
const char *const Variables = R"(
int record;   // 0: logged from here
int row;
int column;
int level;
int pending;
int signal;   // 5: Trellum's
)";

// Records as Trellum expects them: two levels as 100 * a + b, a row's lone last one as
// -(100 * a + a), 9999 after each row. On 0 it records a batch of three rows and answers
// 9999; 5555 ends it once that batch is taken; at the end of the page it waits for 5555.
// (A for loop this long would not do: nqc gives its exit test a short jump that overflows.)
const char *const Program = R"(
#define W 9
#define H 4
#define PER 3
int done;
int stopping;

task main()
{
START
    row = 0;
    stopping = 0;
    until (signal == 0);
    while (stopping == 0) {
        CreateDatalog(PER * (W / 2 + 2));
        if (row >= H) {
            until (signal == 5555);
            stopping = 1;
        }
        done = 0;
        while (done < PER && row < H && signal != 5555) {
            pending = -1;
            column = 0;
            while (column < W) {
                level = 30 + (7 * row + 3 * column) % 60;
                if (pending >= 0) {
                    record = 100 * pending + level;
                    AddToDatalog(record);
                    pending = -1;
                } else if (column == W - 1) {
                    record = -101 * level;
                    AddToDatalog(record);
                } else {
                    pending = level;
                }
                column++;
            }
            record = 9999;
            AddToDatalog(record);
            row++;
            done++;
        }
        if (signal == 5555) {
            stopping = 1;
        }
        signal = 9999;
        until (signal != 9999);
        if (signal == 5555) {
            stopping = 1;
            signal = 9999;
            until (signal == 0);
        }
    }
}
)";

// A program that scans a row, then meets a fault in its second batch: the row it has is in
// the store, and its code waits in variable 5 for Trellum.
const char *const FaultingProgram = R"(
task main()
{
    signal = 1;
    until (signal == 0);
    CreateDatalog(10);
    record = 4041;
    AddToDatalog(record);
    record = -4242;
    AddToDatalog(record);
    record = 9999;
    AddToDatalog(record);
    signal = 9999;
    until (signal == 0);
    CreateDatalog(10);
    record = 5051;
    AddToDatalog(record);
    record = 9999;
    AddToDatalog(record);
    signal = 7703;
    until (signal != 7703);
}
)";

} // namespace

class TestScanDownload : public QObject, public AnsweredMessageBoxes {
    Q_OBJECT
private slots:
    void downloadedProgramScans_data();
    void downloadedProgramScans();
    void downloadedProgramReportsAFault();

private:
    // The rig on COM1 with firmware and no program, and `program` after the Variables
    // downloaded by nqc and run; null once the test has skipped or failed.
    std::unique_ptr<rig::Rig> rigRunning(const QTemporaryDir &dir, const QByteArray &program);
};

std::unique_ptr<rig::Rig> TestScanDownload::rigRunning(const QTemporaryDir &dir, const QByteArray &program)
{
    const QString nqc = QStandardPaths::findExecutable("nqc");
    if (nqc.isEmpty()) {
        QTest::qSkip("nqc is not installed (scripts/deps.sh installs it)", __FILE__, __LINE__);
        return nullptr;
    }
    rig::Options o;
    o.program = false;
    std::string error;
    auto scanner = startRigOnCom1(o, dir.path(), &error);
    if (!scanner) {
        QTest::qFail(error.c_str(), __FILE__, __LINE__);
        return nullptr;
    }
    const QByteArray code = Variables + program;
    QFile source(dir.filePath("program.nqc"));
    if (!source.open(QIODevice::WriteOnly) || source.write(code) != code.size()) {
        QTest::qFail("cannot write the program's source", __FILE__, __LINE__);
        return nullptr;
    }
    source.close();
    QProcess download;
    download.setProcessChannelMode(QProcess::MergedChannels);
    download.start(nqc, {"-S" + QString::fromStdString(scanner->linkPath()), "-TRCX2", "-d", source.fileName(), "-run"});
    if (!download.waitForFinished(60000) || download.exitCode() != 0) {
        QTest::qFail(download.readAll().constData(), __FILE__, __LINE__);
        return nullptr;
    }
    return scanner;
}

void TestScanDownload::downloadedProgramScans_data()
{
    QTest::addColumn<QString>("start");    // the program's first statement
    QTest::addColumn<bool>("asked");       // Start asks whether to scan anyway
    QTest::addColumn<bool>("scanAnyway");  // the answer
    QTest::newRow("sets 1") << "    signal = 1;" << false << true;
    // The protocol asks for no start value: the PC's 0 after the check starts the program.
    QTest::newRow("sets 9999, scan anyway") << "    signal = 9999;" << true << true;
    QTest::newRow("sets 9999, not now") << "    signal = 9999;" << true << false;
}

void TestScanDownload::downloadedProgramScans()
{
    QFETCH(QString, start);
    QFETCH(bool, asked);
    QFETCH(bool, scanAnyway);
    answerMessageBoxes();
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const auto scanner = rigRunning(dir, QByteArray(Program).replace("START", start.toUtf8()));
    if (!scanner)
        return;

    std::vector<double> expected;
    for (int row = 0; row < Height; ++row) {
        for (int column = 0; column < Width; ++column) {
            expected.push_back(level(row, column));
        }
        expected.push_back(ScanDocument::RowEnd);
    }

    const auto w = makeRigWindow();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    // Stop as a user would once the whole picture is in; a run that never gets there is
    // stopped too, and fails below.
    QTimer watcher;
    QElapsedTimer clock;
    clock.start();
    connect(&watcher, &QTimer::timeout, this, [&] {
        if (w->document().samples().size() >= expected.size() || clock.elapsed() > 60000) {
            watcher.stop();
            stopButton(*w)->click();
        }
    });
    watcher.start(5);
    answerYes = scanAnyway;
    startButton(*w)->click();

    if (asked) {
        QVERIFY(!boxes.isEmpty());
        QCOMPARE(boxes[0].buttons, MsgButtons::YesNo);
        QVERIFY2(boxes[0].text.contains(QStringLiteral("Scan anyway?")), qPrintable(boxes[0].text));
        QVERIFY2(boxes[0].text.contains(QStringLiteral("holds 9999")), qPrintable(boxes[0].text));
        boxes.removeFirst();
    }
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.isEmpty() ? QString() : boxes[0].text + " " + boxes[0].details));
    if (!scanAnyway) {
        // Nothing was written: the program still waits, and the window is as before Start.
        watcher.stop();
        QCOMPARE(scanner->variable(5), std::int16_t(9999));
        QVERIFY(w->document().samples().empty());
        QCOMPARE(w->status(), QStringLiteral("No picture"));
        QVERIFY(startButton(*w)->isVisible());
        QVERIFY(testButton(*w)->isEnabled());
        scanner->stop();
        return;
    }
    for (const std::string &line : scanner->firmwareLog()) {
        qWarning("the firmware noted: %s", line.c_str()); // why a program stopped early
    }
    const std::deque<double> &samples = w->document().samples();
    QCOMPARE(QList<double>(samples.begin(), samples.end()), QList<double>(expected.begin(), expected.end()));
    QCOMPARE(scanner->variable(5), std::int16_t(0)); // the last batch acknowledged
    scanner->stop();
}

// End to end over the real link: the fault's code ends the wait, the row of the batch it
// stopped in is kept, nothing is written over the code, and Test tells the same message.
void TestScanDownload::downloadedProgramReportsAFault()
{
    answerMessageBoxes();
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const auto scanner = rigRunning(dir, FaultingProgram);
    if (!scanner)
        return;

    const auto w = makeRigWindow();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    for (QCheckBox *option : {adjustBox(*w), cutBox(*w), ignoreBox(*w)})
        option->setChecked(false); // no closing redraw: the status line is the run's own
    startButton(*w)->click();

    const QString noTape = QStringLiteral("The carriage found no tape at the end of its travel. Check the strip of "
                                          "tape beyond the page's edge and the light sensor on input 1.");
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes[0].text.startsWith("The scan stopped: " + noTape), qPrintable(boxes[0].text));
    const std::deque<double> &samples = w->document().samples();
    QCOMPARE(QList<double>(samples.begin(), samples.end()), (QList<double>{40, 41, 42, 9999, 50, 51, 9999}));
    QCOMPARE(w->status(), QStringLiteral("Scan stopped: the rig reports a fault."));
    QVERIFY(saveButton(*w)->isEnabled());
    QCOMPARE(scanner->variable(5), std::int16_t(7703));

    testButton(*w)->click();
    QCOMPARE(boxes.size(), 2);
    QVERIFY2(boxes[1].text.startsWith(noTape), qPrintable(boxes[1].text));
    QCOMPARE(scanner->variable(5), std::int16_t(7703));
    scanner->stop();
}

QTEST_MAIN(TestScanDownload)
#include "test_scan_download.moc"
