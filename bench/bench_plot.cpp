// Plotting levels into the shown window, as a scan does, beside writing the same pixels
// straight into a QImage. Prints nanoseconds per level; asserts nothing.
//
//   bench_plot [levels]     (default 1000000; runs on the offscreen platform unless told otherwise)

#include "app/PictureView.h"
#include "app/MainWindow.h"
#include "link/RcxLink.h"
#include "picture/GrayScale.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr int Rounds = 5; // the best of them is printed: the others met a busy machine

// Gray values as the fixed scale gives them for levels 20..99, some of them halves.
std::vector<double> grayValues(int n)
{
    std::vector<double> values(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        values[static_cast<std::size_t>(i)] = (((i * 7) % 80) / 80.0) * 255.0;
    return values;
}

// Counts paint events reaching a widget.
struct PaintCounter : QObject {
    long paints = 0;
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

template <typename Fn> double bestNsPerLevel(int levels, Fn &&run)
{
    double best = 1e300;
    for (int r = 0; r < Rounds; ++r) {
        QElapsedTimer clock;
        clock.start();
        run();
        best = std::min(best, double(clock.nsecsElapsed()) / levels);
    }
    return best;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int levels = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000000;
    const std::vector<double> values = grayValues(levels);
    constexpr int W = PictureArea::Width;
    constexpr int H = PictureArea::Height;

    // The same pixels, the same rounding, written straight into an image of the same format.
    QImage image(W, H, QImage::Format_RGB32);
    const double straight = bestNsPerLevel(levels, [&] {
        int column = 0, row = 0;
        for (double v : values) {
            const std::uint8_t c = gray::channel(gray::toGray(v));
            reinterpret_cast<QRgb *>(image.scanLine(row))[column] = qRgb(c, c, c);
            if (++column == W) {
                column = 0;
                if (++row == H)
                    row = 0;
            }
        }
    });

    MainWindow window;
    window.show();
    QCoreApplication::processEvents();
    PaintCounter counter;
    window.findChild<PictureView *>(QStringLiteral("Picture1"))->installEventFilter(&counter);
    ScanDocument &doc = window.document();

    // Plotting with no yield until the end, with a yield every 100 levels (about as often as
    // a scan yields per chunk), and with a yield after every level (as the redraw does).
    auto plotAll = [&](int yieldEvery) {
        doc.resetCursor();
        int i = 0;
        for (double v : values) {
            plotPixel(doc, window.picture(), v);
            if (doc.column() == W) {
                doc.nextRow();
                if (doc.row() == H)
                    doc.resetCursor();
            }
            if (yieldEvery && ++i % yieldEvery == 0)
                window.yieldEvents();
        }
        window.yieldEvents();
    };

    QElapsedTimer wall;
    wall.start();
    counter.paints = 0;
    const double plain = bestNsPerLevel(levels, [&] { plotAll(0); });
    const long plainPaints = counter.paints;
    const qint64 plainMs = wall.elapsed();

    wall.restart();
    counter.paints = 0;
    const double chunked = bestNsPerLevel(levels, [&] { plotAll(100); });
    const long chunkedPaints = counter.paints;
    const qint64 chunkedMs = wall.elapsed();

    wall.restart();
    counter.paints = 0;
    const double everyLevel = bestNsPerLevel(levels, [&] { plotAll(1); });
    const long everyPaints = counter.paints;
    const qint64 everyMs = wall.elapsed();

    // The scan's own path: levels appended to the document in batches of 100 (about what one
    // uploaded chunk gives), with a row end every picture width; the picture area, listening,
    // plots each batch as it is announced.
    const double appended = bestNsPerLevel(levels, [&] {
        doc.replace(0, 0, 0, {});
        doc.startScan();
        int column = 0;
        for (int i = 0; i < levels;) {
            {
                const ScanDocument::AppendBatch batch(doc);
                for (const int end = std::min(levels, i + 100); i < end; ++i) {
                    doc.appendLevel(20 + (i * 7) % 80, ScanDocument::Level::First);
                    if (++column == W) {
                        column = 0;
                        doc.endRow(ScanDocument::RowWidth::Measured);
                    }
                }
            }
            if (doc.row() >= H) // keep every pixel inside the picture, as above
                doc.resetCursor();
        }
        window.yieldEvents();
    });
    doc.replace(0, 0, 0, {});

    const int yields = std::max(1, levels / 10);
    const double idleYield = bestNsPerLevel(yields, [&] {
        for (int i = 0; i < yields; ++i)
            window.yieldEvents();
    });

    std::printf("levels per round                          %d (best of %d rounds)\n", levels, Rounds);
    std::printf("straight QImage write                     %7.2f ns/level\n", straight);
    std::printf("plotPixel, window shown, yield at the end %7.2f ns/level  (%.2fx straight; %ld paints in %lld ms)\n",
                plain, plain / straight, plainPaints, static_cast<long long>(plainMs));
    std::printf("plotPixel, window shown, yield per 100    %7.2f ns/level  (%.2fx straight; %ld paints in %lld ms)\n",
                chunked, chunked / straight, chunkedPaints, static_cast<long long>(chunkedMs));
    std::printf("plotPixel, window shown, yield per level  %7.2f ns/level  (%.2fx straight; %ld paints in %lld ms)\n",
                everyLevel, everyLevel / straight, everyPaints, static_cast<long long>(everyMs));
    std::printf("appended to the document, plotted live   %7.2f ns/level  (%.2fx straight; statistics, sample, announcement per 100)\n",
                appended, appended / straight);
    std::printf("one yield, nothing pending                %7.2f ns\n", idleYield);
    std::printf("repaint interval                          %d ms\n", PictureView::RepaintIntervalMs);
    return 0;
}
