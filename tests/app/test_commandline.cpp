// The command line: what it asks for, the program itself run with no display, and a scan
// file given at start loaded exactly as Load Scan loads one.

#include "support/WindowControls.h"
#include "support/WindowFixture.h"
#include "app/CommandLine.h"
#include "app/MainWindow.h"
#include "dialogs/CommonDialog.h"
#include "dialogs/ScriptedDialogBackend.h"

#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Space-padded values, one per CRLF-ended line; opensScanFile expects them to load as 8 samples
// whose highest level is 70.
const QByteArray ExampleFile = " 30 \r\n 70 \r\n 3 \r\n 45 \r\n 30 \r\n 70 \r\n 9999 \r\n"
                               " 50 \r\n 38 \r\n 62 \r\n 9999 \r\n";

// QVERIFY returns only from this helper, so a failed open is recorded but the calling test goes
// on. The QFile closes when it goes out of scope, flushing the bytes before the window reads them.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

} // namespace

// QTest makes one instance for the whole run, so the temporary folder is shared by every test
// function, and files written by one test stay there for the next.
class TestCommandLine : public QObject {
    Q_OBJECT
    AnsweredMessageBoxes answered;
    QTemporaryDir dir;

private slots:
    // Runs before each test function, so message boxes are answered and recorded in answered.boxes
    // instead of waiting for a user.
    void init() { answered.answerMessageBoxes(); }

    // Actions are stored and compared as ints, so the enum needs no metatype for a data column. An
    // empty outputHas matches any output, because every string contains the empty string.
    void parses_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("action");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("scanFile");
        QTest::addColumn<QString>("outputHas");
        using A = CommandLine::Action;
        QTest::newRow("nothing") << QStringList{} << int(A::OpenWindow) << 0 << "" << "";
        QTest::newRow("a scan file") << QStringList{"my scan.tlp"} << int(A::OpenWindow) << 0 << "my scan.tlp" << "";
        QTest::newRow("a file named like an option") << QStringList{"--", "-v.tlp"} << int(A::OpenWindow) << 0
                                                      << "-v.tlp" << "";
        QTest::newRow("Qt's own options") << QStringList{"-platform", "offscreen", "-reverse", "a.TLP"}
                                          << int(A::OpenWindow) << 0 << "a.TLP" << "";
        QTest::newRow("--help") << QStringList{"--help"} << int(A::PrintAndExit) << 0 << "" << "Usage: trellum";
        QTest::newRow("-h beats a bad option") << QStringList{"--bogus", "-h"} << int(A::PrintAndExit) << 0 << ""
                                               << "[scan-file]";
        QTest::newRow("--version") << QStringList{"--version"} << int(A::PrintAndExit) << 0 << ""
                                   << "Trellum " + trellumVersion() + "\n";
        QTest::newRow("-v") << QStringList{"-v"} << int(A::PrintAndExit) << 0 << "" << "Trellum ";
        QTest::newRow("unknown option") << QStringList{"--bogus"} << int(A::BadUsage) << 2 << ""
                                        << "trellum: Unknown option 'bogus'.";
        QTest::newRow("two files") << QStringList{"a.tlp", "b.tlp"} << int(A::BadUsage) << 2 << ""
                                   << "one scan file at a time";
        QTest::newRow("download the installed program") << QStringList{"--download-program", "--port", "COM2"}
                                                        << int(A::DownloadProgram) << 1 << "" << "";
        QTest::newRow("download a program image") << QStringList{"--download-program", "p.rcx", "--port", "/dev/ttyUSB0"}
                                                  << int(A::DownloadProgram) << 1 << "" << "";
        QTest::newRow("download firmware") << QStringList{"--download-firmware", "firm.lgo", "--port", "COM1"}
                                           << int(A::DownloadFirmware) << 1 << "" << "";
        QTest::newRow("a download without a port") << QStringList{"--download-firmware", "firm.lgo"} << int(A::BadUsage)
                                                   << 2 << "" << "a download needs --port";
        QTest::newRow("both downloads") << QStringList{"--download-firmware", "f", "--download-program", "--port", "COM1"}
                                        << int(A::BadUsage) << 2 << "" << "one at a time";
        QTest::newRow("a port without a download") << QStringList{"--port", "COM1"} << int(A::BadUsage) << 2 << ""
                                                   << "--port goes with";
        QTest::newRow("firmware and a stray file") << QStringList{"--download-firmware", "f", "x", "--port", "COM1"}
                                                   << int(A::BadUsage) << 2 << "" << "unexpected argument 'x'";
    }
    void parses()
    {
        QFETCH(QStringList, args);
        QFETCH(int, action);
        QFETCH(int, exitCode);
        QFETCH(QString, scanFile);
        QFETCH(QString, outputHas);
        // The parser sees the first element as the program path, so the row's arguments start
        // after it.
        const CommandLine line = parseCommandLine(QStringList{"/usr/bin/trellum"} + args);
        QCOMPARE(int(line.action), action);
        QCOMPARE(line.exitCode, exitCode);
        QCOMPARE(line.scanFile, scanFile);
        QVERIFY2(line.output.contains(outputHas), qPrintable(line.output));
    }

    // The installed program, with no display at all: nothing may try to reach one.
    void runsWithoutDisplay_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        QTest::newRow("help") << QStringList{"--help"} << 0 << "Usage: trellum [options] [scan-file]" << "";
        QTest::newRow("help lists the downloads") << QStringList{"--help"} << 0 << "--download-firmware <file>" << "";
        QTest::newRow("version") << QStringList{"--version"} << 0 << "Trellum " + trellumVersion() << "";
        QTest::newRow("bad option") << QStringList{"--bogus"} << 2 << "" << "Try 'trellum --help'";
    }
    void runsWithoutDisplay()
    {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QString, out);
        QFETCH(QString, err);
        // A separate process runs the built executable, so the test covers the whole start-up path
        // before any window would be made.
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // With these removed, the child has no display address and no platform override. A run
        // that reached for a display would find none and would not exit normally with the expected
        // code.
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
            env.remove(QString::fromLatin1(name));
        }
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(TRELLUM_EXE), args);
        // A run that takes longer than 60 seconds fails the test instead of hanging it.
        QVERIFY(program.waitForFinished(60000));
        const QString stdOut = QString::fromLocal8Bit(program.readAllStandardOutput());
        const QString stdErr = QString::fromLocal8Bit(program.readAllStandardError());
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        // QVERIFY2 shows the child's error output when the exit code differs.
        QVERIFY2(program.exitCode() == exitCode, qPrintable(stdErr));
        QVERIFY2(stdOut.contains(out), qPrintable(stdOut));
        QVERIFY2(stdErr.contains(err), qPrintable(stdErr));
    }

    void opensScanFile()
    {
        ScriptedLink *link = nullptr;
        auto w = makeScriptedWindow(link);
        w->show();
        const QString path = dir.filePath("example.TLP");
        writeFile(path, ExampleFile);
        w->openScanFile(path);
        QVERIFY(answered.boxes.isEmpty());
        QCOMPARE(w->document().samples().size(), 8);
        QCOMPARE(w->document().maxLevel(), 70);
        // A file that has just been loaded counts as saved, so Save stays disabled while Redraw
        // becomes usable.
        QVERIFY(w->document().isSaved());
        QVERIFY(!saveButton(*w)->isEnabled());
        QVERIFY(redrawButton(*w)->isEnabled());
        QCOMPARE(statusLine(*w)->text(), QStringLiteral("Done!"));
    }

    // Whatever Load Scan says about a file, the command line's file gets the same message,
    // and the window stays as it opened.
    void badFileAsLoadScan_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("missing") << "missing.tlp" << QByteArray();
        QTest::newRow("not a scan") << "letter.tlp" << QByteArray("Dear reader,\r\n");
        QTest::newRow("folder") << "." << QByteArray();
    }
    void badFileAsLoadScan()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        const QString path = dir.filePath(name);
        // An empty content means nothing is written. The "missing" row's file never exists, and
        // "." names the temporary folder itself.
        if (!content.isEmpty()) {
            writeFile(path, content);
        }

        ScriptedLink *link = nullptr;
        auto byButton = makeScriptedWindow(link);
        // The scripted file dialog answers with the same path, so the Load Scan button and
        // openScanFile read the same file.
        scriptDialogs(*byButton)->answerFile(ScriptedDialogBackend::chosen(path));
        loadButton(*byButton)->click();
        // takeFirst empties the list, so the count below comes only from the second window.
        QCOMPARE(answered.boxes.size(), 1);
        const MsgBoxRequest fromButton = answered.boxes.takeFirst();

        auto w = makeScriptedWindow(link);
        w->show();
        w->openScanFile(path);
        QCOMPARE(answered.boxes.size(), 1);
        QCOMPARE(answered.boxes[0].text, fromButton.text);
        QCOMPARE(answered.boxes[0].details, fromButton.details);
        // For ".", dir.filePath gives the folder's path with "/." added, so the message need only
        // contain the folder's path.
        QVERIFY2(answered.boxes[0].text.contains(name == "." ? dir.path() : path), qPrintable(answered.boxes[0].text));
        // The window keeps its opening state: no samples, Save and Redraw disabled, and the
        // opening status text.
        QVERIFY(w->document().samples().empty());
        QVERIFY(!saveButton(*w)->isEnabled());
        QVERIFY(!redrawButton(*w)->isEnabled());
        QCOMPARE(statusLine(*w)->text(), QStringLiteral("No picture"));
    }
};

QTEST_MAIN(TestCommandLine)
#include "test_commandline.moc"
