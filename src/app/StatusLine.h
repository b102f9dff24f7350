#pragma once
// lblStatus: the status line, which a scan changes up to ~47 times a second. Assistive
// technology hears a text only once it has settled (unchanged for SettleMs), and a
// settled text only when it differs from the last one it heard: a burst of "Loading
// pixels..." and "Drawing pixels..." is passed over, "Ready for input!" or "Picture
// acquired!" is announced.
//
// Qt 6.4 has no announcement event, and its AT-SPI bridge passes no Alert event on. What
// screen readers do speak, unfocused, is a notification that becomes showing (a
// notification inside a status bar is the toolkits' status-bar message). So the line is a
// status bar whose accessible name is the settled text (set explicitly, which also stops
// QLabel's name-change event on every setText), and a settled text shows its
// notification child anew with that text as its name: one ObjectShow per milestone.

#include <QLabel>
#include <QTimer>

class StatusLine : public QLabel {
    Q_OBJECT
public:
    static constexpr int SettleMs = 400;

    explicit StatusLine(const QString &text, QWidget *parent = nullptr);

    // Called for every status text: a label update and a timer check, nothing more.
    void setStatus(const QString &text)
    {
        setText(text);
        if (m_settle.isActive())
            m_changed = true;
        else
            m_settle.start();
    }

private:
    void settleCheck();

    QWidget *m_announcement = nullptr;
    QTimer m_settle;
    bool m_changed = false; // since the settle timer last started
};
