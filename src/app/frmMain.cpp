// The window shell: controls and their layout, start-up and the two ways out, the stored
// settings, the status line, pointer and message-box conventions, the port list and Test.
#include "frmMain.h"

#include "MessageBox.h"

#include "picture/EventYield.h"

#include "PictureButton.h"
#include "PictureView.h"
#include "PortChooser.h"
#include "ProgramLink.h"
#include "SettingsStore.h"
#include "WholeScanWindow.h"
#include "dialogs/CommonDialog.h"
#include "link/PortMap.h"
#include "acquire/LinkCheck.h"
#include "acquire/ScanEngine.h"
#include "link/Spirit.h"
#include "picture/Redraw.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSvgRenderer>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <exception>

static void initWindowResources()
{
    Q_INIT_RESOURCE(trellum); // the resources live in a static library
}

namespace {

const QString AppTitle = QStringLiteral("Trellum");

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

frmMain::frmMain() : frmMain(makeProgramLink) {}

frmMain::frmMain(const LinkFactory &makeLink, QWidget *parent) : QWidget(parent), m_spirit(makeLink())
{
    initWindowResources();
    m_yield = new EventYield(this);
    m_picture.followLive(m_doc);
    m_journal = std::make_unique<ScanJournal>();
    m_journal->follow(m_doc);
    buildControls();
}

frmMain::~frmMain()
{
    m_wholeScan.reset(); // it reads the document and uses the dialog object
    // The view paints from the picture area, which goes before the child widgets would.
    delete Picture1;
    Picture1 = nullptr;
}

void frmMain::buildControls()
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

    const QFont pictureFont = sansSerifFont(9.6);
    const QIcon xIcon = pictureIcon({"x-32.svg", "x-16.svg"});
    auto makeButton = [this](const QString &caption, const QRect &geometry) {
        auto *button = new QPushButton(caption, this);
        button->setGeometry(geometry);
        return button;
    };
    auto makePictureButton = [this, &pictureFont](const QIcon &icon, const QSize &size,
                                                  const QString &caption, const QRect &geometry) {
        auto *button = new PictureButton(icon, size, caption, this);
        button->setFont(pictureFont);
        button->setGeometry(geometry);
        return button;
    };
    auto makeCheckBox = [this](const QString &caption, const QRect &geometry) {
        auto *box = new QCheckBox(caption, this);
        box->setGeometry(geometry);
        box->setCheckState(Qt::Checked);
        return box;
    };

    // Created in the layout's order, which is also its stacking order: where two controls
    // overlap by a pixel, the later one lies on top.
    Picture1 = new PictureView(m_picture, this);
    Picture1->setGeometry(twips.rect(0, 0, 4212, 3012));
    // The kept image is the area in device pixels: one level a device pixel, exported so.
    const qreal ratio = Picture1->devicePixelRatioF();
    m_picture.resize(QSize(qRound(Picture1->width() * ratio), qRound(Picture1->height() * ratio)), ratio);
    cmdRedraw = makeButton(QStringLiteral("&Redraw"), twips.rect(2760, 3000, 1452, 492));
    cmdRedraw->setEnabled(false);
    chkAdjust = makeCheckBox(QStringLiteral("Adjust for min/max"), twips.rect(0, 3120, 2106, 252));
    chkIgnore = makeCheckBox(QStringLiteral("Ignore below 35"), twips.rect(0, 3480, 2106, 252));
    cmdExport = makeButton(QStringLiteral("&Export to BMP"), twips.rect(2760, 3600, 1452, 492));
    chkCut = makeCheckBox(QStringLiteral("Cut sides to smallest"), twips.rect(0, 3840, 2106, 252));

    Label1 = new QLabel(QStringLiteral("&COM Port:"), this);
    Label1->move(twips.point(0, 4200));
    // The label sizes itself to its caption (QLabel's own size hint runs wider).
    Label1->resize(Label1->fontMetrics().size(Qt::TextShowMnemonic, Label1->text()));
    cmbCOM = new QComboBox(this);
    cmbCOM->setEditable(false);
    cmbCOM->addItems({QStringLiteral("COM1"), QStringLiteral("COM2"), QStringLiteral("COM3"),
                      QStringLiteral("COM4")});
    cmbCOM->setCurrentIndex(-1); // no item selected until the stored setting is applied
    cmbCOM->setGeometry(twips.rect(840, 4200, 972, 288));
    Label1->setBuddy(cmbCOM);
    cmdTestSerial = makeButton(QStringLiteral("&Test"), twips.rect(1920, 4200, 732, 252));

    const QRect startPlace = twips.rect(0, 4560, 2052, 732);
    cmdStart = makePictureButton(pictureIcon({"start-32.svg"}), QSize(32, 32),
                                 QStringLiteral("&Start Scanning"), startPlace);
    cmdStop = makePictureButton(xIcon, QSize(32, 32), QStringLiteral("&Stop!!!"), startPlace);
    cmdStop->hide();
    cmdOpen = makePictureButton(pictureIcon({"open-24x23.svg"}), QSize(24, 23),
                                QStringLiteral("&Load Scan"), twips.rect(2160, 4560, 2052, 732));
    cmdSave = makePictureButton(pictureIcon({"save-24x23.svg"}), QSize(24, 23),
                                QStringLiteral("Sa&ve Scan"), twips.rect(0, 5400, 2052, 732));
    cmdSave->setEnabled(false);
    cmdExit = makePictureButton(xIcon, QSize(32, 32), QStringLiteral("&Exit"),
                                twips.rect(2160, 5400, 2052, 732));

    lblStatus = new QLabel(QStringLiteral("No picture"), this);
    lblStatus->setTextFormat(Qt::PlainText);
    lblStatus->setFrameStyle(QFrame::Box | QFrame::Plain);
    lblStatus->setLineWidth(1);
    lblStatus->setIndent(2);
    lblStatus->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    lblStatus->setGeometry(twips.rect(0, 6228, 4212, 252));

    createScanEngine(); // owns the abort timer, tmrAbortAnyway

    // Enter on a focused button clicks that button; elsewhere it reaches the window, which
    // clicks the default button (keyPressEvent).
    const QList<QPushButton *> buttons{cmdRedraw, cmdExport, cmdTestSerial, cmdStart,
                                       cmdStop,   cmdOpen,   cmdSave,       cmdExit};
    for (QPushButton *button : buttons)
        button->setAutoDefault(true);
    cmdStart->setDefault(true);
    // The default look follows the focus as it does in dialogs: a focused button is the one
    // that Enter clicks; elsewhere it is the default button.
    connect(qApp, &QApplication::focusChanged, this, [this, buttons](QWidget *, QWidget *now) {
        if (!now || now->window() != this)
            return;
        const bool onButton = buttons.contains(qobject_cast<QPushButton *>(now));
        for (QPushButton *button : buttons)
            button->setDefault(onButton ? button == now : button == cmdStart);
    });

    const std::pair<QObject *, const char *> named[] = {
        {Picture1, "Picture1"},   {cmdRedraw, "cmdRedraw"}, {chkAdjust, "chkAdjust"},
        {chkIgnore, "chkIgnore"}, {cmdExport, "cmdExport"}, {chkCut, "chkCut"},
        {Label1, "Label1"},       {cmbCOM, "cmbCOM"},       {cmdTestSerial, "cmdTestSerial"},
        {cmdStart, "cmdStart"},   {cmdStop, "cmdStop"},     {cmdOpen, "cmdOpen"},
        {cmdSave, "cmdSave"},     {cmdExit, "cmdExit"},     {lblStatus, "lblStatus"},
    };
    for (const auto &[object, name] : named)
        object->setObjectName(QLatin1String(name));

    // Tab order by tab index; labels never take the focus.
    const QList<QWidget *> tabOrder{Picture1, cmdStart,  cmdSave,   cmdOpen,   cmdExit,
                                    chkAdjust, cmdStop,   chkIgnore, chkCut,    cmdExport,
                                    cmdRedraw, cmbCOM,    cmdTestSerial};
    for (qsizetype i = 1; i < tabOrder.size(); ++i)
        setTabOrder(tabOrder[i - 1], tabOrder[i]);
    Picture1->setFocus();

    connect(cmdExit, &QPushButton::clicked, this, &frmMain::cmdExit_Click);
    connect(cmdStart, &QPushButton::clicked, this, &frmMain::cmdStart_Click);
    connect(cmdStop, &QPushButton::clicked, this, &frmMain::cmdStop_Click);
    connect(cmdRedraw, &QPushButton::clicked, this, &frmMain::cmdRedraw_Click);
    connect(Picture1, &PictureView::clicked, this, &frmMain::Picture1_Click);
    connect(cmdOpen, &QPushButton::clicked, this, &frmMain::cmdOpen_Click);
    connect(cmdSave, &QPushButton::clicked, this, &frmMain::cmdSave_Click);
    connect(cmdExport, &QPushButton::clicked, this, &frmMain::cmdExport_Click);
    connect(cmdTestSerial, &QPushButton::clicked, this, &frmMain::cmdTestSerial_Click);
    // Also raised when the index is set in code, as start-up relies on.
    connect(cmbCOM, &QComboBox::currentIndexChanged, this, &frmMain::cmbCOM_Click);
    // Its right button picks the device behind a port; the tooltips then follow the choice.
    installPortChooser(cmbCOM, [this] { cmbCOM_Click(); });
    setUpWholeScan();
}

void frmMain::Form_Load()
{
    m_dialog = std::make_unique<CommonDialog>();
    m_doc.markSaved();
    cmdSave->setEnabled(false);
    readSettings();
}

void frmMain::readSettings()
{
    const SettingsStore store;
    const auto checkState = [](std::int16_t value) { return value ? Qt::Checked : Qt::Unchecked; };
    chkAdjust->setCheckState(checkState(store.readChoice(QStringLiteral("chkAdjust"), 1, 0, 1)));
    chkCut->setCheckState(checkState(store.readChoice(QStringLiteral("chkCut"), 1, 0, 1)));
    chkIgnore->setCheckState(checkState(store.readChoice(QStringLiteral("chkIgnore"), 1, 0, 1)));

    const int port = store.readChoice(QStringLiteral("cmbCOM"), 0, 0, 3);
    if (cmbCOM->currentIndex() == port)
        cmbCOM_Click(); // setting the same index raises no change, but the Click must run
    else
        cmbCOM->setCurrentIndex(port);
}

void frmMain::writeSettings()
{
    SettingsStore store;
    store.writeChoice(QStringLiteral("chkAdjust"), static_cast<std::int16_t>(chkAdjustValue()));
    store.writeChoice(QStringLiteral("chkCut"), static_cast<std::int16_t>(chkCutValue()));
    store.writeChoice(QStringLiteral("chkIgnore"), static_cast<std::int16_t>(chkIgnoreValue()));
    store.writeChoice(QStringLiteral("cmbCOM"), static_cast<std::int16_t>(cmbCOM->currentIndex()));
    QString reason;
    if (!store.flush(&reason))
        showMessage(QStringLiteral("Trellum could not store its settings."), reason);
}

void frmMain::setEndProgram(std::function<void()> end)
{
    m_endProgram = std::move(end);
}

void frmMain::endAtOnce()
{
    if (m_endProgram) {
        m_endProgram();
        return;
    }
    // No handler may resume and no destructor may run. The link's device alone is given back
    // first, as a closed port leaves it (its line settings restored, its lock released):
    // otherwise the next program finds it unusable. The settings were flushed before.
    try {
        m_spirit->CloseLink();
    } catch (const std::exception &) {
        // Ending regardless.
    }
    std::fflush(nullptr);
    std::_Exit(0);
}

bool frmMain::askYesNo(const QString &text, const QString &title)
{
    return showMessageBox({this, text, title, {}, MsgButtons::YesNo});
}

void frmMain::showMessage(const QString &text, const QString &details)
{
    showMessageBox({this, text, {}, details, MsgButtons::Ok});
}

void frmMain::setStatus(const QString &text)
{
    lblStatus->setText(text);
}

QString frmMain::status() const
{
    return lblStatus->text();
}

void frmMain::setHourglass(bool on)
{
    // The window's pointer is a state, not a stack: any number of "on" is undone by one "off".
    if (on)
        setCursor(Qt::WaitCursor);
    else
        unsetCursor();
}

void frmMain::yieldEvents()
{
    // A full processEvents() after each of a million redrawn samples would cost more than
    // the drawing itself; EventYield keeps every yield exact in short operations and
    // handles input within about a millisecond in long ones.
    m_yield->yield();
}

int frmMain::chkAdjustValue() const
{
    return checkValue(chkAdjust);
}

int frmMain::chkCutValue() const
{
    return checkValue(chkCut);
}

int frmMain::chkIgnoreValue() const
{
    return checkValue(chkIgnore);
}

void frmMain::keyPressEvent(QKeyEvent *event)
{
    // A focused button takes Enter itself; what reaches the window goes to the default or
    // cancel button, each only while it is shown.
    const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        && cmdStart->isVisible()) {
        cmdStart->click();
        return;
    }
    if (plain && event->key() == Qt::Key_Escape && cmdStop->isVisible()) {
        cmdStop->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

void frmMain::showEvent(QShowEvent *event)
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

void frmMain::cmdExit_Click()
{
    if (!m_doc.blnSaved() && !askYesNo(ExitQuestion, ExitTitle))
        return;
    m_journal->discard(); // the scan is left on purpose (or there is none unsaved)
    endAtOnce();
}

void frmMain::closeEvent(QCloseEvent *event)
{
    writeSettings();
    endAtOnce();
    // Only reached when the ending is observed rather than done: the window stays as it was.
    event->ignore();
}

void frmMain::cmdTestSerial_Click()
{
    setHourglass(true);
    const QString saved = status();
    const int outcome = linkcheck::run(Spirit1(), *this);
    // The reason behind a failure (device, the system's error) goes into the details.
    showMessage(linkcheck::outcomeText(outcome, linkcheck::Purpose::Test),
                outcome ? Spirit1().lastFailure() : QString());
    setStatus(saved);
    Spirit1().CloseLink();
    setHourglass(false);
}

void frmMain::cmbCOM_Click()
{
    const int index = cmbCOM->currentIndex();
    if (index < 0)
        return; // nothing selected: there is no port to give
    Spirit1().setPortNumber(static_cast<std::int16_t>(index + 1));

    for (int i = 0; i < cmbCOM->count(); ++i)
        cmbCOM->setItemData(i, PortMap::describe(i + 1), Qt::ToolTipRole);
    cmbCOM->setToolTip(QStringLiteral("%1 is %2").arg(cmbCOM->currentText(), Spirit1().devicePath()));
}

void frmMain::Redraw()
{
    redraw(m_doc, m_picture, *this);
}

void frmMain::cmdRedraw_Click()
{
    Redraw();
}

void frmMain::Picture1_Click()
{
    Redraw();
}

#include "moc_frmMain.cpp"
