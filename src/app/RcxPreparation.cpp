/*
 * Reads the scanning program and firmware files and sends them to the RCX over a SerialLink,
 * turning each result into an Outcome whose message is ready to show. putProgram and putFirmware
 * take already parsed images, so a file is read, size-checked and parsed before anything is sent.
 * Both share the download template, which opens the link, lends the Downloader to the caller for
 * the transfer, maps a DownloadError onto the Outcome's flags and closes the link; the callers
 * then word the message from those flags.
 */
#include "RcxPreparation.h"

#include "link/SerialLink.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace preparation {

namespace {

const QString ScanProgramName = QStringLiteral("scan.rcx");

// Reads one byte beyond the limit so an oversized file is caught without reading all of it: with a
// limit of 100, a 101-byte read means too large, while a file of exactly 100 bytes passes. An
// empty file passes here and is left to the parser.
std::optional<QByteArray> readAtMost(const QString &path, qint64 limit, const QString &what, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("Cannot read %1: %2.").arg(QDir::toNativeSeparators(path), file.errorString());
        return std::nullopt;
    }
    QByteArray bytes = file.read(limit + 1);
    if (bytes.size() > limit) {
        *error = QStringLiteral("%1 is not %2: it is larger than any.").arg(QDir::toNativeSeparators(path), what);
        return std::nullopt;
    }
    return bytes;
}

QString failureText(const DownloadError &e)
{
    return e.message();
}

template <typename Run>
Outcome download(SerialLink &link, const Downloader::ProgressFn &progress,
                 const std::function<void(Downloader *)> &tell, Run run)
{
    Outcome outcome;
    // If the link cannot be opened, no downloader is made and tell is not called; the outcome
    // carries only the open failure.
    if (!link.OpenLink()) {
        outcome.message = QStringLiteral("Cannot open the COM port: %1.").arg(link.lastFailure());
        return outcome;
    }
    Downloader downloader(link, progress);
    // tell gets the downloader while it exists and gets nullptr again before the downloader is
    // destroyed.
    if (tell)
        tell(&downloader);
    try {
        run(downloader, outcome);
        // ok is set only when run returned without throwing.
        outcome.ok = true;
    } catch (const DownloadError &e) {
        outcome.cancelled = e.kind() == DownloadError::Kind::Cancelled;
        outcome.firmwareGone = e.firmwareGone();
        outcome.slotEmptied = e.slotEmptied();
        outcome.programStopped = e.programStopped();
        outcome.message = failureText(e);
        // The link's own failure is added as details only for link errors, and only when it
        // differs from the message already given.
        if (e.kind() == DownloadError::Kind::Link && link.lastFailure() != e.message())
            outcome.details = link.lastFailure();
    }
    if (tell)
        tell(nullptr);
    link.CloseLink();
    return outcome;
}

} // namespace

QString installedScanProgram()
{
    QStringList candidates;
    // Where the package installs it, as the data directories name it, then where this build
    // installs it, then the build's own sources.
    for (const QString &dir : QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation))
        candidates << QDir(dir).filePath(QStringLiteral("trellum/") + ScanProgramName);
#ifdef TRELLUM_DATA_DIR
    candidates << QDir(QStringLiteral(TRELLUM_DATA_DIR)).filePath(ScanProgramName);
#endif
#ifdef TRELLUM_SOURCE_DIR
    candidates << QDir(QStringLiteral(TRELLUM_SOURCE_DIR)).filePath(QStringLiteral("rcx/") + ScanProgramName);
#endif
    // The first candidate that is a regular file wins; an empty string means none was found.
    for (const QString &path : candidates) {
        if (QFileInfo(path).isFile())
            return path;
    }
    return {};
}

std::optional<rcx::ProgramImage> readProgram(const QString &path, QString *error)
{
    const std::optional<QByteArray> bytes =
        readAtMost(path, qint64(rcx::MaxProgramFileBytes), QStringLiteral("an RCX program"), error);
    if (!bytes)
        return std::nullopt;
    // The bytes are viewed as unsigned bytes in place for the parser.
    const rcx::ProgramRead read = rcx::readProgramImage(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(bytes->constData()), std::size_t(bytes->size())));
    if (!read.ok) {
        *error = QStringLiteral("%1 is not a compiled RCX program: %2.")
                     .arg(QDir::toNativeSeparators(path), QString::fromStdString(read.error));
        return std::nullopt;
    }
    return read.image;
}

std::optional<rcx::FirmwareImage> readFirmware(const QString &path, QString *error)
{
    const std::optional<QByteArray> bytes =
        readAtMost(path, qint64(rcx::MaxFirmwareFileBytes), QStringLiteral("a firmware file"), error);
    if (!bytes)
        return std::nullopt;
    const rcx::FirmwareRead read = rcx::readSRecords(std::string_view(bytes->constData(), std::size_t(bytes->size())));
    if (!read.ok) {
        *error = QStringLiteral("%1 is not an RCX firmware file (Motorola S-records): %2.\n\nNothing was sent; the RCX "
                                "is as it was.")
                     .arg(QDir::toNativeSeparators(path), QString::fromStdString(read.error));
        return std::nullopt;
    }
    return read.image;
}

Outcome putProgram(SerialLink &link, const rcx::ProgramImage &image, int slot, const Downloader::ProgressFn &progress,
                   const std::function<void(Downloader *)> &downloader)
{
    Outcome outcome = download(link, progress, downloader, [&](Downloader &d, Outcome &) { d.downloadProgram(image, slot, true); });
    if (outcome.ok) {
        // slot counts from 0 while the message counts from 1: slot 0 is shown as program slot 1.
        outcome.message = QStringLiteral("The scanning program is on the RCX in program slot %1 and running.").arg(slot + 1);
        return outcome;
    }
    // A cancel gets its own sentence in place of the error text. When both flags are set, the
    // empty-slot advice is given and the stopped-program advice is not.
    const QString what = outcome.cancelled ? QStringLiteral("The program download was cancelled.")
                                           : QStringLiteral("The program was not put on the RCX. %1").arg(outcome.message);
    // Once its old program was deleted the slot holds nothing that runs, and once stopped the
    // RCX's program no longer answers a scan: say so, a scan could not start on it.
    if (outcome.slotEmptied)
        outcome.message = QStringLiteral("%1\n\nProgram slot %2 is now empty and the RCX runs no program: put the "
                                         "scanning program on the RCX again before a scan.")
                              .arg(what)
                              .arg(slot + 1);
    else if (outcome.programStopped)
        outcome.message = QStringLiteral("%1\n\nThe RCX's program was stopped: start it on the RCX (choose its program "
                                         "slot and press Run), or put the scanning program on the RCX again, before a "
                                         "scan.")
                              .arg(what);
    else
        outcome.message = what;
    return outcome;
}

Outcome putFirmware(SerialLink &link, const rcx::FirmwareImage &image, const Downloader::ProgressFn &progress,
                    const std::function<void(Downloader *)> &downloader)
{
    Outcome outcome = download(link, progress, downloader,
                               [&](Downloader &d, Outcome &o) { o.versions = d.downloadFirmware(image); });
    if (outcome.ok) {
        // The ROM and firmware versions are appended in brackets only when the downloader returned
        // them.
        outcome.message = QStringLiteral("The firmware is on the RCX%1. Now put the scanning program on it.")
                              .arg(outcome.versions ? QStringLiteral(" (%1)").arg(versionsText(*outcome.versions)) : QString());
        return outcome;
    }
    const QString what = outcome.cancelled ? QStringLiteral("The firmware download was cancelled.")
                                           : QStringLiteral("The firmware download broke off. %1").arg(outcome.message);
    // The closing advice depends only on firmwareGone: without it, the RCX is reported unchanged.
    outcome.message = outcome.firmwareGone
        ? QStringLiteral("%1\n\nThe RCX has no firmware now. Put the firmware on it again before anything else.").arg(what)
        : QStringLiteral("%1\n\nNothing was changed on the RCX.").arg(what);
    return outcome;
}

QString timeLeftText(double seconds)
{
    // A negative value means no estimate yet. Under 90 s the time is rounded to whole seconds
    // (42.6 gives "43 s left"); from 90 s up it is minutes with one decimal (150 gives "2.5 min
    // left").
    if (seconds < 0)
        return QStringLiteral("estimating the time left");
    if (seconds < 90)
        return QStringLiteral("%1 s left").arg(qRound(seconds));
    return QStringLiteral("%1 min left").arg(seconds / 60.0, 0, 'f', 1);
}

QString versionsText(const RcxVersions &v)
{
    // With ROM 1.2 and firmware 3.4 this reads "ROM 1.2, firmware 3.4".
    return QStringLiteral("ROM %1.%2, firmware %3.%4").arg(v.romMajor).arg(v.romMinor).arg(v.firmwareMajor).arg(v.firmwareMinor);
}

} // namespace preparation
