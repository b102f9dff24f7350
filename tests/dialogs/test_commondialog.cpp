// CommonDialog's own logic over a scripted backend: option bits, the filter check and text,
// the record handed to the platform, result cutting, and the colour, font and print results.

#include "dialogs/CommonDialog.h"
#include "dialogs/ScriptedDialogBackend.h"

#include <QTest>

namespace {

using Getter = bool (CommonDialog::*)() const;
using Setter = void (CommonDialog::*)(bool);

// One row per boolean option property: the name used as the data-row label, member pointers to its
// getter and setter, the single bit it owns and which flag word holds that bit. This lets one
// data-driven test cover every option through the same code path.
struct OptionProperty {
    const char *name;
    Getter get;
    Setter set;
    std::uint32_t bit;
    // True means the bit lives in lngCPFlags, false means lngOSPFlags. The two words are separate,
    // so equal bit values in both are allowed.
    bool colour; // on lngCPFlags, else on lngOSPFlags
};

// Stringizes the name and pastes "set" before it, so the row label, getter and setter all come
// from one token. For example, OPTION(CPFullOpen, 0x2, true) gives {"CPFullOpen",
// &CommonDialog::CPFullOpen, &CommonDialog::setCPFullOpen, 0x2, true}.
#define OPTION(name, bit, colour) {#name, &CommonDialog::name, &CommonDialog::set##name, bit, colour}
// Four colour options and twelve file options. CPFullOpen and OSPPromptIfExists both use 0x2,
// which is why optionProperty checks that the other word stays zero.
const OptionProperty kOptions[] = {
    OPTION(CPFullOpen, 0x2, true),
    OPTION(CPDisableFullOpen, 0x4, true),
    OPTION(CPSolidColorsOnly, 0x80, true),
    OPTION(CPAnyColor, 0x100, true),
    OPTION(OSPCheckReadOnly, 0x1, false),
    OPTION(OSPPromptIfExists, 0x2, false),
    OPTION(OSPHideReadOnly, 0x4, false),
    OPTION(OSPPreserveCurrentDirectory, 0x8, false),
    OPTION(OSPNoValidate, 0x100, false),
    OPTION(OSPPathMustExist, 0x800, false),
    OPTION(OSPFileMustExist, 0x1000, false),
    OPTION(OSPPromptCreateIfNotExists, 0x2000, false),
    OPTION(OSPIgnoreSharing, 0x4000, false),
    OPTION(OSPNoTestFile, 0x10000, false),
    OPTION(OSPHideNetworkButton, 0x20000, false),
    OPTION(OSPReturnShortcutFile, 0x100000, false),
};
#undef OPTION

// Picks the flag word an option belongs to, so one comparison serves both kinds.
std::uint32_t word(const CommonDialog &d, bool colour)
{
    return colour ? d.lngCPFlags() : d.lngOSPFlags();
}

// Builds a StringArray from a lower bound and its items. The bound matters because ShowOpen and
// ShowSave reject name and type arrays whose bounds or sizes differ.
StringArray arr(int lowerBound, QStringList items)
{
    return {lowerBound, std::move(items)};
}

// The single filter pair used by open() and save(): lower bound 1, so filter index 1 selects it.
const StringArray kTlpNames = arr(1, {"Trellum Pictures (*.TLP)"});
const StringArray kTlpTypes = arr(1, {"*.TLP"});

// Expected paths go through the same separator conversion that ScriptedDialogBackend::chosen
// applies to its answers.
QString nat(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

// Gathers the seven file results so that a whole result set can be checked in one QCOMPARE. The
// defaulted == compares member by member.
struct FileResults {
    QString pathFile, path, file, extension, p83, f83;
    bool readOnly;
    bool operator==(const FileResults &) const = default;
};

// Reads the results in the same order as FileResults' members, which the aggregate initialisation
// depends on.
FileResults results(const CommonDialog &d)
{
    return {d.OSRPathFile(), d.OSRPath(), d.OSRFile(), d.OSRExtension(), d.OSR83PathFile(), d.OSR83File(),
            d.OSRReadOnly()};
}

// Every readable field of the dialog object. Tests compare two snapshots to prove that a call
// changed nothing.
struct AllFields {
    FileResults file;
    std::uint32_t osp, cp;
    QString fontName;
    std::int16_t fontSize;
    bool bold, italic, strike, underline;
    bool operator==(const AllFields &) const = default;
};

// The initialiser order must match AllFields' member order: file results, both flag words, then
// the font values.
AllFields fields(const CommonDialog &d)
{
    return {results(d), d.lngOSPFlags(), d.lngCPFlags(), d.FontName(), d.FontSize(),
            d.FontBold(), d.FontItalic(), d.FontStrikeThru(), d.FontUnderline()};
}

} // namespace

// Registers the type so FileDialogAnswer can be used as a QTest data column in fileResults_data.
Q_DECLARE_METATYPE(FileDialogAnswer)

class TestCommonDialog : public QObject {
    Q_OBJECT

    CommonDialog *dlg = nullptr;
    // Non-owning pointer. The backend belongs to dlg after setBackend takes the unique_ptr, so
    // this pointer is valid only until dlg is deleted.
    ScriptedDialogBackend *script = nullptr;

    // Open dialog with empty default name and folder, the TLP filter at index 1, and ".tlp" as the
    // default extension. multi asks for multiple selection.
    bool open(bool multi = false)
    {
        return dlg->ShowOpen(nullptr, QString(), QString(), kTlpNames, kTlpTypes, 1, ".tlp", "Open", multi);
    }
    // Save dialog with the same filter and defaults as open().
    bool save() { return dlg->ShowSave(nullptr, QString(), QString(), kTlpNames, kTlpTypes, 1, ".tlp", "Save"); }

private slots:
    // Runs before each test function and each data row, so options and queued answers never carry
    // from one row to the next.
    void init()
    {
        dlg = new CommonDialog;
        auto s = std::make_unique<ScriptedDialogBackend>();
        // The raw pointer is taken before the move, because s is empty afterwards.
        script = s.get();
        dlg->setBackend(std::move(s));
    }
    void cleanup()
    {
        // Read before deleting dlg, since dlg owns the backend. A nonzero count means a dialog
        // came up with no scripted answer and fell back to the empty default, and that fails the
        // test.
        const int unexpected = script->unexpected;
        delete dlg;
        QCOMPARE(unexpected, 0);
    }

    void freshObject()
    {
        CommonDialog d;
        // A new object has every text empty, both flag words zero, size 0 and all font styles
        // false.
        QCOMPARE(fields(d), (AllFields{{"", "", "", "", "", "", false}, 0, 0, "", 0, false, false, false, false}));
    }

    void optionProperty_data()
    {
        QTest::addColumn<int>("index");
        // One data row per table entry, labelled with the property name.
        for (int i = 0; i < int(std::size(kOptions)); ++i)
            QTest::newRow(kOptions[i].name) << i;
    }
    // Reading tests the bit, True sets it, False clears that bit alone, in the property's own
    // word; the other word never moves.
    void optionProperty()
    {
        QFETCH(int, index);
        const OptionProperty &p = kOptions[index];

        (dlg->*p.set)(false); // clearing a bit that is not set changes nothing
        // Clearing on a fresh object must leave the word at zero.
        QCOMPARE(word(*dlg, p.colour), 0u);
        (dlg->*p.set)(true);
        // Setting an option yields exactly its own bit. For CPFullOpen, lngCPFlags becomes 0x2 and
        // lngOSPFlags stays 0.
        QCOMPARE(word(*dlg, p.colour), p.bit);
        QCOMPARE(word(*dlg, !p.colour), 0u);
        QVERIFY((dlg->*p.get)());
        (dlg->*p.set)(false);
        QCOMPARE(word(*dlg, p.colour), 0u);

        // Among all the other options set.
        std::uint32_t all = 0;
        // Sets every other option in the same word. For OSPCheckReadOnly, all ends as the OR of
        // the eleven other file bits.
        for (const OptionProperty &o : kOptions) {
            if (o.colour == p.colour && &o != &p) {
                (dlg->*o.set)(true);
                all |= o.bit;
            }
        }
        QCOMPARE(word(*dlg, p.colour), all);
        // The getter tests only its own bit, so it reads False while every neighbour is set.
        QVERIFY(!(dlg->*p.get)());
        (dlg->*p.set)(true);
        QCOMPARE(word(*dlg, p.colour), all | p.bit);
        (dlg->*p.set)(true);
        // A second True must not change the word. Setting has to OR the bit in; adding would carry
        // into the next bit.
        QCOMPARE(word(*dlg, p.colour), all | p.bit);
        (dlg->*p.set)(false);
        // False clears this bit alone and keeps all the neighbours.
        QCOMPARE(word(*dlg, p.colour), all);
        // A final sweep over both words: only the neighbours read True.
        for (const OptionProperty &o : kOptions)
            QCOMPARE((dlg->*o.get)(), o.colour == p.colour && &o != &p);
    }

    void helpTexts()
    {
        QStringList order;
        // members() is expected in this fixed order, which is not the order of kOptions.
        for (const auto &m : CommonDialog::members())
            order << m.member;
        QCOMPARE(order, QStringList({"CPAnyColor", "CPFullOpen", "CPDisableFullOpen", "CPSolidColorsOnly",
                                     "FontName", "FontSize", "FontBold", "FontItalic", "FontStrikeThru",
                                     "FontUnderline", "OSRPathFile", "OSRPath", "OSRFile", "OSRExtension",
                                     "OSR83File", "OSR83PathFile", "OSRReadOnly", "OSPPromptCreateIfNotExists",
                                     "OSPFileMustExist", "OSPHideReadOnly", "OSPPreserveCurrentDirectory",
                                     "OSPReturnShortcutFile", "OSPHideNetworkButton", "OSPNoTestFile",
                                     "OSPNoValidate", "OSPPromptIfExists", "OSPPathMustExist", "OSPCheckReadOnly",
                                     "OSPIgnoreSharing", "ShowOpen", "ShowPrint", "ShowPrintSetup", "ShowSave",
                                     "ShowColor", "ShowFont"}));
        // Help texts are checked as stored, including a trailing CRLF on one and a trailing blank
        // on another. ShowPrint and ShowPrintSetup have no text.
        QVERIFY(CommonDialog::helpText(u"CPSolidColorsOnly").endsWith("closest solid color.\r\n"));
        QVERIFY(CommonDialog::helpText(u"OSPNoTestFile").endsWith("Setting this flag to True "));
        QCOMPARE(CommonDialog::helpText(u"OSPHideReadOnly"), "Hide the Open As Read Only check box.");
        QVERIFY(CommonDialog::helpText(u"ShowPrint").isEmpty());
        QVERIFY(CommonDialog::helpText(u"ShowPrintSetup").isEmpty());
    }

    // The record as the platform gets it: filter text, buffers, title, flags.
    void fileRecord()
    {
        // Sets 0x800 so the record shows the flag word passing through to the platform.
        dlg->setOSPPathMustExist(true);
        script->answerFile(ScriptedDialogBackend::cancelled());
        // Zero-based arrays with two pairs and filter index 2.
        dlg->ShowOpen(nullptr, "start", "/data", arr(0, {"Bitmap Pictures (*.BMP)", "All Files (*.*)"}),
                      arr(0, {"*.BMP", "*.*"}), 2, ".bmp", "Pick one", true);
        QCOMPARE(script->fileRecords.size(), 1);
        const FileDialogRecord r = script->fileRecords.first();
        const QChar nul(0);
        QCOMPARE(r.kind, FileDialogRecord::Kind::Open);
        // Name and pattern alternate, each followed by a NUL, in array order.
        QCOMPARE(r.filter, QString("Bitmap Pictures (*.BMP)") + nul + "*.BMP" + nul + "All Files (*.*)" + nul +
                               "*.*" + nul);
        QCOMPARE(dlg->filterText(), r.filter);
        QCOMPARE(r.filterIndex, 2);
        // The file buffer is the default name, 1024 blanks and two NULs. For "start", maxFile is 5
        // + 1024 + 2 = 1031; for an empty name on save it is 1026.
        QCOMPARE(r.file, QString("start") + QString(1024, ' ') + nul + nul);
        QCOMPARE(r.maxFile, 5 + 1024 + 2);
        // The title buffer is 515 characters whatever the inputs.
        QCOMPARE(r.fileTitle.size(), 515);
        QCOMPARE(r.maxFileTitle, 515);
        // Folder and default extension each get two trailing NULs; the title gets none.
        QCOMPARE(r.initialDir, QString("/data") + nul + nul);
        QCOMPARE(r.title, "Pick one");
        QCOMPARE(r.defExt, QString(".bmp") + nul + nul);
        // The record carries the word ORed with the multi-select bit.
        QCOMPARE(r.flags, 0x800u | ofn::AllowMultiSelect);
        // The multi-select bit is for that one call.
        QCOMPARE(dlg->lngOSPFlags(), 0x800u);

        script->answerFile(ScriptedDialogBackend::cancelled());
        // A one-based array gives the same filter shape as the zero-based one.
        dlg->ShowSave(nullptr, "", "", arr(1, {"Bitmap Pictures (*.BMP)"}), arr(1, {"*.BMP"}), 1, ".bmp", "S");
        const FileDialogRecord s = script->fileRecords.last();
        QCOMPARE(s.kind, FileDialogRecord::Kind::Save);
        QCOMPARE(s.filter, QString("Bitmap Pictures (*.BMP)") + nul + "*.BMP" + nul);
        QCOMPARE(s.flags, 0x800u);
        QCOMPARE(s.maxFile, 1026);
    }

    // Each row breaks the match of names and types in a different way. "open 1..1 / 0..1" and
    // "same size, other bounds" differ in lower bound, "upper bounds differ" is 0..1 against 0..2,
    // and "one empty" has zero names against one type.
    void filterBoundsError_data()
    {
        QTest::addColumn<bool>("saving");
        QTest::addColumn<int>("namesLow");
        QTest::addColumn<int>("namesCount");
        QTest::addColumn<int>("typesLow");
        QTest::addColumn<int>("typesCount");
        QTest::newRow("open 1..1 / 0..1") << false << 1 << 1 << 0 << 2;
        QTest::newRow("save 1..1 / 0..1") << true << 1 << 1 << 0 << 2;
        QTest::newRow("open same size, other bounds") << false << 1 << 1 << 0 << 1;
        QTest::newRow("save upper bounds differ") << true << 0 << 2 << 0 << 3;
        QTest::newRow("open one empty") << false << 1 << 0 << 1 << 1;
    }
    // The check comes before anything: no dialog, the last results and the record stay.
    void filterBoundsError()
    {
        QFETCH(bool, saving);
        QFETCH(int, namesLow);
        QFETCH(int, namesCount);
        QFETCH(int, typesLow);
        QFETCH(int, typesCount);
        // A successful save first leaves results and filter text for the failing call to preserve.
        // Mapping the path to itself makes the short-name call succeed.
        script->shortNames[nat("/data/scan.tlp")] = nat("/data/scan.tlp");
        script->answerFile(ScriptedDialogBackend::chosen("/data/scan.tlp"));
        QVERIFY(save());
        const FileResults before = results(*dlg);
        const QString filterBefore = dlg->filterText();

        const StringArray names = arr(namesLow, QStringList(namesCount, "Name"));
        const StringArray types = arr(typesLow, QStringList(typesCount, "*.X"));
        // The error is thrown as CommonDialogError, number 1000, with the calling method as its
        // source. Returning normally fails the row.
        try {
            if (saving)
                dlg->ShowSave(nullptr, "", "", names, types, 1, "", "T");
            else
                dlg->ShowOpen(nullptr, "", "", names, types, 1, "", "T", false);
            QFAIL("no error raised");
        } catch (const CommonDialogError &e) {
            QCOMPARE(e.number(), 1000);
            QCOMPARE(e.source(), saving ? "ShowSave" : "ShowOpen");
            QCOMPARE(e.description(), "The boundaries and sizes of the Filter arrays must be the same.");
        }
        // Still one record: the failing call never reached the backend.
        QCOMPARE(script->fileRecords.size(), 1);
        QCOMPARE(results(*dlg), before);
        QCOMPARE(dlg->filterText(), filterBefore);
    }

    void fileResults_data()
    {
        QTest::addColumn<bool>("saving");
        QTest::addColumn<bool>("multi");
        QTest::addColumn<FileDialogAnswer>("answer");
        // An empty short form adds no entry, so the lookup returns an empty string and the 8.3
        // results stay empty.
        QTest::addColumn<QString>("shortForm"); // of the chosen path; empty: the call fails
        QTest::addColumn<QStringList>("expected"); // path-file, path, file, extension, 83 path-file, 83 file
        QTest::addColumn<bool>("readOnly");

        using S = ScriptedDialogBackend;
        const QString sep = QDir::separator();
        // Path keeps its trailing separator, and the extension has no dot. The 8.3 results are the
        // short form in lower case, with the file part after the last separator.
        QTest::newRow("single file") << false << false << S::chosen("/Data/Scan.txt") << nat("/Data/Scan.txt")
                                     << QStringList{nat("/Data/Scan.txt"), nat("/Data/"), "Scan.txt", "txt",
                                                    nat("/data/scan.txt"), "scan.txt"}
                                     << false;
        // /DATA/LONGNA~1.TEX becomes /data/longna~1.tex, while the long results stay as chosen.
        QTest::newRow("short form differs") << false << false << S::chosen("/Data/Long name.text")
                                            << nat("/DATA/LONGNA~1.TEX")
                                            << QStringList{nat("/Data/Long name.text"), nat("/Data/"),
                                                           "Long name.text", "text", nat("/data/longna~1.tex"),
                                                           "longna~1.tex"}
                                            << false;
        // chosen() points the extension offset at the end of the string when there is no dot, so
        // the extension is empty.
        QTest::newRow("no extension") << false << false << S::chosen("/data/readme") << nat("/data/readme")
                                      << QStringList{nat("/data/readme"), nat("/data/"), "readme", "",
                                                     nat("/data/readme"), "readme"}
                                      << false;
        // The extension offset is forced to 0. The extension comes out empty, and with no short
        // form the 8.3 fields are empty too.
        FileDialogAnswer trailingDot = S::chosen("/data/scan.");
        trailingDot.fileExtension = 0; // what the platform reports for a name ending in a dot
        QTest::newRow("name ends in a dot") << false << false << trailingDot << QString()
                                            << QStringList{nat("/data/scan."), nat("/data/"), "scan.", "", "", ""}
                                            << false;
        // A new file has no short form, so the 8.3 fields are empty while the long ones are
        // filled.
        QTest::newRow("new file in save") << true << false << S::chosen("/data/new.tlp") << QString()
                                          << QStringList{nat("/data/new.tlp"), nat("/data/"), "new.tlp", "tlp",
                                                         "", ""}
                                          << false;
        // A 128-character short form gives empty 8.3 fields, as the row name puts it: too long for
        // its buffer.
        QTest::newRow("short form too long for its buffer")
            << true << false << S::chosen("/data/x.tlp") << QString(128, 'a')
            << QStringList{nat("/data/x.tlp"), nat("/data/"), "x.tlp", "tlp", "", ""} << false;
        // ofn::ReadOnly in the answer's flags makes OSRReadOnly True.
        QTest::newRow("read-only ticked, open") << false << false << S::chosen("/d/a.tlp", ofn::ReadOnly)
                                                << nat("/d/a.tlp")
                                                << QStringList{nat("/d/a.tlp"), nat("/d/"), "a.tlp", "tlp",
                                                               nat("/d/a.tlp"), "a.tlp"}
                                                << true;
        // On save, read-only is still reported when the answer carries other bits beside it.
        QTest::newRow("read-only ticked, save") << true << false << S::chosen("/d/a.tlp", ofn::ReadOnly | 0x800)
                                                << QString()
                                                << QStringList{nat("/d/a.tlp"), nat("/d/"), "a.tlp", "tlp", "", ""}
                                                << true;
        // With multi-select, even a single file gets no extension and no 8.3 forms, and read-only
        // reads False despite the flag.
        QTest::newRow("multi, one file") << false << true << S::chosen("/d/a.tlp", ofn::ReadOnly) << nat("/d/a.tlp")
                                         << QStringList{nat("/d/a.tlp"), nat("/d/"), "a.tlp", "", "", ""} << false;
        // Path-file is the whole answer. Path is the folder without a trailing separator, and file
        // is everything after the offset, which chosenMany sets to the folder length + 1.
        QTest::newRow("multi, several files")
            << false << true << S::chosenMany("/d/scans", {"a.tlp", "b.tlp", "c"}) << QString()
            << QStringList{nat("/d/scans") + " a.tlp b.tlp c", nat("/d/scans"), "a.tlp b.tlp c", "", "", ""}
            << false;
        // At the root, the path is the bare separator and the names follow the blank.
        QTest::newRow("multi, several files at the root")
            << false << true << S::chosenMany(sep, {"a", "b"}) << QString()
            << QStringList{sep + " a b", sep, "a b", "", "", ""} << false;
    }
    void fileResults()
    {
        QFETCH(bool, saving);
        QFETCH(bool, multi);
        QFETCH(FileDialogAnswer, answer);
        QFETCH(QString, shortForm);
        QFETCH(QStringList, expected);
        QFETCH(bool, readOnly);
        // Only a non-empty short form is registered for the chosen path.
        if (!shortForm.isEmpty())
            script->shortNames[answer.chosen] = shortForm;
        script->answerFile(answer);
        QVERIFY(saving ? save() : open(multi));
        // Each data column maps to one FileResults member in order.
        QCOMPARE(results(*dlg), (FileResults{expected[0], expected[1], expected[2], expected[3], expected[4],
                                             expected[5], readOnly}));
        // The short form is asked for the chosen path, never for several files.
        QCOMPARE(script->shortNameCalls, multi ? QStringList() : QStringList{expected[0]});
    }

    // Cancel: False, "Error" in every text, also right after a success, flags untouched.
    void cancelAfterSuccess_data()
    {
        QTest::addColumn<bool>("saving");
        QTest::newRow("open") << false;
        QTest::newRow("save") << true;
    }
    void cancelAfterSuccess()
    {
        QFETCH(bool, saving);
        // Sets 0x4 and 0x2, so the word is 0x6. The read-only flag in the answer must not leak
        // into it.
        dlg->setOSPHideReadOnly(true);
        dlg->setOSPPromptIfExists(true);
        script->shortNames[nat("/d/a.tlp")] = nat("/d/a.tlp");
        script->answerFile(ScriptedDialogBackend::chosen("/d/a.tlp", ofn::ReadOnly));
        // The read-only result is True here, so the cancel must visibly reset it to False.
        QVERIFY(open());
        QVERIFY(dlg->OSRReadOnly());
        script->answerFile(ScriptedDialogBackend::cancelled());
        QVERIFY(!(saving ? save() : open()));
        // After a cancel, every text reads "Error" and read-only is False.
        QCOMPARE(results(*dlg), (FileResults{"Error", "Error", "Error", "Error", "Error", "Error", false}));
        QCOMPARE(dlg->lngOSPFlags(), 0x6u);

        // A "confirmed" dialog without a file is a failed one.
        FileDialogAnswer empty;
        // Accepted but with an empty chosen string, so ShowOpen returns False.
        empty.accepted = true;
        script->answerFile(empty);
        QVERIFY(!open());
        QCOMPARE(dlg->OSRPathFile(), "Error");
    }

    // The answer is written over the start of the buffer; a longer default name leaves its tail
    // behind the NUL, which the results must not show.
    void answerShorterThanDefaultName()
    {
        // "/a/b" is shorter than the 30-character default name. The results must stop at the first
        // NUL, so OSRFile is "b" with no extension.
        script->answerFile(ScriptedDialogBackend::chosen("/a/b"));
        QVERIFY(dlg->ShowSave(nullptr, "a-rather-long-default-name.tlp", "", kTlpNames, kTlpTypes, 1, ".tlp", "S"));
        QCOMPARE(dlg->OSRPathFile(), nat("/a/b"));
        QCOMPARE(dlg->OSRFile(), "b");
        QCOMPARE(dlg->OSRExtension(), "");
    }

    void colourFlags_data()
    {
        QTest::addColumn<QStringList>("set");
        QTest::addColumn<uint>("flags");
        // 0x1 is always present. With full open and any colour: 0x2 | 0x100 | 0x1 = 0x103. With
        // all four: 0x187.
        QTest::newRow("none") << QStringList{} << 0x1u;
        QTest::newRow("full open + any colour") << QStringList{"CPFullOpen", "CPAnyColor"} << 0x103u;
        QTest::newRow("all four") << QStringList{"CPFullOpen", "CPAnyColor", "CPDisableFullOpen", "CPSolidColorsOnly"}
                                  << 0x187u;
    }
    void colourFlags()
    {
        QFETCH(QStringList, set);
        QFETCH(uint, flags);
        for (const OptionProperty &o : kOptions) {
            if (set.contains(o.name))
                (dlg->*o.set)(true);
        }
        // A cancelled colour dialog returns -1. The record carries the start colour 0x123456 as
        // rgbResult.
        script->colorAnswers.push_back({false, 0});
        QCOMPARE(dlg->ShowColor(nullptr, 0x123456), -1);
        QCOMPARE(script->colorRecords.last().flags, flags);
        QCOMPARE(script->colorRecords.last().rgbResult, 0x123456u);
    }

    void colourResults()
    {
        const AllFields before = fields(*dlg);
        // An accepted colour comes back as an int: 0x0000FF gives 255 and 0xFF0000 gives 16711680.
        // A cancel gives -1 whatever colour the answer holds.
        script->colorAnswers = {{true, 0x0000FF}, {true, 0xFF0000}, {false, 0x00FF00}};
        QCOMPARE(dlg->ShowColor(nullptr, 0), 255);
        QCOMPARE(dlg->ShowColor(nullptr, 0), 16711680);
        QCOMPARE(dlg->ShowColor(nullptr, 0), -1);
        // Every call offers 16 black custom colours again.
        for (const ColorDialogRecord &r : script->colorRecords)
            QCOMPARE(r.customColors, QList<std::uint32_t>(16, 0u));
        // Colour dialogs change no readable field, not even the flag words.
        QCOMPARE(fields(*dlg), before);
    }

    void fontSize_data()
    {
        QTest::addColumn<int>("tenths");
        QTest::addColumn<int>("points");
        // The answer's size is in tenths and is rounded to whole points with halves going to the
        // even value: 105 gives 10, 115 gives 12, 95 gives 10, 5 gives 0.
        QTest::newRow("10.5 to even 10") << 105 << 10;
        QTest::newRow("11.5 to even 12") << 115 << 12;
        QTest::newRow("9.5 to even 10") << 95 << 10;
        QTest::newRow("10.4") << 104 << 10;
        QTest::newRow("10.6") << 106 << 11;
        QTest::newRow("whole") << 120 << 12;
        QTest::newRow("0.5 to even 0") << 5 << 0;
    }
    void fontSize()
    {
        QFETCH(int, tenths);
        QFETCH(int, points);
        FontDialogAnswer a;
        a.accepted = true;
        a.logFont.faceName = "Serif";
        a.pointSize = tenths;
        script->fontAnswers.push_back(a);
        // The start size 10 is overridden by the answer.
        QVERIFY(dlg->ShowFont(nullptr, "Serif", 10, false, false, false, false));
        QCOMPARE(int(dlg->FontSize()), points);
    }

    void fontStyle_data()
    {
        QTest::addColumn<int>("weight");
        QTest::addColumn<bool>("bold");
        // Bold means weight 700 or more; 600 is not bold.
        QTest::newRow("600 is not bold") << 600 << false;
        QTest::newRow("700 is bold") << 700 << true;
        QTest::newRow("900 is bold") << 900 << true;
        QTest::newRow("400") << 400 << false;
    }
    void fontStyle()
    {
        QFETCH(int, weight);
        QFETCH(bool, bold);
        FontDialogAnswer a;
        a.accepted = true;
        // The face name holds a NUL and trailing text. FontName is cut at the NUL, giving "Mono".
        a.logFont = {weight, true, false, true, 1, 16, QString("Mono") + QChar(0) + "junk"};
        a.pointSize = 90;
        script->fontAnswers.push_back(a);
        // The opposite of the expected bold is passed as the start value, so the result must come
        // from the answer and not the argument.
        QVERIFY(dlg->ShowFont(nullptr, "Mono", 9, !bold, false, false, false));
        QCOMPARE(dlg->FontBold(), bold);
        QCOMPARE(dlg->FontName(), "Mono");
        QVERIFY(dlg->FontItalic());
        QVERIFY(!dlg->FontUnderline());
        QVERIFY(dlg->FontStrikeThru());
    }

    // What the dialog is given: the bold flag as a weight, the size in tenths, the options.
    void fontRecord()
    {
        script->fontAnswers.push_back({});
        dlg->ShowFont(nullptr, "Sans", 12, true, true, true, false);
        const FontDialogRecord r = script->fontRecords.first();
        // Bold is passed as weight 700 and not bold as 400. The size goes in tenths, so 12 becomes
        // 120, and the size range is 1 to 255.
        QCOMPARE(r.logFont.weight, 700);
        QVERIFY(r.logFont.italic && r.logFont.underline && !r.logFont.strikeOut);
        QCOMPARE(r.logFont.faceName, "Sans");
        QCOMPARE(r.pointSize, std::int16_t(120));
        QCOMPARE(r.flags, 0x12143u);
        QCOMPARE(r.fontType, 0x400u);
        QCOMPARE(r.sizeMin, 1);
        QCOMPARE(r.sizeMax, 255);

        script->fontAnswers.push_back({});
        dlg->ShowFont(nullptr, "Sans", 12, false, false, false, false);
        QCOMPARE(script->fontRecords.last().logFont.weight, 400);
    }

    // Confirm echoing the defaults, then cancel: "Error", 0, False.
    void fontCancel()
    {
        // The lambda is called at once, so the accepted answer is built inline.
        script->fontAnswers.push_back([] {
            FontDialogAnswer a;
            a.accepted = true;
            a.logFont = {700, true, true, true, 1, 16, "Sans"};
            a.pointSize = 110;
            return a;
        }());
        QVERIFY(dlg->ShowFont(nullptr, "Sans", 11, true, true, true, true));
        QVERIFY(dlg->FontBold() && dlg->FontUnderline());
        script->fontAnswers.push_back({});
        // A cancel after a success gives "Error", size 0 and every style False.
        QVERIFY(!dlg->ShowFont(nullptr, "Sans", 11, true, true, true, true));
        QCOMPARE(dlg->FontName(), "Error");
        QCOMPARE(dlg->FontSize(), std::int16_t(0));
        QVERIFY(!dlg->FontBold() && !dlg->FontItalic() && !dlg->FontUnderline() && !dlg->FontStrikeThru());
    }

    void fontSizeOverflow_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("overflows");
        // The size times ten must fit in 16 bits. 3276 gives 32760 and is accepted; 3277 gives
        // 32770, and -3277 gives -32770, and both are rejected.
        QTest::newRow("3276") << 3276 << false;
        QTest::newRow("3277") << 3277 << true;
        QTest::newRow("-3276") << -3276 << false;
        QTest::newRow("-3277") << -3277 << true;
        QTest::newRow("32767") << 32767 << true;
    }
    void fontSizeOverflow()
    {
        QFETCH(int, size);
        QFETCH(bool, overflows);
        const AllFields before = fields(*dlg);
        if (!overflows) {
            script->fontAnswers.push_back({});
            // A default answer cancels, so the call returns False. The record still shows the size
            // as size * 10.
            QVERIFY(!dlg->ShowFont(nullptr, "Sans", std::int16_t(size), false, false, false, false));
            QCOMPARE(script->fontRecords.last().pointSize, std::int16_t(size * 10));
            return;
        }
        // Overflow throws error 6 from ShowFont before any record is made, leaving every field as
        // it was.
        try {
            dlg->ShowFont(nullptr, "Sans", std::int16_t(size), false, false, false, false);
            QFAIL("no error raised");
        } catch (const CommonDialogError &e) {
            QCOMPARE(e.number(), 6);
            QCOMPARE(e.source(), "ShowFont");
        }
        QVERIFY(script->fontRecords.isEmpty());
        QCOMPARE(fields(*dlg), before);
    }

    void print()
    {
        // File, colour and result fields hold values here, so the print dialogs have something to
        // leave alone.
        dlg->setOSPHideReadOnly(true);
        dlg->setCPAnyColor(true);
        script->shortNames[nat("/d/a.tlp")] = nat("/d/a.tlp");
        script->answerFile(ScriptedDialogBackend::chosen("/d/a.tlp"));
        QVERIFY(open());
        const AllFields before = fields(*dlg);
        script->printAnswers = {true, false, true, false};
        QVERIFY(dlg->ShowPrint(nullptr));
        QVERIFY(!dlg->ShowPrint(nullptr));
        QVERIFY(dlg->ShowPrintSetup(nullptr));
        QVERIFY(!dlg->ShowPrintSetup(nullptr));
        // Each call appends a record, so index 0 is the first ShowPrint and index 2 the first
        // ShowPrintSetup, each with its own fixed flags.
        QCOMPARE(script->printRecords.at(0).flags, 0x30000Cu);
        QCOMPARE(script->printRecords.at(2).flags, 0x40u);
        QCOMPARE(fields(*dlg), before);
    }

    // The words are never reset: an option set before one dialog holds for the next of either kind.
    void flagsCarryOver()
    {
        // 0x1000, kept through a cancelled open, ORed with 0x2 set later: the save record shows
        // 0x1002.
        dlg->setOSPFileMustExist(true);
        script->answerFile(ScriptedDialogBackend::cancelled());
        open();
        dlg->setOSPPromptIfExists(true);
        script->answerFile(ScriptedDialogBackend::cancelled());
        save();
        QCOMPARE(script->fileRecords.last().flags, 0x1002u);
    }
};

// Builds the application object and runs each private slot in order, with init before and cleanup
// after each one.
QTEST_MAIN(TestCommonDialog)
#include "test_commondialog.moc"
