#pragma once
// The scanning program's records as the rows Trellum enters, left to right: pairs 100a + b,
// a lone last level -(100a + a), the row end, and a row read back (its marker, then its
// readings right to left) turned round. Fed batch after batch: a row may be split between them.

#include "common/RowBack.h"
#include "common/RowEnd.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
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

// How far the last row of a page read may fall short of the page's.
enum class LastRow {
    Whole,    // whole, with its end
    CutShort, // may end early, but has its end
    Open,     // may end early or lack its end
};

// Why `got` (levels, 9999 after each row) is not the page's `expected` rows (alike) cut short
// as `last` allows, or "" if it is: every row whole but the last, which may end early (read
// forward: the start of its row; read back: the end of its row at its columns, the "no
// reading" level to their left), at least one reading in it. Levels may differ by `tolerance`.
inline std::string pageCutFault(const std::vector<double> &got, const std::vector<double> &expected, LastRow last,
                                int tolerance = 0)
{
    const auto rowEnd = [](const std::vector<double> &v, std::size_t from) {
        return static_cast<std::size_t>(std::find(v.begin() + long(from), v.end(), double(RowEndMarker)) - v.begin());
    };
    std::size_t k = 0, e = 0;
    for (std::size_t r = 0; k < got.size(); ++r) {
        const std::string row = "row " + std::to_string(r);
        if (e >= expected.size())
            return "more rows than the page has";
        const std::size_t gotEnd = rowEnd(got, k), wantEnd = rowEnd(expected, e);
        const std::size_t length = gotEnd - k, wanted = wantEnd - e;
        if (gotEnd == got.size() && last != LastRow::Open)
            return row + " has no row end";
        std::size_t from = 0;
        if (gotEnd + 1 >= got.size() && last != LastRow::Whole) {
            if (length == wanted)
                while (from < length && got[k + from] == rowback::NoReading)
                    ++from;
            if (length > 0 && from == length)
                return row + ": no reading";
            if (length == 0 || length > wanted)
                return row + ": " + std::to_string(length) + " readings, the page " + std::to_string(wanted);
        } else if (length != wanted) {
            return row + ": " + std::to_string(length) + " readings, the page " + std::to_string(wanted);
        }
        for (std::size_t i = from; i < length; ++i)
            if (std::abs(got[k + i] - expected[e + i]) > tolerance)
                return row + " reading " + std::to_string(i) + ": " + std::to_string(int(got[k + i])) + ", the page "
                    + std::to_string(int(expected[e + i]));
        k = gotEnd + 1;
        e = wantEnd + 1;
    }
    return {};
}

// Whether `got` is the page `expected` cut short anywhere, the last row open or not.
inline bool isPageCutShort(const std::vector<double> &got, const std::vector<double> &expected, int tolerance = 0)
{
    return pageCutFault(got, expected, LastRow::Open, tolerance).empty();
}
