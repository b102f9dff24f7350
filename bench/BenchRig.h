#pragma once
// What the benchmarks on the simulated rig share: folders of their own for the settings and
// the scan journals, reading their options, and a rig that starts or ends the benchmark.

#include "Rig.h"

#include <QDir>
#include <QSettings>
#include <QTemporaryDir>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace bench {

// The user's port map, settings and scan journals stay out of it: for as long as this lives,
// they go to folders of the benchmark's own, which a child process it starts inherits.
struct PrivateHomes {
    QTemporaryDir config;
    QTemporaryDir data;

    PrivateHomes()
    {
        qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
        qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config.path());
    }
};

// The value after `name` on the command line, or `fallback`.
inline int numberOption(int argc, char **argv, const char *name, int fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (qstrcmp(argv[i], name) == 0)
            return std::atoi(argv[i + 1]);
    return fallback;
}

inline double doubleOption(int argc, char **argv, const char *name, double fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (qstrcmp(argv[i], name) == 0)
            return std::atof(argv[i + 1]);
    return fallback;
}

inline QString textOption(int argc, char **argv, const char *name, const QString &fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (qstrcmp(argv[i], name) == 0)
            return QString::fromLocal8Bit(argv[i + 1]);
    return fallback;
}

inline bool flag(int argc, char **argv, const char *name)
{
    for (int i = 1; i < argc; ++i)
        if (qstrcmp(argv[i], name) == 0)
            return true;
    return false;
}

// The rig with its link in `folder`; a rig that cannot start ends the benchmark, saying why.
inline std::unique_ptr<rig::Rig> startRig(rig::Options o, const QString &folder, const char *benchName)
{
    o.linkPath = QDir(folder).filePath(QStringLiteral("com1")).toStdString();
    auto rcx = std::make_unique<rig::Rig>(o);
    std::string error;
    if (!rcx->start(&error)) {
        std::fprintf(stderr, "%s: the rig did not start: %s\n", benchName, error.c_str());
        std::exit(1);
    }
    return rcx;
}

} // namespace bench
