// Getting the RCX ready from the window: "Put Scanning Program on RCX" and "Put Firmware on
// RCX…" in the port list's context menu (and offered by Test when the RCX lacks either), a
// progress dialog with Cancel while the download runs, its outcome as a message.
#include "MainWindow.h"

#include "MessageBox.h"
#include "RcxPreparation.h"
#include "SettingsStore.h"
#include "dialogs/CommonDialog.h"
#include "link/SerialLink.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QLabel>
#include <QProgressDialog>
#include <QPushButton>

namespace {

// Written back as the dialog's 1-based slot number after each accepted choice, and read to
// preselect the slot the next time the dialog opens.
const QString ProgramSlotKey = QStringLiteral("ProgramSlot"); // 1..5, section "Settings"
// Names and types pair up by position: each display name belongs to the pattern at the same place,
// so both lists must keep the same order and length.
const StringArray ProgramNames{1, {QStringLiteral("RCX Programs (*.rcx)"), QStringLiteral("All Files (*)")}};
const StringArray ProgramTypes{1, {QStringLiteral("*.rcx"), QStringLiteral("*")}};
// One entry can carry several patterns separated by semicolons, so the three firmware extensions
// appear as a single filter choice.
const StringArray FirmwareNames{1, {QStringLiteral("RCX Firmware (*.lgo *.srec *.s19)"), QStringLiteral("All Files (*)")}};
const StringArray FirmwareTypes{1, {QStringLiteral("*.lgo;*.srec;*.s19"), QStringLiteral("*")}};

} // namespace

// Which program goes into which slot: the installed scanning program unless the user picks
// another image.
class ProgramChoiceDialog : public QDialog {
public:
    // The image may be empty when no scanning program is installed. The slot is 1-based. pickOther
    // runs on each Other click, and an empty result keeps the current image.
    ProgramChoiceDialog(const QString &image, int slot, std::function<QString()> pickOther, QWidget *parent)
        : QDialog(parent), m_image(image)
    {
        setObjectName(QStringLiteral("programChoice"));
        setWindowTitle(QStringLiteral("Put Scanning Program on RCX"));
        auto *form = new QFormLayout(this);
        m_slot = new QComboBox(this);
        m_slot->setObjectName(QStringLiteral("programSlot"));
        for (int i = 1; i <= Downloader::ProgramSlots; ++i)
            m_slot->addItem(QString::number(i));
        // The 1-based slot maps to a 0-based combo index: slot 3 selects index 2.
        m_slot->setCurrentIndex(slot - 1);
        form->addRow(QStringLiteral("Program &slot:"), m_slot);
        m_path = new QLabel(this);
        m_path->setObjectName(QStringLiteral("programImage"));
        m_path->setWordWrap(true);
        auto *other = new QPushButton(QStringLiteral("&Other Program…"), this);
        // A pick that returns an empty string, as a cancelled file dialog does, leaves the
        // previous image and label untouched.
        connect(other, &QPushButton::clicked, this, [this, pickOther] {
            const QString picked = pickOther();
            if (!picked.isEmpty()) {
                m_image = picked;
                updatePath();
            }
        });
        form->addRow(QStringLiteral("Program:"), m_path);
        form->addRow(QString(), other);
        auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
        // m_ok must be assigned before updatePath first runs, since updatePath enables or disables
        // it.
        m_ok = buttons->button(QDialogButtonBox::Ok);
        m_ok->setText(QStringLiteral("Put on RCX"));
        connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
        form->addRow(buttons);
        // Shows the starting image and disables Put on RCX when there is none, so the dialog
        // cannot be accepted without a program.
        updatePath();
    }
    QString image() const { return m_image; }
    // Converts the combo's 0-based index back to the slot number the user sees.
    int slot() const { return m_slot->currentIndex() + 1; }
    void setImage(const QString &path)
    {
        m_image = path;
        updatePath();
    }

private:
    void updatePath()
    {
        // The label and the OK button change together, so an empty image always leaves OK
        // disabled.
        m_path->setText(m_image.isEmpty() ? QStringLiteral("No scanning program is installed: choose one.")
                                          : QDir::toNativeSeparators(m_image));
        m_ok->setEnabled(!m_image.isEmpty());
    }
    QString m_image;
    QComboBox *m_slot;
    QLabel *m_path;
    QPushButton *m_ok = nullptr;
};

// Returns false after showing one message saying why. A running download is checked first, then a
// locked port list, then the link's type.
bool MainWindow::downloadAllowed()
{
    // The port list is locked while a scan prepares or runs, and while a download runs.
    if (m_downloading || !portList->isEnabled()) {
        showMessage(m_downloading ? QStringLiteral("A download to the RCX is already running.")
                                  : QStringLiteral("A scan is running: stop it before putting anything on the RCX."));
        return false;
    }
    // Only a SerialLink can take a download. runDownload depends on this check for its
    // static_cast.
    if (!dynamic_cast<SerialLink *>(&link())) {
        showMessage(QStringLiteral("This link cannot put anything on the RCX."));
        return false;
    }
    return true;
}

// Returns an empty string when the user cancels. Otherwise it returns a path to a file that
// exists, with the first filter preselected.
QString MainWindow::pickFile(const StringArray &names, const StringArray &types, const QString &title)
{
    CommonDialog &dialog = this->dialog();
    dialog.setOSPFileMustExist(true);
    dialog.setOSPPathMustExist(true);
    if (!dialog.ShowOpen(this, QString(), QString(), names, types, 1, QString(), title, false))
        return {};
    return dialog.OSRPathFile();
}

void MainWindow::putScanningProgram()
{
    if (!downloadAllowed())
        return;
    ProgramChoiceDialog choice(
        preparation::installedScanProgram(), SettingsStore().readChoice(ProgramSlotKey, 1, 1, Downloader::ProgramSlots),
        [this] { return pickFile(ProgramNames, ProgramTypes, QStringLiteral("Choose an RCX Program")); }, this);
    if (choice.exec() != QDialog::Accepted)
        return;
    // The slot is stored as soon as the dialog is accepted, even if reading the image then fails.
    SettingsStore().writeChoice(ProgramSlotKey, std::int16_t(choice.slot()));
    QString error;
    // The file is read and checked before any control is locked or the port is opened, so a bad
    // file only costs a message.
    const std::optional<rcx::ProgramImage> image = preparation::readProgram(choice.image(), &error);
    if (!image) {
        showMessage(error);
        return;
    }
    // The download takes a 0-based slot: slot 1 in the dialog becomes 0.
    const int slot = choice.slot() - 1;
    // The lambda holds image and slot by reference. runDownload calls it before returning, while
    // both are still in scope.
    runDownload(QStringLiteral("Putting the scanning program on the RCX"),
                [&](SerialLink &l, const Downloader::ProgressFn &p, const std::function<void(Downloader *)> &t) {
                    return preparation::putProgram(l, *image, slot, p, t);
                });
}

void MainWindow::putFirmware()
{
    if (!downloadAllowed())
        return;
    const QString path = pickFile(FirmwareNames, FirmwareTypes, QStringLiteral("Choose the RCX's Firmware File"));
    if (path.isEmpty())
        return;
    QString error;
    const std::optional<rcx::FirmwareImage> image = preparation::readFirmware(path, &error);
    if (!image) {
        showMessage(error);
        return;
    }
    // Each pass is a full download with the same image. tellOutcome is false so the outcome is
    // reported here. If the firmware is not gone, one OK box ends the loop. Otherwise Start Again
    // (index 0) repeats the download, and OK, Escape or closing the box ends it.
    for (;;) {
        const preparation::Outcome outcome =
            runDownload(QStringLiteral("Putting firmware on the RCX"),
                        [&](SerialLink &l, const Downloader::ProgressFn &p, const std::function<void(Downloader *)> &t) {
                            return preparation::putFirmware(l, *image, p, t);
                        },
                        false);
        if (!outcome.firmwareGone) {
            showMessageBox({this, outcome.message, {}, outcome.details, MsgButtons::Ok});
            return;
        }
        const QStringList answers{QStringLiteral("Start Again"), QStringLiteral("OK")};
        // askChoice has no separate details field, so the details follow the message after a blank
        // line. Escape index 1 makes closing the box count as OK.
        if (askChoice(this, outcome.message + (outcome.details.isEmpty() ? QString() : QStringLiteral("\n\n") + outcome.details),
                      QStringLiteral("Trellum"), answers, 1) != 0)
            return;
    }
}

// Locks the controls, shows a progress dialog and calls run synchronously. It then restores the
// controls and status and returns the outcome, showing it first when tellOutcome is set.
preparation::Outcome MainWindow::runDownload(
    const QString &title,
    const std::function<preparation::Outcome(SerialLink &, const Downloader::ProgressFn &,
                                             const std::function<void(Downloader *)> &)> &run,
    bool tellOutcome)
{
    // Relies on downloadAllowed having confirmed the link is a SerialLink.
    auto &serial = static_cast<SerialLink &>(link());
    // Neither a scan nor another download nor a port change while this one holds the link.
    m_downloading = true;
    // Each control gets back its own state afterwards: a Start button that was already disabled
    // stays disabled.
    const bool startWas = startButton->isEnabled(), testWas = testButton->isEnabled(), portWas = portList->isEnabled(),
               loadWas = loadButton->isEnabled();
    startButton->setEnabled(false);
    testButton->setEnabled(false);
    portList->setEnabled(false);
    loadButton->setEnabled(false);
    // Saved because onProgress overwrites the status line with each step's text.
    const QString savedStatus = status();

    QProgressDialog progress(this);
    progress.setObjectName(QStringLiteral("downloadProgress"));
    progress.setWindowTitle(title);
    progress.setWindowModality(Qt::WindowModal);
    // With auto-close and auto-reset off, reaching the maximum between steps neither hides nor
    // resets the dialog; it is hidden only after run returns.
    progress.setAutoClose(false);
    progress.setAutoReset(false);
    progress.setMinimumDuration(0);
    progress.setMinimumWidth(420);
    progress.setLabelText(QStringLiteral("Opening the COM port..."));
    progress.show();
    // Stays null until run hands its Downloader to the third callback; a Cancel before that has no
    // effect.
    Downloader *running = nullptr;
    connect(&progress, &QProgressDialog::canceled, this, [&running] {
        if (running)
            running->cancel();
    });
    const auto onProgress = [&](const Downloader::Progress &p) {
        // The maximum is at least 1, and sent is clamped to total. With total 0 and sent 0, the
        // bar shows 0 of 1 instead of an empty range.
        progress.setMaximum(int(std::max<qint64>(1, p.total)));
        progress.setValue(int(std::min(p.sent, p.total)));
        progress.setLabelText(QStringLiteral("%1\n%2 of %3 bytes sent, %4")
                                  .arg(p.step)
                                  .arg(p.sent)
                                  .arg(p.total)
                                  .arg(preparation::timeLeftText(p.secondsLeft)));
        setStatus(p.step);
    };
    // The third argument lets run report its Downloader so that Cancel can reach it.
    const preparation::Outcome outcome = run(serial, onProgress, [&running](Downloader *d) { running = d; });
    progress.hide();

    startButton->setEnabled(startWas);
    testButton->setEnabled(testWas);
    portList->setEnabled(portWas);
    loadButton->setEnabled(loadWas);
    setStatus(savedStatus);
    // Cleared only after every control is restored, so downloadAllowed keeps refusing until then.
    m_downloading = false;
    if (tellOutcome)
        showMessageBox({this, outcome.message, {}, outcome.details, MsgButtons::Ok});
    return outcome;
}
