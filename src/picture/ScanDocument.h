#pragma once
// The scan document: the samples in order of arrival (RowEnd marks a row end), the three
// statistics, the plotting cursor and the saved flag. One per window. It keeps its own rules
// (the statistics, the row widths, emptying, replacing, the saved flag) and announces every
// change, so that whoever follows the scan (the picture area, a journal, a view of the whole
// scan) listens instead of being called by whoever changed it.
//
// Announcements, all synchronous (direct connections on the one thread):
//  - samplesAppended(first, count): positions first .. first + count - 1 (from 0) of
//    samples() are new: levels and RowEnd markers in scan order. Appends made inside an
//    AppendBatch (the scan run opens one per uploaded chunk) are announced once, as one range,
//    when the batch closes; an append outside a batch is announced at once. One signal per
//    chunk rather than per level keeps live plotting as cheap as drawing straight into the
//    image. A listener finds the row ends in the range itself; rowsEnded() and levelsInRow()
//    tell where the scan stands after it, so a listener can place every sample of the range
//    without walking the whole list.
//  - emptied(): the list was emptied (scan start), announced once its last sample is gone.
//  - replaced(): the list and the statistics were replaced (a loaded scan).
//  - savedChanged(saved): isSaved changed.
//  - samplesArrived(samples): what the RCX's records gave, in their order, before any row read
//    back is turned round: levels, row ends and the markers that begin a row read back
//    (rowback::marker). Announced with samplesAppended, once per batch. The journal keeps
//    these, so that a batch reads the same from the store and from the journal.
//  - rowBackAppended(first, count): readings first .. first + count - 1 of rowBackReadings()
//    are new; reading k lies at column rowBackColumn() - k of the row after the last row end.
//    Announced after samplesAppended, so that a listener has moved past the rows before it.
//
// A row read back (right to left) is kept aside while it arrives and enters samples() at its
// row end, left to right as a row read forward would, with the same statistics (levels at
// even columns count as a record's first level, at odd ones as its second); columns it has
// no reading for hold rowback::NoReading, which changes no statistic.
// The cursor is not part of these: it is where plotting stands, moved by the live plot and by
// the redraw, and moving it changes nothing that a listener keeps.

#include "common/RowBack.h"
#include "common/RowEnd.h"

#include <QObject>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

class ScanDocument : public QObject {
    Q_OBJECT
public:
    static constexpr double RowEnd = RowEndMarker;
    // minRowWidth while no row of the scan has ended.
    static constexpr std::int16_t NoRowEnded = 9999;
    // The cursor stops here instead of wrapping into negative columns or rows.
    static constexpr std::int16_t CursorLimit = 32767;

    // A record gives a first level and maybe a second; they differ in one rule: a first
    // level of 0 never lowers minLevel, a second level of 0 does.
    enum class Level { First, Second };
    // A row end from a record counts towards minRowWidth; one that stands for a chunk
    // that never arrived says nothing about the row's width.
    enum class RowWidth { Measured, Unmeasured };

    explicit ScanDocument(QObject *parent = nullptr);

    // The data (read only; the operations below change it).
    const std::deque<double> &samples() const { return m_samples; } // position p (from 1) is [p - 1]
    std::int16_t minLevel() const { return m_minLevel; }
    std::int16_t maxLevel() const { return m_maxLevel; }
    std::int16_t minRowWidth() const { return m_minRowWidth; }
    bool isSaved() const { return m_saved; }
    // True once a level of the current scan has seeded minLevel and maxLevel.
    bool levelsSeeded() const { return m_levelsSeeded; }
    // Levels the unfinished last row has received (what its width will be when it ends).
    int levelsInRow() const { return m_levelsInRow; }
    // Row ends in the list: the row that the next sample belongs to, counted from 0.
    std::size_t rowsEnded() const { return m_rowsEnded; }

    // Bumped whenever the list is emptied or replaced, so that a walk over it (a redraw, a
    // save) that yields can tell that the list under it is no longer the one it started on.
    // The emptying bumps it before each removal, so a walk resumed in its yields sees it.
    std::uint64_t generation() const { return m_generation; }

    // The plotting cursor: column and row of the next pixel. Both saturate at CursorLimit.
    std::int16_t column() const { return m_column; }
    std::int16_t row() const { return m_row; }
    void advanceColumn()
    {
        if (m_column < CursorLimit)
            ++m_column;
    }
    void nextRow(); // row + 1, column := 0
    void resetCursor() { setCursor(0, 0); }
    void setCursor(std::int16_t column, std::int16_t row)
    {
        m_column = column;
        m_row = row;
    }

    // --- Operations ---

    // A scan starts: cursor to 0, 0, minRowWidth := NoRowEnded, and the next level seeds
    // both level statistics. The samples stay until empty().
    void startScan();
    // A recovered scan goes on (its run is continued): the statistics as they stand count
    // as seeded once any level is in, so the next level adds to them instead of seeding them.
    void resumeScan();
    // Removes the samples one by one from the front, the count taken once; afterEachRemoval
    // (the caller's yield) runs after each. Announces emptied() at the end.
    void empty(const std::function<void()> &afterEachRemoval = {});
    // Appends a level, updating minLevel / maxLevel by the decoding's rules: the first
    // level of a scan seeds both; a first level of 0 never lowers the minimum. Statistics
    // saturate at the 16-bit limits.
    void appendLevel(int level, Level which);
    // Appends a row end. A measured one lowers minRowWidth to the levels that the row
    // received (whatever a redraw did to the cursor meanwhile).
    void endRow(RowWidth width);
    // A row read right to left begins: its first reading lies at firstColumn. A row still open
    // (no row end came: a cut) ends there, its width unmeasured.
    void beginRowBack(int firstColumn);
    // The open row read back enters samples() as it stands, without a row end: its run has
    // ended for good (a cut), or the scan is about to be saved.
    void closeRowBack();
    // A recovered scan's row read back that was still open, to go on with it.
    void restoreRowBack(int firstColumn, std::vector<double> readings);
    bool rowBackOpen() const { return m_back.open; }
    int rowBackColumn() const { return m_back.firstColumn; }
    const std::vector<double> &rowBackReadings() const { return m_back.readings; }
    // Changes whenever a row read back begins, ends or is dropped, so that a listener that
    // draws it can tell that the row it drew is no longer the open one.
    std::uint64_t rowBackSerial() const { return m_back.serial; }

    // Replaces the whole document with a loaded scan: statistics, samples (moved in, not
    // copied), cursor to 0, 0. isSaved is left alone.
    void replace(std::int16_t minLevel, std::int16_t maxLevel, std::int16_t minRowWidth,
                 std::deque<double> &&samples);
    void markSaved() { setSaved(true); }
    void markUnsaved() { setSaved(false); }

    // Appends while one is open are announced as one range when the outermost one closes.
    class AppendBatch {
    public:
        explicit AppendBatch(ScanDocument &doc) : m_doc(doc) { ++m_doc.m_batchDepth; }
        ~AppendBatch() { m_doc.closeBatch(); }
        AppendBatch(const AppendBatch &) = delete;
        AppendBatch &operator=(const AppendBatch &) = delete;

    private:
        ScanDocument &m_doc;
    };

signals:
    void samplesAppended(qsizetype first, qsizetype count);
    void samplesArrived(const std::vector<double> &samples);
    void rowBackAppended(qsizetype first, qsizetype count);
    void emptied();
    void replaced();
    void savedChanged(bool saved);

private:
    void setSaved(bool saved);
    void appended();
    void closeBatch();
    void endOpenRow(RowWidth width);
    void flushRowBack();
    void pushLevel(int level, Level which);
    void dropRowBack();
    void arrived(double sample);

    struct RowBack {
        bool open = false;
        int firstColumn = 0;
        std::vector<double> readings;
        std::uint64_t serial = 0;
    };
    RowBack m_back;
    std::size_t m_backAnnounced = 0; // readings of the open row read back already announced
    std::vector<double> m_arrivals;  // not yet announced

    std::deque<double> m_samples;
    std::int16_t m_minLevel = 0;
    std::int16_t m_maxLevel = 0;
    std::int16_t m_minRowWidth = 0;
    std::int16_t m_column = 0;
    std::int16_t m_row = 0;
    bool m_saved = true;
    bool m_levelsSeeded = false;
    int m_levelsInRow = 0;
    std::size_t m_rowsEnded = 0;
    std::uint64_t m_generation = 0;
    int m_batchDepth = 0;
    std::size_t m_unannouncedFrom = 0; // first position not yet announced
};
