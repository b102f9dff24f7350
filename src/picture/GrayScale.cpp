#include "picture/GrayScale.h"

#include <cmath>

namespace gray {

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

} // namespace gray
