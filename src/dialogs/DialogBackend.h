#pragma once
// What CommonDialog hands to the platform and what the platform answers, in the platform's
// own terms (flag words, a file buffer with name offsets, colour values in red-low layout,
// fonts in tenths of a point). CommonDialog's own logic runs on top; the backend only shows
// a dialog and reports what the user did. Tests install a scripted backend.

#include <QList>
#include <QString>
#include <cstdint>

class QWidget;

// A text in the platform's terms ends at its first NUL (or at its end, if it has none).
inline QString cutAtNul(const QString &text)
{
    const qsizetype nul = text.indexOf(QChar(0));
    return nul < 0 ? text : text.left(nul);
}

namespace ofn {
// Bits of the file dialogs' flag word.
constexpr std::uint32_t ReadOnly = 0x1;
constexpr std::uint32_t OverwritePrompt = 0x2;
constexpr std::uint32_t HideReadOnly = 0x4;
constexpr std::uint32_t NoChangeDir = 0x8;
constexpr std::uint32_t NoValidate = 0x100;
constexpr std::uint32_t AllowMultiSelect = 0x200;
constexpr std::uint32_t PathMustExist = 0x800;
constexpr std::uint32_t FileMustExist = 0x1000;
constexpr std::uint32_t CreatePrompt = 0x2000;
constexpr std::uint32_t ShareAware = 0x4000;
constexpr std::uint32_t NoTestFileCreate = 0x10000;
constexpr std::uint32_t NoNetworkButton = 0x20000;
constexpr std::uint32_t NoDereferenceLinks = 0x100000;
} // namespace ofn

namespace cc {
// Bits of the colour dialog's flag word.
constexpr std::uint32_t RgbInit = 0x1;
constexpr std::uint32_t FullOpen = 0x2;
constexpr std::uint32_t PreventFullOpen = 0x4;
constexpr std::uint32_t SolidColor = 0x80;
constexpr std::uint32_t AnyColor = 0x100;
} // namespace cc

namespace cf {
constexpr std::uint32_t ScreenFonts = 0x1;
constexpr std::uint32_t PrinterFonts = 0x2;
constexpr std::uint32_t InitToLogFontStruct = 0x40;
constexpr std::uint32_t Effects = 0x100;
constexpr std::uint32_t LimitSize = 0x2000;
constexpr std::uint32_t ForceFontExist = 0x10000;
constexpr std::uint32_t RegularFontType = 0x400;
} // namespace cf

namespace pd {
constexpr std::uint32_t NoSelection = 0x4;
constexpr std::uint32_t NoPageNums = 0x8;
constexpr std::uint32_t PrintSetup = 0x40;
constexpr std::uint32_t HidePrintToFile = 0x100000;
constexpr std::uint32_t NoNetworkButton = 0x200000;
} // namespace pd

// The record of one Open or Save As dialog. Text buffers are kept as the platform sees
// them: NUL characters separate and end the parts.
struct FileDialogRecord {
    enum class Kind { Open, Save };
    Kind kind = Kind::Open;
    QWidget *owner = nullptr;
    QString filter;          // name NUL pattern NUL ... (the closing NUL ends the list)
    std::int32_t filterIndex = 0; // counted from 1
    QString file;            // default name, 1024 blanks, two NULs; the answer is written over it
    std::int32_t maxFile = 0;
    QString fileTitle;       // one NUL, 512 blanks, two NULs; never read back
    std::int32_t maxFileTitle = 0;
    QString initialDir;      // folder, two NULs
    QString title;
    std::uint32_t flags = 0;
    QString defExt;          // default extension as the caller gave it, two NULs
    // Filled from the answer.
    std::int16_t fileOffset = 0;
    std::int16_t fileExtension = 0;
};

// The user's answer to a file dialog.
struct FileDialogAnswer {
    bool accepted = false;
    // The chosen file's full path; with several files chosen in one multi-select dialog,
    // the folder and then each name, separated by blanks.
    QString chosen;
    std::int16_t fileOffset = 0;    // position of the (first) name in `chosen`
    std::int16_t fileExtension = 0; // position after the name's last dot; the end when it has none
    std::uint32_t flags = 0;        // the flag word as the dialog returns it (ReadOnly = box ticked)
};

struct ColorDialogRecord {
    QWidget *owner = nullptr;
    std::uint32_t rgbResult = 0; // initial colour, red in the low byte
    QList<std::uint32_t> customColors; // 16 entries
    std::uint32_t flags = 0;
};

struct ColorDialogAnswer {
    bool accepted = false;
    std::uint32_t rgbResult = 0;
};

struct LogFont {
    std::int32_t weight = 400; // 100..900, 700 bold
    bool italic = false;
    bool underline = false;
    bool strikeOut = false;
    std::uint8_t charSet = 1;
    std::uint8_t pitchAndFamily = 16;
    QString faceName;
};

struct FontDialogRecord {
    QWidget *owner = nullptr;
    LogFont logFont;
    std::int16_t pointSize = 0; // tenths of a point
    std::uint32_t flags = 0;
    std::uint32_t fontType = 0;
    std::int32_t sizeMin = 0;
    std::int32_t sizeMax = 0;
};

struct FontDialogAnswer {
    bool accepted = false;
    LogFont logFont;
    std::int32_t pointSize = 0; // tenths of a point
};

struct PrintDialogRecord {
    QWidget *owner = nullptr;
    std::uint32_t flags = 0;
};

class DialogBackend {
public:
    virtual ~DialogBackend() = default;
    virtual FileDialogAnswer fileDialog(const FileDialogRecord &record) = 0;
    // The short form of an existing path; empty when the call fails (no such file).
    virtual QString shortPathName(const QString &path) = 0;
    virtual ColorDialogAnswer colorDialog(const ColorDialogRecord &record) = 0;
    virtual FontDialogAnswer fontDialog(const FontDialogRecord &record) = 0;
    // True when the Print (or, with pd::PrintSetup, the Print Setup) dialog was confirmed.
    virtual bool printDialog(const PrintDialogRecord &record) = 0;
};
