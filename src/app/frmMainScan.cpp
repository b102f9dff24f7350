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
            break; // the controls stay as they are; Start too, until the link check has passed
        case RunState::Scanning:
            m_w.cmdOpen->setEnabled(false);
            m_w.cmdSave->setEnabled(false);
            m_w.cmdRedraw->setEnabled(true);
            m_w.cmdStart->hide();
            m_w.cmdStop->show();
            // Test and the port list would close or move the link under the run and lose the
            // rest of the scan; they come back when the run ends.
            m_w.cmdTestSerial->setEnabled(false);
            m_w.cmbCOM->setEnabled(false);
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

private:
    frmMain &m_w;
};

void frmMain::createScanEngine()
{
    m_scanHost = std::make_unique<WindowScanHost>(*this);
    m_engine = new ScanEngine(Spirit1(), m_doc, *m_scanHost, this);
    connect(m_engine, &ScanEngine::batchTransferred, this, &frmMain::commitJournal);
}

void frmMain::cmdStart_Click()
{
    m_engine->run();
}

void frmMain::cmdStop_Click()
{
    m_engine->requestStop();
}
