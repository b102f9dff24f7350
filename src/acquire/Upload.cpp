#include "acquire/Upload.h"

#include "link/RcxLink.h"
#include "picture/ScanDocument.h"
#include "common/UiHost.h"

#include <QString>
#include <algorithm>

namespace acquire {

namespace {

void handleRecord(ScanDocument &doc, int record)
{
    if (record == RowEndRecord) {
        doc.endRow(ScanDocument::RowWidth::Measured);
        return;
    }
    if (rowback::isMarker(record)) {
        doc.beginRowBack(rowback::firstColumn(record));
        return;
    }
    const DecodedRecord d = decodeRecord(record);
    doc.appendLevel(d.firstLevel(), ScanDocument::Level::First);
    if (d.bUsed)
        doc.appendLevel(d.b, ScanDocument::Level::Second);
}

} // namespace

DecodedRecord decodeRecord(int record)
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

namespace {

// One chunk request of pass i, with the retry that the 49 rule needs at a store's end.
std::optional<UploadTable> uploadChunk(RcxLink &link, int n, int pass)
{
    const ChunkRequest req = chunkRequest(n, pass);
    std::optional<UploadTable> chunk = link.UploadRecords(req.first, req.count);
    const int remaining = n - ChunkSize * pass;
    if (!chunk && remaining < req.count) {
        // The 49 rule asked for one record more than the store holds, and the RCX refuses
        // a range past its filled entries: ask again for what is there, or the last 49
        // records of the batch would be lost.
        chunk = link.UploadRecords(req.first, static_cast<std::int16_t>(remaining));
    }
    return chunk;
}

// The link with its record store ending after `records` records.
class FirstRecordsOnly final : public RcxLink {
public:
    FirstRecordsOnly(RcxLink &link, int records) : m_link(link), m_records(records) {}
    void setPortNumber(std::int16_t port) override { m_link.setPortNumber(port); }
    std::int16_t portNumber() const override { return m_link.portNumber(); }
    bool OpenLink() override { return m_link.OpenLink(); }
    bool CheckTowerCable() override { return m_link.CheckTowerCable(); }
    bool CheckTower() override { return m_link.CheckTower(); }
    bool CheckRcx() override { return m_link.CheckRcx(); }
    void CloseLink() override { m_link.CloseLink(); }
    std::int16_t ReadValue(std::int16_t source, std::int16_t number) override
    {
        return m_link.ReadValue(source, number);
    }
    void WriteVariable(std::int16_t variable, std::int16_t source, std::int16_t value) override
    {
        m_link.WriteVariable(variable, source, value);
    }
    std::optional<UploadTable> UploadRecords(std::int16_t first, std::int16_t count) override
    {
        if (first >= 1 && first + count - 1 > m_records)
            count = std::int16_t(std::max(0, m_records - first + 1));
        return m_link.UploadRecords(first, count);
    }
    QString lastFailure() const override { return m_link.lastFailure(); }
    QString devicePath() const override { return m_link.devicePath(); }

private:
    RcxLink &m_link;
    int m_records;
};

void askSize(RcxLink &link, BatchProgress &progress)
{
    const std::optional<UploadTable> size = link.UploadRecords(signalling::SizeEntryFirst, signalling::SizeEntryCount);
    // A table without entries has no size entry to read: as good as no array.
    progress.size = size && !size->isEmpty() ? size->element(2, size->lowerBound()) - 1 : -1;
    progress.noStore = !size || size->isEmpty();
    progress.sizeAsked = true;
}

} // namespace

void uploadBatch(RcxLink &link, ScanDocument &doc, UiHost &ui, BatchProgress &progress,
                 const std::function<void(int done, int total)> &afterChunk)
{
    if (!progress.sizeAsked) {
        ui.setStatus(QStringLiteral("Loading array size..."));
        ui.yieldEvents();
        askSize(link, progress);
    }
    if (progress.size < 0)
        return;
    const int n = progress.size;

    const int passes = chunkPasses(n);
    for (int i = progress.passesDone; i < passes; ++i) {
        ui.setStatus(QStringLiteral("Loading pixels..."));
        ui.yieldEvents();

        const std::optional<UploadTable> chunk = uploadChunk(link, n, i);

        ui.setStatus(QStringLiteral("Drawing pixels..."));
        ui.yieldEvents();

        if (!chunk) {
            // A chunk that did not upload still ends a row, but says nothing about its width.
            doc.endRow(ScanDocument::RowWidth::Unmeasured);
            progress.missingPasses.push_back(i);
        } else {
            // The chunk reaches the document's listeners as one range.
            const ScanDocument::AppendBatch announceOnce(doc);
            for (int j = chunk->lowerBound(); j <= chunk->upperBound(); ++j) {
                handleRecord(doc, chunk->element(2, j));
                progress.records.push_back(chunk->element(2, j));
            }
        }
        progress.passesDone = i + 1;
        if (afterChunk)
            afterChunk(std::min(n, ChunkSize * (i + 1)), n);
    }
}

void uploadBatch(RcxLink &link, ScanDocument &doc, UiHost &ui, const std::function<void(int done, int total)> &afterChunk)
{
    BatchProgress progress;
    uploadBatch(link, doc, ui, progress, afterChunk);
}

void uploadFirstRecords(RcxLink &link, int records, ScanDocument &doc, UiHost &ui, BatchProgress &progress,
                        const std::function<void(int done, int total)> &afterChunk)
{
    progress.sizeAsked = true;
    progress.size = records;
    FirstRecordsOnly firstRecords(link, records);
    uploadBatch(firstRecords, doc, ui, progress, afterChunk);
}

std::vector<double> samplesOf(const BatchProgress &batch)
{
    std::vector<double> samples;
    if (batch.size > 0) {
        std::size_t next = 0;
        for (int i = 0; i < chunkPasses(batch.size) && i < batch.passesDone; ++i) {
            if (std::find(batch.missingPasses.begin(), batch.missingPasses.end(), i) != batch.missingPasses.end()) {
                samples.push_back(RowEndRecord);
                continue;
            }
            const std::size_t count = std::size_t(std::max(0, std::min(ChunkSize, batch.size - ChunkSize * i)));
            for (std::size_t k = 0; k < count && next < batch.records.size(); ++k) {
                const int record = batch.records[next++];
                if (record == RowEndRecord || rowback::isMarker(record)) {
                    samples.push_back(record);
                    continue;
                }
                const DecodedRecord d = decodeRecord(record);
                samples.push_back(d.firstLevel());
                if (d.bUsed)
                    samples.push_back(d.b);
            }
        }
    }
    return samples;
}

BatchProgress readStore(RcxLink &link)
{
    BatchProgress store;
    askSize(link, store);
    if (store.size <= 0) // no record to compare: the usual empty store costs one request
        return store;
    const int passes = chunkPasses(store.size);
    for (int i = 0; i < passes; ++i) {
        const std::optional<UploadTable> chunk = uploadChunk(link, store.size, i);
        if (!chunk) {
            store.missingPasses.push_back(i);
        } else {
            for (int j = chunk->lowerBound(); j <= chunk->upperBound(); ++j)
                store.records.push_back(chunk->element(2, j));
        }
        store.passesDone = i + 1;
    }
    return store;
}

} // namespace acquire
