#pragma once
// What the window tests start from: every message box recorded and answered (OK, or Yes
// while answerYes holds), the end of the program turned into a failure, and a window on a
// scripted link that has run its start-up.

#include "support/LinkFactory.h"
#include "support/ScriptedSpirit.h"
#include "app/frmMain.h"

#include <QList>
#include <QtTest>
#include <memory>

struct AnsweredMessageBoxes {
    QList<MsgBoxRequest> boxes;
    bool answerYes = true;

    void installHandlers()
    {
        boxes.clear();
        answerYes = true;
        setMessageBoxHandler([this](const MsgBoxRequest &r) {
            boxes << r;
            return r.buttons == MsgButtons::Ok || answerYes;
        });
        setEndProgramHandler([] { QFAIL("the program ended"); });
    }
};

inline std::unique_ptr<frmMain> makeScriptedWindow(ScriptedSpirit *&link)
{
    auto scripted = std::make_unique<ScriptedSpirit>();
    link = scripted.get();
    auto w = std::make_unique<frmMain>(giveLink(std::move(scripted)));
    w->Form_Load();
    return w;
}
