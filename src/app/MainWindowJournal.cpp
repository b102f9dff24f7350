// The scan journal in the window: recovery at start-up, and the one message of a run whose
// journal cannot be written.
#include "MainWindow.h"

#include "MessageBox.h"

#include "files/ScanJournal.h"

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
        const QString question = QStringLiteral("Trellum found a scan that was not saved: %1 levels in %2 rows, "
                                                "last written %3. Recover it?")
                                     .arg(orphan.scan.levels)
                                     .arg(orphan.scan.rows)
                                     .arg(when);
        if (!askYesNo(question, QString())) {
            ScanJournal::drop(std::move(orphan));
            continue;
        }
        recoverScan(std::move(orphan));
        return; // any others stay for the next start: there is one document at a time
    }
}

void MainWindow::recoverScan(ScanJournal::Orphan orphan)
{
    // As at the end of a scan run: the scan's samples and statistics, unsaved, saveable, and
    // redrawn with the display options as they stand.
    const journalformat::Figures figures = orphan.scan.figures;
    m_picture.clear();
    m_doc.replace(figures.minLevel, figures.maxLevel, figures.minRowWidth, std::move(orphan.scan.samples));
    m_journal->adopt(std::move(orphan)); // until it is saved or left, like a scan's own journal
    m_doc.markUnsaved();
    loadButton->setEnabled(true);
    saveButton->setEnabled(true);
    redrawButton->setEnabled(true);
    redrawPicture();
    setStatus(QStringLiteral("Picture recovered!"));
}

void MainWindow::commitJournal()
{
    if (m_journal->commitBatch([this] { yieldEvents(); }))
        return;
    const QString message = m_journal->takeFailureMessage();
    // Not modal: the scan goes on while the message stands.
    if (!message.isEmpty())
        showMessageBox({this, message, {}, {}, MsgButtons::Ok, true});
}
