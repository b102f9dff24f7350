/*
 * Presents the classic common dialogs (open, save, colour, font, print) over a replaceable
 * backend, by default QtDialogBackend. Each Show method fills a record shaped like the platform
 * dialog's structure from its arguments and from the flags the OSP and CP setters collected, hands
 * it to the backend, then copies the answer into members that the OSR and Font getters return. A
 * failed or cancelled file or font dialog sets those results to "Error". A static table supplies
 * each member's help text by name.
 */
#include "dialogs/CommonDialog.h"

#include "dialogs/QtDialogBackend.h"
#include "common/Rounding.h"

#include <QDir>
#include <algorithm>
#include <limits>

namespace {

// One entry per member name, in the order members() returns them; a null text makes helpText
// return a null QString, as it does for a name not in the table.
constexpr CommonDialog::MemberHelp kMembers[] = {
    {"CPAnyColor", "Allow the user to select any color."},
    {"CPFullOpen", "Automatically display the Define Custom Colors half of the dialog box."},
    {"CPDisableFullOpen", "Disable the button that displays the Define Custom Colors half of the dialog box."},
    {"CPSolidColorsOnly",
     "Only allow the user to select solid colors. If the user attempts to select a non-solid color, "
     "convert it to the closest solid color.\r\n"},
    {"FontName", "The selected font name."},
    {"FontSize", "The selected font size."},
    {"FontBold", "The selected bold setting."},
    {"FontItalic", "The selected italic setting."},
    {"FontStrikeThru", "The selected strikethru setting."},
    {"FontUnderline", "The selected underline setting."},
    {"OSRPathFile", "The path name, file name, and extension of the selected file."},
    {"OSRPath", "The path name only of the selected file."},
    {"OSRFile", "The file name and extension only of the selected file."},
    {"OSRExtension", "The extension only of the selected file."},
    {"OSR83File", "The 8.3 file name and extension only of the selected file."},
    {"OSR83PathFile", "The 8.3 path name, file name, and extension of the selected file."},
    {"OSRReadOnly", "The read-only attribute of the selected file."},
    {"OSPPromptCreateIfNotExists", "Prompt if a non-existing file is chosen."},
    {"OSPFileMustExist", "Only allow the selection of existing files."},
    {"OSPHideReadOnly", "Hide the Open As Read Only check box."},
    {"OSPPreserveCurrentDirectory",
     "Don't change Windows's current directory to match the one chosen in the dialog box."},
    {"OSPReturnShortcutFile",
     "If a shortcut file (.lnk or .pif) is chosen, return the shortcut file itself instead of the file or "
     "directory it points to."},
    {"OSPHideNetworkButton", "Hide and disable the Network button in the dialog box."},
    {"OSPNoTestFile",
     "Do not create a test file before the box closes. Normally, this check is done to verify that the disk "
     "exists, that there is sufficient disk space, etc. However, this check should not be used on a "
     "create-nonmodify network share. Setting this flag to True "},
    {"OSPNoValidate", "Don't check the filename for invalid characters."},
    {"OSPPromptIfExists", "Prompt the user if the chosen file already exists."},
    {"OSPPathMustExist", "Only allow the selection of existing paths."},
    {"OSPCheckReadOnly", "Check the Open As Read Only box."},
    {"OSPIgnoreSharing", "Ignore any file sharing violations."},
    {"ShowOpen", "Shows the Open File dialog box."},
    {"ShowPrint", nullptr},
    {"ShowPrintSetup", nullptr},
    {"ShowSave", "Shows the Save File dialog box."},
    {"ShowColor", "Shows the Choose Color dialog box."},
    {"ShowFont", "Shows the Choose Font dialog box."},
};

// The value that a failed or cancelled dialog puts in every file result and in the font name.
const QString kError = QStringLiteral("Error");

} // namespace

// The what() text is built once, as source, number and description, for example "ShowFont (error
// n): Overflow".
CommonDialogError::CommonDialogError(int number, QString source, QString description)
    : m_number(number), m_source(std::move(source)), m_description(std::move(description)),
      m_what(QStringLiteral("%1 (error %2): %3").arg(m_source).arg(number).arg(m_description).toUtf8())
{
}

CommonDialog::CommonDialog() : m_backend(std::make_unique<QtDialogBackend>()) {}

CommonDialog::~CommonDialog() = default;

void CommonDialog::setBackend(std::unique_ptr<DialogBackend> backend)
{
    // A null backend puts the Qt backend back, so with the constructor m_backend is never null.
    m_backend = backend ? std::move(backend) : std::make_unique<QtDialogBackend>();
}

std::span<const CommonDialog::MemberHelp> CommonDialog::members()
{
    return kMembers;
}

QString CommonDialog::helpText(QStringView member)
{
    for (const MemberHelp &m : kMembers) {
        // Exact, case-sensitive match against the Latin-1 name; the first matching entry wins.
        if (member == QLatin1String(m.member))
            return m.text ? QString::fromLatin1(m.text) : QString();
    }
    return {};
}

bool CommonDialog::ShowOpen(QWidget *frmObject, const QString &strDefaultFileName, const QString &strDefaultFolder,
                            const StringArray &strFilterNames, const StringArray &strFilterTypes,
                            std::int16_t intFilterIndex, const QString &strDefaultExt,
                            const QString &strDialogTitle, bool blnMulti)
{
    return showFile(FileDialogRecord::Kind::Open, "ShowOpen", frmObject, strDefaultFileName, strDefaultFolder,
                    strFilterNames, strFilterTypes, intFilterIndex, strDefaultExt, strDialogTitle, blnMulti);
}

bool CommonDialog::ShowSave(QWidget *frmObject, const QString &strDefaultFileName, const QString &strDefaultFolder,
                            const StringArray &strFilterNames, const StringArray &strFilterTypes,
                            std::int16_t intFilterIndex, const QString &strDefaultExt,
                            const QString &strDialogTitle)
{
    // Save never allows several files.
    return showFile(FileDialogRecord::Kind::Save, "ShowSave", frmObject, strDefaultFileName, strDefaultFolder,
                    strFilterNames, strFilterTypes, intFilterIndex, strDefaultExt, strDialogTitle, false);
}

bool CommonDialog::showFile(FileDialogRecord::Kind kind, const char *source, QWidget *owner,
                            const QString &defaultFileName, const QString &defaultFolder, const StringArray &names,
                            const StringArray &types, std::int16_t filterIndex, const QString &defaultExt,
                            const QString &title, bool multi)
{
    // Both arrays must share lower and upper bounds; the throw comes before m_ofn or any result is
    // touched.
    if (names.lowerBound != types.lowerBound || names.upperBound() != types.upperBound()) {
        throw CommonDialogError(FilterBoundsError, QString::fromLatin1(source),
                                QStringLiteral("The boundaries and sizes of the Filter arrays must be the same."));
    }

    // Pairs of name and pattern, each closed by a NUL, e.g. "Trellum Pictures (*.TLP)" NUL "*.TLP"
    // NUL for the scan files.
    QString filter;
    for (qsizetype i = 0; i < names.items.size(); ++i) {
        filter += names.items.at(i);
        filter += QChar(0);
        filter += types.items.at(i);
        filter += QChar(0);
    }

    const QChar nul(0);
    m_ofn.kind = kind;
    m_ofn.owner = owner;
    m_ofn.filter = filter;
    m_ofn.filterIndex = filterIndex;
    // The default name plus 1024 spaces and two NULs; with no default name maxFile is 1026.
    m_ofn.file = defaultFileName + QString(1024, QLatin1Char(' ')) + nul + nul;
    m_ofn.maxFile = std::int32_t(m_ofn.file.size());
    // A NUL, 512 spaces and two NULs: 515 characters.
    m_ofn.fileTitle = nul + QString(512, QLatin1Char(' ')) + nul + nul;
    m_ofn.maxFileTitle = std::int32_t(m_ofn.fileTitle.size());
    m_ofn.initialDir = defaultFolder + nul + nul;
    m_ofn.title = title;
    // The OSP flags set beforehand, plus multi-select when asked for.
    m_ofn.flags = m_ospFlags | (multi ? ofn::AllowMultiSelect : 0u);
    m_ofn.defExt = defaultExt + nul + nul;

    const FileDialogAnswer answer = m_backend->fileDialog(m_ofn);
    // A confirmed dialog always names a file; an empty answer is a failed dialog.
    if (!answer.accepted || answer.chosen.isEmpty()) {
        // Every file result reads "Error"; m_ofn keeps the request that was sent.
        setFileResultsFailed();
        return false;
    }

    // The dialog writes its answer, closed by a NUL, over the start of the file buffer; the
    // rest of the buffer stays. A longer answer than the buffer takes is kept whole.
    const QString written = answer.chosen + nul;
    // E.g. "C:\a.tlp" plus its NUL is 9 characters, replacing the first 9 of the 1026; the spaces
    // after them stay.
    if (written.size() <= m_ofn.file.size())
        m_ofn.file.replace(0, written.size(), written);
    else
        m_ofn.file = written;
    // The answer's flags replace the ones sent, so OSRReadOnly below reads the dialog's own
    // setting.
    m_ofn.flags = answer.flags;
    m_ofn.fileOffset = answer.fileOffset;
    m_ofn.fileExtension = answer.fileExtension;

    const QString &buffer = m_ofn.file;
    const qsizetype length = buffer.size();
    // Clamped so that left() and mid() never get a position outside the buffer.
    const qsizetype offset = std::clamp<qsizetype>(answer.fileOffset, 0, length);

    m_pathFile = cutAtNul(buffer);
    m_path = cutAtNul(buffer.left(offset));
    // A trailing space left on the folder part of a multi-select answer is dropped.
    if (multi && m_path.endsWith(QLatin1Char(' ')))
        m_path.chop(1);
    // The name runs from the offset up to, but not including, the buffer's last character.
    m_file = cutAtNul(buffer.mid(offset, std::max<qsizetype>(0, length - offset - 1)));
    // A multi-select answer gives no extension, short names or read-only flag.
    if (multi) {
        m_extension.clear();
        m_83PathFile.clear();
        m_83File.clear();
        m_readOnly = false;
        return true;
    }

    // An extension position inside the folder part (the platform reports 0 for a name
    // that ends in a dot) would make the whole path the extension: such a name has none.
    const qsizetype extension = std::clamp<qsizetype>(answer.fileExtension, 0, length);
    // E.g. "C:\d\a.tlp" with name offset 5 and extension position 7 gives "tlp"; a position at or
    // before 5 gives an empty extension.
    m_extension = extension > offset ? cutAtNul(buffer.mid(extension)) : QString();

    // The short form comes through a 128-character buffer; a longer form is not written.
    const QString shortForm = m_backend->shortPathName(m_pathFile);
    // Lowercased; a short form of 128 characters or more gives an empty string, and so an empty
    // short file name too.
    m_83PathFile = shortForm.size() < 128 ? shortForm.toLower() : QString();
    const qsizetype sep = m_83PathFile.lastIndexOf(QDir::separator());
    // With no separator the short file name is the whole short path.
    m_83File = sep < 0 ? m_83PathFile : m_83PathFile.mid(sep + 1);
    m_readOnly = (answer.flags & ofn::ReadOnly) != 0;
    return true;
}

// Run only when a file dialog fails or is cancelled.
void CommonDialog::setFileResultsFailed()
{
    m_pathFile = kError;
    m_path = kError;
    m_file = kError;
    m_extension = kError;
    m_83File = kError;
    m_83PathFile = kError;
    m_readOnly = false;
}

std::int32_t CommonDialog::ShowColor(QWidget *frmObject, const std::int32_t &lngRGBInit)
{
    ColorDialogRecord record;
    record.owner = frmObject;
    record.rgbResult = std::uint32_t(lngRGBInit);
    // Sixteen zeroed custom slots are sent on every call.
    record.customColors = QList<std::uint32_t>(16, 0u); // the user's custom colours are not kept
    record.flags = cc::RgbInit | m_cpFlags;
    const ColorDialogAnswer answer = m_backend->colorDialog(record);
    // Cancel gives -1; an accepted colour is the answer's unsigned value cast to 32-bit signed.
    return answer.accepted ? std::int32_t(answer.rgbResult) : -1;
}

bool CommonDialog::ShowFont(QWidget *frmObject, const QString &strDefaultFontName,
                            const std::int16_t &intDefaultFontSize, const bool &bBold, const bool &bItalic,
                            const bool &bUnderline, const bool &bStrikeThru)
{
    // The dialog takes tenths of a point: 12 becomes 120. Sizes above 3276 or below -3276 leave
    // the 16-bit range and throw before any dialog opens.
    const int tenths = int(intDefaultFontSize) * 10;
    if (tenths < std::numeric_limits<std::int16_t>::min() || tenths > std::numeric_limits<std::int16_t>::max())
        throw CommonDialogError(OverflowError, QStringLiteral("ShowFont"), QStringLiteral("Overflow"));

    FontDialogRecord record;
    record.owner = frmObject;
    // 700 for bold, 400 otherwise; on return any weight of 700 or more counts as bold.
    record.logFont.weight = bBold ? 700 : 400;
    record.logFont.italic = bItalic;
    record.logFont.underline = bUnderline;
    record.logFont.strikeOut = bStrikeThru;
    record.logFont.faceName = strDefaultFontName;
    record.pointSize = std::int16_t(tenths);
    record.flags = cf::ScreenFonts | cf::PrinterFonts | cf::InitToLogFontStruct | cf::Effects | cf::LimitSize |
                   cf::ForceFontExist;
    record.fontType = cf::RegularFontType;
    // With LimitSize, the dialog only accepts sizes from 1 to 255.
    record.sizeMin = 1;
    record.sizeMax = 255;

    const FontDialogAnswer answer = m_backend->fontDialog(record);
    // Cancel leaves the name "Error", size 0 and every effect off.
    if (!answer.accepted) {
        m_fontName = kError;
        m_fontSize = 0;
        m_fontBold = m_fontItalic = m_fontStrikeThru = m_fontUnderline = false;
        return false;
    }
    m_fontName = cutAtNul(answer.logFont.faceName);
    // Tenths back to whole points, e.g. 125 gives 12 and 135 gives 14.
    m_fontSize = pointsFromTenths(answer.pointSize);
    m_fontBold = answer.logFont.weight >= 700;
    m_fontItalic = answer.logFont.italic;
    m_fontUnderline = answer.logFont.underline;
    m_fontStrikeThru = answer.logFont.strikeOut;
    return true;
}

bool CommonDialog::ShowPrint(QWidget *frmObject)
{
    // The print dialog without selection, page numbers, print-to-file or network button; the
    // result is the backend's answer.
    return m_backend->printDialog({frmObject, pd::NoSelection | pd::NoPageNums | pd::HidePrintToFile |
                                                  pd::NoNetworkButton});
}

bool CommonDialog::ShowPrintSetup(QWidget *frmObject)
{
    // The same backend call, asking for the print setup dialog instead.
    return m_backend->printDialog({frmObject, pd::PrintSetup});
}

std::int16_t CommonDialog::pointsFromTenths(std::int32_t tenths)
{
    // A half of a tenth-count divided by 10 is exact in a double, so the rule sees it as a half.
    return roundHalfToEven16(tenths / 10.0);
}
