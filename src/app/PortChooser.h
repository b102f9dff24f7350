#pragma once
// "Device for COMn…": the dialog behind the port list's context menu, where the user picks
// the device that a port stands for among the devices present now, or types a path, and the
// tower kind. The choice is stored in the port map, where the link reads it at its next open.

#include <QDialog>
#include <QList>
#include <functional>

class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;

class PortChooser : public QDialog {
    Q_OBJECT
public:
    PortChooser(int port, QWidget *parent = nullptr);

    int port() const { return m_port; }
    // Re-reads the devices present; the dialog does so when it opens.
    void readDevices();

    // The parts a user works with, named for tests as well.
    QListWidget *deviceList() const { return m_list; }
    QLineEdit *pathEdit() const { return m_path; }
    QComboBox *towerBox() const { return m_tower; }

    void accept() override; // stores the choice

private:
    void updateTowerHint();

    int m_port;
    QListWidget *m_list = nullptr;
    QLineEdit *m_path = nullptr;
    QComboBox *m_tower = nullptr;
    QLabel *m_towerHint = nullptr;
};

// Gives `portList` (COM1..COM4) its context menu with "Device for COMn…" for the port shown.
// `chosen` runs after a choice was stored, so the window can bring its tooltip up to date.
// `more` follows it (putting the program or firmware on the RCX).
void installPortChooser(QComboBox *portList, std::function<void()> chosen, QList<QAction *> more = {});
