#pragma once
// A scan run's moments, read off the engine's one state signal, for tests that wait for or
// act at a moment (a batch ended, the link lost) or log them in order. The engine itself has
// only stateChanged; this is the one translation of its transitions into moments.

#include "acquire/ScanEngine.h"

#include <QObject>
#include <QString>
#include <QStringList>

class RunEvents : public QObject {
    Q_OBJECT
public:
    explicit RunEvents(ScanEngine &engine, QObject *parent = nullptr) : QObject(parent)
    {
        connect(&engine, &ScanEngine::stateChanged, this, &RunEvents::follow);
    }

    // The window's controls as the run's state sets them, as a name; empty: unchanged.
    static QString controlsOf(const RunState &s)
    {
        using Step = RunState::Step;
        switch (s.step) {
        case Step::Checking:
        case Step::Arming:
            return QStringLiteral("Preparing");
        case Step::Waiting:
        case Step::Uploading:
        case Step::Acknowledging:
            return QStringLiteral("Scanning");
        case Step::LinkLost:
            return QStringLiteral("LinkLost");
        case Step::Finishing:
            return QStringLiteral("Finished");
        case Step::Ended: // a failed check gives the controls back as they were
            return s.ending == RunState::Ending::Declined || s.ending == RunState::Ending::LinkCheckFailed
                       ? QString()
                       : QStringLiteral("Finished");
        case Step::Idle:
            break;
        }
        return {};
    }

signals:
    void started();
    void controls(const QString &name); // Preparing, Scanning, LinkLost, Finished: on each change
    void scanning();                    // the first 0 went through: the RCX may record
    void batchStarted(int batch);
    void recordsUploaded(int done, int total);
    void batchTransferred(int batch);   // in the document; the journal makes it durable now
    void batchEnded(int batch);         // its 0 went through
    void stopping();
    void linkLost(const QString &reason);
    void linkRestored();
    void finishing(ScanEngine::Ending ending, const QString &message);
    void ended(ScanEngine::Ending ending, const QString &message);

private:
    void follow(const RunState &s, const RunState &p)
    {
        using Step = RunState::Step;
        if (s.step == Step::Checking && !p.running())
            emit started();
        if (s.stopRequested && !p.stopRequested)
            emit stopping();
        if (s.step == Step::LinkLost && p.step != Step::LinkLost)
            emit linkLost(s.lossReason);
        if (p.step == Step::LinkLost && s.step != Step::LinkLost && s.step != Step::Finishing)
            emit linkRestored();
        if (s.step == Step::Uploading && s.batch != p.batch)
            emit batchStarted(s.batch);
        if (s.step == Step::Uploading && p.step == Step::Uploading
            && (s.recordsDone != p.recordsDone || s.recordsTotal != p.recordsTotal))
            emit recordsUploaded(s.recordsDone, s.recordsTotal);
        if (s.step == Step::Acknowledging && p.step == Step::Uploading)
            emit batchTransferred(s.batch);
        const bool acknowledged = s.step == Step::Waiting || s.step == Step::Uploading
            || (s.step == Step::Finishing && s.ending == RunState::Ending::Stopped);
        if (p.at() == Step::Acknowledging && acknowledged && s.step != Step::LinkLost)
            emit batchEnded(p.batch);
        const QString now = controlsOf(s);
        if (!now.isEmpty() && now != m_controls) {
            if (now == QLatin1String("Scanning") && m_controls == QLatin1String("Preparing"))
                emit scanning();
            m_controls = now;
            emit controls(now);
        }
        if (s.step == Step::Ended || s.step == Step::Idle)
            m_controls.clear();
        if (s.step == Step::Finishing && p.step != Step::Finishing)
            emit finishing(s.ending, s.message);
        if (s.step == Step::Ended && p.step != Step::Ended)
            emit ended(s.ending, s.message);
    }

    QString m_controls;
};
