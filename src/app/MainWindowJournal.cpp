// The scan journal in the window: recovery at start-up, and the one message of a run whose
// journal cannot be written.
#include "MainWindow.h"

#include "MessageBox.h"

#include "acquire/ScanEngine.h"
#include "files/ScanJournal.h"

#include <QComboBox>
#include <QDateTime>
#include <QLocale>
#include <QPushButton>

void MainWindow::offerRecovery()
{
    ScanJournal::Survey survey = m_journal->survey();
    for (const QString &message : survey.messages)
        showMessage(message);
    for (ScanJournal::Orphan &orphan : survey.scans) {
        const QString when = QLocale().toString(QDateTime::fromMSecsSinceEpoch(orphan.scan.lastWrittenMs),
                                                QLocale::ShortFormat);
        const bool runGoesOn = orphan.scan.run && !orphan.scan.run->ended;
        if (runGoesOn && !orphan.incomplete) {
            // The RCX's program waits for as long as it takes: the run itself can go on.
            const journalformat::RunFacts facts = *orphan.scan.run;
            const QString question =
                QStringLiteral("Trellum found a scan that did not end: %1 levels in %2 rows, last written %3, "
                               "on COM%4 (%5). The RCX may still be waiting to go on with it.\n\n"
                               "Continue the scan where it stopped?")
                    .arg(orphan.scan.levels)
                    .arg(orphan.scan.rows)
                    .arg(when)
                    .arg(facts.port)
                    .arg(QString::fromStdString(facts.devicePath));
            const int answer = askChoice(this, question, QString(),
                                         {QStringLiteral("&Continue Scan"), QStringLiteral("&Keep Picture Only"),
                                          QStringLiteral("&Discard Scan")},
                                         1);
            if (answer == 2) {
                ScanJournal::drop(std::move(orphan));
                continue;
            }
            recoverScan(std::move(orphan), answer == 0);
            if (answer == 0)
                continueScan(facts);
            else // the picture alone: a later start offers no run to continue
                noteJournalOutcome(m_journal->noteRunEnded([this] { yieldEvents(); }));
            return; // any others stay for the next start: there is one document at a time
        }
        // The picture alone: a scan whose run ended, or one whose run went on after its journal
        // stopped (continuing from its last batch would skip every batch in between).
        const QString question =
            (runGoesOn ? QStringLiteral("Trellum found a scan that did not end: %1 levels in %2 rows, last written "
                                        "%3. Its journal could not be written to the end while the scan went on, so "
                                        "the scan cannot be continued: the rows recorded after these were not "
                                        "kept.\n\nRecover the picture it has?")
                       : QStringLiteral("Trellum found a scan that was not saved: %1 levels in %2 rows, last written "
                                        "%3. Recover it?"))
                .arg(orphan.scan.levels)
                .arg(orphan.scan.rows)
                .arg(when);
        if (!askYesNo(question, QString())) {
            ScanJournal::drop(std::move(orphan));
            continue;
        }
        recoverScan(std::move(orphan), false);
        if (runGoesOn) // a later start offers no run to continue
            noteJournalOutcome(m_journal->noteRunEnded([this] { yieldEvents(); }));
        return; // any others stay for the next start: there is one document at a time
    }
}

void MainWindow::recoverScan(ScanJournal::Orphan orphan, bool goesOn)
{
    // As at the end of a scan run: the scan's samples and statistics, unsaved, saveable, and
    // redrawn with the display options as they stand.
    const journalformat::Figures figures = orphan.scan.figures;
    m_picture.clear();
    m_doc.replace(figures.minLevel, figures.maxLevel, figures.minRowWidth, std::move(orphan.scan.samples));
    // A row read back without its row end: the continuation goes on with it; otherwise it
    // enters the scan as it stands, as at a run's end.
    if (orphan.scan.rowBack) {
        m_doc.restoreRowBack(orphan.scan.rowBack->firstColumn, std::move(orphan.scan.rowBack->readings));
        if (!goesOn)
            m_doc.closeRowBack();
    }
    m_journal->adopt(std::move(orphan)); // until it is saved or left, like a scan's own journal
    m_doc.markUnsaved();
    loadButton->setEnabled(true);
    saveButton->setEnabled(true);
    redrawButton->setEnabled(true);
    redrawPicture();
    setStatus(QStringLiteral("Picture recovered!"));
}

void MainWindow::continueScan(const journalformat::RunFacts &facts)
{
    // Paused until the continued run passes its check and comes to an end of its own.
    m_pausedRun = facts;
    // The run's own port, and only if it still leads where the run went: another device
    // there could be another RCX, whose program must not be written to.
    const int index = facts.port - 1;
    if (index >= 0 && index < portList->count()) {
        if (portList->currentIndex() == index)
            applyPort();
        else
            portList->setCurrentIndex(index);
    }
    const QString recorded = QString::fromStdString(facts.devicePath);
    const QString now = link().devicePath();
    if (facts.port < 1 || facts.port > portList->count() || now != recorded) {
        showMessage(QStringLiteral("The scan ran on COM%1 through %2, but COM%1 now leads to %3. The scan cannot go "
                                   "on; the recovered picture is kept.\n\nTo continue it, point COM%1 at %2 "
                                   "again (right-click the port list) and start Trellum again.")
                        .arg(facts.port)
                        .arg(recorded, now.isEmpty() ? QStringLiteral("nothing") : now));
        return;
    }
    Continuation from;
    from.batches = int(facts.batches);
    from.lastAcknowledged = facts.lastAcknowledged;
    from.stopRequested = facts.stopRequested;
    from.lastBatch = int(facts.lastBatch);
    m_engine->continueRun(from, std::vector<double>(facts.lastBatchSamples.begin(), facts.lastBatchSamples.end()));
}

void MainWindow::noteJournalOutcome(bool written)
{
    if (!written)
        reportJournalFailure(m_journal->takeFailureMessage());
}

void MainWindow::reportJournalFailure(const QString &message)
{
    // Not modal: the scan goes on while the message stands.
    if (!message.isEmpty()) {
        emit journalFailed(message);
        showMessageBox({this, message, {}, {}, MsgButtons::Ok, true});
    }
}
