// Scan run, Stop and the abort timer.
#include "frmMain.h"

#include "acquire/Upload.h"
#include "link/codec/Signalling.h"
#include "link/Spirit.h"

#include <QComboBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QTimer>
#include <exception>
#include <optional>

namespace {

using namespace signalling;

QString linkCheckFailureText(int stage)
{
    switch (stage) {
    case 1:
        return QStringLiteral("Another program has the COM port open, or the COM port is not connected.  "
                              "Close the program's connection and check cable connection before using Trellum.");
    case 2:
        return QStringLiteral("Unable to find a tower connected to the COM port.");
    case 3:
        return QStringLiteral("Found a tower connected to the COM port, but it's not working.");
    default:
        return QStringLiteral("Unable to find the RCX.");
    }
}

// A device that is gone, or a link that is no longer open, will not answer the next poll
// either: waiting on would never end.
bool linkIsGone(const LinkError &e)
{
    return e.step() == LinkError::Step::DeviceVanished || e.step() == LinkError::Step::NotOpen;
}

} // namespace

// What the abort timer and a second Start need to know of the run in progress.
struct frmMain::ScanRun {
    bool stopSent = false;               // the current wait has written 5555
    std::optional<QString> abortFailure; // the timer's 9999 could not be written meanwhile
};

void frmMain::cmdStart_Click()
{
    // Start stays visible until the link check has passed; a second click meanwhile would
    // start a run inside the run.
    if (m_scanRun)
        return;
    ScanRun run;
    m_scanRun = &run;
    const auto unregister = qScopeGuard([this] { m_scanRun = nullptr; });

    if (!m_doc.blnSaved()
        && !askYesNo(QStringLiteral("Are you sure you want to start without saving?"),
                     QStringLiteral("Start Confirmation")))
        return;

    m_doc.startScan();
    setHourglass(true);
    m_doc.empty([this] { yieldEvents(); });
    m_picture.clear();

    auto closeLink = [this] {
        try {
            Spirit1().CloseLink();
        } catch (const std::exception &) {
            // Closing is the last step of every way out; nothing is left to tell the user.
        }
    };

    int stage = 0;
    QString stageDetails;
    try {
        stage = runLinkCheck();
        if (stage == 1)
            stageDetails = Spirit1().lastFailure();
    } catch (const std::exception &e) {
        // The checks report False, not errors; should one throw anyway, it fails like its stage.
        stage = 1;
        stageDetails = QString::fromStdString(e.what());
    }
    if (stage != 0) {
        showMessage(linkCheckFailureText(stage), stageDetails);
        setStatus(QStringLiteral("No picture"));
        closeLink();
        setHourglass(false);
        return;
    }

    auto restoreButtons = [this] {
        cmdOpen->setEnabled(true);
        cmdSave->setEnabled(true);
        cmdStart->show();
        cmdStop->hide();
        cmdRedraw->setEnabled(true);
        cmdTestSerial->setEnabled(true);
        cmbCOM->setEnabled(true);
    };

    try {
        Spirit1().WriteVariable(SignalVariable, SourceConstant, SignalGoOn);
        blnStop = false;
        cmdOpen->setEnabled(false);
        cmdSave->setEnabled(false);
        cmdRedraw->setEnabled(true);
        cmdStart->hide();
        cmdStop->show();
        // Test and the port list would close or move the link under the run and lose the
        // rest of the scan; they come back when the run ends.
        cmdTestSerial->setEnabled(false);
        cmbCOM->setEnabled(false);
        setHourglass(false);
        m_doc.markUnsaved();
        run.stopSent = false;

        for (;;) {
            setStatus(QStringLiteral("Ready for input!"));
            std::int16_t intSignal = 0;
            run.stopSent = false;

            do {
                try {
                    intSignal = Spirit1().ReadValue(SourceVariable, SignalVariable);
                } catch (const LinkError &e) {
                    // A lost poll is retried by the next one; a vanished device is not.
                    if (linkIsGone(e))
                        throw;
                }
                yieldEvents();
                if (blnStop && !run.stopSent) {
                    Spirit1().WriteVariable(SignalVariable, SourceConstant, SignalStop);
                    run.stopSent = true;
                    tmrAbortAnyway->start();
                }
                // The timer's 9999 is what ends a wait the RCX does not end itself; if it could
                // not be written, this wait would never end.
                if (run.abortFailure)
                    throw LinkError(LinkError::Step::Other, *run.abortFailure);
            } while (intSignal != SignalBatchReady);

            acquire::UploadBatch(Spirit1(), m_doc, *this);
            commitJournal();
            Spirit1().WriteVariable(SignalVariable, SourceConstant, SignalGoOn);
            if (blnStop)
                break;
        }
    } catch (const std::exception &e) {
        // The link failed under the run: end it as a finished run would, keep every sample
        // received so far (saveable), and say what failed.
        const LinkError *linkError = dynamic_cast<const LinkError *>(&e);
        const QString reason = linkError ? linkError->message() : QString::fromStdString(e.what());
        const QString details = Spirit1().lastFailure();
        restoreButtons();
        closeLink();
        commitJournal(); // the part of the batch that arrived is kept on disk too
        setHourglass(false);
        m_doc.markUnsaved();
        setStatus(QStringLiteral("Scan interrupted!"));
        showMessage(QStringLiteral("The scan was interrupted: %1\n\nThe pixels received so far are kept.")
                        .arg(reason),
                    details == reason ? QString() : details);
        return;
    }

    setStatus(QStringLiteral("Picture acquired!"));
    restoreButtons();
    if (chkAdjustValue() == 1 || chkCutValue() == 1 || chkIgnoreValue() == 1)
        Redraw();
    closeLink();
    setHourglass(false);
    m_doc.markUnsaved();
}

void frmMain::cmdStop_Click()
{
    blnStop = true;
}

void frmMain::tmrAbortAnyway_Timer()
{
    // Disabled before the write: a write that outlasts a shortened interval must not tick twice.
    tmrAbortAnyway->stop();
    try {
        Spirit1().WriteVariable(SignalVariable, SourceConstant, SignalBatchReady);
    } catch (const std::exception &e) {
        // After the run has ended the link is closed and the write fails; nothing waits for it.
        // A run that sent its stop request and still waits would wait forever: tell it.
        if (m_scanRun && m_scanRun->stopSent) {
            const auto *linkError = dynamic_cast<const LinkError *>(&e);
            m_scanRun->abortFailure = linkError ? linkError->message() : QString::fromStdString(e.what());
        }
    }
}
