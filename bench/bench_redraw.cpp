// Redraw of a 1,000,000-sample document: with a yield to the event loop after every
// element, as the window runs it, against the same plotting without yields. Then the
// whole-scan picture of 1,000 rows of 1,000 levels against the redraw loop on the same
// samples, drawn in one go and followed as a scan delivers it.
// Prints figures; asserts nothing.

#include "BenchSamples.h"
#include "app/EventYield.h"
#include "picture/PictureArea.h"
#include "picture/Redraw.h"
#include "picture/ScanDocument.h"
#include "picture/WholeScan.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTimer>

#include <cstdio>
#include <functional>

namespace {

class BenchHost : public RedrawHost {
public:
    std::function<void()> yield;
    int adjust = 1, cut = 1, ignore = 1;
    void setStatus(const QString &text) override { m_status = text; }
    QString status() const override { return m_status; }
    void setHourglass(bool) override {}
    void yieldEvents() override { yield(); }
    replay::Options displayOptions() const override { return replay::Options::fromValues(adjust, cut, ignore); }

private:
    QString m_status;
};

void makeDocument(ScanDocument &doc, int count)
{
    doc.replace(5, 95, 250, bench::randomSamples(count, 1));
}

std::deque<double> squareSamples(int rows, int levels)
{
    std::deque<double> samples;
    unsigned seed = 7;
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < levels; ++x) {
            seed = seed * 1103515245 + 12345;
            samples.push_back(double((seed >> 16) % 100));
        }
        samples.push_back(ScanDocument::RowEnd);
    }
    return samples;
}

template <class F>
double bestOf(int rounds, F &&run)
{
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        QElapsedTimer t;
        t.start();
        run();
        best = std::min(best, t.nsecsElapsed() / 1e6);
    }
    return best;
}

double timeRedraw(ScanDocument &doc, PictureArea &picture, BenchHost &host, int rounds)
{
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        QElapsedTimer t;
        t.start();
        redraw(doc, picture, host);
        best = std::min(best, t.nsecsElapsed() / 1e6);
    }
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);

    constexpr int Samples = 1'000'000;
    ScanDocument doc;
    makeDocument(doc, Samples);
    PictureArea picture;
    // As the window's view: a repaint at most every 30 ms, collecting the dirty rectangle.
    QTimer repaint;
    repaint.setSingleShot(true);
    repaint.setInterval(30);
    int repaints = 0;
    QObject::connect(&picture, &PictureArea::changed, &repaint, [&] {
        if (!repaint.isActive())
            repaint.start();
    });
    QObject::connect(&repaint, &QTimer::timeout, [&] {
        picture.takeDirty();
        ++repaints;
    });

    BenchHost host;
    const struct { const char *name; int adjust, cut, ignore; } options[] = {
        {"all options on", 1, 1, 1},
        {"all options off", 0, 0, 0},
    };
    std::printf("redraw of %d samples (rows of 280 levels), best of 3\n", Samples);
    for (const auto &o : options) {
        host.adjust = o.adjust;
        host.cut = o.cut;
        host.ignore = o.ignore;
        host.yield = [] {};
        const double plain = timeRedraw(doc, picture, host, 3);
        host.yield = [] { QCoreApplication::processEvents(); };
        const double processing = timeRedraw(doc, picture, host, 3);
        EventYield cheap;
        host.yield = [&] {
            cheap.yield();
        };
        const double yielding = timeRedraw(doc, picture, host, 3);
        std::printf("  %s:\n"
                    "    without yields                   %8.1f ms\n"
                    "    processEvents after every element %8.1f ms  ratio %6.2f  %5.0f ns a yield\n"
                    "    EventYield after every element    %8.1f ms  ratio %6.2f  %5.1f ns a yield"
                    "  (target ratio <= 1.5)\n",
                    o.name, plain, processing, processing / plain, (processing - plain) * 1e6 / Samples,
                    yielding, yielding / plain, (yielding - plain) * 1e6 / Samples);
    }
    std::printf("  repaints served by the 30 ms timer: %d\n", repaints);

    // The whole scan: 1,000 x 1,000 levels; the redraw loop is timed without yields, as its
    // own cost, on the same samples (it keeps only the area's corner, but walks them all).
    const std::deque<double> squareLevels = squareSamples(1000, 1000);
    ScanDocument square;
    square.replace(5, 95, 990, std::deque<double>(squareLevels));
    std::printf("whole-scan picture of 1,000 rows x 1,000 levels, best of 3\n");
    for (const auto &o : options) {
        host.adjust = o.adjust;
        host.cut = o.cut;
        host.ignore = o.ignore;
        host.yield = [] {};
        const replay::Options chosen = replay::Options::fromValues(o.adjust, o.cut, o.ignore);
        const double loop = timeRedraw(square, picture, host, 3);
        std::size_t pixels = 0;
        const double whole = bestOf(3, [&] {
            WholeScanPicture fresh;
            fresh.update(square, chosen);
            pixels = std::size_t(fresh.size().width()) * std::size_t(fresh.size().height());
        });
        // As a scan delivers it: levels appended with their statistics, 3 rows a batch, the
        // picture brought up to date after each (the view does so at most every 30 ms).
        const auto feed = [&](bool follow) {
            ScanDocument growing;
            growing.startScan();
            WholeScanPicture live;
            std::size_t inBatch = 0;
            for (double sample : squareLevels) {
                if (sample == ScanDocument::RowEnd)
                    growing.endRow(ScanDocument::RowWidth::Measured);
                else
                    growing.appendLevel(int(sample), ScanDocument::Level::First);
                if (follow && sample == ScanDocument::RowEnd && ++inBatch == 3) {
                    inBatch = 0;
                    live.update(growing, chosen);
                }
            }
            if (follow)
                live.update(growing, chosen);
        };
        const double appending = bestOf(3, [&] { feed(false); });
        const double followed = bestOf(3, [&] { feed(true); }) - appending;
        std::printf("  %s:\n"
                    "    redraw loop, no yields           %8.1f ms\n"
                    "    whole-scan picture in one go     %8.1f ms  ratio %6.2f  (target ratio <= 1.5)  %zu pixels\n"
                    "    followed batch by batch          %8.1f ms  ratio %6.2f  (beyond the appending itself)\n",
                    o.name, loop, whole, whole / loop, pixels, followed, followed / loop);
    }
    return 0;
}
