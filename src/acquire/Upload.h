#pragma once
// One batch of the scan run: the record store is uploaded in chunks, every record is turned
// into a row end or into one or two levels, and each chunk is appended to the document (which
// announces it, so the picture draws it at once).

#include "link/codec/Signalling.h"
#include "common/RowBack.h"
#include "common/RowEnd.h"

#include <cstdint>
#include <functional>
#include <vector>

class RcxLink;
class UiHost;
class ScanDocument;

namespace acquire {

// The record that closes a row; it never carries levels.
constexpr int RowEndRecord = RowEndMarker;
// Records are uploaded at most this many at a time.
constexpr int ChunkSize = signalling::ChunkSize;

// A marker record (rowback::isMarker) begins a row read right to left; it carries no level.
// One record other than the row end and a marker. The first level is |a|; b is the second level and
// counts only when the record is not negative.
//
// Every record decodes by the same rule, the quotient r / 100 truncated toward zero, so the
// records that hold a zero level come out as follows:
//   100 * a (a >= 1)  -> a, 0      1..99  -> 0, r      0 -> 0, 0
//   -(100 * a)        -> a         -99..-1 -> 0 (one level)
// A first level of 0 never lowers the minimum; a second level of 0 does.
struct DecodedRecord {
    int a = 0;          // whole part with its sign; the first level is |a|
    int b = 0;          // second level
    bool bUsed = false; // the record stands for two levels

    int firstLevel() const { return a < 0 ? -a : a; }
};

DecodedRecord decodeRecord(int record);

// The chunk requests for n records: (first, count) per pass i = 0 .. floor(n / 50).
struct ChunkRequest {
    std::int16_t first = 0;
    std::int16_t count = 0;
};
ChunkRequest chunkRequest(int n, int pass);
// Passes needed for n records; none when n is negative.
int chunkPasses(int n);

// How far the transfer of one batch has come. A transfer that the link broke off goes on
// from here: the record store cannot change while variable 5 holds 9999, so asking again
// for what is missing gives every record once.
struct BatchProgress {
    bool sizeAsked = false;             // the size request has been answered
    int size = -1;                      // records in the store; -1: it answered with no array
    bool noStore = false;               // the size request found no store at all (no size entry)
    int passesDone = 0;                 // chunk requests whose records are in the document
    std::vector<std::int16_t> records;  // the batch's records as uploaded, in order
    std::vector<int> missingPasses;     // chunk requests that answered with no array

    friend bool operator==(const BatchProgress &, const BatchProgress &) = default;
};

// Transfers one batch: size request, chunk requests, decoding, and the levels and row ends
// appended to the document in scan order (the document keeps the statistics; the first
// level after its startScan() seeds them). Yields once before the size request and twice
// per chunk (before and after the request), never between records; each chunk is announced
// as one range. A LinkError from the link is not caught here: the run decides what a failed
// link means, and may call again with the same progress to go on where it broke off.
// afterChunk, if given, hears (records uploaded so far, records in the batch) after each
// chunk request.
void uploadBatch(RcxLink &link, ScanDocument &doc, UiHost &ui, BatchProgress &progress,
                 const std::function<void(int done, int total)> &afterChunk = {});
void uploadBatch(RcxLink &link, ScanDocument &doc, UiHost &ui,
                 const std::function<void(int done, int total)> &afterChunk = {});
// Transfers the store's first `records` records as one batch, without asking for its size:
// every chunk request is cut there, the 49 rule's one record more included, so what the
// program recorded after them (a row it had not finished) stays out of the document.
void uploadFirstRecords(RcxLink &link, int records, ScanDocument &doc, UiHost &ui, BatchProgress &progress,
                        const std::function<void(int done, int total)> &afterChunk = {});

// The samples a batch gives as they arrive (ScanDocument::samplesArrived): levels, row ends
// and the markers of rows read back, a row end for a chunk that answered with no array. What
// the journal keeps of a batch, so a store compares with it whatever rows it continues.
std::vector<double> samplesOf(const BatchProgress &batch);

// The record store as it stands, asked for as a batch is, without touching any document:
// a whole BatchProgress (passesDone counts every pass).
BatchProgress readStore(RcxLink &link);

} // namespace acquire
