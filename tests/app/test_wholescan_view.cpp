// The whole-scan view beside the real window (offscreen): how it opens without touching the
// window's own click, that it shows the whole document as the redraw would draw it, zooms
// with crisp square pixels, saves the picture, and follows a live scan against the simulated
// rig over a real pseudo-terminal.

#include "support/LinkFactory.h"
#include "support/WindowControls.h"
#include "support/TestFiles.h"
#include "support/RigWindow.h"
#include "support/WindowFixture.h"
#include "app/ElidedLabel.h"
#include "app/PictureView.h"
#include "acquire/RunProgress.h"
#include "app/WholeScanWindow.h"
#include "app/MainWindow.h"
#include "dialogs/CommonDialog.h"
#include "dialogs/ScriptedDialogBackend.h"
#include "picture/ScanDocument.h"
#include "picture/WholeScan.h"

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

namespace {

constexpr int Width = 320, Rows = 230; // larger than the picture area both ways

int levelAt(int x, int y)
{
    return 20 + (x * 7 + y * 3) % 80;
}

QByteArray largeScanFile()
{
    QByteArray text = " 20 \r\n 99 \r\n " + QByteArray::number(Width) + " \r\n";
    for (int y = 0; y < Rows; ++y) {
        for (int x = 0; x < Width; ++x)
            text += ' ' + QByteArray::number(levelAt(x, y)) + " \r\n";
        text += " 9999 \r\n";
    }
    return text;
}

replay::Options optionsOf(MainWindow &w)
{
    return w.displayOptions();
}

QImage shownPicture(WholeScanWindow *view)
{
    return view->picture().image();
}

// All of the label's text is painted, within the window.
bool shownWhole(const QLabel *label, const QWidget *window)
{
    const QRect inWindow(label->mapTo(window, QPoint(0, 0)), label->size());
    return label->isVisible() && window->rect().contains(inWindow)
        && label->fontMetrics().horizontalAdvance(label->text()) <= label->contentsRect().width();
}

} // namespace

class TestWholeScanView : public QObject {
    Q_OBJECT
    AnsweredMessageBoxes answered;
    QTemporaryDir dir;
    std::unique_ptr<MainWindow> w;
    ScriptedDialogBackend *dialogs = nullptr;

private slots:
    void init();
    void cleanup();
    void opensBesideTheWindow();
    void showsTheWholeDocument();
    void zoomsWithSquarePixels();
    void savesThePicture();
    void followsALiveScan();
    void batteryAndPaceBetweenBatches_data();
    void batteryAndPaceBetweenBatches();
    void runFiguresShownWhole();

private:
    void openScriptedWindow();
    WholeScanWindow *openView();
    // A scripted window that has loaded a scan larger than its picture area, and its view.
    WholeScanWindow *openViewOnLargeScan();
};

void TestWholeScanView::init()
{
    answered.answerMessageBoxes();
}

void TestWholeScanView::cleanup()
{
    w.reset();
    answered.boxWatcher.reset();
}

void TestWholeScanView::openScriptedWindow()
{
    ScriptedLink *link = nullptr;
    w = makeScriptedWindow(link);
    dialogs = scriptDialogs(*w);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
}

WholeScanWindow *TestWholeScanView::openView()
{
    w->activateWindow();
    if (!QTest::qWaitForWindowActive(w.get()))
        return nullptr;
    QTest::keyClick(w.get(), Qt::Key_W, Qt::ControlModifier);
    WholeScanWindow *view = w->wholeScanWindow();
    if (view && view->isVisible() && !QTest::qWaitForWindowExposed(view))
        return nullptr;
    return view;
}

WholeScanWindow *TestWholeScanView::openViewOnLargeScan()
{
    openScriptedWindow();
    const QString path = dir.filePath("large.tlp");
    writeFile(path, largeScanFile());
    w->openScanFile(path);
    return openView();
}

// The left click still only redraws; the view comes from the context menu or a shortcut
// that no caption of the window uses as its access key, and it stays across openings.
void TestWholeScanView::opensBesideTheWindow()
{
    openScriptedWindow();
    QTest::mouseClick(pictureView(*w), Qt::LeftButton);
    QCOMPARE(statusLine(*w)->text(), QStringLiteral("Done!"));
    QVERIFY(!w->wholeScanWindow());

    QCOMPARE(pictureView(*w)->contextMenuPolicy(), Qt::ActionsContextMenu);
    const QList<QAction *> menu = pictureView(*w)->actions();
    QCOMPARE(menu.size(), 1);
    QCOMPARE(menu[0]->text(), QStringLiteral("Show whole scan"));
    const QKeySequence shortcut = menu[0]->shortcut();
    QString accessKeys;
    for (QAbstractButton *b : w->findChildren<QAbstractButton *>())
        accessKeys += QKeySequence::mnemonic(b->text()).toString();
    for (QLabel *l : w->findChildren<QLabel *>())
        accessKeys += QKeySequence::mnemonic(l->text()).toString();
    QVERIFY2(accessKeys.contains("Alt+R") && accessKeys.contains("Alt+C"), qPrintable(accessKeys));
    const QString key = shortcut.toString().section('+', -1);
    QVERIFY2(!accessKeys.contains("Alt+" + key), qPrintable(shortcut.toString() + " / " + accessKeys));

    WholeScanWindow *view = openView();
    QVERIFY(view && view->isVisible());
    QCOMPARE(view->windowTitle(), QStringLiteral("Whole scan \u2013 Trellum"));
    QVERIFY(view->isWindow() && !view->isModal() && view->parent() == nullptr);
    QVERIFY(view->minimumSize() != view->maximumSize());
    QCOMPARE(statusLine(*w)->text(), QStringLiteral("Done!")); // nothing of it in the status line

    view->close();
    QVERIFY(!view->isVisible());
    menu[0]->trigger();
    QCOMPARE(w->wholeScanWindow(), view);
    QVERIFY(view->isVisible());
}

// A loaded scan larger than the picture area shows whole, with the window's options, and
// follows them as they are ticked; the view says which apply.
void TestWholeScanView::showsTheWholeDocument()
{
    openScriptedWindow();
    WholeScanWindow *view = openView();
    QVERIFY(view);
    QVERIFY(view->picture().isEmpty());
    QVERIFY(!view->findChild<QAction *>("savePictureAs")->isEnabled());

    const QString path = dir.filePath("large.tlp");
    writeFile(path, largeScanFile());
    w->openScanFile(path);
    QVERIFY(answered.boxes.isEmpty());
    const ScanDocument &doc = w->document();
    QTRY_VERIFY(!view->picture().isEmpty());
    QCOMPARE(shownPicture(view), wholeScanImage(doc, optionsOf(*w)));
    QCOMPARE(view->findChild<QLabel *>("options")->text(),
             QStringLiteral("Options: Adjust for min/max, Cut sides to smallest, Ignore below 35"));
    QVERIFY(view->findChild<QAction *>("savePictureAs")->isEnabled());
    QVERIFY2(view->findChild<QLabel *>("counts")->text().startsWith("230 rows, 73,600 levels"),
             qPrintable(view->findChild<QLabel *>("counts")->text()));

    adjustBox(*w)->setChecked(false);
    ignoreBox(*w)->setChecked(false);
    QTRY_COMPARE(view->findChild<QLabel *>("options")->text(), QStringLiteral("Options: Cut sides to smallest"));
    QCOMPARE(shownPicture(view), wholeScanImage(doc, replay::Options{false, true, false}));
    // Level at the far corner, fixed scale: (levelAt - 20) / 80 * 255, beyond the area.
    QCOMPARE(qGray(shownPicture(view).pixel(Width - 1, Rows - 1)),
             int(std::nearbyint((levelAt(Width - 1, Rows - 1) - 20) / 80.0 * 255)));
    cutBox(*w)->setChecked(false);
    QTRY_COMPARE(view->findChild<QLabel *>("options")->text(), QStringLiteral("Options: none"));
    QCOMPARE(view->picture().size(), QSize(Width, Rows));

    // One of each is said so.
    const QString single = dir.filePath("single.tlp");
    writeFile(single, " 20 \r\n 99 \r\n 1 \r\n 50 \r\n 9999 \r\n");
    w->openScanFile(single);
    QVERIFY(answered.boxes.isEmpty());
    QTRY_VERIFY2(view->findChild<QLabel *>("counts")->text().startsWith("1 row, 1 level;"),
                 qPrintable(view->findChild<QLabel *>("counts")->text()));
}

void TestWholeScanView::zoomsWithSquarePixels()
{
    WholeScanWindow *view = openViewOnLargeScan();
    QVERIFY(view);
    view->resize(300, 260); // smaller than the picture
    auto *scroll = view->findChild<QScrollArea *>();
    QWidget *canvas = view->findChild<QWidget *>("wholeScanCanvas");
    QVERIFY(scroll && canvas);

    // Fit: the whole picture within the view, no scrolling.
    QTRY_VERIFY(view->scale() < 1);
    QVERIFY(!scroll->horizontalScrollBar()->isVisible() && !scroll->verticalScrollBar()->isVisible());

    view->findChild<QAction *>("zoom8")->trigger();
    QCOMPARE(view->zoom(), 8);
    QCOMPARE(canvas->size(), view->picture().size() * 8);
    QVERIFY(scroll->horizontalScrollBar()->maximum() > 0);
    // Every level a square of 8 x 8 equal pixels.
    scroll->ensureVisible(0, 0);
    QTest::qWait(0);
    const QImage shot = canvas->grab(QRect(0, 0, 32, 32)).toImage();
    const QImage picture = shownPicture(view);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            QCOMPARE(qGray(shot.pixel(x, y)), qGray(picture.pixel(x / 8, y / 8)));

    // Ctrl + wheel and Ctrl + minus step down, Ctrl + plus up.
    QWheelEvent notch(QPointF(10, 10), canvas->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, -120),
                      Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(canvas, &notch);
    QCOMPARE(view->zoom(), 4);
    view->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(view));
    QTest::keyClick(view, Qt::Key_Minus, Qt::ControlModifier);
    QCOMPARE(view->zoom(), 2);
    QTest::keyClick(view, Qt::Key_Plus, Qt::ControlModifier);
    QCOMPARE(view->zoom(), 4);
    QTest::keyClick(view, Qt::Key_1, Qt::ControlModifier);
    QCOMPARE(view->zoom(), 1);
    QTest::keyClick(view, Qt::Key_Minus, Qt::ControlModifier);
    QCOMPARE(view->zoom(), int(WholeScanWindow::Fit));
}

// Save picture as: PNG by default, through the dialog object; a failure says why and where.
void TestWholeScanView::savesThePicture()
{
    WholeScanWindow *view = openViewOnLargeScan();
    QVERIFY(view);

    const QString target = dir.filePath("whole.png");
    dialogs->answerFile(ScriptedDialogBackend::chosen(target));
    view->findChild<QAction *>("savePictureAs")->trigger();
    QVERIFY(answered.boxes.isEmpty());
    QCOMPARE(dialogs->fileRecords.size(), 1);
    QCOMPARE(dialogs->fileRecords[0].defExt.section(QChar(0), 0, 0), QStringLiteral(".png"));
    QVERIFY(dialogs->fileRecords[0].filter.startsWith("PNG Pictures (*.PNG)"));
    QCOMPARE(QImage(target).convertToFormat(QImage::Format_Grayscale8), wholeScanImage(w->document(), optionsOf(*w)));
    // Where it went is told beside the counts; the status bar's two lines stay.
    auto *note = view->findChild<QLabel *>("savedNote");
    QVERIFY(note && note->isVisible());
    QCOMPARE(note->text(), "Picture saved to " + QDir::toNativeSeparators(target));
    for (const char *field : {"runState", "runFigures", "counts", "options"})
        QVERIFY2(view->findChild<QLabel *>(field)->isVisible(), field);

    const QString nowhere = dir.filePath("nowhere/whole.png");
    dialogs->answerFile(ScriptedDialogBackend::chosen(nowhere));
    view->findChild<QAction *>("savePictureAs")->trigger();
    QCOMPARE(answered.boxes.size(), 1);
    QVERIFY2(answered.boxes[0].text.startsWith("Could not export the picture to " + QDir::toNativeSeparators(nowhere)),
             qPrintable(answered.boxes[0].text));
    QCOMPARE(answered.boxes[0].parent, view);
}

// Open during a whole scan through the real link against the rig: the view grows with the
// document while the scan runs and ends on the whole picture, and its status bar tells the
// run's phases in plain words through a Stop given while the RCX records, and the time left
// from the rows the rig's program keeps.
void TestWholeScanView::followsALiveScan()
{
    rig::Options o;
    o.width = 300; // wider than the picture area
    o.rows = 12;
    o.rowsPerBatch = 3;
    o.seed = 5;
    std::string error;
    const std::unique_ptr<rig::Rig> scanner = startRigOnCom1(o, dir.path(), &error);
    QVERIFY2(scanner, error.c_str());

    w = makeRigWindow();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    WholeScanWindow *view = openView();
    QVERIFY(view);

    // Every state text the view shows, as it changes.
    auto *state = view->findChild<QLabel *>("runState");
    auto *progress = w->findChild<RunProgress *>("runProgress");
    QVERIFY(state && progress);
    QCOMPARE(state->text(), QStringLiteral("No scan running."));
    auto *counts = view->findChild<QLabel *>("counts");
    auto *figures = view->findChild<QLabel *>("runFigures");
    QVERIFY(counts && figures);
    QStringList texts;
    QString figuresBeforeBatch2;
    // Connected after the view, which has updated its texts when this runs.
    connect(progress, &RunProgress::changed, this, [&] {
        if (texts.isEmpty() || texts.last() != state->text())
            texts << state->text();
        if (figuresBeforeBatch2.isEmpty() && state->text() == QLatin1String("Waiting for the RCX to record batch 2."))
            figuresBeforeBatch2 = figures->text();
    });

    // Watches the view while the scan runs; stops the run once the whole picture is in and
    // the RCX is recording again.
    const std::size_t all = scanner->expectedSamples().size();
    QList<int> rowsSeen;
    QTimer watcher;
    watcher.setInterval(5);
    connect(&watcher, &QTimer::timeout, this, [&] {
        if (rowsSeen.isEmpty() || rowsSeen.last() != view->picture().rows())
            rowsSeen << view->picture().rows();
        if (w->document().samples().size() >= all && stopButton(*w)->isVisible()
            && state->text().startsWith("Waiting")) {
            watcher.stop();
            stopButton(*w)->click();
        }
    });
    watcher.start();
    startButton(*w)->click(); // returns when the run has ended
    watcher.stop();
    scanner->stop();

    QVERIFY2(answered.boxes.isEmpty(), qPrintable(answered.boxes.isEmpty() ? QString() : answered.boxes[0].text));
    QCOMPARE(w->document().samples().size(), all);
    // It followed: rows appeared in several steps while the run went on, not just at its end.
    QVERIFY2(rowsSeen.size() >= 3, qPrintable(QString::number(rowsSeen.size())));
    QTRY_COMPARE(shownPicture(view), wholeScanImage(w->document(), optionsOf(*w)));
    QVERIFY(view->picture().size().width() > 281);
    QCOMPARE(view->picture().rows(), o.rows);

    // The phases in order, uploads with their records, the stop, the end.
    const QString all_ = texts.join('\n');
    static const QRegularExpression phases(
        "^Checking the link to the RCX\\.\n"
        "Waiting for the RCX to record batch 1\\.\n"
        "Uploading batch 1\\.\n"
        "(Uploading batch 1: \\d+ of \\d+ records\\.\n)+"
        "Waiting for the RCX to record batch 2\\.\n"
        "(.*\n)*"
        "Stopping: the RCX finishes its batch\\.\n"
        "Uploading batch (\\d+)\\. The scan ends after it\\.\n"
        "(Uploading batch \\3: \\d+ of \\d+ records\\. The scan ends after it\\.\n)*"
        "Finishing: the last batch is in\\.\n"
        "Ended: stopped after \\3 batches\\.$");
    QVERIFY2(phases.match(all_).hasMatch(), qPrintable(texts.mid(texts.size() - 8).join(" / ")));
    // The rig's program keeps the page's rows where ours does: 9 of them still to come.
    QVERIFY2(figuresBeforeBatch2.contains(
                 QRegularExpression("^[\\d.,]+ rows/min, (about \\d+ min|less than a minute) left of 12 rows; ")),
             qPrintable(figuresBeforeBatch2));
    QVERIFY2(counts->text().contains(QRegularExpression("^12 rows, [\\d,]+ levels; picture \\d+ × 12; \\d+:\\d\\d elapsed"
                                                       "(, [\\d,]+ levels a second)?$")),
             qPrintable(counts->text()));
    // The rig's batteries, read between batches, and the run's pace; no time left once it ended.
    // The batteries sag with the motors' work: the reading lies between the start's and now's.
    const QString shownAtTheEnd = figures->text();
    static const QRegularExpression battery("^[\\d.,]+ rows/min; RCX battery (\\d+\\.\\d) V$");
    const QRegularExpressionMatch shown = battery.match(shownAtTheEnd);
    QVERIFY2(shown.hasMatch(), qPrintable(shownAtTheEnd));
    const double volts = shown.captured(1).toDouble();
    QVERIFY2(volts <= o.batteryVolts + 0.05 && volts >= scanner->batteryMv() / 1000.0 - 0.05, qPrintable(shownAtTheEnd));
}

// The RCX's batteries are read once a wait, never in the poll loop, and shown in the view's
// status; a low reading is told once a run, in a message that does not stop the scan. The
// pace comes from this run's batches; the time left from it and the page's rows, which our
// scanning program keeps in variable 2, read once a run beside the first battery reading. A
// value there that is no row count (another program's) leaves the time left not known.
void TestWholeScanView::batteryAndPaceBetweenBatches_data()
{
    QTest::addColumn<int>("rowsVariable"); // what variable 2 holds
    QTest::addColumn<QString>("timeLeft"); // what the status says of it while batch 2 comes in
    const QString notKnown = QStringLiteral(", time left not known");
    // Far more than a minute at any pace a test reaches, and the one row after batch 1's, which
    // comes as fast as batch 1 did.
    QTest::newRow("our program's page") << 30000 << ", about (\\d+) min left of 30,000 rows";
    QTest::newRow("one row to come") << 2 << ", less than a minute left of 2 rows";
    QTest::newRow("the page's rows all in") << 1 << ", all rows in";
    QTest::newRow("cleared by new firmware") << 0 << notKnown;
    QTest::newRow("another program's value") << -2 << notKnown;
}

void TestWholeScanView::batteryAndPaceBetweenBatches()
{
    QFETCH(int, rowsVariable);
    QFETCH(QString, timeLeft);
    ScriptedLink *link = nullptr;
    w = makeScriptedWindow(link);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    WholeScanWindow *view = openView();
    QVERIFY(view);
    auto *figures = view->findChild<QLabel *>("runFigures");
    auto *progress = w->findChild<RunProgress *>("runProgress");

    link->battery = 6800;
    link->variables[2] = std::int16_t(rowsVariable);
    link->batches = {rowsBatch(1, 4), rowsBatch(2, 4, 10), rowsBatch(1, 4, 20)};
    link->pollsBeforeReady = 4;
    QString whileWaiting;
    QString whileStopping;
    double pace = -1;
    qint64 left = -2;
    link->before = [&, uploads = 0](const QString &call) mutable {
        if (call != QLatin1String("UploadRecords 0 1"))
            return;
        // The first is the run's look at the store it finds, before its first 0.
        if (++uploads == 3) {
            view->refresh();
            whileWaiting = figures->text();
            pace = progress->rowsPerMinute();
            left = progress->timeLeftMs();
        } else if (uploads == 4) {
            stopButton(*w)->click();
            view->refresh();
            whileStopping = figures->text();
        }
    };
    startButton(*w)->click();

    // Once a wait: before batch 1, 2, 3 and the one the Stop in batch 3 asks for, and between
    // them only the polls of that wait; variable 2 once, after the first.
    QCOMPARE(link->count("GetBattery"), 4);
    const QStringList calls = link->log.filter(QRegularExpression("^(GetBattery|ReadValue|WriteVariable)"));
    for (qsizetype i = 1; i < calls.size(); ++i)
        if (calls[i] == QLatin1String("GetBattery"))
            QVERIFY2(calls[i - 1] == QLatin1String("WriteVariable 5 2 0"), qPrintable(calls.join(", ")));
    QCOMPARE(link->count("ReadValue 0 2"), 1);
    QCOMPARE(calls.indexOf("ReadValue 0 2"), calls.indexOf("GetBattery") + 1);
    QCOMPARE(answered.boxes.size(), 1);
    QVERIFY2(answered.boxes[0].text.startsWith("The RCX's batteries are low (6.8 V)."), qPrintable(answered.boxes[0].text));
    QVERIFY(answered.boxes[0].modeless);
    QCOMPARE(w->document().rowsEnded(), std::size_t(4)); // the scan went on to its Stop

    const QRegularExpressionMatch shown =
        QRegularExpression("^[\\d.,]+ rows/min" + timeLeft + "; RCX battery 6\\.8 V, low$").match(whileWaiting);
    QVERIFY2(shown.hasMatch(), qPrintable(whileWaiting));
    QCOMPARE(progress->rowsThisRun(), 4);
    QVERIFY(progress->rowsPerMinute() > 0);
    // While batch 2 came in: the page's rows less batch 1's one, at batch 1's pace.
    QVERIFY(pace > 0);
    QCOMPARE(left, rowsVariable > 0 ? qint64(std::max(0, rowsVariable - 1) / pace * 60000.0) : qint64(-1));
    QCOMPARE(progress->rowsToScan(), rowsVariable > 0 ? rowsVariable : -1);
    // The minutes shown are the time left rounded up: never fewer than remain, never 0 while
    // rows remain (the last minute is said in words).
    if (shown.lastCapturedIndex() == 1) {
        const qint64 minutes = shown.captured(1).toLongLong();
        QVERIFY2(left > (minutes - 1) * 60000 && left <= minutes * 60000, qPrintable(whileWaiting));
    } else if (whileWaiting.contains("less than a minute")) {
        QVERIFY2(left > 0 && left < 60000, qPrintable(QString::number(left)));
    }
    // Once stopping, the run ends before the page does: no time left, the pace and battery stay.
    QVERIFY2(QRegularExpression("^[\\d.,]+ rows/min; RCX battery 6\\.8 V, low$").match(whileStopping).hasMatch(),
             qPrintable(whileStopping));
}

// What a long scan needs most: the run's pace, time left and battery, shown whole beside what
// the run does at the view's default size, and still whole at the smallest size it allows; with
// the longest of them, a page of many rows and a low battery.
void TestWholeScanView::runFiguresShownWhole()
{
    ScriptedLink *link = nullptr;
    w = makeScriptedWindow(link);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    WholeScanWindow *view = openView();
    QVERIFY(view);
    auto *state = view->findChild<ElidedLabel *>("runState");
    auto *figures = view->findChild<QLabel *>("runFigures");
    QVERIFY(state && figures);

    link->battery = 6800;
    link->variables[2] = 30000;
    link->batches = {rowsBatch(1, 4)}; // then batch 2 is waited for until the Stop below
    struct Shown {
        QString size;
        QString state;
        QString stateShown;
        QString figures;
        bool figuresWhole;
    };
    QList<Shown> shown;
    const QList<QSize> sizes{view->size(), QSize(1, 1)}; // the default, and as small as it allows
    const QStringList names{"default", "smallest"};
    qsizetype step = 0;
    bool resized = false;
    QTimer watcher;
    watcher.setInterval(20);
    connect(&watcher, &QTimer::timeout, this, [&] {
        if (state->text() != QLatin1String("Waiting for the RCX to record batch 2.") || figures->text().isEmpty())
            return;
        if (step == sizes.size()) {
            watcher.stop();
            stopButton(*w)->click();
            return;
        }
        if (!resized) {
            view->resize(sizes[step]);
            resized = true;
            return;
        }
        if (view->size() != sizes[step].expandedTo(view->minimumSize()))
            return; // the window has not taken its size yet
        shown << Shown{names[step], state->text(), state->shownText(), figures->text(), shownWhole(figures, view)};
        ++step;
        resized = false;
    });
    watcher.start();
    startButton(*w)->click();
    watcher.stop();

    QCOMPARE(shown.size(), sizes.size());
    for (const Shown &s : shown) {
        QVERIFY2(QRegularExpression("^[\\d.,]+ rows/min, about \\d+ min left of 30,000 rows; RCX battery 6\\.8 V, low$")
                     .match(s.figures)
                     .hasMatch(),
                 qPrintable(s.figures));
        QVERIFY2(s.figuresWhole, qPrintable(s.size + ": " + s.figures));
    }
    // At the default size the run's state is whole too.
    QCOMPARE(shown[0].stateShown, shown[0].state);
}

QTEST_MAIN(TestWholeScanView)
#include "test_wholescan_view.moc"
