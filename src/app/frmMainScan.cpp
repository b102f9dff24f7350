// Start, Stop and what the window shows of a scan run. The run itself is ScanEngine's.
#include "frmMain.h"

#include "acquire/ScanEngine.h"

#include <QComboBox>
#include <QPushButton>

// The window as the scan run sees it: status line, pointer, yields, message boxes, and the
// run's state mapped onto the buttons.
class frmMain::WindowScanHost : public ScanHost {
public:
    explicit WindowScanHost(frmMain &w) : m_w(w) {}

    void setStatus(const QString &text) override { m_w.setStatus(text); }
    QString status() const override { return m_w.status(); }
    void setHourglass(bool on) override { m_w.setHourglass(on); }
    void yieldEvents() override { m_w.yieldEvents(); }
    bool confirm(const QString &text, const QString &title) override { return m_w.askYesNo(text, title); }
    void tell(const QString &text, const QString &details) override { m_w.showMessage(text, details); }
    void redrawIfOptionsOn() override
    {
        if (m_w.chkAdjustValue() == 1 || m_w.chkCutValue() == 1 || m_w.chkIgnoreValue() == 1)
            m_w.Redraw();
    }

    void setRunState(RunState state) override
    {
        switch (state) {
        case RunState::Preparing:
            // Start stays (a second click is ignored). Test and the port list would share or
            // move the link the run is checking, and Load or Save would swap or write the
            // document it is emptying: locked as while scanning, and given back as they were
            // should the link check fail.
            m_beforeRun = {m_w.cmdOpen->isEnabled(), m_w.cmdSave->isEnabled(), m_w.cmdTestSerial->isEnabled(),
                           m_w.cmbCOM->isEnabled()};
            lockLinkAndFiles();
            break;
        case RunState::Scanning:
            m_w.cmdOpen->setEnabled(false);
            m_w.cmdSave->setEnabled(false);
            m_w.cmdRedraw->setEnabled(true);
            m_w.cmdStart->hide();
            m_w.cmdStop->show();
            // Test and the port list would close or move the link under the run and lose the
            // rest of the scan; they come back when the run ends.
            lockLinkAndFiles();
            break;
        case RunState::Finished:
            m_w.cmdOpen->setEnabled(true);
            m_w.cmdSave->setEnabled(true);
            m_w.cmdStart->show();
            m_w.cmdStop->hide();
            m_w.cmdRedraw->setEnabled(true);
            m_w.cmdTestSerial->setEnabled(true);
            m_w.cmbCOM->setEnabled(true);
            break;
        }
    }

    // A run whose link check failed leaves the controls as they were before Start.
    void restoreAfterFailedCheck()
    {
        m_w.cmdOpen->setEnabled(m_beforeRun.open);
        m_w.cmdSave->setEnabled(m_beforeRun.save);
        m_w.cmdTestSerial->setEnabled(m_beforeRun.test);
        m_w.cmbCOM->setEnabled(m_beforeRun.port);
    }

private:
    void lockLinkAndFiles()
    {
        m_w.cmdOpen->setEnabled(false);
        m_w.cmdSave->setEnabled(false);
        m_w.cmdTestSerial->setEnabled(false);
        m_w.cmbCOM->setEnabled(false);
    }

    frmMain &m_w;
    struct {
        bool open = true, save = false, test = true, port = true;
    } m_beforeRun;
};

void frmMain::createScanEngine()
{
    auto host = std::make_unique<WindowScanHost>(*this);
    WindowScanHost *windowHost = host.get();
    m_scanHost = std::move(host);
    m_engine = new ScanEngine(Spirit1(), m_doc, *m_scanHost, this);
    connect(m_engine, &ScanEngine::batchTransferred, this, &frmMain::commitJournal);
    connect(m_engine, &ScanEngine::ended, this, [windowHost](ScanEngine::Ending ending) {
        if (ending == ScanEngine::Ending::LinkCheckFailed)
            windowHost->restoreAfterFailedCheck();
    });
}

void frmMain::cmdStart_Click()
{
    m_engine->run();
}

void frmMain::cmdStop_Click()
{
    m_engine->requestStop();
}
