#pragma once
// COM1..COM4 as the user picks them, mapped to the devices of this machine. The map lives
// in the settings store (section "Ports"), so a user can point a port at a USB tower or at
// the simulated rig's link without a rebuild. The link asks it through lookup().

#include "link/PortTarget.h"

#include <QString>
#include <optional>

class PortMap {
public:
    using TowerKind = ::TowerKind;

    // The program's link reads the map through this, at every open.
    static PortLookup lookup();
    static PortTarget target(int port);

    // "COM1" for port 1; the key under which the device path is stored.
    static QString portName(int port);
    // The device when the settings name none: /dev/ttyS0.. on Linux, "COM1".. on Windows.
    static QString defaultDevicePath(int port);
    static QString devicePath(int port);
    static void setDevicePath(int port, const QString &path);

    // The tower kind stored for the port, if any ("serial" or "usb"; anything else is ignored).
    static std::optional<TowerKind> storedTowerKind(int port);
    // The stored kind, else serial for a terminal device and USB for any other device.
    static TowerKind towerKind(int port, bool deviceIsTerminal);
    static void setTowerKind(int port, TowerKind kind);
    // Back to following the device.
    static void clearTowerKind(int port);

    // "COM1: /dev/ttyS0", for a tooltip.
    static QString describe(int port);
};
