#include "acquire/RunProgress.h"

RunProgress::RunProgress(ScanEngine &engine, QObject *parent) : QObject(parent)
{
    setObjectName(QStringLiteral("runProgress"));
    connect(&engine, &ScanEngine::started, this, [this] {
        m_clock.start();
        m_endedAt = -1;
        m_stopping = false;
        m_batch = m_done = m_total = 0;
        m_message.clear();
        set(Phase::Checking);
    });
    connect(&engine, &ScanEngine::scanning, this, [this] { set(Phase::Waiting); });
    connect(&engine, &ScanEngine::batchStarted, this, [this](int batch) {
        m_batch = batch;
        m_done = m_total = 0;
        set(Phase::Uploading);
    });
    connect(&engine, &ScanEngine::recordsUploaded, this, [this](int done, int total) {
        m_done = done;
        m_total = total;
        emit changed();
    });
    // The run ends after a batch that ends with Stop requested.
    connect(&engine, &ScanEngine::batchEnded, this, [this] { set(m_stopping ? Phase::Finishing : Phase::Waiting); });
    connect(&engine, &ScanEngine::stopping, this, [this] {
        m_stopping = true;
        emit changed();
    });
    m_lostTicker = new QTimer(this);
    m_lostTicker->setInterval(1000);
    connect(m_lostTicker, &QTimer::timeout, this, &RunProgress::changed);
    connect(&engine, &ScanEngine::linkLost, this, [this] {
        if (m_phase == Phase::LinkLost)
            return;
        m_phaseBeforeLoss = m_phase;
        m_lostClock.start();
        m_lostTicker->start();
        set(Phase::LinkLost);
    });
    connect(&engine, &ScanEngine::linkRestored, this, [this] {
        m_lostTicker->stop();
        m_lostClock.invalidate();
        set(m_phaseBeforeLoss);
    });
    connect(&engine, &ScanEngine::ended, this, [this](ScanEngine::Ending ending, const QString &message) {
        if (ending == ScanEngine::Ending::Declined)
            return; // nothing started
        m_lostTicker->stop();
        m_lostClock.invalidate();
        m_ending = ending;
        m_message = message;
        m_endedAt = m_clock.elapsed();
        set(Phase::Ended);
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

void RunProgress::set(Phase phase)
{
    m_phase = phase;
    emit changed();
}
