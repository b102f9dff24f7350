// What the desktop shows of a scan run outside the window's controls: the machine kept awake
// from the link check to the run's end, notifications for a user who is elsewhere, the run's
// state in the title, and the rows so far on the taskbar entry.
#include "MainWindow.h"

#include "DesktopNotifier.h"
#include "LauncherProgress.h"
#include "SleepInhibitor.h"
#include "acquire/ScanEngine.h"

#include <QApplication>
#include <QSettings>

namespace {

const QString AppName = QStringLiteral("Trellum");
const QString DesktopFileId = QStringLiteral(TRELLUM_APP_ID);

QString rowsText(std::size_t rows)
{
    return rows == 1 ? QStringLiteral("1 row") : QStringLiteral("%1 rows").arg(rows);
}

// "Notifications=false" in section "Desktop" of the settings file turns them off.
bool notificationsOn()
{
    const QSettings store(QSettings::NativeFormat, QSettings::UserScope, AppName, AppName);
    return store.value(QStringLiteral("Desktop/Notifications"), true).toBool();
}

class RunOnDesktop : public QObject {
public:
    RunOnDesktop(MainWindow &window, ScanEngine &engine, const ScanDocument &doc)
        : QObject(&window), m_window(window), m_doc(doc), m_engine(engine)
    {
        m_awake = new SleepInhibitor(AppName, this);
        m_notifier = new DesktopNotifier(AppName, DesktopFileId, this);
        m_launcher = new LauncherProgress(DesktopFileId, this);
        connect(m_notifier, &DesktopNotifier::activated, this, [this] {
            m_window.show();
            m_window.raise();
            m_window.activateWindow();
        });
        connect(&engine, &ScanEngine::stateChanged, this, &RunOnDesktop::follow);
        connect(&doc, &ScanDocument::samplesAppended, this, [this] {
            if (m_running && m_doc.rowsEnded() != m_rows)
                show();
        });
        connect(&window, &MainWindow::journalFailed, this, [this](const QString &message) {
            tellIfAway(QStringLiteral("Scan not kept safe on disk"), message);
        });
    }

private:
    void follow(const RunState &s, const RunState &previous)
    {
        using Step = RunState::Step;
        // From the link check passed (the link may be lost while the run arms the RCX) to the end.
        if (s.scanning()) {
            const bool lost = s.step == Step::LinkLost && previous.step != Step::LinkLost;
            const bool back = s.step != Step::LinkLost && previous.step == Step::LinkLost;
            const bool changed = !m_running || lost || back || s.stopRequested != previous.stopRequested;
            begin();
            if (changed)
                show();
            if (lost)
                tellIfAway(QStringLiteral("Link to the RCX lost"),
                           QStringLiteral("The scan waits for the RCX to answer again; Trellum keeps trying."));
            if (back)
                tellIfAway(QStringLiteral("Link to the RCX back"),
                           QStringLiteral("The scan goes on: %1 so far.").arg(rowsText(m_doc.rowsEnded())));
            return;
        }
        if (s.step == Step::Finishing && previous.step != Step::Finishing) {
            // Before the end's message box waits for the user: told, and the machine may sleep.
            const QString rows = rowsText(m_doc.rowsEnded());
            end();
            switch (s.ending) {
            case RunState::Ending::Stopped:
                tellIfAway(QStringLiteral("Scan finished"), QStringLiteral("Picture acquired: %1.").arg(rows));
                break;
            case RunState::Ending::StoppedLinkLost:
                tellIfAway(QStringLiteral("Scan stopped"),
                           QStringLiteral("Stopped while the link to the RCX was lost; %1 kept.").arg(rows));
                break;
            case RunState::Ending::LinkFailed:
                tellIfAway(QStringLiteral("Scan interrupted"),
                           QStringLiteral("The scan was interrupted: %1\n%2 kept.").arg(s.message, rows));
                break;
            case RunState::Ending::RigFault:
                tellIfAway(QStringLiteral("Scan stopped by the rig"),
                           QStringLiteral("%1\n%2 kept.").arg(s.message, rows));
                break;
            case RunState::Ending::Declined:
            case RunState::Ending::LinkCheckFailed:
                break;
            }
            return;
        }
        // A run whose link check failed held nothing; one that ended otherwise has given it back.
        if (s.step == Step::Ended)
            end();
    }

    void begin()
    {
        if (m_running)
            return;
        m_awake->hold(QStringLiteral("A scan is in progress"));
        m_titleBefore = m_window.windowTitle();
        m_running = true;
    }

    void show()
    {
        const RunState &s = m_engine.state();
        const QString state = s.step == RunState::Step::LinkLost ? QStringLiteral("link lost")
                              : s.stopRequested                  ? QStringLiteral("stopping")
                                                                 : QStringLiteral("scanning");
        m_rows = m_doc.rowsEnded();
        m_window.setWindowTitle(QStringLiteral("%1 \u2013 %2, %3").arg(m_titleBefore, state, rowsText(m_rows)));
        m_launcher->showCount(qint64(m_rows));
    }

    void end()
    {
        m_awake->release();
        if (!m_running)
            return;
        m_running = false;
        m_window.setWindowTitle(m_titleBefore);
        m_launcher->clear();
    }

    // Only for a user who is not looking at any window of Trellum's.
    void tellIfAway(const QString &summary, const QString &body)
    {
        if (!QApplication::activeWindow() && notificationsOn())
            m_notifier->notify(summary, body);
    }

    MainWindow &m_window;
    const ScanDocument &m_doc;
    const ScanEngine &m_engine;
    SleepInhibitor *m_awake = nullptr;
    DesktopNotifier *m_notifier = nullptr;
    LauncherProgress *m_launcher = nullptr;
    bool m_running = false; // the inhibitor held, the title and the launcher entry showing the run
    QString m_titleBefore;
    std::size_t m_rows = 0;
};

} // namespace

void MainWindow::setUpDesktop()
{
    new RunOnDesktop(*this, *m_engine, m_doc);
}
