#pragma once
// The scan journal's bytes: what a scan in progress leaves on disk so that a later start can
// rebuild it after a crash, a kill or a power cut. Plain C++ (no Qt) so that the fuzzer
// builds it alone.
//
// Little-endian throughout. A 16-byte header, then one record per transferred batch, each
// appended and synced before the RCX is told to go on:
//
//   header  "TRLMJRNL"  u32 version (1)  u32 CRC-32 of the 12 bytes before it
//   record  u32 length L of the payload  u32 CRC-32 of the length field and the payload
//           payload: i64 written at (ms since 1970, UTC)
//                    i16 minLevel, maxLevel, minRowWidth, column, row
//                    u32 count k, then k samples as i32 (a level, or 9999 for a row end)
//
// The figures are the document's after the batch, not recomputed on reading: a redraw during
// a scan moves the cursor that the next row's width is measured with, so only the document
// knows them. A power cut can leave a record cut short or never written (zeros, garbage);
// the reader keeps every whole, checked record before the first one that is not.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace journalformat {

inline constexpr std::uint32_t Version = 1;
inline constexpr std::size_t HeaderSize = 16;
inline constexpr std::size_t RecordOverhead = 8;  // the length and the checksum
inline constexpr std::size_t PayloadFixed = 22;   // the payload without its samples
inline constexpr std::int32_t RowEnd = 9999;

std::uint32_t crc32(std::string_view bytes, std::uint32_t crc = 0);

// The document's statistics and cursor as they stand after a batch.
struct Figures {
    std::int16_t minLevel = 0;
    std::int16_t maxLevel = 0;
    std::int16_t minRowWidth = 0;
    std::int16_t column = 0;
    std::int16_t row = 0;

    bool operator==(const Figures &) const = default;
};

struct Batch {
    std::int64_t writtenAtMs = 0;
    Figures figures;
    std::vector<std::int32_t> samples; // levels, and RowEnd for every row end, in order
};

std::string header();
// Appends one record to out.
void appendRecord(std::string &out, const Batch &batch);

// A scan rebuilt from a journal: every sample in order, the last batch's figures.
struct Scan {
    std::deque<double> samples; // the document's own container: moved in, not copied
    Figures figures;
    std::int64_t lastWrittenMs = 0;
    std::size_t batches = 0;
    std::size_t levels = 0;
    // Row ends, and one more for levels after the last row end.
    std::size_t rows = 0;
};

struct ReadOutcome {
    enum class Verdict {
        Empty,      // nothing to recover: no bytes, a header cut short, or a header alone
        Scan,       // scan holds every whole batch; droppedBytes a torn tail, if any
        Unreadable, // not a journal of this version, or no batch of it checks: see fault
    };
    Verdict verdict = Verdict::Empty;
    Scan scan;
    std::size_t validBytes = 0;   // the header and the whole batches
    std::size_t droppedBytes = 0; // what follows them
    std::string fault;            // why it is unreadable, for a message
};

ReadOutcome readJournal(std::string_view bytes);

} // namespace journalformat
