#pragma once
// The sample that ends a row: in the scan document and its files, and as the record the RCX's
// scanning program stores at the end of every row (which the decoding turns into it). Plain
// C++, so that the simulated rig records the same value.

#include <cstdint>

inline constexpr std::int16_t RowEndMarker = 9999;
