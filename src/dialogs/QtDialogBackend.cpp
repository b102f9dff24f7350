/*
 * Implements the dialog backend with Qt's non-native dialogs, turning each record's flag words,
 * NUL-separated buffers, red-low colours and tenths of a point into Qt settings, and the user's
 * choice back into an answer. The file dialog is a QFileDialog subclass that adds the checks and
 * the read-only box Qt lacks; fileDialog then turns the selection into a path with name and
 * extension offsets. Every dialog is held through a QPointer, so one destroyed with its owner
 * during exec yields a default, unaccepted answer. The last confirmed folder is kept in the
 * backend for later file dialogs.
 */
#include "dialogs/QtDialogBackend.h"

#include <QApplication>
#include <QCheckBox>
#include <QColorDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDialog>
#include <QFontInfo>
#include <QGridLayout>
#include <QMessageBox>
#include <QPageSetupDialog>
#include <QPointer>
#include <QPrintDialog>
#include <QPrinter>
#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Clamps so the 16-bit offset fields never wrap: a position of 40000 gives 32767.
std::int16_t toOffset(qsizetype position)
{
    return std::int16_t(std::min<qsizetype>(position, std::numeric_limits<std::int16_t>::max()));
}

// A pattern of the filter list, written so that it matches whatever the case of the name:
// the list offers "*.TLP" and files are saved as ".tlp", as the users of the format expect.
QString caseBlindPattern(const QString &pattern)
{
    // Letters become two-case classes and literal brackets are escaped so they stay literal:
    // "*.TLP" gives "*.[tT][lL][pP]". Characters without case, such as digits, '*' and '.', pass
    // through.
    if (pattern == QLatin1String("*.*"))
        return QStringLiteral("*"); // every file, with or without an extension
    QString out;
    for (const QChar c : pattern) {
        if (c == QLatin1Char('['))
            out += QLatin1String("[[]");
        else if (c == QLatin1Char(']'))
            out += QLatin1String("[]]");
        else if (c.toLower() != c.toUpper())
            out += QLatin1Char('[') + c.toLower() + c.toUpper() + QLatin1Char(']');
        else
            out += c;
    }
    return out;
}

// The Open and Save As dialog with the checks that Qt's own dialog does not make.
class FileDialog : public QFileDialog {
public:
    FileDialog(QWidget *owner, const FileDialogRecord &record, const QString &lastFolder)
        : QFileDialog(owner), m_flags(record.flags), m_open(record.kind == FileDialogRecord::Kind::Open)
    {
        // The read-only box added to layout() and the accept() checks below both depend on Qt's
        // own widget dialog.
        setOption(QFileDialog::DontUseNativeDialog);
        setOption(QFileDialog::HideNameFilterDetails);
        const QString title = record.title.isEmpty() ? (m_open ? tr("Open") : tr("Save As")) : record.title;
        setWindowTitle(title);
        setAcceptMode(m_open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
        // Multi-select takes precedence; Open with FileMustExist lets Qt reject missing names;
        // anything else accepts any name, and accept() below then applies the remaining checks.
        if (m_flags & ofn::AllowMultiSelect)
            setFileMode(QFileDialog::ExistingFiles);
        else if (m_open && (m_flags & ofn::FileMustExist))
            setFileMode(QFileDialog::ExistingFile);
        else
            setFileMode(QFileDialog::AnyFile);
        // The overwrite question is asked only when OverwritePrompt is set.
        setOption(QFileDialog::DontConfirmOverwrite, !(m_flags & ofn::OverwritePrompt));
        setOption(QFileDialog::DontResolveSymlinks, (m_flags & ofn::NoDereferenceLinks) != 0);

        const QStringList filters = QtDialogBackend::qtNameFilters(record.filter);
        if (!filters.isEmpty()) {
            setNameFilters(filters);
            // The index counts from 1; 0 or a value past the list falls back to the first filter,
            // so index 3 with two filters selects the first.
            const int index = record.filterIndex;
            selectNameFilter(filters.at(index >= 1 && index <= filters.size() ? index - 1 : 0));
        }
        // The record's folder wins, then the last confirmed one; with both empty Qt picks its
        // default.
        const QString folder = cutAtNul(record.initialDir);
        if (!folder.isEmpty())
            setDirectory(folder);
        else if (!lastFolder.isEmpty())
            setDirectory(lastFolder);
        const QString suffix = cutAtNul(record.defExt);
        if (!suffix.isEmpty())
            setDefaultSuffix(suffix);
        // The file buffer holds the name followed by blanks before its NULs; trimmed() drops those
        // blanks.
        const QString name = cutAtNul(record.file).trimmed();
        if (!name.isEmpty())
            selectFile(name);

        // Qt's dialog has no read-only box; ours carries one below the type list.
        if (!(m_flags & ofn::HideReadOnly)) {
            // Without a grid layout no box is made, and resultFlags returns the flags unchanged.
            if (auto *grid = qobject_cast<QGridLayout *>(layout())) {
                m_readOnlyBox = new QCheckBox(tr("Open as &read-only"), this);
                m_readOnlyBox->setObjectName(QStringLiteral("readOnlyBox"));
                m_readOnlyBox->setChecked(m_flags & ofn::ReadOnly);
                // The box goes into a new row below the existing ones, in column 1.
                grid->addWidget(m_readOnlyBox, grid->rowCount(), 1);
            }
        }
    }

    // The flag word as the dialog gives it back: ReadOnly follows the box when there is one.
    std::uint32_t resultFlags() const
    {
        // With the box hidden, ReadOnly comes back exactly as the caller set it.
        if (!m_readOnlyBox)
            return m_flags;
        return m_readOnlyBox->isChecked() ? (m_flags | ofn::ReadOnly) : (m_flags & ~ofn::ReadOnly);
    }

protected:
    void accept() override
    {
        const QStringList files = selectedFiles();
        // The checks apply only to a single selection; several files are accepted as Qt returns
        // them.
        if (files.size() == 1) {
            const QFileInfo info(files.first());
            // Qt's own checks cover folders (it opens them) and Open with FileMustExist.
            const bool qtChecksExistence = fileMode() != QFileDialog::AnyFile;
            // Only a name that is neither a folder nor an existing file, in a mode where Qt does
            // not check, reaches these prompts.
            if (!info.isDir() && !info.exists() && !qtChecksExistence) {
                if ((m_flags & (ofn::PathMustExist | ofn::FileMustExist)) && !info.absoluteDir().exists()) {
                    QMessageBox::warning(this, windowTitle(),
                                         tr("%1\nThe folder does not exist.\nCheck the path and try again.")
                                             .arg(QDir::toNativeSeparators(info.absoluteFilePath())));
                    // Returning without calling the base accept() keeps the dialog open so the
                    // user can correct the name.
                    return;
                }
                if (m_flags & ofn::CreatePrompt) {
                    const auto answer = QMessageBox::question(
                        this, windowTitle(),
                        tr("%1\nThis file does not exist.\nDo you want to create it?")
                            .arg(QDir::toNativeSeparators(info.absoluteFilePath())),
                        QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
                    // "No" keeps the dialog open; "Yes", the default, falls through to the base
                    // accept().
                    if (answer != QMessageBox::Yes)
                        return;
                }
            }
        }
        QFileDialog::accept();
    }

private:
    std::uint32_t m_flags;
    bool m_open;
    QCheckBox *m_readOnlyBox = nullptr;
};

// The font dialog with the size limit of the record.
class FontDialog : public QFontDialog {
public:
    FontDialog(const QFont &initial, QWidget *owner, int sizeMin, int sizeMax)
        : QFontDialog(initial, owner), m_min(sizeMin), m_max(sizeMax)
    {
        setOption(QFontDialog::DontUseNativeDialog);
    }

protected:
    void done(int result) override
    {
        if (result == QDialog::Accepted) {
            const double points = currentFont().pointSizeF();
            // A font sized in pixels reports a point size of -1 and is let through; without
            // LimitSize the bounds are 0 and INT_MAX, so nothing is rejected.
            if (points > 0 && (points < m_min || points > m_max)) {
                QMessageBox::warning(this, windowTitle(),
                                     tr("Size must be between %1 and %2 points.").arg(m_min).arg(m_max));
                // Skipping QFontDialog::done keeps the dialog open after the warning.
                return;
            }
        }
        QFontDialog::done(result);
    }

private:
    int m_min;
    int m_max;
};

QColor fromColorRef(std::uint32_t value)
{
    // Red sits in the low byte: 0x0000FF gives pure red and 0xFF0000 pure blue.
    return QColor(int(value & 0xFF), int((value >> 8) & 0xFF), int((value >> 16) & 0xFF));
}

std::uint32_t toColorRef(const QColor &color)
{
    // Converting to RGB first gives meaningful red, green and blue values whatever colour spec the
    // dialog returned.
    const QColor rgb = color.toRgb();
    return std::uint32_t(rgb.red()) | (std::uint32_t(rgb.green()) << 8) | (std::uint32_t(rgb.blue()) << 16);
}

} // namespace

QStringList QtDialogBackend::qtNameFilters(const QString &filterText)
{
    QStringList filters;
    // "Scans\0*.tlp\0\0" splits into "Scans", "*.tlp", "", "" and yields the single filter "Scans
    // (*.[tT][lL][pP])"; a trailing name with no pattern part is dropped by the loop bound.
    const QStringList parts = filterText.split(QChar(0));
    // Two NULs in a row end the list, so the first empty element ends it.
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        const QString &name = parts.at(i);
        const QString &types = parts.at(i + 1);
        if (name.isEmpty() || types.isEmpty())
            break;
        QStringList patterns;
        // Patterns are separated by ';', trimmed, and blank ones skipped.
        for (const QString &p : types.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            const QString trimmed = p.trimmed();
            if (!trimmed.isEmpty())
                patterns << caseBlindPattern(trimmed);
        }
        filters << QStringLiteral("%1 (%2)").arg(name, patterns.join(QLatin1Char(' ')));
    }
    return filters;
}

FileDialogAnswer QtDialogBackend::fileDialog(const FileDialogRecord &record)
{
    QPointer<FileDialog> dialog = new FileDialog(record.owner, record, m_lastFolder);
    const int result = dialog->exec();
    FileDialogAnswer answer;
    // A null pointer means the dialog was deleted with its owner; the answer stays unaccepted with
    // flags 0.
    if (!dialog)
        return answer; // the owner went away while the dialog was open
    // Both values are read before the dialog is deleted; a cancelled dialog still reports its
    // flags.
    const QStringList files = dialog->selectedFiles();
    answer.flags = dialog->resultFlags();
    delete dialog;
    if (result != QDialog::Accepted || files.isEmpty())
        return answer;
    // Only a confirmed choice moves the remembered folder.
    m_lastFolder = QFileInfo(files.first()).absolutePath();

    if (files.size() == 1) {
        QString path = files.first();
        const QFileInfo info(path);
        // Unless NoDereferenceLinks is set, a symlink is replaced by its target.
        if (!(record.flags & ofn::NoDereferenceLinks) && info.isSymLink())
            path = info.symLinkTarget();
        path = QDir::toNativeSeparators(path);
        // For "/home/a.tlp", nameAt is 6 and the dot is at 7, so fileExtension is 8; a path with
        // no separator gives nameAt 0.
        const qsizetype nameAt = path.lastIndexOf(QDir::separator()) + 1;
        const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
        answer.chosen = path;
        answer.fileOffset = toOffset(nameAt);
        // A dot before the name, as in "/my.dir/file", does not count, so the extension offset
        // becomes the length, 12.
        answer.fileExtension = toOffset(dot >= nameAt ? dot + 1 : path.size());
    } else {
        // Several files: the folder, then the names, separated by blanks.
        const QString folder = QDir::toNativeSeparators(QFileInfo(files.first()).absolutePath());
        QStringList names;
        for (const QString &f : files)
            names << QFileInfo(f).fileName();
        answer.chosen = folder + QLatin1Char(' ') + names.join(QLatin1Char(' '));
        // For folder "/d" with names a and b, chosen is "/d a b" and the first name starts at 3;
        // there is no single extension, so it stays 0.
        answer.fileOffset = toOffset(folder.size() + 1);
        answer.fileExtension = 0;
    }
    answer.accepted = true;
    return answer;
}

QString QtDialogBackend::shortPathName(const QString &path)
{
    // No short names here: an existing path is its own short form; a missing one fails.
    return QFileInfo::exists(path) ? path : QString();
}

ColorDialogAnswer QtDialogBackend::colorDialog(const ColorDialogRecord &record)
{
    // Custom colours are QColorDialog's process-wide slots; each is overwritten from the record,
    // and slots the record lacks become black.
    for (int i = 0; i < QColorDialog::customCount(); ++i)
        QColorDialog::setCustomColor(i, fromColorRef(i < record.customColors.size() ? record.customColors.at(i) : 0));
    QPointer<QColorDialog> dialog = new QColorDialog(fromColorRef(record.rgbResult), record.owner);
    dialog->setOption(QColorDialog::DontUseNativeDialog);
    const int result = dialog->exec();
    ColorDialogAnswer answer;
    if (!dialog)
        return answer;
    if (result == QDialog::Accepted) {
        answer.accepted = true;
        answer.rgbResult = toColorRef(dialog->selectedColor());
    }
    delete dialog;
    return answer;
}

FontDialogAnswer QtDialogBackend::fontDialog(const FontDialogRecord &record)
{
    // Starting from the application font keeps its defaults for anything the record leaves unset.
    QFont initial = QApplication::font();
    const QString face = cutAtNul(record.logFont.faceName).trimmed();
    if (!face.isEmpty())
        initial.setFamily(face);
    // Tenths become points: 120 gives 12.0; zero or less leaves the application size.
    if (record.pointSize > 0)
        initial.setPointSizeF(record.pointSize / 10.0);
    // Qt's weights are on the same 100..900 scale (400 normal, 700 bold).
    initial.setWeight(QFont::Weight(std::clamp(int(record.logFont.weight), 1, 1000)));
    initial.setItalic(record.logFont.italic);
    initial.setUnderline(record.logFont.underline);
    initial.setStrikeOut(record.logFont.strikeOut);

    // Without LimitSize the bounds admit every size.
    const bool limit = record.flags & cf::LimitSize;
    QPointer<FontDialog> dialog = new FontDialog(initial, record.owner, limit ? record.sizeMin : 0,
                                                 limit ? record.sizeMax : std::numeric_limits<int>::max());
    const int result = dialog->exec();
    FontDialogAnswer answer;
    if (!dialog)
        return answer;
    if (result == QDialog::Accepted) {
        const QFont font = dialog->selectedFont();
        double points = font.pointSizeF();
        // A pixel-sized font has no point size of its own, so the one Qt resolves for it is used.
        if (points <= 0)
            points = QFontInfo(font).pointSizeF();
        answer.accepted = true;
        answer.logFont.faceName = font.family();
        answer.logFont.weight = font.weight();
        answer.logFont.italic = font.italic();
        answer.logFont.underline = font.underline();
        answer.logFont.strikeOut = font.strikeOut();
        // Points go back to tenths, rounded: 10.5 points gives 105.
        answer.pointSize = std::int32_t(std::lround(points * 10));
    }
    delete dialog;
    return answer;
}

bool QtDialogBackend::printDialog(const PrintDialogRecord &record)
{
    QPrinter printer; // what the user chooses is not kept
    // With PrintSetup the page setup dialog is shown instead, and the other print flags are not
    // consulted.
    if (record.flags & pd::PrintSetup) {
        QPointer<QPageSetupDialog> dialog = new QPageSetupDialog(&printer, record.owner);
        const bool ok = dialog->exec() == QDialog::Accepted;
        delete dialog;
        return ok;
    }
    QPointer<QPrintDialog> dialog = new QPrintDialog(&printer, record.owner);
    // Starts from every option and removes those the flags switch off.
    QAbstractPrintDialog::PrintDialogOptions options =
        QAbstractPrintDialog::PrintShowPageSize | QAbstractPrintDialog::PrintCollateCopies |
        QAbstractPrintDialog::PrintToFile | QAbstractPrintDialog::PrintSelection |
        QAbstractPrintDialog::PrintPageRange | QAbstractPrintDialog::PrintCurrentPage;
    if (record.flags & pd::HidePrintToFile)
        options &= ~QAbstractPrintDialog::PrintToFile;
    if (record.flags & pd::NoSelection)
        options &= ~QAbstractPrintDialog::PrintSelection;
    if (record.flags & pd::NoPageNums)
        options &= ~(QAbstractPrintDialog::PrintPageRange | QAbstractPrintDialog::PrintCurrentPage);
    dialog->setOptions(options);
    const bool ok = dialog->exec() == QDialog::Accepted;
    delete dialog;
    return ok;
}
