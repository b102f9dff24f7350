#pragma once
// The scan document: the samples in order of arrival (9999 marks a row end), the three
// statistics and the plotting cursor. One per window.

#include <cstdint>
#include <deque>

struct ScanDocument {
    static constexpr double RowEnd = 9999.0;

    std::deque<double> colSamples; // position p (counted from 1) is colSamples[p - 1]
    std::int16_t intMinLevel = 0;
    std::int16_t intMaxLevel = 0;
    std::int16_t intMinRowWidth = 0;
    std::int16_t intColumn = 0;
    std::int16_t intRow = 0;
    bool blnSaved = true;

    // Bumped whenever the list is emptied or replaced, so that a walk over it (a redraw,
    // a save) that yields can tell that the list under it is no longer the one it started on.
    std::uint64_t generation = 0;

    // The cursor saturates at the 16-bit limit instead of wrapping into negative columns.
    void advanceColumn();
    void nextRow(); // intRow + 1, intColumn := 0
    void resetCursor() { intColumn = 0; intRow = 0; }
};
