// Two kinds of input, chosen by the first byte.
//  - Any bytes as a journal: the reader gives one consistent verdict, and its valid prefix
//    read alone gives the same scan with nothing dropped.
//  - A journal built from the bytes (of version 1, or of the current version with records of
//    every kind and now and then one that does not fit where it stands), cut at a point and
//    with one payload byte changed that the bytes choose: exactly the records wholly before
//    the cut, the change and the first record that does not fit come back, and with them the
//    scan and the run's facts they tell.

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
           && a.batches == b.batches && a.levels == b.levels && a.rows == b.rows && a.version == b.version
           && a.run == b.run && a.rowBack == b.rowBack && a.rowsReadBack == b.rowsReadBack;
}

void checkRunFacts(const Scan &scan)
{
    if (!scan.run)
        return;
    const RunFacts &run = *scan.run;
    check(scan.version == Version);
    check(run.port >= 1 && run.port <= 4 && run.devicePath.size() <= MaxDevicePath);
    check(run.batches <= scan.batches);
    if (run.batches == 0)
        check(run.lastAcknowledged && run.lastBatchSamples.empty());
    // Without rows read back, the samples as they arrived are the document's.
    if (scan.rowsReadBack > 0)
        return;
    check(run.lastBatchSamples.size() <= scan.samples.size());
    auto tail = scan.samples.end() - std::ptrdiff_t(run.lastBatchSamples.size());
    for (const std::int32_t s : run.lastBatchSamples)
        check(*tail++ == s);
}

void anyBytes(std::string_view bytes)
{
    const ReadOutcome out = readJournal(bytes);
    check(out.validBytes + out.droppedBytes == bytes.size());
    switch (out.verdict) {
    case ReadOutcome::Verdict::Empty:
        check(out.scan.samples.empty() && out.scan.batches == 0 && !out.scan.run && out.fault.empty());
        return;
    case ReadOutcome::Verdict::Unreadable:
        check(!out.fault.empty() && out.scan.samples.empty() && !out.scan.run);
        return;
    case ReadOutcome::Verdict::Scan:
        break;
    }
    check(out.scan.batches > 0 && out.validBytes >= HeaderSize);
    check(out.scan.version == 1 || out.scan.version == Version);
    std::size_t rowEnds = 0;
    for (double s : out.scan.samples)
        rowEnds += s == RowEnd;
    const std::size_t openReadings = out.scan.rowBack ? out.scan.rowBack->readings.size() : 0;
    check(out.scan.levels + rowEnds == out.scan.samples.size() + openReadings);
    const bool openRow = (!out.scan.samples.empty() && out.scan.samples.back() != RowEnd) || openReadings > 0;
    check(out.scan.rows == rowEnds + (openRow ? 1 : 0));
    checkRunFacts(out.scan);
    const ReadOutcome again = readJournal(bytes.substr(0, out.validBytes));
    check(again.verdict == ReadOutcome::Verdict::Scan && again.droppedBytes == 0);
    check(sameScan(again.scan, out.scan));
}

std::string le(std::uint64_t value, int bytes)
{
    std::string out;
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return out;
}

std::string batchFields(const Batch &b)
{
    std::string out = le(std::uint64_t(b.writtenAtMs), 8);
    for (const std::int16_t v : {b.figures.minLevel, b.figures.maxLevel, b.figures.minRowWidth, b.figures.column,
                                 b.figures.row})
        out += le(std::uint16_t(v), 2);
    out += le(b.samples.size(), 4);
    for (const std::int32_t s : b.samples)
        out += le(std::uint32_t(s), 4);
    return out;
}

// The journal as it is built, and what each of its records tells a reader.
struct Built {
    bool v1 = false;
    std::string bytes;
    std::vector<std::size_t> ends;     // where each record ends
    std::vector<Scan> after;           // the scan as read up to and with each record
    std::size_t firstOdd = SIZE_MAX;   // the first record that does not fit
};

class Builder {
public:
    Builder(const std::uint8_t *data, std::size_t size) : m_data(data), m_size(size) {}

    Built build()
    {
        m_built.v1 = next() % 4 == 0;
        m_scan.version = m_built.v1 ? 1 : Version;
        if (m_built.v1) {
            m_built.bytes = header();
            m_built.bytes[8] = 1;
            m_built.bytes.replace(12, 4, le(crc32(std::string_view(m_built.bytes).substr(0, 12)), 4));
        } else {
            m_built.bytes = header();
        }
        while (m_at < m_size && m_built.ends.size() < 24) {
            const std::uint8_t op = next();
            if (op >= 240)
                addOdd(op);
            else if (m_built.v1)
                addBatch();
            else
                addRecord(op % 8);
            m_built.ends.push_back(m_built.bytes.size());
            m_built.after.push_back(m_scan);
        }
        return std::move(m_built);
    }

private:
    std::uint8_t next() { return m_at < m_size ? m_data[m_at++] : 0; }

    bool runGoesOn() const { return m_scan.run && !m_scan.run->ended; }

    void addRecord(int kind)
    {
        if (kind == 4 && !m_scan.run) {
            const int port = 1 + next() % 4;
            std::string path(next() == 255 ? MaxDevicePath : next() % 40, 'd');
            for (char &c : path)
                c = static_cast<char>(next());
            appendRunStarted(m_built.bytes, port, path);
            m_scan.run = RunFacts{};
            m_scan.run->port = port;
            m_scan.run->devicePath = path;
        } else if (kind == 5 && runGoesOn() && m_scan.run->batches > 0) {
            appendAcknowledged(m_built.bytes, std::uint32_t(m_scan.run->batches));
            m_scan.run->lastAcknowledged = true;
        } else if (kind == 6 && runGoesOn()) {
            appendStopRequested(m_built.bytes, std::uint32_t(m_scan.run->batches + 1));
            m_scan.run->stopRequested = true;
            m_scan.run->lastBatch = m_scan.run->batches + 1;
        } else if (kind == 7 && runGoesOn()) {
            appendRunEnded(m_built.bytes);
            m_scan.run->ended = true;
        } else {
            addBatch();
        }
    }

    void addBatch()
    {
        Batch b;
        b.writtenAtMs = std::int64_t(next()) << 32 | next();
        b.figures = {std::int16_t(next() - 128), std::int16_t(next()), std::int16_t(next() * 40),
                     std::int16_t(next()), std::int16_t(next())};
        const int n = next() % 24;
        for (int i = 0; i < n; ++i) {
            const std::uint8_t v = next();
            b.samples.push_back(v >= 240 ? RowEnd : std::int32_t(v) - 20);
        }
        if (m_built.v1)
            appendFramed(m_built.bytes, batchFields(b));
        else
            appendRecord(m_built.bytes, b);
        m_scan.samples.insert(m_scan.samples.end(), b.samples.begin(), b.samples.end());
        m_scan.figures = b.figures;
        m_scan.lastWrittenMs = b.writtenAtMs;
        ++m_scan.batches;
        if (m_scan.run) {
            ++m_scan.run->batches;
            m_scan.run->lastAcknowledged = false;
            m_scan.run->lastBatchSamples = b.samples;
        }
    }

    // A checked record that does not fit where it stands: the writer never makes one.
    void addOdd(std::uint8_t op)
    {
        if (m_built.firstOdd == SIZE_MAX)
            m_built.firstOdd = m_built.ends.size();
        const auto kind = [](RecordKind k) { return std::string(1, static_cast<char>(k)); };
        const std::uint8_t extra = next();
        std::string payload;
        if (m_built.v1) {
            // Too short, or samples that do not fill it.
            payload = extra % 2 ? std::string(op % 16, char(extra)) : batchFields(Batch{});
            if (extra % 2 == 0)
                payload.replace(18, 4, le(1, 4));
            appendFramed(m_built.bytes, payload);
            return;
        }
        switch (op % 8) {
        case 0: // no kind, or one unknown
            payload = extra % 2 ? std::string() : std::string(1, static_cast<char>(6 + extra % 250));
            break;
        case 1: // a batch whose count does not fill it
            payload = kind(RecordKind::Batch) + std::string(PayloadFixed - 4, '\0') + le(1 + extra % 3, 4);
            break;
        case 2: // a port out of bounds
            payload = kind(RecordKind::RunStarted) + le(std::uint16_t(extra % 2 ? 5 + extra : -(extra % 3)), 2)
                      + le(0, 2);
            break;
        case 3: // a path too long, or one that does not fill the record
            if (extra % 4 == 0)
                payload = kind(RecordKind::RunStarted) + le(1, 2) + le(MaxDevicePath + 1, 2)
                          + std::string(MaxDevicePath + 1, 'p');
            else
                payload = kind(RecordKind::RunStarted) + le(2, 2) + le(extra % 8, 2) + std::string(extra % 7, 'p');
            if (payload.size() == 5 + std::size_t(extra % 8) && extra % 4 != 0)
                payload.push_back('p');
            break;
        case 4: // the acknowledgement of a batch that is not the last
            payload = kind(RecordKind::Acknowledged) + le(m_scan.run ? m_scan.run->batches + 1 : 0, 4);
            break;
        case 5: // a stop or an end with fields
            payload = kind(extra % 2 ? RecordKind::StopRequested : RecordKind::RunEnded) + std::string(1, char(extra));
            break;
        case 6: // a second start, or a run's step before its start
            if (m_scan.run)
                payload = kind(RecordKind::RunStarted) + le(1, 2) + le(0, 2);
            else
                payload = kind(RecordKind::StopRequested);
            break;
        default: // a run's step after its end, or the end before the start
            payload = kind(m_scan.run ? RecordKind::StopRequested : RecordKind::RunEnded);
            if (m_scan.run && !m_scan.run->ended)
                payload = kind(RecordKind::Acknowledged) + le(m_scan.run->batches + 1, 4);
            break;
        }
        appendFramed(m_built.bytes, payload);
    }

    const std::uint8_t *m_data;
    std::size_t m_size;
    std::size_t m_at = 4;
    Built m_built;
    Scan m_scan;
};

void builtAndDamaged(const std::uint8_t *data, std::size_t size)
{
    if (size < 4)
        return;
    const Built built = Builder(data, size).build();
    const std::vector<std::size_t> &ends = built.ends;
    const std::string &journal = built.bytes;
    const std::size_t cut = (std::size_t(data[1]) << 8 | data[2]) % (journal.size() + 1);
    std::string damaged = journal.substr(0, cut);
    // One byte of a payload changed (never the length field, whose change may re-frame the
    // rest rather than fail the checksum of its own record).
    std::size_t damagedAt = damaged.size();
    if (data[3] != 0 && !ends.empty()) {
        const std::size_t record = data[3] % ends.size();
        const std::size_t start = record == 0 ? HeaderSize : ends[record - 1];
        const std::size_t payload = ends[record] - start - RecordOverhead;
        const std::size_t pos = start + RecordOverhead + (payload ? (data[0] >> 1) % payload : 0);
        if (payload > 0 && pos < damaged.size()) {
            damaged[pos] = static_cast<char>(damaged[pos] ^ data[3]);
            damagedAt = pos;
        }
    }

    std::size_t whole = 0;
    while (whole < ends.size() && whole < built.firstOdd && ends[whole] <= cut && ends[whole] <= damagedAt)
        ++whole;
    const ReadOutcome out = readJournal(damaged);
    anyBytes(damaged);
    const std::size_t validBytes = whole == 0 ? HeaderSize : ends[whole - 1];
    const std::size_t batches = whole == 0 ? 0 : built.after[whole - 1].batches;
    if (batches == 0) {
        const bool nothingDropped = damaged.size() <= HeaderSize || damaged.size() == validBytes;
        check(out.verdict == (nothingDropped ? ReadOutcome::Verdict::Empty : ReadOutcome::Verdict::Unreadable));
        return;
    }
    check(out.verdict == ReadOutcome::Verdict::Scan);
    check(out.validBytes == validBytes);
    const Scan &expected = built.after[whole - 1];
    check(out.scan.samples == expected.samples && out.scan.figures == expected.figures
          && out.scan.lastWrittenMs == expected.lastWrittenMs && out.scan.batches == expected.batches);
    check(out.scan.version == expected.version && out.scan.run == expected.run);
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
