#pragma once
// The picture area's kept image: what the screen shows and what the export writes.
// 4212 x 3012 twips at 15 twips a pixel: 281 x 201 pixels, white when cleared. On a screen
// of more pixels (a higher resolution, a scale factor) the image is the area's size in
// device pixels, one level a device pixel.

#include <QImage>
#include <QObject>
#include <QRect>
#include <cstdint>

class ScanDocument;

class PictureArea : public QObject {
    Q_OBJECT
public:
    // The size at 96 dpi and a scale of 1, which the image has until resize().
    static constexpr int Width = 281;
    static constexpr int Height = 201;

    explicit PictureArea(QObject *parent = nullptr);

    // Paint from this reference; a copy that is kept alive makes the next pixel copy the image.
    const QImage &image() const { return m_image; }
    // Fills the whole image with white; the cursor is the caller's affair.
    void clear();
    bool contains(int column, int row) const
    {
        return column >= 0 && column < m_width && row >= 0 && row < m_height;
    }
    // The area's size in device pixels, and the screen's device pixels per logical pixel
    // (kept in the image, so that a painter maps one image pixel onto one device pixel).
    // Clears the image when the size changes.
    void resize(QSize devicePixels, qreal devicePixelRatio);
    // Sets one pixel to the gray; a pixel outside the area is not drawn.
    void setPixel(int column, int row, std::int16_t gray);

    // Live plotting: from now on every sample appended to doc is drawn the moment it is
    // announced, a level as one pixel in the fixed gray scale at the document's cursor, a row
    // end as a move to the next row; a reading of a row read back at its own column. The cursor is the one a redraw moves, so after a redraw
    // during a scan the scan goes on from where the redraw left it. An emptied document (a
    // scan starts) clears the picture.
    void followLive(ScanDocument &doc);
    // The same for positions first .. first + count - 1 of doc's samples.
    void plotAppended(ScanDocument &doc, qsizetype first, qsizetype count);
    // Readings first .. first + count - 1 of doc's open row read back, each at its true column
    // of the cursor's row; the cursor stays (the row enters the document, and is plotted
    // again from its left, at its row end).
    void plotRowBack(const ScanDocument &doc, qsizetype first, qsizetype count);

signals:
    // A rectangle of the image changed. Emitted at most once per pending repaint
    // (takeDirty() collects the union), so that plotting stays cheap.
    void changed();

public:
    // The union of the rectangles changed since the last call; empties it.
    QRect takeDirty();

private:
    void markDirty(int left, int top, int right, int bottom);

    QImage m_image;
    int m_width = Width; // the image's, kept here for the per-pixel test
    int m_height = Height;
    QRect m_dirty;
    bool m_signalled = false;
};

// PlotPixel: the pixel at the document's cursor gets the gray for grayValue, then the
// cursor moves one column right.
void plotPixel(ScanDocument &doc, PictureArea &picture, double grayValue);
