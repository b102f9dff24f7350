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

#include "picture/UiHost.h"

#include <QObject>
#include <QString>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

class RcxLink;
class LinkError;
class QEventLoop;
class QTimer;
namespace acquire {
struct BatchProgress;
}
class ScanDocument;

// The phases of a run that the window shows on its controls (the state table of the run).
enum class RunState {
    Preparing, // emptying and the link check: Start stays; Load, Save, Test and the port list locked
    Scanning,  // past the link check: Stop instead of Start, no Load, Save, Test or port list
    Finished,  // the run ended after its link check: Start, Load, Save, Redraw, Test back
    LinkLost,  // a call of the run failed for the link's patience: trying again, Stop ends it
};

class ScanHost : public UiHost {
public:
    // A Yes/No question; true for Yes.
    virtual bool confirm(const QString &text, const QString &title) = 0;
    // A message with an OK button; details: the system's reason, if any.
    virtual void tell(const QString &text, const QString &details) = 0;
    virtual void setRunState(RunState state) = 0;
    // The end of a finished run: redraw if any display option is on.
    virtual void redrawIfOptionsOn() = 0;
};

class ScanEngine : public QObject {
    Q_OBJECT
public:
    enum class Ending {
        Declined,        // No to the confirmation: nothing changed
        LinkCheckFailed, // a stage of the link check failed; message: its text
        Stopped,         // the batch after Stop ended the run
        LinkFailed,      // the run could not go on; message: what failed
        StoppedLinkLost, // Stop while the link was lost ended the run at once
    };
    Q_ENUM(Ending)

    // Between tries to reach the RCX again after the link was lost.
    static constexpr int LinkRetryIntervalMs = 3000;

    // The abort timer is a child named "tmrAbortAnyway"; its interval is the documented 7000 ms.
    ScanEngine(RcxLink &link, ScanDocument &doc, ScanHost &host, QObject *parent = nullptr);

    // The whole run; returns when it has ended. A call while a run is in progress (Start is
    // visible during the link check) does nothing.
    void run();
    // Stop: the run ends after the next batch; a waiting run sends the stop request.
    void requestStop();

    // What a run that Trellum did not end left behind, as its journal recorded it.
    struct Continuation {
        int batches = 0;               // batches in the document
        bool lastAcknowledged = true;  // the 0 after the last of them reached the RCX
        bool stopRequested = false;
        std::vector<double> lastBatch; // that batch's samples, to tell it from a new one
    };
    // Goes on with such a run on the current port: the document already holds its batches.
    // The link check, then variable 5 decides where the RCX stands (docs/architecture.md);
    // an answer no running scanning program gives ends it without a write. Returns when the
    // run has ended, as run() does.
    void continueRun(const Continuation &from);

    bool isRunning() const { return m_run.has_value(); }
    bool stopRequested() const { return m_stop; }
    QTimer *abortTimer() const { return m_abortTimer; }
    // Tests shorten it; the program uses LinkRetryIntervalMs.
    void setLinkRetryIntervalMs(int ms) { m_retryIntervalMs = ms; }

signals:
    void started();                                  // the confirmation passed (or was not needed)
    void scanning();                                 // the link check passed: the RCX may record
    void batchStarted(int batch);                    // the RCX reported batch number `batch` (from 1)
    void recordsUploaded(int done, int total);       // after each chunk of the batch
    // The batch is in the document and the RCX has not yet been told to go on: a listener
    // that must make the batch durable does it here, synchronously, before the RCX may
    // overwrite its record store. Also emitted once when the link fails under the run, for
    // whatever of the current batch had arrived (batch 0: it failed before the first one).
    void batchTransferred(int batch);
    void batchEnded(int batch);                      // 0 written: the RCX records the next one
    void stopping();                                 // Stop was asked for during the run
    void linkLost(const QString &reason);            // the run waits for the RCX to answer again
    void linkRestored();                             // it answered: the run goes on
    // A run past its link check has come to its end (Stopped, LinkFailed, StoppedLinkLost),
    // before its end's message box waits for the user: what is held for the run can be given
    // back, and a user elsewhere told, now. ended() follows.
    void finishing(ScanEngine::Ending ending, const QString &message);
    void ended(ScanEngine::Ending ending, const QString &message);

private:
    // The steps of run(), in order.
    void emptyDocument();
    bool checkLink(bool continuing = false); // false: the run has ended
    void arm();
    enum class Entry { Wait, Transfer };
    void transferBatchesUntilStopped(Entry entry = Entry::Wait);
    Entry resumeWhereTheRcxStands(const Continuation &from);
    // Past the link check: from `start`'s step to whichever end the run comes to.
    void scanToTheEnd(const std::function<Entry()> &start);
    bool storeHolds(const std::vector<double> &batch);
    void endOnLinkFailure(const std::exception &e);
    void endAfterStop();
    void endStoppedWhileLost();

    void abortTimerTick();
    void waitForBatch();
    void transferBatch(acquire::BatchProgress &progress);
    // Writes the 0 after a batch, riding out a lost link; should the RCX then hold 9999, the
    // 0 was lost only while the store still holds that batch (`storeHoldsTheBatch`).
    void acknowledge(const std::function<bool()> &storeHoldsTheBatch);
    void closeLink();
    // Waits until the RCX answers again and gives what variable 5 holds then. Throws
    // StoppedWhileLost when Stop is clicked meanwhile.
    std::int16_t recoverLink(const LinkError &lost);
    void pauseBeforeRetry();
    struct StoppedWhileLost {};

    RcxLink &m_link;
    ScanDocument &m_doc;
    ScanHost &m_host;
    QTimer *m_abortTimer = nullptr;
    bool m_stop = false;
    int m_retryIntervalMs = LinkRetryIntervalMs;
    QEventLoop *m_pause = nullptr; // the wait between tries, which Stop cuts short

    struct Run {
        // Declared, so that clang may construct it while ScanEngine is still incomplete.
        Run() {}
        int batch = 0;                       // batches reported by the RCX so far
        bool stopSent = false;               // the current wait has written 5555
        bool abortPending = false;           // the timer's 9999 could not be written yet
        bool linkLost = false;               // trying to reach the RCX again
        bool stopWhileLost = false;          // Stop was clicked meanwhile
    };
    std::optional<Run> m_run; // the run in progress, if any
    class RunScope;
};
