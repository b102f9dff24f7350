#pragma once
// The whole scan as one picture at its own size: the redraw's replay, with the same rule
// (Replay.h), onto a canvas without bounds. One level a pixel, 8-bit gray, white where
// nothing is drawn; as wide as the widest drawn row and as tall as the document's rows,
// an unfinished last row included. The picture area shows only its top-left corner.

#include "picture/Replay.h"

#include <QImage>
#include <QRect>
#include <QSize>
#include <algorithm>
#include <cstddef>
#include <cstdint>

class ScanDocument;

class WholeScanPicture {
public:
    // Brings the picture up to the document as it stands. Samples appended since the last
    // call are replayed from where that one stopped, so following a scan costs each sample
    // once. It starts over when the list was emptied or replaced, when the options differ,
    // or when a statistic the options read has changed (the extremes under Adjust, the
    // narrowest row under Cut): the picture is always what a redraw would draw now.
    // Returns the part of the picture that changed, in picture pixels.
    QRect update(const ScanDocument &doc, const replay::Options &options);

    // The drawn extent; empty while nothing is drawn (an empty document, or every level
    // left out by the options).
    QSize size() const { return {std::max(m_width, m_previewRight + 1), m_height}; }
    bool isEmpty() const { return size().isEmpty(); }
    // True when the canvas could not be allocated: the picture stops growing there.
    bool tooLarge() const { return m_tooLarge; }
    // Paint from this reference: it may be larger than size(), white beyond it.
    const QImage &canvas() const { return m_canvas; }
    // The picture at its own size, Format_Grayscale8; a null image when it is empty.
    QImage image() const;

    const replay::Options &options() const { return m_options; }
    // Rows so far: the row ends passed, plus an unfinished row that has levels or readings of
    // a row read back.
    int rows() const { return m_rowsEnded + (m_next > m_rowStart || m_previewReadings > 0 ? 1 : 0); }
    std::size_t levels() const { return m_next - std::size_t(m_rowsEnded) + m_previewReadings; }

private:
    void startOver(const ScanDocument &doc, const replay::Options &options);
    // The open row read back, drawn at its true columns until it enters the document.
    QRect whitenPreview();
    QRect drawPreview(const ScanDocument &doc);
    bool reserve(int column, int row);

    QImage m_canvas;
    uchar *m_bits = nullptr; // the canvas's pixels, detached once per update
    qsizetype m_stride = 0;
    QSize m_capacity{0, 0}; // the canvas's size, read for every pixel
    bool m_tooLarge = false;

    replay::Options m_options;
    std::uint64_t m_generation = 0;
    std::int16_t m_minLevel = 0, m_maxLevel = 0, m_minRowWidth = 0;
    std::size_t m_next = 0; // position of the next sample to replay
    bool m_started = false;

    // The replay's own cursor, with the document cursor's saturating rule.
    std::int16_t m_column = 0, m_row = 0;
    int m_rowsEnded = 0;
    std::size_t m_rowStart = 0; // position of the unfinished row's first sample
    int m_width = 0, m_height = 0;

    std::uint64_t m_previewSerial = 0;
    std::size_t m_previewReadings = 0; // of the open row read back, replayed
    int m_previewRow = 0;
    int m_previewLeft = 0, m_previewRight = -1; // the columns drawn; none while right < left
};

// The whole scan of a document in one go.
QImage wholeScanImage(const ScanDocument &doc, const replay::Options &options);
