// Save Scan, Load Scan and Export to BMP.
//
// Failures never change what the user has: a save goes through a temporary file, so the old
// file stays whole and blnSaved stays as it was; a load reads and checks the whole file
// before the document, the picture or any button is touched; an export that fails leaves
// the old file. Each says why in a message box.
#include "frmMain.h"

#include "dialogs/CommonDialog.h"
#include "files/ScanFiles.h"

#include <QPushButton>

namespace {

const StringArray TlpNames{1, {QStringLiteral("Trellum Pictures (*.TLP)")}};
const StringArray TlpTypes{1, {QStringLiteral("*.TLP")}};
const StringArray BmpNames{1, {QStringLiteral("Bitmap Pictures (*.BMP)")}};
const StringArray BmpTypes{1, {QStringLiteral("*.BMP")}};

} // namespace

void frmMain::cmdSave_Click()
{
    CommonDialog &dialog = objDialog();
    dialog.setOSPHideReadOnly(true);
    dialog.setOSPPathMustExist(true);
    dialog.setOSPPromptIfExists(true);
    if (!dialog.ShowSave(this, QString(), QString(), TlpNames, TlpTypes, 1, QStringLiteral(".tlp"),
                         QStringLiteral("Save Trellum Picture")))
        return;
    const QString path = dialog.OSRPathFile();

    setHourglass(true);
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

void frmMain::cmdOpen_Click()
{
    if (!m_doc.blnSaved()
        && !askYesNo(QStringLiteral("Are you sure you want to load without saving?"),
                     QStringLiteral("Load Confirmation")))
        return;

    CommonDialog &dialog = objDialog();
    dialog.setOSPFileMustExist(true);
    dialog.setOSPHideReadOnly(true);
    dialog.setOSPPathMustExist(true);
    if (!dialog.ShowOpen(this, QString(), QString(), TlpNames, TlpTypes, 1, QStringLiteral(".tlp"),
                         QStringLiteral("Open a Trellum Picture"), false))
        return;
    openScanFile(dialog.OSRPathFile());
}

void frmMain::openScanFile(const QString &path)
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

    cmdSave->setEnabled(false);
    m_picture.clear();
    cmdRedraw->setEnabled(true);
    scanfiles::replaceDocument(m_doc, std::move(outcome.data)); // cursor to 0, 0 as well

    setStatus(QStringLiteral("Picture loaded!"));
    setHourglass(false);
    m_doc.markSaved();
    Redraw();
}

void frmMain::cmdExport_Click()
{
    CommonDialog &dialog = objDialog();
    dialog.setOSPHideReadOnly(true);
    dialog.setOSPPathMustExist(true);
    dialog.setOSPPromptIfExists(true);
    if (!dialog.ShowSave(this, QString(), QString(), BmpNames, BmpTypes, 1, QStringLiteral(".bmp"),
                         QStringLiteral("Export to Bitmap Picture")))
        return;
    const QString path = dialog.OSRPathFile();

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
