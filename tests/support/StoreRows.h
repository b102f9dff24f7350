#pragma once
// The scanning program's records as the rows Trellum enters, left to right: pairs 100a + b,
// a lone last level -(100a + a), the row end, and a row read back (its marker, then its
// readings right to left) turned round. Fed batch after batch: a row may be split between them.

#include "common/RowBack.h"
#include "common/RowEnd.h"

#include <algorithm>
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

// Whether `got` (levels, 9999 after each row) is the page's `expected` rows cut short: every
// row whole but the last, which may end early (read forward: the start of its row; read back:
// the end of its row at its columns, the "no reading" level to their left) or lack its end.
inline bool isPageCutShort(const std::vector<double> &got, const std::vector<double> &expected)
{
    std::size_t k = 0, e = 0;
    while (k < got.size()) {
        const auto rowEnd = [](const std::vector<double> &v, std::size_t from) {
            std::size_t i = from;
            while (i < v.size() && v[i] != RowEndMarker)
                ++i;
            return i;
        };
        const std::size_t gotEnd = rowEnd(got, k), wantEnd = rowEnd(expected, e);
        const std::size_t length = gotEnd - k, wanted = wantEnd - e;
        const bool last = gotEnd + 1 >= got.size();
        if (!last) {
            if (length != wanted || !std::equal(got.begin() + long(k), got.begin() + long(gotEnd), expected.begin() + long(e)))
                return false;
        } else {
            std::size_t from = 0;
            if (length == wanted)
                while (from < length && got[k + from] == rowback::NoReading)
                    ++from;
            if (length > wanted || (length > 0 && from == length)
                || !std::equal(got.begin() + long(k + from), got.begin() + long(gotEnd), expected.begin() + long(e + from)))
                return false;
        }
        k = gotEnd + 1;
        e = wantEnd + 1;
    }
    return true;
}
