// The scan journal on real files: what is committed comes back exactly; torn, damaged and
// foreign files are recognised; a journal that another running process owns is left alone
// and taken over once that process is killed; a journal that cannot be written says so once
// per run and keeps its whole batches.
//
// Some cases need a second process: this executable runs itself with --write-into FOLDER,
// which journals two batches, reports on stdout and then waits for its stdin to close
// before it ends at once (as the program's ways out do), leaving its lock behind.

#include "files/ScanJournal.h"
#include "picture/ScanDocument.h"
#include "support/FileSizeLimit.h"
#include "support/TestFiles.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using journalformat::Figures;
using journalformat::RowEnd;
using journalformat::RunFacts;

Q_DECLARE_METATYPE(Figures)
Q_DECLARE_METATYPE(std::optional<RunFacts>)

namespace {

const Figures FirstFigures{20, 70, 9999, 2, 0};
const Figures SecondFigures{12, 70, 2, 1, 1};

// Two batches: a row of 45 30 (row open), then 70 and its row end, then 12.
void writeTwoBatches(ScanJournal &journal, QStringList *messages = nullptr)
{
    journal.beginRun();
    journal.addLevel(45);
    journal.addLevel(30);
    journal.commit(FirstFigures);
    if (messages)
        *messages << journal.takeFailureMessage();
    journal.addLevel(70);
    journal.addRowEnd();
    journal.addLevel(12);
    journal.commit(SecondFigures);
    if (messages)
        *messages << journal.takeFailureMessage();
}

const std::deque<double> TwoBatchSamples{45, 30, 70, RowEnd, 12};

int childWriteInto(const QString &folder)
{
    ScanJournal journal(folder);
    QStringList messages;
    writeTwoBatches(journal, &messages);
    // A second run in the same process, after the first scan was left as the window leaves
    // one: its journal is new, and a failure is reported once more.
    journal.discard();
    journal.beginRun();
    journal.addLevel(50);
    journal.commit(FirstFigures);
    messages << journal.takeFailureMessage();

    std::cout << "path " << journal.path().toStdString() << "\n";
    for (const QString &m : messages)
        if (!m.isEmpty())
            std::cout << "message " << m.simplified().toStdString() << "\n";
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    std::fflush(nullptr);
    std::_Exit(0);
}

// The batch numbered i (from 0) of the journals built here.
journalformat::Batch batchNo(int i)
{
    journalformat::Batch b;
    b.writtenAtMs = 1'700'000'000'000 + i;
    b.figures = {std::int16_t(10 + i), 80, 3, std::int16_t(i), std::int16_t(i)};
    b.samples = {40 + i, 41 + i, 42 + i, RowEnd};
    return b;
}

// Bytes of a journal: the header and the records of these batches.
std::string journalBytes(int batches)
{
    std::string bytes = journalformat::header();
    for (int i = 0; i < batches; ++i)
        journalformat::appendRecord(bytes, batchNo(i));
    return bytes;
}

const std::string DevicePath = "/dev/serial/by-id/usb-T\xC3\xBCrm-if00"; // UTF-8

// A journal of a run, step by step: R its start (port 2, DevicePath), B the next batch,
// A the acknowledgement of the last one, S a stop requested, E its end. ends: where each
// record ends.
std::string runJournalBytes(std::string_view steps, std::vector<std::size_t> *ends = nullptr)
{
    std::string bytes = journalformat::header();
    int batches = 0;
    std::uint32_t sinceStart = 0;
    for (const char step : steps) {
        switch (step) {
        case 'R':
            journalformat::appendRunStarted(bytes, 2, DevicePath);
            sinceStart = 0;
            break;
        case 'B':
            journalformat::appendRecord(bytes, batchNo(batches++));
            ++sinceStart;
            break;
        case 'A': journalformat::appendAcknowledged(bytes, sinceStart); break;
        case 'S': journalformat::appendStopRequested(bytes, 0); break;
        case 'E': journalformat::appendRunEnded(bytes); break;
        }
        if (ends)
            ends->push_back(bytes.size());
    }
    return bytes;
}

std::string littleEndian(std::uint64_t value, int bytes)
{
    std::string out;
    for (int i = 0; i < bytes; ++i)
        out.push_back(char((value >> (8 * i)) & 0xFF));
    return out;
}

// Bytes of these batches as version 1 wrote them: its header, and payloads without a kind.
std::string version1Bytes(int batches)
{
    std::string bytes = "TRLMJRNL" + littleEndian(1, 4);
    bytes += littleEndian(journalformat::crc32(bytes), 4);
    for (int i = 0; i < batches; ++i) {
        const journalformat::Batch b = batchNo(i);
        std::string payload = littleEndian(std::uint64_t(b.writtenAtMs), 8);
        for (const std::int16_t v : {b.figures.minLevel, b.figures.maxLevel, b.figures.minRowWidth,
                                     b.figures.column, b.figures.row})
            payload += littleEndian(std::uint16_t(v), 2);
        payload += littleEndian(b.samples.size(), 4);
        for (const std::int32_t sample : b.samples)
            payload += littleEndian(std::uint32_t(sample), 4);
        const std::string length = littleEndian(payload.size(), 4);
        bytes += length + littleEndian(journalformat::crc32(payload, journalformat::crc32(length)), 4) + payload;
    }
    return bytes;
}

// One batch through the journal's own calls: the samples of batchNo(i).
void addBatchNo(ScanJournal &journal, int i)
{
    for (const std::int32_t s : batchNo(i).samples) {
        if (s == RowEnd)
            journal.addRowEnd();
        else
            journal.addLevel(s);
    }
}

} // namespace

class TestJournal : public QObject {
    Q_OBJECT
private slots:
    void init();
    void committedBatchesComeBackExactly();
    void everyCommitIsSyncedAfterItsWrite();
    void damagedJournals_data();
    void damagedJournals();
    void anotherProcessesJournalIsLeftUntilItIsGone();
    void unwritableFolder_data();
    void unwritableFolder();
    void fullDiskKeepsWhatWasWritten_data();
    void fullDiskKeepsWhatWasWritten();

    // The run's records.
    void everyRecordKindComesBack_data();
    void everyRecordKindComesBack();
    void cutOrDamagedInsideAnyRecord();
    void oddRecords_data();
    void oddRecords();
    void version1JournalStillReads();
    void runFacts_data();
    void runFacts();
    void adoptedJournalGetsMoreRecords();
    void stopDuringACommitIsWrittenBeforeItReturns();
    void rowsReadBack_data();
    void rowsReadBack();
    void followedRowReadBackComesBackAcrossBatches();

private:
    QString startWriter(QProcess &child, const QString &folder);
    std::unique_ptr<QTemporaryDir> dir;
};

void TestJournal::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
}

QString TestJournal::startWriter(QProcess &child, const QString &folder)
{
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--write-into"), folder});
    if (!child.waitForStarted())
        return {};
    QString out;
    while (!out.contains(QLatin1String("ready\n")) && child.waitForReadyRead(60000))
        out += QString::fromLocal8Bit(child.readAll());
    return out;
}

void TestJournal::committedBatchesComeBackExactly()
{
    const QString folder = dir->filePath(QStringLiteral("data"));
    QString path;
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    {
        ScanJournal journal(folder);
        QStringList messages;
        writeTwoBatches(journal, &messages);
        QCOMPARE(messages, QStringList({QString(), QString()}));
        path = journal.path();
        QVERIFY(QFileInfo(path).fileName().startsWith(QLatin1String("scan-")));
        QVERIFY(QFileInfo::exists(path + QStringLiteral(".lock")));
        // Its own journal is never offered to itself.
        QVERIFY(journal.survey().scans.empty());
    }

    ScanJournal next(folder);
    ScanJournal::Survey survey = next.survey();
    QVERIFY(survey.messages.isEmpty());
    QCOMPARE(survey.scans.size(), std::size_t(1));
    ScanJournal::Orphan &orphan = survey.scans[0];
    QCOMPARE(orphan.path, path);
    QCOMPARE(orphan.scan.samples, TwoBatchSamples);
    QVERIFY(orphan.scan.figures == SecondFigures);
    QCOMPARE(orphan.scan.batches, std::size_t(2));
    QCOMPARE(orphan.scan.levels, std::size_t(4));
    QCOMPARE(orphan.scan.rows, std::size_t(2));
    QVERIFY(orphan.scan.lastWrittenMs >= before);
    QCOMPARE(orphan.droppedBytes, std::size_t(0));
    QVERIFY(QFileInfo::exists(path + QStringLiteral(".lock"))); // held while in hand

    // Adopted, it is this process's journal until the scan is saved or left.
    next.adopt(std::move(orphan));
    QCOMPARE(next.path(), path);
    QVERIFY(ScanJournal(folder).survey().scans.empty());
    next.discard();
    QVERIFY(!QFileInfo::exists(path));
    QVERIFY(!QFileInfo::exists(path + QStringLiteral(".lock")));

    // Declined, it is deleted.
    {
        ScanJournal journal(folder);
        writeTwoBatches(journal);
        path = journal.path();
    }
    ScanJournal third(folder);
    survey = third.survey();
    QCOMPARE(survey.scans.size(), std::size_t(1));
    ScanJournal::drop(std::move(survey.scans[0]));
    QVERIFY(!QFileInfo::exists(path));
    QVERIFY(third.survey().scans.empty());
}

// A power cut keeps only what was synced: each commit syncs once, with all of its bytes
// written, before it returns.
void TestJournal::everyCommitIsSyncedAfterItsWrite()
{
    ScanJournal journal(dir->path());
    std::vector<qint64> syncedSizes; // the commit waits for its writer: read only after it
    journal.setSync([&syncedSizes](int fd) {
        struct stat st;
        syncedSizes.push_back(::fstat(fd, &st) == 0 ? qint64(st.st_size) : -1);
        return ::fsync(fd);
    });
    std::vector<qint64> committedSizes;
    journal.beginRun();
    for (int batch = 0; batch < 3; ++batch) {
        journal.addLevel(40 + batch);
        journal.addRowEnd();
        QVERIFY(journal.commit(FirstFigures));
        committedSizes.push_back(QFileInfo(journal.path()).size());
        QCOMPARE(syncedSizes, committedSizes);
    }
}

// A file in the data folder as a crash, a power cut or something else left it.
void TestJournal::damagedJournals_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("batches");   // offered with this many batches; -1 moved aside; 0 deleted
    QTest::addColumn<QString>("fault"); // in the message of a journal moved aside

    const std::string three = journalBytes(3);
    const std::string two = journalBytes(2);
    const auto bytes = [](const std::string &s) { return QByteArray(s.data(), qsizetype(s.size())); };
    std::string flipped = three;
    flipped[flipped.size() - 3] ^= 0x10;
    // A bit flipped in the second batch's payload: its checksum fails, the third is whole.
    std::string middle = three;
    middle[journalBytes(1).size() + journalformat::RecordOverhead + 2] ^= 0x10;
    std::string badHeader = three;
    badHeader[9] ^= 1;
    std::string newer = journalformat::header();
    newer[8] = 3;
    {
        const std::string crc = [&] {
            std::string out;
            const std::uint32_t c = journalformat::crc32(std::string_view(newer).substr(0, 12));
            for (int i = 0; i < 4; ++i)
                out.push_back(char((c >> (8 * i)) & 0xFF));
            return out;
        }();
        newer.replace(12, 4, crc);
    }
    newer += journalBytes(1).substr(journalformat::HeaderSize);

    QTest::newRow("whole") << bytes(three) << 3 << QString();
    QTest::newRow("last batch cut short") << bytes(three.substr(0, three.size() - 5)) << 2 << QString();
    QTest::newRow("last batch's length alone") << bytes(two + three.substr(two.size(), 3)) << 2 << QString();
    QTest::newRow("zeros after the last batch") << bytes(two) + QByteArray(4096, '\0') << 2 << QString();
    QTest::newRow("last batch damaged") << bytes(flipped) << 2 << QString();
    // Nothing after a damaged batch is trusted, however whole it looks.
    QTest::newRow("middle batch damaged") << bytes(middle) << 1 << QString();
    QTest::newRow("header alone") << bytes(journalformat::header()) << 0 << QString();
    QTest::newRow("header cut short") << bytes(journalformat::header().substr(0, 7)) << 0 << QString();
    QTest::newRow("empty file") << QByteArray() << 0 << QString();
    QTest::newRow("first batch cut short") << bytes(three.substr(0, journalformat::HeaderSize + 20)) << -1
                                           << QStringLiteral("none of its batches is whole and undamaged");
    QTest::newRow("another kind of file") << QByteArray("45\r\n30\r\n9999\r\n") << -1
                                          << QStringLiteral("the file does not start as a scan journal does");
    QTest::newRow("damaged header") << bytes(badHeader) << -1 << QStringLiteral("its header is damaged");
    QTest::newRow("newer version") << bytes(newer) << -1
                                   << QStringLiteral("it is of version 3, which this Trellum does not read");

    // A run's records: a tail cut inside any of them keeps the whole records before it.
    std::vector<std::size_t> ends; // of R B A B S B E
    const std::string run = runJournalBytes("RBABSBE", &ends);
    QTest::newRow("run: whole") << bytes(run) << 3 << QString();
    QTest::newRow("run: cut inside its end") << bytes(run.substr(0, ends[6] - 1)) << 3 << QString();
    QTest::newRow("run: cut inside the stop") << bytes(run.substr(0, ends[4] - 1)) << 2 << QString();
    QTest::newRow("run: cut inside an acknowledgement") << bytes(run.substr(0, ends[2] - 2)) << 1 << QString();
    QTest::newRow("run: its start alone") << bytes(run.substr(0, ends[0])) << 0 << QString();
    QTest::newRow("run: cut inside its start") << bytes(run.substr(0, ends[0] - 3)) << -1
                                               << QStringLiteral("none of its batches is whole and undamaged");
    const std::string old = version1Bytes(3);
    QTest::newRow("version 1: whole") << bytes(old) << 3 << QString();
    QTest::newRow("version 1: last batch cut short") << bytes(old.substr(0, old.size() - 5)) << 2 << QString();
}

void TestJournal::damagedJournals()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, batches);
    QFETCH(QString, fault);

    const QString path = dir->filePath(QStringLiteral("scan-1-1.journal"));
    writeFile(path, bytes);
    ScanJournal journal(dir->path());
    ScanJournal::Survey survey = journal.survey();

    if (batches > 0) {
        QVERIFY(survey.messages.isEmpty());
        QCOMPARE(survey.scans.size(), std::size_t(1));
        QCOMPARE(survey.scans[0].scan.batches, std::size_t(batches));
        std::deque<double> expected;
        for (int i = 0; i < batches; ++i)
            expected.insert(expected.end(), {40.0 + i, 41.0 + i, 42.0 + i, RowEnd});
        QCOMPARE(survey.scans[0].scan.samples, expected);
        QCOMPARE(survey.scans[0].scan.lastWrittenMs, 1'700'000'000'000 + batches - 1);
        QVERIFY(survey.scans[0].scan.figures == (Figures{std::int16_t(10 + batches - 1), 80, 3,
                                                         std::int16_t(batches - 1), std::int16_t(batches - 1)}));
        QCOMPARE(readAll(path), bytes); // left as it is until the user answers
    } else if (batches == 0) {
        // Nothing was in it: it goes without a word.
        QVERIFY(survey.scans.empty());
        QVERIFY(survey.messages.isEmpty());
        QVERIFY(!QFileInfo::exists(path));
    } else {
        QVERIFY(survey.scans.empty());
        QCOMPARE(survey.messages.size(), 1);
        const QString aside = path + QStringLiteral(".damaged");
        QVERIFY(!QFileInfo::exists(path));
        QCOMPARE(readAll(aside), bytes);
        QCOMPARE(survey.messages[0], QStringLiteral("Trellum cannot recover the scan journal %1: %2.\n\n"
                                                    "It was moved aside to %3.")
                                         .arg(QDir::toNativeSeparators(path), fault,
                                              QDir::toNativeSeparators(aside)));
        // Once aside, it is not offered or reported again.
        const ScanJournal::Survey again = ScanJournal(dir->path()).survey();
        QVERIFY(again.scans.empty() && again.messages.isEmpty());
        QVERIFY(QFileInfo::exists(aside));
    }
}

// A second running process writes its own journal: it is not offered while the process
// lives; once it is killed, its lock is stale and the journal is offered whole.
void TestJournal::anotherProcessesJournalIsLeftUntilItIsGone()
{
    QProcess child;
    const QString out = startWriter(child, dir->path());
    QVERIFY2(out.contains(QLatin1String("ready")), qPrintable(out));
    QVERIFY2(!out.contains(QLatin1String("message")), qPrintable(out));
    const QString path = out.section(QLatin1Char('\n'), 0, 0).mid(5);
    QVERIFY(QFileInfo::exists(path));

    ScanJournal mine(dir->path());
    ScanJournal::Survey survey = mine.survey();
    QVERIFY(survey.scans.empty());
    QVERIFY(survey.messages.isEmpty());
    QVERIFY(QFileInfo::exists(path + QStringLiteral(".lock")));

    ::kill(pid_t(child.processId()), SIGKILL);
    QVERIFY(child.waitForFinished(60000));
    QVERIFY(QFileInfo::exists(path + QStringLiteral(".lock"))); // left behind: stale now

    survey = mine.survey();
    QVERIFY(survey.messages.isEmpty());
    QCOMPARE(survey.scans.size(), std::size_t(1));
    QCOMPARE(survey.scans[0].path, path);
    // The child's second run's journal, the first one having been discarded.
    QCOMPARE(survey.scans[0].scan.samples, std::deque<double>({50}));
}

void TestJournal::unwritableFolder_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("reason");
    QTest::newRow("folder not writable") << QStringLiteral("data") << QStringLiteral("permission denied");
    QTest::newRow("folder cannot be made") << QStringLiteral("data/sub")
                                           << QStringLiteral("the folder cannot be created");
}

// As a user who may not write the folder (root may write anywhere): the journal reports
// once per run, with the path and why; nothing is written. setpriv starts the child still
// holding root's rights, so it starts from a checkout that nobody may enter; once it runs it
// may read none of the checkout's files.
void TestJournal::unwritableFolder()
{
    QFETCH(QString, folder);
    QFETCH(QString, reason);
    QVERIFY(QFile::setPermissions(dir->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                   | QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup
                                                   | QFile::ExeGroup));
    QVERIFY(QDir(dir->path()).mkdir(QStringLiteral("data")));
    const QString target = dir->filePath(folder);

    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QStringLiteral("setpriv"), {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                                            QStringLiteral("--clear-groups"),
                                            QCoreApplication::applicationFilePath(),
                                            QStringLiteral("--write-into"), target});
    QVERIFY(child.waitForStarted());
    child.closeWriteChannel();
    QVERIFY(child.waitForFinished(60000));
    const QStringList lines = QString::fromLocal8Bit(child.readAllStandardOutput()).split(QLatin1Char('\n'));
    const QStringList messages = lines.filter(QRegularExpression(QStringLiteral("^message ")));
    QCOMPARE(messages.size(), 2); // one per run, not one per batch
    for (const QString &m : messages) {
        QVERIFY2(m.startsWith(QLatin1String("message Recovery is off for this scan: Trellum could not write its "
                                            "scan journal ")),
                 qPrintable(m));
        QVERIFY2(m.contains(target) && m.contains(reason), qPrintable(m));
    }
    QVERIFY(QDir(dir->filePath(QStringLiteral("data"))).isEmpty());
}

// The disk fills up during the scan, for a commit or for one of the run's notes: what was
// written before stays recoverable, the run gets one message, and the scan itself is not
// disturbed (a commit or a note only reports).
void TestJournal::fullDiskKeepsWhatWasWritten_data()
{
    QTest::addColumn<QString>("before");     // L a level and a row end committed, T the run's target
                                             // (port 2, /dev/ttyS1), B batch 0 committed
    QTest::addColumn<int>("room");           // bytes the disk takes after them
    QTest::addColumn<QString>("onFullDisk"); // C 100 levels committed, c one level committed,
                                             // A, S, E noteAcknowledged, noteStopRequested, noteRunEnded
    QTest::addColumn<QList<double>>("samples");
    QTest::addColumn<std::optional<RunFacts>>("run");

    QTest::newRow("commits") << "L" << 10 << "Cc" << QList<double>{45, RowEnd} << std::optional<RunFacts>();
    QTest::newRow("the run's notes")
        << "TB" << 0 << "ASE" << QList<double>{40, 41, 42, RowEnd}
        << std::optional<RunFacts>(RunFacts{2, "/dev/ttyS1", 1, false, false, false, batchNo(0).samples});
}

void TestJournal::fullDiskKeepsWhatWasWritten()
{
    QFETCH(QString, before);
    QFETCH(int, room);
    QFETCH(QString, onFullDisk);
    QFETCH(QList<double>, samples);
    QFETCH(std::optional<RunFacts>, run);
    QString path;
    QString message;
    {
        ScanJournal journal(dir->path());
        journal.beginRun();
        for (const QChar step : before) {
            switch (step.toLatin1()) {
            case 'L':
                journal.addLevel(45);
                journal.addRowEnd();
                QVERIFY(journal.commit(FirstFigures));
                break;
            case 'T': journal.noteRunTarget(2, QStringLiteral("/dev/ttyS1")); break;
            case 'B':
                addBatchNo(journal, 0);
                QVERIFY(journal.commit(batchNo(0).figures));
                break;
            }
        }
        path = journal.path();
        {
            const FileSizeLimit full(QFileInfo(path).size() + room);
            for (const QChar step : onFullDisk) {
                switch (step.toLatin1()) {
                case 'C':
                    for (int i = 0; i < 100; ++i)
                        journal.addLevel(60);
                    QVERIFY(!journal.commit(SecondFigures));
                    break;
                case 'c':
                    journal.addLevel(61);
                    QVERIFY(!journal.commit(SecondFigures));
                    break;
                case 'A': QVERIFY(!journal.noteAcknowledged()); break;
                case 'S': QVERIFY(!journal.noteStopRequested(0)); break;
                case 'E': QVERIFY(!journal.noteRunEnded()); break;
                }
            }
        }
        message = journal.takeFailureMessage();
        QVERIFY(journal.takeFailureMessage().isEmpty());
    }
    QVERIFY2(message.contains(QDir::toNativeSeparators(path)) && message.contains(QLatin1String("File too large")),
             qPrintable(message));
    const ScanJournal::Survey survey = ScanJournal(dir->path()).survey();
    QCOMPARE(survey.scans.size(), std::size_t(1));
    const journalformat::Scan &scan = survey.scans[0].scan;
    QCOMPARE(QList<double>(scan.samples.begin(), scan.samples.end()), samples);
    QCOMPARE(scan.run.has_value(), run.has_value());
    if (run)
        QVERIFY(*scan.run == *run);
}

void TestJournal::everyRecordKindComesBack_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("batches");
    QTest::addColumn<QList<double>>("samples");
    QTest::addColumn<Figures>("figures");
    QTest::addColumn<std::optional<RunFacts>>("run");

    const auto bytes = [](const std::string &s) { return QByteArray(s.data(), qsizetype(s.size())); };
    // A batch before the run's start belongs to the scan, not to the run.
    std::string kinds = journalformat::header();
    journalformat::appendRecord(kinds, batchNo(0));
    kinds += runJournalBytes("RBABSE").substr(journalformat::HeaderSize);
    // runJournalBytes numbers its batches from 0 again.
    QTest::newRow("every kind, a batch before the run's start")
        << bytes(kinds) << 3 << QList<double>{40, 41, 42, RowEnd, 40, 41, 42, RowEnd, 41, 42, 43, RowEnd}
        << batchNo(1).figures
        << std::optional<RunFacts>(RunFacts{2, DevicePath, 2, false, true, true, batchNo(1).samples});

    const std::string longest(journalformat::MaxDevicePath, 'd');
    std::string longestPath = journalformat::header();
    journalformat::appendRunStarted(longestPath, 4, longest);
    journalformat::appendRecord(longestPath, batchNo(0));
    QTest::newRow("the longest device path a journal holds")
        << bytes(longestPath) << 1 << QList<double>{40, 41, 42, RowEnd} << batchNo(0).figures
        << std::optional<RunFacts>(RunFacts{4, longest, 1, false, false, false, batchNo(0).samples});
}

void TestJournal::everyRecordKindComesBack()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, batches);
    QFETCH(QList<double>, samples);
    QFETCH(Figures, figures);
    QFETCH(std::optional<RunFacts>, run);

    const journalformat::ReadOutcome out
        = journalformat::readJournal(std::string_view(bytes.constData(), std::size_t(bytes.size())));
    QCOMPARE(out.verdict, journalformat::ReadOutcome::Verdict::Scan);
    QCOMPARE(out.droppedBytes, std::size_t(0));
    QCOMPARE(out.scan.version, journalformat::Version);
    QCOMPARE(out.scan.batches, std::size_t(batches));
    QCOMPARE(QList<double>(out.scan.samples.begin(), out.scan.samples.end()), samples);
    QVERIFY(out.scan.figures == figures);
    QVERIFY(out.scan.run.has_value());
    QVERIFY(*out.scan.run == *run);
}

// Every point at which a power cut can end the file inside a record, and a byte changed in
// each record: what is read is exactly what the records before it tell.
void TestJournal::cutOrDamagedInsideAnyRecord()
{
    std::vector<std::size_t> ends;
    // The acknowledgements count the batches since the run's start.
    const std::string bytes = runJournalBytes("BRBABSBAE", &ends);
    QCOMPARE(journalformat::readJournal(bytes).validBytes, bytes.size());
    std::size_t start = journalformat::HeaderSize;
    for (const std::size_t end : ends) {
        const journalformat::ReadOutcome before = journalformat::readJournal(bytes.substr(0, start));
        std::vector<std::string> torn;
        for (std::size_t cut = start + 1; cut < end; ++cut) {
            torn.push_back(bytes.substr(0, cut));
            const std::string zeros = bytes.substr(0, cut) + std::string(bytes.size() - cut, '\0');
            if (zeros.compare(0, end, bytes, 0, end) != 0) // else the record ended in zeros anyway
                torn.push_back(zeros);
        }
        for (std::size_t at = start + 4; at < end; ++at) { // the checksum or the payload
            torn.push_back(bytes);
            torn.back()[at] = char(torn.back()[at] ^ 0x40);
        }
        for (const std::string &t : torn) {
            const journalformat::ReadOutcome out = journalformat::readJournal(t);
            QCOMPARE(out.validBytes, start);
            QCOMPARE(out.scan.samples, before.scan.samples);
            QVERIFY(out.scan.figures == before.scan.figures);
            QCOMPARE(out.scan.run.has_value(), before.scan.run.has_value());
            if (out.scan.run)
                QVERIFY(*out.scan.run == *before.scan.run);
        }
        start = end;
    }
}

// A checked record that does not fit where it stands ends the readable part as damage does.
void TestJournal::oddRecords_data()
{
    QTest::addColumn<QByteArray>("steps");   // before the odd record (see runJournalBytes)
    QTest::addColumn<QByteArray>("payload"); // the odd record's

    const auto kind = [](journalformat::RecordKind k) { return QByteArray(1, char(k)); };
    const auto le = [](std::uint64_t v, int n) {
        const std::string s = littleEndian(v, n);
        return QByteArray(s.data(), qsizetype(s.size()));
    };
    const QByteArray batch = kind(journalformat::RecordKind::Batch);
    const QByteArray start = kind(journalformat::RecordKind::RunStarted);
    const QByteArray ack = kind(journalformat::RecordKind::Acknowledged);
    const QByteArray stop = kind(journalformat::RecordKind::StopRequested);
    const QByteArray end = kind(journalformat::RecordKind::RunEnded);

    QTest::newRow("no kind") << QByteArray("RB") << QByteArray();
    QTest::newRow("unknown kind") << QByteArray("RB") << QByteArray(1, char(6));
    QTest::newRow("batch whose count does not fill it") << QByteArray("RB")
                                                        << batch + QByteArray(18, '\0') + le(1, 4);
    QTest::newRow("port 0") << QByteArray("B") << start + le(0, 2) + le(0, 2);
    QTest::newRow("port 5") << QByteArray("B") << start + le(5, 2) + le(0, 2);
    QTest::newRow("path over 4096 bytes") << QByteArray("B")
                                          << start + le(1, 2) + le(4097, 2) + QByteArray(4097, 'p');
    QTest::newRow("path shorter than its length") << QByteArray("B") << start + le(1, 2) + le(5, 2) + "/dev";
    QTest::newRow("second start") << QByteArray("RB") << start + le(1, 2) + le(0, 2);
    QTest::newRow("acknowledged before its start") << QByteArray("B") << ack + le(1, 4);
    QTest::newRow("acknowledged before a batch") << QByteArray("RB") << ack + le(2, 4);
    QTest::newRow("acknowledged, no batch") << QByteArray("BR") << ack + le(0, 4);
    QTest::newRow("stop with a field") << QByteArray("RB") << stop + "x";
    QTest::newRow("stop with half its last batch") << QByteArray("RB") << stop + le(1, 2);
    QTest::newRow("end before its start") << QByteArray("B") << end;
    QTest::newRow("stop after its end") << QByteArray("RBE") << stop;
}

void TestJournal::oddRecords()
{
    QFETCH(QByteArray, steps);
    QFETCH(QByteArray, payload);
    const std::string before = runJournalBytes(steps.toStdString());
    std::string bytes = before;
    journalformat::appendFramed(bytes, std::string_view(payload.constData(), std::size_t(payload.size())));
    journalformat::appendRecord(bytes, batchNo(7));

    const journalformat::ReadOutcome out = journalformat::readJournal(bytes);
    const journalformat::ReadOutcome expected = journalformat::readJournal(before);
    QCOMPARE(out.verdict, journalformat::ReadOutcome::Verdict::Scan);
    QCOMPARE(out.validBytes, before.size());
    QCOMPARE(out.scan.samples, expected.scan.samples);
    QCOMPARE(out.scan.run.has_value(), expected.scan.run.has_value());
    if (out.scan.run)
        QVERIFY(*out.scan.run == *expected.scan.run);
}

// A journal an older Trellum left is recovered as before, with no run to continue; adopted,
// nothing of the newer version is appended to it.
void TestJournal::version1JournalStillReads()
{
    const QString path = dir->filePath(QStringLiteral("scan-1-1.journal"));
    const std::string old = version1Bytes(2);
    const QByteArray bytes(old.data(), qsizetype(old.size()));
    writeFile(path, bytes);
    ScanJournal journal(dir->path());
    ScanJournal::Survey survey = journal.survey();
    QCOMPARE(survey.scans.size(), std::size_t(1));
    const journalformat::Scan &scan = survey.scans[0].scan;
    QCOMPARE(scan.version, std::uint32_t(1));
    QCOMPARE(scan.samples, std::deque<double>({40, 41, 42, RowEnd, 41, 42, 43, RowEnd}));
    QVERIFY(scan.figures == batchNo(1).figures);
    QCOMPARE(scan.lastWrittenMs, batchNo(1).writtenAtMs);
    QVERIFY(!scan.run);

    journal.adopt(std::move(survey.scans[0]));
    journal.noteRunTarget(1, QStringLiteral("/dev/ttyS0"));
    addBatchNo(journal, 2);
    QVERIFY(journal.commit(batchNo(2).figures));
    QVERIFY(journal.noteAcknowledged());
    QCOMPARE(readAll(path), bytes);
    QVERIFY(journal.path() != path);
}

// The facts a run's notes leave for the next start, step by step: T the run's target (port
// 2, DevicePath), X one out of bounds (port 5), B a batch committed, A noteAcknowledged,
// S noteStopRequested (the next batch the last), P a part of a batch not committed, E noteRunEnded,
// Z an empty batch committed (the RCX reported a batch that added nothing).
void TestJournal::runFacts_data()
{
    QTest::addColumn<QString>("steps");
    QTest::addColumn<bool>("run");
    QTest::addColumn<int>("batches");
    QTest::addColumn<bool>("acknowledged");
    QTest::addColumn<bool>("stop");
    QTest::addColumn<bool>("ended");

    QTest::newRow("no target") << "BAB" << false << 0 << false << false << false;
    QTest::newRow("target out of bounds") << "XBA" << false << 0 << false << false << false;
    QTest::newRow("started, batch") << "TB" << true << 1 << false << false << false;
    QTest::newRow("started, batch, ack, batch") << "TBAB" << true << 2 << false << false << false;
    QTest::newRow("every batch acknowledged") << "TBABA" << true << 2 << true << false << false;
    QTest::newRow("acknowledged twice") << "TBAA" << true << 1 << true << false << false;
    QTest::newRow("stop requested") << "TBAS" << true << 1 << true << true << false;
    QTest::newRow("stop before the first batch") << "TSB" << true << 1 << false << true << false;
    QTest::newRow("stopped, last batch, ended") << "TBASBE" << true << 2 << false << true << true;
    QTest::newRow("ended") << "TBABAE" << true << 2 << true << false << true;
    QTest::newRow("ended before the first batch") << "TEB" << false << 0 << false << false << false;
    // Stop while the link was lost: what had arrived of batch 2 is kept, and written after the
    // end, so that no later start takes it for a whole batch of a run to continue.
    QTest::newRow("ended with a part of a batch") << "TBASPE" << true << 2 << false << true << true;
    // The run counts a batch that added nothing, and so the stop's last batch: so does the journal.
    QTest::newRow("an empty batch counts") << "TBAZ" << true << 2 << false << false << false;
    QTest::newRow("stopped after an empty batch, the last batch in") << "TBAZASB" << true << 3 << false << true
                                                                     << false;
    QTest::newRow("an empty batch before the first") << "TZAB" << true << 2 << false << false << false;
}

void TestJournal::runFacts()
{
    QFETCH(QString, steps);
    QFETCH(bool, run);
    QFETCH(int, batches);
    QFETCH(bool, acknowledged);
    QFETCH(bool, stop);
    QFETCH(bool, ended);
    int committed = 0;
    int stopAfter = 0;
    std::vector<std::int32_t> lastSamples;
    {
        ScanJournal journal(dir->path());
        journal.beginRun();
        for (const QChar step : steps) {
            switch (step.toLatin1()) {
            case 'T': journal.noteRunTarget(2, QString::fromStdString(DevicePath)); break;
            case 'X': journal.noteRunTarget(5, QStringLiteral("/dev/ttyS4")); break;
            case 'B':
                addBatchNo(journal, committed);
                lastSamples = batchNo(committed).samples;
                QVERIFY(journal.commit(batchNo(committed++).figures));
                break;
            case 'Z':
                lastSamples.clear();
                ++committed;
                QVERIFY(journal.commit(batchNo(0).figures));
                break;
            case 'A': QVERIFY(journal.noteAcknowledged()); break;
            case 'S':
                stopAfter = committed + 1;
                QVERIFY(journal.noteStopRequested(stopAfter));
                break;
            case 'P':
                addBatchNo(journal, committed);
                lastSamples = batchNo(committed++).samples;
                break;
            case 'E': QVERIFY(journal.noteRunEnded()); break;
            }
        }
        QVERIFY(journal.takeFailureMessage().isEmpty());
    }
    const ScanJournal::Survey survey = ScanJournal(dir->path()).survey();
    QCOMPARE(survey.scans.size(), std::size_t(1));
    const journalformat::Scan &scan = survey.scans[0].scan;
    QCOMPARE(scan.batches, std::size_t(committed));
    QCOMPARE(survey.scans[0].droppedBytes, std::size_t(0));
    QCOMPARE(scan.run.has_value(), run);
    if (!run)
        return;
    QCOMPARE(scan.run->port, 2);
    QCOMPARE(scan.run->devicePath, DevicePath);
    QCOMPARE(scan.run->batches, std::size_t(batches));
    QCOMPARE(scan.run->lastAcknowledged, acknowledged);
    QCOMPARE(scan.run->stopRequested, stop);
    QCOMPARE(scan.run->lastBatch, std::size_t(stopAfter));
    QCOMPARE(scan.run->ended, ended);
    QCOMPARE(scan.run->lastBatchSamples, lastSamples);
}

// A process continues the run of a journal it adopted: the run's records go on in the same
// file, after its torn tail is cut off, so a kill meanwhile is offered again with all of it.
void TestJournal::adoptedJournalGetsMoreRecords()
{
    QString path;
    {
        ScanJournal journal(dir->path());
        journal.beginRun();
        journal.noteRunTarget(3, QStringLiteral("/dev/ttyUSB0"));
        addBatchNo(journal, 0);
        QVERIFY(journal.commit(batchNo(0).figures));
        QVERIFY(journal.noteAcknowledged());
        addBatchNo(journal, 1);
        QVERIFY(journal.commit(batchNo(1).figures));
        path = journal.path();
    }
    // Killed before the 0 after the second batch, while a record was half written.
    writeFile(path, readAll(path) + QByteArray("\x05\0\0\0\x11\x22", 6));

    const auto surveyOne = [this] {
        ScanJournal::Survey survey = ScanJournal(dir->path()).survey();
        return survey.scans.size() == 1 ? std::move(survey.scans[0]) : ScanJournal::Orphan{};
    };
    {
        ScanJournal next(dir->path());
        ScanJournal::Orphan orphan = surveyOne();
        QCOMPARE(orphan.path, path);
        QCOMPARE(orphan.droppedBytes, std::size_t(6));
        QVERIFY(orphan.scan.run.has_value());
        QCOMPARE(orphan.scan.run->batches, std::size_t(2));
        QVERIFY(!orphan.scan.run->lastAcknowledged);
        QCOMPARE(orphan.scan.run->lastBatchSamples, batchNo(1).samples);
        next.adopt(std::move(orphan));
        // The continuation finds that the 0 had reached the RCX, takes a batch, and Stop.
        QVERIFY(next.noteAcknowledged());
        addBatchNo(next, 2);
        QVERIFY(next.commit(batchNo(2).figures));
        QVERIFY(next.noteStopRequested(0));
        QCOMPARE(next.path(), path);
    }
    {
        ScanJournal third(dir->path());
        ScanJournal::Orphan orphan = surveyOne();
        QCOMPARE(orphan.path, path);
        QCOMPARE(orphan.droppedBytes, std::size_t(0));
        QCOMPARE(orphan.scan.samples, std::deque<double>({40, 41, 42, RowEnd, 41, 42, 43, RowEnd, 42, 43, 44,
                                                          RowEnd}));
        QVERIFY(orphan.scan.run.has_value());
        QVERIFY(*orphan.scan.run
                == (journalformat::RunFacts{3, "/dev/ttyUSB0", 3, false, true, false, batchNo(2).samples}));
        third.adopt(std::move(orphan));
        QVERIFY(third.noteAcknowledged());
        QVERIFY(third.noteRunEnded());
    }
    const ScanJournal::Orphan last = surveyOne();
    QVERIFY(last.scan.run.has_value());
    QCOMPARE(last.scan.run->batches, std::size_t(3));
    QVERIFY(last.scan.run->lastAcknowledged && last.scan.run->ended);
}

// Stop clicked while a commit waits for its write (inside its whileWaiting): the stop is
// written after the batch, one write at a time, and is on disk when the commit returns.
void TestJournal::stopDuringACommitIsWrittenBeforeItReturns()
{
    ScanJournal journal(dir->path());
    journal.beginRun();
    journal.noteRunTarget(1, QStringLiteral("/dev/ttyS0"));
    bool noted = false;
    int committed = 0;
    // A batch of 8 MB takes the disk longer than the first millisecond the commit waits.
    for (; committed < 10 && !noted; ++committed) {
        for (int i = 0; i < (1 << 21); ++i)
            journal.addLevel(i % 200);
        QVERIFY(journal.commit(FirstFigures, [&] {
            if (!noted) {
                noted = true;
                QVERIFY(journal.noteStopRequested(0));
            }
        }));
    }
    QVERIFY(noted);
    const QByteArray bytes = readAll(journal.path());
    const journalformat::ReadOutcome out = journalformat::readJournal(std::string_view(bytes.constData(),
                                                                                       std::size_t(bytes.size())));
    QCOMPARE(out.droppedBytes, std::size_t(0));
    QVERIFY(out.scan.run.has_value());
    QVERIFY(out.scan.run->stopRequested);
    QCOMPARE(out.scan.run->batches, std::size_t(committed));
    std::string stop;
    journalformat::appendStopRequested(stop, 0);
    QVERIFY(bytes.endsWith(QByteArray(stop.data(), qsizetype(stop.size()))));
}

// Batches as they arrived, rows read back among them: the scan comes back with its rows left
// to right, a row read back without its row end still open, and the last batch as it arrived.
void TestJournal::rowsReadBack_data()
{
    QTest::addColumn<QList<QList<int>>>("batches");
    QTest::addColumn<QList<double>>("samples");
    QTest::addColumn<int>("openAt"); // -1: none open
    QTest::addColumn<QList<double>>("openReadings");
    QTest::addColumn<int>("levels");
    QTest::addColumn<int>("rows");

    const int m3 = rowback::marker(3);
    QTest::newRow("whole row in one batch") << QList<QList<int>>{{m3, 41, 42, 43, 44, RowEnd}}
                                            << QList<double>{44, 43, 42, 41, RowEnd} << -1 << QList<double>{} << 4
                                            << 1;
    QTest::newRow("split across batches") << QList<QList<int>>{{50, RowEnd, m3, 41}, {42, 43, 44, RowEnd, 60}}
                                          << QList<double>{50, RowEnd, 44, 43, 42, 41, RowEnd, 60} << -1
                                          << QList<double>{} << 6 << 3;
    QTest::newRow("open at the end") << QList<QList<int>>{{50, RowEnd, m3}, {41, 42}}
                                     << QList<double>{50, RowEnd} << 3 << QList<double>{41, 42} << 3 << 2;
    QTest::newRow("ended short") << QList<QList<int>>{{m3, 41}, {RowEnd}}
                                 << QList<double>{0, 0, 0, 41, RowEnd} << -1 << QList<double>{} << 4 << 1;
    QTest::newRow("a marker ends a cut row")
        << QList<QList<int>>{{50, 51, m3, 41, rowback::marker(1), 45, 46, RowEnd}}
        << QList<double>{50, 51, RowEnd, 0, 0, 0, 41, RowEnd, 46, 45, RowEnd} << -1 << QList<double>{} << 8 << 3;
}

void TestJournal::rowsReadBack()
{
    QFETCH(QList<QList<int>>, batches);
    QFETCH(QList<double>, samples);
    QFETCH(int, openAt);
    QFETCH(QList<double>, openReadings);
    QFETCH(int, levels);
    QFETCH(int, rows);

    std::string bytes = journalformat::header();
    journalformat::appendRunStarted(bytes, 1, "/dev/ttyS0");
    for (const QList<int> &batch : batches) {
        journalformat::Batch b;
        b.samples.assign(batch.begin(), batch.end());
        journalformat::appendRecord(bytes, b);
    }
    const journalformat::ReadOutcome out = journalformat::readJournal(bytes);
    QCOMPARE(out.verdict, journalformat::ReadOutcome::Verdict::Scan);
    QCOMPARE(QList<double>(out.scan.samples.begin(), out.scan.samples.end()), samples);
    QCOMPARE(out.scan.rowBack.has_value(), openAt >= 0);
    if (openAt >= 0) {
        QCOMPARE(out.scan.rowBack->firstColumn, openAt);
        QCOMPARE(QList<double>(out.scan.rowBack->readings.begin(), out.scan.rowBack->readings.end()), openReadings);
    }
    QCOMPARE(int(out.scan.levels), levels);
    QCOMPARE(int(out.scan.rows), rows);
    QVERIFY(out.scan.run);
    QCOMPARE(QList<int>(out.scan.run->lastBatchSamples.begin(), out.scan.run->lastBatchSamples.end()),
             batches.last());
}

// A journal that follows a document keeps a row read back as it arrives, committed batch by
// batch: read again, it gives the document's rows and its open row.
void TestJournal::followedRowReadBackComesBackAcrossBatches()
{
    const QString folder = dir->filePath(QStringLiteral("data"));
    ScanDocument doc;
    ScanJournal journal(folder);
    journal.follow(doc);
    doc.startScan();
    doc.empty();
    journal.noteRunTarget(1, QStringLiteral("/dev/ttyS0"));
    {
        const ScanDocument::AppendBatch batch(doc);
        doc.appendLevel(50, ScanDocument::Level::First);
        doc.appendLevel(51, ScanDocument::Level::Second);
        doc.endRow(ScanDocument::RowWidth::Measured);
        doc.beginRowBack(4);
        doc.appendLevel(41, ScanDocument::Level::First);
    }
    QVERIFY(journal.commitBatch());
    {
        const ScanDocument::AppendBatch batch(doc);
        doc.appendLevel(42, ScanDocument::Level::First);
        doc.appendLevel(43, ScanDocument::Level::Second);
        doc.endRow(ScanDocument::RowWidth::Measured);
        doc.beginRowBack(2);
        doc.appendLevel(44, ScanDocument::Level::First);
    }
    QVERIFY(journal.commitBatch());
    const std::string bytes = readAll(journal.path()).toStdString();
    const journalformat::ReadOutcome out = journalformat::readJournal(bytes);
    QCOMPARE(out.scan.samples, doc.samples());
    QCOMPARE(out.scan.samples, (std::deque<double>{50, 51, RowEnd, 0, 0, 43, 42, 41, RowEnd}));
    QVERIFY(out.scan.rowBack == (journalformat::OpenRowBack{2, {44}}));
    QVERIFY(out.scan.run);
    QCOMPARE(out.scan.run->lastBatchSamples, (std::vector<std::int32_t>{42, 43, RowEnd, rowback::marker(2), 44}));
    QCOMPARE(out.scan.figures.minLevel, doc.minLevel());
    QCOMPARE(out.scan.figures.maxLevel, doc.maxLevel());
}

int main(int argc, char **argv)
{
    if (argc == 3 && qstrcmp(argv[1], "--write-into") == 0) {
        QCoreApplication app(argc, argv);
        return childWriteInto(QString::fromLocal8Bit(argv[2]));
    }
    QCoreApplication app(argc, argv);
    TestJournal test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_journal.moc"
