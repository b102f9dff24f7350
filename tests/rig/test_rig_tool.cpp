// The trellum-rig executable: its help, its options and its life on the command line.

#include "PcPort.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

// Each test runs the rig executable named by TRELLUM_RIG_EXE as a separate process through
// QProcess and judges it only by its exit code, its standard output and error, and the link it
// makes on disk.
class TestRigTool : public QObject {
    Q_OBJECT

private slots:
    void help();
    void serves();
    void timedFaults();
    void goodValues_data();
    void goodValues();
    void badOptions_data();
    void badOptions();
};

void TestRigTool::help()
{
    QProcess rig;
    rig.start(TRELLUM_RIG_EXE, {"--help"});
    QVERIFY(rig.waitForFinished(10000));
    // Help goes to standard output and ends with exit code 0; the text read below is that output
    // alone.
    QCOMPARE(rig.exitCode(), 0);
    const QString text = QString::fromLocal8Bit(rig.readAllStandardOutput());
    const QStringList options = {"--link", "--usb", "--wire", "--reply-delay", "--reading-ms", "--image",
                                 "--width", "--rows", "--rows-per-batch", "--store", "--band", "--noise",
                                 "--seed", "--no-jitter", "--no-margins", "--no-tower", "--broken-tower",
                                 "--rcx-off", "--lose", "--corrupt", "--lose-requests", "--corrupt-requests",
                                 "--silent-after", "--silent-for",
                                 "--vanish-after", "--blackout", "--vanish-for", "--ignore-stop", "--no-program",
                                 "--no-firmware", "--trace", "--fast-forward", "--instruction-ms",
                                 "--rotation-reversed", "--counts-per-second", "--load", "--backlash", "--step", "--battery",
                                 "--sag", "--lamp-sag", "--tape", "--sensor-noise", "--sleep-minutes", "--awake-on-messages", "--stall-at",
                                 "--home-never-closes", "--page-slips", "--batteries-out-at", "--other-programs",
                                 "--batteries-swapped-at", "--request-ms", "--sensor-lag", "--room-light", "--cells"};
    QFile manual(TRELLUM_RIG_MAN);
    QVERIFY(manual.open(QIODevice::ReadOnly));
    const QString page = QString::fromUtf8(manual.readAll());
    // Each option's entry, from its name to the next option, says what it defaults to; the
    // manual page has it too.
    const QStringList entries = text.split(QRegularExpression("\\n(?=  -)"));
    // Every option listed above must have its own entry in the help, that entry must mention a
    // default, and the option must appear in the manual page named by TRELLUM_RIG_MAN.
    for (const QString &option : options) {
        const auto entry = std::find_if(entries.begin(), entries.end(), [&](const QString &e) {
            // An entry matches only if the option is followed by a space or a newline, or is the
            // whole trimmed entry, so "--rows" does not match the entry that starts
            // "--rows-per-batch N".
            return e.trimmed().startsWith(option + ' ') || e.trimmed().startsWith(option + '\n') || e.trimmed() == option;
        });
        QVERIFY2(entry != entries.end(), qPrintable(option + " is not listed"));
        QVERIFY2(entry->contains("Default"), qPrintable(option + " has no default: " + *entry));
        // The manual page writes its hyphens as "\-", so "--link" is searched for as "\-\-link".
        QVERIFY2(page.contains(QString(option).replace("-", "\\-")), qPrintable(option + " is not in the manual page"));
    }
}

namespace {

// The rig's first line, which says it serves (it does so once the line is out), and the
// output it was found in.
QRegularExpressionMatch servingLine(QProcess &rig, QByteArray &out)
{
    QElapsedTimer clock;
    clock.start();
    // Polls in slices of 100 ms for up to 10 s until a whole line has arrived; output gathers in
    // `out`, so a caller whose match fails can print what came instead.
    while (!out.contains('\n') && clock.elapsed() < 10000) {
        rig.waitForReadyRead(100);
        out += rig.readAllStandardOutput();
    }
    // The pattern is anchored at the start, so the serving line must be the first thing printed;
    // capture 1 is the pseudo-terminal's path and capture 2 is the link's name.
    return QRegularExpression("^trellum-rig: serving on (/dev/pts/\\d+) via (.*)\\n").match(QString::fromLocal8Bit(out));
}

} // namespace

void TestRigTool::serves()
{
    QTemporaryDir dir;
    const QString link = dir.filePath("rcx");
    QProcess rig;
    // --trace makes the rig log its traffic to standard error, which is checked after exit.
    rig.start(TRELLUM_RIG_EXE, {"--link", link, "--width", "5", "--rows", "2", "--trace"});
    QVERIFY(rig.waitForStarted(10000));
    QByteArray out;
    const QRegularExpressionMatch line = servingLine(rig, out);
    QVERIFY2(line.hasMatch(), out.constData());
    QCOMPARE(line.captured(2), link);
    // The link is a symbolic link to the pseudo-terminal that the serving line names.
    QCOMPARE(QFileInfo(link).symLinkTarget(), line.captured(1));

    PcPort pc(link.toStdString());
    QVERIFY(pc.call({rcx::OpAlive}, 1).has_value());

    // On terminate the rig must exit normally with code 0 and remove its link.
    rig.terminate();
    QVERIFY(rig.waitForFinished(10000));
    QCOMPARE(rig.exitStatus(), QProcess::NormalExit);
    QCOMPARE(rig.exitCode(), 0);
    QVERIFY(!QFileInfo(link).isSymLink());
    // The Alive request sent above must appear in the trace as its request byte followed by an
    // answer.
    QVERIFY(rig.readAllStandardError().contains(" 10  -> EF"));
}

// Blackouts and a vanish with return, in seconds with decimals, each option given twice:
// silent from the start, answering after half a second, gone at one second and back
// at the same link 0.3 s later. The later ones lie beyond the test.
void TestRigTool::timedFaults()
{
    QTemporaryDir dir;
    const QString link = dir.filePath("rcx");
    QProcess rig;
    rig.start(TRELLUM_RIG_EXE, {"--link", link, "--blackout", "0:0.5", "--blackout", "3600:1", "--vanish-for",
                                "1:0.3", "--vanish-for", "3600:1", "--trace"});
    QVERIFY(rig.waitForStarted(10000));
    QByteArray out;
    const QRegularExpressionMatch line = servingLine(rig, out);
    QVERIFY2(line.hasMatch(), out.constData());

    PcPort pc(link.toStdString());
    // Inside the first blackout (0 to 0.5 s) a call with a 200 ms wait gets no answer, and not
    // even the echo comes back.
    QVERIFY(!pc.call({rcx::OpAlive}, 1, 200));
    QVERIFY(!pc.lastEchoOk());
    // Waits up to 5 s, so past the blackout's end the rig answers again.
    QVERIFY(pc.answersWithin(5000));

    // The read blocks until the vanish at 1 s and leaves the port marked gone.
    pc.read(1, 5000);
    QVERIFY(pc.gone());
    // Waits up to 5 s for the link to be made again, which should happen 0.3 s after the vanish;
    // the faults given at 3600 s never come within the test.
    const auto back = PcPort::openWhenThere(link.toStdString(), 5000);
    QVERIFY(back->isOpen());
    QVERIFY(back->answersWithin(5000));

    rig.terminate();
    QVERIFY(rig.waitForFinished(10000));
    QCOMPARE(rig.exitCode(), 0);
    const QByteArray trace = rig.readAllStandardError();
    // On failure the whole trace is printed.
    QVERIFY2(trace.contains("the device vanishes") && trace.contains("the device is back on /dev/pts/"),
             trace.constData());
}

// Every word an option of words takes, and times in seconds with decimals: the rig serves.
void TestRigTool::goodValues_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("wire real") << QStringList{"--wire", "real"};
    QTest::newRow("wire fast") << QStringList{"--wire", "fast"};
    QTest::newRow("alkaline cells") << QStringList{"--cells", "alkaline"};
    QTest::newRow("nimh cells") << QStringList{"--cells", "nimh"};
    QTest::newRow("batteries out in an hour") << QStringList{"--batteries-out-at", "3600"};
    QTest::newRow("batteries swapped at 0.5 s") << QStringList{"--batteries-swapped-at", "0.5"};
}

void TestRigTool::goodValues()
{
    QFETCH(QStringList, arguments);
    QTemporaryDir dir;
    QProcess rig;
    // Each row's arguments follow a link in a fresh temporary directory, so runs never share a
    // link.
    rig.start(TRELLUM_RIG_EXE, QStringList{"--link", dir.filePath("rcx")} + arguments);
    QVERIFY(rig.waitForStarted(10000));
    QByteArray out;
    const QRegularExpressionMatch line = servingLine(rig, out);
    // On failure both standard output and standard error are shown, since a refused value is
    // reported on error.
    QVERIFY2(line.hasMatch(), (out + rig.readAllStandardError()).constData());
    rig.terminate();
    QVERIFY(rig.waitForFinished(10000));
    QCOMPARE(rig.exitCode(), 0);
}

void TestRigTool::badOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    // Depending on the row, `named` is either the option's name or the bad value itself; the error
    // text must contain it.
    QTest::addColumn<QString>("named");
    QTest::newRow("unknown option") << QStringList{"--bogus"} << "bogus";
    QTest::newRow("missing value") << QStringList{"--rows"} << "rows";
    QTest::newRow("wire") << QStringList{"--wire", "slow"} << "slow";
    QTest::newRow("width 0") << QStringList{"--width", "0"} << "--width";
    QTest::newRow("not a number") << QStringList{"--store", "lots"} << "lots";
    QTest::newRow("band upside down") << QStringList{"--band", "70-30"} << "--band";
    QTest::newRow("rate above 1") << QStringList{"--lose", "1.5"} << "--lose";
    QTest::newRow("rate not a number") << QStringList{"--lose", "nan"} << "--lose";
    QTest::newRow("blackout without its length") << QStringList{"--blackout", "20"} << "--blackout";
    QTest::newRow("blackout of no time") << QStringList{"--blackout", "20:0"} << "--blackout";
    QTest::newRow("blackout before the start") << QStringList{"--blackout", "-1:5"} << "--blackout";
    QTest::newRow("blackout, words") << QStringList{"--blackout", "soon:long"} << "soon:long";
    QTest::newRow("blackout beyond a year") << QStringList{"--blackout", "1e9:1"} << "--blackout";
    QTest::newRow("one good blackout, one bad") << QStringList{"--blackout", "1:2", "--blackout", "3:x"} << "3:x";
    QTest::newRow("vanish, three parts") << QStringList{"--vanish-for", "1:2:3"} << "--vanish-for";
    QTest::newRow("vanish of no time") << QStringList{"--vanish-for", "0.5:0"} << "--vanish-for";
    // A vanish that returns needs a link to come back on, so the error names --link rather than
    // --vanish-for.
    QTest::newRow("vanish, but back where") << QStringList{"--vanish-for", "5:1"} << "--link";
    // --silent-for is refused without --silent-after, and the error names the option that is
    // missing.
    QTest::newRow("silent for, but from when") << QStringList{"--silent-for", "3"} << "--silent-after";
    QTest::newRow("cells of another kind") << QStringList{"--cells", "lead"} << "--cells";
    QTest::newRow("a pace slower than any firmware's") << QStringList{"--instruction-ms", "9"} << "--instruction-ms";
    QTest::newRow("swapped before the start") << QStringList{"--batteries-swapped-at", "-1"} << "--batteries-swapped-at";
    QTest::newRow("room light beyond the scale") << QStringList{"--room-light", "2000"} << "--room-light";
    QTest::newRow("unreadable image") << QStringList{"--image", "/nonexistent/picture.png"} << "picture.png";
}

void TestRigTool::badOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, named);
    QProcess rig;
    // No link is given: each bad option must end the rig before it serves, so waiting for it to
    // finish within 10 s is enough.
    rig.start(TRELLUM_RIG_EXE, arguments);
    QVERIFY(rig.waitForFinished(10000));
    // Exit code 2 is the one expected for every refused command line, whether the option is
    // unknown, a value is missing, or a value is out of range.
    QCOMPARE(rig.exitCode(), 2);
    const QString error = QString::fromLocal8Bit(rig.readAllStandardError());
    QVERIFY2(error.contains(named), qPrintable(error));
}

// QTEST_GUILESS_MAIN sets up a QCoreApplication, which gives QProcess the event loop it relies on
// to read output and report the end of a process.
QTEST_GUILESS_MAIN(TestRigTool)
#include "test_rig_tool.moc"
