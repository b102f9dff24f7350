#pragma once
// The numbers by which Trellum paces the RCX's scanning program: the signal variable and its
// values, the upload chunk and the abort interval. One home for the scan run and the
// simulated rig. Plain C++, like the codec. (The record that ends a row is the document's:
// common/RowEnd.h.)

#include <cstdint>

namespace signalling {

// The signal variable is RCX variable 5. Reads name it as (source, number) = (0, 5); writes
// set it from a constant: WriteVariable(5, 2, value).
inline constexpr std::int16_t SignalVariable = 5;
inline constexpr std::int16_t SourceVariable = 0;
inline constexpr std::int16_t SourceConstant = 2;

// What the PC writes: go on (ready for the next batch), or the stop request.
inline constexpr std::int16_t SignalGoOn = 0;
inline constexpr std::int16_t SignalStop = 5555;
// What the RCX (or the PC's abort timer) writes: a batch is recorded and may be uploaded.
inline constexpr std::int16_t SignalBatchReady = 9999;

// A scanning program sets variable 5 as it starts to a value that is none of these (1), and
// waits for the PC's first 0. Firmware just put on clears the variables to 0, and a program
// that has ended leaves 0 or 9999 (or a 5555 it never took): none of those is a program that
// waits to be paced.
constexpr bool programWaitsToStart(std::int16_t signal)
{
    return signal != SignalGoOn && signal != SignalStop && signal != SignalBatchReady;
}

// The record store's size entry is asked for as (first, count) = (0, 1); records are
// numbered from 1 and uploaded at most this many at a time.
inline constexpr std::int16_t SizeEntryFirst = 0;
inline constexpr std::int16_t SizeEntryCount = 1;
inline constexpr int ChunkSize = 50;

// After a stop request the PC writes 9999 itself this long after it, should the RCX not.
inline constexpr int AbortIntervalMs = 7000;

} // namespace signalling
