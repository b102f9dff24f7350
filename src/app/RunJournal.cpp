#include "RunJournal.h"

#include "acquire/ScanEngine.h"
#include "files/ScanJournal.h"
#include "link/RcxLink.h"

RunJournal::RunJournal(ScanEngine &engine, ScanJournal &journal, RcxLink &link, std::function<void()> whileWaiting,
                       QObject *parent)
    : QObject(parent), m_journal(journal), m_link(link), m_whileWaiting(std::move(whileWaiting))
{
    connect(&engine, &ScanEngine::stateChanged, this, &RunJournal::follow);
}

void RunJournal::follow(const RunState &s, const RunState &previous)
{
    using Step = RunState::Step;
    if (previous.step == Step::Checking && s.scanning())
        m_journal.noteRunTarget(m_link.portNumber(), m_link.devicePath());
    if (s.stopRequested && !previous.stopRequested)
        check(m_journal.noteStopRequested(s.lastBatch, m_whileWaiting));
    if (s.step == Step::Acknowledging && previous.step == Step::Uploading)
        check(m_journal.commitBatch(m_whileWaiting)); // before the RCX may overwrite its store
    // The 0 arrived: the RCX records the next batch, or has recorded it already.
    if ((s.step == Step::Waiting || s.step == Step::Uploading) && previous.at() == Step::Acknowledging)
        check(m_journal.noteAcknowledged(m_whileWaiting));
    // A run that a fault of the rig ended may go on once the rig is fixed: like a failed
    // check, it records no end.
    if (s.step == Step::Finishing && previous.step != Step::Finishing && s.ending != RunState::Ending::RigFault)
        check(m_journal.noteRunEnded(m_whileWaiting));
}

void RunJournal::check(bool written)
{
    if (written)
        return;
    const QString message = m_journal.takeFailureMessage();
    if (!message.isEmpty())
        emit failed(message);
}
