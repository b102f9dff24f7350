#include "PictureView.h"

#include "Accessibility.h"
#include "picture/PictureArea.h"

#include <QMouseEvent>
#include <QPainter>

PictureView::PictureView(PictureArea &area, QWidget *parent) : QWidget(parent), m_area(area)
{
    installAccessibleRoles();
    setAccessibleName(tr("Scan picture"));
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_OpaquePaintEvent);
    m_repaint.setSingleShot(true);
    m_repaint.setInterval(RepaintIntervalMs);
    connect(&m_repaint, &QTimer::timeout, this, &PictureView::repaintChanged);
    connect(&m_area, &PictureArea::changed, this, [this] {
        if (!m_repaint.isActive())
            m_repaint.start();
    });
}

void PictureView::setDescription(std::function<QString()> describe)
{
    delete m_description;
    m_description = new CalmDescription(this, std::move(describe));
    m_description->now();
}

void PictureView::repaintChanged()
{
    if (m_description)
        m_description->changed();
    const QRect dirty = m_area.takeDirty(); // in the image's pixels, which are device pixels
    const qreal ratio = m_area.image().devicePixelRatio();
    if (!dirty.isEmpty())
        update(QRectF(dirty.x() / ratio, dirty.y() / ratio, dirty.width() / ratio, dirty.height() / ratio)
                   .toAlignedRect());
}

void PictureView::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    const QImage &image = m_area.image();
    const qreal ratio = image.devicePixelRatio();
    const QRectF covered(QPointF(0, 0), QSizeF(image.size()) / ratio);
    const QRect exposed = event->rect();
    const QRectF shown = QRectF(exposed) & covered;
    // One image pixel on one device pixel: the source is the shown part in device pixels.
    if (!shown.isEmpty())
        painter.drawImage(shown, image, QRectF(shown.topLeft() * ratio, shown.size() * ratio));
    // Should the view be larger than the kept image, the rest is the area's white.
    const QRegion beyond = QRegion(exposed) - QRegion(covered.toRect());
    for (const QRect &r : beyond)
        painter.fillRect(r, Qt::white);
    // The area has no border of its own and fills the window's width: the frame lies over
    // the picture's edges, only while the focus is here.
    if (hasFocus()) {
        const QColor frame = palette().color(QPalette::Active, QPalette::Highlight);
        const int w = FocusFrameWidth;
        painter.fillRect(0, 0, width(), w, frame);
        painter.fillRect(0, height() - w, width(), w, frame);
        painter.fillRect(0, w, w, height() - 2 * w, frame);
        painter.fillRect(width() - w, w, w, height() - 2 * w, frame);
    }
}

void PictureView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        m_pressed = true;
    QWidget::mousePressEvent(event);
}

void PictureView::mouseReleaseEvent(QMouseEvent *event)
{
    const bool click = m_pressed && event->button() == Qt::LeftButton
                       && rect().contains(event->position().toPoint());
    if (event->button() == Qt::LeftButton)
        m_pressed = false;
    if (click)
        emit clicked();
    QWidget::mouseReleaseEvent(event);
}
