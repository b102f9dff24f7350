// On a screen of more pixels than 96 dpi gives, at a scale factor or a higher font
// resolution, the picture area keeps an image of its size in device pixels: each level
// covers one device pixel on the screen, a row shows as many levels as the area has room
// for, and Export to BMP writes that size. Each setting needs its own application, so the
// test starts itself again with it.

#include "support/WindowFixture.h"
#include "app/PictureView.h"
#include "app/MainWindow.h"
#include "app/WholeScanWindow.h"
#include "support/WindowControls.h"
#include "files/ScanFiles.h"
#include "picture/GrayScale.h"

#include <QCheckBox>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>

namespace {

const char ChildFlag[] = "TRELLUM_HIGH_DPI_CASE";

} // namespace

// Runs inside the child, under the setting.
class HighDpiCase : public QObject {
    Q_OBJECT
    AnsweredMessageBoxes answered;

private slots:
    void init() { answered.answerMessageBoxes(); }

    void oneLevelOneDevicePixel()
    {
        ScriptedLink *link = nullptr;
        auto w = makeScriptedWindow(link);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        for (QCheckBox *option : {adjustBox(*w), cutBox(*w), ignoreBox(*w)})
            option->setChecked(false); // the fixed gray scale, every level drawn

        const qreal ratio = pictureView(*w)->devicePixelRatioF();
        const QSize device(qRound(pictureView(*w)->width() * ratio), qRound(pictureView(*w)->height() * ratio));
        const QImage &kept = w->picture().image();
        QCOMPARE(kept.size(), device);
        std::printf("area %dx%d logical, ratio %.2f, kept image %dx%d\n", pictureView(*w)->width(),
                    pictureView(*w)->height(), ratio, kept.width(), kept.height());
        QVERIFY(device.width() > PictureArea::Width);

        // Two rows as wide as the area, levels 0..99 over and over.
        QTemporaryDir dir;
        const QString scan = dir.filePath("wide.tlp");
        QByteArray text = " 0 \r\n 99 \r\n " + QByteArray::number(device.width()) + " \r\n";
        for (int row = 0; row < 2; ++row) {
            for (int x = 0; x < device.width(); ++x)
                text += " " + QByteArray::number(x % 100) + " \r\n";
            text += " 9999 \r\n";
        }
        QFile file(scan);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(text);
        file.close();
        w->openScanFile(scan);
        QVERIFY(answered.boxes.isEmpty());

        const auto grayOf = [](int level) {
            const int v = gray::channel(gray::toGray(gray::fixedValue(level)));
            return qRgb(v, v, v);
        };
        for (int x = 0; x < device.width(); ++x)
            QCOMPARE(kept.pixel(x, 1), grayOf(x % 100));

        // What the screen shows: the same pixels, one for one (the focus elsewhere: its
        // frame covers the edges).
        pictureView(*w)->clearFocus();
        const QImage shown = pictureView(*w)->grab().toImage();
        QCOMPARE(shown.size(), device);
        for (int x = 0; x < device.width(); ++x)
            QCOMPARE(shown.pixel(x, 1), grayOf(x % 100));

        const QString bmp = dir.filePath("area.bmp");
        QVERIFY(scanfiles::exportBitmap(w->picture(), bmp).ok);
        const QImage exported(bmp);
        QCOMPARE(exported.size(), device);
        QCOMPARE(exported.pixel(device.width() - 1, 0), grayOf((device.width() - 1) % 100));
    }

    // The whole-scan view opens within the screen's available area, frame included, however
    // little room the setting leaves.
    void wholeScanViewWithinTheScreen()
    {
        ScriptedLink *link = nullptr;
        auto w = makeScriptedWindow(link);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        w->showWholeScan();
        QWidget *view = w->wholeScanWindow();
        QVERIFY(QTest::qWaitForWindowExposed(view));
        const QRect available = view->screen()->availableGeometry();
        const QRect outer = view->frameGeometry();
        std::printf("available %dx%d, whole-scan view %dx%d at %d,%d\n", available.width(), available.height(),
                    outer.width(), outer.height(), outer.x(), outer.y());
        QVERIFY(available.contains(outer));
    }
};

// Runs the case under each setting.
class TestHighDpi : public QObject {
    Q_OBJECT
private slots:
    void underSetting_data()
    {
        QTest::addColumn<QString>("variable");
        QTest::addColumn<QString>("value");
        QTest::newRow("scale 1.5") << "QT_SCALE_FACTOR" << "1.5";
        QTest::newRow("scale 2") << "QT_SCALE_FACTOR" << "2";
        QTest::newRow("120 dpi") << "QT_FONT_DPI" << "120";
        QTest::newRow("144 dpi") << "QT_FONT_DPI" << "144";
    }
    void underSetting()
    {
        QFETCH(QString, variable);
        QFETCH(QString, value);
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(variable, value);
        env.insert(QString::fromLatin1(ChildFlag), "1");
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForFinished(120000));
        const QByteArray out = child.readAll();
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, out.constData());
        qInfo("%s", qPrintable(QString::fromLocal8Bit(out).split('\n').filter(QRegularExpression("kept image|available")).join(' ')));
    }
};

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (qEnvironmentVariableIsSet(ChildFlag)) {
        HighDpiCase test;
        return QTest::qExec(&test, argc, argv);
    }
    TestHighDpi test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_high_dpi.moc"
