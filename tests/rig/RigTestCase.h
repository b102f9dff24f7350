#pragma once
// A test class whose cases each start a rig of their own on a pseudo-terminal, linked from a
// temporary folder, as a PC finds it (tests/rig/PcPort.h is the PC's end); the case's
// cleanup() resets m_rig.

#include "Rig.h"

#include <QObject>
#include <QTemporaryDir>

#include <memory>
#include <string>

class RigTestCase : public QObject {
protected:
    QTemporaryDir m_dir;
    std::unique_ptr<rig::Rig> m_rig;

    std::string link() const { return m_dir.filePath("rcx").toStdString(); }
    // A rig for `o` serving at link(); false, with the reason as a warning, when it does not start.
    bool start(rig::Options o)
    {
        o.linkPath = link();
        m_rig = std::make_unique<rig::Rig>(o);
        std::string error;
        if (!m_rig->start(&error)) {
            qWarning("the rig does not start: %s", error.c_str());
            return false;
        }
        return true;
    }
};
