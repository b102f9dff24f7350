#pragma once
// The scan run, without widgets: the confirmation, emptying the document, the link check,
// then batch after batch: poll variable 5 until the RCX reports a batch, upload it into the
// document, tell the RCX to go on; Stop, the abort timer, and a link that fails mid-run.
//
// run() is one long call on the GUI thread, as the Start click that makes it: it yields to
// the event loop through its host after each step, and whatever a click or a timer triggers
// runs to its end inside that yield (Stop, the abort timer, a redraw, an export, Exit).
// So the run reaches the window only through ScanHost, and reports its progress as signals.
// All signals are emitted synchronously from inside run(); connect them directly.
//
// A run outlives a lost link: when a call has failed for the link's patience, the run waits
// for the RCX (whose program waits for as long as it takes), trying again every few seconds
// and reopening the device should it have gone; once the RCX answers, what variable 5 holds
// decides how the run goes on at the step where it was (see docs/architecture.md).

#include "acquire/RunState.h"
#include "common/UiHost.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <cstdint>
#include <exception>
#include <functional>
#include <vector>

class RcxLink;
class LinkError;
class QEventLoop;
class QTimer;
namespace acquire {
struct BatchProgress;
}
class ScanDocument;

class ScanHost : public UiHost {
public:
    // A Yes/No question; true for Yes.
    virtual bool confirm(const QString &text, const QString &title) = 0;
    // A message with an OK button; details: the system's reason, if any.
    virtual void tell(const QString &text, const QString &details) = 0;
    // The end of a run: redraw if any display option is on.
    virtual void redrawIfOptionsOn() = 0;
};

class ScanEngine : public QObject {
    Q_OBJECT
public:
    using Ending = RunState::Ending;
    using Step = RunState::Step;

    // Between tries to reach the RCX again after the link was lost.
    static constexpr int LinkRetryIntervalMs = 3000;

    // How a wait for a batch paces its polls of variable 5, and when it takes the scanning
    // program's sign of life (rigfaults::AliveVariable) for a program that stopped. What
    // answering a request costs the running program is unknown, so the wait asks only as
    // often as the batch it waits for needs.
    struct WaitPacing {
        int firstPollMs = 1000;  // between polls until the run's pace is known
        int minPollMs = 250;
        int maxPollMs = 2000;
        int pollsPerBatch = 20;  // otherwise: the expected batch time over this, within min..max
        int aliveReadMs = 15000; // between reads of the sign of life
        int aliveStillMs = 45000; // unchanged this long, once seen to change: the program stopped
    };
    // The interval between polls while a batch expected to take `batchMs` is recorded
    // (<= 0: not known yet). 0: poll again at once.
    static int pollIntervalMs(const WaitPacing &pacing, qint64 batchMs);
    // For the engines made from now on (tests that need no real pace); the program keeps the
    // defaults above.
    static void setDefaultWaitPacing(const WaitPacing &pacing);
    void setWaitPacing(const WaitPacing &pacing) { m_pacing = pacing; }

    // The abort timer is a child named "tmrAbortAnyway"; its interval is the documented 7000 ms.
    ScanEngine(RcxLink &link, ScanDocument &doc, ScanHost &host, QObject *parent = nullptr);

    // The whole run; returns when it has ended. A call while a run is in progress (Start is
    // visible during the link check) does nothing.
    void run();
    // Stop: fixes the run's last batch (RunState.h); a waiting run sends the stop request, a
    // run whose link is lost ends at once.
    void requestStop();

    // Goes on with a run that Trellum did not end, on the current port: the document already
    // holds its batches, and `lastBatch` holds the samples of the last of them, to tell it
    // from a new one in the RCX's store. The link check, then the continue rule (RunState.h)
    // with what variable 5 holds; an answer no running scanning program gives ends it
    // without a write. Returns when the run has ended, as run() does.
    void continueRun(const Continuation &from, const std::vector<double> &lastBatch);
    // Goes on with the run that a fault of the rig ended (the last run, its document as it
    // left it): once the rig is fixed and its program started again, the check as for a new
    // scan, then the arming 0; the new batches follow the ones the document holds.
    void goOnAfterFault();
    bool endedOnRigFault() const { return m_state.step == Step::Ended && m_state.ending == Ending::RigFault; }

    const RunState &state() const { return m_state; }
    bool isRunning() const { return m_state.running(); }
    bool stopRequested() const { return m_state.stopRequested; }
    QTimer *abortTimer() const { return m_abortTimer; }
    // Tests shorten it; the program uses LinkRetryIntervalMs.
    void setLinkRetryIntervalMs(int ms) { m_retryIntervalMs = ms; }
    // The time a batch takes to record in this run, as its waits measured it; -1: not known.
    qint64 batchTimeMs() const;

signals:
    // Every change of the run's state, synchronously from inside the run: connect directly.
    // A listener that must make a batch durable does it when the step becomes Acknowledging
    // (before the 0 is written), and records the run's end when it becomes Finishing (before
    // anything yields); listeners run in the order they were connected.
    void stateChanged(const RunState &state, const RunState &previous);

private:
    // The steps of a run, in order.
    void prepare(int batches);
    void emptyDocument();
    enum class CheckFor { NewScan, Continuation, AfterFault };
    bool checkLink(CheckFor purpose); // false: the run has ended
    Step arm();
    Step resumeWhereTheRcxStands(const Continuation &from, const std::vector<double> &lastBatch);
    // Past the link check: from `entry` to whichever end the run comes to.
    void scanToTheEnd(const std::function<Step()> &entry);
    void transferBatchesUntilTheLast(const std::function<Step()> &entry);
    // Runs `steps`; a fault of the rig that shows where a batch or a 0's answer was expected
    // (FaultFound) makes the store's rows the run's last batch: Uploading, with `holding` the
    // fault's code, unless the store holds the batch already taken (then the run ends on it).
    Step takingFaults(const std::function<Step()> &steps, std::int16_t &holding);
    // The wait for the next batch and what its 9999 brings: Uploading, or Finishing when the
    // stop was answered with the batch already taken.
    Step waitForTheNextBatch(std::int16_t &holding);
    std::int16_t refuseStorelessBatch();
    void readBattery();
    // Once a run, beside the first battery reading: for the time left only.
    void readRowsToScan();
    // Returns what ended the wait: 9999, or a fault code of the rig; or, when the program's
    // sign of life stood still (m_programStopped), what variable 5 holds.
    std::int16_t waitForBatch();
    // Between two polls: on a timer that a Stop and the abort timer cut short.
    void pauseBeforeNextPoll();
    // Now and then during a wait: reads the sign of life; true once it has stood still.
    bool programHasStopped();
    // The whole rows a stopped program recorded since the last batch, uploaded; a row without
    // its row end is left in the store, where the restarted program records it again.
    void takeWholeRows(acquire::BatchProgress &progress, std::int16_t holding);
    // `holding`: what variable 5 holds while the store waits (9999, or the fault's code).
    void transferBatch(acquire::BatchProgress &progress, std::int16_t holding);
    void showUploaded(int done, int total); // the batch's records so far, in the state
    // Writes the 0 after batch `batch`; should the link be lost meanwhile and the RCX then hold
    // 9999, the store decides: `batchSamples` again -> the 0 was lost, write it again; another
    // batch -> it arrived and the RCX recorded again: false, that batch is to be uploaded.
    bool acknowledge(const std::vector<double> &batchSamples);
    // `holding`: what variable 5 holds while the store is read (9999, or a fault's code).
    bool storeHolds(const std::vector<double> &batchSamples, std::int16_t holding);
    // After a 9999 that may be the abort timer's: the store still holds the last batch, so the
    // program no longer runs (switched off and on, a brown-out) and nothing new came.
    bool storeRepeatsTheLastBatch();
    // The run's one end: past its last write, records (listeners), redraws, closes, tells.
    void finish(Ending ending, const QString &reason = {}, const QString &details = {});
    void closeLink();

    // The one way through a lost link: runs `call` until it goes through. When it fails for
    // the link's patience, waits for the RCX to answer again (recoverLink) and hands what
    // variable 5 holds then to `afterLoss`, which answers Again (call once more) or Settled
    // (the step is done without it); afterLoss may itself call the link, and a loss there is
    // ridden out the same way. True when `call` went through.
    enum class AfterLoss { Again, Settled };
    bool throughLoss(const std::function<void()> &call, const std::function<AfterLoss(std::int16_t)> &afterLoss);
    std::int16_t recoverLink(const LinkError &lost);
    void pauseBeforeRetry();
    struct StoppedWhileLost {};
    struct RigFaultReported {
        std::int16_t code;
    };
    struct StopUnanswered {}; // storeRepeatsTheLastBatch(): the run ends with what it has
    struct ProgramStopped {}; // its whole rows are taken: the run ends, to go on once it runs
    struct ProgramRestarted {}; // our program, started anew, waits for a first 0: Go On's
    // A fault of the rig found after a lost link or by a continuation: the store may hold rows
    // recorded since the last 0 (takingFaults).
    struct FaultFound {
        std::int16_t code;
    };

    void abortTimerTick();
    // The one place the state changes: emits stateChanged.
    void setState(const std::function<void(RunState &)> &change);
    void setStep(Step step);

    RcxLink &m_link;
    ScanDocument &m_doc;
    ScanHost &m_host;
    QTimer *m_abortTimer = nullptr;
    int m_retryIntervalMs = LinkRetryIntervalMs;
    QEventLoop *m_pause = nullptr; // the wait between tries, which Stop cuts short
    WaitPacing m_pacing;
    QEventLoop *m_pollPause = nullptr; // between polls: Stop and the abort timer cut it short
    QElapsedTimer m_waitClock;         // since the current wait began
    qint64 m_recordingMs = 0;          // waits the program ended itself, in this run ...
    int m_recorded = 0;                // ... and how many: the pace
    // The sign of life in this run: last value read, when, and since when it stands.
    std::int16_t m_alive = 0;
    bool m_aliveRead = false;
    bool m_aliveChanged = false;       // seen to change in this run: our program keeps it
    QElapsedTimer m_aliveReadClock;
    QElapsedTimer m_aliveStillClock;
    bool m_programStopped = false;     // the sign of life stood still: the run ends on it
    bool m_programRestarted = false;   // the run ended on a program that was started anew
    bool m_stopWhileLost = false;  // Stop came during that wait
    bool m_rowsAsked = false;      // this run has read the page's rows (or tried)
    std::vector<double> m_lastBatch; // the samples of the run's last batch taken (a continuation's
                                     // from its journal; before the first, the store as the run
                                     // found it), to tell a store that holds it again
    bool m_zeroJustWritten = false;  // this run wrote a 0 since the last wait began
    bool m_stopFollowsZero = false;  // this wait's 5555 goes out right behind our 0, which the
                                     // program may not have seen: it answers the 5555 with the
                                     // batch already taken
    RunState m_state;
};
