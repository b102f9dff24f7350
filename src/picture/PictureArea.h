#pragma once
// The picture area's kept image: what the screen shows and what the export writes.
// 4212 x 3012 twips at 15 twips a pixel: 281 x 201 pixels, white when cleared.

#include <QImage>
#include <QObject>
#include <QRect>
#include <cstdint>

class PictureArea : public QObject {
    Q_OBJECT
public:
    static constexpr int Width = 281;
    static constexpr int Height = 201;

    explicit PictureArea(QObject *parent = nullptr);

    // Paint from this reference; a copy that is kept alive makes the next pixel copy the image.
    const QImage &image() const { return m_image; }
    // Fills the whole image with white; the cursor is the caller's affair.
    void clear();
    static constexpr bool contains(int column, int row)
    {
        return column >= 0 && column < Width && row >= 0 && row < Height;
    }
    // Sets one pixel to the gray; a pixel outside the area is not drawn.
    void setPixel(int column, int row, std::int16_t gray);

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
    QRect m_dirty;
    bool m_signalled = false;
};

struct ScanDocument;

// PlotPixel: the pixel at the document's cursor gets the gray for grayValue, then the
// cursor moves one column right.
void plotPixel(ScanDocument &doc, PictureArea &picture, double grayValue);
