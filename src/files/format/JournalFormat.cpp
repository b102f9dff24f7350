/*
 * Encodes and decodes the scan journal's bytes. Each writer builds a payload of a kind byte and
 * little-endian fields with put, and appendFramed prefixes it with its length and a CRC-32 over
 * the length and the payload. readJournal checks the header, then walks the records with
 * wholeRecordLength and folds each into a Scan through addBatch (version 1) or addRecord. It stops
 * at the first record that is missing, fails its checksum or does not fit. It then keeps the last
 * batch's samples as they arrived, puts the rows read back in order with turnRowsBack, and lets
 * settleVerdict choose Scan, Unreadable or Empty.
 */
#include "JournalFormat.h"

#include <array>
#include <type_traits>

namespace journalformat {

namespace {

constexpr char Magic[8] = {'T', 'R', 'L', 'M', 'J', 'R', 'N', 'L'};

// Evaluated at compile time. Entry i is the CRC of the single byte i, shifted eight times through
// the reflected CRC-32 polynomial, so crc32 handles one byte per table lookup.
constexpr std::array<std::uint32_t, 256> makeCrcTable()
{
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}
constexpr std::array<std::uint32_t, 256> CrcTable = makeCrcTable();

// Writes the least significant byte first. The cast to the unsigned type of the same width keeps
// the shifts defined for negative values: put<std::int16_t>(out, -2) appends 0xFE then 0xFF.
template <typename T>
void put(std::string &out, T value)
{
    using U = std::make_unsigned_t<T>;
    const U u = static_cast<U>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

// Reverses put, and a signed field comes back with its sign. There is no bounds check: callers
// must ensure that at + sizeof(T) <= bytes.size().
template <typename T>
T get(std::string_view bytes, std::size_t at)
{
    using U = std::make_unsigned_t<T>;
    U u = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        u = static_cast<U>(u | static_cast<U>(static_cast<U>(static_cast<unsigned char>(bytes[at + i])) << (8 * i)));
    return static_cast<T>(u);
}

} // namespace

// Passing an earlier result as crc continues that checksum: crc32(b, crc32(a)) equals the CRC of a
// followed by b. appendFramed and wholeRecordLength rely on this to cover the length field and the
// payload without joining them. The complements on entry and exit make the default 0 start a fresh
// checksum.
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc)
{
    crc = ~crc;
    for (const char ch : bytes)
        crc = CrcTable[(crc ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

namespace {

// 8 magic bytes, a 4-byte version and a 4-byte CRC of those 12 bytes make HeaderSize (16).
// readHeader also builds headers of both readable versions to compare against a file cut short.
std::string headerOf(std::uint32_t version)
{
    std::string out(Magic, sizeof Magic);
    put<std::uint32_t>(out, version);
    put<std::uint32_t>(out, crc32(out));
    return out;
}

} // namespace

std::string header()
{
    return headerOf(Version);
}

// The checksum covers the length bytes as well as the payload, so a torn or garbled length fails
// the check. A RunEnded payload of 1 byte becomes a record of 9 bytes.
void appendFramed(std::string &out, std::string_view payload)
{
    std::string length;
    put<std::uint32_t>(length, static_cast<std::uint32_t>(payload.size()));
    out += length;
    put<std::uint32_t>(out, crc32(payload, crc32(length)));
    out += payload;
}

// After the kind byte, the payload holds the time at 0..7, the five figures at 8..17 and the count
// at 18..21. These are the offsets addBatch reads, and they give 1 + PayloadFixed + 4k bytes.
void appendRecord(std::string &out, const Batch &batch)
{
    std::string payload;
    payload.reserve(1 + PayloadFixed + 4 * batch.samples.size());
    put<std::uint8_t>(payload, static_cast<std::uint8_t>(RecordKind::Batch));
    put<std::int64_t>(payload, batch.writtenAtMs);
    const Figures &f = batch.figures;
    for (const std::int16_t v : {f.minLevel, f.maxLevel, f.minRowWidth, f.column, f.row})
        put<std::int16_t>(payload, v);
    put<std::uint32_t>(payload, static_cast<std::uint32_t>(batch.samples.size()));
    for (const std::int32_t s : batch.samples)
        put<std::int32_t>(payload, s);
    appendFramed(out, payload);
}

// port and the path length are narrowed without a check. Out-of-range values would write a record
// that startRun rejects.
void appendRunStarted(std::string &out, int port, std::string_view devicePath)
{
    std::string payload;
    put<std::uint8_t>(payload, static_cast<std::uint8_t>(RecordKind::RunStarted));
    put<std::int16_t>(payload, static_cast<std::int16_t>(port));
    put<std::uint16_t>(payload, static_cast<std::uint16_t>(devicePath.size()));
    payload += devicePath;
    appendFramed(out, payload);
}

void appendAcknowledged(std::string &out, std::uint32_t batches)
{
    std::string payload;
    put<std::uint8_t>(payload, static_cast<std::uint8_t>(RecordKind::Acknowledged));
    put<std::uint32_t>(payload, batches);
    appendFramed(out, payload);
}

void appendStopRequested(std::string &out, std::uint32_t lastBatch)
{
    std::string payload;
    put<std::uint8_t>(payload, static_cast<std::uint8_t>(RecordKind::StopRequested));
    put<std::uint32_t>(payload, lastBatch);
    appendFramed(out, payload);
}

void appendRunEnded(std::string &out)
{
    appendFramed(out, std::string(1, static_cast<char>(RecordKind::RunEnded)));
}

namespace {

bool readableVersion(std::uint32_t version)
{
    return version == 1 || version == Version;
}

// False when the header alone settles the outcome: a file cut short before its first record
// (nothing to recover), or one that is not a journal this program reads.
bool readHeader(std::string_view bytes, ReadOutcome &outcome)
{
    // Any prefix of a version-1 or current header, the empty file included, keeps the default
    // verdict Empty, with every byte counted as dropped. Anything else this short is Unreadable.
    if (bytes.size() < HeaderSize) {
        // Cut short while the file was being created: nothing was in it yet.
        outcome.droppedBytes = bytes.size();
        for (const std::uint32_t version : {std::uint32_t(1), Version}) {
            if (headerOf(version).compare(0, bytes.size(), bytes) == 0)
                return false;
        }
        outcome.verdict = ReadOutcome::Verdict::Unreadable;
        outcome.fault = "the file does not start as a scan journal does";
        return false;
    }
    if (bytes.substr(0, sizeof Magic) != std::string_view(Magic, sizeof Magic)) {
        outcome.verdict = ReadOutcome::Verdict::Unreadable;
        outcome.fault = "the file does not start as a scan journal does";
        outcome.droppedBytes = bytes.size();
        return false;
    }
    // The checksum is checked before the version is read. Damaged version bytes are therefore
    // reported as a damaged header, not as an unknown version.
    if (get<std::uint32_t>(bytes, 12) != crc32(bytes.substr(0, 12))) {
        outcome.verdict = ReadOutcome::Verdict::Unreadable;
        outcome.fault = "its header is damaged";
        outcome.droppedBytes = bytes.size();
        return false;
    }
    const auto version = get<std::uint32_t>(bytes, 8);
    if (!readableVersion(version)) {
        outcome.verdict = ReadOutcome::Verdict::Unreadable;
        outcome.fault = "it is of version " + std::to_string(version) + ", which this Trellum does not read";
        outcome.droppedBytes = bytes.size();
        return false;
    }
    outcome.scan.version = version;
    return true;
}

// The payload length of the record at `at`, or nothing where there is no whole, checked
// record: the torn tail, or the end.
std::optional<std::uint32_t> wholeRecordLength(std::string_view bytes, std::size_t at)
{
    // Callers keep at <= bytes.size(). The length is compared against left - RecordOverhead, so a
    // huge garbage length cannot overflow a sum. With 10 bytes left, a length of 3 needs 11 bytes
    // and gives nothing.
    const std::size_t left = bytes.size() - at;
    if (left < RecordOverhead)
        return std::nullopt;
    const auto length = get<std::uint32_t>(bytes, at);
    if (length > left - RecordOverhead)
        return std::nullopt;
    std::uint32_t crc = crc32(bytes.substr(at, 4));
    crc = crc32(bytes.substr(at + RecordOverhead, length), crc);
    if (crc != get<std::uint32_t>(bytes, at + 4))
        return std::nullopt;
    return length;
}

// A Batch's fields (a version-1 payload, or a later one after its kind); false if they do
// not fill it exactly.
bool addBatch(std::string_view fields, Scan &scan)
{
    // fields must be PayloadFixed plus whole samples, and the count must match. With 30 bytes, 8
    // remain, so the count must be 2.
    if (fields.size() < PayloadFixed || (fields.size() - PayloadFixed) % 4 != 0)
        return false;
    const auto count = get<std::uint32_t>(fields, 18);
    if (count != (fields.size() - PayloadFixed) / 4)
        return false;
    // Each batch overwrites the time and the figures, so the scan carries the last batch's values,
    // while the samples accumulate.
    scan.lastWrittenMs = get<std::int64_t>(fields, 0);
    scan.figures = Figures{get<std::int16_t>(fields, 8), get<std::int16_t>(fields, 10),
                           get<std::int16_t>(fields, 12), get<std::int16_t>(fields, 14),
                           get<std::int16_t>(fields, 16)};
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto sample = get<std::int32_t>(fields, PayloadFixed + 4 * std::size_t(i));
        scan.samples.push_back(sample);
        if (sample == RowEnd)
            ++scan.rows;
        else
            ++scan.levels;
    }
    ++scan.batches;
    // A new batch clears lastAcknowledged. Only a later Acknowledged record carrying the new count
    // sets it again.
    if (scan.run) {
        ++scan.run->batches;
        scan.run->lastAcknowledged = false;
    }
    return true;
}

bool startRun(std::string_view fields, Scan &scan)
{
    // A second RunStarted does not fit and ends the readable part.
    if (scan.run || fields.size() < 4)
        return false;
    const auto port = get<std::int16_t>(fields, 0);
    const auto length = get<std::uint16_t>(fields, 2);
    if (port < 1 || port > 4 || length > MaxDevicePath || fields.size() != 4 + std::size_t(length))
        return false;
    scan.run = RunFacts{};
    scan.run->port = port;
    scan.run->devicePath = std::string(fields.substr(4));
    return true;
}

// One record of the current version; false if it does not fit where it stands.
bool addRecord(std::string_view payload, Scan &scan)
{
    if (payload.empty())
        return false;
    const std::string_view fields = payload.substr(1);
    const auto kind = static_cast<RecordKind>(static_cast<unsigned char>(payload[0]));
    if (kind == RecordKind::Batch)
        return addBatch(fields, scan);
    if (kind == RecordKind::RunStarted)
        return startRun(fields, scan);
    // The others tell about a run that is going on.
    if (!scan.run || scan.run->ended)
        return false;
    RunFacts &run = *scan.run;
    switch (kind) {
    case RecordKind::Acknowledged:
        // The count must equal the batches seen since RunStarted and be nonzero: after 3 batches,
        // only 3 is accepted.
        if (fields.size() != 4 || run.batches == 0 || get<std::uint32_t>(fields, 0) != run.batches)
            return false;
        run.lastAcknowledged = true;
        return true;
    case RecordKind::StopRequested:
        // Four bytes carry the last batch. An empty payload is the older form and leaves lastBatch
        // at 0.
        if (fields.size() == 4)
            run.lastBatch = get<std::uint32_t>(fields, 0);
        else if (!fields.empty())
            return false;
        run.stopRequested = true;
        return true;
    case RecordKind::RunEnded:
        if (!fields.empty())
            return false;
        run.ended = true;
        return true;
    // These are listed only to cover every enumerator. A kind byte outside the enum falls through
    // to the false below.
    case RecordKind::Batch:
    case RecordKind::RunStarted:
        break;
    }
    return false;
}

// The samples as they arrived become the document's rows, left to right, by the document's
// rule (ScanDocument::beginRowBack, endRow); a row read back without its row end stays open.
void turnRowsBack(Scan &scan)
{
    // Readings after a marker collect in open until a row end or the next marker, then flush
    // appends them in the order rowback::leftToRight gives. A marker that follows levels, or
    // readings in its own row, first closes that row with a RowEnd. A marker right after a row end
    // adds none.
    std::deque<double> rows;
    std::optional<OpenRowBack> open;
    bool levelsInRow = false;
    const auto flush = [&] {
        for (const double level : rowback::leftToRight(open->firstColumn, open->readings))
            rows.push_back(level);
        open.reset();
    };
    for (const double s : scan.samples) {
        if (s == RowEnd) {
            if (open)
                flush();
            rows.push_back(RowEnd);
            levelsInRow = false;
        } else if (rowback::isMarker(static_cast<long long>(s))) {
            if (open ? !open->readings.empty() : levelsInRow) {
                if (open)
                    flush();
                rows.push_back(RowEnd);
            }
            open = OpenRowBack{rowback::firstColumn(static_cast<long long>(s)), {}};
            ++scan.rowsReadBack;
            levelsInRow = false;
        } else if (open) {
            open->readings.push_back(s);
        } else {
            rows.push_back(s);
            levelsInRow = true;
        }
    }
    scan.samples = std::move(rows);
    scan.rowBack = std::move(open);
    scan.rows = 0;
    // The open row's readings are counted as levels even though they are not in samples.
    scan.levels = scan.rowBack ? scan.rowBack->readings.size() : 0;
    for (const double s : scan.samples) {
        if (s == RowEnd)
            ++scan.rows;
        else
            ++scan.levels;
    }
    // Samples [5, RowEnd, 7] give one row from the row end plus one for the trailing 7, so rows is
    // 2.
    if ((!scan.samples.empty() && scan.samples.back() != RowEnd) || (scan.rowBack && !scan.rowBack->readings.empty()))
        ++scan.rows; // the unfinished row
}

// A journal with bytes after its header but no whole batch is damaged, not empty.
void settleVerdict(ReadOutcome &outcome)
{
    // A Batch after RunEnded counts here too, so a journal holding only such a part is still a
    // Scan.
    if (outcome.scan.batches > 0) {
        outcome.verdict = ReadOutcome::Verdict::Scan;
    } else if (outcome.droppedBytes > 0) {
        outcome.verdict = ReadOutcome::Verdict::Unreadable;
        outcome.fault = "none of its batches is whole and undamaged";
        outcome.scan = Scan{};
    } else {
        outcome.scan = Scan{}; // run records alone: nothing to recover or continue
    }
}

} // namespace

ReadOutcome readJournal(std::string_view bytes)
{
    ReadOutcome outcome;
    if (!readHeader(bytes, outcome))
        return outcome;

    Scan &scan = outcome.scan;
    std::size_t at = HeaderSize;
    // Where the last batch's samples begin in scan.samples.
    std::size_t lastBatchStart = 0;
    // Stops at the first place without a whole, checked record.
    while (const std::optional<std::uint32_t> length = wholeRecordLength(bytes, at)) {
        const std::string_view payload = bytes.substr(at + RecordOverhead, *length);
        const std::size_t before = scan.samples.size();
        // A record that does not fit is taken for damage: it and all after it are dropped.
        if (scan.version == 1 ? !addBatch(payload, scan) : !addRecord(payload, scan))
            break;
        // Reading payload[0] is safe here: addRecord rejects an empty payload. before marks where
        // this batch's samples start.
        if (scan.version == 1 || static_cast<unsigned char>(payload[0]) == std::uint8_t(RecordKind::Batch))
            lastBatchStart = before;
        at += RecordOverhead + *length;
    }
    // This runs before turnRowsBack reorders the samples, so lastBatchSamples keeps the arrival
    // order. The cast back is exact because every sample came from an int32.
    if (scan.run && scan.run->batches > 0) {
        scan.run->lastBatchSamples.reserve(scan.samples.size() - lastBatchStart);
        for (auto s = scan.samples.begin() + std::ptrdiff_t(lastBatchStart); s != scan.samples.end(); ++s)
            scan.run->lastBatchSamples.push_back(static_cast<std::int32_t>(*s));
    }
    turnRowsBack(scan);

    // at lies just past the last accepted record. ScanJournal::adopt truncates the file to
    // validBytes before it appends again.
    outcome.validBytes = at;
    outcome.droppedBytes = bytes.size() - at;
    settleVerdict(outcome);
    return outcome;
}

} // namespace journalformat
