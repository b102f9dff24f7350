// The scan journal of this process: following the document, the batches and where they stand,
// the writes and syncs off the window's thread, a failure and its one message. Reading the
// journals that other processes left is ScanJournalRecovery.cpp's.
#include "files/ScanJournal.h"

#include "files/ScanJournalFiles.h"
#include "picture/ScanDocument.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

using namespace journalfiles;

namespace {

QString lockFailure(const QLockFile &lock)
{
    switch (lock.error()) {
    case QLockFile::LockFailedError:
        return QStringLiteral("another process holds its lock");
    case QLockFile::PermissionError:
        return QStringLiteral("permission denied");
    case QLockFile::NoError:
    case QLockFile::UnknownError:
        break;
    }
    return QStringLiteral("its lock file cannot be made");
}

// Makes the file's entry in its folder durable too: a new file synced on its own can still
// vanish with its folder's entry in a power cut.
void syncFolder(const QString &folder)
{
#ifndef Q_OS_WIN
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
#else
    Q_UNUSED(folder);
#endif
}

// Runs off the window's thread: writes every byte, then syncs, and the folder too when the
// file is new. Empty when all went well.
std::string writeAndSync(int fd, std::string bytes, QString newIn, const ScanJournal::Sync &sync)
{
    const char *data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
#ifdef Q_OS_WIN
        const auto n = ::_write(fd, data, static_cast<unsigned>(std::min<std::size_t>(left, 1 << 30)));
#else
        const auto n = ::write(fd, data, left);
#endif
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? std::strerror(errno) : "nothing could be written";
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (sync(fd) != 0)
        return std::strerror(errno);
    if (!newIn.isEmpty())
        syncFolder(newIn);
    return {};
}

} // namespace

int ScanJournal::platformSync(int fd)
{
#ifdef Q_OS_WIN
    return ::_commit(fd);
#else
    return ::fsync(fd);
#endif
}

QString ScanJournal::defaultFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
}

ScanJournal::ScanJournal(const QString &folder) : m_folder(folder.isEmpty() ? defaultFolder() : folder) {}

ScanJournal::~ScanJournal() = default;

void ScanJournal::follow(ScanDocument &doc)
{
    m_doc = &doc;
    m_following = std::make_unique<QObject>();
    QObject *context = m_following.get();
    // As they arrived, rows read back with their markers and in their order: a batch reads
    // here as it does from the RCX's store, and a row read back that a batch boundary splits
    // goes on in the next batch.
    QObject::connect(&doc, &ScanDocument::samplesArrived, context, [this](const std::vector<double> &samples) {
        for (const double s : samples) {
            if (s == ScanDocument::RowEnd)
                addRowEnd();
            else
                addLevel(s);
        }
    });
    QObject::connect(&doc, &ScanDocument::emptied, context, [this] {
        // Only a scan start empties the list: the scan before it was saved or left on purpose.
        discard();
        beginRun();
    });
    QObject::connect(&doc, &ScanDocument::replaced, context, [this] { discard(); });
    QObject::connect(&doc, &ScanDocument::savedChanged, context, [this](bool saved) {
        if (saved)
            discard();
    });
}

bool ScanJournal::commitBatch(const std::function<void()> &whileWaiting)
{
    if (!m_doc)
        return commit({}, whileWaiting);
    return commit({m_doc->minLevel(), m_doc->maxLevel(), m_doc->minRowWidth(), m_doc->column(),
                   m_doc->row()},
                  whileWaiting);
}

void ScanJournal::beginRun()
{
    // A run never appends to another scan's journal. The previous one was normally
    // discarded already (its scan saved, replaced or left); if not, it stays on disk.
    closeAndUnlock();
    m_path.clear();
    m_pending.clear();
    m_run = {};
    m_queued.clear();
    m_failedThisRun = false;
    m_failureMessage.clear();
}

void ScanJournal::addLevel(double level)
{
    if (m_failedThisRun)
        return;
    // Levels of a scan are whole numbers of 16 bits; the clamp only keeps a stray value
    // from being undefined.
    const double clamped = std::isfinite(level) ? std::clamp(level, -2147483648.0, 2147483647.0) : 0.0;
    m_pending.push_back(static_cast<std::int32_t>(clamped));
}

void ScanJournal::addRowEnd()
{
    if (!m_failedThisRun)
        m_pending.push_back(journalformat::RowEnd);
}

bool ScanJournal::fail(const QString &reason)
{
    m_failedThisRun = true;
    m_pending.clear();
    m_queued.clear();
    // The scan goes on without it: a continuation from its last batch would skip the rest.
    if (m_run.started && !m_run.ended)
        markIncomplete();
    const QString where = shown(m_path.isEmpty() ? m_failedPath : m_path);
    m_failureMessage = QStringLiteral("Recovery is off for this scan: Trellum could not write its scan journal "
                                      "%1 (%2).\n\nThe scan goes on. Save it when it ends: if Trellum or the "
                                      "machine stops before that, it cannot be recovered.")
                           .arg(where, reason);
    // The file keeps whatever whole batches it has; a later start offers them.
    if (m_file)
        m_file->close();
    return false;
}

void ScanJournal::markIncomplete()
{
    if (m_path.isEmpty() || m_path.endsWith(IncompleteSuffix))
        return;
    QString marked = m_path.left(m_path.size() - Suffix.size()) + IncompleteSuffix;
    for (int i = 2; QFileInfo::exists(marked); ++i)
        marked = m_path.left(m_path.size() - Suffix.size()) + QStringLiteral("-%1").arg(i) + IncompleteSuffix;
    // Locked under its new name before it has it, so that no other Trellum takes it meanwhile.
    auto lock = lockFor(marked);
    if (!lock->tryLock(0) || !QFile::rename(m_path, marked))
        return; // a folder that takes no rename either: its reader cannot tell, as before
    if (m_lock)
        m_lock->unlock();
    m_lock = std::move(lock);
    m_path = marked;
}

namespace {

// Creates a new journal with its lock, off the window's thread: the lock file is synced as
// it is made, which can take the disk's time.
bool openNew(const QString &folder, QThread *owner, ScanJournal::Written &w)
{
    w.failedPath = folder;
    if (!QDir().mkpath(folder)) {
        w.error = QStringLiteral("the folder cannot be created");
        return false;
    }
    const QString base = QStringLiteral("%1/scan-%2-%3")
                             .arg(folder)
                             .arg(QCoreApplication::applicationPid())
                             .arg(QDateTime::currentMSecsSinceEpoch());
    QString path = base + Suffix;
    for (int i = 2; QFileInfo::exists(path); ++i)
        path = QStringLiteral("%1-%2%3").arg(base).arg(i).arg(Suffix);

    w.failedPath = path;
    auto lock = lockFor(path);
    if (!lock->tryLock(0)) {
        w.error = lockFailure(*lock);
        return false;
    }
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
        w.error = file->errorString();
        return false;
    }
    file->moveToThread(owner);
    w.path = path;
    w.file = std::move(file);
    w.lock = std::move(lock);
    return true;
}

} // namespace

bool ScanJournal::commit(const journalformat::Figures &figures, const std::function<void()> &whileWaiting)
{
    if (m_failedThisRun)
        return false;
    if (!m_enabled) {
        m_pending.clear();
        return true;
    }
    // A batch that added nothing is still one of the run's: a continuation counts the batches
    // (and its stop's last one) as the run did. Outside a run it has nothing to keep.
    if (m_pending.empty() && !m_run.started && !m_run.targetNoted)
        return true;

    std::string records = runRecordsDue();
    journalformat::Batch batch;
    batch.writtenAtMs = QDateTime::currentMSecsSinceEpoch();
    batch.figures = figures;
    batch.samples.swap(m_pending);
    journalformat::appendRecord(records, batch);
    if (m_run.started) {
        ++m_run.batches;
        m_run.acknowledged = false;
    }
    return write(std::move(records), whileWaiting);
}

void ScanJournal::appendPendingBatch(std::string &records)
{
    if (m_pending.empty())
        return;
    journalformat::Batch batch;
    batch.writtenAtMs = QDateTime::currentMSecsSinceEpoch();
    if (m_doc)
        batch.figures = {m_doc->minLevel(), m_doc->maxLevel(), m_doc->minRowWidth(), m_doc->column(), m_doc->row()};
    batch.samples.swap(m_pending);
    journalformat::appendRecord(records, batch);
}

bool ScanJournal::write(std::string records, const std::function<void()> &whileWaiting)
{
    if (m_inFlight.valid()) {
        // Called from inside that write's wait: it appends these once it is done.
        m_queued += records;
        return true;
    }
    const bool fresh = !m_file;
    std::string bytes = fresh ? journalformat::header() : std::string();
    bytes += records;

    const int handle = fresh ? -1 : m_file->handle();
    m_inFlight = std::async(std::launch::async, [folder = m_folder, owner = QThread::currentThread(), handle,
                                                 bytes = std::move(bytes), sync = m_sync]() mutable {
        Written w;
        int fd = handle;
        if (fd < 0) {
            if (!openNew(folder, owner, w)) {
                w.openFailed = true;
                return w;
            }
            fd = w.file->handle();
        }
        w.error = QString::fromLocal8Bit(writeAndSync(fd, std::move(bytes), handle < 0 ? folder : QString(), sync).c_str());
        return w;
    });
    while (m_inFlight.valid() && m_inFlight.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        if (whileWaiting)
            whileWaiting();
    }
    if (!m_inFlight.valid())
        return true; // the scan was left meanwhile (Exit), and its journal with it
    Written w = m_inFlight.get();
    if (w.openFailed) {
        m_failedPath = w.failedPath;
        return fail(w.error);
    }
    if (w.file) {
        m_path = w.path;
        m_file = std::move(w.file);
        m_lock = std::move(w.lock);
    }
    if (!w.error.isEmpty())
        return fail(w.error);
    if (!m_queued.empty())
        return write(std::exchange(m_queued, {}), whileWaiting);
    return true;
}

QString ScanJournal::takeFailureMessage()
{
    return std::exchange(m_failureMessage, QString());
}

void ScanJournal::closeAndUnlock()
{
    // Never reached while a commit waits (only a new run closes); should it be, the commit
    // keeps what it wrote.
    if (m_file)
        m_file->close();
    m_file.reset();
    if (m_lock)
        m_lock->unlock();
    m_lock.reset();
}

void ScanJournal::discard()
{
    // Exit may be confirmed in a yield while a commit waits for its write: the write ends
    // before its file goes, a journal it has just made included.
    if (m_inFlight.valid()) {
        Written w = m_inFlight.get();
        if (w.file) {
            m_path = w.path;
            m_file = std::move(w.file);
            m_lock = std::move(w.lock);
        }
    }
    m_pending.clear();
    m_run = {};
    m_queued.clear();
    const QString path = std::exchange(m_path, QString());
    if (m_file)
        m_file->close();
    m_file.reset();
    if (!path.isEmpty())
        QFile::remove(path);
    if (m_lock)
        m_lock->unlock();
    m_lock.reset();
}
