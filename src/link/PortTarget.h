#pragma once
// Where a COM port leads, as the link is told it: the device path and, where the user fixed
// one, the tower kind. The link does not know where the mapping is kept.

#include <QString>
#include <functional>
#include <optional>

enum class TowerKind {
    Serial, // echoes every byte the PC sends
    Usb,    // no echo
};

struct PortTarget {
    QString devicePath;
    std::optional<TowerKind> towerKind; // none: decided by the device
};

// Port 1..4 to its target, asked anew at every open (the user may have changed it).
using PortLookup = std::function<PortTarget(int port)>;

// The kind fixed for the port, else serial for a terminal device and USB for any other.
inline TowerKind towerKindOf(const PortTarget &target, bool deviceIsTerminal)
{
    if (target.towerKind)
        return *target.towerKind;
    return deviceIsTerminal ? TowerKind::Serial : TowerKind::Usb;
}
