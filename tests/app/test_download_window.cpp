// Getting a new RCX ready from the window, against the rig with only its ROM: Test tells what
// the RCX lacks and offers to put it on; the firmware and then a program go on through the
// port list's menu; the window stays locked against a second download and a scan meanwhile.

#include "dialogs/ScriptedDialogBackend.h"
#include "support/MessageBoxes.h"
#include "support/DownloadFiles.h"
#include "support/RigWindow.h"
#include "support/WindowControls.h"
#include "dialogs/ModalAnswer.h"
#include "app/SettingsStore.h"

#include <QAction>
#include <QComboBox>
#include <QFile>
#include <QProgressDialog>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>


class TestDownloadWindow : public QObject, public AnsweredMessageBoxes {
    Q_OBJECT
    QTemporaryDir dir;
    std::unique_ptr<rig::Rig> scanner;
    std::unique_ptr<MainWindow> w;
    ScriptedDialogBackend *dialogs = nullptr;

    QString write(const QString &name, const QByteArray &bytes)
    {
        QFile f(dir.filePath(name));
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return f.fileName();
    }
    QString lastBox() const { return boxes.isEmpty() ? QString() : boxes.last().text; }
    // The rig on COM1: a new RCX (only its ROM), or one that runs the scanning program.
    bool startScanner(bool firmware, int firmwareVersion = 0)
    {
        if (scanner)
            scanner->stop();
        rig::Options o = smallRigScan();
        o.firmware = firmware;
        o.firmwareVersion = firmwareVersion;
        std::string error;
        scanner = startRigOnCom1(o, dir.path(), &error);
        if (!scanner)
            qWarning("the rig does not start: %s", error.c_str());
        return bool(scanner);
    }

private slots:
    void init()
    {
        QVERIFY(dir.isValid());
        answerMessageBoxes();
        QVERIFY(startScanner(false)); // a new RCX
        w = makeRigWindow();
        auto backend = std::make_unique<ScriptedDialogBackend>();
        dialogs = backend.get();
        w->dialog().setBackend(std::move(backend));
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    }
    void cleanup()
    {
        w.reset();
        if (scanner)
            scanner->stop();
        scanner.reset();
        boxWatcher.reset();
    }

    void newRcxIsMadeReadyFromTheWindow()
    {
        // Test: no firmware, with the download offered as a button.
        choice = QStringLiteral("OK");
        testButton(*w)->click();
        QVERIFY2(lastBox().startsWith(QStringLiteral("The RCX has no firmware.")), qPrintable(lastBox()));
        QCOMPARE(answers.last(), (QStringList{QStringLiteral("Put Firmware on RCX…"), QStringLiteral("OK")}));

        // A file that is not firmware is refused before anything is sent.
        dialogs->answerFile(ScriptedDialogBackend::chosen(write("notes.lgo", "firmware notes\n")));
        w->findChild<QAction *>("putFirmware")->trigger();
        QVERIFY2(lastBox().contains(QStringLiteral("line 1: not an S-record")), qPrintable(lastBox()));

        // Test's button puts the firmware on; a second download and Start are refused meanwhile.
        dialogs->answerFile(ScriptedDialogBackend::chosen(write("firm.lgo", firmwareFile(4000))));
        choice = QStringLiteral("Put Firmware on RCX…");
        bool sawLocked = false;
        QTimer poll;
        connect(&poll, &QTimer::timeout, this, [&] {
            auto *progress = w->findChild<QProgressDialog *>("downloadProgress");
            if (!sawLocked && progress && progress->isVisible()) {
                sawLocked = !startButton(*w)->isEnabled() && !testButton(*w)->isEnabled();
                choice.clear();
                w->findChild<QAction *>("putFirmware")->trigger();
            }
        });
        poll.start(5);
        testButton(*w)->click();
        poll.stop();
        QVERIFY(sawLocked);
        QVERIFY(std::any_of(boxes.begin(), boxes.end(), [](const MsgBoxRequest &b) {
            return b.text == QStringLiteral("A download to the RCX is already running.");
        }));
        QVERIFY2(lastBox().startsWith(QStringLiteral("The firmware is on the RCX")), qPrintable(lastBox()));
        QVERIFY(startButton(*w)->isEnabled());
        QVERIFY(testButton(*w)->isEnabled());

        // Test again: firmware, but no scanning program running.
        choice = QStringLiteral("OK");
        testButton(*w)->click();
        QVERIFY2(lastBox().contains(QStringLiteral("scanning program is not running")), qPrintable(lastBox()));

        // The program from the menu, another image, into slot 3, which is remembered.
        const QString image = write("waits.rcx", waitingProgram());
        dialogs->answerFile(ScriptedDialogBackend::chosen(image));
        whenModal<QDialog>([](QDialog *d) {
            QCOMPARE(d->objectName(), QStringLiteral("programChoice"));
            for (QPushButton *b : d->findChildren<QPushButton *>())
                if (b->text().contains(QStringLiteral("Other")))
                    b->click();
            d->findChild<QComboBox *>("programSlot")->setCurrentIndex(2);
            d->accept();
        });
        w->findChild<QAction *>("putProgram")->trigger();
        QVERIFY2(lastBox().contains(QStringLiteral("program slot 3 and running")), qPrintable(lastBox()));
        QCOMPARE(SettingsStore().readChoice(QStringLiteral("ProgramSlot"), 1, 1, 5), std::int16_t(3));

        testButton(*w)->click();
        QCOMPARE(lastBox(), QStringLiteral("COM port test successfully completed!"));
        QCOMPARE(scanner->variable(5), std::int16_t(1));
    }

    // The first RCX's firmware runs the scanning program no more than none: Test says so and
    // offers Put Firmware, and Start says so and ends before it writes anything.
    void oldFirmwareIsTold()
    {
        QVERIFY(startScanner(true, 309));
        choice = QStringLiteral("OK");
        testButton(*w)->click();
        const QString told = QStringLiteral("The RCX's firmware is version 3.09, too old for the scanning program");
        QVERIFY2(lastBox().startsWith(told), qPrintable(lastBox()));
        QCOMPARE(answers.last(), (QStringList{QStringLiteral("Put Firmware on RCX…"), QStringLiteral("OK")}));

        const qsizetype before = boxes.size();
        startButton(*w)->click();
        QTRY_VERIFY(startButton(*w)->isEnabled() && boxes.size() > before);
        QVERIFY2(lastBox().startsWith(told), qPrintable(lastBox()));
        QCOMPARE(scanner->variable(5), std::int16_t(1)); // the program still waits for a first 0
        QVERIFY(w->document().samples().empty());
    }

    // Cancel once the old program is deleted: the message says the slot is empty, and Test no
    // longer finds a scanning program waiting (a scan would wait for ever on an empty slot).
    void cancelledProgramDownloadLeavesNoProgramWaiting()
    {
        QVERIFY(startScanner(true)); // the scanning program runs and waits for the PC
        choice = QStringLiteral("OK");
        testButton(*w)->click();
        QCOMPARE(lastBox(), QStringLiteral("COM port test successfully completed!"));

        bool cancelled = false;
        QTimer poll;
        connect(&poll, &QTimer::timeout, this, [&] {
            auto *progress = w->findChild<QProgressDialog *>("downloadProgress");
            if (cancelled || !progress || !progress->isVisible() || progress->value() <= 0)
                return;
            cancelled = true;
            scanner->blackoutFor(60000); // the RCX hears no more: Cancel comes during a request
            for (QPushButton *b : progress->findChildren<QPushButton *>())
                b->click();
        });
        poll.start(1);
        whenModal<QDialog>([](QDialog *d) {
            d->findChild<QComboBox *>("programSlot")->setCurrentIndex(0);
            d->accept();
        });
        w->findChild<QAction *>("putProgram")->trigger();
        poll.stop();
        scanner->blackoutFor(0);
        QVERIFY2(cancelled, qPrintable(lastBox()));
        QVERIFY2(lastBox().startsWith(QStringLiteral("The program download was cancelled.")), qPrintable(lastBox()));
        QVERIFY2(lastBox().contains(QStringLiteral("Program slot 1 is now empty")), qPrintable(lastBox()));
        QVERIFY(!scanner->programLoaded());
        QVERIFY(!scanner->programRunning());
        QCOMPARE(scanner->variable(5), std::int16_t(0));

        testButton(*w)->click();
        QVERIFY2(lastBox().contains(QStringLiteral("scanning program is not running")), qPrintable(lastBox()));
        QVERIFY(testButton(*w)->isEnabled());
        QVERIFY(startButton(*w)->isEnabled());
    }

    // The whole way for a new RCX from the window: the firmware, the scanning program installed
    // with Trellum, then Start: the picture is the page under the rig.
    void newRcxScansAfterFirmwareAndProgram()
    {
        dialogs->answerFile(ScriptedDialogBackend::chosen(write("firm.lgo", firmwareFile(3000))));
        w->findChild<QAction *>("putFirmware")->trigger();
        QVERIFY2(lastBox().startsWith(QStringLiteral("The firmware is on the RCX")), qPrintable(lastBox()));
        whenModal<QDialog>([](QDialog *d) { d->accept(); }); // the installed program, the slot as it stands
        w->findChild<QAction *>("putProgram")->trigger();
        QVERIFY2(lastBox().contains(QStringLiteral("and running")), qPrintable(lastBox()));
        QVERIFY(scanner->programRunning());

        const std::vector<double> page = scanner->expectedSamples();
        QTimer stopper;
        connect(&stopper, &QTimer::timeout, this, [&] {
            if (w->document().samples().size() >= page.size()) {
                stopper.stop();
                stopButton(*w)->click();
            }
        });
        stopper.start(2);
        startButton(*w)->click();
        QVERIFY(startButton(*w)->isVisible()); // the run has ended
        const std::deque<double> &samples = w->document().samples();
        QVERIFY(samples.size() >= page.size());
        // The shipped program reads a page of its own length: past this one's last row it finds
        // the tape and records empty rows until Stop.
        QVERIFY(std::equal(page.begin(), page.end(), samples.begin()));
        QVERIFY(std::all_of(samples.begin() + std::ptrdiff_t(page.size()), samples.end(),
                            [](double s) { return s == 9999; }));
    }
};

QTEST_MAIN(TestDownloadWindow)
#include "test_download_window.moc"
