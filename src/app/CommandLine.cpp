/*
 * Turns the program's arguments into one CommandLine request before any application object exists.
 * parseCommandLine() builds the Options, registers them and Qt's own options on a
 * QCommandLineParser, and parses. It then settles the request in a fixed order: help, version, a
 * parse error, a download, a stray --port, an export, and finally the window. Each request helper
 * checks which options may go together and returns either a filled CommandLine or badUsage(). The
 * parser and the Options are created per call and passed down, so nothing outlives the call.
 */
#include "CommandLine.h"

#include <QCommandLineParser>
#include <QFileInfo>

namespace {

// The exit status for a mistake in the arguments. It stays distinct from the 1 that
// exportRequest() and downloadRequest() preset for a failed export or download.
constexpr int BadUsageExit = 2;

// QApplication takes these out of the arguments itself; they are listed so that the parser,
// which runs first, does not refuse them.
void acceptQtOptions(QCommandLineParser &parser)
{
    // Declared with a value name so that the parser takes the next word as the value. In
    // "-platform offscreen", "offscreen" is then not left over as a positional argument that would
    // be read as a scan file.
    const char *withValue[] = {"platform", "platformpluginpath", "platformtheme", "plugin",
                               "qwindowgeometry", "qwindowicon", "qwindowtitle", "style",
                               "stylesheet", "display", "geometry", "title", "name", "session"};
    for (const char *name : withValue) {
        QCommandLineOption option(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    // These take no value, so a word after them stays a positional argument.
    const char *flags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};
    for (const char *name : flags) {
        QCommandLineOption option(QString::fromLatin1(name));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
}

// The file name of the first argument, so "/usr/bin/trellum" gives "trellum"; a fixed name stands
// in only for an empty list.
QString programName(const QStringList &arguments)
{
    return arguments.isEmpty() ? QStringLiteral("trellum") : QFileInfo(arguments.first()).fileName();
}

// Every usage mistake ends here with exit status 2 and a two-line message. With program "trellum"
// and problem "unknown option" it reads "trellum: unknown option" followed by "Try 'trellum
// --help' for more information.".
CommandLine badUsage(const QString &program, const QString &problem)
{
    CommandLine line;
    line.action = CommandLine::Action::BadUsage;
    line.exitCode = BadUsageExit;
    line.output = QStringLiteral("%1: %2\nTry '%1 --help' for more information.\n").arg(program, problem);
    return line;
}

// The options of Trellum's own, in the order that the help lists them.
struct Options {
    QCommandLineOption help{QStringList{QStringLiteral("h"), QStringLiteral("help")},
                            QStringLiteral("Show this help and exit.")};
    QCommandLineOption version{QStringList{QStringLiteral("v"), QStringLiteral("version")},
                               QStringLiteral("Show the version and exit.")};
    // A flag without a value: the scan file and the picture file arrive as the two positional
    // arguments that exportRequest() requires.
    QCommandLineOption exportPicture{
        QStringLiteral("export"),
        QStringLiteral("Write the whole scan of scan-file as a picture to picture-file and exit, "
                       "without a window or a display. The picture file's extension gives the "
                       "format: .png, .tif, .tiff, .pgm or .bmp.")};
    QCommandLineOption adjust{QStringLiteral("adjust"),
                              QStringLiteral("With --export: \"Adjust for min/max\".")};
    QCommandLineOption cut{QStringLiteral("cut"), QStringLiteral("With --export: \"Cut sides to smallest\".")};
    QCommandLineOption ignore{QStringLiteral("ignore"), QStringLiteral("With --export: \"Ignore below 35\".")};
    // No value name, so the optional program image comes as a positional argument;
    // downloadRequest() allows at most one.
    QCommandLineOption downloadProgram{
        QStringLiteral("download-program"),
        QStringLiteral("Put the scanning program installed with Trellum (or the compiled program image.rcx "
                       "given after the option) on the RCX at --port, into the program slot last chosen, "
                       "and start it; no window or display. Exit status 0 only when the RCX confirmed it all.")};
    // Unlike --download-program, the file is this option's own value, so downloadRequest() allows
    // no positional argument with it.
    QCommandLineOption downloadFirmware{
        QStringLiteral("download-firmware"),
        QStringLiteral("Put the firmware in file (Motorola S-records) on the RCX at --port; no window or display."),
        QStringLiteral("file")};
    QCommandLineOption port{QStringLiteral("port"),
                            QStringLiteral("With --download-program or --download-firmware: COM1 to COM4 (the device "
                                           "chosen for it in the window) or a device path."),
                            QStringLiteral("port")};
};

// Both Trellum's options and Qt's are registered here; an option missing from the parser would
// make parse() fail and end as BadUsage.
void setUpParser(QCommandLineParser &parser, const Options &options)
{
    // Single-dash words are Qt's style (-platform offscreen); -h and -v still work.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(
        QStringLiteral("Acquires a gray-scale picture from a scanning rig run by an RCX, over an infrared\n"
                       "tower on a serial port or USB, and saves it as a Trellum picture (.tlp) or a BMP."));
    parser.addOption(options.help);
    parser.addOption(options.version);
    parser.addOptions({options.exportPicture, options.adjust, options.cut, options.ignore});
    parser.addOptions({options.downloadProgram, options.downloadFirmware, options.port});
    parser.addPositionalArgument(QStringLiteral("scan-file"),
                                 QStringLiteral("A Trellum picture to open at start, as Load Scan opens it."),
                                 QStringLiteral("[scan-file]"));
    parser.addPositionalArgument(QStringLiteral("picture-file"),
                                 QStringLiteral("With --export: the picture to write."),
                                 QStringLiteral("[picture-file]"));
    acceptQtOptions(parser);
}

CommandLine helpAndExit(const QCommandLineParser &parser, const QString &program)
{
    CommandLine line;
    line.action = CommandLine::Action::PrintAndExit;
    // The parser names the program only when an application object exists, which it
    // does not yet: the usage line names the program as it was started.
    const QString text = parser.helpText();
    // Everything from " [options]" on is kept and put after "Usage: " and the program's own name.
    line.output = QStringLiteral("Usage: ") + program + text.mid(text.indexOf(QStringLiteral(" [options]")));
    return line;
}

CommandLine versionAndExit()
{
    CommandLine line;
    line.action = CommandLine::Action::PrintAndExit;
    line.output = QStringLiteral("Trellum %1\n").arg(trellumVersion());
    return line;
}

// Exactly two positional arguments are required, scan file first and picture file second; one or
// three give BadUsage instead.
CommandLine exportRequest(const QCommandLineParser &parser, const Options &options, const QStringList &files,
                          const QString &program)
{
    if (files.size() != 2) {
        return badUsage(program, QStringLiteral("--export needs a scan file and a picture file, as in "
                                                "'%1 --export scan.tlp picture.png'").arg(program));
    }
    CommandLine line;
    line.action = CommandLine::Action::ExportPicture;
    line.exitCode = 1; // when the export fails
    line.scanFile = files[0];
    line.pictureFile = files[1];
    line.adjust = parser.isSet(options.adjust);
    line.cut = parser.isSet(options.cut);
    line.ignore = parser.isSet(options.ignore);
    return line;
}

// The checks run in order: both downloads given, an --export alongside, a missing or empty --port,
// then too many positional arguments. The first problem found is the one reported.
CommandLine downloadRequest(const QCommandLineParser &parser, const Options &options, const QStringList &files,
                            const QString &program)
{
    const bool firmware = parser.isSet(options.downloadFirmware);
    if (firmware && parser.isSet(options.downloadProgram))
        return badUsage(program, QStringLiteral("--download-program and --download-firmware: one at a time"));
    if (parser.isSet(options.exportPicture))
        return badUsage(program, QStringLiteral("--export does not go with a download"));
    if (!parser.isSet(options.port) || parser.value(options.port).isEmpty())
        return badUsage(program, QStringLiteral("a download needs --port, as in '%1 %2 --port COM1'")
                                     .arg(program, firmware ? QStringLiteral("--download-firmware firm.lgo")
                                                            : QStringLiteral("--download-program")));
    // Firmware allows no positional argument and a program download allows one.
    // "--download-program a.rcx b.rcx" has two, so it reports "unexpected argument 'b.rcx'".
    if (files.size() > (firmware ? 0 : 1))
        return badUsage(program, QStringLiteral("unexpected argument '%1'").arg(files.last()));
    CommandLine line;
    line.action = firmware ? CommandLine::Action::DownloadFirmware : CommandLine::Action::DownloadProgram;
    line.exitCode = 1; // when the download fails
    // files.value(0) is empty when no program file was given, which HeadlessDownload reads as the
    // installed scanning program.
    line.downloadFile = firmware ? parser.value(options.downloadFirmware) : files.value(0);
    line.port = parser.value(options.port);
    return line;
}

// The fallthrough request: the default Action of CommandLine is already OpenWindow, so only
// scanFile is filled in.
CommandLine windowRequest(const QCommandLineParser &parser, const Options &options, const QStringList &files,
                          const QString &program)
{
    const bool anOption = parser.isSet(options.adjust) || parser.isSet(options.cut) || parser.isSet(options.ignore);
    if (anOption) {
        return badUsage(program, QStringLiteral("--adjust, --cut and --ignore go with --export; the window "
                                                "takes its options from its check boxes"));
    }
    if (files.size() > 1) {
        return badUsage(program, QStringLiteral("one scan file at a time, not %1").arg(files.size()));
    }
    CommandLine line;
    if (!files.isEmpty()) {
        line.scanFile = files.first();
    }
    return line;
}

} // namespace

// The build defines TRELLUM_VERSION as a string literal; without that macro this does not compile.
QString trellumVersion()
{
    return QStringLiteral(TRELLUM_VERSION);
}

CommandLine parseCommandLine(const QStringList &arguments)
{
    const QString program = programName(arguments);
    const Options options;
    QCommandLineParser parser;
    setUpParser(parser, options);

    // The result is kept rather than acted on at once, so "--help --bogus" still prints the help.
    const bool parsed = parser.parse(arguments);
    // Help and version win over any other mistake, as users expect of them.
    if (parser.isSet(options.help))
        return helpAndExit(parser, program);
    if (parser.isSet(options.version))
        return versionAndExit();
    if (!parsed)
        return badUsage(program, parser.errorText());

    const QStringList files = parser.positionalArguments();
    // Downloads are checked before the --port test below, because --port is legal only with them.
    // An --export given with a download is caught inside downloadRequest().
    if (parser.isSet(options.downloadProgram) || parser.isSet(options.downloadFirmware))
        return downloadRequest(parser, options, files, program);
    if (parser.isSet(options.port))
        return badUsage(program, QStringLiteral("--port goes with --download-program or --download-firmware"));
    if (parser.isSet(options.exportPicture))
        return exportRequest(parser, options, files, program);
    return windowRequest(parser, options, files, program);
}
