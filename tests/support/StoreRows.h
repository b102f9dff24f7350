#pragma once
// The scanning program's records as the rows Trellum enters, left to right: pairs 100a + b,
// a lone last level -(100a + a), the row end, and a row read back (its marker, then its
// readings right to left) turned round. Fed batch after batch: a row may be split between them.

#include "common/RowBack.h"
#include "common/RowEnd.h"

#include <cstdlib>
#include <vector>

struct StoreRows {
    std::vector<std::vector<int>> rows; // rows ended so far
    std::vector<int> open;              // the row under way, in the order read
    int backFrom = -1;                  // the row under way is read back from this column
    bool wellFormed = true;             // every record one the program may write, in its place

    void add(int record)
    {
        if (record == RowEndMarker) {
            rows.push_back(openRow());
            open.clear();
            backFrom = -1;
        } else if (rowback::isMarker(record)) {
            wellFormed = wellFormed && open.empty() && backFrom < 0;
            backFrom = rowback::firstColumn(record);
        } else if (record < 0) {
            wellFormed = wellFormed && (-record) % 100 == (-record) / 100;
            open.push_back(-record / 101);
        } else {
            open.push_back(record / 100);
            open.push_back(record % 100);
        }
    }
    template <class Records>
    void addAll(const Records &records)
    {
        for (const auto r : records)
            add(static_cast<int>(r));
    }
    // The row under way as it would enter the scan now.
    std::vector<int> openRow() const { return backFrom < 0 ? open : rowback::leftToRight(backFrom, open); }
    // Every level with 9999 after each ended row, the row under way last.
    std::vector<double> samples() const
    {
        std::vector<double> out;
        for (const auto &row : rows) {
            out.insert(out.end(), row.begin(), row.end());
            out.push_back(RowEndMarker);
        }
        const std::vector<int> last = openRow();
        out.insert(out.end(), last.begin(), last.end());
        return out;
    }
};
