#pragma once
// The scan file's text: the three statistics, then every sample, one value a line.
// Plain C++ (no Qt) so that the fuzzer builds it alone.
//
// A line is a minus sign or a space, the digits, a space, CR LF. Whole numbers carry no
// decimal point. Other values get the shortest fixed-point digits ('.' as separator) that
// read back as exactly the same double, in the same frame: -0.125 is "-0.125 \r\n".

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace scanformat {

struct ScanData {
    std::int16_t minLevel = 0;
    std::int16_t maxLevel = 0;
    std::int16_t minRowWidth = 0;
    std::deque<double> samples; // the document's own container: it is moved in, not copied
};

// No line is longer than this (the longest finite double in fixed notation, and its frame).
inline constexpr std::size_t MaxLineLength = 384;

// Writes the line of one value to out, which has room for MaxLineLength bytes; returns its
// length. Values are expected finite (the reader accepts nothing else).
std::size_t formatLine(double value, char *out);
void appendLine(std::string &text, double value);
// The whole file.
std::string formatScan(const ScanData &data);

// What is wrong with a file, and on which line (counted from 1).
struct Fault {
    std::size_t line = 0;
    std::string what;
    std::string text() const; // "line 5: \"4x\" is not a number"
};

// Reads a file fed in pieces of any size, so that a large file is never held twice.
// Blanks (space, tab) and line ends (CR LF, LF or CR alone) between values are skipped,
// a last value without a line end is read, samples are kept exactly as written.
// Strict: a missing header value, a header value that is not a whole number in
// -32768..32767, and a value that is not a finite number each stop the reading with a Fault.
class ScanReader {
public:
    // False once the file is found faulty; later calls do nothing.
    bool feed(std::string_view piece);
    // The end of the file: false if it is faulty (e.g. a header value is missing).
    bool finish();

    const Fault &fault() const { return m_fault; }
    // The file's content, once finish() has returned true; empty otherwise, never partial.
    ScanData take();

    // A value longer than this is refused rather than buffered without end.
    static constexpr std::size_t MaxValueLength = 400;

private:
    bool continuePartial(const char *&p, const char *end);
    bool skipSeparator(char c);
    const char *readPlainSample(const char *p, const char *end);
    bool readValue(const char *&p, const char *end);
    bool takeValue(std::string_view text, std::size_t line);
    bool fail(std::size_t line, std::string what);

    ScanData m_data;
    Fault m_fault;
    std::string m_partial; // a value cut by the end of a piece
    std::size_t m_partialLine = 0;
    std::size_t m_line = 1;
    std::size_t m_lastValueLine = 0;
    int m_headerRead = 0;
    bool m_lastWasCr = false;
    bool m_failed = false;
    bool m_finished = false;
};

struct ParseOutcome {
    bool ok = false;
    ScanData data; // empty unless ok
    Fault fault;
};
// The whole file at once.
ParseOutcome parseScan(std::string_view text);

} // namespace scanformat
