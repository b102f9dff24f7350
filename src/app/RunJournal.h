#pragma once
// The scan run in the scan journal: what a later start needs to continue it, read from the
// engine's state. The run's port and device once it is past its link check; each batch (an
// empty one too), made durable before the 0 after it is written; each 0 known to have arrived
// (answered, or found by the link's return or by a continuation); a Stop with the run's last
// batch; and the run's end, with whatever of a batch had arrived, before anything of the end
// yields or asks. A run whose link check failed records no end: the next start may still
// continue it.

#include "acquire/RunState.h"

#include <QObject>
#include <QString>
#include <functional>

class RcxLink;
class ScanEngine;
class ScanJournal;

class RunJournal : public QObject {
    Q_OBJECT
public:
    // Connect it before anything else that follows the engine: it records a step before the
    // others hear of it (the end before the controls come back).
    RunJournal(ScanEngine &engine, ScanJournal &journal, RcxLink &link, std::function<void()> whileWaiting,
               QObject *parent = nullptr);

signals:
    // The journal could not be written; once a run (its message says what recovery loses).
    void failed(const QString &message);

private:
    void follow(const RunState &state, const RunState &previous);
    void check(bool written);

    ScanJournal &m_journal;
    RcxLink &m_link;
    std::function<void()> m_whileWaiting;
};
