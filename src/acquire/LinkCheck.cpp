#include "acquire/LinkCheck.h"

#include "link/RcxLink.h"
#include "common/UiHost.h"
#include "link/codec/Signalling.h"

namespace linkcheck {

int run(RcxLink &link, UiHost &ui, Needs needs)
{
    struct Stage {
        const char *status;
        bool (RcxLink::*check)();
    };
    static constexpr Stage stages[] = {
        {"Initiating SPIRIT...", &RcxLink::OpenLink},
        {"Checking tower cable...", &RcxLink::CheckTowerCable},
        {"Checking tower...", &RcxLink::CheckTower},
        {"Checking for RCX...", &RcxLink::CheckRcx},
    };
    int stage = 0;
    for (const Stage &s : stages) {
        ++stage;
        ui.setStatus(QString::fromLatin1(s.status));
        ui.yieldEvents();
        if (!(link.*s.check)())
            return stage;
    }
    // Only what the RCX's documented requests answer: Get versions (a ROM without firmware
    // gives 0.0, and answers nothing but the firmware download's requests), then variable 5.
    // A failure of these leaves the outcome as the four stages gave it.
    try {
        const std::optional<RcxVersions> versions = link.GetVersions();
        if (!versions)
            return 0;
        if (!versions->hasFirmware())
            return NoFirmware;
        if (needs == Needs::FirmwareAndProgram &&
            !signalling::programWaitsToStart(link.ReadValue(signalling::SourceVariable, signalling::SignalVariable)))
            return ProgramNotRunning;
    } catch (const LinkError &) {
    }
    return 0;
}

QString outcomeText(int outcome, Purpose purpose)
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
    case ProgramNotRunning:
        return QStringLiteral("The RCX has firmware, but its scanning program is not running (it was not started, "
                              "another program runs, or it ended).\n\nStart the scanning program on the RCX "
                              "(choose its program slot and press Run), or put it on the RCX and start it with "
                              "\"Put Scanning Program on RCX\" (right-click the port list).");
    default:
        return purpose == Purpose::Scan ? QStringLiteral("Unable to find the RCX.")
                                        : QStringLiteral("COM port works fine, but didn't find the RCX.");
    }
}

} // namespace linkcheck
