#include "PictureView.h"

#include "picture/PictureArea.h"

#include <QMouseEvent>
#include <QPainter>

PictureView::PictureView(PictureArea &area, QWidget *parent) : QWidget(parent), m_area(area)
{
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

void PictureView::repaintChanged()
{
    const QRect dirty = m_area.takeDirty();
    if (!dirty.isEmpty())
        update(dirty);
}

void PictureView::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    const QImage &image = m_area.image();
    const QRect exposed = event->rect();
    const QRect shown = exposed & image.rect();
    if (!shown.isEmpty())
        painter.drawImage(shown.topLeft(), image, shown);
    // At screen resolutions above 96 dpi the view is larger than the kept image.
    const QRegion beyond = QRegion(exposed) - QRegion(image.rect());
    for (const QRect &r : beyond)
        painter.fillRect(r, Qt::white);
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
