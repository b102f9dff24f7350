// trellum-rig: a simulated tower and RCX with its scanning program, served on a
// pseudo-terminal until SIGINT or SIGTERM.

#include "Rig.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QImageReader>
#include <QRegularExpression>
#include <QStringList>

#include <csignal>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <pthread.h>

namespace {

// Parses trellum-rig's command line into rig::Options, starts a rig::Rig with them and waits for a
// stop signal. rigOptions builds a table of RigOption entries. Each entry pairs a
// QCommandLineOption with an Apply made by a small factory (sets, within, oneOf, secondsIn,
// intervals) or written inline. main registers every entry with the parser, walks the table in
// order and applies the values given, then runs the checks that span two options. Any command-line
// error ends the program with BadUsage (2), kept apart from the 1 of a rig that fails to start.
constexpr int BadUsage = 2;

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

// A year at most: far beyond any run, and far from where a double loses milliseconds.
constexpr double LongestSeconds = 366.0 * 24 * 3600;

// AT:SECONDS, both in seconds with decimals allowed: from AT on, for SECONDS (more than 0).
std::optional<rig::Interval> interval(const QString &text)
{
    // Exactly one colon is needed: "20:10" gives Interval{20000, 10000} in ms, while "20" or
    // "1:2:3" give a part count other than 2 and so no numbers at all.
    const QStringList parts = text.split(':');
    const auto at = parts.size() == 2 ? number<double>(parts[0], 0.0, LongestSeconds) : std::nullopt;
    const auto length = parts.size() == 2 ? number<double>(parts[1], 0.0, LongestSeconds) : std::nullopt;
    // A length of 0 passes number's range check, so it is refused here; an AT of 0 is allowed.
    if (!at || !length || *length <= 0.0) {
        return std::nullopt;
    }
    return rig::Interval{*at * 1000.0, *length * 1000.0};
}

// What an option that was given does to the rig's options, from its name and value: an empty
// text, or what is wrong with the value.
using Apply = std::function<QString(rig::Options &, const QString &name, const QString &value)>;

// An option of trellum-rig: its entry in the help, which lists them in the table's order, and
// what it does. A repeatable one applies each value in turn; any other its last.
struct RigOption {
    QCommandLineOption option;
    // Empty only for --help, which main handles itself before applying anything; main skips
    // entries without an apply.
    Apply apply;
    bool repeatable = false;
};

// Makes a switch's Apply: it ignores name and value, stores `value` in the bool member the
// pointer-to-member names, and never fails. The no- switches pass false, so they turn off members
// that default on.
Apply sets(bool rig::Options::*member, bool value = true)
{
    return [member, value](rig::Options &o, const QString &, const QString &) {
        o.*member = value;
        return QString();
    };
}

// `text` as a number from `low` to `high`, or nothing and what is wrong with it in `bad`.
template <typename T, typename Bound>
std::optional<T> numberIn(const QString &name, const QString &text, Bound low, Bound high, QString &bad)
{
    // Bounds are cast to T for the check but printed as given, so the message shows the range in
    // the option's own units, e.g. "--width takes a number from 1 to 4000, not 'abc'".
    const auto value = number<T>(text, static_cast<T>(low), static_cast<T>(high));
    if (!value) {
        bad = QString("--%1 takes a number from %2 to %3, not '%4'").arg(name).arg(low).arg(high).arg(text);
    }
    return value;
}

// Makes the Apply of a numeric member. A bad value leaves the member as it was and returns the
// error text, which main turns into a usage error. Bound may be a different type from T (int
// bounds for an int member, double bounds for a double one); it is converted to T for the check.
template <typename T, typename Bound>
Apply within(T rig::Options::*member, Bound low, Bound high)
{
    return [member, low, high](rig::Options &o, const QString &name, const QString &text) {
        QString bad;
        if (const auto value = numberIn<T>(name, text, low, high, bad)) {
            o.*member = *value;
        }
        return bad;
    };
}

// One of these words, each with the value it gives the member.
template <typename T>
Apply oneOf(T rig::Options::*member, std::vector<std::pair<QString, T>> words)
{
    // Comparison is exact, so case matters and "Real" is refused. Because the loop returns on a
    // match, `known` is complete only when nothing matched, which is the only time it is used:
    // --wire slow gives "--wire takes real or fast, not slow".
    return [member, words](rig::Options &o, const QString &name, const QString &text) {
        QStringList known;
        for (const auto &[word, value] : words) {
            if (text == word) {
                o.*member = value;
                return QString();
            }
            known << word;
        }
        return QString("--%1 takes %2, not %3").arg(name, known.join(" or "), text);
    };
}

// SECONDS of the RCX's clock after the start, kept in ms.
Apply secondsIn(double rig::Options::*member)
{
    return [member](rig::Options &o, const QString &name, const QString &text) {
        QString bad;
        // The same bound as AT:SECONDS; 90.5 is stored as 90500 ms.
        if (const auto at = numberIn<double>(name, text, 0.0, LongestSeconds, bad)) {
            o.*member = *at * 1000.0;
        }
        return bad;
    };
}

// Each valid AT:SECONDS is appended to the plan in the order the command line gives it. Its
// entries are marked repeatable, so main passes every occurrence here, not only the last.
Apply intervals(std::vector<rig::Interval> rig::Options::*plan)
{
    return [plan](rig::Options &o, const QString &name, const QString &text) {
        const auto i = interval(text);
        if (!i) {
            return QString("--%1 takes AT:SECONDS (when, in seconds after the start, and for how long, more than 0; "
                           "e.g. 20:10 or 0.5:1.5), not '%2'").arg(name, text);
        }
        (o.*plan).push_back(*i);
        return QString();
    };
}

// Every option, in the help's order.
std::vector<RigOption> rigOptions()
{
    // Read only to print the library's defaults in the help. For sensor-noise and lamp-sag the
    // help prints the model constants instead, which are the values main assigns before applying
    // options.
    const rig::Options defaults;
    using O = rig::Options;
    // main applies options in this table's order, not the command line's. Where two entries write
    // the same member, the later entry here wins: --no-program and --no-firmware both clear
    // program.
    return {
        {{{"h", "help"}, "Show this help and exit."}, {}},
        {{"link", "Make PATH a symbolic link to the pseudo-terminal (an existing link is replaced, any other file is "
                  "left alone). Default: none, only the pseudo-terminal's own name is printed.", "PATH"},
         [](O &o, const QString &, const QString &path) {
             // Stored as given; an empty PATH leaves linkPath empty, which main treats as no link
             // at all.
             o.linkPath = path.toStdString();
             return QString();
         }},
        {{"usb", "Behave as a USB tower: no echo. Default: a serial tower that echoes."}, sets(&O::usb)},
        {{"wire", "real: pace every byte at 2400 baud 8O1 (4.58 ms a byte, half duplex), and the RCX does not hear "
                  "a request sent within about 30 ms of its own reply; fast: as fast as the pseudo-terminal goes. "
                  "Default: fast.", "real|fast"},
         oneOf(&O::wire, {{"real", rig::Wire::Real}, {"fast", rig::Wire::Fast}})},
        {{"reply-delay", "The RCX's turnaround before a reply starts, in ms. Default: 12 with --wire real, 0 with "
                         "--wire fast.", "MS"},
         within(&O::replyDelayMs, 0, 10000)},
        {{"fast-forward", QString("Run the RCX's clock this many times faster than the wall clock, all of it at once "
                                  "(instructions, sensors, motors, timers, batteries: the real ratios kept). Default: "
                                  "1 with --wire real, %1 with --wire fast.").arg(rig::model::FastForward), "RATE"},
         within(&O::clockRate, 0.001, 100000.0)},
        {{"reading-ms", QString("Instead of --fast-forward: run the RCX's clock at the pace where a reading takes MS "
                                "(a reading takes about %1 ms at the real pace). Default: none.").arg(rig::model::ReadingMs),
          "MS"},
         within(&O::readingMs, 0.0, 60000.0)},
        {{"instruction-ms", QString("The firmware's pace, ms of the RCX's clock per instruction (all tasks together), "
                                    "from %1 (a fast replacement firmware) to %2; real rigs span about 2 to 6. Default: "
                                    "the standard firmware's, about %3.")
                                .arg(rig::facts::FastestInstructionMs).arg(rig::facts::SlowestInstructionMs)
                                .arg(rig::facts::InstructionMs), "MS"},
         within(&O::instructionMs, rig::facts::FastestInstructionMs, rig::facts::SlowestInstructionMs)},
        {{"request-ms", QString("What answering one request (a poll, a write, an upload) takes from the running "
                                "program, in ms of the RCX's clock. Default: %1.").arg(defaults.requestCostMs), "MS"},
         within(&O::requestCostMs, 0.0, 1000.0)},
        {{"rotation-reversed", "The rotation sensor is built in the other way round: it counts down while the "
                               "carriage moves away from home. Default: it counts up."},
         sets(&O::rotationReversed)},
        {{"counts-per-second", QString("The carriage motor's speed at full power with fresh batteries, in rotation "
                                       "counts a second (above about 333 the sensor misses counts). Default: %1.")
                                   .arg(defaults.countsPerSecond), "N"},
         within(&O::countsPerSecond, 1.0, 2000.0)},
        {{"load", QString("The share of the pulse width the carriage's friction takes before it moves (0 to 0.9). "
                          "Default: %1.").arg(defaults.load), "FRACTION"},
         within(&O::load, 0.0, 0.9)},
        {{"backlash", QString("Play between the motor's axle and the carriage, in rotation counts. Default: %1.")
                          .arg(defaults.backlash), "COUNTS"},
         within(&O::backlash, 0, 16)},
        {{"step", QString("Rotation counts from one reading to the next, as the gears give them (the scanning "
                          "program's STEP): the strips' middles lie half a step from home and a step apart, the first "
                          "reading a step beyond the white strip. Default: %1.").arg(defaults.stepTicks), "COUNTS"},
         within(&O::stepTicks, 2, 64)},
        {{"battery", QString("The batteries' voltage at the start (fresh alkaline: %1; fresh NiMH: %2, most of their "
                             "charge about 7.2; the firmware stops the motors around 6.7 V and turns the RCX off a "
                             "minute later). Default: fresh.").arg(rig::model::FreshVolts).arg(rig::model::NimhFreshVolts),
          "VOLTS"},
         within(&O::batteryVolts, 0.0, 12.0)},
        {{"cells", "alkaline: the voltage falls steadily with use (see --sag); nimh: rechargeable cells, 8+ V fresh off "
                   "the charger, about 7.2 V for most of their charge, then a steep fall. Default: alkaline.",
          "alkaline|nimh"},
         oneOf(&O::nimh, {{"alkaline", false}, {"nimh", true}})},
        {{"sag", QString("Volts an hour of one motor at full power takes out of alkaline batteries. Default: %1.")
                     .arg(defaults.sagVoltsPerMotorHour), "VOLTS"},
         within(&O::sagVoltsPerMotorHour, 0.0, 100.0)},
        {{"lamp-sag", QString("How much the light sensor's lamp dims as the batteries sag: the share per volt below "
                              "fresh by which every raw reading moves toward dark. Default: %1.")
                          .arg(rig::model::LampSagPerVolt), "FRACTION"},
         within(&O::lampSagPerVolt, 0.0, 1.0)},
        {{"tape", QString("What the shiny tape beyond the page's edge reads, in the light sensor's percent (white "
                          "paper reads about 50). Default: %1.").arg(defaults.tapePercent), "PERCENT"},
         within(&O::tapePercent, 0, 100)},
        {{"sensor-lag", QString("How slowly the light sensor follows a change of light: the time constant of its lag, "
                                "in ms (0: none). Default: %1.").arg(defaults.sensorLagMs), "MS"},
         within(&O::sensorLagMs, 0.0, 1000.0)},
        {{"room-light", QString("Room light on the light sensor: raw units by which every reading is brighter. "
                                "Default: %1.").arg(defaults.roomLightRaw), "RAW"},
         within(&O::roomLightRaw, 0, rig::facts::RawMax)},
        {{"sensor-noise", QString("Noise of the light sensor, in raw units either way (0: none). Default: %1.")
                              .arg(rig::model::SensorNoiseRaw), "RAW"},
         within(&O::sensorNoise, 0, 100)},
        {{"sleep-minutes", "The firmware's sleep timer at the start, in minutes (0: never); a program's SetSleepTime "
                           "changes it. Default: the firmware's 15 at the real pace, never when fast-forwarded.", "N"},
         within(&O::sleepMinutes, 0, 255)},
        {{"awake-on-messages", "Every message the RCX hears starts its sleep timer's count again. Default: off (the "
                               "worst case: only a button does)."},
         sets(&O::awakeOnMessages)},
        {{"stall-at", "Fault: the carriage goes no further from home than TICKS rotation counts, and its motor stalls "
                      "there; 0: it does not move at all. Default: none.", "TICKS"},
         within(&O::stallAtTicks, 0, 1000000)},
        {{"home-never-closes", "Fault: the touch sensor at home never closes; the carriage stalls at the end stop. "
                               "Default: off."},
         sets(&O::homeNeverCloses)},
        {{"page-slips", "Fault: this share of each page feed slips, so rows advance less (0 to 1). Default: 0.",
          "FRACTION"},
         within(&O::pageSlip, 0.0, 1.0)},
        {{"batteries-out-at", "Fault: SECONDS of the RCX's clock after the start, the batteries are taken out and put "
                              "back: the firmware, the program and the store are lost, only the ROM answers. Default: "
                              "never.", "SECONDS"},
         secondsIn(&O::batteriesOutAtMs)},
        {{"batteries-swapped-at", "SECONDS of the RCX's clock after the start, the batteries are changed quickly and "
                                  "the RCX switched on again: the firmware, the programs and the store survive, the "
                                  "running program stops. Default: never.", "SECONDS"},
         secondsIn(&O::batteriesSwappedAtMs)},
        {{"other-programs", "Fault: programs in the RCX's other slots take BYTES of its memory (at most all that is "
                            "free), put on after the scanning program chose its record store: the firmware refuses "
                            "the store. Default: 0.", "BYTES"},
         within(&O::otherProgramsBytes, 0, 65536)},
        {{"image", "Scan this image (any format Qt reads). Default: a built-in scene, a house with the sun.", "FILE"},
         [](O &o, const QString &, const QString &file) {
             // Only checks that Qt recognises the file and its format, without decoding the image;
             // the path itself is kept for the rig.
             QImageReader reader(file);
             if (!reader.canRead()) {
                 // Qt's errorString tells why, e.g. a missing file or an unsupported format.
                 return "cannot read the image " + file + ": " + reader.errorString();
             }
             o.imagePath = file.toStdString();
             return QString();
         }},
        {{"width", QString("Readings in a row. Default: %1.").arg(defaults.width), "N"}, within(&O::width, 1, 4000)},
        {{"rows", QString("Rows in the picture. Default: %1.").arg(defaults.rows), "N"}, within(&O::rows, 1, 4000)},
        {{"rows-per-batch", QString("Rows recorded per batch. Default: %1.").arg(defaults.rowsPerBatch), "N"},
         within(&O::rowsPerBatch, 1, 10000)},
        {{"store", QString("Entries the record store takes, its size entry included. Default: %1.")
                       .arg(defaults.storeCapacity), "N"},
         within(&O::storeCapacity, 3, 32767)},
        {{"band", QString("Levels the image's black and white map to (black paper records %1, white paper %2). "
                          "Default: %3-%4.").arg(rig::model::BlackLevel).arg(rig::model::WhiteLevel)
                      .arg(defaults.levelLow).arg(defaults.levelHigh), "LOW-HIGH"},
         [](O &o, const QString &, const QString &text) {
             // "20-80" gives levelLow 20 and levelHigh 80. A minus sign in either number adds a
             // part ("-5-10" splits into three), so negative values fail the part count before any
             // range check.
             const QStringList parts = text.split('-');
             const auto lo = parts.size() == 2 ? number<int>(parts[0], 1, 98) : std::nullopt;
             const auto hi = parts.size() == 2 ? number<int>(parts[1], 1, 98) : std::nullopt;
             // LOW equal to HIGH is accepted ("30-30" maps every shade to level 30); only LOW
             // above HIGH is refused.
             if (!lo || !hi || *lo > *hi) {
                 return "--band takes LOW-HIGH with 1 <= LOW <= HIGH <= 98, not '" + text + "'";
             }
             o.levelLow = *lo;
             o.levelHigh = *hi;
             return QString();
         }},
        {{"noise", "The scene's levels jitter a little, as a printed page's grain. Default: off."}, sets(&O::noise)},
        {{"seed", QString("Seed for noise, row quirks and faults. Default: %1.").arg(defaults.seed), "N"},
         within(&O::seed, 0u, std::numeric_limits<std::uint32_t>::max())},
        {{"no-jitter", "Make every row equally wide. Default: rows vary by a few readings."},
         sets(&O::widthJitter, false)},
        {{"no-margins", "No dark readings at the ends of the rows. Default: dark margins (levels 20-34)."},
         sets(&O::darkMargins, false)},
        {{"no-tower", "Fault: nothing comes back at all. Default: off."}, sets(&O::noTower)},
        {{"broken-tower", "Fault: the echo comes back garbled. Default: off."}, sets(&O::brokenTower)},
        {{"rcx-off", "Fault: the tower echoes but the RCX never answers. Default: off."}, sets(&O::rcxOff)},
        {{"lose", "Fault: probability that a byte from the RCX is lost. Default: 0.", "RATE"},
         within(&O::lossRate, 0.0, 1.0)},
        {{"corrupt", "Fault: probability that a byte from the RCX is corrupted. Default: 0.", "RATE"},
         within(&O::corruptRate, 0.0, 1.0)},
        {{"lose-requests", "Fault: probability that the RCX misses a byte from the PC (the echo still comes back). "
                           "Default: 0.", "RATE"},
         within(&O::requestLossRate, 0.0, 1.0)},
        {{"corrupt-requests", "Fault: probability that the RCX hears a byte from the PC wrong. Default: 0.", "RATE"},
         within(&O::requestCorruptRate, 0.0, 1.0)},
        {{"silent-after", "Fault: after N requests the RCX falls silent (see --silent-for). Default: never.", "N"},
         within(&O::silentAfterMessages, 0, std::numeric_limits<int>::max())},
        {{"silent-for", "... for N requests. Default: 0.", "N"},
         within(&O::silentForMessages, 0, std::numeric_limits<int>::max())},
        {{"vanish-after", "Fault: the device vanishes after this many bytes to the PC. Default: never.", "BYTES"},
         within(&O::vanishAfterBytes, 0L, std::numeric_limits<long>::max())},
        {{"blackout", "Fault: AT seconds after the start, nothing crosses the infrared path for SECONDS: no echo, no "
                      "request heard, no reply; bytes due meanwhile are lost. Decimals allowed; may be given again. "
                      "Default: none.", "AT:SECONDS"},
         intervals(&O::blackouts), true},
        {{"vanish-for", "Fault: AT seconds after the start the device vanishes as an unplugged one does (the link "
                        "removed, the pseudo-terminal closed); SECONDS later it is back at the same link, on a new "
                        "pseudo-terminal, the RCX as it was meanwhile. Decimals allowed; may be given again. Default: "
                        "none.", "AT:SECONDS"},
         intervals(&O::vanishes), true},
        {{"ignore-stop", "Fault: the scanning program ignores the stop request (5555). Default: off."},
         sets(&O::ignoreStop)},
        {{"one-way", "The scanning program reads every row away from home, the carriage returning with nothing "
                     "read (its BOTH_WAYS 0). Default: every other row is read on the way back."},
         sets(&O::oneWay)},
        {{"no-program", "The RCX has its firmware but no program: download one (e.g. nqc -S<link> -TRCX2 -d "
                        "prog.nqc -run) and it runs it. The picture options then go unused. Default: the scanning "
                        "program is loaded and waits for the PC."},
         sets(&O::program, false)},
        {{"no-firmware", "The RCX has only its ROM: it answers Alive, Get versions (firmware 0.0) and the firmware "
                         "download, nothing else, until a firmware image is downloaded (e.g. nqc -S<link> -firmware "
                         "image.lgo); then it has firmware and no program. Default: firmware and the scanning "
                         "program."},
         [](O &o, const QString &, const QString &) {
             // No firmware implies no program, so both are cleared; --no-program given as well
             // changes nothing.
             o.firmware = false;
             o.program = false;
             return QString();
         }},
        {{"firmware-version", "What Get versions gives for the firmware the RCX starts with, as MAJOR.MINOR (the "
                              "first RCX's firmware: 3.09). A firmware downloaded later gives the RCX 2.0's. "
                              "Default: the RCX 2.0's, 3.28.", "MAJOR.MINOR"},
         [](O &o, const QString &, const QString &text) {
             // One or two digits, a dot, then exactly two digits: "3.09" matches, while "3.9" and
             // "3.090" do not. The expression is static, so it is compiled once.
             static const QRegularExpression form(QStringLiteral("^(\\d{1,2})\\.(\\d{2})$"));
             const QRegularExpressionMatch m = form.match(text);
             // A major of 0 is refused, so "0.05" fails even though it has the right form.
             if (!m.hasMatch() || m.captured(1).toInt() == 0)
                 return "--firmware-version takes MAJOR.MINOR, e.g. 3.09, not " + text;
             // Packed as major*100 + minor: "3.09" gives 309 and "3.28" gives 328.
             o.firmwareVersion = m.captured(1).toInt() * 100 + m.captured(2).toInt();
             return QString();
         }},
        {{"trace", "Print every request the RCX hears and its reply. Default: off."}, sets(&O::trace)},
    };
}

} // namespace

// Returns 0 after --help or after a stop signal, BadUsage for any command-line error, and 1 when
// the rig cannot start.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("trellum-rig");

    QCommandLineParser parser;
    parser.setApplicationDescription(
        "A simulated infrared tower with an RCX behind it that runs a scanning program, served on a\n"
        "pseudo-terminal. Point one of Trellum's ports at the link path and scan as with real hardware.\n"
        "Serves until interrupted (Ctrl+C) or terminated, then removes the link.");
    // A word after a single dash is read as a long option, so -usb means --usb rather than the
    // letters u, s and b.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const std::vector<RigOption> options = rigOptions();
    for (const RigOption &entry : options) {
        parser.addOption(entry.option);
    }

    // Returns BadUsage so each caller can end main with `return usage(...)`.
    auto usage = [&](const QString &message) {
        std::fprintf(stderr, "trellum-rig: %s\nTry 'trellum-rig --help'.\n", qPrintable(message));
        return BadUsage;
    };
    // parse() reports unknown options and missing values in errorText instead of exiting, so those
    // errors get the same message form and exit status as the rig's own checks.
    if (!parser.parse(QCoreApplication::arguments())) {
        return usage(parser.errorText());
    }
    if (parser.isSet("help")) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 0;
    }
    // trellum-rig takes no positional arguments; the first one found is named in the error.
    if (!parser.positionalArguments().isEmpty()) {
        return usage("unexpected argument " + parser.positionalArguments().first());
    }

    // Starts from the library's defaults; the next lines replace a few before any option applies.
    rig::Options o;
    // trellum-rig's own defaults, where they differ from the library's.
    o.replyDelayMs = -1; // the wire's own default
    o.sensorNoise = rig::model::SensorNoiseRaw;
    o.lampSagPerVolt = rig::model::LampSagPerVolt;
    for (const RigOption &option : options) {
        // --help has no apply and was handled above; options not given keep their defaults.
        if (!option.apply || !parser.isSet(option.option)) {
            continue;
        }
        QStringList values{QString()}; // a switch's, applied once
        // An option with a value name takes a value. A repeatable one applies every occurrence in
        // order: --blackout 5:1 --blackout 20:2 appends two intervals. Any other applies only the
        // last occurrence: --width 100 --width 200 gives 200.
        if (!option.option.valueName().isEmpty()) {
            values = option.repeatable ? parser.values(option.option) : QStringList{parser.value(option.option)};
        }
        for (const QString &value : values) {
            // names().first() is the long name of every entry except help, which never reaches
            // here, so messages read "--width ...". The first error ends the program; later
            // options are not applied.
            const QString bad = option.apply(o, option.option.names().first(), value);
            if (!bad.isEmpty()) {
                return usage(bad);
            }
        }
    }
    // Checked after every value is applied, because --link may come after --vanish-for on the
    // command line.
    if (parser.isSet("vanish-for") && o.linkPath.empty()) {
        return usage("--vanish-for needs --link: the device comes back on a new pseudo-terminal, found by its link");
    }
    // The reverse is allowed: --silent-after alone leaves silentForMessages at its default.
    if (parser.isSet("silent-for") && !parser.isSet("silent-after")) {
        return usage("--silent-for needs --silent-after");
    }

    // The serving thread inherits this mask, so these signals reach sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // SIGHUP is waited for as well, so closing the terminal also reaches sigwait and stops the rig
    // through the same path.
    sigaddset(&stopSignals, SIGHUP);
    // This must come before rig.start. A thread created earlier would keep an unblocked mask, and
    // a signal delivered to it would take its default action and end the process without rig.stop.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    rig::Rig rig(o);
    std::string error;
    // A failed start prints the rig's own reason and exits with 1, kept apart from usage's 2.
    if (!rig.start(&error)) {
        std::fprintf(stderr, "trellum-rig: %s\n", error.c_str());
        return 1;
    }
    if (o.linkPath.empty()) {
        std::printf("trellum-rig: serving on %s\n", rig.slavePath().c_str());
    } else {
        std::printf("trellum-rig: serving on %s via %s\n", rig.slavePath().c_str(), o.linkPath.c_str());
    }
    // When stdout is a pipe it is fully buffered, so without this flush a script waiting for the
    // path line would not see it until exit.
    std::fflush(stdout);

    int received = 0;
    // Sleeps until one of the three blocked signals arrives; which one arrived is not used.
    sigwait(&stopSignals, &received);
    // Stops the rig before the final message, so "stopped" is printed only after the shutdown has
    // run.
    rig.stop();
    std::printf("trellum-rig: stopped\n");
    return 0;
}
