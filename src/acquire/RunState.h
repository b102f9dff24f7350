#pragma once
// Where a scan run stands: the one record of it. ScanEngine owns it and announces every change
// with stateChanged(); the window's controls, the whole-scan view, the desktop and the scan
// journal read it and keep no run state of their own.
//
// The steps and their transitions:
//
//   Idle/Ended -> Checking        Start (after its confirmation), or a continuation
//   Checking   -> Ended           the link check failed (LinkCheckFailed), nothing written
//   Checking   -> Arming          a fresh run writes its first 0
//   Checking   -> Waiting/Uploading/Acknowledging/Finishing
//                                 a continuation, by the continue rule (continueAt below)
//   Arming     -> Waiting         the 0 arrived (or Uploading: 9999 after a lost answer)
//   Waiting    -> Uploading       variable 5 holds 9999: batch + 1 is in the store
//   Uploading  -> Acknowledging   the whole batch is in the document and made durable
//   Acknowledging -> Waiting      the 0 after it arrived, or Finishing once it was the last
//   Acknowledging -> Uploading    the 0 arrived and the RCX has recorded again since
//   Waiting    -> Finishing       the abort timer's 9999 brought the last batch again: a program
//                                 that no longer runs kept its store (StopUnanswered below)
//                                 or, after a 5555 that followed our 0 at once, the program's
//                                 answer brought it again: the 0 written, the end
//   Arming/Acknowledging/a continuation's check -> Uploading   a fault's code after a lost link
//                                 (or found by the continuation): the store's rows, if new
//   any of Arming..Acknowledging -> LinkLost -> the step it interrupted (`interrupted`)
//   LinkLost   -> Finishing       Stop while the link is lost (StoppedLinkLost)
//   any step past Checking -> Finishing  the link failed for good (LinkFailed)
//   Finishing  -> Ended           past the run's last write: end recorded, redrawn, link
//                                 closed, message told
//
// Stop fixes the run's last batch at once: the next one, wherever the run stands. A Stop during
// the wait for batch n+1 ends the run once that batch (which the wait's 5555 asks the RCX to
// finish) is acknowledged; a Stop while batch n is uploaded or acknowledged lets its 0 go as
// usual (the program then records on) and the next wait asks for batch n+1 in its first pass.
// A 5555 that came before the program saw that 0 is answered with batch n again: recognised
// by the store, never taken twice, and the 0 it waits for written; the program parks on it.
// So the RCX never scans past the rows the user has. The journal records the last batch's
// number, so a continuation ends exactly where the run without interruption would have.
//
// The journal hears of every acknowledged 0 from a step Acknowledging that is left for Waiting
// or Uploading: a continuation that finds the 0 arrived passes through it too, so that a blank
// next batch is never taken for the one before it.

#include <QMetaType>
#include <QObject>
#include <QString>
#include <cstdint>

class RunState {
    Q_GADGET
public:
    enum class Step {
        Idle,          // no run since the program started
        Checking,      // emptying the document (or taking up a recovered one), the link check
        Arming,        // writing the run's first 0
        Waiting,       // the RCX records batch + 1; a Stop asks for it with 5555
        Uploading,     // batch `batch` is being uploaded
        Acknowledging, // batch `batch` is kept: the 0 after it is written
        LinkLost,      // a call failed for the link's patience: trying again
        Finishing,     // past the run's last write: recording its end, redrawing, telling
        Ended,         // `ending`, `message`
    };
    Q_ENUM(Step)
    enum class Ending {
        Declined,        // No to the confirmation: nothing changed
        LinkCheckFailed, // a stage of the link check failed; message: its text
        Stopped,         // the run's last batch is in
        LinkFailed,      // the run could not go on; message: what failed
        StoppedLinkLost, // Stop while the link was lost ended the run at once
        RigFault,        // the RCX's program reported a fault of the rig; message: what to check
    };
    Q_ENUM(Ending)

    Step step = Step::Idle;
    Step interrupted = Step::Idle; // while LinkLost: the step the loss interrupted
    QString lossReason;            // while LinkLost: why the call failed
    int batteryMv = -1;            // the RCX's batteries as last read between batches; -1: not known
    int rowsToScan = -1;           // the page's rows as the scanning program keeps them, read once a
                                   // run; -1: not known (not read yet, or not plausibly a row count)
    int batch = 0;                 // batches the RCX reported in this run, a continuation's included;
                                   // an empty one counts, as the journal counts it
    int recordsDone = 0;           // of the batch being uploaded
    int recordsTotal = 0;          // 0 until the store's size is known
    bool stopRequested = false;
    int lastBatch = 0;             // with stopRequested: the run ends once this batch is acknowledged
    bool stopSent = false;         // the current wait's 5555 reached the RCX
    bool abortPending = false;     // the abort timer's 9999 waits for the link to answer
    bool abortWritten = false;     // this wait's 9999 may be the timer's: the batch it brings is
                                   // compared with the last before it is taken
    Ending ending = Ending::Stopped;
    QString message;

    bool running() const { return step != Step::Idle && step != Step::Ended; }
    // Past the link check and before the end: what the RCX records belongs to this run.
    bool scanning() const
    {
        return step == Step::Arming || step == Step::Waiting || step == Step::Uploading
            || step == Step::Acknowledging || step == Step::LinkLost;
    }
    // The step the run is at, a lost link looked through.
    Step at() const { return step == Step::LinkLost ? interrupted : step; }
    // The run has had its last batch: acknowledging it ends the run.
    bool isLastBatch(int n) const { return stopRequested && lastBatch != 0 && n >= lastBatch; }
};

// What a run that Trellum did not end left behind, as its journal recorded it.
struct Continuation {
    int batches = 0;               // batches in the document
    bool lastAcknowledged = true;  // the 0 after the last of them reached the RCX
    bool stopRequested = false;
    int lastBatch = 0;             // with stopRequested: the run's last batch (0: not recorded)
};

// The continue rule: where a continued run goes on, from what the journal recorded and what
// variable 5 holds now. One row each; docs/architecture.md has them as a table.
enum class ContinueAt {
    Wait,              // the RCX records the next batch (or finishes the last one asked for)
    Upload,            // a new batch waits in the store
    UploadIfNew,       // 9999 after a stop request, the last batch acknowledged: maybe the abort
                       // timer's, with a program that no longer runs. The last batch again in the
                       // store -> nothing new came: the end; another -> upload it
    StoreDecides,      // 9999, last batch unacknowledged: the same batch in the store -> write the
                       // 0 again; another -> it is a new batch, upload it
    Fault,             // a fault of the rig's code: the rows the store holds since the last 0 are
                       // the run's last batch (never the batch already taken again), and the run
                       // ends on the fault, to go on once the rig is fixed
    Finish,            // the run's last batch is in and acknowledged: nothing more to write
    AcknowledgeLast,   // the run's last batch is in, its 0 unacknowledged: the store decides
                       // whether to write it, then the run ends
    Unexpected,        // no running scanning program gives this here: write nothing
};
ContinueAt continueAt(const Continuation &from, std::int16_t signal);
