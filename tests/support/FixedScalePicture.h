#pragma once
// The picture a scan draws live: every level at the cursor with the fixed scale, a row end
// moving to the next row. What the window's picture must equal after a scan or a recovery.

#include "picture/GrayScale.h"
#include "picture/PictureArea.h"
#include "picture/ScanDocument.h"

#include <QImage>

template <class Samples>
QImage fixedScalePicture(const Samples &samples)
{
    PictureArea area;
    area.clear();
    int column = 0, row = 0;
    for (double s : samples) {
        if (s == ScanDocument::RowEnd) {
            ++row;
            column = 0;
            continue;
        }
        area.setPixel(column++, row, gray::toGray(s == 0 ? 0.0 : gray::fixedValue(s)));
    }
    return area.image();
}
