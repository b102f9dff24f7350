/*
 * Builds the dialog that maps one COM port to a device path and a tower kind, and attaches it to a
 * port list's context menu. The constructor takes the stored path and kind from PortMap, fills the
 * list through readDevices and wires the widgets so that picking an entry writes its path into the
 * field, and any change of path or tower choice redoes the hint. Nothing is stored until accept,
 * and the caller's callback runs only after an accepted dialog.
 */
#include "PortChooser.h"

#include "link/DeviceList.h"
#include "app/PortMap.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Indices of the tower box's items, in the order they are added; the constructor and accept
// translate between these values and the stored kinds.
enum TowerChoice { FollowDevice, SerialTower, UsbTower };

} // namespace

PortChooser::PortChooser(int port, QWidget *parent) : QDialog(parent), m_port(port)
{
    setObjectName(QStringLiteral("portChooser"));
    setWindowTitle(QStringLiteral("Device for %1").arg(PortMap::portName(port)));

    auto *intro = new QLabel(QStringLiteral("Choose the device that %1 stands for, or type its path.")
                                 .arg(PortMap::portName(port)),
                             this);
    intro->setWordWrap(true);

    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("deviceList"));
    m_list->setMinimumWidth(460);
    auto *lookAgain = new QPushButton(QStringLiteral("&Look again"), this);
    lookAgain->setObjectName(QStringLiteral("lookAgain"));
    lookAgain->setAutoDefault(false);

    // PortMap::devicePath falls back to the default path when the store holds none or a blank one,
    // so the field starts non-empty and OK starts enabled.
    m_path = new QLineEdit(PortMap::devicePath(port), this);
    m_path->setObjectName(QStringLiteral("devicePath"));
    m_path->setPlaceholderText(QStringLiteral("/dev/ttyUSB0"));

    m_tower = new QComboBox(this);
    m_tower->setObjectName(QStringLiteral("towerKind"));
    m_tower->addItem(QStringLiteral("As the device says"));
    m_tower->addItem(QStringLiteral("Serial tower (echoes)"));
    m_tower->addItem(QStringLiteral("USB tower (no echo)"));
    // Without a stored kind the box stays on its first item, FollowDevice.
    if (const auto stored = PortMap::storedTowerKind(port)) {
        m_tower->setCurrentIndex(*stored == PortMap::TowerKind::Usb ? UsbTower : SerialTower);
    }
    m_towerHint = new QLabel(this);
    m_towerHint->setObjectName(QStringLiteral("towerHint"));
    m_towerHint->setWordWrap(true);

    auto *form = new QFormLayout;
    form->addRow(QStringLiteral("&Path:"), m_path);
    form->addRow(QStringLiteral("&Tower:"), m_tower);
    form->addRow(QString(), m_towerHint);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    auto *listRow = new QHBoxLayout;
    listRow->addWidget(m_list, 1);
    listRow->addWidget(lookAgain, 0, Qt::AlignTop);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(intro);
    layout->addLayout(listRow);
    layout->addLayout(form);
    layout->addWidget(buttons);

    connect(lookAgain, &QPushButton::clicked, this, &PortChooser::readDevices);
    // The selection, not the current item: the list makes its first entry current by itself
    // when it gets the focus, and that is no choice of the user's. A click, the arrow keys and
    // code all select; a click on the entry already selected takes it again after typing.
    const auto pick = [this](QListWidgetItem *item) {
        // The placeholder entry shown when no device is present has no flags, so it never writes
        // into the path field.
        if (item && (item->flags() & Qt::ItemIsEnabled)) {
            m_path->setText(item->data(Qt::UserRole).toString());
        }
    };
    connect(m_list, &QListWidget::itemSelectionChanged, this, [this, pick] {
        const QList<QListWidgetItem *> selected = m_list->selectedItems();
        if (!selected.isEmpty()) {
            pick(selected.first());
        }
    });
    connect(m_list, &QListWidget::itemClicked, this, pick);
    connect(m_list, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem *item) {
        if (item->flags() & Qt::ItemIsEnabled) {
            accept();
        }
    });
    connect(buttons, &QDialogButtonBox::accepted, this, &PortChooser::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &PortChooser::reject);
    QPushButton *ok = buttons->button(QDialogButtonBox::Ok);
    // OK stays disabled while the path is blank, and the hint is redone because in FollowDevice
    // mode it describes the typed path.
    connect(m_path, &QLineEdit::textChanged, this, [this, ok](const QString &text) {
        ok->setEnabled(!text.trimmed().isEmpty());
        updateTowerHint();
    });
    connect(m_tower, &QComboBox::currentIndexChanged, this, &PortChooser::updateTowerHint);

    readDevices();
    // Called once by hand because the initial path and tower index were set before their signals
    // were connected.
    updateTowerHint();
}

// Rebuilds the list from scratch: each present device becomes an entry whose user data holds its
// path, with a second line showing that path when it differs from the system path.
void PortChooser::readDevices()
{
    m_list->clear();
    const QList<PresentDevice> devices = presentDevices();
    for (const PresentDevice &d : devices) {
        QString text = d.summary();
        if (d.path != d.systemPath) {
            text += QStringLiteral("\n    ") + d.path;
        }
        auto *item = new QListWidgetItem(text, m_list);
        item->setData(Qt::UserRole, d.path);
        item->setToolTip(d.path);
    }
    // With nothing present, a single flagless entry says what to do; it cannot be selected or
    // picked.
    if (devices.isEmpty()) {
        auto *item = new QListWidgetItem(
            QStringLiteral("No serial device and no USB tower is present. Plug the tower in and look again, "
                           "or type a path below."),
            m_list);
        item->setFlags(Qt::NoItemFlags);
    }
    // The device the port stands for now is marked, if it is present.
    const QString current = QFileInfo(m_path->text().trimmed()).canonicalFilePath();
    // Paths are compared in canonical form, so a link typed in the field matches the device it
    // resolves to; a path that does not exist gives an empty canonical path and nothing is marked.
    // Only the first match is made current.
    for (int i = 0; i < m_list->count() && !current.isEmpty(); ++i) {
        QListWidgetItem *item = m_list->item(i);
        if (QFileInfo(item->data(Qt::UserRole).toString()).canonicalFilePath() == current) {
            const QSignalBlocker keepPath(m_list); // the typed form (a link, say) stays as it is
            m_list->setCurrentItem(item);
            break;
        }
    }
}

// Only the FollowDevice choice gets a hint, telling which kind the typed device would be treated
// as; an explicit serial or USB choice empties the hint and hides the label.
void PortChooser::updateTowerHint()
{
    const QString path = m_path->text().trimmed();
    QString hint;
    if (m_tower->currentIndex() == FollowDevice) {
        if (!QFileInfo::exists(path)) {
            hint = QStringLiteral("%1 is not there now; a terminal will be taken for a serial tower, "
                                  "anything else for a USB tower.")
                       .arg(path);
        } else if (looksLikeTerminal(path)) {
            hint = QStringLiteral("A terminal: spoken to as a serial tower, which echoes.");
        } else {
            hint = QStringLiteral("Not a terminal: spoken to as a USB tower, without echo.");
        }
    }
    m_towerHint->setText(hint);
    m_towerHint->setVisible(!hint.isEmpty());
}

void PortChooser::accept()
{
    const QString path = m_path->text().trimmed();
    if (path.isEmpty()) {
        return;
    }
    PortMap::setDevicePath(m_port, path);
    // Any index other than the two explicit ones, FollowDevice included, removes the stored kind,
    // so the port goes back to following its device.
    switch (m_tower->currentIndex()) {
    case SerialTower:
        PortMap::setTowerKind(m_port, PortMap::TowerKind::Serial);
        break;
    case UsbTower:
        PortMap::setTowerKind(m_port, PortMap::TowerKind::Usb);
        break;
    default:
        PortMap::clearTowerKind(m_port);
        break;
    }
    QDialog::accept();
}

void installPortChooser(QComboBox *portList, std::function<void()> chosen, QList<QAction *> more)
{
    portList->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(portList, &QWidget::customContextMenuRequested, portList,
                     [portList, chosen = std::move(chosen), more](const QPoint &at) {
                         // COM1 sits at index 0, so index 2 gives port 3; with no item current the
                         // index is -1, giving 0, which is replaced by port 1 in both the menu
                         // text and the dialog.
                         const int port = portList->currentIndex() + 1; // -1: none shown, COM1 is the default
                         QMenu menu(portList);
                         QAction *device = menu.addAction(
                             QStringLiteral("Device for %1…").arg(PortMap::portName(port < 1 ? 1 : port)));
                         device->setObjectName(QStringLiteral("chooseDevice"));
                         if (!more.isEmpty()) {
                             menu.addSeparator();
                             menu.addActions(more);
                         }
                         // exec returns the action chosen, or null when the menu is dismissed;
                         // anything but the device action ends here.
                         if (menu.exec(portList->mapToGlobal(at)) != device) {
                             return;
                         }
                         // The dialog is parented to the combo's window and run modally; chosen
                         // runs only when accepted and non-empty.
                         PortChooser dialog(port < 1 ? 1 : port, portList->window());
                         if (dialog.exec() == QDialog::Accepted && chosen) {
                             chosen();
                         }
                     });
}
