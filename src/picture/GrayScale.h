#pragma once
// Level to gray value, and gray value to the 16-bit gray that a pixel is painted with.

#include "common/Rounding.h"

#include <cstdint>

namespace gray {

// (level - 20) / 80 * 255; a level of 0 gives 0. Inline: live plotting runs it per level.
inline double fixedValue(double level)
{
    if (level == 0)
        return 0;
    return (level - 20) / 80 * 255;
}
// (level - min) / (max - min) * 255 with the divisor formed in 16 bits; a level of 0 gives 0.
// The divisor is exact even where a 16-bit subtraction would overflow (max 30000, min -30000).
// Without spread (max == min) the scale is a step: below min 0, at min mid-gray 127.5,
// above 255, so that a uniform surface shows as an even mid-gray.
double stretchedValue(double level, std::int16_t minLevel, std::int16_t maxLevel);
// Round half to even into a 16-bit gray, saturating at the 16-bit limits; NaN gives 0.
// Inline with channel(): both run once for every pixel plotted.
inline std::int16_t toGray(double grayValue)
{
    return roundHalfToEven16(grayValue);
}

// The 0..255 channel value that a gray is painted with: black below 0, white above 255.
inline std::uint8_t channel(std::int16_t gray)
{
    if (gray < 0)
        return 0;
    if (gray > 255)
        return 255;
    return static_cast<std::uint8_t>(gray);
}

} // namespace gray
