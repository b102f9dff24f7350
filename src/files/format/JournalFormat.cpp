#include "JournalFormat.h"

#include <array>
#include <type_traits>

namespace journalformat {

namespace {

constexpr char Magic[8] = {'T', 'R', 'L', 'M', 'J', 'R', 'N', 'L'};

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

template <typename T>
void put(std::string &out, T value)
{
    using U = std::make_unsigned_t<T>;
    const U u = static_cast<U>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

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

std::uint32_t crc32(std::string_view bytes, std::uint32_t crc)
{
    crc = ~crc;
    for (const char ch : bytes)
        crc = CrcTable[(crc ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

std::string header()
{
    std::string out(Magic, sizeof Magic);
    put<std::uint32_t>(out, Version);
    put<std::uint32_t>(out, crc32(out));
    return out;
}

void appendRecord(std::string &out, const Batch &batch)
{
    const std::size_t start = out.size();
    const auto length = static_cast<std::uint32_t>(PayloadFixed + 4 * batch.samples.size());
    put<std::uint32_t>(out, length);
    put<std::uint32_t>(out, 0); // the checksum, once the payload is there
    put<std::int64_t>(out, batch.writtenAtMs);
    const Figures &f = batch.figures;
    for (const std::int16_t v : {f.minLevel, f.maxLevel, f.minRowWidth, f.column, f.row})
        put<std::int16_t>(out, v);
    put<std::uint32_t>(out, static_cast<std::uint32_t>(batch.samples.size()));
    for (const std::int32_t s : batch.samples)
        put<std::int32_t>(out, s);

    const std::string_view record(out.data() + start, out.size() - start);
    std::uint32_t crc = crc32(record.substr(0, 4));
    crc = crc32(record.substr(RecordOverhead), crc);
    std::string checksum;
    put<std::uint32_t>(checksum, crc);
    out.replace(start + 4, 4, checksum);
}

namespace {

// False when the header alone settles the outcome: a file cut short before its first batch
// (nothing to recover), or one that is not a journal this program reads.
bool readHeader(std::string_view bytes, ReadOutcome &outcome)
{
    const std::string expected = header();
    if (bytes.size() < HeaderSize) {
        // Cut short while the file was being created: nothing was in it yet.
        outcome.droppedBytes = bytes.size();
        if (expected.compare(0, bytes.size(), bytes) == 0)
            return false;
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
    if (get<std::uint32_t>(bytes, 12) != crc32(bytes.substr(0, 12))) {
        outcome.verdict = ReadOutcome::Verdict::Unreadable;
        outcome.fault = "its header is damaged";
        outcome.droppedBytes = bytes.size();
        return false;
    }
    const auto version = get<std::uint32_t>(bytes, 8);
    if (version != Version) {
        outcome.verdict = ReadOutcome::Verdict::Unreadable;
        outcome.fault = "it is of version " + std::to_string(version) + ", which this Trellum does not read";
        outcome.droppedBytes = bytes.size();
        return false;
    }
    return true;
}

// The payload length of the record at `at`, or 0 where there is no whole, checked record:
// the torn tail, or the end.
std::uint32_t wholeRecordLength(std::string_view bytes, std::size_t at)
{
    const std::size_t left = bytes.size() - at;
    if (left < RecordOverhead)
        return 0;
    const auto length = get<std::uint32_t>(bytes, at);
    if (length < PayloadFixed || (length - PayloadFixed) % 4 != 0 || length > left - RecordOverhead)
        return 0;
    std::uint32_t crc = crc32(bytes.substr(at, 4));
    crc = crc32(bytes.substr(at + RecordOverhead, length), crc);
    if (crc != get<std::uint32_t>(bytes, at + 4))
        return 0;
    const auto count = get<std::uint32_t>(bytes, at + RecordOverhead + 18);
    if (count != (length - PayloadFixed) / 4)
        return 0;
    return length;
}

void addBatch(std::string_view payload, Scan &scan)
{
    const auto count = get<std::uint32_t>(payload, 18);
    scan.lastWrittenMs = get<std::int64_t>(payload, 0);
    scan.figures = Figures{get<std::int16_t>(payload, 8), get<std::int16_t>(payload, 10),
                           get<std::int16_t>(payload, 12), get<std::int16_t>(payload, 14),
                           get<std::int16_t>(payload, 16)};
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto sample = get<std::int32_t>(payload, PayloadFixed + 4 * std::size_t(i));
        scan.samples.push_back(sample);
        if (sample == RowEnd)
            ++scan.rows;
        else
            ++scan.levels;
    }
    ++scan.batches;
}

// A journal with bytes after its header but no whole batch is damaged, not empty.
void settleVerdict(ReadOutcome &outcome)
{
    if (outcome.scan.batches > 0) {
        outcome.verdict = ReadOutcome::Verdict::Scan;
    } else if (outcome.droppedBytes > 0) {
        outcome.verdict = ReadOutcome::Verdict::Unreadable;
        outcome.fault = "none of its batches is whole and undamaged";
        outcome.scan = Scan{};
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
    while (const std::uint32_t length = wholeRecordLength(bytes, at)) {
        addBatch(bytes.substr(at + RecordOverhead, length), scan);
        at += RecordOverhead + length;
    }
    if (!scan.samples.empty() && scan.samples.back() != RowEnd)
        ++scan.rows; // the unfinished row

    outcome.validBytes = at;
    outcome.droppedBytes = bytes.size() - at;
    settleVerdict(outcome);
    return outcome;
}

} // namespace journalformat
