#pragma once
// The end-to-end set-up: the simulated rig on a pseudo-terminal with COM1 mapped to it, and
// the program's window on its real serial link.

#include "Rig.h"
#include "support/LinkFactory.h"
#include "support/WatchedLink.h"
#include "support/WindowFixture.h"
#include "app/MainWindow.h"
#include "app/PortMap.h"
#include "app/ProgramLink.h"

#include <QDir>
#include <memory>
#include <string>

// Two batches of three short rows: a whole scan in well under a second.
inline rig::Options smallRigScan()
{
    rig::Options o;
    o.width = 20;
    o.rows = 6;
    o.rowsPerBatch = 3;
    return o;
}

// The RCX's clock at 1x against Trellum's own timers (the 7-second abort timer, the link's
// patience), for the paths where that race matters (Stop mid-row, a row longer than the
// abort timer): three rows of 40 readings, each about 9 s out and 9 s home, a minute a page.
inline rig::Options realPaceRigScan()
{
    rig::Options o;
    o.width = 40;
    o.rows = 3;
    o.rowsPerBatch = 1;
    o.clockRate = 1.0;
    return o;
}

// Starts the rig with its link in `folder` and maps COM1 to it (the tower kind as the rig's).
// Null, with the reason in `error`, if it cannot start.
inline std::unique_ptr<rig::Rig> startRigOnCom1(rig::Options options, const QString &folder, std::string *error)
{
    options.linkPath = QDir(folder).filePath(QStringLiteral("com1")).toStdString();
    auto scanner = std::make_unique<rig::Rig>(options);
    if (!scanner->start(error))
        return nullptr;
    // Stored in the settings, which a child process reads as well.
    PortMap::setDevicePath(1, QString::fromStdString(scanner->linkPath()));
    PortMap::setTowerKind(1, options.usb ? PortMap::TowerKind::Usb : PortMap::TowerKind::Serial);
    return scanner;
}

// The window as the program makes it, on the serial link, started up; its ending a failure.
inline std::unique_ptr<MainWindow> makeRigWindow()
{
    auto w = std::make_unique<MainWindow>(makeProgramLink);
    failOnEnding(*w);
    w->startUp();
    return w;
}

// The same window, its link watched by the test: `watched` logs every call the run makes and
// can start a fault at one of them.
inline std::unique_ptr<MainWindow> makeWatchedRigWindow(WatchedLink *&watched)
{
    auto link = std::make_unique<WatchedLink>(makeProgramLink());
    watched = link.get();
    auto w = std::make_unique<MainWindow>(giveLink(std::move(link)));
    failOnEnding(*w);
    w->startUp();
    return w;
}
