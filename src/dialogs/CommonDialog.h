#pragma once
// CommonDialog: open, save, colour, font and print dialogs behind Boolean option properties,
// plain Show methods and result properties that stay as they are until the next call of
// the same kind. The dialogs themselves are shown by a DialogBackend (Qt's by default).

#include "dialogs/DialogBackend.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>

class QWidget;

// A one-dimensional string array with its own lower bound: element i is
// items[i - lowerBound]. An empty list has the upper bound lowerBound - 1.
struct StringArray {
    int lowerBound = 0;
    QStringList items;

    int upperBound() const { return lowerBound + int(items.size()) - 1; }
};

// Misuse of a method's arguments, raised as a numbered error with its source.
class CommonDialogError : public std::exception {
public:
    CommonDialogError(int number, QString source, QString description);
    int number() const { return m_number; }
    const QString &source() const { return m_source; }
    const QString &description() const { return m_description; }
    const char *what() const noexcept override { return m_what.constData(); }

private:
    int m_number;
    QString m_source;
    QString m_description;
    QByteArray m_what;
};

class CommonDialog {
public:
    // Error raised by ShowOpen/ShowSave when the two filter arrays differ in their bounds.
    static constexpr int FilterBoundsError = 1000;
    // Error raised by ShowFont when the default size in tenths leaves the 16-bit range.
    static constexpr int OverflowError = 6;

    CommonDialog();
    ~CommonDialog();
    CommonDialog(const CommonDialog &) = delete;
    CommonDialog &operator=(const CommonDialog &) = delete;

    // The backend that shows the dialogs; nullptr puts Qt's back.
    void setBackend(std::unique_ptr<DialogBackend> backend);
    DialogBackend &backend() { return *m_backend; }

    // Member names in interface order with their help texts; nullptr where there is none.
    struct MemberHelp {
        const char *member;
        const char *text;
    };
    static std::span<const MemberHelp> members();
    // The help text of a member; empty when it has none or is unknown.
    static QString helpText(QStringView member);

    // Colour options (flag word lngCPFlags).
    bool CPAnyColor() const { return testCP(cc::AnyColor); }
    void setCPAnyColor(bool blnValue) { writeCP(cc::AnyColor, blnValue); }
    bool CPFullOpen() const { return testCP(cc::FullOpen); }
    void setCPFullOpen(bool blnValue) { writeCP(cc::FullOpen, blnValue); }
    bool CPDisableFullOpen() const { return testCP(cc::PreventFullOpen); }
    void setCPDisableFullOpen(bool blnValue) { writeCP(cc::PreventFullOpen, blnValue); }
    bool CPSolidColorsOnly() const { return testCP(cc::SolidColor); }
    void setCPSolidColorsOnly(bool blnValue) { writeCP(cc::SolidColor, blnValue); }

    // Font results.
    const QString &FontName() const { return m_fontName; }
    std::int16_t FontSize() const { return m_fontSize; }
    bool FontBold() const { return m_fontBold; }
    bool FontItalic() const { return m_fontItalic; }
    bool FontStrikeThru() const { return m_fontStrikeThru; }
    bool FontUnderline() const { return m_fontUnderline; }

    // File results.
    const QString &OSRPathFile() const { return m_pathFile; }
    const QString &OSRPath() const { return m_path; }
    const QString &OSRFile() const { return m_file; }
    const QString &OSRExtension() const { return m_extension; }
    const QString &OSR83File() const { return m_83File; }
    const QString &OSR83PathFile() const { return m_83PathFile; }
    bool OSRReadOnly() const { return m_readOnly; }

    // File options (flag word lngOSPFlags).
    bool OSPPromptCreateIfNotExists() const { return testOSP(ofn::CreatePrompt); }
    void setOSPPromptCreateIfNotExists(bool blnValue) { writeOSP(ofn::CreatePrompt, blnValue); }
    bool OSPFileMustExist() const { return testOSP(ofn::FileMustExist); }
    void setOSPFileMustExist(bool blnValue) { writeOSP(ofn::FileMustExist, blnValue); }
    bool OSPHideReadOnly() const { return testOSP(ofn::HideReadOnly); }
    void setOSPHideReadOnly(bool blnValue) { writeOSP(ofn::HideReadOnly, blnValue); }
    bool OSPPreserveCurrentDirectory() const { return testOSP(ofn::NoChangeDir); }
    void setOSPPreserveCurrentDirectory(bool blnValue) { writeOSP(ofn::NoChangeDir, blnValue); }
    bool OSPReturnShortcutFile() const { return testOSP(ofn::NoDereferenceLinks); }
    void setOSPReturnShortcutFile(bool blnValue) { writeOSP(ofn::NoDereferenceLinks, blnValue); }
    bool OSPHideNetworkButton() const { return testOSP(ofn::NoNetworkButton); }
    void setOSPHideNetworkButton(bool blnValue) { writeOSP(ofn::NoNetworkButton, blnValue); }
    bool OSPNoTestFile() const { return testOSP(ofn::NoTestFileCreate); }
    void setOSPNoTestFile(bool blnValue) { writeOSP(ofn::NoTestFileCreate, blnValue); }
    bool OSPNoValidate() const { return testOSP(ofn::NoValidate); }
    void setOSPNoValidate(bool blnValue) { writeOSP(ofn::NoValidate, blnValue); }
    bool OSPPromptIfExists() const { return testOSP(ofn::OverwritePrompt); }
    void setOSPPromptIfExists(bool blnValue) { writeOSP(ofn::OverwritePrompt, blnValue); }
    bool OSPPathMustExist() const { return testOSP(ofn::PathMustExist); }
    void setOSPPathMustExist(bool blnValue) { writeOSP(ofn::PathMustExist, blnValue); }
    bool OSPCheckReadOnly() const { return testOSP(ofn::ReadOnly); }
    void setOSPCheckReadOnly(bool blnValue) { writeOSP(ofn::ReadOnly, blnValue); }
    bool OSPIgnoreSharing() const { return testOSP(ofn::ShareAware); }
    void setOSPIgnoreSharing(bool blnValue) { writeOSP(ofn::ShareAware, blnValue); }

    // Raises CommonDialogError 1000 (source "ShowOpen"/"ShowSave") when the filter arrays
    // differ in their bounds, before anything changes. True when the user chose a file.
    bool ShowOpen(QWidget *frmObject, const QString &strDefaultFileName, const QString &strDefaultFolder,
                  const StringArray &strFilterNames, const StringArray &strFilterTypes,
                  std::int16_t intFilterIndex, const QString &strDefaultExt, const QString &strDialogTitle,
                  bool blnMulti);
    bool ShowSave(QWidget *frmObject, const QString &strDefaultFileName, const QString &strDefaultFolder,
                  const StringArray &strFilterNames, const StringArray &strFilterTypes,
                  std::int16_t intFilterIndex, const QString &strDefaultExt, const QString &strDialogTitle);

    // The chosen colour (red in the low byte), or -1 when the dialog was cancelled.
    std::int32_t ShowColor(QWidget *frmObject, const std::int32_t &lngRGBInit);
    // Raises CommonDialogError 6 when intDefaultFontSize * 10 leaves the 16-bit range.
    bool ShowFont(QWidget *frmObject, const QString &strDefaultFontName, const std::int16_t &intDefaultFontSize,
                  const bool &bBold, const bool &bItalic, const bool &bUnderline, const bool &bStrikeThru);
    bool ShowPrint(QWidget *frmObject);
    bool ShowPrintSetup(QWidget *frmObject);

    // The raw words, for callers that need them (and for tests).
    std::uint32_t lngOSPFlags() const { return m_ospFlags; }
    std::uint32_t lngCPFlags() const { return m_cpFlags; }
    // The filter text of the last ShowOpen/ShowSave that passed the filter check.
    const QString &filterText() const { return m_ofn.filter; }

    // Rounds tenths of a point to whole points, a half going to the even neighbour.
    static std::int16_t pointsFromTenths(std::int32_t tenths);

private:
    bool showFile(FileDialogRecord::Kind kind, const char *source, QWidget *owner, const QString &defaultFileName,
                  const QString &defaultFolder, const StringArray &names, const StringArray &types,
                  std::int16_t filterIndex, const QString &defaultExt, const QString &title, bool multi);
    void setFileResultsFailed();

    bool testOSP(std::uint32_t bit) const { return (m_ospFlags & bit) != 0; }
    void writeOSP(std::uint32_t bit, bool on) { m_ospFlags = on ? (m_ospFlags | bit) : (m_ospFlags & ~bit); }
    bool testCP(std::uint32_t bit) const { return (m_cpFlags & bit) != 0; }
    void writeCP(std::uint32_t bit, bool on) { m_cpFlags = on ? (m_cpFlags | bit) : (m_cpFlags & ~bit); }

    std::unique_ptr<DialogBackend> m_backend;

    FileDialogRecord m_ofn;
    QString m_pathFile;
    QString m_path;
    QString m_file;
    QString m_extension;
    QString m_83File;
    QString m_83PathFile;
    bool m_readOnly = false;
    std::uint32_t m_ospFlags = 0;
    std::uint32_t m_cpFlags = 0;
    QString m_fontName;
    std::int16_t m_fontSize = 0;
    bool m_fontBold = false;
    bool m_fontItalic = false;
    bool m_fontStrikeThru = false;
    bool m_fontUnderline = false;
};
