#pragma once
// What the taskbar or dock entry of the program shows of a run, through the launcher-entry
// signal on the session bus (interface com.canonical.Unity.LauncherEntry, signal Update),
// which docks and task managers that support it follow. A run's length is not known before
// it ends (the RCX's program decides), so its progress bar stays hidden and the entry shows
// a count instead: the rows so far. Signals only: no reply is awaited, and without a session
// bus nothing is sent.

#include <QObject>
#include <QString>
#include <QVariantMap>

class LauncherProgress : public QObject {
    Q_OBJECT
public:
    // desktopFileId: the desktop file's id without ".desktop".
    explicit LauncherProgress(const QString &desktopFileId, QObject *parent = nullptr);

    void showCount(qint64 count);
    // Nothing shown: no run.
    void clear();

private:
    void send(const QVariantMap &properties);

    QString m_appUri;
};
