// Save Scan, Load Scan and Export to BMP.
//
// Failures never change what the user has: a save goes through a temporary file, so the old
// file stays whole and the saved flag stays as it was; a load reads and checks the whole file
// before the document, the picture or any button is touched; an export that fails leaves
// the old file. Each says why in a message box.
#include "MainWindow.h"

#include "dialogs/CommonDialog.h"
#include "dialogs/SaveDialog.h"
#include "files/ScanFiles.h"

#include <QDropEvent>
#include <QMimeData>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

namespace {

const StringArray TlpNames{1, {QStringLiteral("Trellum Pictures (*.TLP)")}};
const StringArray TlpTypes{1, {QStringLiteral("*.TLP")}};
const StringArray BmpNames{1, {QStringLiteral("Bitmap Pictures (*.BMP)")}};
const StringArray BmpTypes{1, {QStringLiteral("*.BMP")}};

} // namespace

void MainWindow::saveScan()
{
    const QString path = askSavePath(dialog(), this, TlpNames, TlpTypes, QStringLiteral(".tlp"),
                                     QStringLiteral("Save Trellum Picture"));
    if (path.isEmpty())
        return;

    setHourglass(true);
    // A row read back still open (its run paused by a fault or a failed continuation) is saved
    // as it stands: saving ends the offer to go on.
    m_doc.closeRowBack();
    const scanfiles::FileOutcome outcome = scanfiles::saveScan(m_doc, path, [this] { yieldEvents(); });
    if (!outcome.ok) {
        setHourglass(false);
        showMessage(outcome.message);
        return;
    }
    setStatus(QStringLiteral("Picture saved!"));
    m_doc.markSaved();
    setHourglass(false);
}

bool MainWindow::confirmLoad()
{
    return m_doc.isSaved()
        || askYesNo(QStringLiteral("Are you sure you want to load without saving?"),
                    QStringLiteral("Load Confirmation"));
}

void MainWindow::loadScan()
{
    if (!confirmLoad())
        return;

    CommonDialog &dialog = this->dialog();
    dialog.setOSPFileMustExist(true);
    dialog.setOSPHideReadOnly(true);
    dialog.setOSPPathMustExist(true);
    if (!dialog.ShowOpen(this, QString(), QString(), TlpNames, TlpTypes, 1, QStringLiteral(".tlp"),
                         QStringLiteral("Open a Trellum Picture"), false))
        return;
    openScanFile(dialog.OSRPathFile());
}

QString MainWindow::droppedScanFile(const QDropEvent *event) const
{
    // Load is disabled while a scan runs; a drop is refused then, as a click would be.
    if (!loadButton->isEnabled())
        return {};
    const QList<QUrl> urls = event->mimeData()->urls();
    if (urls.size() != 1 || !urls.first().isLocalFile())
        return {};
    return urls.first().toLocalFile();
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    // The window and the whole-scan view take a scan file the same way.
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        auto *drag = static_cast<QDragMoveEvent *>(event);
        if (droppedScanFile(drag).isEmpty())
            drag->ignore();
        else
            drag->acceptProposedAction();
        return true;
    }
    case QEvent::Drop: {
        auto *drop = static_cast<QDropEvent *>(event);
        const QString path = droppedScanFile(drop);
        if (path.isEmpty()) {
            drop->ignore();
            return true;
        }
        drop->acceptProposedAction();
        // After the drop has returned: a question asked inside it would keep the program
        // the file came from waiting for its end.
        QTimer::singleShot(0, this, [this, path] {
            if (loadButton->isEnabled() && confirmLoad())
                openScanFile(path);
        });
        return true;
    }
    default:
        return QWidget::eventFilter(watched, event);
    }
}

void MainWindow::openScanFile(const QString &path)
{
    // The whole file is read and checked first: a file that cannot be read, or is not a
    // scan file, leaves the document, the picture and every button as they were.
    setHourglass(true);
    scanfiles::LoadOutcome outcome = scanfiles::loadScan(path);
    if (!outcome.ok) {
        setHourglass(false);
        showMessage(outcome.message);
        return;
    }

    saveButton->setEnabled(false);
    m_picture.clear();
    redrawButton->setEnabled(true);
    scanfiles::replaceDocument(m_doc, std::move(outcome.data)); // cursor to 0, 0 as well

    setStatus(QStringLiteral("Picture loaded!"));
    setHourglass(false);
    m_doc.markSaved();
    redrawPicture();
}

void MainWindow::exportPicture()
{
    const QString path = askSavePath(dialog(), this, BmpNames, BmpTypes, QStringLiteral(".bmp"),
                                     QStringLiteral("Export to Bitmap Picture"));
    if (path.isEmpty())
        return;

    setHourglass(true);
    const scanfiles::FileOutcome outcome = scanfiles::exportBitmap(m_picture, path);
    if (!outcome.ok) {
        setHourglass(false);
        showMessage(outcome.message);
        return;
    }
    setStatus(QStringLiteral("Picture exported!"));
    setHourglass(false);
}
