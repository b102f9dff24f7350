// Any bytes: the reader gives one verdict however the file is cut into pieces, and what
// it accepts formats back to text that reads again as exactly the same data.

#include "ScanFormat.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

bool sameData(const scanformat::ScanData &a, const scanformat::ScanData &b)
{
    return a.minLevel == b.minLevel && a.maxLevel == b.maxLevel && a.minRowWidth == b.minRowWidth &&
           a.samples == b.samples;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const scanformat::ParseOutcome whole = scanformat::parseScan(text);

    // The same file in three pieces, cut where the data says.
    const std::size_t cut1 = size ? data[0] % (size + 1) : 0;
    const std::size_t cut2 = size ? cut1 + (data[size - 1] % (size - cut1 + 1)) : 0;
    scanformat::ScanReader reader;
    bool ok = reader.feed(text.substr(0, cut1));
    ok = ok && reader.feed(text.substr(cut1, cut2 - cut1));
    ok = ok && reader.feed(text.substr(cut2));
    ok = ok && reader.finish();
    check(ok == whole.ok);
    if (!ok) {
        check(reader.fault().line == whole.fault.line && reader.fault().what == whole.fault.what);
        check(whole.fault.line >= 1 && !whole.fault.what.empty());
        check(whole.data.samples.empty());
        return 0;
    }
    check(sameData(reader.take(), whole.data));

    const std::string formatted = scanformat::formatScan(whole.data);
    const scanformat::ParseOutcome again = scanformat::parseScan(formatted);
    check(again.ok);
    check(sameData(again.data, whole.data));
    check(scanformat::formatScan(again.data) == formatted);
    return 0;
}
