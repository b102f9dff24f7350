// trellum-rig: a simulated tower and RCX with its scanning program, served on a
// pseudo-terminal until SIGINT or SIGTERM.

#include "Rig.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QImageReader>
#include <QStringList>

#include <csignal>
#include <cstdio>
#include <limits>
#include <optional>
#include <pthread.h>

namespace {

constexpr int BadUsage = 2;

struct Parsed {
    rig::Options options;
    QString error;
};

template <typename T>
std::optional<T> number(const QString &text, T low, T high)
{
    bool ok = false;
    T value{};
    if constexpr (std::is_same_v<T, double>) {
        value = text.toDouble(&ok);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        value = text.toUInt(&ok);
    } else if constexpr (std::is_same_v<T, long>) {
        value = text.toLong(&ok);
    } else {
        value = text.toInt(&ok);
    }
    if (!ok || !(value >= low && value <= high)) { // so written that "nan" fails too
        return std::nullopt;
    }
    return value;
}

// AT:SECONDS, both in seconds with decimals allowed: from AT on, for SECONDS (more than 0).
std::optional<rig::Interval> interval(const QString &text)
{
    // A year at most: far beyond any run, and far from where a double loses milliseconds.
    constexpr double Longest = 366.0 * 24 * 3600;
    const QStringList parts = text.split(':');
    const auto at = parts.size() == 2 ? number<double>(parts[0], 0.0, Longest) : std::nullopt;
    const auto length = parts.size() == 2 ? number<double>(parts[1], 0.0, Longest) : std::nullopt;
    if (!at || !length || *length <= 0.0) {
        return std::nullopt;
    }
    return rig::Interval{*at * 1000.0, *length * 1000.0};
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("trellum-rig");

    const rig::Options defaults;
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "A simulated infrared tower with an RCX behind it that runs a scanning program, served on a\n"
        "pseudo-terminal. Point one of Trellum's ports at the link path and scan as with real hardware.\n"
        "Serves until interrupted (Ctrl+C) or terminated, then removes the link.");
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help({"h", "help"}, "Show this help and exit.");
    const QCommandLineOption link("link", "Make PATH a symbolic link to the pseudo-terminal (an existing link is "
                                          "replaced, any other file is left alone). Default: none, only the "
                                          "pseudo-terminal's own name is printed.", "PATH");
    const QCommandLineOption usb("usb", "Behave as a USB tower: no echo. Default: a serial tower that echoes.");
    const QCommandLineOption wire("wire", "real: pace every byte at 2400 baud 8O1 (4.58 ms a byte, half duplex); "
                                          "fast: as fast as the pseudo-terminal goes. Default: fast.", "real|fast");
    const QCommandLineOption replyDelay("reply-delay", "The RCX's turnaround before a reply starts, in ms. Default: "
                                                      "12 with --wire real, 0 with --wire fast.", "MS");
    const QCommandLineOption fastForward(
        "fast-forward", QString("Run the RCX's clock this many times faster than the wall clock, all of it at once "
                                "(instructions, sensors, motors, timers, batteries: the real ratios kept). Default: "
                                "1 with --wire real, %1 with --wire fast.").arg(rig::model::FastForward), "RATE");
    const QCommandLineOption readingMs("reading-ms", QString("Instead of --fast-forward: run the RCX's clock at the "
                                                             "pace where a reading takes MS (a reading takes about "
                                                             "%1 ms at the real pace). Default: none.").arg(rig::model::ReadingMs),
                                       "MS");
    const QCommandLineOption instructionMs("instruction-ms", "The firmware's pace, ms of the RCX's clock per "
                                                             "instruction (all tasks together), from 0.01 (a fast "
                                                             "replacement firmware) to 5. Default: the standard "
                                                             "firmware's, about 3.2.", "MS");
    const QCommandLineOption reversed("rotation-reversed", "The rotation sensor is built in the other way round: it "
                                                           "counts down while the carriage moves away from home. "
                                                           "Default: it counts up.");
    const QCommandLineOption countsPerSecond("counts-per-second", QString("The carriage motor's speed at full power "
                                                                         "with fresh batteries, in rotation counts a "
                                                                         "second (above about 333 the sensor misses "
                                                                         "counts). Default: %1.")
                                                                     .arg(defaults.countsPerSecond), "N");
    const QCommandLineOption load("load", QString("The share of the pulse width the carriage's friction takes before "
                                                  "it moves (0 to 0.9). Default: %1.").arg(defaults.load), "FRACTION");
    const QCommandLineOption backlash("backlash", QString("Play between the motor's axle and the carriage, in "
                                                          "rotation counts. Default: %1.").arg(defaults.backlash),
                                      "COUNTS");
    const QCommandLineOption battery("battery", QString("The batteries' voltage at the start (fresh: %1; the "
                                                        "firmware stops the motors around 6.7 V and turns the RCX "
                                                        "off a minute later). Default: %1.")
                                                    .arg(defaults.batteryVolts), "VOLTS");
    const QCommandLineOption sag("sag", QString("Volts an hour of one motor at full power takes out of the "
                                                "batteries. Default: %1.").arg(defaults.sagVoltsPerMotorHour), "VOLTS");
    const QCommandLineOption lampSag("lamp-sag", QString("How much the light sensor's lamp dims as the batteries "
                                                         "sag: the share per volt below fresh by which every raw "
                                                         "reading moves toward dark. Default: %1.")
                                                     .arg(rig::model::LampSagPerVolt), "FRACTION");
    const QCommandLineOption tape("tape", QString("What the shiny tape beyond the page's edge reads, in the light "
                                                  "sensor's percent (white paper reads about 50). Default: %1.")
                                              .arg(defaults.tapePercent), "PERCENT");
    const QCommandLineOption sensorNoise("sensor-noise", QString("Noise of the light sensor, in raw units either way "
                                                                 "(0: none). Default: %1.")
                                                             .arg(rig::model::SensorNoiseRaw), "RAW");
    const QCommandLineOption sleepMinutes("sleep-minutes", "The firmware's sleep timer at the start, in minutes (0: "
                                                           "never); a program's SetSleepTime changes it. Default: "
                                                           "the firmware's 15 at the real pace, never when "
                                                           "fast-forwarded.", "N");
    const QCommandLineOption awake("awake-on-messages", "Every message the RCX hears starts its sleep timer's count "
                                                        "again. Default: off (the worst case: only a button does).");
    const QCommandLineOption stallAt("stall-at", "Fault: the carriage goes no further from home than TICKS rotation "
                                                 "counts, and its motor stalls there; 0: it does not move at all. "
                                                 "Default: none.", "TICKS");
    const QCommandLineOption homeNeverCloses("home-never-closes", "Fault: the touch sensor at home never closes; "
                                                                  "the carriage stalls at the end stop. Default: "
                                                                  "off.");
    const QCommandLineOption pageSlips("page-slips", "Fault: this share of each page feed slips, so rows advance "
                                                     "less (0 to 1). Default: 0.", "FRACTION");
    const QCommandLineOption batteriesOut("batteries-out-at", "Fault: SECONDS of the RCX's clock after the start, "
                                                              "the batteries are taken out and put back: the "
                                                              "firmware, the program and the store are lost, only "
                                                              "the ROM answers. Default: never.", "SECONDS");
    const QCommandLineOption otherPrograms("other-programs", "Fault: programs in the RCX's other slots take BYTES "
                                                             "of its memory (at most all that is free), put on "
                                                             "after the scanning program chose its record store: "
                                                             "the firmware refuses the store. Default: 0.", "BYTES");
    const QCommandLineOption image("image", "Scan this image (any format Qt reads). Default: a built-in scene, a "
                                            "house with the sun.", "FILE");
    const QCommandLineOption width("width", QString("Readings in a row. Default: %1.").arg(defaults.width), "N");
    const QCommandLineOption rows("rows", QString("Rows in the picture. Default: %1.").arg(defaults.rows), "N");
    const QCommandLineOption rowsPerBatch("rows-per-batch", QString("Rows recorded per batch. Default: %1.")
                                                                .arg(defaults.rowsPerBatch), "N");
    const QCommandLineOption store("store", QString("Entries the record store takes, its size entry included. "
                                                    "Default: %1.").arg(defaults.storeCapacity), "N");
    const QCommandLineOption band("band", QString("Levels the image's black and white map to. Default: %1-%2.")
                                              .arg(defaults.levelLow).arg(defaults.levelHigh), "LOW-HIGH");
    const QCommandLineOption noise("noise", "The scene's levels jitter a little, as a printed page's grain. "
                                            "Default: off.");
    const QCommandLineOption seed("seed", QString("Seed for noise, row quirks and faults. Default: %1.")
                                              .arg(defaults.seed), "N");
    const QCommandLineOption noJitter("no-jitter", "Make every row equally wide. Default: rows vary by a few readings.");
    const QCommandLineOption noMargins("no-margins", "No dark readings at the ends of the rows. Default: dark "
                                                     "margins (levels 20-34).");
    const QCommandLineOption noTower("no-tower", "Fault: nothing comes back at all. Default: off.");
    const QCommandLineOption brokenTower("broken-tower", "Fault: the echo comes back garbled. Default: off.");
    const QCommandLineOption rcxOff("rcx-off", "Fault: the tower echoes but the RCX never answers. Default: off.");
    const QCommandLineOption lose("lose", "Fault: probability that a byte from the RCX is lost. Default: 0.", "RATE");
    const QCommandLineOption corrupt("corrupt", "Fault: probability that a byte from the RCX is corrupted. "
                                                "Default: 0.", "RATE");
    const QCommandLineOption loseRequests("lose-requests", "Fault: probability that the RCX misses a byte from the "
                                                           "PC (the echo still comes back). Default: 0.", "RATE");
    const QCommandLineOption corruptRequests("corrupt-requests", "Fault: probability that the RCX hears a byte "
                                                                 "from the PC wrong. Default: 0.", "RATE");
    const QCommandLineOption silentAfter("silent-after", "Fault: after N requests the RCX falls silent "
                                                         "(see --silent-for). Default: never.", "N");
    const QCommandLineOption silentFor("silent-for", "... for N requests. Default: 0.", "N");
    const QCommandLineOption vanishAfter("vanish-after", "Fault: the device vanishes after this many bytes to the "
                                                         "PC. Default: never.", "BYTES");
    const QCommandLineOption blackout("blackout", "Fault: AT seconds after the start, nothing crosses the infrared "
                                                  "path for SECONDS: no echo, no request heard, no reply; bytes due "
                                                  "meanwhile are lost. Decimals allowed; may be given again. "
                                                  "Default: none.", "AT:SECONDS");
    const QCommandLineOption vanishFor("vanish-for", "Fault: AT seconds after the start the device vanishes as an "
                                                     "unplugged one does (the link removed, the pseudo-terminal "
                                                     "closed); SECONDS later it is back at the same link, on a new "
                                                     "pseudo-terminal, the RCX as it was meanwhile. Decimals "
                                                     "allowed; may be given again. Default: none.", "AT:SECONDS");
    const QCommandLineOption ignoreStop("ignore-stop", "Fault: the scanning program ignores the stop request "
                                                       "(5555). Default: off.");
    const QCommandLineOption noProgram("no-program", "The RCX has its firmware but no program: download one "
                                                     "(e.g. nqc -S<link> -TRCX2 -d prog.nqc -run) and it runs it. "
                                                     "The picture options then go unused. Default: the scanning "
                                                     "program is loaded and waits for the PC.");
    const QCommandLineOption noFirmware("no-firmware", "The RCX has only its ROM: it answers Alive, Get versions "
                                                       "(firmware 0.0) and the firmware download, nothing else, until "
                                                       "a firmware image is downloaded (e.g. nqc -S<link> -firmware "
                                                       "image.lgo); then it has firmware and no program. Default: "
                                                       "firmware and the scanning program.");
    const QCommandLineOption trace("trace", "Print every request the RCX hears and its reply. Default: off.");
    for (const auto *option : {&help, &link, &usb, &wire, &replyDelay, &fastForward, &readingMs, &instructionMs,
                               &reversed, &countsPerSecond, &load, &backlash, &battery, &sag, &lampSag, &tape,
                               &sensorNoise, &sleepMinutes, &awake, &stallAt, &homeNeverCloses, &pageSlips, &batteriesOut, &otherPrograms,
                               &image, &width, &rows,
                               &rowsPerBatch, &store, &band, &noise, &seed, &noJitter, &noMargins, &noTower,
                               &brokenTower, &rcxOff, &lose, &corrupt, &loseRequests, &corruptRequests, &silentAfter, &silentFor, &vanishAfter,
                               &blackout, &vanishFor, &ignoreStop, &noProgram, &noFirmware, &trace}) {
        parser.addOption(*option);
    }

    auto usage = [&](const QString &message) {
        std::fprintf(stderr, "trellum-rig: %s\nTry 'trellum-rig --help'.\n", qPrintable(message));
        return BadUsage;
    };
    if (!parser.parse(QCoreApplication::arguments())) {
        return usage(parser.errorText());
    }
    if (parser.isSet(help)) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 0;
    }
    if (!parser.positionalArguments().isEmpty()) {
        return usage("unexpected argument " + parser.positionalArguments().first());
    }

    rig::Options o;
    o.linkPath = parser.value(link).toStdString();
    o.usb = parser.isSet(usb);
    if (parser.isSet(wire)) {
        const QString w = parser.value(wire);
        if (w != "real" && w != "fast") {
            return usage("--wire takes real or fast, not " + w);
        }
        o.wire = w == "real" ? rig::Wire::Real : rig::Wire::Fast;
    }
    o.replyDelayMs = -1; // the wire's own default
    o.noise = parser.isSet(noise);
    o.widthJitter = !parser.isSet(noJitter);
    o.firmware = !parser.isSet(noFirmware);
    o.program = o.firmware && !parser.isSet(noProgram);
    o.darkMargins = !parser.isSet(noMargins);
    o.noTower = parser.isSet(noTower);
    o.brokenTower = parser.isSet(brokenTower);
    o.rcxOff = parser.isSet(rcxOff);
    o.ignoreStop = parser.isSet(ignoreStop);
    o.trace = parser.isSet(trace);
    o.rotationReversed = parser.isSet(reversed);
    o.homeNeverCloses = parser.isSet(homeNeverCloses);
    o.awakeOnMessages = parser.isSet(awake);
    o.sensorNoise = rig::model::SensorNoiseRaw;
    o.lampSagPerVolt = rig::model::LampSagPerVolt;

    // Every numeric option: where it goes, its range, and what a bad value is told.
    QString bad;
    auto take = [&](const QCommandLineOption &option, auto &target, auto low, auto high) {
        using T = std::decay_t<decltype(target)>;
        if (!bad.isEmpty() || !parser.isSet(option)) {
            return;
        }
        const auto value = number<T>(parser.value(option), static_cast<T>(low), static_cast<T>(high));
        if (!value) {
            bad = QString("--%1 takes a number from %2 to %3, not '%4'")
                      .arg(option.names().first()).arg(low).arg(high).arg(parser.value(option));
            return;
        }
        target = *value;
    };
    take(replyDelay, o.replyDelayMs, 0, 10000);
    take(fastForward, o.clockRate, 0.001, 100000.0);
    take(readingMs, o.readingMs, 0.0, 60000.0);
    take(instructionMs, o.instructionMs, 0.01, 5.0);
    take(countsPerSecond, o.countsPerSecond, 1.0, 2000.0);
    take(load, o.load, 0.0, 0.9);
    take(backlash, o.backlash, 0, 16);
    take(battery, o.batteryVolts, 0.0, 12.0);
    take(sag, o.sagVoltsPerMotorHour, 0.0, 100.0);
    take(lampSag, o.lampSagPerVolt, 0.0, 1.0);
    take(tape, o.tapePercent, 0, 100);
    take(sensorNoise, o.sensorNoise, 0, 100);
    take(sleepMinutes, o.sleepMinutes, 0, 255);
    take(stallAt, o.stallAtTicks, 0, 1000000);
    take(pageSlips, o.pageSlip, 0.0, 1.0);
    take(otherPrograms, o.otherProgramsBytes, 0, 65536);
    double outAt = -1.0;
    take(batteriesOut, outAt, 0.0, 366.0 * 24 * 3600);
    if (outAt >= 0.0) {
        o.batteriesOutAtMs = outAt * 1000.0;
    }
    take(width, o.width, 1, 4000);
    take(rows, o.rows, 1, 4000);
    take(rowsPerBatch, o.rowsPerBatch, 1, 10000);
    take(store, o.storeCapacity, 3, 32767);
    take(seed, o.seed, 0u, std::numeric_limits<std::uint32_t>::max());
    take(lose, o.lossRate, 0.0, 1.0);
    take(corrupt, o.corruptRate, 0.0, 1.0);
    take(loseRequests, o.requestLossRate, 0.0, 1.0);
    take(corruptRequests, o.requestCorruptRate, 0.0, 1.0);
    take(silentAfter, o.silentAfterMessages, 0, std::numeric_limits<int>::max());
    take(silentFor, o.silentForMessages, 0, std::numeric_limits<int>::max());
    take(vanishAfter, o.vanishAfterBytes, 0L, std::numeric_limits<long>::max());
    if (!bad.isEmpty()) {
        return usage(bad);
    }
    for (auto [option, plan] : {std::pair{&blackout, &o.blackouts}, std::pair{&vanishFor, &o.vanishes}}) {
        for (const QString &value : parser.values(*option)) {
            const auto i = interval(value);
            if (!i) {
                return usage(QString("--%1 takes AT:SECONDS (when, in seconds after the start, and for how long, "
                                     "more than 0; e.g. 20:10 or 0.5:1.5), not '%2'").arg(option->names().first(), value));
            }
            plan->push_back(*i);
        }
    }
    if (parser.isSet(vanishFor) && o.linkPath.empty()) {
        return usage("--vanish-for needs --link: the device comes back on a new pseudo-terminal, found by its link");
    }
    if (parser.isSet(silentFor) && !parser.isSet(silentAfter)) {
        return usage("--silent-for needs --silent-after");
    }
    if (parser.isSet(band)) {
        const QStringList parts = parser.value(band).split('-');
        const auto lo = parts.size() == 2 ? number<int>(parts[0], 1, 98) : std::nullopt;
        const auto hi = parts.size() == 2 ? number<int>(parts[1], 1, 98) : std::nullopt;
        if (!lo || !hi || *lo > *hi) {
            return usage("--band takes LOW-HIGH with 1 <= LOW <= HIGH <= 98, not '" + parser.value(band) + "'");
        }
        o.levelLow = *lo;
        o.levelHigh = *hi;
    }
    if (parser.isSet(image)) {
        o.imagePath = parser.value(image).toStdString();
        QImageReader reader(parser.value(image));
        if (!reader.canRead()) {
            return usage("cannot read the image " + parser.value(image) + ": " + reader.errorString());
        }
    }

    // The serving thread inherits this mask, so these signals reach sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    rig::Rig rig(o);
    std::string error;
    if (!rig.start(&error)) {
        std::fprintf(stderr, "trellum-rig: %s\n", error.c_str());
        return 1;
    }
    if (o.linkPath.empty()) {
        std::printf("trellum-rig: serving on %s\n", rig.slavePath().c_str());
    } else {
        std::printf("trellum-rig: serving on %s via %s\n", rig.slavePath().c_str(), o.linkPath.c_str());
    }
    std::fflush(stdout);

    int received = 0;
    sigwait(&stopSignals, &received);
    rig.stop();
    std::printf("trellum-rig: stopped\n");
    return 0;
}
