#include "picture/Redraw.h"

#include "picture/PictureArea.h"
#include "picture/ScanDocument.h"

void redraw(ScanDocument &doc, PictureArea &picture, RedrawHost &host)
{
    doc.resetCursor();
    host.setHourglass(true);
    const bool adjust = host.displayOptions().adjust; // read once: it picks the scale for the whole redraw
    host.setStatus(QStringLiteral("Redrawing picture..."));
    picture.clear();
    const auto generation = doc.generation();
    host.yieldEvents();

    const std::size_t count = doc.samples().size();
    bool abandoned = false;
    for (std::size_t i = 0; i < count; ++i) {
        if (doc.generation() != generation || i >= doc.samples().size()) {
            abandoned = true;
            break;
        }
        // Cut and Ignore are read anew for every level: ticking one mid-redraw changes the rest.
        replay::Options options = host.displayOptions();
        options.adjust = adjust;
        replay::step(doc.samples()[i], doc.column(), options, doc,
                     [&](double level) { plotPixel(doc, picture, replay::grayValue(level, options, doc)); },
                     [&] { doc.nextRow(); });
        host.yieldEvents();
    }
    // A walk stopped after the last element's yield needs the same check.
    if (!abandoned && doc.generation() != generation)
        abandoned = true;

    if (!abandoned && doc.rowBackOpen()) {
        replay::Options options = host.displayOptions();
        options.adjust = adjust;
        replay::rowBack(doc, options, 0, [&](int column, double level) {
            picture.setPixel(column, doc.row(), gray::toGray(replay::grayValue(level, options, doc)));
        });
    }

    host.setHourglass(false);
    if (!abandoned)
        host.setStatus(QStringLiteral("Done!"));
}
