// Save Scan, Load Scan and Export to BMP in the real window on the offscreen platform: the
// file dialogs are answered by a scripted dialog backend, message boxes by the message-box
// seam, and the files are real files on disk.

#include "support/WindowControls.h"
#include "support/WindowFixture.h"
#include "support/FileSizeLimit.h"
#include "support/TestFiles.h"
#include "support/ScriptedLink.h"
#include "app/MainWindow.h"
#include "dialogs/CommonDialog.h"
#include "dialogs/ModalAnswer.h"
#include "dialogs/ScriptedDialogBackend.h"
#include "app/WholeScanWindow.h"
#include "picture/GrayScale.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QUrl>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// The two-row example scan: 45 30 70 and 50 38 62, min 30, max 70, narrowest row 3.
const QByteArray ExampleFile = " 30 \r\n 70 \r\n 3 \r\n 45 \r\n 30 \r\n 70 \r\n 9999 \r\n"
                               " 50 \r\n 38 \r\n 62 \r\n 9999 \r\n";

void setExample(ScanDocument &doc)
{
    doc.replace(30, 70, 3, {45, 30, 70, 9999, 50, 38, 62, 9999});
}

QList<double> samplesOf(MainWindow &w)
{
    return QList<double>(w.document().samples().begin(), w.document().samples().end());
}

QString buttons(MainWindow &w)
{
    auto on = [](QWidget *c) { return c->isEnabled() ? QStringLiteral("on") : QStringLiteral("off"); };
    return QStringLiteral("start %1 open %2 save %3 redraw %4 export %5")
        .arg(startButton(w)->isVisible() ? "shown" : "hidden", on(loadButton(w)), on(saveButton(w)), on(redrawButton(w)),
             on(exportButton(w)));
}

bool hourglassShown(MainWindow &w)
{
    const QCursor *c = QGuiApplication::overrideCursor();
    return (c && c->shape() == Qt::WaitCursor) || w.cursor().shape() == Qt::WaitCursor;
}

// Everything a failed command must leave as it was.
struct WindowState {
    QList<double> samples;
    std::int16_t minLevel, maxLevel, minRowWidth, column, row;
    bool saved;
    QImage picture;
    QString buttons, status;
    bool operator==(const WindowState &) const = default;
};

WindowState stateOf(MainWindow &w)
{
    const ScanDocument &d = w.document();
    return {samplesOf(w), d.minLevel(), d.maxLevel(), d.minRowWidth(), d.column(), d.row(),
            d.isSaved(), w.picture().image(), buttons(w), w.status()};
}

int grayOf(double level)
{
    return gray::channel(gray::toGray(gray::fixedValue(level)));
}

enum class Fault { DiskFull, FolderIsAFile, ReadOnlyFolder };

} // namespace

Q_DECLARE_METATYPE(Fault)

class TestWindowFiles : public QObject, public AnsweredMessageBoxes {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> tmp;
    ScriptedLink *link = nullptr;
    ScriptedDialogBackend *dialogs = nullptr;
    std::unique_ptr<MainWindow> w;

    QString at(const QString &name) const { return tmp->filePath(name); }

    // The user picks `path` in the next file dialog; notes whether the hourglass was up then.
    void choose(const QString &path, bool *hourglassDuringDialog = nullptr)
    {
        dialogs->answerFile([this, path, hourglassDuringDialog](const FileDialogRecord &) {
            if (hourglassDuringDialog)
                *hourglassDuringDialog = hourglassShown(*w);
            return ScriptedDialogBackend::chosen(path);
        });
    }
    // A window after a finished, unsaved scan of the example.
    void afterScan() { afterScan(*w); }
    static void afterScan(MainWindow &m)
    {
        setExample(m.document());
        m.document().markUnsaved();
        saveButton(m)->setEnabled(true);
        redrawButton(m)->setEnabled(true);
        m.picture().setPixel(0, 0, 0);
        m.setStatus("Picture acquired!");
    }
    // Drags `path` over `target` and drops it there, as a file manager does; true if both
    // the drag and the drop were taken. The load it starts runs once the drop has returned.
    static bool dropFile(QWidget *target, const QString &path)
    {
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(path)});
        const QPoint point = target->rect().center();
        QDragEnterEvent enter(point, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        QDropEvent drop(QPointF(point), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &drop);
        QCoreApplication::processEvents();
        return enter.isAccepted() && drop.isAccepted();
    }
    // Where a write fails for the given reason, with an old file there where one can be; the
    // guard keeps the disk full while it lives.
    QString failingPath(Fault fault, const QString &name, std::unique_ptr<FileSizeLimit> &guard)
    {
        switch (fault) {
        case Fault::DiskFull:
            writeFile(at(name), "old content");
            guard = std::make_unique<FileSizeLimit>(16);
            return at(name);
        case Fault::FolderIsAFile:
            writeFile(at("plain"), "x");
            return at("plain/" + name);
        case Fault::ReadOnlyFolder:
            // The old file read-only too: a writable one is replaced in place, which succeeds.
            QDir().mkdir(at("locked"));
            writeFile(at("locked/" + name), "old content");
            QFile::setPermissions(at("locked/" + name), QFile::ReadOwner);
            QFile::setPermissions(at("locked"), QFile::ReadOwner | QFile::ExeOwner);
            return at("locked/" + name);
        }
        return {};
    }
    // Permissions do not bind root (CI runs as root): the row runs again in a child of this
    // test as an unprivileged user, with settings and data folders it may write.
    void runAsUnprivilegedUser(const QString &function, const QString &row)
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QVERIFY(::chmod(QFile::encodeName(home.path()).constData(), 0777) == 0);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("HOME"), home.path());
        QProcess child;
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QStringLiteral("setpriv"),
                    {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"), QStringLiteral("--clear-groups"),
                     QCoreApplication::applicationFilePath(), function + QLatin1Char(':') + row});
        QVERIFY(child.waitForFinished(120000));
        const QString output = QString::fromLocal8Bit(child.readAll());
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, qPrintable(output));
        QVERIFY2(output.contains(QStringLiteral("PASS   : TestWindowFiles::%1(%2)").arg(function, row)), qPrintable(output));
    }
    void faults_data()
    {
        QTest::addColumn<Fault>("fault");
        QTest::newRow("disk full") << Fault::DiskFull;
        QTest::newRow("folder is a file") << Fault::FolderIsAFile;
        QTest::newRow("read-only folder") << Fault::ReadOnlyFolder;
    }

private slots:
    void init()
    {
        tmp = std::make_unique<QTemporaryDir>();
        QVERIFY(tmp->isValid());
        answerMessageBoxes();
        w = makeScriptedWindow(link);
        dialogs = scriptDialogs(*w);
        displayOptionsOff(*w);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    }
    void cleanup()
    {
        const int unexpectedDialogs = dialogs ? dialogs->unexpected : 0;
        w.reset();
        if (QFileInfo::exists(at("locked")))
            QFile::setPermissions(at("locked"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        tmp.reset();
        boxWatcher.reset();
        QCOMPARE(unexpectedDialogs, 0);
    }

    // Save: the dialog as set up, the hourglass only once the file is chosen, the file in its
    // exact layout, "Picture saved!", isSaved True, and nothing else changed.
    void save()
    {
        afterScan();
        const WindowState before = stateOf(*w);
        bool hourglassInDialog = true;
        bool hourglassWhileWriting = false;
        choose(at("scan.tlp"), &hourglassInDialog);
        // Save yields after each sample: a pending timer runs while it writes.
        QTimer::singleShot(0, w.get(), [&] { hourglassWhileWriting = hourglassShown(*w); });

        saveButton(*w)->click();

        QCOMPARE(dialogs->fileRecords.size(), 1);
        const FileDialogRecord &r = dialogs->fileRecords.first();
        QCOMPARE(r.kind, FileDialogRecord::Kind::Save);
        QCOMPARE(r.owner, w.get());
        QCOMPARE(r.title, "Save Trellum Picture");
        QCOMPARE(r.filter, QString("Trellum Pictures (*.TLP)") + QChar(0) + "*.TLP" + QChar(0));
        QCOMPARE(r.filterIndex, 1);
        QVERIFY(r.defExt.startsWith(QString(".tlp") + QChar(0)));
        QCOMPARE(r.flags, ofn::HideReadOnly | ofn::PathMustExist | ofn::OverwritePrompt);
        QVERIFY(!hourglassInDialog);
        QVERIFY(hourglassWhileWriting);
        QVERIFY(!hourglassShown(*w));

        QCOMPARE(readAll(at("scan.tlp")), ExampleFile);
        QVERIFY(boxes.isEmpty());
        QCOMPARE(w->status(), "Picture saved!");
        QVERIFY(w->document().isSaved());
        WindowState expected = before;
        expected.saved = true;
        expected.status = "Picture saved!";
        QCOMPARE(stateOf(*w), expected);

        // The same document can be saved again.
        choose(at("again.tlp"));
        saveButton(*w)->click();
        QCOMPARE(readAll(at("again.tlp")), ExampleFile);
    }

    void saveEmptyDocument()
    {
        saveButton(*w)->setEnabled(true);
        choose(at("empty.tlp"));
        saveButton(*w)->click();
        QCOMPARE(readAll(at("empty.tlp")), QByteArray(" 0 \r\n 0 \r\n 0 \r\n"));
    }

    void cancelChangesNothing_data()
    {
        QTest::addColumn<QString>("command");
        QTest::newRow("save") << "save";
        QTest::newRow("load") << "load";
        QTest::newRow("export") << "export";
    }
    void cancelChangesNothing()
    {
        QFETCH(QString, command);
        afterScan();
        const WindowState before = stateOf(*w);
        dialogs->answerFile(ScriptedDialogBackend::cancelled());
        (command == "save" ? saveButton(*w) : command == "load" ? loadButton(*w) : exportButton(*w))->click();
        QCOMPARE(dialogs->fileRecords.size(), 1);
        // Load asked first (the scan is unsaved); nothing else is said.
        QCOMPARE(boxes.size(), command == "load" ? 1 : 0);
        QCOMPARE(stateOf(*w), before);
        QVERIFY(QDir(tmp->path()).isEmpty());
        QVERIFY(!hourglassShown(*w));
    }

    // A save that cannot be written keeps the old file whole and isSaved as it was, and says why.
    void saveFails_data() { faults_data(); }
    void saveFails()
    {
        QFETCH(Fault, fault);
        if (fault == Fault::ReadOnlyFolder && geteuid() == 0)
            return runAsUnprivilegedUser("saveFails", "read-only folder");
        afterScan();
        std::unique_ptr<FileSizeLimit> diskFull;
        const QString path = failingPath(fault, "scan.tlp", diskFull);
        const bool oldFile = QFileInfo(path).isFile();
        const WindowState before = stateOf(*w);
        choose(path);

        saveButton(*w)->click();
        diskFull.reset();

        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].title, QStringLiteral("Trellum")); // the application's title
        QCOMPARE(boxes[0].buttons, MsgButtons::Ok);
        QVERIFY2(boxes[0].text.contains(QDir::toNativeSeparators(path)), qPrintable(boxes[0].text));
        QCOMPARE(stateOf(*w), before);
        QVERIFY(!w->document().isSaved());
        QVERIFY(!hourglassShown(*w));
        if (oldFile)
            QCOMPARE(readAll(path), QByteArray("old content"));
        else
            QVERIFY(!QFileInfo::exists(path));
        // No temporary file is left behind next to the old one.
        QCOMPARE(QDir(QFileInfo(path).path()).entryList(QDir::Files), oldFile ? QStringList{"scan.tlp"} : QStringList{});
    }

    // A scan started while the save yields replaces the list under it: the save is given up,
    // says so, and the new scan stays unsaved.
    void scanDuringSave()
    {
        afterScan();
        writeFile(at("scan.tlp"), "old content");
        link->batches = {{4040, 9999}};
        link->before = [this](const QString &call) {
            if (call == "ReadValue 0 5" && stopButton(*w)->isVisible())
                stopButton(*w)->click();
        };
        choose(at("scan.tlp"));
        QTimer::singleShot(0, startButton(*w), &QPushButton::click);

        saveButton(*w)->click();

        QCOMPARE(samplesOf(*w), (QList<double>{40, 40, 9999}));
        QVERIFY(!w->document().isSaved());
        QCOMPARE(readAll(at("scan.tlp")), QByteArray("old content"));
        QCOMPARE(boxes.size(), 2); // the start confirmation, then the save's message
        QCOMPARE(boxes[0].title, "Start Confirmation");
        QVERIFY2(boxes[1].text.contains("not saved"), qPrintable(boxes[1].text));
        QVERIFY(w->status() != "Picture saved!");
    }

    void load_data()
    {
        QTest::addColumn<bool>("saved");
        QTest::addColumn<bool>("yes");
        QTest::newRow("saved: no question") << true << true;
        QTest::newRow("unsaved, Yes") << false << true;
        QTest::newRow("unsaved, No") << false << false;
    }
    // Load: asked only over unsaved work, No changes nothing; the file becomes the document,
    // the picture its redraw, Save is disabled, Redraw enabled, isSaved True, status "Done!".
    void load()
    {
        QFETCH(bool, saved);
        QFETCH(bool, yes);
        writeFile(at("example.tlp"), ExampleFile);
        w->document().replace(80, 0, 0, {80, 80, 9999});
        saveButton(*w)->setEnabled(true);
        saved ? w->document().markSaved() : w->document().markUnsaved();
        const WindowState before = stateOf(*w);
        answerYes = yes;
        bool hourglassInDialog = true;
        if (yes)
            choose(at("example.tlp"), &hourglassInDialog);

        loadButton(*w)->click();

        QCOMPARE(boxes.size(), saved ? 0 : 1);
        if (!saved) {
            QCOMPARE(boxes[0].text, "Are you sure you want to load without saving?");
            QCOMPARE(boxes[0].title, "Load Confirmation");
            QCOMPARE(boxes[0].buttons, MsgButtons::YesNo);
        }
        if (!yes) {
            QVERIFY(dialogs->fileRecords.isEmpty());
            QCOMPARE(stateOf(*w), before);
            return;
        }
        const FileDialogRecord &r = dialogs->fileRecords.first();
        QCOMPARE(r.kind, FileDialogRecord::Kind::Open);
        QCOMPARE(r.owner, w.get());
        QCOMPARE(r.title, "Open a Trellum Picture");
        QCOMPARE(r.filter, QString("Trellum Pictures (*.TLP)") + QChar(0) + "*.TLP" + QChar(0));
        QVERIFY(r.defExt.startsWith(QString(".tlp") + QChar(0)));
        QCOMPARE(r.flags, ofn::FileMustExist | ofn::HideReadOnly | ofn::PathMustExist);
        QVERIFY(!hourglassInDialog);

        QCOMPARE(samplesOf(*w), (QList<double>{45, 30, 70, 9999, 50, 38, 62, 9999}));
        QCOMPARE(w->document().minLevel(), std::int16_t(30));
        QCOMPARE(w->document().maxLevel(), std::int16_t(70));
        QCOMPARE(w->document().minRowWidth(), std::int16_t(3));
        QVERIFY(w->document().isSaved());
        QCOMPARE(w->status(), "Done!");
        QVERIFY(!saveButton(*w)->isEnabled());
        QVERIFY(redrawButton(*w)->isEnabled());
        QVERIFY(!hourglassShown(*w));
        const QImage &img = w->picture().image();
        QCOMPARE(qRed(img.pixel(0, 0)), grayOf(45));
        QCOMPARE(qRed(img.pixel(2, 1)), grayOf(62));
        QCOMPARE(img.pixel(3, 0), qRgb(255, 255, 255));
        QCOMPARE(img.pixel(0, 2), qRgb(255, 255, 255));
        QCOMPARE(w->document().row(), std::int16_t(2)); // where the redraw ended

        // At once again: no question, Save stays disabled.
        writeFile(at("header-only.tlp"), " 1 \r\n 2 \r\n 3 \r\n");
        choose(at("header-only.tlp"));
        loadButton(*w)->click();
        QCOMPARE(boxes.size(), saved ? 0 : 1);
        QVERIFY(samplesOf(*w).isEmpty());
        QCOMPARE(w->picture().image().pixel(0, 0), qRgb(255, 255, 255));
        QVERIFY(!saveButton(*w)->isEnabled());

        // The Open dialog's FileMustExist stays set on the shared object for the next Save As.
        choose(at("after-load.bmp"));
        exportButton(*w)->click();
        QCOMPARE(dialogs->fileRecords.last().flags,
                 ofn::FileMustExist | ofn::HideReadOnly | ofn::PathMustExist | ofn::OverwritePrompt);
    }

    void loadFaulty_data()
    {
        QTest::addColumn<QByteArray>("content"); // empty with a null array: no file there at all
        QTest::addColumn<QString>("says");
        QTest::addColumn<QString>("kind"); // what stands at the path instead of a file, if anything
        QTest::newRow("not a number") << QByteArray(" 30 \r\n 70 \r\n 3 \r\n 45 \r\n 4x \r\n") << "line 5" << QString();
        QTest::newRow("header out of range") << QByteArray(" 30 \r\n 40000 \r\n 3 \r\n") << "line 2" << QString();
        QTest::newRow("header cut short") << QByteArray(" 30 \r\n 70 \r\n") << "line" << QString();
        QTest::newRow("empty file") << QByteArray("") << "line" << QString();
        QTest::newRow("gone after choosing") << QByteArray() << "Could not open" << QString();
        // None of these may block the window: a FIFO nobody writes into, a device without end.
        QTest::newRow("a FIFO") << QByteArray() << "it is a named pipe (FIFO), not a scan file" << "fifo";
        QTest::newRow("a folder") << QByteArray() << "it is a folder, not a scan file" << "folder";
        QTest::newRow("a socket") << QByteArray() << "it is a socket, not a scan file" << "socket";
        QTest::newRow("/dev/zero") << QByteArray() << "it is a device, not a scan file" << "/dev/zero";
        QTest::newRow("/dev/null") << QByteArray() << "it is a device, not a scan file" << "/dev/null";
    }
    // A file that cannot be read or is not a scan file: a message naming the fault, and the
    // document, the picture, every button, isSaved and the status as they were.
    void loadFaulty()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, says);
        QFETCH(QString, kind);
        afterScan();
        w->document().markSaved(); // no question in the way
        const QString path = kind.startsWith('/') ? kind : at("faulty.tlp");
        const QByteArray native = QFile::encodeName(path);
        if (!content.isNull())
            writeFile(path, content);
        if (kind == "fifo")
            QCOMPARE(::mkfifo(native.constData(), 0600), 0);
        if (kind == "folder")
            QVERIFY(QDir().mkpath(path));
        const int listening = kind == "socket" ? ::socket(AF_UNIX, SOCK_STREAM, 0) : -1;
        const auto closeSocket = qScopeGuard([listening] {
            if (listening >= 0)
                ::close(listening);
        });
        if (kind == "socket") {
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            QVERIFY(std::size_t(native.size()) < sizeof address.sun_path);
            std::memcpy(address.sun_path, native.constData(), std::size_t(native.size()));
            QCOMPARE(::bind(listening, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
            QCOMPARE(::listen(listening, 1), 0);
        }
        const WindowState before = stateOf(*w);
        choose(path);

        loadButton(*w)->click();

        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].title, QStringLiteral("Trellum"));
        QVERIFY2(boxes[0].text.contains(says), qPrintable(boxes[0].text));
        QVERIFY2(boxes[0].text.contains(QDir::toNativeSeparators(path)), qPrintable(boxes[0].text));
        QCOMPARE(stateOf(*w), before);
        QVERIFY(!hourglassShown(*w));
    }

    void dropOpensAsLoadDoes_data()
    {
        QTest::addColumn<QString>("kind"); // good, malformed, folder
        QTest::addColumn<bool>("saved");
        QTest::addColumn<bool>("yes");
        QTest::addColumn<bool>("onView"); // dropped on the whole-scan view, not the window
        QTest::newRow("good, saved") << "good" << true << true << false;
        QTest::newRow("good, unsaved, Yes") << "good" << false << true << false;
        QTest::newRow("good, unsaved, No") << "good" << false << false << false;
        QTest::newRow("malformed") << "malformed" << false << true << false;
        QTest::newRow("folder") << "folder" << true << true << false;
        QTest::newRow("good on the view") << "good" << false << true << true;
        QTest::newRow("malformed on the view") << "malformed" << true << true << true;
    }
    // A dropped scan file: a second window in the same state is given the file by Load
    // Scan; both end alike, with the same questions and messages, and no file dialog.
    void dropOpensAsLoadDoes()
    {
        QFETCH(QString, kind);
        QFETCH(bool, saved);
        QFETCH(bool, yes);
        QFETCH(bool, onView);
        const QString path = at(kind == "folder" ? "folder.tlp" : "dropped.tlp");
        if (kind == "folder")
            QVERIFY(QDir().mkpath(path));
        else
            writeFile(path, kind == "good" ? ExampleFile : QByteArray(" 30 \r\n 70 \r\n 3 \r\n 45 \r\n 4x \r\n"));
        ScriptedLink *otherLink = nullptr;
        auto loaded = makeScriptedWindow(otherLink);
        ScriptedDialogBackend *otherDialogs = scriptDialogs(*loaded);
        displayOptionsOff(*loaded);
        loaded->show();
        QVERIFY(QTest::qWaitForWindowExposed(loaded.get()));
        for (MainWindow *m : {w.get(), loaded.get()}) {
            afterScan(*m);
            saved ? m->document().markSaved() : m->document().markUnsaved();
        }
        const WindowState before = stateOf(*w);
        answerYes = yes;
        otherDialogs->answerFile([path](const FileDialogRecord &) { return ScriptedDialogBackend::chosen(path); });
        loadButton(*loaded)->click();
        const QList<MsgBoxRequest> loadBoxes = boxes;
        boxes.clear();

        QWidget *target = w.get();
        if (onView) {
            w->showWholeScan();
            target = w->wholeScanWindow();
        }
        QVERIFY(dropFile(target, path));

        auto shown = [](const QList<MsgBoxRequest> &list) {
            QStringList texts;
            for (const MsgBoxRequest &r : list)
                texts << r.title + ": " + r.text;
            return texts;
        };
        QCOMPARE(shown(boxes), shown(loadBoxes));
        QVERIFY(dialogs->fileRecords.isEmpty());
        QCOMPARE(stateOf(*w), stateOf(*loaded));
        const bool opens = kind == "good" && (saved || yes);
        QCOMPARE(stateOf(*w) == before, !opens);
        if (opens)
            QCOMPARE(samplesOf(*w), (QList<double>{45, 30, 70, 9999, 50, 38, 62, 9999}));
        if (kind != "good")
            QVERIFY2(boxes.last().text.contains(QDir::toNativeSeparators(path)), qPrintable(boxes.last().text));
    }

    // While a scan runs Load is disabled, and a drop is refused on the window and the view.
    void dropRefusedDuringScan()
    {
        writeFile(at("dropped.tlp"), ExampleFile);
        w->showWholeScan();
        link->batches = {{4040, 9999}};
        QList<bool> taken;
        link->before = [&](const QString &call) {
            if (call == "ReadValue 0 5" && stopButton(*w)->isVisible() && taken.isEmpty()) {
                taken << dropFile(w.get(), at("dropped.tlp")) << dropFile(w->wholeScanWindow(), at("dropped.tlp"));
                stopButton(*w)->click();
            }
        };

        startButton(*w)->click();

        QCOMPARE(taken, (QList<bool>{false, false}));
        QCOMPARE(samplesOf(*w), (QList<double>{40, 40, 9999}));
        QVERIFY(boxes.isEmpty());
        QCOMPARE(w->status(), "Picture acquired!");
    }

    // Export: the dialog as set up, the whole picture area as drawn, "Picture exported!",
    // and isSaved untouched (an export is no save).
    void exportPicture()
    {
        afterScan();
        w->picture().setPixel(280, 200, 0);
        w->picture().setPixel(281, 0, 0); // outside the area: not drawn
        const WindowState before = stateOf(*w);
        bool hourglassInDialog = true;
        choose(at("picture.bmp"), &hourglassInDialog);

        exportButton(*w)->click();

        const FileDialogRecord &r = dialogs->fileRecords.first();
        QCOMPARE(r.kind, FileDialogRecord::Kind::Save);
        QCOMPARE(r.owner, w.get());
        QCOMPARE(r.title, "Export to Bitmap Picture");
        QCOMPARE(r.filter, QString("Bitmap Pictures (*.BMP)") + QChar(0) + "*.BMP" + QChar(0));
        QVERIFY(r.defExt.startsWith(QString(".bmp") + QChar(0)));
        QCOMPARE(r.flags, ofn::HideReadOnly | ofn::PathMustExist | ofn::OverwritePrompt);
        QVERIFY(!hourglassInDialog);

        QVERIFY(readAll(at("picture.bmp")).startsWith("BM"));
        QImage file(at("picture.bmp"), "BMP");
        QCOMPARE(file.size(), QSize(281, 201));
        QCOMPARE(file.convertToFormat(QImage::Format_RGB32), before.picture.convertToFormat(QImage::Format_RGB32));
        QCOMPARE(w->status(), "Picture exported!");
        WindowState expected = before;
        expected.status = "Picture exported!";
        QCOMPARE(stateOf(*w), expected);
        QVERIFY(!w->document().isSaved());
        QVERIFY(boxes.isEmpty());
        QVERIFY(!hourglassShown(*w));

        // A bitmap whatever the name says, replacing what was there.
        writeFile(at("picture.png"), "old");
        choose(at("picture.png"));
        exportButton(*w)->click();
        QVERIFY(readAll(at("picture.png")).startsWith("BM"));
    }

    void exportFresh()
    {
        choose(at("blank.bmp"));
        exportButton(*w)->click();
        QImage file(at("blank.bmp"), "BMP");
        QImage white(281, 201, QImage::Format_RGB32);
        white.fill(Qt::white);
        QCOMPARE(file.convertToFormat(QImage::Format_RGB32), white);
    }

    void exportFails_data() { faults_data(); }
    void exportFails()
    {
        QFETCH(Fault, fault);
        if (fault == Fault::ReadOnlyFolder && geteuid() == 0)
            return runAsUnprivilegedUser("exportFails", "read-only folder");
        afterScan();
        std::unique_ptr<FileSizeLimit> diskFull;
        const QString path = failingPath(fault, "picture.bmp", diskFull);
        const bool oldFile = QFileInfo(path).isFile();
        const WindowState before = stateOf(*w);
        choose(path);

        exportButton(*w)->click();
        diskFull.reset();

        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].title, QStringLiteral("Trellum"));
        QVERIFY2(boxes[0].text.contains(QDir::toNativeSeparators(path)), qPrintable(boxes[0].text));
        QCOMPARE(stateOf(*w), before);
        if (oldFile)
            QCOMPARE(readAll(path), QByteArray("old content"));
        else
            QVERIFY(!QFileInfo::exists(path));
        QVERIFY(!hourglassShown(*w));
    }

    // Through Qt's own dialogs, as the program runs: a typed name gets the default extension,
    // and replacing an existing file is asked first.
    void throughTheRealDialogs()
    {
        afterScan();
        w->dialog().setBackend(nullptr);
        dialogs = nullptr;
        QString title;
        whenModal<QFileDialog>([&](QFileDialog *d) {
            title = d->windowTitle();
            d->setDirectory(tmp->path());
            d->findChild<QLineEdit *>("fileNameEdit")->setText("typed");
            confirm(d);
        });
        saveButton(*w)->click();
        QCOMPARE(title, "Save Trellum Picture");
        QCOMPARE(readAll(at("typed.tlp")), ExampleFile);
        QCOMPARE(w->status(), "Picture saved!");

        writeFile(at("old.bmp"), "old");
        QString question;
        whenModal<QFileDialog>([&](QFileDialog *d) {
            title = d->windowTitle();
            d->setDirectory(tmp->path());
            whenModal<QMessageBox>([&](QMessageBox *m) {
                question = m->text();
                m->button(QMessageBox::Yes)->click();
            });
            d->findChild<QLineEdit *>("fileNameEdit")->setText("old.bmp");
            confirm(d);
        });
        exportButton(*w)->click();
        QCOMPARE(title, "Export to Bitmap Picture");
        QVERIFY2(question.contains("old.bmp"), qPrintable(question));
        QVERIFY(readAll(at("old.bmp")).startsWith("BM"));
        QCOMPARE(w->status(), "Picture exported!");
    }

    // An export clicked while a scan runs holds the rows drawn so far, the rest white.
    void exportDuringScan()
    {
        link->batches = {{4040, 4040, 9999, 5050, 5050, 9999}, {6060, 6060, 9999}};
        QImage drawnAtExport;
        int goOnWrites = 0;
        link->before = [&](const QString &call) {
            // The second go-on write comes after the first batch was drawn; Stop in the wait
            // that follows lets one more batch in.
            if (call == "WriteVariable 5 2 0" && ++goOnWrites == 2) {
                drawnAtExport = w->picture().image();
                choose(at("during.bmp"));
                exportButton(*w)->click();
            } else if (call == "ReadValue 0 5" && goOnWrites == 2 && stopButton(*w)->isVisible()) {
                stopButton(*w)->click();
            }
        };

        startButton(*w)->click();

        QCOMPARE(samplesOf(*w), (QList<double>{40, 40, 40, 40, 9999, 50, 50, 50, 50, 9999, 60, 60, 60, 60, 9999}));
        QImage file(at("during.bmp"), "BMP");
        QVERIFY(!file.isNull());
        QCOMPARE(file.convertToFormat(QImage::Format_RGB32), drawnAtExport.convertToFormat(QImage::Format_RGB32));
        QCOMPARE(qRed(file.pixel(0, 0)), grayOf(40));
        QCOMPARE(qRed(file.pixel(3, 1)), grayOf(50));
        QCOMPARE(file.pixel(0, 2), qRgb(255, 255, 255)); // the row drawn after the export
        QCOMPARE(qRed(w->picture().image().pixel(0, 2)), grayOf(60));
        QVERIFY(!w->document().isSaved());
        QCOMPARE(w->status(), "Picture acquired!");
    }
};

QTEST_MAIN(TestWindowFiles)
#include "test_window_files.moc"
