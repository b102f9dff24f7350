// The window shell: controls and their layout, start-up and the two ways out, the stored
// settings, the status line, pointer and message-box conventions, the port list and Test.
#include "MainWindow.h"

#include "MessageBox.h"

#include "app/EventYield.h"

#include "PictureButton.h"
#include "PictureView.h"
#include "PortChooser.h"
#include "ProgramLink.h"
#include "SettingsStore.h"
#include "StatusLine.h"
#include "WholeScanWindow.h"
#include "dialogs/CommonDialog.h"
#include "app/PortMap.h"
#include "acquire/LinkCheck.h"
#include "acquire/ScanEngine.h"
#include "link/RcxLink.h"
#include "link/codec/Signalling.h"
#include "picture/Redraw.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSvgRenderer>
#include <QTimer>
#include <QAbstractItemView>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

static void initWindowResources()
{
    Q_INIT_RESOURCE(trellum); // the resources live in a static library
}

// Positions and sizes are kept in twips (1/1440 inch) and mapped to pixels with the
// screen's logical resolution. Edges are rounded rather than sizes, so that controls that
// touch in twips still touch in pixels.
class TwipsMapper {
public:
    explicit TwipsMapper(const QWidget *widget)
        : m_perPixelX(1440.0 / widget->logicalDpiX()), m_perPixelY(1440.0 / widget->logicalDpiY())
    {
    }
    QRect rect(int left, int top, int width, int height) const
    {
        const int x0 = x(left), y0 = y(top);
        return QRect(x0, y0, x(left + width) - x0, y(top + height) - y0);
    }
    QSize size(int width, int height) const { return QSize(x(width), y(height)); }
    QPoint point(int left, int top) const { return QPoint(x(left), y(top)); }

private:
    int x(int twips) const { return qRound(twips / m_perPixelX); }
    int y(int twips) const { return qRound(twips / m_perPixelY); }
    double m_perPixelX;
    double m_perPixelY;
};

namespace {

const QString AppTitle = QStringLiteral("Trellum");

// "MS Sans Serif" where it exists; otherwise the closest face in metrics and look.
QFont sansSerifFont(double points)
{
    QFont font;
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                      QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                      QStringLiteral("DejaVu Sans"), QStringLiteral("Sans Serif")});
    font.setStyleHint(QFont::SansSerif);
    font.setPointSizeF(points);
    font.setWeight(QFont::Normal);
    return font;
}

// The pictures are drawn as SVG, one file per image size, rendered at the exact size
// (and at twice it for high-resolution screens) so that they stay crisp.
QIcon pictureIcon(std::initializer_list<const char *> images)
{
    QIcon icon;
    for (const char *name : images) {
        QSvgRenderer renderer(QStringLiteral(":/icons/%1").arg(QLatin1String(name)));
        const QSize size = renderer.defaultSize();
        for (int scale : {1, 2}) {
            QImage image(size * scale, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            QPainter painter(&image);
            renderer.render(&painter);
            painter.end();
            image.setDevicePixelRatio(scale);
            icon.addPixmap(QPixmap::fromImage(image));
        }
    }
    return icon;
}

int checkValue(const QCheckBox *box)
{
    switch (box->checkState()) {
    case Qt::Checked:
        return 1;
    case Qt::PartiallyChecked:
        return 2;
    case Qt::Unchecked:
        break;
    }
    return 0;
}

const QString ExitQuestion = QStringLiteral("Are you sure you want to exit without saving?");
const QString ExitTitle = QStringLiteral("Exit Confirmation");

} // namespace

MainWindow::MainWindow() : MainWindow(makeProgramLink) {}

MainWindow::MainWindow(const LinkFactory &makeLink, QWidget *parent) : QWidget(parent), m_link(makeLink())
{
    initWindowResources();
    m_yield = new EventYield(this);
    m_picture.followLive(m_doc);
    m_journal = std::make_unique<ScanJournal>();
    m_journal->follow(m_doc);
    buildControls();
}

MainWindow::~MainWindow()
{
    m_wholeScan.reset(); // it reads the document and uses the dialog object
    // The view paints from the picture area, which goes before the child widgets would.
    delete pictureView;
    pictureView = nullptr;
}

// Every control gets its object name where it is made: tests and the stored settings know
// the controls by these names.
template <typename Widget> static Widget *named(Widget *widget, const char *objectName)
{
    widget->setObjectName(QLatin1String(objectName));
    return widget;
}

void MainWindow::buildControls()
{
    setWindowTitle(AppTitle);
    setWindowIcon(pictureIcon({"window-32.svg", "window-16.svg"}));
    // Fixed border with system menu and close box, no minimize or maximize button.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                   | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFont(sansSerifFont(8.25));
    setAutoFillBackground(true);

    const TwipsMapper twips(this);
    setFixedSize(twips.size(4212, 6480));
    // Created in the layout's order, which is also its stacking order: where two controls
    // overlap by a pixel, the later one lies on top.
    buildPictureAndOptions(twips);
    buildPortRow(twips);
    buildCommandButtons(twips);
    createScanEngine(); // owns the abort timer, object name "tmrAbortAnyway"
    setUpDefaultButton();
    setUpTabOrder();
    connectHandlers();
    setUpWholeScan();
}

void MainWindow::buildPictureAndOptions(const TwipsMapper &twips)
{
    auto makeCheckBox = [this](const char *objectName, const QString &caption, const QRect &geometry) {
        auto *box = named(new QCheckBox(caption, this), objectName);
        box->setGeometry(geometry);
        box->setCheckState(Qt::Checked);
        return box;
    };
    pictureView = named(new PictureView(m_picture, this), "Picture1");
    pictureView->setGeometry(twips.rect(0, 0, 4212, 3012));
    pictureView->setDescription([this] {
        const QLocale locale;
        const std::size_t rowsEnded = m_doc.rowsEnded();
        const std::size_t levels = m_doc.samples().size() - rowsEnded;
        if (levels == 0)
            return tr("Blank: no levels yet");
        const std::size_t rows = rowsEnded + (m_doc.levelsInRow() > 0 ? 1 : 0);
        return tr("Row %1 of the scan, %2 levels")
            .arg(locale.toString(qulonglong(rows)), locale.toString(qulonglong(levels)));
    });
    // The kept image is the area in device pixels: one level a device pixel, exported so.
    const qreal ratio = pictureView->devicePixelRatioF();
    m_picture.resize(QSize(qRound(pictureView->width() * ratio), qRound(pictureView->height() * ratio)), ratio);
    redrawButton = named(new QPushButton(QStringLiteral("&Redraw"), this), "cmdRedraw");
    redrawButton->setGeometry(twips.rect(2760, 3000, 1452, 492));
    redrawButton->setEnabled(false);
    adjustBox = makeCheckBox("chkAdjust", QStringLiteral("Adjust for min/max"), twips.rect(0, 3120, 2106, 252));
    ignoreBox = makeCheckBox("chkIgnore", QStringLiteral("Ignore below 35"), twips.rect(0, 3480, 2106, 252));
    exportButton = named(new QPushButton(QStringLiteral("&Export to BMP"), this), "cmdExport");
    exportButton->setGeometry(twips.rect(2760, 3600, 1452, 492));
    cutBox = makeCheckBox("chkCut", QStringLiteral("Cut sides to smallest"), twips.rect(0, 3840, 2106, 252));
}

void MainWindow::buildPortRow(const TwipsMapper &twips)
{
    portLabel = named(new QLabel(QStringLiteral("&COM Port:"), this), "Label1");
    portLabel->move(twips.point(0, 4200));
    // The label sizes itself to its caption (QLabel's own size hint runs wider).
    portLabel->resize(portLabel->fontMetrics().size(Qt::TextShowMnemonic, portLabel->text()));
    portList = named(new QComboBox(this), "cmbCOM");
    portList->setEditable(false);
    portList->addItems({QStringLiteral("COM1"), QStringLiteral("COM2"), QStringLiteral("COM3"),
                        QStringLiteral("COM4")});
    portList->setCurrentIndex(-1); // no item selected until the stored setting is applied
    portList->setGeometry(twips.rect(840, 4200, 972, 288));
    portLabel->setBuddy(portList);
    portList->view()->setAccessibleName(QStringLiteral("COM Port"));
    testButton = named(new QPushButton(QStringLiteral("&Test"), this), "cmdTestSerial");
    testButton->setGeometry(twips.rect(1920, 4200, 732, 252));
}

void MainWindow::buildCommandButtons(const TwipsMapper &twips)
{
    const QFont pictureFont = sansSerifFont(9.6);
    const QIcon xIcon = pictureIcon({"x-32.svg", "x-16.svg"});
    auto makePictureButton = [this, &pictureFont](const char *objectName, const QIcon &icon, const QSize &size,
                                                  const QString &caption, const QRect &geometry) {
        auto *button = named(new PictureButton(icon, size, caption, this), objectName);
        button->setFont(pictureFont);
        button->setGeometry(geometry);
        return button;
    };
    const QRect startPlace = twips.rect(0, 4560, 2052, 732);
    startButton = makePictureButton("cmdStart", pictureIcon({"start-32.svg"}), QSize(32, 32),
                                    QStringLiteral("&Start Scanning"), startPlace);
    stopButton = makePictureButton("cmdStop", xIcon, QSize(32, 32), QStringLiteral("&Stop!!!"), startPlace);
    stopButton->hide();
    loadButton = makePictureButton("cmdOpen", pictureIcon({"open-24x23.svg"}), QSize(24, 23),
                                   QStringLiteral("&Load Scan"), twips.rect(2160, 4560, 2052, 732));
    saveButton = makePictureButton("cmdSave", pictureIcon({"save-24x23.svg"}), QSize(24, 23),
                                   QStringLiteral("Sa&ve Scan"), twips.rect(0, 5400, 2052, 732));
    saveButton->setEnabled(false);
    exitButton = makePictureButton("cmdExit", xIcon, QSize(32, 32), QStringLiteral("&Exit"),
                                   twips.rect(2160, 5400, 2052, 732));

    statusLine = named(new StatusLine(QStringLiteral("No picture"), this), "lblStatus");
    statusLine->setTextFormat(Qt::PlainText);
    statusLine->setFrameStyle(QFrame::Box | QFrame::Plain);
    statusLine->setLineWidth(1);
    statusLine->setIndent(2);
    statusLine->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    statusLine->setGeometry(twips.rect(0, 6228, 4212, 252));
}

void MainWindow::setUpDefaultButton()
{
    // Enter on a focused button clicks that button; elsewhere it reaches the window, which
    // clicks the default button (keyPressEvent).
    const QList<QPushButton *> buttons{redrawButton, exportButton, testButton, startButton,
                                       stopButton,   loadButton,   saveButton, exitButton};
    for (QPushButton *button : buttons)
        button->setAutoDefault(true);
    startButton->setDefault(true);
    // The default look follows the focus as it does in dialogs: a focused button is the one
    // that Enter clicks; elsewhere it is the default button.
    connect(qApp, &QApplication::focusChanged, this, [this, buttons](QWidget *, QWidget *now) {
        if (!now || now->window() != this)
            return;
        const bool onButton = buttons.contains(qobject_cast<QPushButton *>(now));
        for (QPushButton *button : buttons)
            button->setDefault(onButton ? button == now : button == startButton);
    });
}

void MainWindow::setUpTabOrder()
{
    // Tab order by tab index; labels never take the focus.
    const QList<QWidget *> tabOrder{pictureView, startButton, saveButton, loadButton, exitButton,
                                    adjustBox,   stopButton,  ignoreBox,  cutBox,     exportButton,
                                    redrawButton, portList,   testButton};
    for (qsizetype i = 1; i < tabOrder.size(); ++i)
        setTabOrder(tabOrder[i - 1], tabOrder[i]);
    pictureView->setFocus();
}

void MainWindow::connectHandlers()
{
    connect(exitButton, &QPushButton::clicked, this, &MainWindow::requestExit);
    connect(startButton, &QPushButton::clicked, this, &MainWindow::startScan);
    connect(stopButton, &QPushButton::clicked, this, &MainWindow::stopScan);
    connect(redrawButton, &QPushButton::clicked, this, &MainWindow::redrawPicture);
    connect(pictureView, &PictureView::clicked, this, &MainWindow::redrawPicture);
    connect(loadButton, &QPushButton::clicked, this, &MainWindow::loadScan);
    connect(saveButton, &QPushButton::clicked, this, &MainWindow::saveScan);
    connect(exportButton, &QPushButton::clicked, this, &MainWindow::exportPicture);
    connect(testButton, &QPushButton::clicked, this, &MainWindow::testPort);
    // Also raised when the index is set in code, as start-up relies on.
    connect(portList, &QComboBox::currentIndexChanged, this, &MainWindow::applyPort);
    // Its right button picks the device behind a port; the tooltips then follow the choice.
    // Beside it, getting the RCX ready (MainWindowDownload.cpp).
    auto *putProgram = new QAction(QStringLiteral("Put Scanning Program on RCX"), this);
    putProgram->setObjectName(QStringLiteral("putProgram"));
    connect(putProgram, &QAction::triggered, this, &MainWindow::putScanningProgram);
    auto *putFirmwareAction = new QAction(QStringLiteral("Put Firmware on RCX…"), this);
    putFirmwareAction->setObjectName(QStringLiteral("putFirmware"));
    connect(putFirmwareAction, &QAction::triggered, this, &MainWindow::putFirmware);
    installPortChooser(portList, [this] { applyPort(); }, {putProgram, putFirmwareAction});
    // The usual keys for the file commands beside the access keys, which stay Alt's. Each
    // clicks its button, so a disabled button (Save with nothing to save, Load during a
    // scan) ignores its key as it ignores a click, and Exit still asks.
    const std::pair<QKeySequence, QPushButton *> keys[] = {
        {QKeySequence(Qt::CTRL | Qt::Key_O), loadButton},
        {QKeySequence(Qt::CTRL | Qt::Key_S), saveButton},
        {QKeySequence(Qt::CTRL | Qt::Key_Q), exitButton},
    };
    for (const auto &[key, button] : keys) {
        auto *action = new QAction(this);
        action->setShortcut(key);
        action->setShortcutContext(Qt::WindowShortcut);
        connect(action, &QAction::triggered, button, &QPushButton::click);
        addAction(action);
    }
    // A scan file dropped on the window opens as Load Scan opens it (MainWindowFiles.cpp).
    setAcceptDrops(true);
    installEventFilter(this);
}

void MainWindow::startUp()
{
    m_dialog = std::make_unique<CommonDialog>();
    m_doc.markSaved();
    saveButton->setEnabled(false);
    loadSettings();
}

void MainWindow::loadSettings()
{
    const SettingsStore store;
    const auto checkState = [](std::int16_t value) { return value ? Qt::Checked : Qt::Unchecked; };
    adjustBox->setCheckState(checkState(store.readChoice(QStringLiteral("chkAdjust"), 1, 0, 1)));
    cutBox->setCheckState(checkState(store.readChoice(QStringLiteral("chkCut"), 1, 0, 1)));
    ignoreBox->setCheckState(checkState(store.readChoice(QStringLiteral("chkIgnore"), 1, 0, 1)));

    const int port = store.readChoice(QStringLiteral("cmbCOM"), 0, 0, 3);
    if (portList->currentIndex() == port)
        applyPort(); // setting the same index raises no change, but the Click must run
    else
        portList->setCurrentIndex(port);
}

void MainWindow::saveSettings()
{
    SettingsStore store;
    store.writeChoice(QStringLiteral("chkAdjust"), static_cast<std::int16_t>(checkValue(adjustBox)));
    store.writeChoice(QStringLiteral("chkCut"), static_cast<std::int16_t>(checkValue(cutBox)));
    store.writeChoice(QStringLiteral("chkIgnore"), static_cast<std::int16_t>(checkValue(ignoreBox)));
    store.writeChoice(QStringLiteral("cmbCOM"), static_cast<std::int16_t>(portList->currentIndex()));
    QString reason;
    if (!store.flush(&reason))
        showMessage(QStringLiteral("Trellum could not store its settings."), reason);
}

void MainWindow::setEndProgram(std::function<void()> end)
{
    m_endProgram = std::move(end);
}

void MainWindow::endAtOnce()
{
    if (m_endProgram) {
        m_endProgram();
        return;
    }
    // No handler may resume and no destructor may run. The link's device alone is given back
    // first, as a closed port leaves it (its line settings restored, its lock released):
    // otherwise the next program finds it unusable. The settings were flushed before.
    try {
        m_link->CloseLink();
    } catch (const std::exception &) {
        // Ending regardless.
    }
    std::fflush(nullptr);
    std::_Exit(0);
}

bool MainWindow::askYesNo(const QString &text, const QString &title)
{
    return showMessageBox({this, text, title, {}, MsgButtons::YesNo});
}

void MainWindow::showMessage(const QString &text, const QString &details)
{
    showMessageBox({this, text, {}, details, MsgButtons::Ok});
}

void MainWindow::setStatus(const QString &text)
{
    static_cast<StatusLine *>(statusLine)->setStatus(text);
}

QString MainWindow::status() const
{
    return statusLine->text();
}

void MainWindow::setHourglass(bool on)
{
    // The window's pointer is a state, not a stack: any number of "on" is undone by one "off".
    if (on)
        setCursor(Qt::WaitCursor);
    else
        unsetCursor();
}

void MainWindow::yieldEvents()
{
    // A full processEvents() after each of a million redrawn samples would cost more than
    // the drawing itself; EventYield keeps every yield exact in short operations and
    // handles input within about a millisecond in long ones.
    m_yield->yield();
}

replay::Options MainWindow::displayOptions() const
{
    return replay::Options::fromValues(checkValue(adjustBox), checkValue(cutBox), checkValue(ignoreBox));
}

void MainWindow::keyPressEvent(QKeyEvent *event)
{
    // A focused button takes Enter itself; what reaches the window goes to the default or
    // cancel button, each only while it is shown.
    const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        && startButton->isVisible()) {
        startButton->click();
        return;
    }
    if (plain && event->key() == Qt::Key_Escape && stopButton->isVisible()) {
        stopButton->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

void MainWindow::showEvent(QShowEvent *event)
{
    if (!m_centred) {
        m_centred = true;
        if (const QScreen *screen = this->screen()) {
            // Centre the whole window, frame included, as far as the frame is known yet.
            const QMargins frame = windowHandle() ? windowHandle()->frameMargins() : QMargins();
            const QSize outer = size().grownBy(frame);
            move(screen->availableGeometry().center() - QPoint(outer.width() / 2, outer.height() / 2));
        }
    }
    QWidget::showEvent(event);
}

void MainWindow::requestExit()
{
    if (!m_doc.isSaved() && !askYesNo(ExitQuestion, ExitTitle))
        return;
    m_journal->discard(); // the scan is left on purpose (or there is none unsaved)
    endAtOnce();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    saveSettings();
    endAtOnce();
    // Only reached when the ending is observed rather than done: the window stays as it was.
    event->ignore();
}

void MainWindow::testPort()
{
    setHourglass(true);
    const QString saved = status();
    const linkcheck::Result result = linkcheck::check(link(), *this, linkcheck::Needs::FirmwareAndProgram);
    const int outcome = result.outcome;
    if (m_pausedRun && result.signal && !signalling::programWaitsToStart(*result.signal)) {
        // The run that did not end holds the RCX: its program waits for Trellum with its
        // batch in the store. Putting the program on again would lose that batch.
        setStatus(saved);
        link().CloseLink();
        setHourglass(false);
        const QString text =
            QStringLiteral("The scan that did not end is paused: the RCX's variable 5 holds %1, as its scanning "
                           "program leaves it while it waits for Trellum to go on.\n\nContinue the scan where it "
                           "stopped?")
                .arg(*result.signal);
        if (askChoice(this, text, AppTitle, {QStringLiteral("&Continue Scan"), QStringLiteral("OK")}, 1) == 0)
            continueScan(*m_pausedRun);
        return;
    }
    const QString text = linkcheck::outcomeText(result, linkcheck::Purpose::Test);
    if (outcome == linkcheck::NoFirmware || outcome == linkcheck::ProgramNotRunning) {
        // What the RCX lacks, offered as a button; the download opens the link itself.
        setStatus(saved);
        link().CloseLink();
        setHourglass(false);
        const bool firmware = outcome == linkcheck::NoFirmware;
        const QStringList answers{firmware ? QStringLiteral("Put Firmware on RCX…")
                                           : QStringLiteral("Put Scanning Program on RCX"),
                                  QStringLiteral("OK")};
        if (askChoice(this, text, AppTitle, answers, 1) == 0) {
            if (firmware)
                putFirmware();
            else
                putScanningProgram();
        }
        return;
    }
    // The reason behind a failure (device, the system's error) goes into the details.
    showMessage(text, outcome ? link().lastFailure() : QString());
    setStatus(saved);
    link().CloseLink();
    setHourglass(false);
}

void MainWindow::applyPort()
{
    const int index = portList->currentIndex();
    if (index < 0)
        return; // nothing selected: there is no port to give
    link().setPortNumber(static_cast<std::int16_t>(index + 1));

    for (int i = 0; i < portList->count(); ++i)
        portList->setItemData(i, PortMap::describe(i + 1), Qt::ToolTipRole);
    portList->setToolTip(QStringLiteral("%1 is %2").arg(portList->currentText(), link().devicePath()));
}

void MainWindow::redrawPicture()
{
    redraw(m_doc, m_picture, *this);
}

#include "moc_MainWindow.cpp"
