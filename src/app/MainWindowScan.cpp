// Start, Stop and what the window shows of a scan run. The run itself is ScanEngine's.
#include "MainWindow.h"

#include "MessageBox.h"
#include "RunJournal.h"
#include "acquire/ScanEngine.h"

#include <QComboBox>
#include <QPushButton>

// The window as the scan run sees it: status line, pointer, yields, message boxes, and the
// run's state mapped onto the buttons.
class MainWindow::WindowScanHost : public ScanHost {
public:
    explicit WindowScanHost(MainWindow &w) : m_w(w) {}

    void setStatus(const QString &text) override { m_w.setStatus(text); }
    QString status() const override { return m_w.status(); }
    void setHourglass(bool on) override { m_w.setHourglass(on); }
    void yieldEvents() override { m_w.yieldEvents(); }
    bool confirm(const QString &text, const QString &title) override { return m_w.askYesNo(text, title); }
    void tell(const QString &text, const QString &details) override { m_w.showMessage(text, details); }
    void redrawIfOptionsOn() override
    {
        const replay::Options options = m_w.displayOptions();
        if (options.adjust || options.cut || options.ignore)
            m_w.redrawPicture();
    }

    // The run's state on the buttons.
    void follow(const RunState &s, const RunState &previous)
    {
        using Step = RunState::Step;
        const Controls now = controlsFor(s);
        if (now == controlsFor(previous) && s.step != Step::Checking)
            return;
        if (s.step == Step::Ended && s.ending == RunState::Ending::LinkCheckFailed) {
            restoreAfterFailedCheck();
            return;
        }
        switch (now) {
        case Controls::Unchanged:
            break;
        case Controls::Preparing:
            if (previous.running())
                break;
            // Start stays (a second click is ignored). Test and the port list would share or
            // move the link the run is checking, and Load or Save would swap or write the
            // document it is emptying: locked as while scanning, and given back as they were
            // should the link check fail.
            m_beforeRun = {m_w.loadButton->isEnabled(), m_w.saveButton->isEnabled(), m_w.testButton->isEnabled(),
                           m_w.portList->isEnabled()};
            lockLinkAndFiles();
            break;
        case Controls::Scanning:
            m_w.redrawButton->setEnabled(true);
            swapStartAndStop(m_w.stopButton, m_w.startButton);
            // Test and the port list would close or move the link under the run and lose the
            // rest of the scan; they come back when the run ends. Stop ends a run that waits
            // for the link, too.
            lockLinkAndFiles();
            break;
        case Controls::Finished:
            m_w.loadButton->setEnabled(true);
            m_w.saveButton->setEnabled(true);
            swapStartAndStop(m_w.startButton, m_w.stopButton);
            m_w.redrawButton->setEnabled(true);
            m_w.testButton->setEnabled(true);
            m_w.portList->setEnabled(true);
            break;
        }
    }

    // A run whose link check failed leaves the controls as they were before Start.
    void restoreAfterFailedCheck()
    {
        m_w.loadButton->setEnabled(m_beforeRun.open);
        m_w.saveButton->setEnabled(m_beforeRun.save);
        m_w.testButton->setEnabled(m_beforeRun.test);
        m_w.portList->setEnabled(m_beforeRun.port);
    }

private:
    enum class Controls { Unchanged, Preparing, Scanning, Finished };
    static Controls controlsFor(const RunState &s)
    {
        using Step = RunState::Step;
        switch (s.step) {
        case Step::Idle:
            return Controls::Unchanged;
        case Step::Checking:
            return Controls::Preparing;
        case Step::Arming:
        case Step::Waiting:
        case Step::Uploading:
        case Step::Acknowledging:
        case Step::LinkLost:
            return Controls::Scanning;
        case Step::Finishing:
            return Controls::Finished;
        case Step::Ended:
            return s.ending == RunState::Ending::Declined ? Controls::Unchanged : Controls::Finished;
        }
        return Controls::Unchanged;
    }

    // The two share a place. A focus on the one that hides passes to the one that shows,
    // rather than down the tab order (to Exit, which Enter would then ask about). The
    // window's own focus is asked and set, so an inactive window is not raised: it keeps
    // the focus for when the user comes back.
    void swapStartAndStop(QPushButton *shown, QPushButton *hidden)
    {
        const bool focusFollows = m_w.focusWidget() == hidden;
        shown->show();
        if (focusFollows)
            shown->setFocus(Qt::OtherFocusReason);
        hidden->hide();
    }

    void lockLinkAndFiles()
    {
        m_w.loadButton->setEnabled(false);
        m_w.saveButton->setEnabled(false);
        m_w.testButton->setEnabled(false);
        m_w.portList->setEnabled(false);
    }

    MainWindow &m_w;
    struct {
        bool open = true, save = false, test = true, port = true;
    } m_beforeRun;
};

void MainWindow::createScanEngine()
{
    auto host = std::make_unique<WindowScanHost>(*this);
    WindowScanHost *windowHost = host.get();
    m_scanHost = std::move(host);
    m_engine = new ScanEngine(link(), m_doc, *m_scanHost, this);
    // The journal first: it records each step before the controls or the desktop follow it.
    auto *runJournal = new RunJournal(*m_engine, *m_journal, link(), [this] { yieldEvents(); }, this);
    connect(runJournal, &RunJournal::failed, this, &MainWindow::reportJournalFailure);
    connect(m_engine, &ScanEngine::stateChanged, this,
            [windowHost](const RunState &s, const RunState &previous) { windowHost->follow(s, previous); });
    // A paused run stays paused through a failed check; any other end is recorded in the
    // journal, and a new, loaded or saved scan leaves it behind.
    connect(m_engine, &ScanEngine::stateChanged, this, [this](const RunState &s) {
        if (s.step == RunState::Step::Finishing)
            m_pausedRun.reset();
    });
    // A run that a fault of the rig ended can go on while its scan is the document, unsaved:
    // a saved scan's journal is gone, and the rows that follow would have none.
    connect(m_engine, &ScanEngine::stateChanged, this, [this](const RunState &s) {
        if (s.step == RunState::Step::Ended)
            m_faultedRunKept = s.ending == RunState::Ending::RigFault;
    });
    const auto forgetPausedRun = [this] {
        m_pausedRun.reset();
        m_faultedRunKept = false;
    };
    connect(&m_doc, &ScanDocument::emptied, this, forgetPausedRun);
    connect(&m_doc, &ScanDocument::replaced, this, forgetPausedRun);
    connect(&m_doc, &ScanDocument::savedChanged, this, [forgetPausedRun](bool saved) {
        if (saved)
            forgetPausedRun();
    });
    setUpDesktop();
}

void MainWindow::startScan()
{
    if (m_faultedRunKept && m_engine->endedOnRigFault()) {
        const QString text =
            QStringLiteral("The last scan stopped: %1\n\nOnce the rig is fixed and the scanning "
                           "program started again on the RCX (Run), the scan can go on where it stopped: its rows "
                           "follow the ones in the picture.\n\nGo on with this scan, or start a new one?")
                .arg(m_engine->state().message);
        switch (askChoice(this, text, QStringLiteral("Trellum"),
                          {QStringLiteral("&Go On"), QStringLiteral("&New Scan"), QStringLiteral("Cancel")}, 2)) {
        case 0:
            m_engine->goOnAfterFault();
            return;
        case 1:
            break;
        default:
            return;
        }
    }
    m_engine->run();
}

void MainWindow::stopScan()
{
    m_engine->requestStop();
}
