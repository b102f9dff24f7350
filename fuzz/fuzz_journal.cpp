// Two kinds of input, chosen by the first byte.
//  - Any bytes as a journal: the reader gives one consistent verdict, and its valid prefix
//    read alone gives the same scan with nothing dropped.
//  - A journal built from the bytes, cut at a point and with one payload byte changed that
//    the bytes choose: exactly the batches wholly before both come back, unchanged.

#include "JournalFormat.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace journalformat;

void check(bool condition)
{
    if (!condition)
        std::abort();
}

bool sameScan(const Scan &a, const Scan &b)
{
    return a.samples == b.samples && a.figures == b.figures && a.lastWrittenMs == b.lastWrittenMs
           && a.batches == b.batches && a.levels == b.levels && a.rows == b.rows;
}

void anyBytes(std::string_view bytes)
{
    const ReadOutcome out = readJournal(bytes);
    check(out.validBytes + out.droppedBytes == bytes.size());
    switch (out.verdict) {
    case ReadOutcome::Verdict::Empty:
        check(out.scan.samples.empty() && out.scan.batches == 0 && out.fault.empty());
        return;
    case ReadOutcome::Verdict::Unreadable:
        check(!out.fault.empty() && out.scan.samples.empty());
        return;
    case ReadOutcome::Verdict::Scan:
        break;
    }
    check(out.scan.batches > 0 && out.validBytes >= HeaderSize);
    std::size_t rowEnds = 0;
    for (double s : out.scan.samples)
        rowEnds += s == RowEnd;
    check(out.scan.levels + rowEnds == out.scan.samples.size());
    const bool openRow = !out.scan.samples.empty() && out.scan.samples.back() != RowEnd;
    check(out.scan.rows == rowEnds + (openRow ? 1 : 0));
    const ReadOutcome again = readJournal(bytes.substr(0, out.validBytes));
    check(again.verdict == ReadOutcome::Verdict::Scan && again.droppedBytes == 0);
    check(sameScan(again.scan, out.scan));
}

void builtAndDamaged(const std::uint8_t *data, std::size_t size)
{
    if (size < 4)
        return;
    std::size_t at = 4;
    auto next = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
    std::vector<Batch> batches;
    while (at < size && batches.size() < 16) {
        Batch b;
        b.writtenAtMs = std::int64_t(next()) << 32 | next();
        b.figures = {std::int16_t(next() - 128), std::int16_t(next()), std::int16_t(next() * 40),
                     std::int16_t(next()), std::int16_t(next())};
        const int n = next() % 24;
        for (int i = 0; i < n; ++i) {
            const std::uint8_t v = next();
            b.samples.push_back(v >= 240 ? RowEnd : std::int32_t(v) - 20);
        }
        batches.push_back(std::move(b));
    }
    std::string journal = header();
    std::vector<std::size_t> ends;
    for (const Batch &b : batches) {
        appendRecord(journal, b);
        ends.push_back(journal.size());
    }
    const std::size_t cut = (std::size_t(data[1]) << 8 | data[2]) % (journal.size() + 1);
    std::string damaged = journal.substr(0, cut);
    // One byte of a payload changed (never the length field, whose change may re-frame the
    // rest rather than fail the checksum of its own record).
    std::size_t damagedAt = damaged.size();
    if (data[3] != 0 && !ends.empty()) {
        const std::size_t record = data[3] % ends.size();
        const std::size_t start = record == 0 ? HeaderSize : ends[record - 1];
        const std::size_t pos = start + RecordOverhead + (data[0] >> 1) % (ends[record] - start - RecordOverhead);
        if (pos < damaged.size()) {
            damaged[pos] = static_cast<char>(damaged[pos] ^ data[3]);
            damagedAt = pos;
        }
    }

    std::size_t whole = 0;
    while (whole < ends.size() && ends[whole] <= cut && ends[whole] <= damagedAt)
        ++whole;
    const ReadOutcome out = readJournal(damaged);
    if (whole == 0) {
        check(out.verdict == (damaged.size() <= HeaderSize ? ReadOutcome::Verdict::Empty
                                                           : ReadOutcome::Verdict::Unreadable));
        return;
    }
    check(out.verdict == ReadOutcome::Verdict::Scan);
    check(out.scan.batches == whole && out.validBytes == ends[whole - 1]);
    std::deque<double> samples;
    for (std::size_t i = 0; i < whole; ++i)
        samples.insert(samples.end(), batches[i].samples.begin(), batches[i].samples.end());
    check(out.scan.samples == samples);
    check(out.scan.figures == batches[whole - 1].figures);
    check(out.scan.lastWrittenMs == batches[whole - 1].writtenAtMs);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    if (data[0] & 1)
        builtAndDamaged(data, size);
    else
        anyBytes(std::string_view(reinterpret_cast<const char *>(data) + 1, size - 1));
    return 0;
}
