#pragma once
// What assistive technology reads of the widgets that Qt gives no fitting role: the two
// pictures (an image), the status line (a status bar) and its announcements (a
// notification); and a description that follows fast-changing content at a calm pace.

#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>

class QWidget;

// Gives PictureView, WholeScanCanvas, StatusLine and StatusAnnouncement their roles. Once
// per process; every widget that needs it calls it before it can be queried.
void installAccessibleRoles();

// Keeps a widget's accessible description up to date with `text` while changes come faster
// than anyone can listen: changed() costs a timer check, and the description (with its one
// change event) follows at most once per interval. A screen reader may speak the new
// description of the focused widget, which the picture area is at start: the interval keeps
// that to a word on progress now and then. now() brings it up to date at once.
class CalmDescription : public QObject {
public:
    static constexpr int IntervalMs = 2000;

    CalmDescription(QWidget *widget, std::function<QString()> text);
    void changed()
    {
        if (!m_timer.isActive())
            m_timer.start();
    }
    void now();

private:
    QWidget *m_widget;
    std::function<QString()> m_text;
    QTimer m_timer;
};
