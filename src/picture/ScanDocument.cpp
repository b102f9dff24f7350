/*
 * Holds a scan's samples as a deque of levels and row-end markers, together with the level
 * extremes, the narrowest measured row, a cursor, and an open row back whose readings arrive right
 * to left. Every change ends in appended(). While m_batchDepth is zero that calls closeBatch(),
 * which emits the raw arrivals, the not-yet-announced tail of the samples, and any new row-back
 * readings. empty() and replace() bump the generation, so a redraw that yields can tell that its
 * list has changed under it.
 */
#include "picture/ScanDocument.h"

#include <algorithm>
#include <limits>

namespace {

// Levels come from 16-bit records and stay far inside the 16-bit statistics; should a wider
// one ever arrive, the statistic saturates instead of wrapping into a nonsense extreme.
std::int16_t toStatistic(int level)
{
    return static_cast<std::int16_t>(std::clamp<int>(level, std::numeric_limits<std::int16_t>::min(),
                                                     std::numeric_limits<std::int16_t>::max()));
}

} // namespace

ScanDocument::ScanDocument(QObject *parent) : QObject(parent) {}

void ScanDocument::nextRow()
{
    // The row stops at CursorLimit, so the 16-bit cursor cannot wrap.
    if (m_row < CursorLimit)
        ++m_row;
    m_column = 0;
}

void ScanDocument::startScan()
{
    resetCursor();
    // Any measured row narrower than NoRowEnded replaces it at its row end.
    m_minRowWidth = NoRowEnded;
    m_levelsSeeded = false;
    m_levelsInRow = 0;
}

void ScanDocument::resumeScan()
{
    // The extremes count as seeded only if a level exists. Otherwise the first level after
    // resuming would overwrite them as though the scan were new.
    m_levelsSeeded = std::any_of(m_samples.begin(), m_samples.end(), [](double s) { return s != RowEnd; });
}

void ScanDocument::empty(const std::function<void()> &afterEachRemoval)
{
    // The count is taken once: the callback may empty the list, and the check below stops the loop
    // when it does.
    const std::size_t count = m_samples.size();
    for (std::size_t i = 0; i < count; ++i) {
        // Whatever ran in the yield may have emptied the list already.
        if (m_samples.empty())
            break;
        // Keeps m_rowsEnded in step with the markers that are left.
        if (m_samples.front() == RowEnd && m_rowsEnded > 0)
            --m_rowsEnded;
        m_samples.pop_front();
        // Each removal bumps the generation, so a redraw running in the callback abandons its
        // walk.
        ++m_generation;
        m_unannouncedFrom = m_samples.size();
        if (afterEachRemoval)
            afterEachRemoval();
    }
    // The row counters reset only when the list really ended empty.
    if (m_samples.empty()) {
        m_rowsEnded = 0;
        m_levelsInRow = 0;
    }
    dropRowBack();
    m_arrivals.clear();
    m_unannouncedFrom = m_samples.size();
    emit emptied();
}

void ScanDocument::appendLevel(int level, Level which)
{
    arrived(level);
    // While a row back is open, levels go to its readings and not into the samples or the
    // statistics.
    if (m_back.open) {
        m_back.readings.push_back(level);
        appended();
        return;
    }
    pushLevel(level, which);
}

void ScanDocument::pushLevel(int level, Level which)
{
    const std::int16_t value = toStatistic(level);
    if (which == Level::First) {
        // The first First-level seeds both extremes. After that, a First-level 0 never lowers the
        // minimum, but a Second-level can: with min 40, a First 0 leaves it at 40, while a Second
        // 0 makes it 0.
        if (!m_levelsSeeded) {
            m_minLevel = value;
            m_maxLevel = value;
            m_levelsSeeded = true;
        }
        if (value < m_minLevel && value != 0)
            m_minLevel = value;
    } else if (value < m_minLevel) {
        m_minLevel = value;
    }
    if (value > m_maxLevel)
        m_maxLevel = value;
    m_samples.push_back(level);
    ++m_levelsInRow;
    appended();
}

void ScanDocument::endRow(RowWidth width)
{
    arrived(RowEnd);
    endOpenRow(width);
}

void ScanDocument::endOpenRow(RowWidth width)
{
    if (m_back.open)
        flushRowBack();
    if (width == RowWidth::Measured) {
        // The count is clamped before the 16-bit cast, so a long row cannot wrap to a negative
        // width.
        const std::int16_t received = static_cast<std::int16_t>(std::min<int>(m_levelsInRow, CursorLimit));
        if (received < m_minRowWidth)
            m_minRowWidth = received;
    }
    m_levelsInRow = 0;
    ++m_rowsEnded;
    m_samples.push_back(RowEnd);
    appended();
}

void ScanDocument::beginRowBack(int firstColumn)
{
    arrived(rowback::marker(firstColumn));
    // Readings before the marker belong to a row that got no row end: it ends where it was cut,
    // so that the new row starts at its own row.
    if (m_back.open ? !m_back.readings.empty() : m_levelsInRow > 0)
        endOpenRow(RowWidth::Unmeasured);
    dropRowBack();
    m_back.open = true;
    m_back.firstColumn = firstColumn;
    appended();
}

void ScanDocument::closeRowBack()
{
    if (m_back.open)
        flushRowBack();
}

void ScanDocument::restoreRowBack(int firstColumn, std::vector<double> readings)
{
    dropRowBack();
    m_back.open = true;
    m_back.firstColumn = firstColumn;
    m_back.readings = std::move(readings);
    appended();
}

void ScanDocument::flushRowBack()
{
    const std::vector<double> row = rowback::leftToRight(m_back.firstColumn, m_back.readings);
    // The row from leftToRight can be longer than the readings; its leading columns have no
    // reading and are counted here.
    const std::size_t unread = row.size() - m_back.readings.size();
    dropRowBack();
    const AppendBatch announceOnce(*this);
    for (std::size_t column = 0; column < row.size(); ++column) {
        if (column < unread) {
            // No reading: it takes the column and leaves the statistics alone.
            m_samples.push_back(rowback::NoReading);
            ++m_levelsInRow;
            appended();
        } else {
            // As the records of a row read forward would pair them.
            pushLevel(int(row[column]), column % 2 == 0 ? Level::First : Level::Second);
        }
    }
}

void ScanDocument::dropRowBack()
{
    ++m_back.serial;
    m_back.open = false;
    m_back.readings.clear();
    // A new row back is announced from its first reading again.
    m_backAnnounced = 0;
}

void ScanDocument::arrived(double sample)
{
    m_arrivals.push_back(sample);
}

void ScanDocument::replace(std::int16_t minLevel, std::int16_t maxLevel, std::int16_t minRowWidth,
                           std::deque<double> &&samples)
{
    ++m_generation;
    dropRowBack();
    m_arrivals.clear();
    resetCursor();
    m_minLevel = minLevel;
    m_maxLevel = maxLevel;
    m_minRowWidth = minRowWidth;
    m_samples = std::move(samples);
    samples.clear();
    m_rowsEnded = 0;
    m_levelsInRow = 0;
    // Rebuilds the row count and the open row's level count from the new samples.
    for (double s : m_samples) {
        if (s == RowEnd) {
            ++m_rowsEnded;
            m_levelsInRow = 0;
        } else {
            ++m_levelsInRow;
        }
    }
    m_unannouncedFrom = m_samples.size();
    emit replaced();
}

void ScanDocument::setSaved(bool saved)
{
    // The one place that writes the flag.
    if (m_saved == saved)
        return;
    m_saved = saved;
    emit savedChanged(saved);
}

void ScanDocument::appended()
{
    if (m_batchDepth == 0)
        closeBatch();
}

void ScanDocument::closeBatch()
{
    // When batches are nested, only the outermost close emits. When called from appended() with
    // depth 0, it emits at once.
    if (m_batchDepth > 0 && --m_batchDepth > 0)
        return;
    if (!m_arrivals.empty()) {
        std::vector<double> arrivals;
        // Swapped out before emitting, so arrivals added by a handler go into a fresh list.
        arrivals.swap(m_arrivals);
        emit samplesArrived(arrivals);
    }
    const std::size_t from = m_unannouncedFrom;
    const std::size_t size = m_samples.size();
    if (size > from) {
        // Updated before the emit, so an append made by a handler announces only the samples after
        // these.
        m_unannouncedFrom = size;
        emit samplesAppended(qsizetype(from), qsizetype(size - from));
    }
    const std::size_t readings = m_back.readings.size();
    if (m_back.open && readings > m_backAnnounced) {
        const std::size_t first = m_backAnnounced;
        m_backAnnounced = readings;
        emit rowBackAppended(qsizetype(first), qsizetype(readings - first));
    }
}
