#pragma once
// Rounding to a 16-bit whole number, a half going to the even neighbour (25.5 -> 26,
// 76.5 -> 76): the rule for grays and for font sizes. Header only, below every other folder,
// so that the picture and the dialogs share it without reaching into each other.

#include <cmath>
#include <cstdint>

// Saturates at the 16-bit limits; NaN gives 0. Independent of the floating-point rounding
// mode in force.
inline std::int16_t roundHalfToEven16(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= 32767)
        return 32767;
    if (value <= -32768)
        return -32768;
    const double low = std::floor(value);
    const double fraction = value - low;
    int rounded = static_cast<int>(low);
    if (fraction > 0.5 || (fraction == 0.5 && (rounded & 1) != 0))
        ++rounded;
    return static_cast<std::int16_t>(rounded);
}
