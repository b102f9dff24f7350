#include "acquire/ScanEngine.h"

#include "acquire/LinkCheck.h"
#include "acquire/Upload.h"
#include "link/RcxLink.h"
#include "link/codec/Signalling.h"
#include "picture/ScanDocument.h"

#include <QScopeGuard>
#include <QTimer>
#include <algorithm>
#include <exception>

using namespace signalling;

namespace {

// A device that is gone, or a link that is no longer open, will not answer the next poll
// either: waiting on would never end.
bool linkIsGone(const LinkError &e)
{
    return e.step() == LinkError::Step::DeviceVanished || e.step() == LinkError::Step::NotOpen;
}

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

void ScanEngine::run()
{
    // Start stays visible until the link check has passed; a second click meanwhile would
    // start a run inside the run.
    if (m_run)
        return;
    m_run.emplace();
    // The abort timer belongs to the run that armed it: a tick after the end would write 9999
    // into whatever the RCX does next, a new run's batch in the making included.
    const auto unregister = qScopeGuard([this] {
        m_abortTimer->stop();
        m_run.reset();
    });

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
    try {
        arm();
        transferBatchesUntilStopped();
    } catch (const std::exception &e) {
        endOnLinkFailure(e);
        return;
    }
    endAfterStop();
}

void ScanEngine::emptyDocument()
{
    m_doc.startScan();
    m_host.setHourglass(true);
    // The picture area follows the document and clears itself once it is empty.
    m_doc.empty([this] { m_host.yieldEvents(); });
}

bool ScanEngine::checkLink()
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
    const QString text = linkcheck::outcomeText(stage, linkcheck::Purpose::Scan);
    m_host.tell(text, stageDetails);
    m_host.setStatus(QStringLiteral("No picture"));
    closeLink();
    m_host.setHourglass(false);
    emit ended(Ending::LinkCheckFailed, text);
    return false;
}

void ScanEngine::arm()
{
    m_link.WriteVariable(SignalVariable, SourceConstant, SignalGoOn);
    m_stop = false;
    m_host.setRunState(RunState::Scanning);
    emit scanning();
    m_host.setHourglass(false);
    m_doc.markUnsaved();
}

void ScanEngine::transferBatchesUntilStopped()
{
    for (;;) {
        waitForBatch();
        const int batch = ++m_run->batch;
        emit batchStarted(batch);
        acquire::uploadBatch(m_link, m_doc, m_host, [this](int done, int total) { emit recordsUploaded(done, total); });
        emit batchTransferred(batch);
        m_link.WriteVariable(SignalVariable, SourceConstant, SignalGoOn);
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

void ScanEngine::endAfterStop()
{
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
    m_run->stopSent = false;
    do {
        try {
            signal = m_link.ReadValue(SourceVariable, SignalVariable);
        } catch (const LinkError &e) {
            // A lost poll is retried by the next one; a vanished device is not.
            if (linkIsGone(e))
                throw;
        }
        m_host.yieldEvents();
        if (m_stop && !m_run->stopSent) {
            m_link.WriteVariable(SignalVariable, SourceConstant, SignalStop);
            m_run->stopSent = true;
            m_abortTimer->start();
        }
        // The timer's 9999 is what ends a wait the RCX does not end itself; if it could not
        // be written, this wait would never end.
        if (m_run->abortFailure)
            throw LinkError(LinkError::Step::Other, *m_run->abortFailure);
    } while (signal != SignalBatchReady);
}

void ScanEngine::abortTimerTick()
{
    // Disabled before the write: a write that outlasts a shortened interval must not tick twice.
    m_abortTimer->stop();
    if (!m_run)
        return; // the run that armed it has ended: the RCX is no longer ours to pace
    try {
        m_link.WriteVariable(SignalVariable, SourceConstant, SignalBatchReady);
    } catch (const std::exception &e) {
        // After the run has ended the link is closed and the write fails; nothing waits for it.
        // A run that sent its stop request and still waits would wait forever: tell it.
        if (m_run && m_run->stopSent)
            m_run->abortFailure = messageOf(e);
    }
}
