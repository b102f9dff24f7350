#pragma once
// A row read right to left, on the carriage's way back. Plain C++, shared by the decoding, the
// document, the journal and the scanning program's helpers, so that all use the same numbers.
//
// Such a row begins with one marker record -(20000 + c), c (0..9999) the column of its first
// reading, its rightmost. Its readings follow in the order they were read, in the usual
// encoding, then the row end 9999: reading k after the marker lies at column c - k. Levels
// 0..100 encode to -10099..10099 only, so no row read forward ever makes a marker.
//
// Where a row read back enters the scan, it does so left to right as a row read forward
// would: columns it has no reading for (it ended before column 0: a fault, a Stop, a cut)
// hold level 0, the "no reading" level, so that every reading keeps its true column.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace rowback {

inline constexpr int MarkerBase = 20000;
inline constexpr int MaxColumn = 9999;
// The level of a column that a row read back has no reading for.
inline constexpr int NoReading = 0;

constexpr bool isMarker(long long record)
{
    return record <= -MarkerBase && record >= -(MarkerBase + MaxColumn);
}
constexpr int firstColumn(long long marker) { return int(-marker - MarkerBase); }
constexpr int marker(int firstColumn) { return -(MarkerBase + firstColumn); }

// Where reading k of a row read back that began at firstColumn lies.
constexpr int columnOf(int firstColumn, std::size_t k) { return firstColumn - int(k); }

// The row's levels left to right, readings in arrival order. A row with more readings than
// columns up to its first (no program following the encoding writes one) keeps them all,
// the surplus to the left: nothing is dropped.
template <class Level>
std::vector<Level> leftToRight(int firstColumn, const std::vector<Level> &readings)
{
    const std::size_t width = std::max<std::size_t>(std::size_t(std::max(firstColumn, -1) + 1), readings.size());
    std::vector<Level> row(width, Level(NoReading));
    for (std::size_t k = 0; k < readings.size(); ++k)
        row[width - 1 - k] = readings[k];
    return row;
}

} // namespace rowback
