/*
 * Runs the link check as four stages in a fixed order, each a member-function pointer on RcxLink,
 * and puts each stage's name in the status line before calling it. The first stage that fails ends
 * the check, with its 1-based position as the outcome. Past the stages it asks the RCX for its
 * versions and, when the caller needs a running program, for variable 5. Each unanswered or
 * unfitting answer maps to one of the header's outcome codes. outcomeText turns a Result's
 * outcome, signal and firmware into the user's message, and signalMeaning puts the known values of
 * variable 5 into words for that text and for the scan-anyway question.
 */
#include "acquire/LinkCheck.h"

#include "link/RcxLink.h"
#include "common/UiHost.h"
#include "link/codec/RigFaults.h"
#include "link/codec/Signalling.h"

namespace linkcheck {

namespace {

// What variable 5 suggests, in a user's words.
QString signalMeaning(std::int16_t signal)
{
    // Only the three protocol values get an explanation; any other value, a fault code included,
    // is shown as a plain number.
    switch (signal) {
    case signalling::SignalGoOn:
        return QStringLiteral("0 (as new firmware leaves it, or a program that ended)");
    case signalling::SignalStop:
        return QStringLiteral("5555 (a stop request that no program took)");
    case signalling::SignalBatchReady:
        return QStringLiteral("9999 (as a scanning program leaves it when it has ended)");
    default:
        return QString::number(signal);
    }
}

} // namespace

Result check(RcxLink &link, UiHost &ui, Needs needs)
{
    struct Stage {
        const char *status;
        bool (RcxLink::*check)();
    };
    // Position is the outcome number, which outcomeText's cases 1..3 read; a fifth stage would
    // return 5, the same number as NoFirmware.
    static constexpr Stage stages[] = {
        {"Initiating SPIRIT...", &RcxLink::OpenLink},
        {"Checking tower cable...", &RcxLink::CheckTowerCable},
        {"Checking tower...", &RcxLink::CheckTower},
        {"Checking for RCX...", &RcxLink::CheckRcx},
    };
    Result result;
    int stage = 0;
    for (const Stage &s : stages) {
        // Incremented before the call, so a failing first stage gives 1, never the 0 that means
        // passed.
        ++stage;
        ui.setStatus(QString::fromLatin1(s.status));
        // Lets the new status repaint before the stage's call blocks.
        ui.yieldEvents();
        if (!(link.*s.check)()) {
            result.outcome = stage;
            return result;
        }
    }
    // Only what the RCX's documented requests answer: Get versions (a ROM without firmware
    // gives 0.0, and answers nothing but the firmware download's requests), then variable 5.
    std::optional<RcxVersions> versions;
    // Only LinkError is turned into an outcome; any other exception leaves check() to its caller.
    try {
        versions = link.GetVersions();
    } catch (const LinkError &) {
        result.outcome = NoVersions; // the link's reason stays in lastFailure()
        return result;
    }
    // No versions at all: the result keeps outcome 0 and firmware -1, and the check passes without
    // further questions.
    if (!versions)
        return result;
    if (!versions->hasFirmware()) {
        result.outcome = NoFirmware;
        return result;
    }
    // For example, 3.28 gives 328 and passes, while 3.09 gives 309, below 328, and yields
    // OldFirmware.
    result.firmware = versions->firmwareMajor * 100 + versions->firmwareMinor;
    if (result.firmware < FirstFirmwareForProgram) {
        result.outcome = OldFirmware;
        return result;
    }
    // The link stays open with signal left empty; variable 5 is left for the run to read.
    if (needs == Needs::Firmware)
        return result;
    try {
        result.signal = link.ReadValue(signalling::SourceVariable, signalling::SignalVariable);
    } catch (const LinkError &) {
        result.outcome = SignalUnread;
        return result;
    }
    // Fault codes are tested first, so a fault never reads as a program that is not running; any
    // other value passes with signal set.
    if (rigfaults::isFault(*result.signal))
        result.outcome = RigFault;
    else if (!signalling::programWaitsToStart(*result.signal))
        result.outcome = ProgramNotRunning;
    return result;
}

QString outcomeText(int outcome, Purpose purpose, std::optional<std::int16_t> signal, int firmware)
{
    switch (outcome) {
    case 0:
        return QStringLiteral("COM port test successfully completed!");
    case 1:
        return QStringLiteral("Another program has the COM port open, or the COM port is not connected.  "
                              "Close the program's connection and check cable connection before using Trellum.");
    case 2:
        return QStringLiteral("Unable to find a tower connected to the COM port.");
    case 3:
        return QStringLiteral("Found a tower connected to the COM port, but it's not working.");
    case NoFirmware:
        return QStringLiteral("The RCX has no firmware. A new RCX has none, and an RCX loses it when its batteries "
                              "are out for more than a few seconds.\n\nPut firmware on it with \"Put Firmware on "
                              "RCX…\" (right-click the port list), from the firmware file that came with the RCX; "
                              "then put the scanning program on it.");
    case OldFirmware:
        return QStringLiteral("The RCX's firmware is version %1, too old for the scanning program, which needs "
                              "version %2 or later (the RCX 2.0 firmware; the first RCX's firmware is 3.09).\n\n"
                              "Put the RCX 2.0 firmware on it with \"Put Firmware on RCX…\" (right-click the port "
                              "list); then put the scanning program on it.")
            .arg(QStringLiteral("%1.%2").arg(firmware / 100).arg(firmware % 100, 2, 10, QLatin1Char('0')),
                 QStringLiteral("%1.%2").arg(FirstFirmwareForProgram / 100).arg(FirstFirmwareForProgram % 100));
    case ProgramNotRunning:
        return QStringLiteral("The RCX has firmware, but its variable 5 holds %1: this suggests that its scanning "
                              "program is not running (it was not started, another program runs, or it ended).\n\n"
                              "Start the scanning program on the RCX (choose its program slot and press Run), or "
                              "put it on the RCX and start it with \"Put Scanning Program on RCX\" (right-click the "
                              "port list).")
            .arg(signalMeaning(signal.value_or(signalling::SignalGoOn)));
    case NoVersions:
        return QStringLiteral("The RCX answered, but not when asked for its versions, which an RCX answers with or "
                              "without firmware.\n\nPlace the RCX facing the tower, within about 10 cm, keep the "
                              "path clear, and try again.");
    case SignalUnread:
        return QStringLiteral("The RCX has firmware, but did not answer when asked for its variable 5, which the "
                              "scan is paced by.\n\nPlace the RCX facing the tower, within about 10 cm, keep the "
                              "path clear, and try again. If it goes on, put firmware on it again (\"Put Firmware "
                              "on RCX…\", right-click the port list).");
    case RigFault:
        return QStringLiteral("%1\n\nThe scanning program on the RCX stopped on this fault and waits. Once the rig "
                              "is fixed, start the program on the RCX again (Run).")
            .arg(QString::fromStdString(rigfaults::faultMessage(signal.value_or(rigfaults::FirstCode))));
    // Covers stage 4 and any number not listed above; only this text depends on purpose.
    default:
        return purpose == Purpose::Scan ? QStringLiteral("Unable to find the RCX.")
                                        : QStringLiteral("COM port works fine, but didn't find the RCX.");
    }
}

QString scanAnywayQuestion(std::int16_t signal)
{
    // Uses the same wording of the value as the ProgramNotRunning text, so both messages describe
    // variable 5 alike.
    return QStringLiteral("The RCX's variable 5 holds %1. This suggests that its scanning program is not running, "
                          "but a program that waits for Trellum's first 0 with this value scans all the same.\n\n"
                          "Scan anyway?")
        .arg(signalMeaning(signal));
}

} // namespace linkcheck
