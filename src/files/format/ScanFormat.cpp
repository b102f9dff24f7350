#include "ScanFormat.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

namespace scanformat {

namespace {

constexpr double Pow10[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                              1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

constexpr const char *HeaderNames[3] = {"smallest level", "largest level", "narrowest row width"};

bool isSeparator(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool parseNumber(std::string_view text, double &value)
{
    // Fast path for what the program writes itself: an optional minus and a few digits.
    {
        std::size_t i = 0;
        const bool negative = !text.empty() && text[0] == '-';
        if (negative)
            i = 1;
        const std::size_t digits = text.size() - i;
        if (digits > 0 && digits <= 15) {
            std::int64_t n = 0;
            bool allDigits = true;
            for (; i < text.size(); ++i) {
                const unsigned d = static_cast<unsigned char>(text[i]) - '0';
                if (d > 9) {
                    allDigits = false;
                    break;
                }
                n = n * 10 + d;
            }
            if (allDigits) {
                value = negative ? -double(n) : double(n);
                return true;
            }
        }
    }
    std::string_view rest = text;
    if (!rest.empty() && rest[0] == '+') {
        rest.remove_prefix(1);
        if (!rest.empty() && rest[0] == '-')
            return false;
    }
    if (rest.empty())
        return false;
    const char *end = rest.data() + rest.size();
    const auto [ptr, ec] = std::from_chars(rest.data(), end, value, std::chars_format::general);
    return ec == std::errc() && ptr == end && std::isfinite(value);
}

std::string quoted(std::string_view text)
{
    constexpr std::size_t Shown = 24;
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size() && i < Shown; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out += char(c);
        } else {
            static const char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    if (text.size() > Shown)
        out += "...";
    out += '"';
    return out;
}

} // namespace

std::size_t formatLine(double value, char *out)
{
    char *p = out;
    *p++ = value < 0 ? '-' : ' ';
    const double magnitude = std::fabs(value);
    char *const limit = out + MaxLineLength - 3;
    if (magnitude == std::trunc(magnitude) && magnitude < 9.0e18) {
        p = std::to_chars(p, limit, static_cast<std::uint64_t>(magnitude)).ptr;
    } else {
        // Shortest digits that read back exactly; fixed notation keeps it a plain decimal
        // number (a whole number this large still gets no decimal point).
        const auto r = std::to_chars(p, limit, magnitude, std::chars_format::fixed);
        p = r.ec == std::errc() ? r.ptr : std::to_chars(p, limit, magnitude).ptr;
    }
    *p++ = ' ';
    *p++ = '\r';
    *p++ = '\n';
    return std::size_t(p - out);
}

void appendLine(std::string &text, double value)
{
    char line[MaxLineLength];
    text.append(line, formatLine(value, line));
}

std::string formatScan(const ScanData &data)
{
    std::string text;
    text.reserve((data.samples.size() + 3) * 6);
    appendLine(text, data.minLevel);
    appendLine(text, data.maxLevel);
    appendLine(text, data.minRowWidth);
    for (const double s : data.samples)
        appendLine(text, s);
    return text;
}

std::string Fault::text() const
{
    return "line " + std::to_string(line) + ": " + what;
}

bool ScanReader::fail(std::size_t line, std::string what)
{
    m_failed = true;
    m_fault = Fault{line, std::move(what)};
    m_data = ScanData();
    m_partial.clear();
    return false;
}

bool ScanReader::takeValue(std::string_view text, std::size_t line)
{
    if (text.size() > MaxValueLength)
        return fail(line, quoted(text) + " is too long for a number");
    m_lastValueLine = line;
    double value = 0;
    const bool isNumber = parseNumber(text, value);
    if (m_headerRead < 3) {
        const std::string name = HeaderNames[m_headerRead];
        if (!isNumber)
            return fail(line, "the " + name + " " + quoted(text) + " is not a number");
        if (value != std::trunc(value))
            return fail(line, "the " + name + " " + quoted(text) + " is not a whole number");
        if (value < -32768 || value > 32767)
            return fail(line, "the " + name + " " + quoted(text) +
                                  " is outside the range -32768 to 32767");
        const auto v = static_cast<std::int16_t>(value);
        if (m_headerRead == 0)
            m_data.minLevel = v;
        else if (m_headerRead == 1)
            m_data.maxLevel = v;
        else
            m_data.minRowWidth = v;
        ++m_headerRead;
        return true;
    }
    if (!isNumber)
        return fail(line, quoted(text) + " is not a number");
    m_data.samples.push_back(value);
    return true;
}

// Goes on with the value that the last piece cut off; p moves past what belongs to it.
bool ScanReader::continuePartial(const char *&p, const char *end)
{
    const char *start = p;
    while (p < end && !isSeparator(*p))
        ++p;
    if (m_partial.size() + std::size_t(p - start) > MaxValueLength) {
        m_partial.append(start, std::min<std::size_t>(std::size_t(p - start), 32));
        return fail(m_partialLine, quoted(m_partial) + " is too long for a number");
    }
    m_partial.append(start, p);
    if (p == end)
        return true;
    const std::string value = std::exchange(m_partial, std::string());
    return takeValue(value, m_partialLine);
}

// Counts the lines as it goes: CR LF is one line end, and so are LF and CR alone.
bool ScanReader::skipSeparator(char c)
{
    if (c == '\r') {
        ++m_line;
        m_lastWasCr = true;
        return true;
    }
    if (c == '\n') {
        if (!m_lastWasCr)
            ++m_line;
        m_lastWasCr = false;
        return true;
    }
    m_lastWasCr = false;
    return c == ' ' || c == '\t';
}

// The common sample, a few digits with an optional minus and decimals, read in the same pass
// that finds its end. Returns where it ends, or null for anything else (the general path).
// With at most 15 digits, n / 10^d is the correctly rounded value of the text, exactly what
// from_chars gives.
const char *ScanReader::readPlainSample(const char *p, const char *end)
{
    const char c = *p;
    const char *q = p + (c == '-');
    std::uint64_t n = 0;
    int digits = 0;
    int decimals = -1;
    for (; q < end && digits < 16; ++q) {
        const unsigned d = static_cast<unsigned char>(*q - '0');
        if (d <= 9) {
            n = n * 10 + d;
            ++digits;
            if (decimals >= 0)
                ++decimals;
        } else if (*q == '.' && decimals < 0) {
            decimals = 0;
        } else {
            break;
        }
    }
    if (q < end && digits > 0 && digits < 16 && isSeparator(*q)) {
        const double magnitude = decimals > 0 ? double(n) / Pow10[decimals] : double(n);
        m_data.samples.push_back(c == '-' ? -magnitude : magnitude);
        m_lastValueLine = m_line;
        return q;
    }
    return nullptr;
}

// Any value, through the general path; one that the end of the piece cuts is kept for the next.
bool ScanReader::readValue(const char *&p, const char *end)
{
    const char *start = p;
    while (p < end && !isSeparator(*p))
        ++p;
    const std::string_view value(start, std::size_t(p - start));
    if (p == end) {
        // The value may go on in the next piece.
        if (value.size() > MaxValueLength)
            return fail(m_line, quoted(value) + " is too long for a number");
        m_partial.assign(value);
        m_partialLine = m_line;
        return true;
    }
    return takeValue(value, m_line);
}

bool ScanReader::feed(std::string_view piece)
{
    if (m_failed || m_finished)
        return !m_failed;
    const char *p = piece.data();
    const char *const end = p + piece.size();

    if (!m_partial.empty() && !continuePartial(p, end))
        return false;

    while (p < end) {
        if (skipSeparator(*p)) {
            ++p;
            continue;
        }
        if (m_headerRead == 3) {
            if (const char *after = readPlainSample(p, end)) {
                p = after;
                continue;
            }
        }
        if (!readValue(p, end))
            return false;
    }
    return true;
}

bool ScanReader::finish()
{
    if (m_failed || m_finished)
        return !m_failed;
    if (!m_partial.empty()) {
        const std::string value = std::exchange(m_partial, std::string());
        if (!takeValue(value, m_partialLine))
            return false;
    }
    if (m_headerRead < 3) {
        // The missing value belongs on the line after the last one that holds a value.
        const std::size_t line = m_lastValueLine == m_line ? m_line + 1 : m_line;
        return fail(line, std::string("the file ends before the ") + HeaderNames[m_headerRead]);
    }
    m_finished = true;
    return true;
}

ScanData ScanReader::take()
{
    if (!m_finished || m_failed)
        return ScanData();
    return std::exchange(m_data, ScanData());
}

ParseOutcome parseScan(std::string_view text)
{
    ScanReader reader;
    ParseOutcome outcome;
    if (reader.feed(text) && reader.finish()) {
        outcome.ok = true;
        outcome.data = reader.take();
    } else {
        outcome.fault = reader.fault();
    }
    return outcome;
}

} // namespace scanformat
