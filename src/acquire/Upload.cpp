#include "acquire/Upload.h"

#include "link/Spirit.h"
#include "picture/GrayScale.h"
#include "picture/PictureArea.h"
#include "picture/ScanDocument.h"
#include "picture/UiHost.h"

#include <QString>
#include <algorithm>
#include <limits>

namespace acquire {

namespace {

// The statistics are 16-bit fields. Records are 16-bit as well, so a decoded level stays far
// inside that range; should a wider record ever arrive, the statistic saturates instead of
// wrapping into a nonsense minimum or maximum.
std::int16_t toStatistic(int level)
{
    return static_cast<std::int16_t>(std::clamp<int>(level, std::numeric_limits<std::int16_t>::min(),
                                                     std::numeric_limits<std::int16_t>::max()));
}

double fixedGray(int level)
{
    return level == 0 ? 0.0 : gray::fixedValue(level);
}

void addLevel(ScanDocument &doc, PictureArea &picture, int level)
{
    plotPixel(doc, picture, fixedGray(level));
    doc.colSamples.push_back(level);
}

void addRowEnd(ScanDocument &doc, bool fromRecord)
{
    if (fromRecord && doc.intColumn < doc.intMinRowWidth)
        doc.intMinRowWidth = doc.intColumn;
    doc.nextRow();
    doc.colSamples.push_back(ScanDocument::RowEnd);
}

void handleRecord(ScanDocument &doc, PictureArea &picture, int record, bool &blnLevelsSet)
{
    if (record == RowEndRecord) {
        addRowEnd(doc, true);
        return;
    }
    const DecodedRecord d = DecodeRecord(record);
    const int first = d.firstLevel();
    const std::int16_t first16 = toStatistic(first);

    if (!blnLevelsSet) {
        doc.intMinLevel = first16;
        doc.intMaxLevel = first16;
        blnLevelsSet = true;
    }
    if (first16 < doc.intMinLevel && d.a != 0)
        doc.intMinLevel = first16;
    if (first16 > doc.intMaxLevel)
        doc.intMaxLevel = first16;
    addLevel(doc, picture, first);

    if (d.bUsed) {
        const std::int16_t second16 = toStatistic(d.b);
        if (second16 < doc.intMinLevel)
            doc.intMinLevel = second16;
        if (second16 > doc.intMaxLevel)
            doc.intMaxLevel = second16;
        addLevel(doc, picture, d.b);
    }
}

} // namespace

DecodedRecord DecodeRecord(int record)
{
    DecodedRecord d;
    d.a = record / 100; // C++ division truncates toward zero, as the encoding wants
    d.b = record - 100 * d.a;
    // Decided by the record's sign, not by a: -99..-1 have a = 0 and still stand for one level.
    d.bUsed = record >= 0;
    return d;
}

int chunkPasses(int n)
{
    return n < 0 ? 0 : n / ChunkSize + 1;
}

ChunkRequest chunkRequest(int n, int pass)
{
    const int first = ChunkSize * pass + 1;
    // 49, not 50: a remainder of exactly 49 still asks for a full chunk, and a multiple of
    // 50 ends with a request for 0 records.
    const int count = ChunkSize * pass + 49 > n ? n - ChunkSize * pass : ChunkSize;
    return {static_cast<std::int16_t>(first), static_cast<std::int16_t>(count)};
}

void UploadBatch(ISpirit &spirit, ScanDocument &doc, PictureArea &picture, UiHost &ui,
                 bool &blnLevelsSet)
{
    ui.setStatus(QStringLiteral("Loading array size..."));
    ui.yieldEvents();

    const std::optional<UploadTable> size = spirit.UploadRecords(0, 1);
    // A table without entries has no size entry to read: as good as no array.
    if (!size || size->isEmpty())
        return;
    const int n = size->element(2, size->lowerBound()) - 1;

    const int passes = chunkPasses(n);
    for (int i = 0; i < passes; ++i) {
        ui.setStatus(QStringLiteral("Loading pixels..."));
        ui.yieldEvents();

        const ChunkRequest req = chunkRequest(n, i);
        std::optional<UploadTable> chunk = spirit.UploadRecords(req.first, req.count);
        const int remaining = n - ChunkSize * i;
        if (!chunk && remaining < req.count) {
            // The 49 rule asked for one record more than the store holds, and the RCX refuses
            // a range past its filled entries: ask again for what is there, or the last 49
            // records of the batch would be lost.
            chunk = spirit.UploadRecords(req.first, static_cast<std::int16_t>(remaining));
        }

        ui.setStatus(QStringLiteral("Drawing pixels..."));
        ui.yieldEvents();

        if (!chunk) {
            // A chunk that did not upload still ends a row, but says nothing about its width.
            addRowEnd(doc, false);
            continue;
        }
        for (int j = chunk->lowerBound(); j <= chunk->upperBound(); ++j)
            handleRecord(doc, picture, chunk->element(2, j), blnLevelsSet);
    }
}

} // namespace acquire
