#pragma once
// What the journal's writer and its recovery share of the files on disk: their names, the
// lock beside each, and a path as a message shows it.

#include <QDir>
#include <QLockFile>
#include <QString>

#include <memory>

namespace journalfiles {

inline const QString Suffix = QStringLiteral(".journal");
// A journal whose run went on after its writing failed.
inline const QString IncompleteSuffix = QStringLiteral(".incomplete") + Suffix;

inline QString shown(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

inline std::shared_ptr<QLockFile> lockFor(const QString &journal)
{
    auto lock = std::make_shared<QLockFile>(journal + QStringLiteral(".lock"));
    // Never stale by age: a scan may run for hours. A lock whose process is gone is stale.
    lock->setStaleLockTime(0);
    return lock;
}

} // namespace journalfiles
