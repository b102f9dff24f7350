#pragma once
// Desktop notifications through the freedesktop notification service on the session bus.
// One notification of ours stands at a time: a new one replaces the one still shown. A click
// on it is reported as activated(). Every call is asynchronous; without a notification
// service nothing is shown and nothing else changes.

#include <QObject>
#include <QString>

class DesktopNotifier : public QObject {
    Q_OBJECT
public:
    // appName: the sender's name the service shows; desktopEntry: the desktop file's id
    // without ".desktop", which also names the icon.
    DesktopNotifier(const QString &appName, const QString &desktopEntry, QObject *parent = nullptr);

    void notify(const QString &summary, const QString &body);

signals:
    void activated();

private slots:
    void actionInvoked(uint id, const QString &action);
    void notificationClosed(uint id, uint reason);

private:
    void listen();

    QString m_appName;
    QString m_desktopEntry;
    uint m_shown = 0;  // the service's id of ours that stands, 0: none
    // The last one shown: a notification center may keep it, clickable, after it closed.
    uint m_latest = 0;
    bool m_listening = false;
};
