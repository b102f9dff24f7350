// Save Scan and Export replace a file that the user may write in a folder that takes no new
// file (another user's, a shared one), and keep replacing atomically wherever the folder
// allows it. Root may write anywhere, so the cases run as an unprivileged user: the test
// starts itself again under setpriv for each write.

#include "files/ScanFiles.h"
#include "picture/ScanDocument.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QByteArray OldContent = "old content that must not be lost\n";

// The child: one write as the unprivileged user; prints "ok" or the message.
int writeAsChild(const QString &what, const QString &path)
{
    ScanDocument doc;
    doc.replace(30, 70, 3, {45, 30, 70, 9999});
    scanfiles::FileOutcome outcome;
    if (what == QLatin1String("save")) {
        outcome = scanfiles::saveScan(doc, path);
    } else if (what == QLatin1String("save-replaced")) {
        // Load Scan during the save's yield replaces the document: the save is given up.
        outcome = scanfiles::saveScan(doc, path, [&doc] { doc.replace(1, 2, 1, {1, 2}); });
    } else {
        QImage image(7, 5, QImage::Format_Grayscale8);
        image.fill(128);
        outcome = scanfiles::writeImage(image, path, QByteArrayLiteral("bmp"));
    }
    std::printf("%s\n", outcome.ok ? "ok" : qPrintable(outcome.message));
    return 0;
}

ino_t inodeOf(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

} // namespace

class TestReplace : public QObject {
    Q_OBJECT

private slots:
    void replaces_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<bool>("folderWritable");
        QTest::addColumn<bool>("fileWritable");
        QTest::addColumn<QString>("outcome"); // "ok", or what the message says
        QTest::addColumn<bool>("sameFile");   // the same inode: written in place
        for (const char *what : {"save", "export"}) {
            const QString w = QString::fromLatin1(what);
            QTest::addRow("%s, folder writable", what) << w << true << true << "ok" << false;
            QTest::addRow("%s, read-only folder", what) << w << false << true << "ok" << true;
            QTest::addRow("%s, read-only folder and file", what)
                << w << false << false << "is not writable" << true;
        }
        QTest::newRow("save given up, read-only folder")
            << "save-replaced" << false << true << "was not saved" << true;
    }
    void replaces()
    {
        QFETCH(QString, what);
        QFETCH(bool, folderWritable);
        QFETCH(bool, fileWritable);
        QFETCH(QString, outcome);
        QFETCH(bool, sameFile);

        QTemporaryDir dir;
        // The unprivileged user reaches the folder, and owns the file when it may write it.
        QVERIFY(QFile::setPermissions(dir.path(), QFileDevice::Permissions(0x7755)));
        const QString folder = dir.filePath("pictures");
        QVERIFY(QDir().mkdir(folder));
        const QString path = folder + "/scan.tlp";
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write(OldContent);
        old.close();
        QVERIFY(::chmod(QFile::encodeName(path).constData(), fileWritable ? 0666 : 0644) == 0);
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), folderWritable ? 0777 : 0755) == 0);
        if (::getuid() != 0 && (!folderWritable || !fileWritable))
            QSKIP("needs root to set up files that another user may or may not write (CI runs as root)");
        const ino_t before = inodeOf(path);

        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList args{QCoreApplication::applicationFilePath(), "--write-as-child", what, path};
        if (::getuid() == 0)
            child.start("setpriv", QStringList{"--reuid=nobody", "--regid=nogroup", "--clear-groups"} + args);
        else
            child.start(args.takeFirst(), args);
        QVERIFY(child.waitForFinished(60000));
        const QString said = QString::fromLocal8Bit(child.readAllStandardOutput()).trimmed();
        QVERIFY2(said.contains(outcome), qPrintable(said));

        QFile result(path);
        QVERIFY(result.open(QIODevice::ReadOnly));
        const QByteArray content = result.readAll();
        if (outcome == "ok") {
            QVERIFY(content.startsWith(what == "save" ? QByteArray(" 30 \r\n 70 \r\n 3 \r\n 45 ") : QByteArray("BM")));
            QCOMPARE(inodeOf(path) == before, sameFile);
        } else {
            QCOMPARE(content, OldContent); // nothing lost
            QVERIFY2(said.contains("is as it was") || said.contains(path), qPrintable(said));
        }
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"scan.tlp"}); // no stray temporary file
    }
};

int main(int argc, char **argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--write-as-child") == 0) {
        QCoreApplication app(argc, argv);
        return writeAsChild(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    }
    QCoreApplication app(argc, argv);
    TestReplace test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_replace.moc"
