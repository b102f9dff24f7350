#pragma once
// COM ports as a link test points them: a lookup over a map that the test fills, without
// the settings store (the program's map lives above the link).

#include "link/PortTarget.h"

#include <QHash>
#include <memory>
#include <optional>

class TestPorts {
public:
    void set(int port, const QString &path, std::optional<TowerKind> kind = std::nullopt)
    {
        (*m_ports)[port] = PortTarget{path, kind};
    }
    // Stays valid after this object is gone; sees every later set().
    PortLookup lookup() const
    {
        return [ports = m_ports](int port) { return ports->value(port); };
    }

private:
    std::shared_ptr<QHash<int, PortTarget>> m_ports = std::make_shared<QHash<int, PortTarget>>();
};
