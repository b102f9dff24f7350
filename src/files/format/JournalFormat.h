#pragma once
// The scan journal's bytes: what a scan in progress leaves on disk so that a later start can
// rebuild it, and continue its run with the RCX, after a crash, a kill or a power cut. Plain
// C++ (no Qt) so that the fuzzer builds it alone.
//
// Little-endian throughout. A 16-byte header, then records, each appended and synced before
// the RCX is told anything that depends on it:
//
//   header  "TRLMJRNL"  u32 version (2)  u32 CRC-32 of the 12 bytes before it
//   record  u32 length L of the payload  u32 CRC-32 of the length field and the payload
//           payload: u8 kind, then the kind's fields
//     1 Batch          i64 written at (ms since 1970, UTC)
//                      i16 minLevel, maxLevel, minRowWidth, column, row
//                      u32 count k, then k samples as i32, as they arrived: a level, 9999 for a
//                      row end, or -(20000 + c) where a row read right to left begins at
//                      column c (common/RowBack.h); its readings follow in their order
//     2 RunStarted     i16 port (1..4), u16 byte length n (at most 4096), n bytes of the
//                      device path in UTF-8
//     3 Acknowledged   u32 the number of batches since RunStarted: the 0 after the last one
//                      reached the RCX
//     4 StopRequested  u32 the run's last batch, counted as Acknowledged counts (older
//                      journals: nothing, the last batch not recorded)
//     5 RunEnded       (nothing: the run finished, was stopped or failed). A Batch may follow
//                      it: what had arrived of a batch when the run ended, written with the
//                      end so that no later start takes the part for a whole batch
//
// Version 1 (still read) has no kind byte: every payload is a Batch's fields.
//
// The figures are the document's after the batch, not recomputed on reading: a redraw during
// a scan moves the cursor that the next row's width is measured with, so only the document
// knows them. A power cut can leave a record cut short or never written (zeros, garbage);
// the reader keeps every whole, checked record before the first one that is not. A checked
// record that does not fit (an unknown kind, fields that do not fill it, a port or a path out
// of bounds, a run record out of order) ends the readable part the same way: the writer never
// makes one.

#include "common/RowBack.h"
#include "common/RowEnd.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace journalformat {

inline constexpr std::uint32_t Version = 2;
inline constexpr std::size_t HeaderSize = 16;
inline constexpr std::size_t RecordOverhead = 8;  // the length and the checksum
inline constexpr std::size_t PayloadFixed = 22;   // a Batch's fields without its samples
inline constexpr std::size_t MaxDevicePath = 4096; // bytes
inline constexpr std::int32_t RowEnd = RowEndMarker;

enum class RecordKind : std::uint8_t {
    Batch = 1,
    RunStarted = 2,
    Acknowledged = 3,
    StopRequested = 4,
    RunEnded = 5,
};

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
// Each appends one record to out.
void appendRecord(std::string &out, const Batch &batch);
// port 1..4 and a path of at most MaxDevicePath bytes: others would make an unreadable record.
void appendRunStarted(std::string &out, int port, std::string_view devicePath);
void appendAcknowledged(std::string &out, std::uint32_t batches);
void appendStopRequested(std::string &out, std::uint32_t lastBatch);
void appendRunEnded(std::string &out);
// A record of any payload, framed with its length and checksum: the writers above use it, and
// tests make journals of other versions and odd records with it.
void appendFramed(std::string &out, std::string_view payload);

// What a journal tells about the run that wrote it, for continuing it with the RCX.
struct RunFacts {
    int port = 0;           // 1..4, as the run used it
    std::string devicePath; // the device it mapped to then
    std::size_t batches = 0; // batches committed since RunStarted
    // The 0 after the last committed batch reached the RCX (true when batches == 0).
    bool lastAcknowledged = true;
    bool stopRequested = false;
    bool ended = false; // the run ended by itself: nothing to continue
    // The last committed batch's samples as they arrived, to compare with the RCX's store.
    std::vector<std::int32_t> lastBatchSamples;
    std::size_t lastBatch = 0; // with stopRequested: the run ends after this batch (0: not recorded)

    bool operator==(const RunFacts &) const = default;
};

// A row read back that had no row end yet: its first column and its readings as they came.
struct OpenRowBack {
    int firstColumn = 0;
    std::vector<double> readings;

    bool operator==(const OpenRowBack &) const = default;
};

// A scan rebuilt from a journal: every sample in order, the last batch's figures.
struct Scan {
    // The document's own container (moved in, not copied), its rows left to right: a row read
    // back that ended is turned round as the document turns it.
    std::deque<double> samples;
    std::optional<OpenRowBack> rowBack; // its readings are in no figure yet
    std::size_t rowsReadBack = 0;       // markers met: rows read back, the open one included
    Figures figures;
    std::int64_t lastWrittenMs = 0;
    std::size_t batches = 0;
    std::size_t levels = 0;
    // Row ends, and one more for levels after the last row end.
    std::size_t rows = 0;
    std::uint32_t version = 0; // of the journal it was read from
    std::optional<RunFacts> run; // only where a RunStarted record was read
};

struct ReadOutcome {
    enum class Verdict {
        Empty,      // nothing to recover: no bytes, a header cut short, or no batch and nothing dropped
        Scan,       // scan holds every whole batch; droppedBytes a torn tail, if any
        Unreadable, // not a journal of a version this reads, or no batch of it checks: see fault
    };
    Verdict verdict = Verdict::Empty;
    Scan scan;
    std::size_t validBytes = 0;   // the header and the whole records
    std::size_t droppedBytes = 0; // what follows them
    std::string fault;            // why it is unreadable, for a message
};

ReadOutcome readJournal(std::string_view bytes);

} // namespace journalformat
