#pragma once
// What the command line asks for. It is parsed before any window system is touched, so
// that --help and --version work without a display and a mistyped option says so instead
// of opening a window.
//
// A new way of running (one that ends without a window, say) is a new Action with its own
// fields, its options in CommandLine.cpp (Options and setUpParser()), the request it makes
// read in parseCommandLine(), and its branch in main().

#include <QString>
#include <QStringList>

struct CommandLine {
    enum class Action {
        OpenWindow,   // the window, with scanFile loaded at start if one is given
        PrintAndExit, // print `output` to standard output, exit with exitCode (0)
        BadUsage,     // print `output` to standard error, exit with exitCode (2)
        ExportPicture, // write the whole-scan picture of scanFile to pictureFile, no window
        DownloadProgram,  // put downloadFile (empty: the installed scanning program) on the RCX at port
        DownloadFirmware, // put the firmware downloadFile on the RCX at port
    };
    Action action = Action::OpenWindow;
    int exitCode = 0;
    QString output;
    QString scanFile; // OpenWindow: the file given, as given; empty for none
    QString pictureFile; // ExportPicture: where the picture goes; its extension gives the format
    // ExportPicture: the display options given (--adjust, --cut, --ignore); all off otherwise.
    bool adjust = false, cut = false, ignore = false;
    // DownloadProgram, DownloadFirmware: the file and the port as given (COM1..COM4, through
    // the stored device choice, or a device path).
    QString downloadFile;
    QString port;
};

// `arguments` as main() received them, program name first. Options of Qt's own (-platform,
// -style and the like) are accepted and left for QApplication.
CommandLine parseCommandLine(const QStringList &arguments);

// The program's version, as the build gives it ("0.1").
QString trellumVersion();
