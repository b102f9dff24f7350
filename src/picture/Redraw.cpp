#include "picture/Redraw.h"

#include "picture/GrayScale.h"
#include "picture/PictureArea.h"
#include "picture/ScanDocument.h"
#include "picture/UiHost.h"

void redraw(ScanDocument &doc, PictureArea &picture, RedrawHost &host)
{
    doc.resetCursor();
    host.setHourglass(true);
    const bool stretched = host.chkAdjustValue() == 1;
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
        const double s = doc.colSamples()[i];
        if (s == ScanDocument::RowEnd) {
            doc.nextRow();
        } else {
            const bool cutPasses = host.chkCutValue() == 0 || doc.intColumn() <= doc.intMinRowWidth();
            const bool ignorePasses = host.chkIgnoreValue() == 0 || s > 35;
            if (cutPasses && ignorePasses) {
                const double value = stretched
                    ? gray::stretchedValue(s, doc.intMinLevel(), doc.intMaxLevel())
                    : gray::fixedValue(s);
                plotPixel(doc, picture, value);
            }
        }
        host.yieldEvents();
    }
    // A walk stopped after the last element's yield needs the same check.
    if (!abandoned && doc.generation() != generation)
        abandoned = true;

    host.setHourglass(false);
    if (!abandoned)
        host.setStatus(QStringLiteral("Done!"));
}
