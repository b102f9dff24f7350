#include "acquire/ScanEngine.h"

#include "acquire/Upload.h"
#include "link/RcxLink.h"
#include "link/codec/RigFaults.h"
#include "link/codec/Signalling.h"
#include "picture/ScanDocument.h"

#include <QEventLoop>
#include <QScopeGuard>
#include <QTimer>
#include <algorithm>
#include <exception>

using namespace signalling;

namespace {

// The RCX answered, but not as a running scanning program would at this step: going on
// could only write into a program we no longer know.
class UnexpectedSignal : public std::runtime_error {
public:
    UnexpectedSignal(std::int16_t value, const char *step) : std::runtime_error(text(value, step)) {}

private:
    static std::string text(std::int16_t value, const char *step)
    {
        // A fault of the rig is no surprise: its program says what failed.
        if (rigfaults::isFault(value))
            return "the rig reports a fault. " + rigfaults::faultMessage(value);
        return QStringLiteral("the RCX's variable 5 holds %1 %2, which its scanning program never "
                              "gives there (was the RCX switched off, or its program restarted?)")
            .arg(value)
            .arg(QLatin1String(step))
            .toStdString();
    }
};

// What the shipped scanning program holds in variable 5 from its start until Trellum's first
// 0: seen mid-run, the program was started anew (Run) and has emptied its store.
constexpr std::int16_t ProgramStarting = 1;

constinit ScanEngine::WaitPacing defaultPacing;

} // namespace

ContinueAt continueAt(const Continuation &from, std::int16_t signal)
{
    const bool lastIsIn = from.stopRequested && from.lastBatch != 0 && from.batches >= from.lastBatch;
    if (signal == ProgramStarting)
        return lastIsIn ? ContinueAt::Finish : ContinueAt::Restarted;
    if (signal != SignalGoOn && signal != SignalBatchReady && signal != SignalStop && !rigfaults::isFault(signal))
        return ContinueAt::Unexpected;
    if (lastIsIn) {
        // The run without interruption wrote the last batch's 0 and ended: a halted program
        // holds that 0 (or 9999 while the 0 is missing) and answers nothing more.
        if (from.lastAcknowledged || signal != SignalBatchReady)
            return ContinueAt::Finish;
        return ContinueAt::AcknowledgeLast;
    }
    if (rigfaults::isFault(signal))
        return ContinueAt::Fault;
    if (signal == SignalGoOn || signal == SignalStop)
        return ContinueAt::Wait; // recording; a 5555 there is the stop request, sent
    if (from.batches == 0)
        return ContinueAt::Upload;
    if (from.lastAcknowledged)
        return from.stopRequested ? ContinueAt::UploadIfNew : ContinueAt::Upload;
    return ContinueAt::StoreDecides;
}

ScanEngine::ScanEngine(RcxLink &link, ScanDocument &doc, ScanHost &host, QObject *parent)
    : QObject(parent), m_link(link), m_doc(doc), m_host(host), m_abortTimer(new QTimer(this))
{
    m_abortTimer->setObjectName(QStringLiteral("tmrAbortAnyway"));
    m_abortTimer->setInterval(AbortIntervalMs);
    connect(m_abortTimer, &QTimer::timeout, this, &ScanEngine::abortTimerTick);
    m_pacing = defaultPacing;
}

int ScanEngine::pollIntervalMs(const WaitPacing &pacing, qint64 batchMs)
{
    if (batchMs <= 0)
        return pacing.firstPollMs;
    const qint64 share = batchMs / std::max(1, pacing.pollsPerBatch);
    return int(std::clamp<qint64>(share, pacing.minPollMs, std::max(pacing.minPollMs, pacing.maxPollMs)));
}

void ScanEngine::setDefaultWaitPacing(const WaitPacing &pacing)
{
    defaultPacing = pacing;
}

qint64 ScanEngine::batchTimeMs() const
{
    return m_recorded > 0 ? m_recordingMs / m_recorded : -1;
}

void ScanEngine::setState(const std::function<void(RunState &)> &change)
{
    const RunState previous = m_state;
    change(m_state);
    emit stateChanged(m_state, previous);
}

void ScanEngine::setStep(Step step)
{
    setState([step](RunState &s) { s.step = step; });
}

void ScanEngine::requestStop()
{
    if (!m_state.scanning() || m_state.stopRequested)
        return;
    setState([](RunState &s) {
        s.stopRequested = true;
        // Wherever the run stands, the next batch is the last: the 0 after a batch under way
        // asks the program for another, so the wait after it asks the program to finish that
        // one (5555), and the program parks on the 0 after it.
        s.lastBatch = s.batch + 1;
    });
    if (m_pollPause)
        m_pollPause->quit(); // the wait's 5555 goes out now, not at its next poll
    if (m_state.step == Step::LinkLost) {
        // Nothing can be written to the RCX now: the run ends at once, keeping what it has.
        m_stopWhileLost = true;
        if (m_pause)
            m_pause->quit();
        else
            closeLink(); // a try's own call waits on a dark path: it fails now, not at its patience
    }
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
    if (m_state.running())
        return;
    if (!m_doc.isSaved()
        && !m_host.confirm(QStringLiteral("Are you sure you want to start without saving?"),
                           QStringLiteral("Start Confirmation"))) {
        setState([](RunState &s) {
            s = RunState{};
            s.step = Step::Ended;
            s.ending = Ending::Declined;
        });
        return;
    }
    prepare(0);
    emptyDocument();
    if (!checkLink(CheckFor::NewScan))
        return;
    scanToTheEnd([this] { return arm(); });
}

void ScanEngine::continueRun(const Continuation &from, const std::vector<double> &lastBatch)
{
    if (m_state.running())
        return;
    prepare(from.batches);
    m_lastBatch = lastBatch;
    m_doc.resumeScan();
    m_host.setHourglass(true);
    if (!checkLink(CheckFor::Continuation))
        return;
    scanToTheEnd([this, &from, &lastBatch] { return resumeWhereTheRcxStands(from, lastBatch); });
}

void ScanEngine::prepare(int batches)
{
    m_stopWhileLost = false;
    m_rowsAsked = false;
    m_lastBatch.clear();
    m_zeroJustWritten = m_stopFollowsZero = false;
    m_recordingMs = 0;
    m_recorded = 0;
    m_aliveRead = m_aliveChanged = m_programStopped = m_programRestarted = false;
    m_aliveReadClock.invalidate();
    m_aliveStillClock.invalidate();
    setState([batches](RunState &s) {
        s = RunState{};
        s.step = Step::Checking;
        s.batch = batches;
    });
}

void ScanEngine::emptyDocument()
{
    m_doc.startScan();
    m_host.setHourglass(true);
    // The picture area follows the document and clears itself once it is empty.
    m_doc.empty([this] { m_host.yieldEvents(); });
}

void ScanEngine::scanToTheEnd(const std::function<Step()> &entry)
{
    try {
        transferBatchesUntilTheLast(entry);
    } catch (const StoppedWhileLost &) {
        finish(Ending::StoppedLinkLost);
        return;
    } catch (const RigFaultReported &fault) {
        finish(Ending::RigFault, QString::fromStdString(rigfaults::faultMessage(fault.code)));
        return;
    } catch (const FaultFound &fault) { // met again while its store was read
        finish(Ending::RigFault, QString::fromStdString(rigfaults::faultMessage(fault.code)));
        return;
    } catch (const ProgramStopped &) {
        finish(Ending::RigFault,
               QStringLiteral("The scanning program on the RCX has stopped: its sign of life has not changed for "
                              "%1 s. Were the RCX's batteries changed, or Run pressed? Check what the RCX's display "
                              "shows.")
                   .arg((m_pacing.aliveStillMs + 999) / 1000));
        return;
    } catch (const ProgramRestarted &) {
        m_programRestarted = true;
        finish(Ending::RigFault, QStringLiteral("The scanning program on the RCX was started again (Run) and waits for "
                                                "a new scan. It empties its store as it starts: any rows it had "
                                                "recorded since the last batch Trellum received are gone."));
        return;
    } catch (const StopUnanswered &) {
        finish(Ending::Stopped, QStringLiteral("The RCX did not answer the stop; the scan ends with the rows received."));
        return;
    } catch (const std::exception &e) {
        finish(Ending::LinkFailed, messageOf(e), m_link.lastFailure());
        return;
    }
    finish(Ending::Stopped);
}

ScanEngine::Step ScanEngine::arm()
{
    setStep(Step::Arming);
    // What the store holds now was not recorded for this run (a program that has ended keeps
    // its last scan's): a 9999 that brings it again, the abort timer's, is not this run's
    // picture. An empty store costs one request.
    throughLoss([this] { m_lastBatch = acquire::samplesOf(acquire::readStore(m_link)); },
                [](std::int16_t) { return AfterLoss::Again; });
    Step next = Step::Waiting;
    throughLoss([this] { m_link.WriteVariable(SignalVariable, SourceConstant, SignalGoOn); },
                [&next](std::int16_t signal) {
                    if (signal == SignalGoOn)
                        return AfterLoss::Settled; // it arrived
                    if (rigfaults::isFault(signal))
                        throw FaultFound{signal};
                    if (signal == SignalBatchReady) {
                        // It arrived, and the RCX has recorded batch 1 while the path was dark:
                        // another 0 would take that batch for acknowledged.
                        next = Step::Uploading;
                        return AfterLoss::Settled;
                    }
                    return AfterLoss::Again;
                });
    m_zeroJustWritten = true;
    m_host.setHourglass(false);
    m_doc.markUnsaved();
    return next;
}

ScanEngine::Step ScanEngine::resumeWhereTheRcxStands(const Continuation &from, const std::vector<double> &lastBatch)
{
    std::int16_t signal = 0;
    throughLoss([this, &signal] { signal = m_link.ReadValue(SourceVariable, SignalVariable); },
                [&signal](std::int16_t now) {
                    signal = now;
                    return AfterLoss::Settled;
                });
    const ContinueAt where = continueAt(from, signal);
    // Nothing is written before the answer is known to be one the program gives.
    if (where == ContinueAt::Unexpected)
        throw UnexpectedSignal(signal, "where the scan was left");
    // Our program, started anew: it waits for a first 0, which Go On writes once the user has
    // heard what its new start cost.
    if (where == ContinueAt::Restarted)
        throw ProgramRestarted{};
    setState([&from, signal](RunState &s) {
        s.stopRequested = from.stopRequested;
        // A journal that did not record the last batch: the next one is, as its Stop asked.
        s.lastBatch = from.stopRequested ? (from.lastBatch != 0 ? from.lastBatch : from.batches + 1) : 0;
        s.stopSent = signal == SignalStop;
        s.step = Step::Arming; // past the check, nothing written yet
    });
    m_host.setHourglass(false);
    m_doc.markUnsaved();

    switch (where) {
    case ContinueAt::Wait:
        // The last batch's 0 arrived: the journal records it as the acknowledging step does, or a
        // blank next batch would later be taken for this one with its 0 lost.
        if (!from.lastAcknowledged && from.batches > 0)
            setStep(Step::Acknowledging);
        if (m_state.stopSent)
            m_abortTimer->start(); // the stop request reached it; its answer (or the timer's) ends the wait
        return Step::Waiting;
    case ContinueAt::Upload:
        return Step::Uploading;
    case ContinueAt::UploadIfNew:
        if (storeRepeatsTheLastBatch())
            throw StopUnanswered{};
        return Step::Uploading;
    case ContinueAt::StoreDecides:
        // The store holds that batch (the 0 never reached the RCX) or the next one (it did,
        // and the RCX recorded again before the acknowledgement was written down: leaving
        // Acknowledging for Uploading records it).
        setStep(Step::Acknowledging);
        if (!storeHolds(lastBatch, SignalBatchReady))
            return Step::Uploading;
        return acknowledge(lastBatch) ? Step::Waiting : Step::Uploading;
    case ContinueAt::AcknowledgeLast:
        setStep(Step::Acknowledging);
        if (storeHolds(lastBatch, SignalBatchReady))
            acknowledge(lastBatch);
        return Step::Finishing;
    case ContinueAt::Fault:
        // The program recorded since the last 0 and stopped on the fault: that 0 arrived, and
        // leaving Acknowledging for the fault's batch records it. A store that holds the last
        // batch again adds nothing (takingFaults).
        if (!from.lastAcknowledged && from.batches > 0)
            setStep(Step::Acknowledging);
        throw FaultFound{signal};
    case ContinueAt::Finish:
        return Step::Finishing;
    case ContinueAt::Unexpected:
    case ContinueAt::Restarted:
        break;
    }
    return Step::Finishing;
}

void ScanEngine::transferBatchesUntilTheLast(const std::function<Step()> &entry)
{
    std::int16_t holding = SignalBatchReady;
    Step step = takingFaults(entry, holding);
    // A Stop in the continuation's first steps may have made the batch it acknowledged the last.
    if (step == Step::Waiting && m_state.isLastBatch(m_state.batch))
        return;
    while (step != Step::Finishing) {
        if (step == Step::Waiting) {
            step = takingFaults([this, &holding] { return waitForTheNextBatch(holding); }, holding);
            if (step == Step::Finishing)
                break;
        }
        setState([](RunState &s) {
            ++s.batch;
            s.step = Step::Uploading;
            s.recordsDone = s.recordsTotal = 0;
            s.abortWritten = false;
        });
        acquire::BatchProgress progress;
        try {
            if (m_programStopped)
                takeWholeRows(progress, holding);
            else
                transferBatch(progress, holding);
        } catch (const FaultFound &fault) {
            // The store announced is gone (only a program started anew moves on from 9999
            // unasked): what arrived of it is the fault's batch.
            holding = fault.code;
        }
        m_lastBatch = acquire::samplesOf(progress);
        // Listeners make the batch durable here, before the RCX may overwrite its store.
        setStep(Step::Acknowledging);
        // No 0 for a program that no longer runs: started again, it waits for Go On's.
        if (m_programStopped)
            throw ProgramStopped{};
        // A fault of the rig: its program stopped with the rows of this batch in its store,
        // taken now. No 0: the program keeps its code (Test shows it) until it is started again.
        if (rigfaults::isFault(holding))
            throw RigFaultReported{holding};
        // A batch reported over no store at all: the RCX refused the store (no room), and
        // every reading of the batch went nowhere. Going on would lose batch after batch.
        if (progress.noStore && holding == SignalBatchReady)
            throw RigFaultReported{refuseStorelessBatch()};
        step = takingFaults(
            [this] {
                const bool acknowledged = acknowledge(m_lastBatch);
                if (m_state.isLastBatch(m_state.batch))
                    return Step::Finishing;
                setState([](RunState &s) { s.stopSent = false; }); // each wait sends its own stop request
                return acknowledged ? Step::Waiting : Step::Uploading;
            },
            holding);
    }
}

ScanEngine::Step ScanEngine::takingFaults(const std::function<Step()> &steps, std::int16_t &holding)
{
    holding = SignalBatchReady;
    try {
        return steps();
    } catch (const FaultFound &fault) {
        // As a wait that reads the code: the store's rows are the run's last batch, never
        // taken twice.
        if (storeHolds(m_lastBatch, fault.code))
            throw RigFaultReported{fault.code};
        holding = fault.code;
        return Step::Uploading;
    }
}

ScanEngine::Step ScanEngine::waitForTheNextBatch(std::int16_t &holding)
{
    readBattery(); // between batches, never in the poll loop
    readRowsToScan();
    holding = waitForBatch();
    if (holding != SignalBatchReady || m_programStopped)
        return Step::Uploading;
    // The 5555 right after our 0 may have come before the program saw that 0: it answers
    // with its store as it stands, the batch already taken (so does the abort timer's 9999
    // over a peer that knows no stop). Taken once: the 0 it waits for, and the end.
    if (m_stopFollowsZero && storeHolds(m_lastBatch, SignalBatchReady)) {
        acknowledge(m_lastBatch);
        return Step::Finishing;
    }
    if (m_state.abortWritten && storeRepeatsTheLastBatch())
        throw StopUnanswered{};
    return Step::Uploading;
}

std::int16_t ScanEngine::waitForBatch()
{
    setStep(Step::Waiting);
    m_host.setStatus(QStringLiteral("Ready for input!"));
    m_waitClock.start();
    std::int16_t signal = 0;
    const auto settleWith = [&signal](std::int16_t now) {
        signal = now;
        return AfterLoss::Settled;
    };
    const auto sendStopIfAsked = [this, &signal, &settleWith] {
        if (!m_state.stopRequested || m_state.stopSent)
            return;
        const bool sent = throughLoss([this] { m_link.WriteVariable(SignalVariable, SourceConstant, SignalStop); },
                                      settleWith);
        // A stop request whose answer was lost counts as sent once the RCX shows it; else
        // the next pass writes it again.
        if (sent || signal == SignalStop) {
            setState([](RunState &s) { s.stopSent = true; });
            m_abortTimer->start();
        }
    };
    // A Stop before the wait (during the upload or the 0) sends 5555 in its first pass, right
    // behind our 0.
    m_stopFollowsZero = std::exchange(m_zeroJustWritten, false) && m_state.stopRequested;
    for (;;) {
        throughLoss([this, &signal] { signal = m_link.ReadValue(SourceVariable, SignalVariable); }, settleWith);
        // Beyond the protocol, and narrow: only the documented range ends a wait, before a stop
        // request or the timer's 9999 could overwrite the code; any other value keeps it going.
        if (rigfaults::isFault(signal))
            break;
        // Nobody but our program, started anew, writes this over our 0 or 5555.
        if (signal == ProgramStarting)
            throw ProgramRestarted{};
        m_host.yieldEvents();
        sendStopIfAsked();
        // The timer's 9999 is what ends a wait the RCX does not end itself: written once the
        // link answers again if its tick came while it was lost.
        if (m_state.abortPending && signal != SignalBatchReady) {
            if (throughLoss([this] { m_link.WriteVariable(SignalVariable, SourceConstant, SignalBatchReady); },
                            settleWith))
                signal = SignalBatchReady;
            if (signal == SignalBatchReady)
                setState([](RunState &s) { s.abortPending = false; });
        }
        if (signal == SignalBatchReady)
            break;
        if (programHasStopped()) {
            m_programStopped = true;
            break;
        }
        pauseBeforeNextPoll();
        sendStopIfAsked();
        if (signal == SignalBatchReady)
            break; // a lost link's end found the batch
    }
    // The wait is over: a tick from here on would write into the batch's upload.
    m_abortTimer->stop();
    setState([](RunState &s) { s.abortPending = false; });
    // The pace: only a batch the program announced unasked tells how long one takes.
    if (signal == SignalBatchReady && !m_state.stopRequested) {
        m_recordingMs += m_waitClock.elapsed();
        ++m_recorded;
    }
    return signal;
}

void ScanEngine::pauseBeforeNextPoll()
{
    const int ms = pollIntervalMs(m_pacing, batchTimeMs());
    if (ms <= 0 || (m_state.stopRequested && !m_state.stopSent) || m_state.abortPending)
        return;
    QEventLoop pause;
    m_pollPause = &pause;
    const auto forget = qScopeGuard([this] { m_pollPause = nullptr; });
    QTimer::singleShot(ms, &pause, &QEventLoop::quit);
    pause.exec();
}

bool ScanEngine::programHasStopped()
{
    if (m_aliveReadClock.isValid() && m_aliveReadClock.elapsed() < m_pacing.aliveReadMs)
        return false;
    std::int16_t alive = 0;
    try {
        // Past the protocol, as the page's rows: a peer's program that keeps no such sign
        // never shows it changing, and is never taken for stopped.
        alive = m_link.ReadValue(SourceVariable, rigfaults::AliveVariable);
    } catch (const LinkError &) {
        return false; // a reading on the side: the wait's own polls ride a loss out
    }
    m_aliveReadClock.start();
    if (!m_aliveRead || alive != m_alive) {
        m_aliveChanged = m_aliveChanged || m_aliveRead;
        m_aliveRead = true;
        m_alive = alive;
        m_aliveStillClock.start();
        return false;
    }
    return m_aliveChanged && m_aliveStillClock.elapsed() >= m_pacing.aliveStillMs;
}

void ScanEngine::takeWholeRows(acquire::BatchProgress &progress, std::int16_t holding)
{
    // The program no longer changes its store, nor variable 5: after a lost link, only our
    // program started anew (which emptied the store) holds anything else.
    acquire::BatchProgress store;
    throughLoss([this, &store] { store = acquire::readStore(m_link); },
                [holding](std::int16_t signal) {
                    if (signal == holding)
                        return AfterLoss::Again;
                    if (signal == ProgramStarting)
                        throw ProgramRestarted{};
                    if (rigfaults::isFault(signal))
                        throw FaultFound{signal};
                    throw UnexpectedSignal(signal, "after its program had stopped");
                });
    // Stopped before it saw our 0: the store holds the batch already taken.
    if (store.size <= 0 || acquire::samplesOf(store) == m_lastBatch)
        return;
    int whole = store.size;
    if (store.missingPasses.empty()) {
        const auto lastEnd = std::find(store.records.rbegin(), store.records.rend(), std::int16_t(acquire::RowEndRecord));
        whole = int(store.records.rend() - lastEnd);
    }
    if (whole <= 0)
        return;
    throughLoss(
        [this, whole, &progress] {
            acquire::uploadFirstRecords(m_link, whole, m_doc, m_host, progress,
                                        [this](int done, int total) { showUploaded(done, total); });
        },
        [holding](std::int16_t signal) {
            if (signal == holding)
                return AfterLoss::Again;
            if (signal == ProgramStarting)
                throw ProgramRestarted{};
            throw UnexpectedSignal(signal, "after its program had stopped");
        });
}

void ScanEngine::showUploaded(int done, int total)
{
    setState([done, total](RunState &s) {
        s.recordsDone = done;
        s.recordsTotal = total;
    });
}

std::int16_t ScanEngine::refuseStorelessBatch()
{
    // The code in variable 5 tells the scanning program why it gets no 0: it ends, and Test
    // reports the fault. Any other program sees a value it does not know and waits on.
    try {
        m_link.WriteVariable(SignalVariable, SourceConstant, rigfaults::NoStore);
    } catch (const LinkError &) {
        // The run ends on the fault all the same.
    }
    return rigfaults::NoStore;
}

void ScanEngine::transferBatch(acquire::BatchProgress &progress, std::int16_t holding)
{
    // The store cannot change while variable 5 holds 9999: what is missing is asked for again,
    // and nothing the document has is taken twice.
    throughLoss(
        [this, &progress] {
            acquire::uploadBatch(m_link, m_doc, m_host, progress,
                                 [this](int done, int total) { showUploaded(done, total); });
        },
        [holding](std::int16_t signal) {
            if (signal == holding)
                return AfterLoss::Again;
            if (rigfaults::isFault(signal) && !rigfaults::isFault(holding))
                throw FaultFound{signal};
            throw UnexpectedSignal(signal, "while its batch was being uploaded");
        });
}

bool ScanEngine::acknowledge(const std::vector<double> &batchSamples)
{
    bool newBatchWaits = false;
    throughLoss([this] { m_link.WriteVariable(SignalVariable, SourceConstant, SignalGoOn); },
                [this, &batchSamples, &newBatchWaits](std::int16_t signal) {
                    // 0: it arrived, and the RCX records the next batch. 9999: the store holds
                    // this batch (the 0 was lost) or the next one (it arrived and the RCX has
                    // recorded again since). Two equal batches in a row read as the first case,
                    // and the second would be taken again.
                    if (signal == SignalGoOn)
                        return AfterLoss::Settled;
                    // It arrived, and the program stopped on a fault as it recorded.
                    if (rigfaults::isFault(signal))
                        throw FaultFound{signal};
                    if (signal == ProgramStarting)
                        throw ProgramRestarted{};
                    if (signal != SignalBatchReady)
                        throw UnexpectedSignal(signal, "after its batch was uploaded");
                    if (acquire::samplesOf(acquire::readStore(m_link)) == batchSamples)
                        return AfterLoss::Again;
                    newBatchWaits = true;
                    return AfterLoss::Settled;
                });
    m_zeroJustWritten = true;
    return !newBatchWaits;
}

bool ScanEngine::storeRepeatsTheLastBatch()
{
    // An empty store adds nothing either way; with no batch before, there is nothing to repeat.
    return !m_lastBatch.empty() && storeHolds(m_lastBatch, SignalBatchReady);
}

bool ScanEngine::storeHolds(const std::vector<double> &batchSamples, std::int16_t holding)
{
    bool same = false;
    throughLoss([this, &same, &batchSamples] { same = acquire::samplesOf(acquire::readStore(m_link)) == batchSamples; },
                [holding](std::int16_t signal) {
                    if (signal == holding)
                        return AfterLoss::Again;
                    if (rigfaults::isFault(signal) && !rigfaults::isFault(holding))
                        throw FaultFound{signal};
                    throw UnexpectedSignal(signal, "while its batch waited to be taken");
                });
    return same;
}

void ScanEngine::finish(Ending ending, const QString &reason, const QString &details)
{
    // Past the run's last write: a tick of the abort timer from here on writes nothing.
    m_abortTimer->stop();
    // Settled before the controls come back: the closing redraw yields, and a Load or a Save
    // inside it must not have its document marked unsaved afterwards.
    m_doc.markUnsaved();
    // A row read back that got no row end enters the scan as it stands, unless the run may
    // still go on with it: Go On after a fault, or a continuation whose check failed.
    if (ending != Ending::RigFault && ending != Ending::LinkCheckFailed && ending != Ending::Declined)
        m_doc.closeRowBack();
    m_host.setHourglass(false);
    switch (ending) {
    case Ending::Stopped:
        m_host.setStatus(reason.isEmpty() ? QStringLiteral("Picture acquired!") : reason);
        break;
    case Ending::StoppedLinkLost:
        m_host.setStatus(QStringLiteral("Scan stopped while the link to the RCX was lost."));
        break;
    case Ending::RigFault:
        m_host.setStatus(m_programStopped || m_programRestarted
                             ? QStringLiteral("Scan stopped: the scanning program on the RCX stopped.")
                             : QStringLiteral("Scan stopped: the rig reports a fault."));
        break;
    case Ending::LinkFailed:
        m_host.setStatus(QStringLiteral("Scan interrupted!"));
        break;
    case Ending::Declined:
    case Ending::LinkCheckFailed:
        break;
    }
    // Record: the journal writes the run's end (and whatever of a batch had arrived) now,
    // before anything yields or asks; the controls come back.
    setState([ending, &reason](RunState &s) {
        s.step = Step::Finishing;
        s.ending = ending;
        s.message = reason;
        s.stopSent = s.abortPending = s.abortWritten = false;
    });
    // Redraw, close, tell.
    m_host.redrawIfOptionsOn();
    closeLink();
    if (ending == Ending::LinkFailed) {
        // The document was emptied at the start: any level in it came in this run.
        const auto &samples = m_doc.samples();
        const bool anyPixel =
            std::any_of(samples.begin(), samples.end(), [](double s) { return s != ScanDocument::RowEnd; });
        const QString text = QStringLiteral("The scan was interrupted: %1\n\n%2")
                                 .arg(reason, anyPixel ? QStringLiteral("The pixels received so far are kept.")
                                                       : QStringLiteral("No pixels had been received."));
        m_host.tell(text, details == reason ? QString() : details);
    } else if (ending == Ending::Stopped && !reason.isEmpty()) {
        m_host.tell(reason, details);
    } else if (ending == Ending::RigFault && m_programRestarted) {
        m_host.tell(QStringLiteral("The scan stopped: %1\n\nThe rows received are kept. Click Start: Trellum offers "
                                   "to go on with this scan, and the program's new rows follow the ones in the "
                                   "picture.")
                        .arg(reason),
                    QString());
    } else if (ending == Ending::RigFault) {
        m_host.tell(QStringLiteral("The scan stopped: %1\n\nThe rows received are kept. Once the rig is fixed, "
                                   "start the scanning program on the RCX again (Run) and click Start: Trellum "
                                   "offers to go on with this scan.")
                        .arg(reason),
                    QString());
    }
    setStep(Step::Ended);
}

void ScanEngine::abortTimerTick()
{
    // Disabled before the write: a write that outlasts a shortened interval must not tick twice.
    m_abortTimer->stop();
    // Only a wait that has sent its stop request is the timer's: after it (an upload, the last
    // 0, the run's end, another run) the RCX is no longer ours to pace with 9999.
    if (m_state.at() != Step::Waiting || !m_state.stopSent)
        return;
    // From here on, the 9999 that ends the wait may be this one, read at once.
    setState([](RunState &s) { s.abortWritten = true; });
    if (m_pollPause)
        m_pollPause->quit();
    if (m_state.step == Step::LinkLost) {
        setState([](RunState &s) { s.abortPending = true; });
        return;
    }
    try {
        m_link.WriteVariable(SignalVariable, SourceConstant, SignalBatchReady);
    } catch (const std::exception &) {
        // The waiting run writes it once the link answers again.
        setState([](RunState &s) { s.abortPending = true; });
    }
}
