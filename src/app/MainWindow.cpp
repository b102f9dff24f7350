// The window shell: start-up and the two ways out, the handlers wired to the controls, the
// stored settings, the status line, pointer and message-box conventions, the port list and
// Test. The controls themselves are made in MainWindowControls.cpp.
#include "MainWindow.h"

#include "MessageBox.h"

#include "app/EventYield.h"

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
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

static void initWindowResources()
{
    Q_INIT_RESOURCE(trellum); // the resources live in a static library
}

namespace {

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
    if (outcome == linkcheck::NoFirmware || outcome == linkcheck::OldFirmware
        || outcome == linkcheck::ProgramNotRunning) {
        // What the RCX lacks, offered as a button; the download opens the link itself.
        setStatus(saved);
        link().CloseLink();
        setHourglass(false);
        const bool firmware = outcome != linkcheck::ProgramNotRunning;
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
