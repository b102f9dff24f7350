#include "acquire/ScanEngine.h"

#include "acquire/LinkCheck.h"
#include "acquire/Upload.h"
#include "link/RcxLink.h"
#include "link/codec/Signalling.h"
#include "picture/ScanDocument.h"

#include <QEventLoop>
#include <QScopeGuard>
#include <QTimer>
#include <algorithm>
#include <exception>

using namespace signalling;

namespace {

// A device that is gone, or a link that is no longer open, answers nothing until it is
// opened again.
bool linkIsGone(const LinkError &e)
{
    return e.step() == LinkError::Step::DeviceVanished || e.step() == LinkError::Step::NotOpen;
}

// The RCX answered, but not as a running scanning program would at this step: going on
// could only write into a program we no longer know.
class UnexpectedSignal : public std::runtime_error {
public:
    UnexpectedSignal(std::int16_t value, const char *step)
        : std::runtime_error(QStringLiteral("the RCX's variable 5 holds %1 %2, which its scanning program never "
                                            "gives there (was the RCX switched off, or its program restarted?)")
                                 .arg(value)
                                 .arg(QLatin1String(step))
                                 .toStdString())
    {
    }
};

} // namespace

ScanEngine::ScanEngine(RcxLink &link, ScanDocument &doc, ScanHost &host, QObject *parent)
    : QObject(parent), m_link(link), m_doc(doc), m_host(host), m_abortTimer(new QTimer(this))
{
    m_abortTimer->setObjectName(QStringLiteral("tmrAbortAnyway"));
    m_abortTimer->setInterval(AbortIntervalMs);
    connect(m_abortTimer, &QTimer::timeout, this, &ScanEngine::abortTimerTick);
}

void ScanEngine::requestStop()
{
    const bool first = !m_stop;
    m_stop = true;
    if (m_run && m_run->linkLost) {
        // Nothing can be written to the RCX now: the run ends at once, keeping what it has.
        m_run->stopWhileLost = true;
        if (m_pause)
            m_pause->quit();
    }
    if (first && isRunning())
        emit stopping();
}

void ScanEngine::closeLink()
{
    try {
        m_link.CloseLink();
    } catch (const std::exception &) {
        // Closing is the last step of every way out; nothing is left to tell the user.
    }
}

// The run in progress, for as long as it lives. The abort timer belongs to the run that armed
// it: a tick after the end would write 9999 into whatever the RCX does next, a new run's batch
// in the making included.
class ScanEngine::RunScope {
public:
    explicit RunScope(ScanEngine &engine) : m_engine(engine) { m_engine.m_run.emplace(); }
    ~RunScope()
    {
        m_engine.m_abortTimer->stop();
        m_engine.m_run.reset();
    }
    RunScope(const RunScope &) = delete;
    RunScope &operator=(const RunScope &) = delete;

private:
    ScanEngine &m_engine;
};

void ScanEngine::run()
{
    // Start stays visible until the link check has passed; a second click meanwhile would
    // start a run inside the run.
    if (m_run)
        return;
    const RunScope inProgress(*this);

    if (!m_doc.isSaved()
        && !m_host.confirm(QStringLiteral("Are you sure you want to start without saving?"),
                           QStringLiteral("Start Confirmation"))) {
        emit ended(Ending::Declined, {});
        return;
    }
    emit started();
    m_host.setRunState(RunState::Preparing);
    emptyDocument();
    if (!checkLink())
        return;
    scanToTheEnd([this] {
        arm();
        return Entry::Wait;
    });
}

void ScanEngine::scanToTheEnd(const std::function<Entry()> &start)
{
    try {
        transferBatchesUntilStopped(start());
    } catch (const StoppedWhileLost &) {
        endStoppedWhileLost();
        return;
    } catch (const std::exception &e) {
        endOnLinkFailure(e);
        return;
    }
    endAfterStop();
}

void ScanEngine::continueRun(const Continuation &from)
{
    if (m_run)
        return;
    const RunScope inProgress(*this);
    m_run->batch = from.batches;
    m_doc.resumeScan();
    emit started();
    m_host.setRunState(RunState::Preparing);
    m_host.setHourglass(true);
    if (!checkLink(true))
        return;
    scanToTheEnd([this, &from] { return resumeWhereTheRcxStands(from); });
}

ScanEngine::Entry ScanEngine::resumeWhereTheRcxStands(const Continuation &from)
{
    std::int16_t signal = 0;
    try {
        signal = m_link.ReadValue(SourceVariable, SignalVariable);
    } catch (const LinkError &e) {
        throw std::runtime_error(QStringLiteral("the RCX did not tell where its scanning program stands: %1")
                                     .arg(e.message())
                                     .toStdString());
    }
    // Nothing is written before the answer is known to be one the program gives.
    if (signal != SignalGoOn && signal != SignalBatchReady && signal != SignalStop)
        throw UnexpectedSignal(signal, "where the scan was left");
    m_stop = from.stopRequested;
    m_host.setRunState(RunState::Scanning);
    emit scanning();
    m_host.setHourglass(false);
    m_doc.markUnsaved();
    if (m_stop)
        emit stopping();

    if (signal == SignalGoOn)
        return Entry::Wait; // the RCX records the next batch
    if (signal == SignalStop) {
        // The stop request reached it; its answer (or the timer's) ends the wait.
        m_stop = true;
        m_run->stopSent = true;
        m_abortTimer->start();
        return Entry::Wait;
    }
    if (from.lastAcknowledged || from.batches == 0)
        return Entry::Transfer; // a new batch waits
    // 9999 with the last batch not known to be acknowledged: the store holds that batch (the
    // 0 never reached the RCX) or the next one (it did, and the RCX recorded again before the
    // acknowledgement was written down). Only a store that differs is a new batch.
    if (!storeHolds(from.lastBatch))
        return Entry::Transfer;
    acknowledge([this, &from] { return acquire::samplesOf(acquire::readStore(m_link)) == from.lastBatch; });
    emit batchEnded(m_run->batch);
    return Entry::Wait;
}

bool ScanEngine::storeHolds(const std::vector<double> &batch)
{
    for (;;) {
        try {
            return acquire::samplesOf(acquire::readStore(m_link)) == batch;
        } catch (const LinkError &e) {
            const std::int16_t signal = recoverLink(e);
            if (signal != SignalBatchReady)
                throw UnexpectedSignal(signal, "while its batch waited to be taken");
        }
    }
}

void ScanEngine::emptyDocument()
{
    m_doc.startScan();
    m_host.setHourglass(true);
    // The picture area follows the document and clears itself once it is empty.
    m_doc.empty([this] { m_host.yieldEvents(); });
}

bool ScanEngine::checkLink(bool continuing)
{
    int stage = 0;
    QString stageDetails;
    try {
        stage = linkcheck::run(m_link, m_host);
        if (stage != 0) // the reason, at every stage, as Test gives it
            stageDetails = m_link.lastFailure();
    } catch (const std::exception &e) {
        // The checks report False, not errors; should one throw anyway, it fails like its stage.
        stage = 1;
        stageDetails = messageOf(e);
    }
    if (stage == 0)
        return true;
    QString text = linkcheck::outcomeText(stage, linkcheck::Purpose::Scan);
    if (continuing)
        text += QStringLiteral("\n\nThe scan cannot go on; the recovered picture is kept.");
    m_host.tell(text, stageDetails);
    m_host.setStatus(continuing ? QStringLiteral("Picture recovered!") : QStringLiteral("No picture"));
    closeLink();
    m_host.setHourglass(false);
    emit ended(Ending::LinkCheckFailed, text);
    return false;
}

void ScanEngine::arm()
{
    for (;;) {
        try {
            m_link.WriteVariable(SignalVariable, SourceConstant, SignalGoOn);
            break;
        } catch (const LinkError &e) {
            if (recoverLink(e) == SignalGoOn)
                break; // it arrived
        }
    }
    m_stop = false;
    m_host.setRunState(RunState::Scanning);
    emit scanning();
    m_host.setHourglass(false);
    m_doc.markUnsaved();
}

void ScanEngine::transferBatchesUntilStopped(Entry entry)
{
    for (;;) {
        if (entry == Entry::Wait)
            waitForBatch();
        entry = Entry::Wait;
        const int batch = ++m_run->batch;
        emit batchStarted(batch);
        acquire::BatchProgress progress;
        transferBatch(progress);
        emit batchTransferred(batch);
        acknowledge([this, &progress] { return acquire::readStore(m_link) == progress; });
        m_run->stopSent = false; // each wait sends its own stop request
        emit batchEnded(batch);
        if (m_stop)
            return;
    }
}

void ScanEngine::endOnLinkFailure(const std::exception &e)
{
    // End as a finished run would, keep every sample received so far (saveable), and say
    // what failed.
    const QString reason = messageOf(e);
    const QString details = m_link.lastFailure();
    closeLink();
    emit finishing(Ending::LinkFailed, reason);
    emit batchTransferred(m_run->batch); // what arrived of it is to be kept as well
    // The run's own document is settled while Load and Save are still locked: once the
    // controls come back, a click may replace it.
    m_doc.markUnsaved();
    // The document was emptied at the start: any level in it came in this run.
    const auto &samples = m_doc.samples();
    const bool anyPixel =
        std::any_of(samples.begin(), samples.end(), [](double s) { return s != ScanDocument::RowEnd; });
    m_host.setRunState(RunState::Finished);
    m_host.setHourglass(false);
    m_host.setStatus(QStringLiteral("Scan interrupted!"));
    const QString text = QStringLiteral("The scan was interrupted: %1\n\n%2")
                             .arg(reason, anyPixel ? QStringLiteral("The pixels received so far are kept.")
                                                   : QStringLiteral("No pixels had been received."));
    m_host.tell(text, details == reason ? QString() : details);
    emit ended(Ending::LinkFailed, reason);
}

void ScanEngine::transferBatch(acquire::BatchProgress &progress)
{
    for (;;) {
        try {
            acquire::uploadBatch(m_link, m_doc, m_host, progress,
                                 [this](int done, int total) { emit recordsUploaded(done, total); });
            return;
        } catch (const LinkError &e) {
            // The store cannot change while variable 5 holds 9999: what is missing is asked
            // for again, and nothing the document has is taken twice.
            const std::int16_t signal = recoverLink(e);
            if (signal != SignalBatchReady)
                throw UnexpectedSignal(signal, "while its batch was being uploaded");
        }
    }
}

void ScanEngine::acknowledge(const std::function<bool()> &storeHoldsTheBatch)
{
    for (;;) {
        try {
            m_link.WriteVariable(SignalVariable, SourceConstant, SignalGoOn);
            return;
        } catch (const LinkError &e) {
            std::int16_t signal = recoverLink(e);
            // 0: it arrived, and the RCX records the next batch. 9999: the store holds this
            // batch (the 0 was lost) or the next one (it arrived and the RCX has recorded
            // again since): the store decides. Two equal batches in a row would read as the
            // first case, and the second would be taken again.
            for (;;) {
                if (signal == SignalGoOn)
                    return;
                if (signal != SignalBatchReady)
                    throw UnexpectedSignal(signal, "after its batch was uploaded");
                try {
                    if (!storeHoldsTheBatch())
                        return; // a new batch waits: this one was acknowledged
                    break;      // the 0 was lost: write it again
                } catch (const LinkError &again) {
                    signal = recoverLink(again);
                }
            }
        }
    }
}

void ScanEngine::endStoppedWhileLost()
{
    closeLink();
    emit finishing(Ending::StoppedLinkLost, {});
    emit batchTransferred(m_run->batch); // what arrived of it is kept as well
    m_doc.markUnsaved();
    m_host.setStatus(QStringLiteral("Scan stopped while the link to the RCX was lost."));
    m_host.setRunState(RunState::Finished);
    m_host.redrawIfOptionsOn();
    m_host.setHourglass(false);
    emit ended(Ending::StoppedLinkLost, {});
}

std::int16_t ScanEngine::recoverLink(const LinkError &lost)
{
    const QString statusBefore = m_host.status();
    m_run->linkLost = true;
    const auto backToTheRun = qScopeGuard([this] { m_run->linkLost = false; });
    m_host.setRunState(RunState::LinkLost);
    emit linkLost(lost.message());
    m_host.setStatus(QStringLiteral("Link to the RCX lost; trying again..."));
    bool reopen = linkIsGone(lost);
    for (;;) {
        if (m_run->stopWhileLost)
            throw StoppedWhileLost{};
        pauseBeforeRetry();
        if (m_run->stopWhileLost)
            throw StoppedWhileLost{};
        try {
            // A device that went and came back at the same path is a new device to open.
            if (reopen) {
                m_link.CloseLink();
                if (!m_link.OpenLink())
                    continue;
                reopen = false;
            }
            if (!m_link.CheckRcx()) {
                reopen = true;
                continue;
            }
            const std::int16_t signal = m_link.ReadValue(SourceVariable, SignalVariable);
            if (m_run->stopWhileLost)
                throw StoppedWhileLost{};
            m_host.setRunState(RunState::Scanning);
            m_host.setStatus(statusBefore);
            emit linkRestored();
            return signal;
        } catch (const LinkError &) {
            reopen = true;
        }
    }
}

void ScanEngine::pauseBeforeRetry()
{
    QEventLoop pause;
    m_pause = &pause;
    const auto forget = qScopeGuard([this] { m_pause = nullptr; });
    QTimer::singleShot(m_retryIntervalMs, &pause, &QEventLoop::quit);
    pause.exec();
}

void ScanEngine::endAfterStop()
{
    emit finishing(Ending::Stopped, {});
    // Settled before the controls come back: the closing redraw yields, and a Load or a Save
    // inside it must not have its document marked unsaved afterwards.
    m_doc.markUnsaved();
    m_host.setStatus(QStringLiteral("Picture acquired!"));
    m_host.setRunState(RunState::Finished);
    m_host.redrawIfOptionsOn();
    closeLink();
    m_host.setHourglass(false);
    emit ended(Ending::Stopped, {});
}

void ScanEngine::waitForBatch()
{
    m_host.setStatus(QStringLiteral("Ready for input!"));
    std::int16_t signal = 0;
    do {
        try {
            signal = m_link.ReadValue(SourceVariable, SignalVariable);
        } catch (const LinkError &e) {
            signal = recoverLink(e);
        }
        m_host.yieldEvents();
        try {
            if (m_stop && !m_run->stopSent) {
                m_link.WriteVariable(SignalVariable, SourceConstant, SignalStop);
                m_run->stopSent = true;
                m_abortTimer->start();
            }
            // The timer's 9999 is what ends a wait the RCX does not end itself: written once
            // the link answers again if its tick came while it was lost.
            if (m_run->abortPending && signal != SignalBatchReady) {
                m_link.WriteVariable(SignalVariable, SourceConstant, SignalBatchReady);
                m_run->abortPending = false;
                signal = SignalBatchReady;
            }
        } catch (const LinkError &e) {
            signal = recoverLink(e);
            // The stop request counts as sent once the RCX shows it; else the next pass
            // writes it again.
            if (signal == SignalStop && m_stop && !m_run->stopSent) {
                m_run->stopSent = true;
                m_abortTimer->start();
            }
        }
    } while (signal != SignalBatchReady);
}

void ScanEngine::abortTimerTick()
{
    // Disabled before the write: a write that outlasts a shortened interval must not tick twice.
    m_abortTimer->stop();
    if (!m_run)
        return; // the run that armed it has ended: the RCX is no longer ours to pace
    if (m_run->linkLost) {
        m_run->abortPending = true;
        return;
    }
    try {
        m_link.WriteVariable(SignalVariable, SourceConstant, SignalBatchReady);
    } catch (const std::exception &) {
        // The waiting run writes it once the link answers again.
        m_run->abortPending = true;
    }
}
