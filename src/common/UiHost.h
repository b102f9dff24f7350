#pragma once
// What the long operations need of the window: the status line, the pointer and a yield.
// The window implements it; tests can too.

#include <QString>

class UiHost {
public:
    virtual ~UiHost() = default;
    virtual void setStatus(const QString &text) = 0;
    virtual QString status() const = 0;
    virtual void setHourglass(bool on) = 0;
    // Processes pending events: whatever a click or a timer triggers runs to its end inside.
    virtual void yieldEvents() = 0;
};
