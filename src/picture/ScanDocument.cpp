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
    if (m_row < CursorLimit)
        ++m_row;
    m_column = 0;
}

void ScanDocument::startScan()
{
    resetCursor();
    m_minRowWidth = NoRowEnded;
    m_levelsSeeded = false;
    m_levelsInRow = 0;
}

void ScanDocument::resumeScan()
{
    m_levelsSeeded = std::any_of(m_samples.begin(), m_samples.end(), [](double s) { return s != RowEnd; });
}

void ScanDocument::empty(const std::function<void()> &afterEachRemoval)
{
    const std::size_t count = m_samples.size();
    for (std::size_t i = 0; i < count; ++i) {
        // Whatever ran in the yield may have emptied the list already.
        if (m_samples.empty())
            break;
        if (m_samples.front() == RowEnd && m_rowsEnded > 0)
            --m_rowsEnded;
        m_samples.pop_front();
        ++m_generation;
        m_unannouncedFrom = m_samples.size();
        if (afterEachRemoval)
            afterEachRemoval();
    }
    if (m_samples.empty()) {
        m_rowsEnded = 0;
        m_levelsInRow = 0;
    }
    m_unannouncedFrom = m_samples.size();
    emit emptied();
}

void ScanDocument::appendLevel(int level, Level which)
{
    const std::int16_t value = toStatistic(level);
    if (which == Level::First) {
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
    if (width == RowWidth::Measured) {
        const std::int16_t received = static_cast<std::int16_t>(std::min<int>(m_levelsInRow, CursorLimit));
        if (received < m_minRowWidth)
            m_minRowWidth = received;
    }
    m_levelsInRow = 0;
    ++m_rowsEnded;
    m_samples.push_back(RowEnd);
    appended();
}

void ScanDocument::replace(std::int16_t minLevel, std::int16_t maxLevel, std::int16_t minRowWidth,
                           std::deque<double> &&samples)
{
    ++m_generation;
    resetCursor();
    m_minLevel = minLevel;
    m_maxLevel = maxLevel;
    m_minRowWidth = minRowWidth;
    m_samples = std::move(samples);
    samples.clear();
    m_rowsEnded = 0;
    m_levelsInRow = 0;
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
    if (m_batchDepth > 0 && --m_batchDepth > 0)
        return;
    const std::size_t from = m_unannouncedFrom;
    const std::size_t size = m_samples.size();
    if (size <= from)
        return;
    m_unannouncedFrom = size;
    emit samplesAppended(qsizetype(from), qsizetype(size - from));
}
