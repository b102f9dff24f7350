#include "CommandLine.h"
#include "HeadlessDownload.h"
#include "TerminationSignals.h"
#include "MainWindow.h"
#include "files/ScanFiles.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>

namespace {

QStringList argumentList(int argc, char *argv[])
{
    QStringList list;
    for (int i = 0; i < argc; ++i) {
        list << QString::fromLocal8Bit(argv[i]);
    }
    return list;
}

} // namespace

int main(int argc, char *argv[])
{
    // Parsed before QApplication, which would need a display: --help and --version do not.
    const CommandLine line = parseCommandLine(argumentList(argc, argv));
    switch (line.action) {
    case CommandLine::Action::PrintAndExit:
        std::fputs(line.output.toLocal8Bit().constData(), stdout);
        return line.exitCode;
    case CommandLine::Action::BadUsage:
        std::fputs(line.output.toLocal8Bit().constData(), stderr);
        return line.exitCode;
    case CommandLine::Action::ExportPicture: {
        // No QApplication: the picture is made and written without any window system.
        QCoreApplication app(argc, argv);
        const scanfiles::FileOutcome outcome = scanfiles::exportWholeScan(
            line.scanFile, line.pictureFile, replay::Options{line.adjust, line.cut, line.ignore});
        if (outcome.ok)
            return 0;
        std::fputs((outcome.message + QLatin1Char('\n')).toLocal8Bit().constData(), stderr);
        return line.exitCode;
    }
    case CommandLine::Action::DownloadProgram:
    case CommandLine::Action::DownloadFirmware: {
        // No window system: a script or a machine without a display gets the RCX ready.
        QCoreApplication app(argc, argv);
        QCoreApplication::setOrganizationName(QStringLiteral("Trellum"));
        QCoreApplication::setApplicationName(QStringLiteral("Trellum"));
        return runHeadlessDownload(line);
    }
    case CommandLine::Action::OpenWindow:
        break;
    }

    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Trellum"));
    QCoreApplication::setApplicationName(QStringLiteral("Trellum"));
    QCoreApplication::setApplicationVersion(trellumVersion());
    QGuiApplication::setDesktopFileName(QStringLiteral(TRELLUM_APP_ID));

    MainWindow window;
    window.startUp();
    closeOnTerminationSignals(&window);
    window.show(); // centres itself on its first showing
    if (!line.scanFile.isEmpty()) {
        // Once the window is up, so that a message about the file stands over it.
        QTimer::singleShot(0, &window, [&window, path = line.scanFile] { window.openScanFile(path); });
    }
    // After the file, if any: a recovered scan replaces what stands in the window, and a
    // loaded file is safe on disk.
    QTimer::singleShot(0, &window, &MainWindow::offerRecovery);
    return app.exec();
}
