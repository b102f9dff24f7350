// trellum --download-firmware / --download-program run as a script runs them, with no
// display, against the rig: what they print, their exit status, and the RCX they leave.

#include "support/RigWindow.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// nqc -TRCX2 -O of: int v0, v1, v2, v3, v4, signal;
//                   task main() { signal = 1; until (signal == 0); }
const unsigned char WaitingProgram[] = {
    0x52, 0x43, 0x58, 0x49, 0x02, 0x01, 0x01, 0x00, 0x07, 0x00, 0x03, 0x00, 0x00, 0x00, 0x13, 0x00,
    0x13, 0x07, 0x02, 0x07, 0xe1, 0x87, 0x14, 0x05, 0x02, 0x01, 0x00, 0x95, 0x82, 0x00, 0x00, 0x00,
    0x05, 0xfa, 0xff, 0x00, 0x00, 0x00, 0x05, 0x00, 0x6d, 0x61, 0x69, 0x6e, 0x00, 0x02, 0x00, 0x03,
    0x00, 0x76, 0x30, 0x00, 0x02, 0x01, 0x03, 0x00, 0x76, 0x31, 0x00, 0x02, 0x02, 0x03, 0x00, 0x76,
    0x32, 0x00, 0x02, 0x03, 0x03, 0x00, 0x76, 0x33, 0x00, 0x02, 0x04, 0x03, 0x00, 0x76, 0x34, 0x00,
    0x02, 0x05, 0x07, 0x00, 0x73, 0x69, 0x67, 0x6e, 0x61, 0x6c, 0x00};

QByteArray firmwareFile(int size)
{
    QByteArray text = "S00600004844521B\n";
    for (int at = 0; at < size; at += 32) {
        QByteArray raw;
        const int n = std::min(32, size - at);
        raw.append(char(n + 3));
        raw.append(char((0x8000 + at) >> 8));
        raw.append(char((0x8000 + at) & 0xFF));
        for (int i = 0; i < n; ++i)
            raw.append(char((at + i) * 11 + 3));
        unsigned sum = 0;
        for (char c : raw)
            sum += std::uint8_t(c);
        raw.append(char(~sum));
        text += "S1" + raw.toHex().toUpper() + "\r\n";
    }
    return text + "S9030000FC\n";
}

} // namespace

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
        QTest::newRow("COM1") << false;
        QTest::newRow("device path") << true;
    }
    void newRcxMadeReady()
    {
        QFETCH(bool, byPath);
        rig::Options o = smallRigScan();
        o.firmware = false;
        std::string error;
        scanner = startRigOnCom1(o, dir.path(), &error);
        QVERIFY2(scanner, error.c_str());
        const QString port = byPath ? QString::fromStdString(scanner->linkPath()) : QStringLiteral("COM1");
        const QString program = write("waits.rcx", QByteArray(reinterpret_cast<const char *>(WaitingProgram), sizeof WaitingProgram));

        auto [code, err] = trellum({"--download-program", program, "--port", port});
        QCOMPARE(code, 1); // no firmware yet: nothing but the ROM to take it
        QVERIFY2(err.contains("The RCX has no firmware"), qPrintable(err));

        std::tie(code, err) = trellum({"--download-firmware", write("firm.lgo", firmwareFile(5000)), "--port", port});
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
        write("waits.rcx", QByteArray(reinterpret_cast<const char *>(WaitingProgram), sizeof WaitingProgram));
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
