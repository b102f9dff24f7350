/*
 * Keeps the picture as an RGB32 image, paints gray pixels into it and records the union of changed
 * rectangles so the view repaints only that. Live plotting hooks a ScanDocument's signals:
 * appended levels are drawn at the document's cursor by plotPixel, which then advances the cursor,
 * and row-end markers move it to the next row. Row-back readings are painted at their own columns
 * of the cursor's row and leave the cursor alone. changed() fires once, and fires again only after
 * takeDirty() has collected the union.
 */
#include "picture/PictureArea.h"

#include "picture/GrayScale.h"
#include "picture/ScanDocument.h"

#include <algorithm>

PictureArea::PictureArea(QObject *parent)
    : QObject(parent), m_image(Width, Height, QImage::Format_RGB32)
{
    m_image.fill(Qt::white);
}

void PictureArea::resize(QSize devicePixels, qreal devicePixelRatio)
{
    // An empty size keeps the old image, so the area never becomes zero-sized.
    if (devicePixels.isEmpty())
        return;
    if (devicePixels != m_image.size()) {
        m_image = QImage(devicePixels, QImage::Format_RGB32);
        m_width = devicePixels.width();
        m_height = devicePixels.height();
        // The old dirty rectangle is dropped before clear(), so the union becomes exactly the new
        // image and holds no coordinates from the old size.
        m_dirty = QRect();
        clear();
    }
    m_image.setDevicePixelRatio(devicePixelRatio);
}

void PictureArea::clear()
{
    m_image.fill(Qt::white);
    // Right and bottom are inclusive, so width - 1 and height - 1 cover the whole image.
    markDirty(0, 0, m_width - 1, m_height - 1);
}

void PictureArea::setPixel(int column, int row, std::int16_t gray)
{
    if (!contains(column, row))
        return;
    const int v = gray::channel(gray);
    // Format_RGB32 stores each pixel as one QRgb. contains() above keeps row and column inside the
    // scan line.
    reinterpret_cast<QRgb *>(m_image.scanLine(row))[column] = qRgb(v, v, v);
    markDirty(column, row, column, row);
}

void PictureArea::markDirty(int left, int top, int right, int bottom)
{
    // A null rectangle means nothing is pending, so the first change sets it directly instead of
    // growing it.
    if (m_dirty.isNull()) {
        m_dirty.setCoords(left, top, right, bottom);
    } else {
        if (left < m_dirty.left())
            m_dirty.setLeft(left);
        if (top < m_dirty.top())
            m_dirty.setTop(top);
        if (right > m_dirty.right())
            m_dirty.setRight(right);
        if (bottom > m_dirty.bottom())
            m_dirty.setBottom(bottom);
    }
    // One signal per pending repaint: the view's coalescing timer needs no more, and a
    // signal per pixel would cost more than the plotting itself.
    if (!m_signalled) {
        m_signalled = true;
        emit changed();
    }
}

QRect PictureArea::takeDirty()
{
    const QRect dirty = m_dirty;
    m_dirty = QRect();
    // Rearms changed() for the next change.
    m_signalled = false;
    return dirty;
}

void PictureArea::followLive(ScanDocument &doc)
{
    connect(&doc, &ScanDocument::samplesAppended, this,
            [this, &doc](qsizetype first, qsizetype count) { plotAppended(doc, first, count); });
    connect(&doc, &ScanDocument::rowBackAppended, this,
            [this, &doc](qsizetype first, qsizetype count) { plotRowBack(doc, first, count); });
    connect(&doc, &ScanDocument::emptied, this, &PictureArea::clear);
}

void PictureArea::plotRowBack(const ScanDocument &doc, qsizetype first, qsizetype count)
{
    const std::vector<double> &readings = doc.rowBackReadings();
    // The clamp keeps k inside the readings even when the announced range runs past them.
    const auto to = std::min<std::size_t>(readings.size(), std::size_t(first + count));
    for (std::size_t k = std::size_t(first); k < to; ++k)
        setPixel(rowback::columnOf(doc.rowBackColumn(), k), doc.row(), gray::toGray(gray::fixedValue(readings[k])));
}

void PictureArea::plotAppended(ScanDocument &doc, qsizetype first, qsizetype count)
{
    const std::deque<double> &samples = doc.samples();
    // Both ends are clamped to the deque's size, so a range announced past the end draws only what
    // exists.
    const auto from = std::min<std::size_t>(samples.size(), std::size_t(first));
    const auto to = std::min<std::size_t>(samples.size(), std::size_t(first + count));
    // Iterators, not indexes: a deque's operator[] costs a division per sample.
    for (auto it = samples.begin() + qsizetype(from), end = samples.begin() + qsizetype(to); it != end; ++it) {
        const double s = *it;
        if (s == ScanDocument::RowEnd)
            doc.nextRow();
        else
            plotPixel(doc, *this, gray::fixedValue(s));
    }
}

void plotPixel(ScanDocument &doc, PictureArea &picture, double grayValue)
{
    // The cursor advances even off the area, so the columns of later pixels stay right.
    if (picture.contains(doc.column(), doc.row()))
        picture.setPixel(doc.column(), doc.row(), gray::toGray(grayValue));
    doc.advanceColumn();
}
