// CommonDialog over Qt's real dialogs on the offscreen platform: each test answers the modal
// dialog that comes up as a user would, through its widgets.

#include "dialogs/CommonDialog.h"
#include "dialogs/QtDialogBackend.h"
#include "dialogs/ModalAnswer.h"

#include <QApplication>
#include <QCheckBox>
#include <QColorDialog>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QFontDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>

namespace {

const StringArray kTlpNames{1, {"Trellum Pictures (*.TLP)"}};
const StringArray kTlpTypes{1, {"*.TLP"}};

// Opening for writing creates an empty file at path; the handle closes when f leaves scope, so the
// dialogs find a real file of size zero.
void touch(const QString &path)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
}

// Types a name into the dialog's name box. (selectFile() leaves the box alone once it has
// the focus, which depends on when the window gets activated.)
void typeName(QFileDialog *d, const QString &name)
{
    // Relies on the widget names of Qt's own non-native dialog, which openExistingFile confirms is
    // the kind shown; the text is taken as if the user typed it before confirming.
    d->findChild<QLineEdit *>("fileNameEdit")->setText(name);
}

QString nat(const QString &path)
{
    // Expected paths are passed through here because the CommonDialog results compared against
    // them carry native separators.
    return QDir::toNativeSeparators(path);
}

} // namespace

// Runs the private slots in declaration order against one shared temporary folder, so later tests
// can reuse the files that initTestCase made.
class TestQtDialogs : public QObject {
    Q_OBJECT

    QTemporaryDir tmp;

    // Joins name onto the temporary folder; a name with a slash such as "sub/inside.tlp" reaches
    // into the subfolder.
    QString at(const QString &name) const { return tmp.filePath(name); }

private slots:
    // Builds the shared fixture: two pictures whose extensions differ only in case, a .bmp the TLP
    // filter must hide, and a subfolder used by startsInTheLastFolder.
    void initTestCase()
    {
        QVERIFY(tmp.isValid());
        touch(at("Scan.TLP"));
        touch(at("b.tlp"));
        touch(at("c.bmp"));
        QVERIFY(QDir().mkdir(at("sub")));
    }

    // The everyday case: Open shows Qt's own dialog with our title and filter, the user picks
    // a file, and the results are cut from it.
    void openExistingFile()
    {
        CommonDialog dlg;
        dlg.setOSPFileMustExist(true);
        dlg.setOSPHideReadOnly(true);
        dlg.setOSPPathMustExist(true);
        QStringList visible;
        QString title;
        bool nonNative = false;
        QFileDialog::FileMode mode = QFileDialog::AnyFile;
        bool hasReadOnlyBox = true;
        // The answer is registered before ShowOpen because that call does not return until the
        // modal dialog closes; everything read inside is copied out and checked after it returns.
        whenModal<QFileDialog>([&](QFileDialog *d) {
            title = d->windowTitle();
            nonNative = d->testOption(QFileDialog::DontUseNativeDialog);
            mode = d->fileMode();
            hasReadOnlyBox = d->findChild<QCheckBox *>("readOnlyBox") != nullptr;
            // The list shows the .TLP files whatever the case of their extension.
            auto *model = d->findChild<QFileSystemModel *>();
            auto names = [&] {
                QStringList out;
                // Lists only the temporary folder's direct children, skipping directories, so
                // "sub" never appears and only the filter decides which files show.
                const QModelIndex root = model->index(tmp.path());
                for (int r = 0; r < model->rowCount(root); ++r) {
                    if (!model->isDir(model->index(r, 0, root)))
                        out << model->index(r, 0, root).data().toString();
                }
                out.sort();
                return out;
            };
            // QFileSystemModel fills in the background, so the comparison is retried for up to
            // 10000 ms before failing; c.bmp must be absent and both TLP spellings present.
            QTRY_COMPARE_WITH_TIMEOUT(names(), QStringList({"Scan.TLP", "b.tlp"}), 10000);
            visible = names();
            typeName(d, at("Scan.TLP"));
            confirm(d);
        });
        QVERIFY(dlg.ShowOpen(nullptr, "", tmp.path(), kTlpNames, kTlpTypes, 1, ".tlp", "Open a Trellum Picture",
                             false));
        QCOMPARE(title, "Open a Trellum Picture");
        QVERIFY(nonNative);
        QCOMPARE(mode, QFileDialog::ExistingFile);
        QVERIFY(!hasReadOnlyBox);
        QCOMPARE(visible, QStringList({"Scan.TLP", "b.tlp"}));
        QCOMPARE(dlg.OSRPathFile(), nat(at("Scan.TLP")));
        // For a single file the folder result ends with a separator, unlike the multi-select case,
        // where it has none.
        QCOMPARE(dlg.OSRPath(), nat(tmp.path()) + QDir::separator());
        QCOMPARE(dlg.OSRFile(), "Scan.TLP");
        QCOMPARE(dlg.OSRExtension(), "TLP");
        // The short forms come out as the lower-cased long forms here: "Scan.TLP" gives
        // "scan.tlp".
        QCOMPARE(dlg.OSR83PathFile(), nat(at("Scan.TLP")).toLower());
        QCOMPARE(dlg.OSR83File(), "scan.tlp");
        QVERIFY(!dlg.OSRReadOnly());
    }

    void cancel()
    {
        CommonDialog dlg;
        whenModal<QFileDialog>([](QFileDialog *d) { d->reject(); });
        QVERIFY(!dlg.ShowSave(nullptr, "", tmp.path(), kTlpNames, kTlpTypes, 1, ".tlp", "Save"));
        // A cancelled dialog leaves the literal text "Error" in the path results rather than an
        // empty string.
        QCOMPARE(dlg.OSRPathFile(), "Error");
        QCOMPARE(dlg.OSR83File(), "Error");
    }

    // Without a starting folder the next dialog opens where the last confirmed one was left.
    void startsInTheLastFolder()
    {
        CommonDialog dlg;
        // Depends on initTestCase having created "sub"; the first dialog is confirmed inside it so
        // that folder becomes the remembered one.
        touch(at("sub/inside.tlp"));
        whenModal<QFileDialog>([&](QFileDialog *d) {
            typeName(d, at("sub/inside.tlp"));
            confirm(d);
        });
        QVERIFY(dlg.ShowOpen(nullptr, "", tmp.path(), kTlpNames, kTlpTypes, 1, ".tlp", "Open", false));
        QString second;
        whenModal<QFileDialog>([&](QFileDialog *d) {
            second = d->directory().absolutePath();
            d->reject();
        });
        // An empty starting folder is what makes the dialog fall back to the folder of the last
        // confirmed choice; this second dialog is rejected after its folder is recorded.
        QVERIFY(!dlg.ShowSave(nullptr, "", "", kTlpNames, kTlpTypes, 1, ".tlp", "Save"));
        QCOMPARE(second, QDir(at("sub")).absolutePath());
    }

    // How the option bits show in Qt's dialog.
    void optionMapping_data()
    {
        QTest::addColumn<bool>("saving");
        QTest::addColumn<uint>("flags");
        QTest::addColumn<int>("fileMode");
        QTest::addColumn<bool>("confirmOverwrite");
        QTest::addColumn<bool>("resolveLinks");
        QTest::addColumn<int>("readOnlyBox"); // -1 none, 0 clear, 1 ticked
        QTest::newRow("open, nothing set") << false << 0u << int(QFileDialog::AnyFile) << false << true << 0;
        QTest::newRow("open, file must exist") << false << 0x1000u << int(QFileDialog::ExistingFile) << false
                                               << true << 0;
        QTest::newRow("open, read-only box ticked") << false << 0x1u << int(QFileDialog::AnyFile) << false << true
                                                    << 1;
        QTest::newRow("open, box hidden") << false << 0x5u << int(QFileDialog::AnyFile) << false << true << -1;
        QTest::newRow("open, return the link itself")
            << false << 0x100000u << int(QFileDialog::AnyFile) << false << false << 0;
        QTest::newRow("save, prompt if exists") << true << 0x6u << int(QFileDialog::AnyFile) << true << true << -1;
        QTest::newRow("save, no prompt") << true << 0x4u << int(QFileDialog::AnyFile) << false << true << -1;
        // Only the Open dialog asks for an existing file; the Save dialog ignores the bit.
        QTest::newRow("save, file must exist") << true << 0x1004u << int(QFileDialog::AnyFile) << false << true
                                               << -1;
    }
    void optionMapping()
    {
        QFETCH(bool, saving);
        QFETCH(uint, flags);
        QFETCH(int, fileMode);
        QFETCH(bool, confirmOverwrite);
        QFETCH(bool, resolveLinks);
        QFETCH(int, readOnlyBox);
        // Drives QtDialogBackend directly with a hand-built record, so the raw flag bits reach the
        // Qt mapping without CommonDialog's setters in between.
        FileDialogRecord record;
        record.kind = saving ? FileDialogRecord::Kind::Save : FileDialogRecord::Kind::Open;
        record.flags = flags;
        record.initialDir = tmp.path();
        bool seen = false;
        whenModal<QFileDialog>([&](QFileDialog *d) {
            seen = true;
            QCOMPARE(int(d->fileMode()), fileMode);
            QCOMPARE(d->acceptMode(), saving ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
            // The overwrite option only means something for a save, so it is compared only in save
            // rows.
            if (saving)
                QCOMPARE(!d->testOption(QFileDialog::DontConfirmOverwrite), confirmOverwrite);
            QCOMPARE(!d->testOption(QFileDialog::DontResolveSymlinks), resolveLinks);
            auto *box = d->findChild<QCheckBox *>("readOnlyBox");
            // A missing box is folded to -1 so one column covers hidden, clear and ticked; "box
            // hidden" uses 0x5, which differs from 0x1 only by 0x4.
            QCOMPARE(box ? int(box->isChecked()) : -1, readOnlyBox);
            d->reject();
        });
        QtDialogBackend backend;
        QVERIFY(!backend.fileDialog(record).accepted);
        // Guards against the callback never running, in which case none of the comparisons inside
        // it would have been checked.
        QVERIFY(seen);
    }

    // The user ticks the read-only box: the answer carries the bit, the results say so.
    void readOnlyTicked()
    {
        CommonDialog dlg;
        whenModal<QFileDialog>([&](QFileDialog *d) {
            // The box exists because the option that hides it was never set; ticking it before
            // confirming is what must set OSRReadOnly.
            d->findChild<QCheckBox *>("readOnlyBox")->setChecked(true);
            typeName(d, at("b.tlp"));
            confirm(d);
        });
        QVERIFY(dlg.ShowOpen(nullptr, "", tmp.path(), kTlpNames, kTlpTypes, 1, ".tlp", "Open", false));
        QVERIFY(dlg.OSRReadOnly());
    }

    // A name in a folder that does not exist is refused with a message while the option asks
    // for existing paths; the dialog stays open for another name, which gets the default ext.
    void saveIntoMissingFolder()
    {
        CommonDialog dlg;
        dlg.setOSPPathMustExist(true);
        QString warning;
        bool stillOpen = false;
        whenModal<QFileDialog>([&](QFileDialog *d) {
            // The message box is modal inside the first confirm, so its answer must be registered
            // before that confirm, or the confirm would block.
            whenModal<QMessageBox>([&](QMessageBox *m) {
                warning = m->text();
                m->accept();
            });
            typeName(d, at("missing/x.tlp"));
            confirm(d);
            // Read right after the refused confirm to show that the warning did not close the file
            // dialog.
            stillOpen = d->isVisible();
            // A bare name with no extension; the default ".tlp" is appended, giving new.tlp, and
            // the extension result is "tlp" without its dot.
            typeName(d, at("new"));
            confirm(d);
        });
        QVERIFY(dlg.ShowSave(nullptr, "", tmp.path(), kTlpNames, kTlpTypes, 1, ".tlp", "Save"));
        QVERIFY(stillOpen);
        QVERIFY2(warning.contains(nat(at("missing/x.tlp"))), qPrintable(warning));
        QCOMPARE(dlg.OSRPathFile(), nat(at("new.tlp")));
        QCOMPARE(dlg.OSRExtension(), "tlp");
        // A new file has no short form yet.
        QCOMPARE(dlg.OSR83PathFile(), "");
        QCOMPARE(dlg.OSR83File(), "");
    }

    // Overwrite and create prompts: No keeps the dialog open, Yes takes the name.
    void prompts_data()
    {
        QTest::addColumn<bool>("saving");
        QTest::addColumn<uint>("flags");
        QTest::addColumn<QString>("name");
        QTest::newRow("save over an existing file") << true << 0x2u << "c.bmp";
        QTest::newRow("open a new file with create prompt") << false << 0x2000u << "fresh.bmp";
        QTest::newRow("save a new file with create prompt") << true << 0x2000u << "fresh.bmp";
    }
    void prompts()
    {
        QFETCH(bool, saving);
        QFETCH(uint, flags);
        QFETCH(QString, name);
        CommonDialog dlg;
        // Only bit 0x2 or 0x2000 of the row's flags turns on the matching prompt, so each row
        // tests exactly one prompt kind.
        dlg.setOSPPromptIfExists(flags & 0x2);
        dlg.setOSPPromptCreateIfNotExists(flags & 0x2000);
        int asked = 0;
        bool openAfterNo = false;
        whenModal<QFileDialog>([&](QFileDialog *d) {
            // The first prompt is answered No; the second answer is registered only afterwards, so
            // the prompts come in order No and then Yes, and asked must end at 2.
            whenModal<QMessageBox>([&](QMessageBox *m) {
                ++asked;
                m->button(QMessageBox::No)->click();
            });
            typeName(d, at(name));
            confirm(d);
            openAfterNo = d->isVisible();
            whenModal<QMessageBox>([&](QMessageBox *m) {
                ++asked;
                m->button(QMessageBox::Yes)->click();
            });
            // Confirms again with the name already in the box, which raises the prompt a second
            // time, now answered Yes.
            confirm(d);
        });
        const StringArray names{1, {"Bitmap Pictures (*.BMP)"}}, types{1, {"*.BMP"}};
        const bool ok = saving ? dlg.ShowSave(nullptr, "", tmp.path(), names, types, 1, ".bmp", "S")
                               : dlg.ShowOpen(nullptr, "", tmp.path(), names, types, 1, ".bmp", "O", false);
        QVERIFY(ok);
        QCOMPARE(asked, 2);
        QVERIFY(openAfterNo);
        QCOMPARE(dlg.OSRPathFile(), nat(at(name)));
    }

    // A link is followed to what it points at, unless the caller wants the link itself.
    void linkChosen_data()
    {
        QTest::addColumn<bool>("returnLink");
        QTest::newRow("followed") << false;
        QTest::newRow("the link itself") << true;
    }
    void linkChosen()
    {
        QFETCH(bool, returnLink);
        // Clears a link left by the previous data row before QFile::link creates a symbolic link
        // pointing at Scan.TLP.
        QFile::remove(at("link.tlp"));
        QVERIFY(QFile::link(at("Scan.TLP"), at("link.tlp")));
        CommonDialog dlg;
        dlg.setOSPReturnShortcutFile(returnLink);
        whenModal<QFileDialog>([&](QFileDialog *d) {
            typeName(d, at("link.tlp"));
            confirm(d);
        });
        QVERIFY(dlg.ShowOpen(nullptr, "", tmp.path(), kTlpNames, kTlpTypes, 1, ".tlp", "Open", false));
        // The followed case reports the target's path, not the name the user typed.
        QCOMPARE(dlg.OSRPathFile(), nat(at(returnLink ? "link.tlp" : "Scan.TLP")));
        QFile::remove(at("link.tlp"));
    }

    // Several files chosen at once: the folder without separator, the names separated by blanks.
    void multiSelect()
    {
        CommonDialog dlg;
        whenModal<QFileDialog>([&](QFileDialog *d) {
            QCOMPARE(d->fileMode(), QFileDialog::ExistingFiles);
            // Quoted names separated by a blank are how Qt's dialog name box takes several files
            // at once.
            typeName(d, "\"Scan.TLP\" \"b.tlp\"");
            confirm(d);
        });
        QVERIFY(dlg.ShowOpen(nullptr, "", tmp.path(), kTlpNames, kTlpTypes, 1, ".tlp", "Open", true));
        QCOMPARE(dlg.OSRPath(), nat(tmp.path()));
        const QStringList chosen = dlg.OSRFile().split(' ');
        // Compared as sets because the order of the names in the result is not what is being
        // tested.
        QCOMPARE(QSet<QString>(chosen.begin(), chosen.end()), QSet<QString>({"Scan.TLP", "b.tlp"}));
        // With several files there is no single extension to report, so it comes back empty.
        QCOMPARE(dlg.OSRExtension(), "");
    }

    void qtNameFilters_data()
    {
        QTest::addColumn<QString>("filterText");
        QTest::addColumn<QStringList>("expected");
        const QChar nul(0);
        // The input is a NUL-separated run of description and pattern pairs; each pattern is made
        // case-insensitive letter by letter, so "*.TLP" becomes "*.[tT][lL][pP]" and is appended
        // in brackets to its description.
        QTest::newRow("one pair") << QString("Trellum Pictures (*.TLP)") + nul + "*.TLP" + nul
                                  << QStringList{"Trellum Pictures (*.TLP) (*.[tT][lL][pP])"};
        QTest::newRow("two patterns, all files")
            << QString("Pictures") + nul + "*.bmp;*.tlp" + nul + "All" + nul + "*.*" + nul
            << QStringList{"Pictures (*.[bB][mM][pP] *.[tT][lL][pP])", "All (*)"};
        QTest::newRow("an empty element ends the list")
            << QString("A") + nul + "*.a" + nul + nul + "*.b" + nul + "C" + nul + "*.c" + nul
            << QStringList{"A (*.[aA])"};
        QTest::newRow("nothing") << QString() << QStringList{};
    }
    void qtNameFilters()
    {
        QFETCH(QString, filterText);
        QFETCH(QStringList, expected);
        QCOMPARE(QtDialogBackend::qtNameFilters(filterText), expected);
    }

    // Qt's colour dialog: 16 black custom colours every time, red in the low byte.
    void colour()
    {
        CommonDialog dlg;
        // The custom colours are first set to yellow so that seeing 16 black ones afterwards
        // proves the dialog resets them on each call.
        for (int i = 0; i < QColorDialog::customCount(); ++i)
            QColorDialog::setCustomColor(i, Qt::yellow); // as a previous dialog may have left them
        QColor initial;
        QList<QColor> custom;
        whenModal<QColorDialog>([&](QColorDialog *d) {
            initial = d->currentColor();
            for (int i = 0; i < QColorDialog::customCount(); ++i)
                custom << QColorDialog::customColor(i);
            d->setCurrentColor(Qt::blue);
            confirm(d);
        });
        // The initial 0x00FF00 shows as green; picking blue returns 16711680, that is 0xFF0000,
        // because red sits in the low byte and blue in the high one.
        QCOMPARE(dlg.ShowColor(nullptr, 0x00FF00), 16711680);
        QCOMPARE(initial, QColor(Qt::green));
        QCOMPARE(custom, QList<QColor>(16, QColor(Qt::black)));

        whenModal<QColorDialog>([&](QColorDialog *d) { d->reject(); });
        // A rejected colour dialog returns -1 whatever the initial colour was; 255 here would be
        // pure red.
        QCOMPARE(dlg.ShowColor(nullptr, 255), -1);
    }

    // Qt's font dialog: the bold default comes up bold; a size beyond 255 points is refused.
    // (Its size box takes whole points only, so half points never come from it.)
    void font()
    {
        CommonDialog dlg;
        QFont shown;
        QString refusal;
        whenModal<QFontDialog>([&](QFontDialog *d) {
            shown = d->currentFont();
            QFont big = shown;
            // 300 points is above the 255 limit, so the first confirm is refused with a message
            // box and the dialog stays open.
            big.setPointSizeF(300);
            d->setCurrentFont(big);
            whenModal<QMessageBox>([&](QMessageBox *m) {
                refusal = m->text();
                m->accept();
            });
            confirm(d);
            // The second choice copies the bold font that was shown, so the bold flag must survive
            // into the results along with the new size of 9.
            QFont f = shown;
            f.setPointSize(9);
            d->setCurrentFont(f);
            confirm(d);
        });
        // The fourth argument asks for bold, which is why the font first shown must have bold
        // weight.
        QVERIFY(dlg.ShowFont(nullptr, "DejaVu Sans", 12, true, false, false, false));
        QCOMPARE(shown.weight(), QFont::Bold);
        QCOMPARE(shown.pointSizeF(), 12.0);
        QCOMPARE(refusal, "Size must be between 1 and 255 points.");
        QCOMPARE(dlg.FontSize(), std::int16_t(9));
        QVERIFY(dlg.FontBold());
        QVERIFY(!dlg.FontName().isEmpty());

        whenModal<QFontDialog>([&](QFontDialog *d) { d->reject(); });
        // Rejecting the dialog makes ShowFont return false and leaves "Error" as the font name.
        QVERIFY(!dlg.ShowFont(nullptr, "DejaVu Sans", 12, false, false, false, false));
        QCOMPARE(dlg.FontName(), "Error");
    }
};

// Creates the QApplication the dialogs need and runs every private slot, including each data row,
// in declaration order.
QTEST_MAIN(TestQtDialogs)
#include "test_qtdialogs.moc"
