#include "picture/WholeScan.h"

#include "picture/ScanDocument.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int Limit = ScanDocument::CursorLimit + 1; // columns and rows the cursor can reach
constexpr uchar White = 255;

// Grows in large steps, so that a scan that adds a row at a time copies its canvas only
// a few times.
int grown(int have, int need)
{
    int size = std::max(have, 256);
    while (size < need)
        size *= 2;
    return std::min(size, Limit);
}

} // namespace

void WholeScanPicture::startOver(const ScanDocument &doc, const replay::Options &options)
{
    // Only what was drawn needs whitening; the rest of the canvas is white already.
    for (int y = 0; y < std::min(m_height, m_canvas.height()); ++y)
        std::memset(m_bits + y * m_stride, White, std::size_t(std::min(m_width, m_canvas.width())));
    m_options = options;
    m_generation = doc.generation();
    m_minLevel = doc.minLevel();
    m_maxLevel = doc.maxLevel();
    m_minRowWidth = doc.minRowWidth();
    m_next = 0;
    m_started = true;
    m_column = m_row = 0;
    m_rowsEnded = 0;
    m_rowStart = 0;
    m_width = m_height = 0;
}

bool WholeScanPicture::reserve(int column, int row)
{
    if (column < m_canvas.width() && row < m_canvas.height())
        return true;
    if (m_tooLarge)
        return false;
    QImage larger(grown(m_canvas.width(), column + 1), grown(m_canvas.height(), row + 1),
                  QImage::Format_Grayscale8);
    if (larger.isNull()) {
        m_tooLarge = true;
        return false;
    }
    larger.fill(White);
    const qsizetype stride = larger.bytesPerLine();
    uchar *bits = larger.bits();
    for (int y = 0; y < m_canvas.height(); ++y)
        std::memcpy(bits + y * stride, m_bits + y * m_stride, std::size_t(m_canvas.width()));
    m_canvas = std::move(larger);
    m_capacity = m_canvas.size();
    m_bits = bits;
    m_stride = stride;
    return true;
}

QRect WholeScanPicture::update(const ScanDocument &doc, const replay::Options &options)
{
    const QSize before = size();
    const bool over = !m_started || doc.generation() != m_generation || doc.samples().size() < m_next
                      || options != m_options
                      || (options.adjust && (doc.minLevel() != m_minLevel || doc.maxLevel() != m_maxLevel))
                      || (options.cut && doc.minRowWidth() != m_minRowWidth);
    // Detach once here, not per pixel: bits() on a shared image copies it.
    m_bits = m_canvas.isNull() ? nullptr : m_canvas.bits();
    // A preview the document no longer has open (its row entered the document, or another
    // began) goes before the replay draws over its row.
    QRect previewChanged;
    if (over || !doc.rowBackOpen() || doc.rowBackSerial() != m_previewSerial)
        previewChanged = whitenPreview();
    if (over)
        startOver(doc, options);

    // Integral levels 0..255 (the RCX gives 0..99) are looked up; the table holds what the
    // shared rule gives for them with the statistics as they stand for this pass.
    std::uint8_t table[256];
    for (int level = 0; level < 256; ++level)
        table[level] = gray::channel(gray::toGray(replay::grayValue(level, m_options, doc)));
    const auto channelOf = [&](double level) {
        if (level >= 0 && level < 256 && level == double(int(level)))
            return table[int(level)];
        return gray::channel(gray::toGray(replay::grayValue(level, m_options, doc)));
    };

    const int top = m_row;
    const int startColumn = m_column;
    bool drew = false, rowEnded = false;
    std::size_t position = m_next;
    const auto end = doc.samples().cend();
    for (auto it = doc.samples().cbegin() + std::ptrdiff_t(m_next); it != end; ++it, ++position) {
        replay::step(
            *it, m_column, m_options, doc,
            [&](double level) {
                if ((m_column < m_capacity.width() && m_row < m_capacity.height()) || reserve(m_column, m_row)) {
                    m_bits[m_row * m_stride + m_column] = channelOf(level);
                    drew = true;
                }
                if (m_column < ScanDocument::CursorLimit)
                    ++m_column;
                else
                    m_width = Limit; // the last column is drawn over and over
            },
            [&] {
                m_width = std::max(m_width, int(m_column));
                ++m_rowsEnded;
                m_rowStart = position + 1;
                if (m_row < ScanDocument::CursorLimit)
                    ++m_row;
                m_column = 0;
                rowEnded = true;
            });
    }
    m_next = position;
    m_width = std::max(m_width, int(m_column));
    previewChanged |= drawPreview(doc);
    m_height = size().width() ? std::min(rows(), Limit) : 0;

    if (over)
        return QRect(QPoint(0, 0), size().expandedTo(before));
    // Rows and columns that joined the picture without a drawn pixel are white, as before.
    if (!drew)
        return previewChanged;
    return QRect(QPoint(rowEnded ? 0 : startColumn, top), QPoint(m_width - 1, m_row)) | previewChanged;
}

QRect WholeScanPicture::whitenPreview()
{
    QRect whitened;
    if (m_previewRight >= m_previewLeft && m_previewRow < m_canvas.height()) {
        const int right = std::min(m_previewRight, m_canvas.width() - 1);
        std::memset(m_bits + m_previewRow * m_stride + m_previewLeft, White, std::size_t(right - m_previewLeft + 1));
        whitened = QRect(QPoint(m_previewLeft, m_previewRow), QPoint(right, m_previewRow));
    }
    m_previewSerial = 0;
    m_previewReadings = 0;
    m_previewLeft = 0;
    m_previewRight = -1;
    return whitened;
}

QRect WholeScanPicture::drawPreview(const ScanDocument &doc)
{
    if (!doc.rowBackOpen())
        return {};
    if (doc.rowBackSerial() != m_previewSerial || m_previewReadings == 0) {
        m_previewSerial = doc.rowBackSerial();
        m_previewRow = m_row;
    }
    int left = -1, right = -1;
    replay::rowBack(doc, m_options, m_previewReadings, [&](int column, double level) {
        if (!reserve(column, m_previewRow))
            return;
        m_bits[m_previewRow * m_stride + column] =
            gray::channel(gray::toGray(replay::grayValue(level, m_options, doc)));
        left = left < 0 ? column : std::min(left, column);
        right = std::max(right, column);
    });
    m_previewReadings = doc.rowBackReadings().size();
    if (right < 0)
        return {};
    if (m_previewRight < m_previewLeft) {
        m_previewLeft = left;
        m_previewRight = right;
    } else {
        m_previewLeft = std::min(m_previewLeft, left);
        m_previewRight = std::max(m_previewRight, right);
    }
    return QRect(QPoint(left, m_previewRow), QPoint(right, m_previewRow));
}

QImage WholeScanPicture::image() const
{
    if (isEmpty() || m_canvas.isNull())
        return {};
    QImage out(size(), QImage::Format_Grayscale8);
    if (out.isNull())
        return {};
    out.fill(White);
    const int width = std::min(size().width(), m_canvas.width());
    for (int y = 0; y < std::min(m_height, m_canvas.height()); ++y)
        std::memcpy(out.scanLine(y), m_canvas.constScanLine(y), std::size_t(width));
    return out;
}

QImage wholeScanImage(const ScanDocument &doc, const replay::Options &options)
{
    WholeScanPicture picture;
    picture.update(doc, options);
    return picture.image();
}
