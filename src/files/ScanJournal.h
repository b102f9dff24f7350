#pragma once
// The scan journal on disk: every level and row end of the scan in progress, appended batch
// by batch and synced before the RCX is told to go on, so that a crash, a kill, a power cut
// or the close box loses at most the batch in transfer; and where the run stands with the RCX
// (its port, the batches acknowledged, a stop requested, its end), so that the next start can
// continue the run. The next start offers what it finds.
//
// One journal per process, in the per-user data folder, named scan-<pid>-<ms>.journal, with
// a QLockFile beside it for as long as the process owns it. A lock left by a process that is
// gone is stale and taken over; a live one means another Trellum is scanning into it.
//
// A journal that fails is never fatal: the scan goes on, and the run gets one message that
// says recovery is off for it, why, and the path.

#include "format/JournalFormat.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <future>
#include <string>
#include <memory>
#include <vector>

class QFile;
class QLockFile;
class QObject;
class ScanDocument;

class ScanJournal {
public:
    // An empty folder means the per-user data folder (QStandardPaths::AppLocalDataLocation).
    explicit ScanJournal(const QString &folder = {});
    // Leaves the journal on disk: only saving or leaving the scan on purpose ends it.
    ~ScanJournal();
    ScanJournal(const ScanJournal &) = delete;
    ScanJournal &operator=(const ScanJournal &) = delete;

    QString folder() const { return m_folder; }
    // This process's journal; empty until a run's first batch is committed.
    QString path() const { return m_path; }

    // Keeps the journal in step with the document from now on: every level and row end it
    // appends is added in order; emptied for a new scan, it begins a run; replaced (a loaded
    // or recovered scan) or saved, its journal is deleted.
    void follow(ScanDocument &doc);
    // commit() with the followed document's statistics and cursor: the scan run's call
    // after each batch, before it tells the RCX to go on.
    bool commitBatch(const std::function<void()> &whileWaiting = {});

    // A scan run begins: what is added next opens a new journal at the next commit, and a
    // failure may be reported once more.
    void beginRun();
    // The run's port (1..4) and the device it maps to, once the link check has passed: the
    // run's first commit writes them, so that a later start can continue the run. Nothing in
    // a journal that has its run already (an adopted one: a continuation is the same run),
    // nor for a port or a path (over 4096 bytes in UTF-8) that a journal cannot hold.
    void noteRunTarget(int port, const QString &devicePath);
    // The run's steps with the RCX, each written and synced off the caller's thread like a
    // commit. They write only once the run's target is in the journal, else they are kept
    // (a stop before the first batch) or moot. Called from inside another write's
    // whileWaiting (Stop during a commit), the record is written right after that write,
    // before the call that made it returns. False once the journal has failed in this run.
    //
    // The 0 after the last committed batch was answered by the RCX.
    bool noteAcknowledged(const std::function<void()> &whileWaiting = {});
    // Stop was asked for: the run ends once batch `lastBatch` (counted since the run's start, a
    // continuation's included) is acknowledged.
    bool noteStopRequested(int lastBatch, const std::function<void()> &whileWaiting = {});
    // The run ended by itself (finished, stopped or failed): nothing to continue. Whatever
    // had arrived of a batch is written with the end, after it: a part never reads as a batch
    // of a run that goes on.
    bool noteRunEnded(const std::function<void()> &whileWaiting = {});
    void addLevel(double level);
    void addRowEnd();
    // Appends what was added since the last commit as one batch with these figures and makes
    // it durable; in a run, an empty batch too (the run counts it, and so must a continuation). The write and the sync run off the caller's thread; whileWaiting is called
    // meanwhile (the window's yield), so the window never freezes on a slow disk.
    // False once the journal has failed in this run; nothing more is written until the next.
    bool commit(const journalformat::Figures &figures, const std::function<void()> &whileWaiting = {});
    // The run's failure message, once; empty when there was none or it was taken already.
    QString takeFailureMessage();

    // Off, commits write nothing (the benchmark compares a scan with and without it). On by default.
    void setEnabled(bool on) { m_enabled = on; }

    // Makes what a commit or a note wrote durable: 0, or -1 with errno set. Called on the writer
    // thread once per write, after it. The platform's sync unless a test counts them.
    using Sync = std::function<int(int fd)>;
    void setSync(Sync sync) { m_sync = std::move(sync); }

    // Deletes this process's journal: its scan was saved, replaced or left on purpose.
    void discard();

    // Recovery at start-up (ScanJournalRecovery.cpp).
    struct Orphan {
        QString path;
        journalformat::Scan scan;        // scan.run: the run's facts, if it noted them
        std::size_t droppedBytes = 0;    // a torn tail left out
        std::shared_ptr<QLockFile> lock; // held while the orphan is in hand
        std::size_t validBytes = 0;      // the header and the whole records
        // Its writing failed while its run went on: batches after its last are missing, so
        // its run cannot be continued (only its picture kept).
        bool incomplete = false;
    };
    struct Survey {
        std::vector<Orphan> scans; // newest first
        QStringList messages;      // one per journal that could not be read and was moved aside
    };
    // The journals of no running Trellum. Empty ones (a header at most) are deleted; damaged
    // ones are moved aside to <name>.damaged with a message; journals that other running
    // processes own are left alone.
    Survey survey();
    // The orphan becomes this process's journal (its scan is the document now), and its run
    // this process's: what the run writes next is appended to it (after its torn tail is cut
    // off), so that a kill while it goes on is offered again. A journal of an older version is
    // never appended to: what is written next makes a journal of its own.
    void adopt(Orphan orphan);
    // Deletes the orphan: the user does not want it.
    static void drop(Orphan orphan);

    static QString defaultFolder();

    // What the writer thread gives back: a new journal it made, or why it failed.
    struct Written {
        QString error;
        bool openFailed = false;
        QString failedPath;
        QString path;
        std::unique_ptr<QFile> file;
        std::shared_ptr<QLockFile> lock;
    };

private:
    static int platformSync(int fd);
    // Where the run stands in the journal.
    struct Run {
        bool targetNoted = false;  // and RunStarted not yet written
        int port = 0;
        std::string devicePath;    // UTF-8
        bool started = false;      // RunStarted is in the journal
        std::size_t batches = 0;   // committed since
        bool acknowledged = true;  // the last of them
        bool stopNoted = false;
        std::uint32_t lastBatch = 0;
        bool stopWritten = false;
        bool ended = false;
    };

    // The run's records that wait for the run's target to be written, with it.
    std::string runRecordsDue();
    // Appends the records (after a header, in a new journal) and syncs, off this thread.
    bool write(std::string records, const std::function<void()> &whileWaiting);
    // What was added since the last commit as one Batch record, with the document's figures.
    void appendPendingBatch(std::string &records);
    bool fail(const QString &reason);
    // Renames a journal whose run goes on without it, so that no later start continues it.
    void markIncomplete();
    void closeAndUnlock();

    QString m_folder;
    QString m_path;
    QString m_failedPath; // what could not be created, for the message
    std::unique_ptr<QFile> m_file;
    std::shared_ptr<QLockFile> m_lock;
    std::vector<std::int32_t> m_pending;
    Run m_run;
    std::string m_queued; // records noted while a write waited, to be appended after it
    bool m_enabled = true;
    Sync m_sync = platformSync;
    bool m_failedThisRun = false;
    QString m_failureMessage;
    const ScanDocument *m_doc = nullptr;
    std::unique_ptr<QObject> m_following; // the connections to the document
    std::future<Written> m_inFlight; // the write a commit waits for
};
