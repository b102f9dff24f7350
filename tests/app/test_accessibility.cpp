// Both windows as a screen reader meets them, through Qt's accessibility interfaces: the
// tree of roles and names, the pictures' descriptions, the status line's announcements, and
// where the focus is; and what a keyboard or a dark theme shows: the picture area's focus
// frame, the whole-scan view's status fields, the picture buttons' icons.

#include "support/AccessibilityEvents.h"
#include "support/RigWindow.h"
#include "support/WindowControls.h"
#include "support/WindowFixture.h"
#include "app/Accessibility.h"
#include "app/ElidedLabel.h"
#include "app/PictureView.h"
#include "app/StatusLine.h"
#include "app/WholeScanWindow.h"

#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

namespace {

QAccessibleInterface *accessible(QObject *object)
{
    return QAccessible::queryAccessibleInterface(object);
}

// Every node under `root` that is neither a mere container nor a separator, and lacks a role
// or a name: "class/objectName role".
void collectUnnamed(QAccessibleInterface *node, QStringList &unnamed)
{
    static const QList<QAccessible::Role> containers{QAccessible::Client, QAccessible::Pane,
                                                      QAccessible::Separator, QAccessible::Grip};
    const QAccessible::Role role = node->role();
    if (role == QAccessible::NoRole || (!containers.contains(role) && node->text(QAccessible::Name).trimmed().isEmpty())) {
        const QObject *object = node->object();
        unnamed << QStringLiteral("%1/%2 role 0x%3")
                       .arg(object ? object->metaObject()->className() : "item",
                            object ? object->objectName() : QString())
                       .arg(int(role), 0, 16);
    }
    for (int i = 0; i < node->childCount(); ++i)
        if (QAccessibleInterface *child = node->child(i))
            collectUnnamed(child, unnamed);
}

// The texts announced so far: notifications that became showing.
QStringList announcements()
{
    QStringList texts;
    for (const HeardEvent &e : heardEvents())
        if (e.type == QAccessible::ObjectShow && e.role == QAccessible::Notification)
            texts << e.name;
    return texts;
}

int luma(QRgb c)
{
    return (qRed(c) * 299 + qGreen(c) * 587 + qBlue(c) * 114) / 1000;
}

} // namespace

class TestAccessibility : public QObject, public AnsweredMessageBoxes {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void everyControlHasARoleAndAName_data();
    void everyControlHasARoleAndAName();
    void picturesSayWhatTheyShow();
    void settledStatusIsAnnouncedOnce_data();
    void settledStatusIsAnnouncedOnce();
    void runFromTheKeyboard_data();
    void runFromTheKeyboard();
    void pictureAreaShowsItsFocus();
    void elidedAtAWord_data();
    void elidedAtAWord();
    void wholeScanStatusFieldsGiveWayAtWords_data();
    void wholeScanStatusFieldsGiveWayAtWords();
    void iconsStayVisibleOnDarkButtons_data();
    void iconsStayVisibleOnDarkButtons();

private:
    void openWindow();

    std::unique_ptr<MainWindow> w;
    ScriptedLink *link = nullptr;
};

void TestAccessibility::initTestCase()
{
    QVERIFY2(listenAsAssistiveTechnology(), "the platform's accessibility could not be switched on");
}

void TestAccessibility::init()
{
    answerMessageBoxes();
    heardEvents().clear();
}

void TestAccessibility::cleanup()
{
    w.reset();
    boxWatcher.reset();
}

void TestAccessibility::openWindow()
{
    w = makeScriptedWindow(link);
    w->show();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
}

void TestAccessibility::everyControlHasARoleAndAName_data()
{
    QTest::addColumn<bool>("wholeScan");
    QTest::newRow("main window") << false;
    QTest::newRow("whole-scan view") << true;
}

void TestAccessibility::everyControlHasARoleAndAName()
{
    QFETCH(bool, wholeScan);
    openWindow();
    QWidget *window = w.get();
    if (wholeScan) {
        w->showWholeScan();
        window = w->wholeScanWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window));
    }
    QStringList unnamed;
    collectUnnamed(accessible(window), unnamed);
    QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(QStringLiteral("; "))));

    // The controls whose reading is ours rather than Qt's.
    if (!wholeScan) {
        QCOMPARE(accessible(pictureView(*w))->role(), QAccessible::Graphic);
        QCOMPARE(accessible(pictureView(*w))->text(QAccessible::Name), QStringLiteral("Scan picture"));
        QCOMPARE(accessible(statusLine(*w))->role(), QAccessible::StatusBar);
        QCOMPARE(accessible(statusLine(*w))->text(QAccessible::Name), QStringLiteral("No picture"));
        QCOMPARE(accessible(stopButton(*w))->text(QAccessible::Name), QStringLiteral("Stop!!!"));
    } else {
        QAccessibleInterface *canvas = accessible(window->findChild<QWidget *>(QStringLiteral("wholeScanCanvas")));
        QCOMPARE(canvas->role(), QAccessible::Graphic);
        QCOMPARE(canvas->text(QAccessible::Name), QStringLiteral("Whole scan picture"));
    }
}

// What each picture shows, and how far the scan is, in its description; the whole-scan
// view's empty text too.
void TestAccessibility::picturesSayWhatTheyShow()
{
    openWindow();
    w->showWholeScan();
    QWidget *canvas = w->wholeScanWindow()->findChild<QWidget *>(QStringLiteral("wholeScanCanvas"));
    QCOMPARE(accessible(pictureView(*w))->text(QAccessible::Description), QStringLiteral("Blank: no levels yet"));
    QCOMPARE(accessible(canvas)->text(QAccessible::Description),
             QStringLiteral("No levels yet: the picture grows here as a scan brings them."));

    displayOptionsOff(*w);
    QTest::qWait(CalmDescription::IntervalMs + 100); // what the opening brought has been told
    heardEvents().clear();
    w->document().replace(20, 100, 2, {100, 20, 9999, 100});
    w->redrawPicture();
    QTRY_COMPARE(accessible(pictureView(*w))->text(QAccessible::Description),
                 QStringLiteral("Row 2 of the scan, 3 levels"));
    QTRY_VERIFY2(accessible(canvas)->text(QAccessible::Description).startsWith(QStringLiteral("2 rows, 3 levels; picture 2")),
                 qPrintable(accessible(canvas)->text(QAccessible::Description)));
    // Told by one event each, not one per pixel.
    const auto descriptionEvents = [](QObject *object) {
        return std::count_if(heardEvents().begin(), heardEvents().end(), [object](const HeardEvent &e) {
            return e.type == QAccessible::DescriptionChanged && e.object == object;
        });
    };
    QCOMPARE(descriptionEvents(pictureView(*w)), 1);
    QCOMPARE(descriptionEvents(canvas), 1);
}

// A burst of changing texts, as a scan makes, is not announced text by text; the text that
// then stays is, once, and the status line's name follows it. A burst that lasts several
// settling times is passed over too: the line waits for the texts to stop, not for its timer.
void TestAccessibility::settledStatusIsAnnouncedOnce_data()
{
    QTest::addColumn<int>("everyMs"); // between two texts; 0: one after the other, with a yield
    QTest::addColumn<int>("changes");
    QTest::newRow("200 at once") << 0 << 200;
    QTest::newRow("every 20 ms for 1.5 s") << 20 << 75;
}

void TestAccessibility::settledStatusIsAnnouncedOnce()
{
    QFETCH(int, everyMs);
    QFETCH(int, changes);
    openWindow();
    heardEvents().clear();
    // Only a machine stalled for a settling time between two texts could let the first of
    // them through: such texts are noted, and only they may be heard before the last.
    QStringList stoodToSettle;
    QElapsedTimer clock;
    clock.start();
    qint64 setAt = 0;
    QString shown;
    const auto setStatus = [&](const QString &text) {
        const qint64 now = clock.elapsed();
        if (!shown.isEmpty() && now - setAt >= StatusLine::SettleMs * 9 / 10) // a coarse timer's slack
            stoodToSettle << shown;
        w->setStatus(text);
        setAt = now;
        shown = text;
    };
    for (int i = 0; i < changes; ++i) {
        setStatus(i % 2 ? QStringLiteral("Loading pixels...") : QStringLiteral("Drawing pixels..."));
        if (everyMs > 0)
            QTest::qWait(everyMs);
        else
            w->yieldEvents();
    }
    setStatus(QStringLiteral("Picture acquired!"));
    QTRY_VERIFY(!announcements().isEmpty() && announcements().constLast() == QStringLiteral("Picture acquired!"));
    const QStringList heard = announcements();
    for (qsizetype i = 0; i + 1 < heard.size(); ++i)
        QVERIFY2(stoodToSettle.contains(heard[i]),
                 qPrintable(QStringLiteral("heard %1; stood to settle: %2")
                                .arg(heard.join(QStringLiteral(", ")), stoodToSettle.join(QStringLiteral(", ")))));
    QCOMPARE(accessible(statusLine(*w))->text(QAccessible::Name), QStringLiteral("Picture acquired!"));
    const auto nameChanges = std::count_if(heardEvents().begin(), heardEvents().end(), [this](const HeardEvent &e) {
        return e.type == QAccessible::NameChanged && e.object == statusLine(*w);
    });
    QCOMPARE(nameChanges, announcements().size());

    // The same text settling again is no news.
    const qsizetype before = announcements().size();
    w->setStatus(QStringLiteral("Redrawing picture..."));
    w->setStatus(QStringLiteral("Picture acquired!"));
    QTest::qWait(3 * StatusLine::SettleMs);
    QCOMPARE(announcements().size(), before);
}

// A whole scan from the keyboard against the rig: Enter starts it wherever the focus is; a
// focus on Start passes to Stop while the run is past its check and back to Start after,
// any other focus stays where it is. The milestones reach assistive technology.
void TestAccessibility::runFromTheKeyboard_data()
{
    QTest::addColumn<QString>("focusedAtStart"); // object name
    QTest::addColumn<QString>("focusedWhileScanning");
    QTest::addColumn<QString>("focusedAfter");
    QTest::newRow("Start") << "cmdStart" << "cmdStop" << "cmdStart";
    QTest::newRow("picture area") << "Picture1" << "Picture1" << "Picture1";
    QTest::newRow("a check box") << "chkAdjust" << "chkAdjust" << "chkAdjust";
}

void TestAccessibility::runFromTheKeyboard()
{
    QFETCH(QString, focusedAtStart);
    QFETCH(QString, focusedWhileScanning);
    QFETCH(QString, focusedAfter);
    QTemporaryDir dir;
    std::string error;
    std::unique_ptr<rig::Rig> scanner = startRigOnCom1(smallRigScan(), dir.path(), &error);
    QVERIFY2(scanner, error.c_str());
    w = makeRigWindow();
    displayOptionsOff(*w);
    w->show();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    control<QWidget>(*w, focusedAtStart.toLatin1().constData())->setFocus(Qt::TabFocusReason);
    heardEvents().clear();

    // Stop from the keyboard too (Esc) once the whole picture is in; a run that never ends
    // fails instead.
    QString focusedScanning;
    const std::size_t all = scanner->expectedSamples().size();
    QTimer watcher;
    watcher.setInterval(5);
    int ticks = 0;
    connect(&watcher, &QTimer::timeout, this, [&] {
        if (w->document().samples().size() >= all || ++ticks > 24000) {
            watcher.stop();
            focusedScanning = QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QString();
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        }
    });
    watcher.start();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);

    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.isEmpty() ? QString() : boxes[0].text));
    QCOMPARE(w->document().samples().size(), all);
    QCOMPARE(focusedScanning, focusedWhileScanning);
    QCOMPARE(QApplication::focusWidget()->objectName(), focusedAfter);
    QCOMPARE(w->status(), QStringLiteral("Picture acquired!"));
    QTRY_VERIFY2(announcements().contains(QStringLiteral("Picture acquired!")),
                 qPrintable(announcements().join(QStringLiteral(", "))));
    scanner->stop();
}

// With the focus the picture area draws a frame over its edges; the rest is the picture.
void TestAccessibility::pictureAreaShowsItsFocus()
{
    openWindow();
    PictureView *view = pictureView(*w);
    QVERIFY(view->hasFocus()); // where the window puts it
    const QImage focused = view->grab().toImage();
    startButton(*w)->setFocus();
    const QImage plain = view->grab().toImage();
    QVERIFY(focused != plain);
    const QRgb highlight = view->palette().color(QPalette::Active, QPalette::Highlight).rgb();
    const QRgb white = qRgb(255, 255, 255);
    const QPoint middle(focused.width() / 2, focused.height() / 2);
    for (const QPoint edge : {QPoint(0, 0), QPoint(focused.width() - 1, middle.y()), QPoint(middle.x(), focused.height() - 1)}) {
        QCOMPARE(focused.pixel(edge), highlight);
        QCOMPARE(plain.pixel(edge), white);
    }
    QCOMPARE(focused.pixel(middle), white);
}

void TestAccessibility::elidedAtAWord_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("room"); // as wide as this text
    QTest::addColumn<QString>("shown"); // empty: Qt's own elision within the first word
    const QString options = QStringLiteral("Options: Adjust for min/max, Cut sides to smallest");
    QTest::newRow("fits") << options << options << options;
    QTest::newRow("at a word") << options << "Options: Adjust for…" << "Options: Adjust for…";
    QTest::newRow("a word's part is left out") << options << "Options: Adjust for min/" << "Options: Adjust for…";
    QTest::newRow("the comma goes with the cut") << options << "Options: Adjust for min/max, C"
                                                 << "Options: Adjust for min/max…";
    QTest::newRow("not even the first word") << options << "Opti" << "";
}

void TestAccessibility::elidedAtAWord()
{
    QFETCH(QString, text);
    QFETCH(QString, room);
    QFETCH(QString, shown);
    const QFontMetrics metrics(QApplication::font());
    const int width = metrics.horizontalAdvance(room);
    if (shown.isEmpty())
        shown = metrics.elidedText(text, Qt::ElideRight, width);
    QCOMPARE(ElidedLabel::elideAtWord(text, metrics, width), shown);
}

// At the view's default size and at a narrow one, each field shows its whole text or cuts it
// after a word with "…"; its tooltip and accessible name hold the whole text.
void TestAccessibility::wholeScanStatusFieldsGiveWayAtWords_data()
{
    QTest::addColumn<int>("width");
    QTest::newRow("default size") << 0;
    QTest::newRow("narrow") << 360;
}

void TestAccessibility::wholeScanStatusFieldsGiveWayAtWords()
{
    QFETCH(int, width);
    openWindow();
    w->document().replace(20, 100, 2, {100, 20, 9999, 100});
    w->showWholeScan();
    WholeScanWindow *view = w->wholeScanWindow();
    if (width)
        view->resize(width, view->height());
    QVERIFY(QTest::qWaitForWindowExposed(view));
    QTRY_VERIFY(view->findChild<QLabel *>(QStringLiteral("counts"))->text().startsWith(QStringLiteral("2 rows")));
    int elided = 0;
    for (const char *name : {"runState", "counts", "options"}) {
        auto *field = view->findChild<ElidedLabel *>(QLatin1String(name));
        QVERIFY(field);
        const QString full = field->text();
        const QString shown = field->shownText();
        QCOMPARE(field->toolTip(), full);
        QCOMPARE(accessible(field)->text(QAccessible::Name), full);
        QVERIFY2(field->fontMetrics().horizontalAdvance(shown) <= field->contentsRect().width(), name);
        if (shown == full)
            continue;
        ++elided;
        const QString kept = shown.chopped(1);
        QVERIFY2(shown.endsWith(QChar(0x2026)) && full.startsWith(kept), qPrintable(shown));
        QVERIFY2(QStringLiteral(" ,;:").contains(full.at(kept.size())), qPrintable(shown + " of " + full));
    }
    if (width)
        QVERIFY(elided > 0); // the narrow view does cut
}

void TestAccessibility::iconsStayVisibleOnDarkButtons_data()
{
    QTest::addColumn<QString>("button");
    for (const char *name : {"cmdStart", "cmdStop", "cmdOpen", "cmdSave", "cmdExit"})
        QTest::newRow(name) << name;
}

// In a dark palette every picture shows in strong contrast with its button: many of its
// pixels differ from the bare button by at least 40% of the gray range.
void TestAccessibility::iconsStayVisibleOnDarkButtons()
{
    QFETCH(QString, button);
    openWindow();
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
    dark.setColor(QPalette::WindowText, QColor(0xf0, 0xf0, 0xf0));
    dark.setColor(QPalette::Button, QColor(0x30, 0x30, 0x30));
    dark.setColor(QPalette::ButtonText, QColor(0xf0, 0xf0, 0xf0));
    w->setPalette(dark);
    auto *pictureButton = control<QPushButton>(*w, button.toLatin1().constData());
    const QImage withPicture = pictureButton->grab().toImage();
    const QIcon picture = pictureButton->icon();
    pictureButton->setIcon(QIcon());
    const QImage bare = pictureButton->grab().toImage();
    pictureButton->setIcon(picture);
    QCOMPARE(withPicture.size(), bare.size());
    int strong = 0;
    for (int y = 0; y < bare.height(); ++y)
        for (int x = 0; x < bare.width(); ++x)
            if (std::abs(luma(withPicture.pixel(x, y)) - luma(bare.pixel(x, y))) >= 102)
                ++strong;
    QVERIFY2(strong >= 40, qPrintable(QString::number(strong)));
}

QTEST_MAIN(TestAccessibility)
#include "test_accessibility.moc"
