// The scan journal's records of the run with the RCX: its target, the acknowledgements, a
// stop requested, its end. What a later start needs to continue the run.
#include "files/ScanJournal.h"

#include <QByteArray>

#include <algorithm>

void ScanJournal::noteRunTarget(int port, const QString &devicePath)
{
    const QByteArray path = devicePath.toUtf8();
    // Out of bounds, the record would end the journal's readable part: the run goes without.
    if (m_run.started || m_run.ended || port < 1 || port > 4
        || std::size_t(path.size()) > journalformat::MaxDevicePath)
        return;
    m_run.targetNoted = true;
    m_run.port = port;
    m_run.devicePath = path.toStdString();
}

std::string ScanJournal::runRecordsDue()
{
    std::string records;
    if (m_run.targetNoted) {
        journalformat::appendRunStarted(records, m_run.port, m_run.devicePath);
        m_run.targetNoted = false;
        m_run.started = true;
    }
    if (m_run.started && m_run.stopNoted && !m_run.stopWritten) {
        journalformat::appendStopRequested(records, m_run.lastBatch);
        m_run.stopWritten = true;
    }
    return records;
}

bool ScanJournal::noteAcknowledged(const std::function<void()> &whileWaiting)
{
    if (m_failedThisRun)
        return false;
    if (!m_run.started || m_run.ended || m_run.acknowledged)
        return true;
    std::string records = runRecordsDue();
    journalformat::appendAcknowledged(records, static_cast<std::uint32_t>(m_run.batches));
    m_run.acknowledged = true;
    return write(std::move(records), whileWaiting);
}

bool ScanJournal::noteStopRequested(int lastBatch, const std::function<void()> &whileWaiting)
{
    if (m_failedThisRun)
        return false;
    if (m_run.ended || m_run.stopNoted)
        return true;
    m_run.stopNoted = true;
    m_run.lastBatch = static_cast<std::uint32_t>(std::max(0, lastBatch));
    if (!m_run.started)
        return true; // written with the run's first commit, if it makes one
    std::string records = runRecordsDue();
    return records.empty() || write(std::move(records), whileWaiting);
}

bool ScanJournal::noteRunEnded(const std::function<void()> &whileWaiting)
{
    if (m_failedThisRun)
        return false;
    if (m_run.ended)
        return true;
    if (!m_enabled)
        m_pending.clear();
    // A run that ended before its first commit and with nothing of a batch left nothing to
    // continue: its target is moot.
    if (m_pending.empty())
        m_run.targetNoted = false;
    std::string records = runRecordsDue();
    m_run.ended = true;
    if (!m_run.started)
        return true;
    journalformat::appendRunEnded(records);
    appendPendingBatch(records);
    return write(std::move(records), whileWaiting);
}
