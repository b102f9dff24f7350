/*
 * Runs a program or firmware download without a window and returns the process exit status. The
 * port argument picks how the link finds its device. COM1 to COM4 go through PortMap's stored
 * device choice, and any other text is used as a device path. A shared progress callback writes to
 * standard error. The file is read and checked before the link is used, and any failure there ends
 * with the request's exitCode. At the end the outcome's message, and its details when the message
 * lacks them, go to standard error. The status is 0 only when outcome.ok.
 */
#include "HeadlessDownload.h"

#include "PortMap.h"
#include "RcxPreparation.h"
#include "SettingsStore.h"
#include "link/SerialLink.h"

#include <QRegularExpression>

#include <cstdio>
#include <unistd.h>

namespace {

// Flushes after each write, so progress shows at once even when standard error is buffered.
void err(const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
}

} // namespace

int runHeadlessDownload(const CommandLine &line)
{
    const bool firmware = line.action == CommandLine::Action::DownloadFirmware;
    // COM1..COM4 lead where the window's device choice says; anything else is a device path.
    const QRegularExpression comPort(QStringLiteral("^COM([1-4])$"), QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch com = comPort.match(line.port);
    PortLookup ports;
    int portNumber = 1;
    if (com.hasMatch()) {
        ports = PortMap::lookup();
        portNumber = com.captured(1).toInt();
    } else {
        // A device path serves for whatever port number the link asks for, so portNumber stays at
        // 1 here.
        ports = [path = line.port](int) { return PortTarget{path, std::nullopt}; };
    }
    SerialLink link(ports);
    link.setPortNumber(std::int16_t(portNumber));

    const bool terminal = isatty(fileno(stderr));
    QString lastStep;
    const auto progress = [&](const Downloader::Progress &p) {
        const QString text = QStringLiteral("%1 %2/%3 bytes, %4")
                                 .arg(p.step)
                                 .arg(p.sent)
                                 .arg(p.total)
                                 .arg(preparation::timeLeftText(p.secondsLeft));
        // On a terminal, "\r" and an erase-to-end-of-line escape rewrite one line in place.
        // Elsewhere a line is written when the step changes and when a step is complete, not for
        // every update.
        if (terminal)
            err(QStringLiteral("\r\033[K") + text);
        else if (p.step != lastStep || p.sent == p.total)
            err(text + QLatin1Char('\n'));
        lastStep = p.step;
    };

    QString error;
    preparation::Outcome outcome;
    if (firmware) {
        const std::optional<rcx::FirmwareImage> image = preparation::readFirmware(line.downloadFile, &error);
        if (!image) {
            err(error + QLatin1Char('\n'));
            return line.exitCode;
        }
        outcome = preparation::putFirmware(link, *image, progress);
    } else {
        const QString path = line.downloadFile.isEmpty() ? preparation::installedScanProgram() : line.downloadFile;
        if (path.isEmpty()) {
            err(QStringLiteral("No scanning program is installed; give a compiled program: "
                               "--download-program program.rcx\n"));
            return line.exitCode;
        }
        const std::optional<rcx::ProgramImage> image = preparation::readProgram(path, &error);
        if (!image) {
            err(error + QLatin1Char('\n'));
            return line.exitCode;
        }
        // The stored slot counts from 1, as the window shows it, and putProgram() takes it
        // counting from 0.
        const int slot = SettingsStore().readChoice(QStringLiteral("ProgramSlot"), 1, 1, Downloader::ProgramSlots);
        outcome = preparation::putProgram(link, *image, slot - 1, progress);
    }
    // Ends the progress line that was rewritten in place, so the outcome starts on a line of its
    // own.
    if (terminal)
        err(QStringLiteral("\n"));
    err(outcome.message + QLatin1Char('\n'));
    if (!outcome.details.isEmpty() && !outcome.message.contains(outcome.details))
        err(outcome.details + QLatin1Char('\n'));
    return outcome.ok ? 0 : line.exitCode;
}
