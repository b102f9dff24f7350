#include "picture/GrayScale.h"

#include <cmath>

namespace gray {

double fixedValue(double level)
{
    if (level == 0)
        return 0;
    return (level - 20) / 80 * 255;
}

double stretchedValue(double level, std::int16_t minLevel, std::int16_t maxLevel)
{
    if (level == 0)
        return 0;
    // int arithmetic: equal to the 16-bit difference wherever that one does not overflow.
    const int spread = int(maxLevel) - int(minLevel);
    if (spread == 0) {
        if (level < minLevel)
            return 0;
        return level > minLevel ? 255 : 127.5;
    }
    return (level - minLevel) / spread * 255;
}

std::int16_t toGray(double grayValue)
{
    if (std::isnan(grayValue))
        return 0;
    if (grayValue >= 32767)
        return 32767;
    if (grayValue <= -32768)
        return -32768;
    // Explicit half-to-even: independent of the floating-point rounding mode in force.
    const double low = std::floor(grayValue);
    const double fraction = grayValue - low;
    int rounded = static_cast<int>(low);
    if (fraction > 0.5 || (fraction == 0.5 && (rounded & 1) != 0))
        ++rounded;
    return static_cast<std::int16_t>(rounded);
}

std::uint8_t channel(std::int16_t gray)
{
    if (gray < 0)
        return 0;
    if (gray > 255)
        return 255;
    return static_cast<std::uint8_t>(gray);
}

} // namespace gray
