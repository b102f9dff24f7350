#pragma once
// Where a scan run stands, for whoever shows progress: the engine's state as a view tells it,
// with the clocks a view needs (since the start, since the link was lost), kept for the
// program's whole life, so that a view opened in the middle of a run knows them all the same.

#include "acquire/ScanEngine.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <cstddef>

class RunProgress : public QObject {
    Q_OBJECT
public:
    enum class Phase {
        Idle,      // no run since the program started
        Checking,  // emptying the document and the link check
        Waiting,   // the RCX records a batch
        Uploading, // a batch is being uploaded
        Finishing, // the batch after Stop is in: the run closes the link and ends
        LinkLost,  // waiting for the RCX to answer again (lostForMs())
        Ended,     // the last run ended (ending(), message())
    };

    // Below this the RCX's batteries are low: its firmware stops the motors near 6700 mV. Near
    // that for either kind: alkaline cells fall steadily to it, while a NiMH pack reads about
    // 7.2 V for most of its charge and only then falls.
    static constexpr int LowBatteryMv = 6900;

    // doc: the document the runs fill, for their pace; may be null.
    explicit RunProgress(ScanEngine &engine, const ScanDocument *doc = nullptr, QObject *parent = nullptr);

    Phase phase() const { return m_phase; }
    bool stopping() const { return m_stopping; }
    // The batch being uploaded, or the last one uploaded while waiting (0: none yet).
    int batch() const { return m_batch; }
    // Records uploaded so far of the batch's size; total is 0 until the size is known.
    int recordsDone() const { return m_done; }
    int recordsTotal() const { return m_total; }
    ScanEngine::Ending ending() const { return m_ending; }
    const QString &message() const { return m_message; }
    // Since the run started; frozen when it ends. -1 while no run has started.
    qint64 elapsedMs() const;
    // How long the link has been lost, while it is; else -1.
    qint64 lostForMs() const;
    // The RCX's batteries as last read between batches of this run; -1: not known.
    int batteryMv() const { return m_batteryMv; }
    // This run's pace, measured over its batches so far: rows received a minute since the
    // run was armed; -1 until a batch has brought a row.
    double rowsPerMinute() const;
    // Rows received in this run (a continuation's from where it went on).
    int rowsThisRun() const { return m_rows; }
    // The page's rows in all, as the shipped scanning program keeps them; -1: not known (not
    // read yet, or another program's value), and the time left is then not known either.
    int rowsToScan() const { return m_rowsToScan; }
    // The rows still to come at this run's pace, as of its last batch; -1: not known.
    qint64 timeLeftMs() const;

signals:
    void changed();
    // Once a run, the first time a reading is below LowBatteryMv.
    void batteryLow(int millivolts);

private:
    Phase m_phase = Phase::Idle;
    bool m_stopping = false;
    int m_batch = 0;
    int m_done = 0;
    int m_total = 0;
    ScanEngine::Ending m_ending = ScanEngine::Ending::Stopped;
    QString m_message;
    QElapsedTimer m_clock;
    QElapsedTimer m_lostClock;
    QTimer *m_lostTicker = nullptr; // "lost for N s" changes while nothing else does
    qint64 m_endedAt = -1;
    const ScanDocument *m_doc = nullptr;
    int m_batteryMv = -1;
    bool m_warnedLow = false;
    QElapsedTimer m_armedClock; // since the run was armed: the pace's time
    std::size_t m_rowsAtArming = 0;
    // The document's rows that the program does not count: those before a restart after a
    // fault (a continuation's program counts from the page's start, as the document does).
    std::size_t m_rowsBeforeProgram = 0;
    bool m_programRestarted = false;
    int m_rowsToScan = -1;
    int m_rows = 0;
    qint64 m_paceMs = 0; // when the last batch's rows were in
};
