// trellum --export: the whole-scan picture written from the command line, with no display
// and no window system at all, as in a batch job or over ssh.

#include "files/ScanFiles.h"
#include "picture/ScanDocument.h"
#include "picture/WholeScan.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Three rows, the widest longer than the picture area: 300 levels of 60, then a row with
// a 30 and a 0, then an unfinished row.
QByteArray scanFileContent()
{
    QByteArray text = " 0 \r\n 80 \r\n 2 \r\n";
    for (int i = 0; i < 300; ++i)
        text += " 60 \r\n";
    text += " 9999 \r\n 30 \r\n 0 \r\n 80 \r\n 9999 \r\n 45 \r\n";
    return text;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(bytes), bytes.size());
}

} // namespace

class TestExportCli : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void exports_data();
    void exports();

private:
    QTemporaryDir dir;
};

void TestExportCli::initTestCase()
{
    QVERIFY(dir.isValid());
    // Readable for the unprivileged user of the permission case; its "out" folder is not
    // writable for it.
    const auto open = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                      | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    QVERIFY(QFile::setPermissions(dir.path(), open));
    QVERIFY(QDir(dir.path()).mkdir("out"));
    QVERIFY(QFile::setPermissions(dir.filePath("out"), open));
    writeFile(dir.filePath("scan.tlp"), scanFileContent());
    writeFile(dir.filePath("letter.tlp"), "Dear reader,\r\n");
    for (const char *name : {"scan.tlp", "letter.tlp"})
        QVERIFY(QFile::setPermissions(dir.filePath(name), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
}

void TestExportCli::exports_data()
{
    QTest::addColumn<QStringList>("args");   // "@" stands for the test's folder
    QTest::addColumn<bool>("unprivileged");  // run as nobody, for whom permissions count
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("error");      // what standard error says; "" for nothing
    QTest::addColumn<QString>("picture");    // the file that must exist afterwards; "" for none

    QTest::newRow("png, options off") << QStringList{"--export", "@/scan.tlp", "@/out/whole.png"} << false << 0
                                      << "" << "@/out/whole.png";
    QTest::newRow("tiff, all options") << QStringList{"--export", "@/scan.tlp", "@/out/whole.TIF", "--adjust",
                                                      "--cut", "--ignore"}
                                       << false << 0 << "" << "@/out/whole.TIF";
    QTest::newRow("not a scan file") << QStringList{"--export", "@/letter.tlp", "@/out/letter.png"} << false << 1
                                     << "load:@/letter.tlp" << "";
    QTest::newRow("missing scan file") << QStringList{"--export", "@/none.tlp", "@/out/none.png"} << false << 1
                                       << "load:@/none.tlp" << "";
    QTest::newRow("folder not there") << QStringList{"--export", "@/scan.tlp", "@/nowhere/whole.png"} << false
                                      << 1 << "Could not export the picture to @/nowhere/whole.png: " << "";
    QTest::newRow("folder not writable") << QStringList{"--export", "@/scan.tlp", "@/out/denied.png"} << true
                                         << 1 << "Could not export the picture to @/out/denied.png: " << "";
    QTest::newRow("no format for the name") << QStringList{"--export", "@/scan.tlp", "@/out/whole.jpeg"} << false
                                            << 1 << "must end in .png, .tif, .tiff, .pgm or .bmp" << "";
    QTest::newRow("picture file missing") << QStringList{"--export", "@/scan.tlp"} << false << 2
                                          << "--export needs a scan file and a picture file" << "";
    QTest::newRow("option without --export") << QStringList{"--cut", "@/scan.tlp"} << false << 2
                                             << "go with --export" << "";
}

void TestExportCli::exports()
{
    QFETCH(QStringList, args);
    QFETCH(bool, unprivileged);
    QFETCH(int, exitCode);
    QFETCH(QString, error);
    QFETCH(QString, picture);
    const auto here = [this](QString s) { return s.replace(QLatin1Char('@'), dir.path()); };
    for (QString &a : args)
        a = here(a);
    const QStringList before = QDir(dir.filePath("out")).entryList(QDir::Files | QDir::Hidden);

    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    program.setProcessEnvironment(env);
    if (unprivileged)
        program.start("setpriv", QStringList{"--reuid=nobody", "--regid=nogroup", "--clear-groups", TRELLUM_EXE} + args);
    else
        program.start(TRELLUM_EXE, args);
    QVERIFY(program.waitForFinished(60000));
    const QString stdErr = QString::fromLocal8Bit(program.readAllStandardError());
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QVERIFY2(program.exitCode() == exitCode, qPrintable(stdErr));
    QVERIFY(program.readAllStandardOutput().isEmpty());

    if (error.startsWith("load:")) {
        // Load Scan's own message for the file: its name, and for a bad file the line and the fault.
        const QString message = scanfiles::loadScan(here(error.mid(5))).message;
        QVERIFY(!message.isEmpty());
        QCOMPARE(stdErr, message + '\n');
    } else {
        QVERIFY2(error.isEmpty() ? stdErr.isEmpty() : stdErr.contains(here(error)), qPrintable(stdErr));
    }

    const QStringList after = QDir(dir.filePath("out")).entryList(QDir::Files | QDir::Hidden);
    if (picture.isEmpty()) {
        QCOMPARE(after, before); // nothing left behind, not even a temporary file
        return;
    }
    // The picture is the whole scan as the options draw it.
    scanfiles::LoadOutcome loaded = scanfiles::loadScan(dir.filePath("scan.tlp"));
    QVERIFY(loaded.ok);
    ScanDocument doc;
    scanfiles::replaceDocument(doc, std::move(loaded.data));
    const replay::Options options{args.contains("--adjust"), args.contains("--cut"), args.contains("--ignore")};
    const QImage expected = wholeScanImage(doc, options);
    QCOMPARE(expected.size(), options.cut ? QSize(3, 3) : QSize(300, 3));
    const QImage written(here(picture));
    QCOMPARE(written.convertToFormat(QImage::Format_Grayscale8), expected);
    QVERIFY(QFile::remove(here(picture)));
}

QTEST_GUILESS_MAIN(TestExportCli)
#include "test_export_cli.moc"
