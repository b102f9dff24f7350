#pragma once
// Keeps the machine from going to sleep, and the session from idling into the screen saver
// or suspend, while it is held: the login manager's inhibitor lock on the system bus (a file
// descriptor: closing it gives the lock back) and the session's screen-saver inhibit (a
// cookie), where there is one. Every call is asynchronous, so a slow or missing service never
// holds up the window; a service that is missing or refuses is left alone.
//
// A process that ends at once (Exit, the close box) gives both back with it: the kernel
// closes the descriptor, and the screen saver drops the inhibits of a caller that left the bus.

#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>

class QDBusPendingCallWatcher;

class SleepInhibitor : public QObject {
    Q_OBJECT
public:
    // who: the name the services show for the program.
    explicit SleepInhibitor(const QString &who, QObject *parent = nullptr);
    ~SleepInhibitor() override;

    // why: the reason the services show, e.g. to a user who asks to suspend. Holding again
    // while held changes nothing.
    void hold(const QString &why);
    void release();
    bool isHeld() const { return m_held; }

private:
    void lockReplied(QDBusPendingCallWatcher *call, quint64 hold);
    void cookieReplied(QDBusPendingCallWatcher *call, quint64 hold);
    void giveBackCookie(uint cookie);

    QString m_who;
    bool m_held = false;
    // Tells a reply to an earlier hold, released before the reply came, from the current one.
    quint64 m_hold = 0;
    QDBusUnixFileDescriptor m_lock;
    uint m_cookie = 0;
    bool m_hasCookie = false;
};
