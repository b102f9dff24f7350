// The whole-scan view's window: its canvas, menus and zoom, following the document, fitting
// the screen, saving the picture. Its status bar is WholeScanWindowStatus.cpp's.
#include "WholeScanWindow.h"

#include "Accessibility.h"
#include "ElidedLabel.h"
#include "MessageBox.h"
#include "dialogs/CommonDialog.h"
#include "dialogs/SaveDialog.h"
#include "files/ScanFiles.h"
#include "picture/ScanDocument.h"

#include <QAction>
#include <QActionGroup>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QMenuBar>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScreen>
#include <QScrollBar>
#include <QStatusBar>
#include <QToolBar>
#include <QWheelEvent>
#include <QWindow>

#include <algorithm>
#include <cmath>

// Paints the picture at the window's scale: each level a square of equal pixels, never
// smoothed. Only the exposed part is drawn, so a large picture at 8x costs no more than
// a small one.
class WholeScanCanvas : public QWidget {
    Q_OBJECT
public:
    WholeScanCanvas(const WholeScanPicture &picture, QWidget *parent)
        : QWidget(parent), m_picture(picture)
    {
        setObjectName(QStringLiteral("wholeScanCanvas"));
        setAttribute(Qt::WA_OpaquePaintEvent);
        setBackgroundRole(QPalette::Dark);
        installAccessibleRoles();
        setAccessibleName(tr("Whole scan picture"));
    }

    // What the canvas paints in place of an empty picture; empty when there is a picture.
    QString emptyText() const
    {
        if (!m_picture.isEmpty())
            return {};
        return m_picture.levels() == 0 ? tr("No levels yet: the picture grows here as a scan brings them.")
                                       : tr("Nothing to show: the display options leave out every level.");
    }

    void setZoom(int zoom) { m_zoom = zoom; }

    double scale() const
    {
        if (m_zoom != WholeScanWindow::Fit)
            return m_zoom;
        const QSize size = m_picture.size();
        if (size.isEmpty())
            return 1;
        const double fit = std::min(double(width()) / size.width(), double(height()) / size.height());
        // Enlarged by a whole factor only, so that every level is the same square.
        return fit >= 1 ? std::floor(fit) : fit;
    }

    // Where the picture's top-left corner lies: centred when it is smaller than the canvas.
    QPointF origin() const
    {
        const double s = scale();
        return QPointF(std::max(0.0, (width() - m_picture.size().width() * s) / 2),
                       std::max(0.0, (height() - m_picture.size().height() * s) / 2));
    }

    QRect toWidget(const QRect &pictureRect) const
    {
        const double s = scale();
        const QPointF o = origin();
        return QRectF(o.x() + pictureRect.x() * s, o.y() + pictureRect.y() * s, pictureRect.width() * s,
                      pictureRect.height() * s)
            .toAlignedRect();
    }

signals:
    void zoomSteps(int steps);

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QPainter painter(this);
        const QRect exposed = event->rect();
        const QRect shown = toWidget(QRect(QPoint(0, 0), m_picture.size()));
        for (const QRect &r : QRegion(exposed) - QRegion(shown))
            painter.fillRect(r, palette().color(QPalette::Dark));
        if (m_picture.isEmpty()) {
            painter.setPen(palette().color(QPalette::BrightText));
            painter.drawText(rect(), Qt::AlignCenter | Qt::TextWordWrap, emptyText());
            return;
        }
        const QRect inside = exposed & shown;
        if (inside.isEmpty())
            return;
        painter.fillRect(inside, Qt::white);
        const double s = scale();
        const QPointF o = origin();
        // The picture pixels that the exposed part touches, within what the canvas holds.
        const QRect wanted(QPoint(int(std::floor((inside.left() - o.x()) / s)), int(std::floor((inside.top() - o.y()) / s))),
                           QPoint(int(std::floor((inside.right() - o.x()) / s)),
                                  int(std::floor((inside.bottom() - o.y()) / s))));
        const QRect source = wanted & QRect(QPoint(0, 0), m_picture.size()) & m_picture.canvas().rect();
        if (source.isEmpty())
            return;
        painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
        painter.drawImage(QRectF(o.x() + source.x() * s, o.y() + source.y() * s, source.width() * s,
                                 source.height() * s),
                          m_picture.canvas(), source);
    }

    void wheelEvent(QWheelEvent *event) override
    {
        if (!(event->modifiers() & Qt::ControlModifier)) {
            event->ignore(); // the scroll area scrolls
            return;
        }
        // Touchpads send small steps: a zoom step per notch's worth.
        m_wheel += event->angleDelta().y();
        const int steps = m_wheel / QWheelEvent::DefaultDeltasPerStep;
        m_wheel -= steps * QWheelEvent::DefaultDeltasPerStep;
        if (steps)
            emit zoomSteps(steps);
        event->accept();
    }

private:
    const WholeScanPicture &m_picture;
    int m_zoom = WholeScanWindow::Fit;
    int m_wheel = 0;
};

namespace {

// The platform's keys for a standard action plus one of our own, each once: a key listed
// twice for one action counts as ambiguous and triggers nothing.
QList<QKeySequence> keysFor(QKeySequence::StandardKey standard, const QKeySequence &extra)
{
    QList<QKeySequence> keys = QKeySequence::keyBindings(standard);
    if (!keys.contains(extra))
        keys << extra;
    return keys;
}

} // namespace

WholeScanWindow::WholeScanWindow(const ScanDocument &doc, CommonDialog &dialog, OptionsFn options,
                                 const RunProgress *progress, QWidget *parent)
    : QMainWindow(parent), m_doc(doc), m_dialog(dialog), m_options(std::move(options)), m_progress(progress)
{
    setObjectName(QStringLiteral("wholeScanWindow"));
    setWindowTitle(tr("Whole scan \u2013 Trellum"));
    setAttribute(Qt::WA_DeleteOnClose, false); // kept, with its zoom, for the next opening

    buildCanvas();
    buildPictureMenu();
    buildZoomControls();
    buildStatusBar();
    followDocument();
    followRun();

    setZoom(Fit);
    resize(720, 560);
    fitIntoScreen();
    refresh();
}

void WholeScanWindow::fitIntoScreen()
{
    const QScreen *screen = this->screen();
    if (!screen)
        return;
    // The frame is known once the window has been shown; before, the frame of another window
    // of the program (the same desktop decorates both) or a title bar's worth is kept free.
    QMargins frame(0, 32, 0, 0);
    if (windowHandle() && windowHandle()->isVisible()) {
        frame = windowHandle()->frameMargins();
    } else {
        for (const QWindow *other : QGuiApplication::topLevelWindows())
            if (other != windowHandle() && other->isVisible() && other->type() == Qt::Window) {
                frame = other->frameMargins();
                break;
            }
    }
    const QRect available = screen->availableGeometry();
    const QSize room = available.size().shrunkBy(frame);
    if (width() > room.width() || height() > room.height())
        resize(size().boundedTo(room).expandedTo(minimumSize()));
    const QRect outer = geometry().marginsAdded(frame);
    if (!available.contains(outer)) {
        QPoint topLeft = outer.topLeft();
        topLeft.setX(std::clamp(topLeft.x(), available.left(), std::max(available.left(), available.right() - outer.width() + 1)));
        topLeft.setY(std::clamp(topLeft.y(), available.top(), std::max(available.top(), available.bottom() - outer.height() + 1)));
        move(topLeft);
    }
}

void WholeScanWindow::buildCanvas()
{
    m_scroll = new QScrollArea(this);
    m_scroll->setAccessibleName(tr("Whole scan"));
    m_scroll->setBackgroundRole(QPalette::Dark);
    m_scroll->setAlignment(Qt::AlignCenter);
    m_canvas = new WholeScanCanvas(m_picture, m_scroll);
    m_scroll->setWidget(m_canvas);
    m_scroll->setWidgetResizable(true);
    setCentralWidget(m_scroll);
    m_canvasDescription = new CalmDescription(m_canvas, [this] {
        const QString empty = m_canvas->emptyText();
        return empty.isEmpty() ? m_counts->text() : empty;
    });
    connect(m_canvas, &WholeScanCanvas::zoomSteps, this, [this](int steps) {
        for (; steps > 0; --steps)
            zoomIn();
        for (; steps < 0; ++steps)
            zoomOut();
    });
}

void WholeScanWindow::buildPictureMenu()
{
    menuBar()->setAccessibleName(tr("Whole scan menus"));
    QMenu *pictureMenu = menuBar()->addMenu(tr("&Picture"));
    pictureMenu->setAccessibleName(tr("Picture"));
    m_save = pictureMenu->addAction(tr("&Save picture as\u2026"), this, &WholeScanWindow::savePictureAs);
    m_save->setObjectName(QStringLiteral("savePictureAs"));
    m_save->setShortcut(QKeySequence::Save);
    pictureMenu->addSeparator();
    QAction *close = pictureMenu->addAction(tr("&Close"), this, &QWidget::close);
    // Ctrl+W as well, the key that opened it from the main window.
    close->setShortcuts(keysFor(QKeySequence::Close, QKeySequence(Qt::CTRL | Qt::Key_W)));
}

// The zoom menu, and the tool bar that carries Save and the zoom factors.
void WholeScanWindow::buildZoomControls()
{
    QMenu *zoomMenu = menuBar()->addMenu(tr("&Zoom"));
    zoomMenu->setAccessibleName(tr("Zoom"));
    QToolBar *bar = addToolBar(tr("Zoom"));
    bar->setObjectName(QStringLiteral("zoomBar"));
    bar->setMovable(false);
    bar->setAccessibleName(tr("Zoom"));
    if (auto *more = bar->findChild<QWidget *>(QStringLiteral("qt_toolbar_ext_button")))
        more->setAccessibleName(tr("More of the tool bar"));
    bar->addAction(m_save);
    bar->addSeparator();
    m_zoomGroup = new QActionGroup(this);
    const auto addZoom = [&](int factor, const QString &text, const QKeySequence &key) {
        QAction *action = zoomMenu->addAction(text);
        action->setCheckable(true);
        action->setData(factor);
        action->setShortcut(key);
        action->setObjectName(QStringLiteral("zoom%1").arg(factor));
        m_zoomGroup->addAction(action);
        bar->addAction(action);
        connect(action, &QAction::triggered, this, [this, factor] { setZoom(factor); });
    };
    addZoom(Fit, tr("&Fit to window"), QKeySequence(Qt::CTRL | Qt::Key_0));
    addZoom(1, tr("&1:1"), QKeySequence(Qt::CTRL | Qt::Key_1));
    addZoom(2, tr("&2\u00d7"), QKeySequence(Qt::CTRL | Qt::Key_2));
    addZoom(4, tr("&4\u00d7"), QKeySequence(Qt::CTRL | Qt::Key_4));
    addZoom(8, tr("&8\u00d7"), QKeySequence(Qt::CTRL | Qt::Key_8));
    zoomMenu->addSeparator();
    QAction *in = zoomMenu->addAction(tr("Zoom &in"), this, &WholeScanWindow::zoomIn);
    // Ctrl+= as well: on many keyboards "+" is a shifted "=".
    in->setShortcuts(keysFor(QKeySequence::ZoomIn, QKeySequence(Qt::CTRL | Qt::Key_Equal)));
    QAction *out = zoomMenu->addAction(tr("Zoom &out"), this, &WholeScanWindow::zoomOut);
    out->setShortcuts(keysFor(QKeySequence::ZoomOut, QKeySequence(Qt::CTRL | Qt::Key_Minus)));
}

void WholeScanWindow::followDocument()
{
    m_repaint.setSingleShot(true);
    m_repaint.setInterval(RepaintIntervalMs);
    connect(&m_repaint, &QTimer::timeout, this, &WholeScanWindow::refresh);
    connect(&m_doc, &ScanDocument::samplesAppended, this, &WholeScanWindow::documentChanged);
    connect(&m_doc, &ScanDocument::emptied, this, &WholeScanWindow::documentChanged);
    connect(&m_doc, &ScanDocument::replaced, this, &WholeScanWindow::documentChanged);
    // A loaded scan is not the run's: its time and rate no longer apply.
    connect(&m_doc, &ScanDocument::replaced, this, [this] {
        m_runShown = false;
        showRun();
    });
}

WholeScanWindow::~WholeScanWindow() = default;

double WholeScanWindow::scale() const
{
    return m_canvas->scale();
}

void WholeScanWindow::setZoom(int factor)
{
    if (factor != Fit && std::find(std::begin(Factors), std::end(Factors), factor) == std::end(Factors))
        return;
    // Keep the picture point in the middle of the view where it is.
    QScrollBar *h = m_scroll->horizontalScrollBar();
    QScrollBar *v = m_scroll->verticalScrollBar();
    const double before = scale();
    const QPointF middle((h->value() + m_scroll->viewport()->width() / 2.0 - m_canvas->origin().x()) / before,
                         (v->value() + m_scroll->viewport()->height() / 2.0 - m_canvas->origin().y()) / before);

    m_zoom = factor;
    m_canvas->setZoom(factor);
    for (QAction *action : m_zoomGroup->actions())
        action->setChecked(action->data().toInt() == factor);
    const bool fit = factor == Fit || m_picture.isEmpty();
    m_scroll->setWidgetResizable(fit);
    if (!fit)
        m_canvas->resize(m_picture.size() * factor);
    m_canvas->update();

    if (!fit) {
        h->setValue(int(middle.x() * factor - m_scroll->viewport()->width() / 2.0));
        v->setValue(int(middle.y() * factor - m_scroll->viewport()->height() / 2.0));
    }
}

void WholeScanWindow::zoomIn()
{
    // From Fit, the next whole factor above what Fit shows.
    const double now = scale();
    for (int f : Factors)
        if (f > now + 1e-9) {
            setZoom(f);
            return;
        }
    setZoom(Factors[std::size(Factors) - 1]);
}

void WholeScanWindow::zoomOut()
{
    if (m_zoom == Fit)
        return;
    int lower = Fit;
    for (int f : Factors)
        if (f < m_zoom)
            lower = f;
    setZoom(lower);
}

void WholeScanWindow::documentChanged()
{
    if (!m_repaint.isActive())
        m_repaint.start();
}

void WholeScanWindow::refresh()
{
    m_repaint.stop();
    const QSize before = m_picture.size();
    const QRect changed = m_picture.update(m_doc, m_options());
    if (m_picture.size() != before) {
        setZoom(m_zoom); // the canvas follows the picture's size
    } else if (!changed.isEmpty()) {
        m_canvas->update(m_canvas->toWidget(changed));
    }
    m_save->setEnabled(!m_picture.isEmpty());
    showOptions();
    showCounts();
    // An empty picture, or its first levels, is told at once; its growth at a calm pace.
    if (m_picture.isEmpty() || before.isEmpty())
        m_canvasDescription->now();
    else
        m_canvasDescription->changed();
}

void WholeScanWindow::showEvent(QShowEvent *event)
{
    if (!event->spontaneous()) {
        fitIntoScreen();
        // Once the real frame is known: a desktop's frame may be larger than guessed.
        QTimer::singleShot(0, this, &WholeScanWindow::fitIntoScreen);
    }
    refresh();
    QMainWindow::showEvent(event);
}

void WholeScanWindow::savePictureAs()
{
    static const StringArray names{1,
                                   {tr("PNG Pictures (*.PNG)"), tr("TIFF Pictures (*.TIF;*.TIFF)"),
                                    tr("PGM Pictures (*.PGM)"), tr("Bitmap Pictures (*.BMP)")}};
    static const StringArray types{1,
                                   {QStringLiteral("*.PNG"), QStringLiteral("*.TIF;*.TIFF"),
                                    QStringLiteral("*.PGM"), QStringLiteral("*.BMP")}};
    const QString path = askSavePath(m_dialog, this, names, types, QStringLiteral(".png"), tr("Save Picture As"));
    if (path.isEmpty())
        return;

    setCursor(Qt::WaitCursor);
    refresh(); // the picture as the document stands now
    const scanfiles::FileOutcome outcome = scanfiles::savePicture(m_picture.image(), path);
    unsetCursor();
    if (!outcome.ok) {
        showMessageBox({this, outcome.message, {}, {}, MsgButtons::Ok});
        return;
    }
    m_savedNote->setFullText(tr("Picture saved to %1").arg(QDir::toNativeSeparators(path)));
    m_savedNote->show();
    m_savedNoteTimer.start(5000);
}

#include "WholeScanWindow.moc"
