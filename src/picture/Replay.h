#pragma once
// How a replay of the document applies the three display options: the one rule behind the
// redraw into the picture area and the whole-scan picture, so that the two never differ.

#include "picture/GrayScale.h"
#include "picture/ScanDocument.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace replay {

// "Ignore below 35" leaves out the levels of this value and below: 35 itself goes too.
inline constexpr double IgnoreAtOrBelow = 35;

// The three check boxes as a replay reads them.
struct Options {
    bool adjust : 1 = false; // "Adjust for min/max": the stretched scale replaces the fixed one
    bool cut : 1 = false;    // "Cut sides to smallest": columns 0 up to minRowWidth only
    bool ignore : 1 = false; // "Ignore below 35"

    // A check box's value (0 clear, 1 checked, 2 grayed): Adjust counts only when checked,
    // the other two whenever they are not clear.
    static Options fromValues(int adjustBox, int cutBox, int ignoreBox)
    {
        return {adjustBox == 1, cutBox != 0, ignoreBox != 0};
    }
    friend bool operator==(const Options &, const Options &) = default;
};

// The cut test and the ignore test: whether the level is drawn at the given column (the
// number of pixels already drawn in its row). A level left out does not move the cursor.
inline bool draws(double level, std::int16_t column, std::int16_t minRowWidth, bool cut, bool ignore)
{
    return (!cut || column <= minRowWidth) && (!ignore || level > IgnoreAtOrBelow);
}

// The gray value of a drawn level; level 0 is black in either scale. The stretched scale
// reads the document's extremes each time, as they stand.
inline double grayValue(double level, const Options &options, const ScanDocument &doc)
{
    return options.adjust ? gray::stretchedValue(level, doc.minLevel(), doc.maxLevel())
                          : gray::fixedValue(level);
}

// One sample of a replay whose cursor stands at `column`: a row-end marker calls rowEnd();
// a level that passes both tests calls plot(level), which plots it with grayValue() and
// advances the column; a level left out changes nothing.
template <class Plot, class RowEnd>
inline void step(double sample, std::int16_t column, const Options &options, const ScanDocument &doc,
                 Plot &&plot, RowEnd &&rowEnd)
{
    if (sample == ScanDocument::RowEnd) {
        rowEnd();
        return;
    }
    if (draws(sample, column, doc.minRowWidth(), options.cut, options.ignore))
        plot(sample);
}

// The open row read back, as a replay shows it while it arrives: reading k (from `from` on) at
// its true column, rowBackColumn() - k, of the row after the last row end, by the same tests.
// It enters the document, and every replay, left to right at its row end.
template <class Plot>
inline void rowBack(const ScanDocument &doc, const Options &options, std::size_t from, Plot &&plot)
{
    const std::vector<double> &readings = doc.rowBackReadings();
    for (std::size_t k = from; k < readings.size(); ++k) {
        const int column = rowback::columnOf(doc.rowBackColumn(), k);
        if (column >= 0 && draws(readings[k], std::int16_t(column), doc.minRowWidth(), options.cut, options.ignore))
            plot(column, readings[k]);
    }
}

} // namespace replay
