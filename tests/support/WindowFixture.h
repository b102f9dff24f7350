#pragma once
// What the window tests start from: every message box recorded and answered (OK, or Yes
// while answerYes holds), the end of the program turned into a failure, and a window on a
// scripted link that has run its start-up.

#include "support/LinkFactory.h"
#include "support/MessageBoxes.h"
#include "support/ScriptedLink.h"
#include "support/WindowControls.h"
#include "acquire/ScanEngine.h"
#include "app/MainWindow.h"
#include "dialogs/CommonDialog.h"
#include "dialogs/ScriptedDialogBackend.h"

#include <QCheckBox>

#include <QtTest>
#include <memory>

// The windows' runs poll back to back, as fast as the link answers, so that a scan of the rig
// takes no longer than the rig's recording; the pace a user's wait keeps is test_engine's. The
// sign of life keeps its real timing: the rig's program keeps it on its own clock.
inline const bool windowWaitsPollBackToBack = [] {
    ScanEngine::setDefaultWaitPacing({0, 0, 0, 20, 15000, 45000});
    return true;
}();

// A test's window must not end the test's process: its ending is a failure instead.
inline void failOnEnding(MainWindow &w)
{
    w.setEndProgram([] { QFAIL("the program ended"); });
}

inline std::unique_ptr<MainWindow> makeScriptedWindow(ScriptedLink *&link)
{
    auto scripted = std::make_unique<ScriptedLink>();
    link = scripted.get();
    auto w = std::make_unique<MainWindow>(giveLink(std::move(scripted)));
    failOnEnding(*w);
    w->startUp();
    return w;
}

// The window's file dialogs scripted: the backend returned answers them.
inline ScriptedDialogBackend *scriptDialogs(MainWindow &w)
{
    auto backend = std::make_unique<ScriptedDialogBackend>();
    ScriptedDialogBackend *dialogs = backend.get();
    w.dialog().setBackend(std::move(backend));
    return dialogs;
}

// All display options off: a redraw then draws what live plotting draws.
inline void displayOptionsOff(MainWindow &w)
{
    adjustBox(w)->setChecked(false);
    cutBox(w)->setChecked(false);
    ignoreBox(w)->setChecked(false);
}
