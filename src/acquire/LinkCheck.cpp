#include "acquire/LinkCheck.h"

#include "link/RcxLink.h"
#include "common/UiHost.h"

namespace linkcheck {

int run(RcxLink &link, UiHost &ui)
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
    default:
        return purpose == Purpose::Scan ? QStringLiteral("Unable to find the RCX.")
                                        : QStringLiteral("COM port works fine, but didn't find the RCX.");
    }
}

} // namespace linkcheck
