#include "acquire/RunProgress.h"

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

RunProgress::RunProgress(ScanEngine &engine, QObject *parent) : QObject(parent)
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
        }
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
    });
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

