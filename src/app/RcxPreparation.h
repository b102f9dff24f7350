#pragma once
// Getting an RCX ready: the files a download starts from (the scanning program installed with
// Trellum, a program image or a firmware file the user names), read and checked whole, and
// a download run on a link from opening it to closing it. Shared by the window and the
// command line; neither shows anything here.

#include "link/Downloader.h"

#include <QString>
#include <optional>

class SerialLink;

namespace preparation {

// The compiled scanning program installed with Trellum (or, in a build tree, the one in the
// sources); empty when there is none.
QString installedScanProgram();

// The files, read and checked; `error` says what is wrong, naming the file.
std::optional<rcx::ProgramImage> readProgram(const QString &path, QString *error);
std::optional<rcx::FirmwareImage> readFirmware(const QString &path, QString *error);

struct Outcome {
    bool ok = false;
    bool cancelled = false;
    bool firmwareGone = false;    // the RCX was left without firmware
    bool slotEmptied = false;     // the program slot was left without a program
    bool programStopped = false;  // the RCX's program was stopped and not started again
    QString message;              // what happened, for the user
    QString details;              // the link's reason behind it
    std::optional<RcxVersions> versions; // after a firmware download
};

// Opens the link on its port, downloads, closes it. `downloader` is told the download's
// object while it runs (for Cancel) and nullptr after.
Outcome putProgram(SerialLink &link, const rcx::ProgramImage &image, int slot, const Downloader::ProgressFn &progress,
                   const std::function<void(Downloader *)> &downloader = {});
Outcome putFirmware(SerialLink &link, const rcx::FirmwareImage &image, const Downloader::ProgressFn &progress,
                    const std::function<void(Downloader *)> &downloader = {});

// "1.2 minutes", "40 s": how long a download still takes.
QString timeLeftText(double seconds);
QString versionsText(const RcxVersions &v);

} // namespace preparation
