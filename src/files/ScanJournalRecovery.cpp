// Recovery at start-up: the journals that no running Trellum owns, read and offered, moved
// aside when they cannot be read; an orphan adopted as this process's journal, or dropped.
#include "files/ScanJournal.h"

#include "files/ScanJournalFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>

#include <algorithm>

using namespace journalfiles;

namespace {

const QString DamagedSuffix = QStringLiteral(".damaged");

// Mapped where the platform allows, so that a long scan's journal is not read into memory
// a second time.
journalformat::ReadOutcome readJournalFile(QFile &file)
{
    journalformat::ReadOutcome outcome;
    if (file.size() == 0) {
        outcome = journalformat::readJournal({});
    } else if (uchar *map = file.map(0, file.size())) {
        outcome = journalformat::readJournal(
            std::string_view(reinterpret_cast<const char *>(map), static_cast<std::size_t>(file.size())));
        file.unmap(map);
    } else {
        const QByteArray bytes = file.readAll();
        outcome = journalformat::readJournal(std::string_view(bytes.constData(), bytes.size()));
    }
    return outcome;
}

// Moves a journal that cannot be recovered out of the way of the next start, never over an
// earlier one; returns the message for the user.
QString moveAside(const QString &path, const std::string &fault)
{
    QString aside = path + DamagedSuffix;
    for (int i = 2; QFileInfo::exists(aside); ++i)
        aside = QStringLiteral("%1%2.%3").arg(path, DamagedSuffix).arg(i);
    const bool moved = QFile::rename(path, aside);
    const QString why = QString::fromStdString(fault);
    const QString text = QStringLiteral("Trellum cannot recover the scan journal %1: %2.").arg(shown(path), why);
    return moved ? text + QStringLiteral("\n\nIt was moved aside to %1.").arg(shown(aside))
                 : text + QStringLiteral("\n\nIt could not be moved aside and stays where it is.");
}

} // namespace

ScanJournal::Survey ScanJournal::survey()
{
    Survey result;
    const QDir dir(m_folder);
    const QFileInfoList files = dir.entryInfoList({QStringLiteral("scan-*") + Suffix}, QDir::Files, QDir::Name);
    for (const QFileInfo &info : files) {
        const QString path = info.absoluteFilePath();
        if (path == QFileInfo(m_path).absoluteFilePath())
            continue;
        auto lock = lockFor(path);
        if (!lock->tryLock(0))
            continue; // another Trellum scans into it, or its lock cannot be had: not ours to touch

        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            result.messages << QStringLiteral("Trellum cannot read the scan journal %1: %2.")
                                   .arg(shown(path), file.errorString());
            continue;
        }
        journalformat::ReadOutcome outcome = readJournalFile(file);
        file.close();

        switch (outcome.verdict) {
        case journalformat::ReadOutcome::Verdict::Empty:
            // Cut off before its first batch: nothing was in it.
            QFile::remove(path);
            break;
        case journalformat::ReadOutcome::Verdict::Unreadable:
            result.messages << moveAside(path, outcome.fault);
            break;
        case journalformat::ReadOutcome::Verdict::Scan:
            result.scans.push_back(Orphan{path, std::move(outcome.scan), outcome.droppedBytes, lock,
                                          outcome.validBytes, path.endsWith(IncompleteSuffix)});
            break;
        }
    }
    std::stable_sort(result.scans.begin(), result.scans.end(), [](const Orphan &a, const Orphan &b) {
        return a.scan.lastWrittenMs > b.scan.lastWrittenMs;
    });
    return result;
}

void ScanJournal::adopt(Orphan orphan)
{
    discard();
    m_path = orphan.path;
    m_lock = std::move(orphan.lock);
    m_failedThisRun = false;
    m_failureMessage.clear();
    // Records of this version after an older header would be misread: the run that goes on
    // (none can without its facts) would make a journal of its own.
    if (orphan.scan.version != journalformat::Version || orphan.validBytes < journalformat::HeaderSize)
        return;
    if (const std::optional<journalformat::RunFacts> &run = orphan.scan.run) {
        m_run.started = true;
        m_run.batches = run->batches;
        m_run.acknowledged = run->lastAcknowledged;
        m_run.stopNoted = m_run.stopWritten = run->stopRequested;
        m_run.lastBatch = static_cast<std::uint32_t>(run->lastBatch);
        m_run.ended = run->ended;
    }
    auto file = std::make_unique<QFile>(m_path);
    // Appended after a torn tail, the new records would be where no reader looks.
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)
        || !file->resize(qint64(orphan.validBytes))) {
        fail(file->errorString());
        return;
    }
    m_file = std::move(file);
}

void ScanJournal::drop(Orphan orphan)
{
    QFile::remove(orphan.path);
    if (orphan.lock)
        orphan.lock->unlock();
}
