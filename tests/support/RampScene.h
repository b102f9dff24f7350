#pragma once
// A ramp from black paper to white paper, left to right, as the rig's scene: every level of the
// record scale between the two, each twice, so a scan shows whether the sensor tells them apart.

#include "Rig.h"

#include <QImage>
#include <QString>
#include <QTemporaryDir>

// The rig's options for `rows` rows of the ramp in one batch, its image written into `dir`;
// `sensorNoise` in raw units (0: an exact sensor).
inline rig::Options rampFromBlackToWhitePaper(const QTemporaryDir &dir, int rows, int sensorNoise)
{
    rig::Options o;
    o.width = 126;
    o.rows = rows;
    o.rowsPerBatch = rows;
    o.widthJitter = false;
    o.darkMargins = false;
    o.levelLow = rig::model::BlackLevel;
    o.levelHigh = rig::model::WhiteLevel;
    o.sensorNoise = sensorNoise;
    QImage image(o.width, 1, QImage::Format_Grayscale8);
    for (int x = 0; x < o.width; ++x) {
        const int gray = x * 255 / (o.width - 1);
        image.setPixel(x, 0, qRgb(gray, gray, gray));
    }
    const QString path = dir.filePath(QStringLiteral("ramp.png"));
    if (!image.save(path))
        qFatal("cannot write the ramp");
    o.imagePath = path.toStdString();
    return o;
}
