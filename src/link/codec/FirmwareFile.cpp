/*
 * Turns the text of a Motorola S-record file into one contiguous firmware image, and refuses the
 * whole file at the first thing wrong with it. readSRecords walks the text line by line and
 * decodes and checks each record. It collects the data bytes in an address-ordered map and keeps
 * each data record's span. After the last line it requires an end record and checks that the spans
 * leave no hole, then flattens the map into the image. Errors name the line through lineError and
 * addresses through hex4.
 */
#include "link/codec/FirmwareFile.h"

#include <algorithm>
#include <map>
#include <vector>

namespace rcx {

namespace {

// Gives the value of one hexadecimal digit in either case, or -1 for any other character, which
// the caller turns into an error naming the column.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

std::string lineError(std::size_t line, const std::string &what)
{
    return "line " + std::to_string(line) + ": " + what;
}

std::string records(std::uint32_t n)
{
    return std::to_string(n) + (n == 1 ? " data record" : " data records");
}

// Prints four hex digits for an address that fits 16 bits and eight otherwise: 0x8000 gives
// "0x8000" and 0x10000 gives "0x00010000", so an address outside the firmware's range still prints
// in full.
std::string hex4(std::uint32_t v)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s = "0x";
    for (int shift = v > 0xFFFF ? 28 : 12; shift >= 0; shift -= 4)
        s += digits[(v >> shift) & 0xF];
    return s;
}

} // namespace

// Adds the bytes in 32 bits, then keeps the low 16. An image shorter than ChecksumSpan is summed
// over all its bytes, a longer one over its first ChecksumSpan bytes only.
std::uint16_t FirmwareImage::checksum() const
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < data.size() && i < ChecksumSpan; ++i)
        sum += data[i];
    return std::uint16_t(sum & 0xFFFF);
}

FirmwareRead readSRecords(std::string_view text)
{
    FirmwareRead result;
    auto fail = [&result](std::string error) {
        result.error = std::move(error);
        return result;
    };
    if (text.size() > MaxFirmwareFileBytes)
        return fail("the file is larger than any firmware file (" + std::to_string(text.size()) + " bytes)");

    // Address to byte; an address given twice with another value is a broken file, the same
    // value twice is a harmless overlap.
    std::map<std::uint32_t, std::uint8_t> bytes;
    // Each data record's first address, one past its last, and its line: a hole names the
    // record after it.
    struct Span {
        std::uint32_t begin, end;
        std::size_t line;
    };
    std::vector<Span> spans;
    std::uint32_t dataRecords = 0; // as a count record counts them, empty ones too
    std::size_t lineNo = 0;
    std::size_t lastLine = 0;
    bool ended = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // A last line without a newline ends at the text's end; pos then passes text.size() and
        // the loop stops.
        const std::size_t eol = std::min(text.find('\n', pos), text.size());
        std::string_view line = text.substr(pos, eol - pos);
        pos = eol + 1;
        ++lineNo;
        // Trailing carriage returns, spaces and tabs are dropped, so CRLF files read alike. A line
        // left empty is skipped but still counted, so the line numbers in errors match the file's.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        if (line.empty())
            continue;
        lastLine = lineNo;
        if (line[0] != 'S' && line[0] != 's')
            return fail(lineError(lineNo, "not an S-record (a record begins with S)"));
        // Checked only once the line is known to begin with S, so a stray line that is not a
        // record, after the end, reports as not an S-record.
        if (ended)
            return fail(lineError(lineNo, "a record after the end record"));
        // At least four characters (S, the type digit and one hex pair), so raw below always holds
        // a count byte.
        if (line.size() < 4 || line[1] < '0' || line[1] > '9')
            return fail(lineError(lineNo, "not an S-record (no record type)"));
        const int type = line[1] - '0';
        if (type == 4)
            return fail(lineError(lineNo, "S4 is not a record type"));
        std::vector<std::uint8_t> raw;
        // Decodes the pairs after the type digit: count, address, data, checksum. An odd number of
        // digits leaves the last one without its partner and fails at that column.
        for (std::size_t i = 2; i < line.size(); i += 2) {
            const int h = hexDigit(line[i]);
            const int l = i + 1 < line.size() ? hexDigit(line[i + 1]) : -1;
            if (h < 0 || l < 0)
                return fail(lineError(lineNo, "not hexadecimal digits at column " + std::to_string(i + 1)));
            raw.push_back(std::uint8_t(h * 16 + l));
        }
        const std::size_t count = raw[0];
        // The count covers everything after itself: address, data and checksum. An S1 record with
        // count 0x13 = 19 carries 2 address bytes, 16 data bytes and the checksum, 20 bytes in raw
        // with the count.
        if (count + 1 != raw.size())
            return fail(lineError(lineNo, "the record says " + std::to_string(count) + " bytes but holds " +
                                              std::to_string(raw.size() - 1)));
        unsigned sum = 0;
        for (std::size_t i = 0; i + 1 < raw.size(); ++i)
            sum += raw[i];
        // The checksum is the one's complement of the low byte of the sum of the count, address
        // and data bytes.
        if (std::uint8_t(~sum) != raw.back())
            return fail(lineError(lineNo, "wrong checksum"));
        // S2, S6 and S8 carry 3-byte addresses, S3 and S7 4 bytes, and S0, S1, S5 and S9 2 bytes.
        const std::size_t addressBytes = (type == 2 || type == 8 || type == 6) ? 3 : (type == 3 || type == 7) ? 4 : 2;
        // Requires room for the address and the checksum; a record with no data bytes still
        // passes.
        if (count < addressBytes + 1)
            return fail(lineError(lineNo, "the record is too short for its address"));
        std::uint32_t address = 0;
        for (std::size_t i = 0; i < addressBytes; ++i)
            address = (address << 8) | raw[1 + i];
        const std::size_t dataBegin = 1 + addressBytes;
        const std::size_t dataEnd = raw.size() - 1;
        switch (type) {
        case 1:
        case 2:
        case 3:
            for (std::size_t i = dataBegin; i < dataEnd; ++i) {
                const std::uint32_t at = address + std::uint32_t(i - dataBegin);
                // Each byte is checked on its own, so a record that begins inside the range but
                // runs past 0xCFFF fails at its first byte beyond it.
                if (at < FirmwareLowest || at >= FirmwareEnd)
                    return fail(lineError(lineNo, "address " + hex4(at) + " is outside the firmware's memory (" +
                                                      hex4(FirmwareLowest) + " to " + hex4(FirmwareEnd - 1) + ")"));
                // emplace leaves an existing entry alone and reports it as not inserted, so a
                // repeated address with the same value is accepted; only a different value is an
                // error.
                const auto [it, inserted] = bytes.emplace(at, raw[i]);
                if (!inserted && it->second != raw[i])
                    return fail(lineError(lineNo, "address " + hex4(at) + " is given twice"));
            }
            // Only records with data add a span, while the count below includes empty ones, so
            // that a count record can match it exactly.
            if (dataEnd > dataBegin)
                spans.push_back({address, address + std::uint32_t(dataEnd - dataBegin), lineNo});
            ++dataRecords;
            break;
        case 5:
        case 6:
            // The count of data records so far: fewer in the file is a file that lost some.
            if (address != dataRecords)
                return fail(lineError(lineNo, "the count record says " + records(address) + ", but the file has " +
                                                  std::to_string(dataRecords) + " before it"));
            break;
        case 7:
        case 8:
        case 9:
            // From here on any further record is refused, though blank lines may still follow.
            ended = true;
            break;
        default: // S0 header: nothing to load
            break;
        }
    }
    // bytes is empty whenever no data record held a byte, which also covers an empty text or one
    // of only blank lines.
    if (lineNo == 0 || bytes.empty())
        return fail("the file holds no firmware (no data records)");
    // A file cut off at a line ends without its end record; what was read is not the firmware.
    if (!ended)
        return fail("the file ends after line " + std::to_string(lastLine) +
                    " without its end record (S7, S8 or S9): it is cut off");
    // The firmware is one piece: a hole is a record that went missing, not memory to zero.
    std::sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) { return a.begin < b.begin; });
    // Taking front is safe because bytes is non-empty and every byte came from a record that added
    // a span. Overlaps pass because reached only grows. With spans 0x8000–0x8010 and
    // 0x8020–0x8030, reached is 0x8010 when the second comes, and the error names 0x8010 to
    // 0x801F.
    std::uint32_t reached = spans.front().end;
    for (const Span &s : spans) {
        if (s.begin > reached)
            return fail(lineError(s.line, "no record gives " + hex4(reached) + " to " + hex4(s.begin - 1) +
                                              ", just before this record's " + hex4(s.begin)));
        reached = std::max(reached, s.end);
    }
    // With no holes, the map's keys run without gaps from the lowest address. Copying its values
    // in key order therefore puts the byte for address start + i at data[i]. The start fits 16
    // bits because every address is below FirmwareEnd.
    const std::uint32_t first = bytes.begin()->first;
    result.image.start = std::uint16_t(first);
    result.image.data.reserve(bytes.size());
    for (const auto &entry : bytes)
        result.image.data.push_back(entry.second);
    result.ok = true;
    return result;
}

} // namespace rcx
