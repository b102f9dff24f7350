#pragma once
// The program's message boxes: one look for all of them (no icon, plain text, the program's
// title unless another is given, the system's reason behind "Show Details...").

#include <QString>
#include <QStringList>

class QWidget;

// Buttons: OK alone, or Yes and No.
enum class MsgButtons { Ok, YesNo };

struct MsgBoxRequest {
    QWidget *parent = nullptr;
    QString text;
    QString title;   // empty: "Trellum"
    QString details; // optional: the operating system's reason and similar
    MsgButtons buttons = MsgButtons::Ok;
    bool modeless = false; // OK only: shown without waiting for it, so that a scan goes on
};

// Shows the box and waits for it (unless modeless). Returns true for OK or Yes.
bool showMessageBox(const MsgBoxRequest &request);

// A question with answers of its own, in the same look. The first answer is the default
// (Return); Esc gives escapeIndex. Returns the index of the answer given.
int askChoice(QWidget *parent, const QString &text, const QString &title, const QStringList &answers,
              int escapeIndex);
