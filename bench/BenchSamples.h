#pragma once
// A long scan's samples without a rig: pseudo-random levels 0..99 in rows of 280, the same
// for the same seed, so that one benchmark's figures compare from run to run.

#include "picture/ScanDocument.h"

#include <deque>

namespace bench {

// `fractions`: each level with a fraction in thousandths as well.
inline std::deque<double> randomSamples(int count, unsigned seed, bool fractions = false)
{
    std::deque<double> samples;
    int column = 0;
    for (int i = 0; i < count; ++i) {
        if (column == 280) {
            samples.push_back(ScanDocument::RowEnd);
            column = 0;
            continue;
        }
        seed = seed * 1103515245 + 12345;
        const double level = double((seed >> 16) % 100);
        samples.push_back(fractions ? level + double((seed >> 8) % 1000) / 1000 : level);
        ++column;
    }
    return samples;
}

} // namespace bench
