// trellum --download-firmware / --download-program run as a script runs them, with no
// display, against the rig: what they print, their exit status, and the RCX they leave.

#include "link/codec/FirmwareFile.h"
#include "support/DownloadFiles.h"
#include "support/RigWindow.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>


class TestDownloadCli : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    std::unique_ptr<rig::Rig> scanner;

    QString write(const QString &name, const QByteArray &bytes)
    {
        QFile f(dir.filePath(name));
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return f.fileName();
    }
    // Runs trellum with no display; its exit code and standard error.
    std::pair<int, QString> trellum(const QStringList &args)
    {
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QString::fromLatin1(name));
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(TRELLUM_EXE), args);
        if (!program.waitForFinished(120000))
            return {-1, QStringLiteral("did not end")};
        return {program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1,
                QString::fromLocal8Bit(program.readAllStandardError())};
    }

private slots:
    void cleanup()
    {
        if (scanner)
            scanner->stop();
        scanner.reset();
    }

    // A new RCX: firmware, then a program, each confirmed; the port as COM1 (the stored
    // device choice) or as the device's path.
    void newRcxMadeReady_data()
    {
        QTest::addColumn<bool>("byPath");
        QTest::addColumn<int>("firmwareBytes");
        QTest::newRow("COM1") << false << 5000;
        // Past the 0x4C00 bytes that the image's checksum covers: the RCX checks exactly those.
        QTest::newRow("device path, firmware filling its memory") << true << int(rcx::MaxFirmwareBytes);
    }
    void newRcxMadeReady()
    {
        QFETCH(bool, byPath);
        QFETCH(int, firmwareBytes);
        rig::Options o = smallRigScan();
        o.firmware = false;
        std::string error;
        scanner = startRigOnCom1(o, dir.path(), &error);
        QVERIFY2(scanner, error.c_str());
        const QString port = byPath ? QString::fromStdString(scanner->linkPath()) : QStringLiteral("COM1");
        const QString program = write("waits.rcx", waitingProgram());

        auto [code, err] = trellum({"--download-program", program, "--port", port});
        QCOMPARE(code, 1); // no firmware yet: nothing but the ROM to take it
        QVERIFY2(err.contains("The RCX has no firmware"), qPrintable(err));

        std::tie(code, err) = trellum({"--download-firmware", write("firm.lgo", firmwareFile(firmwareBytes, 11, 3, true, true)), "--port", port});
        QVERIFY2(code == 0, qPrintable(err));
        QVERIFY2(err.contains("Sending the firmware..."), qPrintable(err));
        QVERIFY2(err.contains("The firmware is on the RCX (ROM"), qPrintable(err));
        QVERIFY(scanner->hasFirmware());

        std::tie(code, err) = trellum({"--download-program", program, "--port", port});
        QVERIFY2(code == 0, qPrintable(err));
        QVERIFY2(err.contains("running"), qPrintable(err));
        QVERIFY(scanner->programRunning());
        QCOMPARE(scanner->variable(5), std::int16_t(1));
    }

    // Files found wrong before the RCX is touched, and a port with nothing behind it.
    void refusals_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("err");
        QTest::newRow("not firmware") << QStringList{"--download-firmware", "notes.txt"} << "line 1: not an S-record";
        // Damaged firmware is refused whole, before the port is opened.
        QTest::newRow("firmware cut off at a line")
            << QStringList{"--download-firmware", "cut.lgo"} << "the file ends after line 3 without its end record";
        QTest::newRow("firmware missing a record")
            << QStringList{"--download-firmware", "hole.lgo"} << "line 2: no record gives 0x8020 to 0x803F";
        QTest::newRow("no such file") << QStringList{"--download-firmware", "missing.lgo"} << "Cannot read";
        QTest::newRow("not a program") << QStringList{"--download-program", "notes.txt"} << "does not begin with RCXI";
        QTest::newRow("no device") << QStringList{"--download-program", "waits.rcx", "--port", "/nonexistent/tty"}
                                   << "Cannot open the COM port";
    }
    void refusals()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, err);
        write("notes.txt", "just notes\n");
        const QList<QByteArray> lines = firmwareFile(100).split('\n'); // 32 bytes a record, then the end
        write("cut.lgo", lines.mid(0, 3).join('\n') + '\n');
        QList<QByteArray> hole = lines;
        hole.removeAt(1);
        write("hole.lgo", hole.join('\n'));
        write("waits.rcx", waitingProgram());
        for (QString &a : args)
            if (a.contains('.') && !a.startsWith('/'))
                a = dir.filePath(a);
        if (!args.contains("--port"))
            args << "--port" << "/nonexistent/tty";
        const auto [code, text] = trellum(args);
        QCOMPARE(code, 1);
        QVERIFY2(text.contains(err), qPrintable(text));
    }
};

QTEST_MAIN(TestDownloadCli)
#include "test_download_cli.moc"
