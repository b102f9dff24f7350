#include "picture/Redraw.h"

#include "picture/PictureArea.h"
#include "picture/Replay.h"
#include "picture/ScanDocument.h"
#include "picture/UiHost.h"

void redraw(ScanDocument &doc, PictureArea &picture, RedrawHost &host)
{
    doc.resetCursor();
    host.setHourglass(true);
    const int adjustValue = host.chkAdjustValue(); // read once: it picks the scale for the whole redraw
    host.setStatus(QStringLiteral("Redrawing picture..."));
    picture.clear();
    const auto generation = doc.generation();
    host.yieldEvents();

    const std::size_t count = doc.colSamples().size();
    bool abandoned = false;
    for (std::size_t i = 0; i < count; ++i) {
        if (doc.generation() != generation || i >= doc.colSamples().size()) {
            abandoned = true;
            break;
        }
        // Cut and Ignore are read anew for every level: ticking one mid-redraw changes the rest.
        const auto options = replay::Options::fromValues(adjustValue, host.chkCutValue(), host.chkIgnoreValue());
        replay::step(doc.colSamples()[i], doc.intColumn(), options, doc,
                     [&](double level) { plotPixel(doc, picture, replay::grayValue(level, options, doc)); },
                     [&] { doc.nextRow(); });
        host.yieldEvents();
    }
    // A walk stopped after the last element's yield needs the same check.
    if (!abandoned && doc.generation() != generation)
        abandoned = true;

    host.setHourglass(false);
    if (!abandoned)
        host.setStatus(QStringLiteral("Done!"));
}
