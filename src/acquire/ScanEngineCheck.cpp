// What the run asks of the RCX around its batches: the link check at a run's start (and its
// question when variable 5 only suggests that no program runs), going on after a fault of the
// rig, and the battery between batches (with, once, the page's rows for the time left).
#include "acquire/ScanEngine.h"

#include "acquire/LinkCheck.h"
#include "link/RcxLink.h"
#include "link/codec/RigFaults.h"
#include "link/codec/Signalling.h"
#include "picture/ScanDocument.h"

#include <utility>

bool ScanEngine::checkLink(CheckFor purpose)
{
    const bool continuing = purpose == CheckFor::Continuation;
    linkcheck::Result result;
    QString stageDetails;
    try {
        // A new run judges variable 5; a continued one finds it mid-run and reads it itself.
        result = linkcheck::check(m_link, m_host,
                                  continuing ? linkcheck::Needs::Firmware : linkcheck::Needs::FirmwareAndProgram);
        if (!result.passed()) // the reason, at every stage, as Test gives it
            stageDetails = m_link.lastFailure();
    } catch (const std::exception &e) {
        // The checks report False, not errors; should one throw anyway, it fails like its stage.
        result.outcome = 1;
        stageDetails = messageOf(e);
    }
    if (result.passed())
        return true;
    QString text;
    if (result.outcome == linkcheck::ProgramNotRunning && result.signal) {
        // Only a guess from one variable: a program of the user's own may wait for the first 0
        // with this value. Yes goes on exactly as the protocol runs.
        m_host.setHourglass(false);
        const QString question = linkcheck::scanAnywayQuestion(*result.signal);
        if (m_host.confirm(question, QString())) {
            m_host.setHourglass(true);
            return true;
        }
        text = question;
    } else {
        text = linkcheck::outcomeText(result, linkcheck::Purpose::Scan);
        if (continuing)
            text += QStringLiteral("\n\nThe scan cannot go on; the recovered picture is kept.");
        m_host.tell(text, stageDetails);
    }
    if (purpose == CheckFor::AfterFault) {
        // The run stays one that a fault ended: Start offers to go on with it again.
        m_host.setStatus(QStringLiteral("Picture acquired!"));
        closeLink();
        m_host.setHourglass(false);
        setState([](RunState &s) { // the fault's message stays the run's
            s.step = Step::Ended;
            s.ending = Ending::RigFault;
        });
        return false;
    }
    m_host.setStatus(continuing ? QStringLiteral("Picture recovered!") : QStringLiteral("No picture"));
    closeLink();
    m_host.setHourglass(false);
    setState([&text](RunState &s) {
        s.step = Step::Ended;
        s.ending = Ending::LinkCheckFailed;
        s.message = text;
    });
    return false;
}

void ScanEngine::goOnAfterFault()
{
    if (!endedOnRigFault())
        return;
    const QString fault = m_state.message;
    prepare(m_state.batch);
    setState([&fault](RunState &s) { s.message = fault; });
    m_doc.resumeScan();
    m_host.setHourglass(true);
    if (!checkLink(CheckFor::AfterFault))
        return;
    // The journal's run goes on: its last batch, the fault's, stays unacknowledged, and the
    // continue rule reads the restarted program's 0 or 9999 as it reads a running one's.
    scanToTheEnd([this] { return arm(); });
}

void ScanEngine::readBattery()
{
    try {
        if (const std::optional<int> mv = m_link.GetBattery())
            setState([mv](RunState &s) { s.batteryMv = *mv; });
    } catch (const LinkError &) {
        // A reading on the side: the wait's own calls ride a loss out.
    }
}

void ScanEngine::readRowsToScan()
{
    if (std::exchange(m_rowsAsked, true))
        return;
    try {
        // Past the protocol: a program of the user's own may keep anything in this variable.
        const std::int16_t rows = m_link.ReadValue(signalling::SourceVariable, rigfaults::RowsVariable);
        if (rigfaults::plausibleRows(rows))
            setState([rows](RunState &s) { s.rowsToScan = rows; });
    } catch (const LinkError &) {
        // As the battery's: the time left stays not known.
    }
}
