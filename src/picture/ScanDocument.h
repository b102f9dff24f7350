#pragma once
// The scan document: the samples in order of arrival (9999 marks a row end), the three
// statistics and the plotting cursor. One per window.

#include <cstdint>
#include <deque>

struct ScanDocument {
    static constexpr double RowEnd = 9999.0;
    // The cursor stops here instead of wrapping into negative columns or rows.
    static constexpr std::int16_t CursorLimit = 32767;

    std::deque<double> colSamples; // position p (counted from 1) is colSamples[p - 1]
    std::int16_t intMinLevel = 0;
    std::int16_t intMaxLevel = 0;
    std::int16_t intMinRowWidth = 0;
    std::int16_t intColumn = 0;
    std::int16_t intRow = 0;
    bool blnSaved = true;

    // Bumped whenever the list is emptied or replaced, so that a walk over it (a redraw,
    // a save) that yields can tell that the list under it is no longer the one it started on.
    // Whoever empties or replaces the list (scan start, Load Scan) calls listReplaced()
    // BEFORE the first removal: the emptying at scan start yields between removals, and a
    // walk resumed there must already see the new generation. Appending needs no bump.
    std::uint64_t generation = 0;
    void listReplaced() { ++generation; }

    // Both saturate at CursorLimit, so the cursor never goes below 0.
    void advanceColumn();
    void nextRow(); // intRow + 1, intColumn := 0
    void resetCursor() { intColumn = 0; intRow = 0; }
};
