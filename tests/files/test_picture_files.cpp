// The whole-scan picture on disk: each format written 8-bit gray and read back the same,
// and the names and pictures that cannot be written fail with a message and no file.

#include "files/ScanFiles.h"

#include <QDir>
#include <QImage>
#include <QImageReader>
#include <QTemporaryDir>
#include <QTest>

class TestPictureFiles : public QObject {
    Q_OBJECT
private slots:
    void formats_data();
    void formats();
    void refused_data();
    void refused();
};

void TestPictureFiles::formats_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("format");
    QTest::newRow("png") << "whole.png" << QByteArray("png");
    // Extension matching ignores case: .TIF and .Bmp give the same formats as their lower-case
    // spellings, and .tif and .tiff both give tiff.
    QTest::newRow("tiff, upper case") << "whole.TIF" << QByteArray("tiff");
    QTest::newRow("tiff, long name") << "whole.tiff" << QByteArray("tiff");
    QTest::newRow("pgm") << "whole.pgm" << QByteArray("pgm");
    QTest::newRow("bmp") << "whole.Bmp" << QByteArray("bmp");
}

void TestPictureFiles::formats()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, format);
    QTemporaryDir dir;
    const QString path = dir.filePath(name);

    // Wider than the picture area, every gray once.
    QImage picture(300, 3, QImage::Format_Grayscale8);
    // Pixel (x, y) holds (x + 7y) mod 256, so row 0 alone covers 0 to 255 and the later rows shift
    // that run; for example x = 299, y = 2 gives 313 mod 256 = 57.
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            picture.scanLine(y)[x] = uchar((x + 7 * y) % 256);

    QCOMPARE(scanfiles::pictureFormatFor(path), format);
    const scanfiles::FileOutcome outcome = scanfiles::savePicture(picture, path);
    QVERIFY2(outcome.ok, qPrintable(outcome.message));

    QImageReader reader(path);
    QCOMPARE(reader.format(), format); // the content, not just the name
    const QImage back = reader.read();
    // A gray palette image also has depth 8 and counts as grayscale, so the last check converts
    // back to Grayscale8 before matching pixel for pixel.
    QCOMPARE(back.depth(), 8);
    QVERIFY(back.isGrayscale());
    QCOMPARE(back.convertToFormat(QImage::Format_Grayscale8), picture);
}

void TestPictureFiles::refused_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("empty");
    QTest::addColumn<QString>("reason");
    QTest::newRow("no format for the name") << "whole.jpg" << false << "must end in .png, .tif, .tiff, .pgm or .bmp";
    // The reason only has to appear somewhere in the message, so this row passes as long as the
    // message contains ".png" after "must end in".
    QTest::newRow("no extension") << "whole" << false << "must end in .png";
    QTest::newRow("nothing drawn") << "whole.png" << true << "there is nothing to draw";
}

void TestPictureFiles::refused()
{
    QFETCH(QString, name);
    QFETCH(bool, empty);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString path = dir.filePath(name);
    QImage picture(4, 4, QImage::Format_Grayscale8);
    picture.fill(0);

    // The empty row passes a null QImage with a valid .png name, so only the picture itself can
    // cause that refusal.
    const scanfiles::FileOutcome outcome = scanfiles::savePicture(empty ? QImage() : picture, path);
    QVERIFY(!outcome.ok);
    QVERIFY2(outcome.message.startsWith("Could not export the picture to " + QDir::toNativeSeparators(path) + ": ")
                 && outcome.message.contains(reason),
             qPrintable(outcome.message));
    // Hidden entries are counted too, so a temporary file left behind by a failed write also fails
    // the test.
    QVERIFY(QDir(dir.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
}

QTEST_GUILESS_MAIN(TestPictureFiles)
#include "test_picture_files.moc"
