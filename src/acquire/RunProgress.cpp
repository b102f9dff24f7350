#include "acquire/RunProgress.h"

#include "picture/ScanDocument.h"

#include <algorithm>

namespace {

// The engine's steps as a view tells them: arming belongs to getting ready, and the 0 after a
// batch to its upload, or to the run's end once that batch is the last.
RunProgress::Phase phaseOf(const RunState &s)
{
    using Step = RunState::Step;
    using Phase = RunProgress::Phase;
    switch (s.step) {
    case Step::Idle:
        return Phase::Idle;
    case Step::Checking:
    case Step::Arming:
        return Phase::Checking;
    case Step::Waiting:
        return Phase::Waiting;
    case Step::Uploading:
        return Phase::Uploading;
    case Step::Acknowledging:
        return s.isLastBatch(s.batch) ? Phase::Finishing : Phase::Uploading;
    case Step::LinkLost:
        return Phase::LinkLost;
    case Step::Finishing:
        return Phase::Finishing;
    case Step::Ended:
        return Phase::Ended;
    }
    return Phase::Idle;
}

} // namespace

RunProgress::RunProgress(ScanEngine &engine, const ScanDocument *doc, QObject *parent)
    : QObject(parent), m_doc(doc)
{
    setObjectName(QStringLiteral("runProgress"));
    m_lostTicker = new QTimer(this);
    m_lostTicker->setInterval(1000);
    connect(m_lostTicker, &QTimer::timeout, this, &RunProgress::changed);
    connect(&engine, &ScanEngine::stateChanged, this, [this](const RunState &s, const RunState &previous) {
        if (s.step == RunState::Step::Ended && s.ending == RunState::Ending::Declined)
            return; // nothing started
        if (s.step == RunState::Step::Checking && !previous.running()) {
            m_clock.start();
            m_endedAt = -1;
            m_warnedLow = false;
            m_armedClock.invalidate();
            m_rows = 0;
            m_paceMs = 0;
            // Going on after a fault: the program was started again and counts from row 0.
            m_programRestarted = previous.step == RunState::Step::Ended && previous.ending == RunState::Ending::RigFault;
        }
        // The pace: rows received since the arming, at the end of each batch's upload.
        if (s.step == RunState::Step::Arming && !m_armedClock.isValid()) {
            m_armedClock.start();
            m_rowsAtArming = m_doc ? m_doc->rowsEnded() : 0;
            m_rowsBeforeProgram = m_programRestarted ? m_rowsAtArming : 0;
        }
        if (s.step == RunState::Step::Acknowledging && previous.step == RunState::Step::Uploading && m_doc
            && m_armedClock.isValid()) {
            m_rows = int(m_doc->rowsEnded() - m_rowsAtArming);
            m_paceMs = m_armedClock.elapsed();
        }
        const bool warn = s.batteryMv >= 0 && s.batteryMv < LowBatteryMv && !m_warnedLow;
        m_batteryMv = s.batteryMv;
        m_rowsToScan = s.rowsToScan;
        if (warn)
            m_warnedLow = true;
        if (s.step == RunState::Step::LinkLost && previous.step != RunState::Step::LinkLost) {
            m_lostClock.start();
            m_lostTicker->start();
        } else if (s.step != RunState::Step::LinkLost) {
            m_lostTicker->stop();
            m_lostClock.invalidate();
        }
        if (s.step == RunState::Step::Ended && previous.step != RunState::Step::Ended)
            m_endedAt = m_clock.elapsed();
        m_phase = phaseOf(s);
        m_stopping = s.stopRequested;
        m_batch = s.batch; // the one being uploaded, or the last one while waiting
        m_done = s.recordsDone;
        m_total = s.recordsTotal;
        m_ending = s.ending;
        m_message = s.message;
        emit changed();
        if (warn)
            emit batteryLow(s.batteryMv);
    });
}

double RunProgress::rowsPerMinute() const
{
    if (m_rows <= 0 || m_paceMs <= 0)
        return -1;
    return m_rows * 60000.0 / double(m_paceMs);
}

qint64 RunProgress::timeLeftMs() const
{
    const double pace = rowsPerMinute();
    if (pace <= 0 || m_rowsToScan < 0)
        return -1;
    // The rows in when the pace was last measured, counted as the program counts them.
    const qint64 rowsIn = qint64(m_rowsAtArming - m_rowsBeforeProgram) + m_rows;
    return qint64(double(std::max<qint64>(0, m_rowsToScan - rowsIn)) / pace * 60000.0);
}

qint64 RunProgress::elapsedMs() const
{
    if (!m_clock.isValid())
        return -1;
    return m_endedAt >= 0 ? m_endedAt : m_clock.elapsed();
}

qint64 RunProgress::lostForMs() const
{
    return m_lostClock.isValid() ? m_lostClock.elapsed() : -1;
}

