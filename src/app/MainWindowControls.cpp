// The window's controls: their faces (the font, the pictures drawn from SVG), their places in
// twips, the default and cancel buttons, the tab order.
#include "MainWindow.h"

#include "PictureButton.h"
#include "PictureView.h"
#include "StatusLine.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QSvgRenderer>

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

} // namespace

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
