/*
 * Builds the light levels the scanning program reads: one row of integers in 1..98 for each scan
 * row. Each row's length jitter, dark margins and margin darkness come from mix of the seed, row
 * and a salt, so they depend only on the options. Image readings are sampled from a loaded picture
 * scaled to the widest row, or from builtInScene. They are mapped into the low..high band, and
 * normal noise is added from one generator seeded by the seed and drawn in row order.
 */
#include "Scene.h"

#include <QImage>
#include <QString>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

namespace rig {

namespace {

// A stable hash of the seed, a row and a purpose, so that every quirk of a row is a
// function of the options alone.
std::uint64_t mix(std::uint64_t seed, std::uint64_t a, std::uint64_t b)
{
    // Multiplies in the three inputs, then alternates shifts and multiplies so that nearby seeds
    // or rows give unrelated results.
    std::uint64_t z = seed * 0x9E3779B97F4A7C15ull + a * 0xBF58476D1CE4E5B9ull + b * 0x94D049BB133111EBull + 1;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Separate salts give each purpose its own draw for the same row.
enum Salt : std::uint64_t { SaltWidth = 1, SaltLeft, SaltRight, SaltDark };

double clamp01(double x) { return std::clamp(x, 0.0, 1.0); }

} // namespace

double builtInScene(double u, double v)
{
    // Sun: a bright disc with a faint halo.
    const double sun = std::hypot(u - 0.8, (v - 0.2) * 0.75);
    // House: walls, a dark roof, a door and a lit window.
    const bool walls = u >= 0.2 && u <= 0.55 && v >= 0.47 && v <= 0.8;
    // The roof's half width grows from 0 at v = 0.25 to 0.21 at the eaves (v = 0.47). There the
    // roof spans u 0.165..0.585, overhanging the walls.
    const double roofHalf = 0.21 * (v - 0.25) / 0.22;
    const bool roof = v >= 0.25 && v < 0.47 && std::abs(u - 0.375) <= roofHalf;
    // Tests run in order: the roof, then the walls, the ground, the sun and finally the sky.
    if (roof) {
        return 0.12;
    }
    if (walls) {
        if (u >= 0.33 && u <= 0.42 && v >= 0.62) {
            return 0.05; // door
        }
        if (u >= 0.24 && u <= 0.3 && v >= 0.53 && v <= 0.61) {
            return 0.97; // window
        }
        return 0.55;
    }
    if (v > 0.8) {
        return 0.25 + 0.2 * (v - 0.8) / 0.2; // ground, lighter towards the front
    }
    // Halving v's offset before the distance makes the sun an ellipse rather than a circle.
    if (sun < 0.08) {
        return 1.0;
    }
    const double sky = 0.85 - 0.3 * v / 0.8;
    // The sky darkens from 0.85 at the top to 0.55 at v = 0.8. The halo adds up to 0.12, fading to
    // nothing at distance 0.16.
    return clamp01(sky + (sun < 0.16 ? 0.12 * (0.16 - sun) / 0.08 : 0.0));
}

std::vector<Row> makeRows(const Options &o, std::string *error)
{
    const int width = std::max(1, o.width);
    const int rowCount = std::max(1, o.rows);
    // A reversed band is swapped, so low is never above high.
    int low = std::clamp(o.levelLow, 1, 98);
    int high = std::clamp(o.levelHigh, 1, 98);
    if (low > high) {
        std::swap(low, high);
    }

    struct Shape {
        int left = 0, image = 0, right = 0;
    };
    std::vector<Shape> shapes(static_cast<std::size_t>(rowCount));
    int widest = 1;
    for (int r = 0; r < rowCount; ++r) {
        int length = width;
        if (o.widthJitter) {
            // Modulo 7 minus 3 gives a length change of -3..+3.
            length += static_cast<int>(mix(o.seed, r, SaltWidth) % 7) - 3; // a few readings either way
        }
        length = std::max(1, length);
        Shape &s = shapes[static_cast<std::size_t>(r)];
        if (o.darkMargins) {
            // Each margin is 2..4 readings, capped at a quarter of length - 1: a row of length 5
            // gets margins of 1.
            const int most = (length - 1) / 4; // a narrow row keeps most of its image
            s.left = std::min(2 + static_cast<int>(mix(o.seed, r, SaltLeft) % 3), most);
            s.right = std::min(2 + static_cast<int>(mix(o.seed, r, SaltRight) % 3), most);
        }
        s.image = length - s.left - s.right;
        widest = std::max(widest, s.image);
    }

    QImage image;
    if (!o.imagePath.empty()) {
        QImage loaded(QString::fromStdString(o.imagePath));
        // The image stays null, so every row falls back to builtInScene.
        if (loaded.isNull()) {
            if (error) {
                *error = "cannot read the image " + o.imagePath;
            }
        } else {
            // The image is scaled to the widest row by the row count, so pixel row r belongs to
            // scan row r.
            image = loaded.convertToFormat(QImage::Format_ARGB32)
                        .scaled(widest, rowCount, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        }
    }

    std::mt19937 noise(o.seed);
    std::normal_distribution<double> jitter(0.0, 1.5);

    std::vector<Row> rows(static_cast<std::size_t>(rowCount));
    for (int r = 0; r < rowCount; ++r) {
        const Shape &s = shapes[static_cast<std::size_t>(r)];
        Row &row = rows[static_cast<std::size_t>(r)];
        row.reserve(static_cast<std::size_t>(s.left + s.image + s.right));
        // Dark readings range over 20..34. Right-margin indices start at 500, so the left and
        // right margins get different draws.
        auto dark = [&](int i) { return 20 + static_cast<int>(mix(o.seed, r * 1000 + i, SaltDark) % 15); };
        for (int i = 0; i < s.left; ++i) {
            row.push_back(dark(i));
        }
        const double v = (r + 0.5) / rowCount;
        for (int i = 0; i < s.image; ++i) {
            const double u = (i + 0.5) / s.image;
            double brightness;
            if (!image.isNull()) {
                // u spans the whole scaled width whatever the row's own length, so narrower rows
                // sample the image more coarsely.
                const int x = std::min(widest - 1, static_cast<int>(u * widest));
                const QRgb px = image.pixel(x, r);
                const double alpha = qAlpha(px) / 255.0; // transparent parts read as white paper
                // A fully transparent pixel reads 1, white paper; an opaque one reads its gray
                // value.
                brightness = (qGray(px) / 255.0) * alpha + (1.0 - alpha);
            } else {
                brightness = builtInScene(u, v);
            }
            // With low 10, high 90 and brightness 0.55, the level is 10 + 0.55 × 80 = 54 before
            // noise.
            double level = low + brightness * (high - low);
            if (o.noise) {
                level += jitter(noise);
            }
            row.push_back(std::clamp(static_cast<int>(std::lround(level)), 1, 98));
        }
        for (int i = 0; i < s.right; ++i) {
            row.push_back(dark(500 + i));
        }
    }
    return rows;
}

} // namespace rig
