// The main window on the offscreen platform: start-up from the settings store, the two ways
// out and what they leave in the store, keys, layout, the picture view, message boxes, the
// port list and the port test against a link that logs every call.

#include "support/WindowControls.h"
#include "support/LinkFactory.h"
#include "support/MessageBoxes.h"
#include "support/ScriptedLink.h"
#include "app/PictureView.h"
#include "app/MainWindow.h"
#include "link/RcxLink.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QtTest>

namespace {


// Opens the same store that setStore and storedSettings open, with the native format, user scope
// and the same organisation and application names. The tests use it for the store's file name and
// for writing keys outside the "Settings/" group.
QSettings store()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Trellum"),
                     QStringLiteral("Trellum"));
}

using Stored = QMap<QString, QVariant>;

// Clears the whole store, including groups other than "Settings/", and then writes each pair under
// "Settings/". The final sync puts the values on disk before a window built afterwards reads them.
// An empty map leaves every key missing, so start-up sees no stored values at all.
void setStore(const Stored &values)
{
    QSettings s(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Trellum"),
                QStringLiteral("Trellum"));
    s.clear();
    for (auto it = values.begin(); it != values.end(); ++it)
        s.setValue(QStringLiteral("Settings/") + it.key(), it.value());
    s.sync();
}

// Reads the four keys in a fixed order: adjust, cut, ignore, port. A missing key shows as "-", so
// an absent key can be told apart from a stored empty text. The sync first picks up anything the
// window wrote through its own QSettings object.
QStringList storedSettings()
{
    QSettings s(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Trellum"),
                QStringLiteral("Trellum"));
    s.sync();
    QStringList out;
    for (const char *key : {"chkAdjust", "chkCut", "chkIgnore", "cmbCOM"}) {
        const QVariant v = s.value(QStringLiteral("Settings/") + QLatin1String(key));
        out << (v.isValid() ? v.toString() : QStringLiteral("-"));
    }
    return out;
}

// Gives the three check-box choices as 0 or 1 and the port list's index, in the same order as the
// "expected" column of the start-up rows. For example, adjust on, cut off, ignore on and the third
// port give "1 0 1 2".
QString choices(MainWindow &w)
{
    return QStringLiteral("%1 %2 %3 %4")
        .arg(int(w.displayOptions().adjust))
        .arg(int(w.displayOptions().cut))
        .arg(int(w.displayOptions().ignore))
        .arg(portList(w)->currentIndex());
}

// Counts only a wait cursor set on this widget itself. WA_SetCursor is set only by setCursor on
// that widget, so a cursor it merely inherits does not count.
bool hourglass(const QWidget &w)
{
    return w.testAttribute(Qt::WA_SetCursor) && w.cursor().shape() == Qt::WaitCursor;
}

bool allWhite(const QImage &image)
{
    // Converting first lets every pixel be compared as one RGB32 value whatever format the image
    // has. An image with no pixels counts as white because the loops never run.
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < rgb.height(); ++y)
        for (int x = 0; x < rgb.width(); ++x)
            if (rgb.pixel(x, y) != qRgb(255, 255, 255))
                return false;
    return true;
}

// The expected text for a failed open stage. The two spaces between the sentences are part of it
// and must match exactly.
const QString OpenLinkFailed = QStringLiteral(
    "Another program has the COM port open, or the COM port is not connected.  "
    "Close the program's connection and check cable connection before using Trellum.");

} // namespace

// QtTest runs init before and cleanup after each private slot, and a slot with a _data twin once
// per row of that table.
class TestWindow : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void startupReadsTheStore_data();
    void startupReadsTheStore();
    void freshWindow();
    void tabOrder();
    void layoutAt96Dpi_data();
    void layoutAt96Dpi();
    void accessKeys();
    void enterAndEsc_data();
    void enterAndEsc();
    void fileShortcuts_data();
    void fileShortcuts();
    void exitAsksWhenUnsaved_data();
    void exitAsksWhenUnsaved();
    void closeStoresTheSettingsForTheNextRun();
    void closeOverAnUnreadableStoreFile();
    void closeWhenTheStoreCannotBeWritten();
    void exitDuringAndAfterAScan();
    void portListGivesThePort();
    void portTest_data();
    void portTest();
    void pictureClickRedraws();
    void plottingRepaintsCoalesced();
    void realMessageBox_data();
    void realMessageBox();

private:
    // Builds a window over a logging ScriptedLink and keeps a raw pointer to that link in `link`.
    std::unique_ptr<MainWindow> makeWindow();

    // Points into the link owned by the window most recently made by makeWindow. It is valid only
    // while that window lives, and each call to makeWindow replaces it.
    ScriptedLink *link = nullptr;
    // Every message box the watcher intercepted, in the order they were shown.
    QList<MsgBoxRequest> boxes;
    // Decides the reply to an intercepted box; true stands for the first button, OK or Yes. A test
    // can swap it at any time, because the watcher calls it through `this`.
    std::function<bool(const MsgBoxRequest &)> answer;
    // Intercepts message boxes so that none is really shown. realMessageBox drops it to see a real
    // box.
    std::unique_ptr<MessageBoxWatcher> watcher;
    // How many times the program would have ended. The window's end callback only increments this
    // count, so the window stays open.
    int endings = 0;
};

void TestWindow::init()
{
    // Emptying the store first keeps a close in one test from leaking keys into the next.
    setStore({});
    boxes.clear();
    answer = [](const MsgBoxRequest &) { return true; };
    endings = 0;
    // The watcher's lambdas capture `this` and forward to the current `answer`, so a reply changed
    // during a test takes effect on the next box.
    watcher = std::make_unique<MessageBoxWatcher>();
    watcher->onShown = [this](const MsgBoxRequest &r) { boxes << r; };
    watcher->answer = [this](const MsgBoxRequest &r) { return answer(r); };
}

void TestWindow::cleanup()
{
    // The watcher goes first, then the folder holding the store file is removed with everything in
    // it. That also removes the folder that closeWhenTheStoreCannotBeWritten creates in the file's
    // place.
    watcher.reset();
    QDir(QFileInfo(store().fileName()).absolutePath()).removeRecursively();
}

std::unique_ptr<MainWindow> TestWindow::makeWindow()
{
    auto logging = std::make_unique<ScriptedLink>();
    // With this flag each port number given to the link shows in its log as "PortNumber n".
    logging->logPortNumber = true;
    // When a stage fails, this text becomes the box's details, as portTest checks.
    logging->failure = QStringLiteral("/dev/ttyS0: No such file or directory");
    // The pointer is taken before ownership moves to the window; the object stays at the same heap
    // address after the move.
    link = logging.get();
    auto w = std::make_unique<MainWindow>(giveLink(std::move(logging)));
    // Replaces the real ending of the program with a count, so tests can see an ending and still
    // inspect the window.
    w->setEndProgram([this] { ++endings; });
    return w;
}

// Each key stands by itself; a text the program never writes falls back to that key's default.
void TestWindow::startupReadsTheStore_data()
{
    QTest::addColumn<Stored>("stored");
    QTest::addColumn<QString>("expected"); // adjustBox cutBox ignoreBox portList

    // Every key missing: the check boxes default to on and the list to index 0.
    QTest::newRow("nothing stored") << Stored{} << "1 1 1 0";
    QTest::newRow("some keys") << Stored{{"chkCut", "0"}, {"cmbCOM", "2"}} << "1 0 1 2";
    QTest::newRow("all keys") << Stored{{"chkAdjust", "0"}, {"chkCut", "0"}, {"chkIgnore", "0"}, {"cmbCOM", "3"}}
                              << "0 0 0 3";
    // Texts that are not whole integers, including "1.0" and an empty text, fall back to each
    // key's default.
    QTest::newRow("not numbers") << Stored{{"chkAdjust", "yes"}, {"chkCut", ""}, {"chkIgnore", "1.0"}, {"cmbCOM", "COM2"}}
                                 << "1 1 1 0";
    // Numbers the control cannot take fall back. A check box takes only 0 or 1, and index 4 lies
    // past the four items 0 to 3. chkIgnore's "0" is still taken, giving "1 1 0 0".
    QTest::newRow("not taken by the control")
        << Stored{{"chkAdjust", "2"}, {"chkCut", "-1"}, {"chkIgnore", "0"}, {"cmbCOM", "4"}} << "1 1 0 0";
    // Large values fall back rather than wrap. Cut to 16 bits, 65536 would become 0 and turn
    // adjust off, but the expected "1" shows adjust left on.
    QTest::newRow("beyond 16 bits") << Stored{{"chkAdjust", "65536"}, {"cmbCOM", "99999999999999999999"}}
                                    << "1 1 1 0";
    // " 0 " and "+0" both read as 0, and "03" reads as index 3.
    QTest::newRow("blanks, sign, leading zero")
        << Stored{{"chkAdjust", " 0 "}, {"chkCut", "+0"}, {"cmbCOM", "03"}} << "0 0 1 3";
    // A stored list falls back even when it holds a single element.
    QTest::newRow("a list, not a text") << Stored{{"chkCut", QStringList{"0", "1"}}, {"cmbCOM", QStringList{"1"}}}
                                        << "1 1 1 0";
}

void TestWindow::startupReadsTheStore()
{
    QFETCH(Stored, stored);
    QFETCH(QString, expected);
    setStore(stored);

    auto w = makeWindow();
    // Before startUp the list has no current item and the link has had no call, so whatever
    // follows comes from startUp.
    QCOMPARE(portList(*w)->currentIndex(), -1);
    QVERIFY(link->log.isEmpty());
    w->startUp();

    QCOMPARE(choices(*w), expected);
    // The port reaches the link once, through the list's Click, before the window is shown.
    const int port = portList(*w)->currentIndex() + 1;
    QCOMPARE(link->log, QStringList{QStringLiteral("PortNumber %1").arg(port)});
    QVERIFY(!w->isVisible());
    // Bad stored values fall back without any message.
    QVERIFY(boxes.isEmpty());
}

void TestWindow::freshWindow()
{
    auto w = makeWindow();
    w->startUp();
    w->show();
    // Waiting for activation makes the focus checks below meaningful.
    QVERIFY(QTest::qWaitForWindowActive(w.get()));

    QCOMPARE(w->windowTitle(), QStringLiteral("Trellum"));
    QVERIFY(!w->windowIcon().isNull());
    const Qt::WindowFlags flags = w->windowFlags();
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(!(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
    // Equal minimum and maximum sizes keep the window from being resized.
    QCOMPARE(w->minimumSize(), w->maximumSize());

    QCOMPARE(w->status(), QStringLiteral("No picture"));
    QVERIFY(startButton(*w)->isVisible() && startButton(*w)->isEnabled());
    QVERIFY(!stopButton(*w)->isVisible());
    QVERIFY(loadButton(*w)->isEnabled());
    QVERIFY(!saveButton(*w)->isEnabled());
    QVERIFY(!redrawButton(*w)->isEnabled());
    QVERIFY(exportButton(*w)->isEnabled() && exitButton(*w)->isEnabled() && testButton(*w)->isEnabled());
    QVERIFY(!abortTimer(*w)->isActive());
    // The abort timer is idle, with an interval of 7000 ms.
    QCOMPARE(abortTimer(*w)->interval(), 7000);
    QVERIFY(w->document().isSaved());
    QVERIFY(w->document().samples().empty());
    QVERIFY(allWhite(w->picture().image()));
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(pictureView(*w)));
    // Inside the focus frame, which lies over the edges.
    const int frame = PictureView::FocusFrameWidth;
    QVERIFY(allWhite(pictureView(*w)->grab().toImage().copy(pictureView(*w)->rect().adjusted(frame, frame, -frame, -frame))));
    QVERIFY(!hourglass(*w));
    // The window's frame is centred on the screen's available area; a difference of one pixel
    // allows for rounding an odd size.
    const QPoint offCentre = w->frameGeometry().center() - w->screen()->availableGeometry().center();
    QVERIFY2(offCentre.manhattanLength() <= 1, qPrintable(QStringLiteral("%1, %2").arg(offCentre.x()).arg(offCentre.y())));

    QCOMPARE(portList(*w)->count(), 4);
    QCOMPARE(portList(*w)->itemText(3), QStringLiteral("COM4"));
    QVERIFY(!portList(*w)->isEditable());
    // The ampersand marks the access letter, and the buddy passes the focus to the list when Alt+C
    // is pressed.
    QCOMPARE(portLabel(*w)->text(), QStringLiteral("&COM Port:"));
    QCOMPARE(portLabel(*w)->buddy(), static_cast<QWidget *>(portList(*w)));
    QCOMPARE(statusLine(*w)->frameShape(), QFrame::Box);
    const QList<QPair<QPushButton *, QString>> captions{
        {redrawButton(*w), "&Redraw"}, {exportButton(*w), "&Export to BMP"}, {testButton(*w), "&Test"},
        {startButton(*w), "&Start Scanning"}, {stopButton(*w), "&Stop!!!"}, {loadButton(*w), "&Load Scan"},
        {saveButton(*w), "Sa&ve Scan"}, {exitButton(*w), "&Exit"}};
    for (const auto &[button, caption] : captions)
        QCOMPARE(button->text(), caption);
    // Icons are checked only on these five buttons; the other three are not required to have one.
    for (QPushButton *b : {startButton(*w), stopButton(*w), loadButton(*w), saveButton(*w), exitButton(*w)})
        QVERIFY2(!b->icon().isNull(), qPrintable(b->text()));
}

// Tab walks the controls by tab index, skipping the hidden Stop and the disabled buttons.
void TestWindow::tabOrder()
{
    auto w = makeWindow();
    w->startUp();
    w->show();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));

    const QList<QWidget *> expected{startButton(*w), loadButton(*w),   exitButton(*w), adjustBox(*w),
                                    ignoreBox(*w), cutBox(*w),   exportButton(*w), portList(*w),
                                    testButton(*w), pictureView(*w)};
    QList<QWidget *> walked;
    // Each Tab is sent to whatever holds the focus at that moment. The walk starts on the picture
    // view, which has the focus after start-up, so ten presses go round once and end back on it.
    for (int i = 0; i < expected.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        walked << QApplication::focusWidget();
    }
    QCOMPARE(walked, expected);

    // Once enabled, Save and Redraw take their places.
    saveButton(*w)->setEnabled(true);
    redrawButton(*w)->setEnabled(true);
    // From Start, Tab now lands on Save rather than Load; from Export, it lands on Redraw rather
    // than the port list.
    startButton(*w)->setFocus();
    QTest::keyClick(startButton(*w), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(saveButton(*w)));
    exportButton(*w)->setFocus();
    QTest::keyClick(exportButton(*w), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(redrawButton(*w)));
}

void TestWindow::layoutAt96Dpi_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QRect>("pixels");

    // Rectangles in pixels at 96 dpi. Start and Stop share one rectangle because only one of them
    // is shown at a time.
    QTest::newRow("Picture1") << "Picture1" << QRect(0, 0, 281, 201);
    QTest::newRow("cmdRedraw") << "cmdRedraw" << QRect(184, 200, 97, 33);
    QTest::newRow("chkCut") << "chkCut" << QRect(0, 256, 140, 17);
    QTest::newRow("cmbCOM") << "cmbCOM" << QRect(56, 280, 65, 19);
    QTest::newRow("cmdTestSerial") << "cmdTestSerial" << QRect(128, 280, 49, 17);
    QTest::newRow("cmdStart") << "cmdStart" << QRect(0, 304, 137, 49);
    QTest::newRow("cmdStop") << "cmdStop" << QRect(0, 304, 137, 49);
    QTest::newRow("cmdExit") << "cmdExit" << QRect(144, 360, 137, 49);
    QTest::newRow("lblStatus") << "lblStatus" << QRect(0, 415, 281, 17);
}

void TestWindow::layoutAt96Dpi()
{
    QFETCH(QString, control);
    QFETCH(QRect, pixels);
    auto w = makeWindow();
    // At other resolutions the pixel values no longer hold, so the row is skipped rather than
    // failed.
    if (w->logicalDpiX() != 96 || w->logicalDpiY() != 96)
        QSKIP("the pixel table holds at 96 dpi");

    const QHash<QString, QWidget *> controls{
        {"Picture1", pictureView(*w)}, {"cmdRedraw", redrawButton(*w)}, {"chkCut", cutBox(*w)},
        {"cmbCOM", portList(*w)},     {"cmdTestSerial", testButton(*w)}, {"cmdStart", startButton(*w)},
        {"cmdStop", stopButton(*w)},   {"cmdExit", exitButton(*w)},     {"lblStatus", statusLine(*w)}};
    QCOMPARE(controls.value(control)->geometry(), pixels);
    // The window's size follows from the table: the status line ends at 415 + 17 = 432, and the
    // picture is 281 wide.
    QCOMPARE(w->size(), QSize(281, 432));
    // The label sizes itself to its caption and must not run under the list beside it.
    QVERIFY(portLabel(*w)->geometry().right() < portList(*w)->x());
    // The picture's image matches the view's 281 by 201, one image pixel per screen pixel.
    QCOMPARE(w->picture().image().size(), QSize(281, 201));
}

// Alt and the caption's letter: T tests, C goes to the port list, and E, shared by Export and
// Exit, only moves the focus between them, so that it never ends the program by surprise.
void TestWindow::accessKeys()
{
    auto w = makeWindow();
    w->startUp();
    w->show();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));

    // The caption "&COM Port:" belongs to the label, whose buddy passes the focus on to the list.
    QTest::keyClick(w.get(), Qt::Key_C, Qt::AltModifier);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(portList(*w)));

    QTest::keyClick(w.get(), Qt::Key_E, Qt::AltModifier);
    QWidget *first = QApplication::focusWidget();
    QTest::keyClick(w.get(), Qt::Key_E, Qt::AltModifier);
    QWidget *second = QApplication::focusWidget();
    // A set is compared, so the order in which the two presses visit Export and Exit is left open.
    QCOMPARE((QSet<QWidget *>{first, second}), (QSet<QWidget *>{exportButton(*w), exitButton(*w)}));
    // Neither press clicked Exit, so the program did not end and asked nothing.
    QCOMPARE(endings, 0);
    QVERIFY(boxes.isEmpty());

    // Clearing the log drops start-up's PortNumber entry, so OpenLink must come first.
    link->log.clear();
    QTest::keyClick(w.get(), Qt::Key_T, Qt::AltModifier);
    QTRY_COMPARE(link->log.value(0), QStringLiteral("OpenLink")); // the click is animated
    // The port test shows a single box at its end.
    QTRY_COMPARE(boxes.size(), 1);
}

// Enter reaches Start unless a button holds the focus; Esc reaches Stop only while it is shown.
void TestWindow::enterAndEsc_data()
{
    QTest::addColumn<QString>("focus");
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("scanning");
    QTest::addColumn<QString>("clicked");

    // Plain Return and keypad Enter both count as Enter.
    QTest::newRow("Enter on the picture") << "Picture1" << int(Qt::Key_Return) << false << "start";
    QTest::newRow("keypad Enter on the picture") << "Picture1" << int(Qt::Key_Enter) << false << "start";
    QTest::newRow("Enter on a check box") << "chkAdjust" << int(Qt::Key_Return) << false << "start";
    QTest::newRow("Enter on the port list") << "cmbCOM" << int(Qt::Key_Return) << false << "start";
    // A focused button takes Enter itself, so Export is clicked instead of Start.
    QTest::newRow("Enter on another button") << "cmdExport" << int(Qt::Key_Return) << false << "export";
    // With Start hidden, Enter clicks nothing.
    QTest::newRow("Enter while Start is hidden") << "Picture1" << int(Qt::Key_Return) << true << "";
    QTest::newRow("Esc outside a scan") << "Picture1" << int(Qt::Key_Escape) << false << "";
    QTest::newRow("Esc during a scan") << "Picture1" << int(Qt::Key_Escape) << true << "stop";
    QTest::newRow("Esc on a button during a scan") << "cmdExport" << int(Qt::Key_Escape) << true << "stop";
}

void TestWindow::enterAndEsc()
{
    QFETCH(QString, focus);
    QFETCH(int, key);
    QFETCH(bool, scanning);
    QFETCH(QString, clicked);

    auto w = makeWindow();
    w->startUp();
    w->show();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    if (scanning) {
        startButton(*w)->hide();
        // The scan is only imitated by swapping the visible button; no scan runs.
        stopButton(*w)->show();
    }
    // Only which button is clicked matters here, not what its handler does.
    QStringList seen;
    const QList<QPair<QPushButton *, QString>> buttons{
        {startButton(*w), "start"}, {stopButton(*w), "stop"}, {exportButton(*w), "export"}};
    for (const auto &[button, name] : buttons) {
        // Only the connections to the window are cut, so the window's handlers do not run; the new
        // connection below records the click instead.
        button->disconnect(w.get());
        // The init-capture copies the name, since a structured binding cannot be captured directly
        // before C++20.
        QObject::connect(button, &QPushButton::clicked, [&seen, name = name] { seen << name; });
    }
    const QHash<QString, QWidget *> controls{
        {"Picture1", pictureView(*w)}, {"chkAdjust", adjustBox(*w)}, {"cmbCOM", portList(*w)},
        {"cmdExport", exportButton(*w)}};
    QWidget *target = controls.value(focus);
    target->setFocus();
    QCOMPARE(QApplication::focusWidget(), target);

    // Keypad Enter is sent with the keypad modifier, the way a real keyboard reports it.
    const Qt::KeyboardModifiers modifiers = key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier;
    QTest::keyClick(target, Qt::Key(key), modifiers);

    QCOMPARE(seen, clicked.isEmpty() ? QStringList{} : QStringList{clicked});
}

// Ctrl+O, Ctrl+S and Ctrl+Q click Load, Save and Exit, from wherever the focus is, and
// not while their button is disabled; Exit still asks over unsaved work.
void TestWindow::fileShortcuts_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("enabled"); // the button's state when the key is pressed
    QTest::addColumn<QString>("clicked");

    QTest::newRow("Ctrl+O") << int(Qt::Key_O) << true << "load";
    QTest::newRow("Ctrl+O, Load disabled") << int(Qt::Key_O) << false << "";
    QTest::newRow("Ctrl+S") << int(Qt::Key_S) << true << "save";
    QTest::newRow("Ctrl+S, Save disabled") << int(Qt::Key_S) << false << "";
    QTest::newRow("Ctrl+Q") << int(Qt::Key_Q) << true << "exit";
}

void TestWindow::fileShortcuts()
{
    QFETCH(int, key);
    QFETCH(bool, enabled);
    QFETCH(QString, clicked);

    auto w = makeWindow();
    w->startUp();
    w->show();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    // An unsaved document makes Exit ask first. The default answer is Yes, so Ctrl+Q both asks and
    // ends.
    w->document().markUnsaved();
    QStringList seen;
    const QList<QPair<QPushButton *, QString>> buttons{
        {loadButton(*w), "load"}, {saveButton(*w), "save"}, {exitButton(*w), "exit"}};
    for (const auto &[button, name] : buttons) {
        // The Load and Save handlers are cut off because they would open file dialogs.
        if (button != exitButton(*w))
            button->disconnect(w.get()); // no file dialog here; Exit keeps its own handler
        QObject::connect(button, &QPushButton::clicked, [&seen, name = name] { seen << name; });
    }
    // Ctrl+O picks Load, Ctrl+S picks Save, and anything else picks Exit; only the Ctrl+Q row has
    // Exit as its key.
    QPushButton *target = buttons[key == Qt::Key_O ? 0 : key == Qt::Key_S ? 1 : 2].first;
    target->setEnabled(enabled);
    portList(*w)->setFocus(); // a control that takes keys of its own

    QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), Qt::ControlModifier);

    QCOMPARE(seen, clicked.isEmpty() ? QStringList{} : QStringList{clicked});
    QCOMPARE(boxes.size(), clicked == "exit" ? 1 : 0);
    if (clicked == "exit")
        QCOMPARE(boxes[0].title, QStringLiteral("Exit Confirmation"));
    // Only an Exit that is answered Yes counts an ending.
    QCOMPARE(endings, clicked == "exit" ? 1 : 0);
}

// The question only while unsaved; No changes nothing; the store is never written this way.
void TestWindow::exitAsksWhenUnsaved_data()
{
    QTest::addColumn<bool>("saved");
    QTest::addColumn<bool>("yes");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("ends");

    QTest::newRow("saved") << true << false << false << true;
    QTest::newRow("unsaved, No") << false << false << true << false;
    QTest::newRow("unsaved, Yes") << false << true << true << true;
}

void TestWindow::exitAsksWhenUnsaved()
{
    QFETCH(bool, saved);
    QFETCH(bool, yes);
    QFETCH(bool, asked);
    QFETCH(bool, ends);

    // All four keys start as "1". The changes below, adjust switched off and the port moved to
    // index 3, must not reach the store, so the store still reads four "1"s afterwards.
    setStore({{"chkAdjust", "1"}, {"chkCut", "1"}, {"chkIgnore", "1"}, {"cmbCOM", "1"}});
    auto w = makeWindow();
    w->startUp();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    // Whether the document is marked saved decides whether Exit asks.
    saved ? w->document().markSaved() : w->document().markUnsaved();
    // Puts two samples in the document; at the end they must still be there, whatever the answer
    // was.
    w->document().replace(0, 0, 0, {40, 9999});
    adjustBox(*w)->click();
    portList(*w)->setCurrentIndex(3);
    answer = [yes](const MsgBoxRequest &) { return yes; };

    QTest::mouseClick(exitButton(*w), Qt::LeftButton);

    QCOMPARE(boxes.size(), asked ? 1 : 0);
    if (asked) {
        QCOMPARE(boxes[0].text, QStringLiteral("Are you sure you want to exit without saving?"));
        QCOMPARE(boxes[0].title, QStringLiteral("Exit Confirmation"));
        QCOMPARE(boxes[0].buttons, MsgButtons::YesNo);
    }
    QCOMPARE(endings, ends ? 1 : 0);
    QCOMPARE(storedSettings(), (QStringList{"1", "1", "1", "1"}));
    // The window stays visible even when the program "ends", because the end callback only counts.
    QVERIFY(w->isVisible());
    QCOMPARE(w->document().samples().size(), std::size_t(2));
    QCOMPARE(w->document().isSaved(), saved);
}

// Closing asks nothing, even with an unsaved scan, writes the four keys and ends; the next
// run starts with what was stored and gives the link that port.
void TestWindow::closeStoresTheSettingsForTheNextRun()
{
    {
        // The inner block destroys the first window before the second one reads the store.
        auto w = makeWindow();
        w->startUp();
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        w->document().markUnsaved();
        cutBox(*w)->click();
        portList(*w)->setCurrentIndex(2);

        QVERIFY(w->close() == false); // the ending is only observed here; the window stays
        QVERIFY(boxes.isEmpty());
        QCOMPARE(endings, 1);
        // Cut was clicked off from its default of on, and index 2 was chosen, giving "1 0 1 2".
        QCOMPARE(storedSettings(), (QStringList{"1", "0", "1", "2"}));
        QVERIFY(!w->document().isSaved());
    }

    auto next = makeWindow();
    next->startUp();
    QCOMPARE(choices(*next), QStringLiteral("1 0 1 2"));
    // `link` now belongs to the second window; its start-up passes index 2 to the link as port 3.
    QCOMPARE(link->log, QStringList{"PortNumber 3"});
}

// A store file with text that is not settings is rewritten with the settings; nothing to
// report, since they are stored.
void TestWindow::closeOverAnUnreadableStoreFile()
{
    const QString file = store().fileName();
    // The folder must exist before the file can be written into it.
    QVERIFY(QDir().mkpath(QFileInfo(file).path()));
    QFile garbage(file);
    QVERIFY(garbage.open(QIODevice::WriteOnly));
    // The explicit length of 40 keeps the embedded zero bytes in what is written; without it the
    // text would stop at the first of them.
    garbage.write(QByteArray("\xff\xfe[Settings\n=\x01\x02\nchkCut=\"unterminated\n\0\0garbage", 40));
    garbage.close();

    auto w = makeWindow();
    w->startUp();
    QCOMPARE(choices(*w), QStringLiteral("1 1 1 0")); // the defaults
    cutBox(*w)->click();
    w->close();

    // If a box did appear, its details are printed; value(0) gives an empty request when there is
    // none.
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.value(0).details));
    QCOMPARE(endings, 1);
    // Only cut was changed from the defaults, so the rewritten store reads "1 0 1 0".
    QCOMPARE(storedSettings(), (QStringList{"1", "0", "1", "0"}));
}

// A store that cannot be written is said so, with where it is; the program still ends.
void TestWindow::closeWhenTheStoreCannotBeWritten()
{
    const QString file = store().fileName();
    // Removing any earlier file lets mkpath put a folder in its place.
    QFile::remove(file);
    QVERIFY(QDir().mkpath(file)); // a folder where the file would go

    auto w = makeWindow();
    w->startUp();
    w->close();

    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].buttons, MsgButtons::Ok);
    // The details must name the path of the store file, so the message says where the store is.
    QVERIFY2(boxes[0].details.contains(file), qPrintable(boxes[0].details));
    QCOMPARE(endings, 1);
}

// With the scan run's real handlers: Exit during a scan asks and may end the program in the
// middle of it; after an unsaved scan No leaves window and document as they were.
void TestWindow::exitDuringAndAfterAScan()
{
    auto scripted = std::make_unique<ScriptedLink>();
    ScriptedLink *rcx = scripted.get();
    // A link without logPortNumber, on the stack together with the window, so the scan runs with
    // the window's own handlers.
    MainWindow w(giveLink(std::move(scripted)));
    w.setEndProgram([this] { ++endings; });
    w.startUp();
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    adjustBox(w)->setChecked(false);
    cutBox(w)->setChecked(false);
    // All three options are switched off, so none of them changes the samples the scan records.
    ignoreBox(w)->setChecked(false);
    // The link hands out a single batch of three readings.
    rcx->batches = {{4040, 4040, 9999}};

    int exits = 0;
    rcx->before = [&](const QString &call) {
        // `exits++` yields 0 only on the first matching call. The hook acts once, on the first
        // "ReadValue 0 5", and returns on every other call.
        if (call != QLatin1String("ReadValue 0 5") || exits++)
            return;
        // No is given only to the exit question; any other box still gets the first button.
        answer = [](const MsgBoxRequest &r) { return r.title != QLatin1String("Exit Confirmation"); };
        exitButton(w)->click(); // No: the scan goes on
        answer = [](const MsgBoxRequest &) { return true; };
        // Yes counts an ending, but since the callback only counts, the scan carries on until Stop
        // is clicked.
        exitButton(w)->click(); // Yes: the program ends here
        stopButton(w)->click();
    };
    // The checks follow right after this click, so the scan, including the hook's nested clicks,
    // has finished by the time the click returns.
    startButton(w)->click();

    QCOMPARE(boxes.size(), 2);
    QCOMPARE(boxes[0].title, QStringLiteral("Exit Confirmation"));
    QCOMPARE(boxes[1].title, QStringLiteral("Exit Confirmation"));
    QCOMPARE(endings, 1);
    QVERIFY(!w.document().isSaved());
    // A copy is kept to show that the later No leaves the samples unchanged.
    const std::deque<double> samples = w.document().samples();
    QVERIFY(!samples.empty());

    boxes.clear();
    answer = [](const MsgBoxRequest &) { return false; };
    // The scan is over but still unsaved, so Exit asks again; No leaves the count at one.
    exitButton(w)->click();
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(endings, 1);
    QCOMPARE(w.document().samples(), samples);
    QVERIFY(w.isVisible());
}

// A choice in the list hands its port to the link at once; the tooltips name the devices.
void TestWindow::portListGivesThePort()
{
    QSettings s = store();
    // Maps COM3 to a device path in the store, which then appears in COM3's tooltip.
    s.setValue(QStringLiteral("Ports/COM3"), QStringLiteral("/tmp/trellum-rig-link"));
    s.sync();
    auto w = makeWindow();
    w->startUp();
    w->show();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    // Dropping start-up's "PortNumber 1" leaves only the entries made by the key presses.
    link->log.clear();

    portList(*w)->setFocus();
    QTest::keyClick(portList(*w), Qt::Key_Down);
    // Two Down presses move from index 0 to index 2. Each change reaches the link at once, as port
    // 2 and then port 3.
    QTest::keyClick(portList(*w), Qt::Key_Down);

    QCOMPARE(portList(*w)->currentText(), QStringLiteral("COM3"));
    QCOMPARE(link->log, (QStringList{"PortNumber 2", "PortNumber 3"}));
    QCOMPARE(portList(*w)->itemData(2, Qt::ToolTipRole).toString(), QStringLiteral("COM3: /tmp/trellum-rig-link"));
    // COM1 has no store entry, and its tooltip gives /dev/ttyS0.
    QCOMPARE(portList(*w)->itemData(0, Qt::ToolTipRole).toString(), QStringLiteral("COM1: /dev/ttyS0"));
    QVERIFY(portList(*w)->toolTip().contains(QStringLiteral("/dev/scripted3")));
}

// Every outcome: the stages named and yielded after in turn, the first False ends the check,
// the outcome's text (with the reason as details), the status put back, the link closed,
// the normal pointer.
void TestWindow::portTest_data()
{
    QTest::addColumn<int>("failing"); // stage that reads False, 0 for none
    QTest::addColumn<QString>("text");

    QTest::newRow("all fine") << 0 << "COM port test successfully completed!";
    // A failing value of n makes stage n read False through link->checks[n - 1].
    QTest::newRow("OpenLink") << 1 << OpenLinkFailed;
    QTest::newRow("CheckTowerCable") << 2 << "Unable to find a tower connected to the COM port.";
    QTest::newRow("CheckTower") << 3 << "Found a tower connected to the COM port, but it's not working.";
    QTest::newRow("CheckRcx") << 4 << "COM port works fine, but didn't find the RCX.";
}

void TestWindow::portTest()
{
    QFETCH(int, failing);
    QFETCH(QString, text);

    auto w = makeWindow();
    w->startUp();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    // A status set beforehand shows that the test puts the previous status back at its end.
    w->setStatus(QStringLiteral("Picture loaded!"));
    if (failing)
        link->checks[failing - 1] = false;
    link->log.clear();

    const QStringList stageTexts{"Initiating SPIRIT...", "Checking tower cable...", "Checking tower...",
                                 "Checking for RCX..."};
    QStringList seenStatus;
    bool pointerDuringCheck = true;
    int postedRan = 0;
    int postedBeforeCall = 0;
    // The hook runs before each link call. CloseLink is skipped because it comes after the stages,
    // once their status has gone.
    link->before = [&](const QString &call) {
        if (call == QLatin1String("CloseLink"))
            return;
        // Each stage's text must already be in the status line when its call is made.
        seenStatus << w->status();
        pointerDuringCheck = pointerDuringCheck && hourglass(*w);
        // Events posted before a check must have run by the next one: it yielded in between.
        if (postedRan == postedBeforeCall)
            ++postedBeforeCall;
        // Trace: on the first call the two counts are 0 and 0, so postedBeforeCall becomes 1 and
        // an event is posted. If the window yields before the next call, postedRan reaches 1 and
        // the count moves on to 2. If it never yields, the count stays at 1.
        QMetaObject::invokeMethod(w.get(), [&] { ++postedRan; }, Qt::QueuedConnection);
    };
    QString statusDuringBox;
    bool pointerDuringBox = false;
    // Records the status and the cursor while the box is up, then answers OK.
    answer = [&](const MsgBoxRequest &) {
        statusDuringBox = w->status();
        pointerDuringBox = hourglass(*w);
        return true;
    };

    QTest::mouseClick(testButton(*w), Qt::LeftButton);

    // The failing stage is the last one called. For example, failing 2 gives OpenLink, then
    // CheckTowerCable, then CloseLink.
    const int stagesRun = failing ? failing : 4;
    QStringList calls{"OpenLink", "CheckTowerCable", "CheckTower", "CheckRcx"};
    calls = calls.mid(0, stagesRun);
    QCOMPARE(link->log, calls + QStringList{"CloseLink"});
    QCOMPARE(seenStatus, stageTexts.mid(0, stagesRun));
    QCOMPARE(postedBeforeCall, stagesRun);
    QVERIFY(pointerDuringCheck);

    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].text, text);
    QCOMPARE(boxes[0].title, QStringLiteral("Trellum"));
    QCOMPARE(boxes[0].buttons, MsgButtons::Ok);
    QCOMPARE(boxes[0].details, failing ? link->failure : QString());
    // The box comes up while the last stage's text is still shown and the wait cursor is still on.
    QCOMPARE(statusDuringBox, failing ? stageTexts[failing - 1] : stageTexts[3]);
    QVERIFY(pointerDuringBox);

    QCOMPARE(w->status(), QStringLiteral("Picture loaded!"));
    QVERIFY(!hourglass(*w));
}

// A click on the picture redraws even while Redraw is disabled; a click that ends outside
// the picture is no click.
void TestWindow::pictureClickRedraws()
{
    auto w = makeWindow();
    w->startUp();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    ignoreBox(*w)->setChecked(false);
    cutBox(*w)->setChecked(false);
    // With all three options off, the samples are drawn without adjustment.
    adjustBox(*w)->setChecked(false);
    // Puts four samples in the document while Redraw is still disabled.
    w->document().replace(0, 0, 0, {100, 20, 9999, 100});
    QVERIFY(!redrawButton(*w)->isEnabled());

    QTest::mousePress(pictureView(*w), Qt::LeftButton, {}, QPoint(10, 10));
    // The release at y = 300 falls below the picture's 201 rows, so no redraw happens and the
    // status stays "No picture".
    QTest::mouseRelease(pictureView(*w), Qt::LeftButton, {}, QPoint(10, 300));
    QCOMPARE(w->status(), QStringLiteral("No picture"));

    QTest::mouseClick(pictureView(*w), Qt::LeftButton, {}, QPoint(10, 10));
    QCOMPARE(w->status(), QStringLiteral("Done!"));
    // After the redraw, the first row reads white and then black, and the second row starts white.
    QCOMPARE(w->picture().image().pixel(0, 0), qRgb(255, 255, 255));
    QCOMPARE(w->picture().image().pixel(1, 0), qRgb(0, 0, 0));
    QCOMPARE(w->picture().image().pixel(0, 1), qRgb(255, 255, 255));
    // Drawing leaves the document's position at row 1, column 1.
    QCOMPARE(int(w->document().row()), 1);
    QCOMPARE(int(w->document().column()), 1);
    QVERIFY(!hourglass(*w));
    // What the area holds reaches the screen (the focus elsewhere: its frame covers the edges).
    pictureView(*w)->clearFocus();
    QTRY_COMPARE(pictureView(*w)->grab().toImage().pixel(1, 0), qRgb(0, 0, 0));
}

// Plotting marks the picture dirty; the view repaints from a timer, not once per pixel.
void TestWindow::plottingRepaintsCoalesced()
{
    auto w = makeWindow();
    w->startUp();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));

    // Counts the paint events reaching the view; returning false lets each paint go ahead.
    struct PaintCounter : QObject {
        int paints = 0;
        bool eventFilter(QObject *, QEvent *e) override
        {
            if (e->type() == QEvent::Paint)
                ++paints;
            return false;
        }
    } counter;
    // Paints still pending from show are handled before counting starts.
    QCoreApplication::processEvents();
    pictureView(*w)->installEventFilter(&counter);

    QElapsedTimer clock;
    clock.start();
    ScanDocument &doc = w->document();
    // 281 * 20 = 5620 levels fill twenty rows of 281 pixels, the picture's width.
    const int levels = 281 * 20;
    for (int i = 0; i < levels; ++i) {
        // The row advances at every multiple of 281 except 0, so i = 281 starts the second row.
        if (i % 281 == 0 && i)
            doc.nextRow();
        // The plotted values run through 20 to 99 and then repeat.
        plotPixel(doc, w->picture(), 20.0 + (i % 80));
        // Yielding lets the repaint timer fire while plotting goes on.
        w->yieldEvents();
    }
    const qint64 elapsed = clock.elapsed();
    const int paints = counter.paints;
    pictureView(*w)->removeEventFilter(&counter);
    pictureView(*w)->clearFocus(); // its frame would cover the edge pixel
    // Waits for the last pixel to reach the screen. The last level, i = 5619, falls in row 19 at
    // column 5619 % 281 = 280.
    QTRY_COMPARE(pictureView(*w)->grab().toImage().pixel(280, 19), w->picture().image().pixel(280, 19));

    const qint64 intervals = elapsed / PictureView::RepaintIntervalMs;
    // At most one paint per repaint interval is allowed, plus three spare for the paints at the
    // start and end.
    QVERIFY2(paints <= intervals + 3,
             qPrintable(QStringLiteral("%1 paints for %2 levels in %3 ms").arg(paints).arg(levels).arg(elapsed)));
}

// The real box: modal, no icon, "Trellum" unless titled, the first button the default,
// the reason behind the details button.
void TestWindow::realMessageBox_data()
{
    QTest::addColumn<int>("buttons");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("details");
    QTest::addColumn<bool>("pressFirst");
    QTest::addColumn<QString>("shownTitle");

    // An empty title shows the default title "Trellum".
    QTest::newRow("OK, untitled") << int(MsgButtons::Ok) << "" << "" << true << "Trellum";
    QTest::newRow("OK with details") << int(MsgButtons::Ok) << "" << "/dev/ttyS0: Permission denied" << true
                                     << "Trellum";
    QTest::newRow("Yes") << int(MsgButtons::YesNo) << "Exit Confirmation" << "" << true << "Exit Confirmation";
    QTest::newRow("No") << int(MsgButtons::YesNo) << "Exit Confirmation" << "" << false << "Exit Confirmation";
}

void TestWindow::realMessageBox()
{
    QFETCH(int, buttons);
    QFETCH(QString, title);
    QFETCH(QString, details);
    QFETCH(bool, pressFirst);
    QFETCH(QString, shownTitle);
    watcher.reset(); // answered below, looking at the box itself

    // A shown window to own the box.
    QWidget owner;
    owner.show();
    QVERIFY(QTest::qWaitForWindowExposed(&owner));
    QString seenTitle, seenDetails;
    // Starting at Critical makes the NoIcon check fail if the timer never saw a box.
    QMessageBox::Icon seenIcon = QMessageBox::Critical;
    QList<QMessageBox::StandardButton> seenButtons;
    QMessageBox::StandardButton seenDefault = QMessageBox::NoButton;
    bool modal = false;
    QTimer answerer;
    // showMessageBox blocks in its own event loop, so a timer polling every 10 ms finds the box
    // and answers it.
    answerer.setInterval(10);
    QObject::connect(&answerer, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        // Until the box appears, the active modal widget is not a message box, and the tick does
        // nothing.
        if (!box)
            return;
        // Stopping the timer makes it answer only once.
        answerer.stop();
        seenTitle = box->windowTitle();
        seenDetails = box->detailedText();
        seenIcon = box->icon();
        modal = box->isModal();
        for (QAbstractButton *b : box->buttons())
            if (box->standardButton(b) != QMessageBox::NoButton) // not the details button
                seenButtons << box->standardButton(b);
        seenDefault = box->standardButton(box->defaultButton());
        if (pressFirst)
            QTest::keyClick(box, Qt::Key_Return); // the default button
        else
            box->button(QMessageBox::No)->click();
    });
    answerer.start();

    // The call blocks until the timer answers the box, and returns true for the first button.
    const bool result = showMessageBox({&owner, QStringLiteral("Something to say."), title, details,
                                        MsgButtons(buttons)});

    QCOMPARE(result, pressFirst);
    QCOMPARE(seenTitle, shownTitle);
    QCOMPARE(seenDetails, details);
    QCOMPARE(seenIcon, QMessageBox::NoIcon);
    QVERIFY(modal);
    // The order of the buttons in the box depends on the style. After sorting, Yes comes before No
    // because of their enum values.
    std::sort(seenButtons.begin(), seenButtons.end());
    if (buttons == int(MsgButtons::Ok)) {
        QCOMPARE(seenButtons, QList<QMessageBox::StandardButton>{QMessageBox::Ok});
        QCOMPARE(seenDefault, QMessageBox::Ok);
    } else {
        QCOMPARE(seenButtons, (QList<QMessageBox::StandardButton>{QMessageBox::Yes, QMessageBox::No}));
        QCOMPARE(seenDefault, QMessageBox::Yes);
    }
}

// QTEST_MAIN creates the QApplication the widgets need and runs every private slot.
QTEST_MAIN(TestWindow)
#include "test_window.moc"
