#pragma once
// What the window tests start from: every message box recorded and answered (OK, or Yes
// while answerYes holds), the end of the program turned into a failure, and a window on a
// scripted link that has run its start-up.

#include "support/LinkFactory.h"
#include "support/MessageBoxes.h"
#include "support/ScriptedSpirit.h"
#include "support/WindowControls.h"
#include "app/frmMain.h"
#include "dialogs/CommonDialog.h"
#include "dialogs/ScriptedDialogBackend.h"

#include <QCheckBox>

#include <QtTest>
#include <memory>

// A test's window must not end the test's process: its ending is a failure instead.
inline void failOnEnding(frmMain &w)
{
    w.setEndProgram([] { QFAIL("the program ended"); });
}

inline std::unique_ptr<frmMain> makeScriptedWindow(ScriptedSpirit *&link)
{
    auto scripted = std::make_unique<ScriptedSpirit>();
    link = scripted.get();
    auto w = std::make_unique<frmMain>(giveLink(std::move(scripted)));
    failOnEnding(*w);
    w->Form_Load();
    return w;
}

// The window's file dialogs scripted: the backend returned answers them.
inline ScriptedDialogBackend *scriptDialogs(frmMain &w)
{
    auto backend = std::make_unique<ScriptedDialogBackend>();
    ScriptedDialogBackend *dialogs = backend.get();
    w.objDialog().setBackend(std::move(backend));
    return dialogs;
}

// All display options off: a redraw then draws what live plotting draws.
inline void displayOptionsOff(frmMain &w)
{
    chkAdjust(w)->setChecked(false);
    chkCut(w)->setChecked(false);
    chkIgnore(w)->setChecked(false);
}
