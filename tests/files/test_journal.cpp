// The scan journal on real files: what is committed comes back exactly; torn, damaged and
// foreign files are recognised; a journal that another running process owns is left alone
// and taken over once that process is killed; a journal that cannot be written says so once
// per run and keeps its whole batches.
//
// Some cases need a second process: this executable runs itself with --write-into FOLDER,
// which journals two batches, reports on stdout and then waits for its stdin to close
// before it ends at once (as the program's ways out do), leaving its lock behind.

#include "files/ScanJournal.h"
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
#include <string>

using journalformat::Figures;
using journalformat::RowEnd;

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

// Bytes of a journal: the header and the records of these batches.
std::string journalBytes(int batches)
{
    std::string bytes = journalformat::header();
    for (int i = 0; i < batches; ++i) {
        journalformat::Batch b;
        b.writtenAtMs = 1'700'000'000'000 + i;
        b.figures = {std::int16_t(10 + i), 80, 3, std::int16_t(i), std::int16_t(i)};
        b.samples = {40 + i, 41 + i, 42 + i, RowEnd};
        journalformat::appendRecord(bytes, b);
    }
    return bytes;
}

} // namespace

class TestJournal : public QObject {
    Q_OBJECT
private slots:
    void init();
    void committedBatchesComeBackExactly();
    void damagedJournals_data();
    void damagedJournals();
    void anotherProcessesJournalIsLeftUntilItIsGone();
    void unwritableFolder_data();
    void unwritableFolder();
    void fullDiskKeepsTheWholeBatches();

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
// once per run, with the path and why; nothing is written.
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

// The disk fills up during the scan: the batches written before stay recoverable, the run
// gets one message, and the scan itself is not disturbed (commit only reports).
void TestJournal::fullDiskKeepsTheWholeBatches()
{
    QString path;
    QString message;
    {
        ScanJournal journal(dir->path());
        journal.beginRun();
        journal.addLevel(45);
        journal.addRowEnd();
        QVERIFY(journal.commit(FirstFigures));
        path = journal.path();
        {
            const FileSizeLimit full(QFileInfo(path).size() + 10);
            for (int i = 0; i < 100; ++i)
                journal.addLevel(60);
            QVERIFY(!journal.commit(SecondFigures));
            journal.addLevel(61);
            QVERIFY(!journal.commit(SecondFigures));
        }
        message = journal.takeFailureMessage();
        QVERIFY(journal.takeFailureMessage().isEmpty());
    }
    QVERIFY2(message.contains(QDir::toNativeSeparators(path)) && message.contains(QLatin1String("File too large")),
             qPrintable(message));
    ScanJournal next(dir->path());
    const ScanJournal::Survey survey = next.survey();
    QCOMPARE(survey.scans.size(), std::size_t(1));
    QCOMPARE(survey.scans[0].scan.samples, std::deque<double>({45, RowEnd}));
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
