// The simulated rig over a real pseudo-terminal, driven with plain reads and writes.

#include "PcPort.h"
#include "Rig.h"
#include "RigTestCase.h"
#include "ScanProgram.h"
#include "common/RowBack.h"
#include "support/StoreRows.h"

#include <QImage>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>
#include <set>

#include <sys/stat.h>

using rcx::Bytes;

Q_DECLARE_METATYPE(rig::Options)
Q_DECLARE_METATYPE(rig::Wire)

namespace {

Bytes hex(const char *text)
{
    const QByteArray raw = QByteArray::fromHex(text);
    return Bytes(raw.begin(), raw.end());
}

Bytes bytesOf(const QByteArray &raw)
{
    return Bytes(raw.begin(), raw.end());
}

QByteArray dump(const Bytes &bytes)
{
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), static_cast<qsizetype>(bytes.size())).toHex(' ');
}

Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes le16(int value)
{
    const auto v = static_cast<std::uint16_t>(value);
    return {static_cast<std::uint8_t>(v & 0xFF), static_cast<std::uint8_t>(v >> 8)};
}

// A record the scanning program may write: a row end, a row read back's marker, two levels,
// or one lone level, levels in 1..98 (so never the pair 99, 99).
bool wellFormed(std::int16_t r)
{
    if (r == 9999 || rowback::isMarker(r)) {
        return true;
    }
    const int a = std::abs(r) / 100;
    const int b = std::abs(r) % 100;
    return a >= 1 && a <= 98 && b >= 1 && b <= 98 && (r > 0 || a == b);
}

// One the PC may use on an RCX without a program.
constexpr int FreeVariable = 31;

rig::Options smallPicture(int width, int rows)
{
    rig::Options o;
    o.width = width;
    o.rows = rows;
    o.widthJitter = false;
    o.darkMargins = false;
    return o;
}

int signalOf(PcPort &pc)
{
    return pc.readVariable(5).value_or(-1);
}

bool waitForSignal(PcPort &pc, std::int16_t value, int ms = 20000)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        if (pc.readVariable(5) == value) {
            return true;
        }
    }
    return false;
}

// Sleeps until `clock` shows `ms`: for moments the rig has on its schedule.
void waitUntil(const QElapsedTimer &clock, qint64 ms)
{
    const qint64 left = ms - clock.elapsed();
    if (left > 0) {
        QThread::msleep(static_cast<unsigned long>(left));
    }
}

void pause(int ms)
{
    if (ms > 0) {
        QThread::msleep(static_cast<unsigned long>(ms));
    }
}

// Uploads the batch waiting in the store and takes its records into the rows so far.
bool takeBatch(PcPort &pc, StoreRows &rows)
{
    const auto size = pc.upload(0, 1);
    if (!size || size->size() != 1) {
        return false;
    }
    const auto records = pc.upload(1, size->front() - 1);
    if (!records) {
        return false;
    }
    rows.addAll(*records);
    return true;
}

} // namespace

enum class Interruption { PcCloses, VanishFor, ScheduledVanish, Blackout };
Q_DECLARE_METATYPE(Interruption)

class TestRig : public RigTestCase {
    Q_OBJECT

private slots:
    void cleanup() { m_rig.reset(); }

    void workedExamples_data();
    void workedExamples();
    void repeatRule_data();
    void repeatRule();
    void scanCycle_data();
    void scanCycle();
    void readings();
    void stopWhileRecording();
    void stopWhileWaiting();
    void ignoredStop();
    void towerAndRcxFaults_data();
    void towerAndRcxFaults();
    void silentStretch();
    void faultsAtRuntime();
    void scheduledBlackout();
    void blackoutAfterBytes_data();
    void blackoutAfterBytes();
    void vanish_data();
    void vanish();
    void programOutlivesThePort_data();
    void programOutlivesThePort();
    void pacing_data();
    void pacing();
    void quietGap_data();
    void quietGap();
    void linkPath();
};

void TestRig::workedExamples_data()
{
    QTest::addColumn<bool>("usb");
    QTest::addColumn<rig::Wire>("wire");
    QTest::newRow("serial tower") << false << rig::Wire::Fast;
    QTest::newRow("USB tower: no echo") << true << rig::Wire::Fast;
    QTest::newRow("serial tower at 2400 baud") << false << rig::Wire::Real;
}

// The conversation of the protocol's worked examples, answered byte for byte.
void TestRig::workedExamples()
{
    QFETCH(bool, usb);
    QFETCH(rig::Wire, wire);
    rig::Options o = smallPicture(3, 2); // a batch of one row: exactly three records
    o.rowsPerBatch = 1;
    o.usb = usb;
    o.wire = wire;
    o.replyDelayMs = -1;
    QVERIFY(start(o));
    PcPort pc(link());
    QVERIFY(pc.isOpen());

    const rig::Row &row = m_rig->rows().at(0);
    const Bytes records = Bytes{0x53} + Bytes{0x00} + le16(100 * row[0] + row[1]) + Bytes{0x00}
        + le16(-(100 * row[2] + row[2])) + Bytes{0x00} + le16(9999);
    const struct {
        const char *what;
        Bytes request;
        Bytes reply;
    } steps[] = {
        {"Alive", hex("55FF0010EF10EF"), hex("55FF00EF10EF10")},
        {"Set variable 5 to 9999", hex("55FF0014EB05FA02FD0FF027D851AE"), hex("55FF00EB14EB14")},
        {"Get value, variable 5", hex("55FF0012ED00FF05FA17E8"), hex("55FF00ED120FF027D823DC")},
        {"Set variable 5 to 0 (records a batch)", rcx::frame(Bytes{0x14, 5, 2, 0, 0}), hex("55FF00EB14EB14")},
        {"Upload first 0, count 1", hex("55FF00A45B00FF00FF01FE00FFA55A"), hex("55FF005BA4FF0004FB00FF5EA1")},
        {"Upload first 1, count 3, toggled", hex("55FF00AC5301FE00FF03FC00FFB04F"), rcx::frame(records)},
        {"Upload past the filled entries", rcx::frame(Bytes{0xA4, 1, 0, 5, 0}), hex("55FF005BA45BA4")},
    };
    for (const auto &step : steps) {
        if (wire == rig::Wire::Real) {
            pause(35); // the quiet gap a PC keeps after the RCX's reply
        }
        pc.write(step.request);
        const Bytes expected = (usb ? Bytes{} : step.request) + step.reply;
        const Bytes got = pc.read(expected.size(), 5000);
        QVERIFY2(got == expected, qPrintable(QString("%1: got %2, expected %3")
                                                 .arg(step.what, dump(got), dump(expected))));
        if (step.request.size() > 6 && step.request[3] == rcx::OpSetVariable && step.request[5] == 5
            && step.request[9] == 0) {
            // The carriage takes its time over the row: the PC would poll meanwhile.
            QTRY_COMPARE_WITH_TIMEOUT(m_rig->variable(5), std::int16_t{9999}, 5000);
        }
    }
    QCOMPARE(pc.drain(50).size(), std::size_t{0});
}

void TestRig::repeatRule_data()
{
    // Request bodies as sent (no toggling by the test) and the reply bodies expected;
    // an empty reply: none at all.
    QTest::addColumn<QList<QByteArray>>("requests");
    QTest::addColumn<QList<QByteArray>>("replies");
    QTest::addColumn<int>("variable");
    QTest::addColumn<int>("value");
    auto h = [](const char *text) { return QByteArray::fromHex(text); };

    // On an RCX with firmware and no program, where every variable is the PC's.
    QTest::newRow("the same opcode byte again: answered, not executed again")
        << QList{h("141F020A00"), h("141F021400")} << QList{h("EB"), h("EB")} << 31 << 10;
    QTest::newRow("toggled: executed")
        << QList{h("141F020A00"), h("1C1F021400")} << QList{h("EB"), h("E3")} << 31 << 20;
    QTest::newRow("a repeat gets the stored reply, whatever it asks")
        << QList{h("141E020700"), h("12001E"), h("12001F")} << QList{h("EB"), h("ED0700"), h("ED0700")} << 30 << 7;
    QTest::newRow("another request in between")
        << QList{h("141F020A00"), h("10"), h("141F021400")} << QList{h("EB"), h("EF"), h("EB")} << 31 << 20;
    QTest::newRow("uploads always run") // after a store of 10 is made
        << QList{h("520A00"), h("A400000100"), h("A400000200")} << QList{h("AD00"), h("5BFF0100"), h("5B")} << -1 << 0;
    QTest::newRow("no store: not even a size entry") << QList{h("A400000100")} << QList{h("5B")} << -1 << 0;
    QTest::newRow("battery and versions")
        << QList{h("30"), h("15010305070B")} << QList{h("CF2823"), h("EA000300010003001C")} << -1 << 0; // fresh batteries at rest: 9000 mV
    QTest::newRow("requests that fail their checks get no reply")
        << QList{h("1420020100"), h("120700"), h("150000000000"), h("520A00"), h("AC00000100")}
        << QList{QByteArray(), QByteArray(), QByteArray(), h("AD00"), h("53FF0100")} << 31 << 0;
}

void TestRig::repeatRule()
{
    QFETCH(QList<QByteArray>, requests);
    QFETCH(QList<QByteArray>, replies);
    QFETCH(int, variable);
    QFETCH(int, value);
    rig::Options bare;
    bare.program = false;
    QVERIFY(start(bare));
    PcPort pc(link());
    for (qsizetype i = 0; i < requests.size(); ++i) {
        const Bytes expected = bytesOf(replies[i]);
        const auto reply = pc.exchange(bytesOf(requests[i]), expected.empty() ? 1 : expected.size(),
                                       expected.empty() ? 300 : 3000);
        QVERIFY2(pc.lastEchoOk(), qPrintable(QString("request %1: no echo").arg(i)));
        QVERIFY2(reply.value_or(Bytes{}) == expected,
                 qPrintable(QString("request %1: got %2").arg(i).arg(reply ? dump(*reply) : QByteArray("no reply"))));
    }
    if (variable >= 0) {
        QCOMPARE(static_cast<int>(m_rig->variable(variable)), value);
    }
}

void TestRig::scanCycle_data()
{
    QTest::addColumn<rig::Options>("options");
    rig::Options o;
    o.rows = 6;
    QTest::newRow("default rows, several chunks of 50 a batch") << o;
    o.width = 17;
    o.rows = 9;
    o.rowsPerBatch = 2;
    QTest::newRow("small batches") << o;
    o.rowsPerBatch = 10;
    o.noise = true;
    QTest::newRow("one batch holds it all, with noise") << o;
    o = smallPicture(20, 7); // 11 records a row: two rows fill 22 of 24 entries
    o.rowsPerBatch = 4;
    o.storeCapacity = 25;
    QTest::newRow("a full store ends the batch before a row") << o;
    o = smallPicture(30, 3); // 16 records a row, 9 fit
    o.storeCapacity = 10;
    QTest::newRow("rows longer than the store are split") << o;
    o = smallPicture(1, 5);
    o.rowsPerBatch = 3;
    QTest::newRow("rows of one reading") << o;
}

// Trellum's side of the scan, as plain requests: write 0, poll for 9999, upload the size
// entry and the records in chunks of 50, write 0, until the picture is done.
void TestRig::scanCycle()
{
    QFETCH(rig::Options, options);
    QVERIFY(start(options));
    PcPort pc(link());
    const std::size_t room = static_cast<std::size_t>(options.storeCapacity - 1);
    // A row's readings, its end and, read back, its marker.
    auto recordsOf = [](const rig::Row &row) { return (row.size() + 1) / 2 + 2; };
    bool rowsFit = true;
    for (const rig::Row &row : m_rig->rows()) {
        rowsFit = rowsFit && recordsOf(row) <= room;
    }

    QVERIFY(pc.writeVariable(5, 0));
    StoreRows storeRows;
    std::size_t row = 0;
    int batches = 0;
    for (bool done = false; !done; ++batches) {
        QVERIFY2(waitForSignal(pc, 9999), qPrintable(QString("batch %1 never came").arg(batches + 1)));
        const auto size = pc.upload(0, 1);
        QVERIFY(size && size->size() == 1);
        const int n = size->front() - 1;
        QVERIFY(n >= 1 && static_cast<std::size_t>(n) <= room);
        std::vector<std::int16_t> records;
        for (int i = 0; i <= n / 50; ++i) {
            const int count = std::min(50, n - 50 * i);
            if (count == 0) {
                continue;
            }
            std::vector<std::uint8_t> types;
            const auto chunk = pc.upload(50 * i + 1, count, &types);
            QVERIFY(chunk && chunk->size() == static_cast<std::size_t>(count));
            QCOMPARE(std::set<std::uint8_t>(types.begin(), types.end()).size(), std::size_t{1});
            QVERIFY(types.front() < 0x20); // logged through a variable
            records.insert(records.end(), chunk->begin(), chunk->end());
        }
        std::vector<std::int16_t> store{size->front()};
        store.insert(store.end(), records.begin(), records.end());
        QCOMPARE(m_rig->storeEntries(), store);
        for (const std::int16_t r : records) {
            QVERIFY2(wellFormed(r), qPrintable(QString("record %1").arg(r)));
        }
        storeRows.addAll(records);
        done = m_rig->pictureFinished();

        if (rowsFit) {
            // Whole rows only; a batch ends when it has its rows, when the next row would
            // not fit, or at the end of the picture.
            QCOMPARE(records.back(), std::int16_t{9999});
            const auto rowsInBatch = static_cast<std::size_t>(std::count(records.begin(), records.end(), 9999));
            row += rowsInBatch;
            const bool full = rowsInBatch == static_cast<std::size_t>(options.rowsPerBatch);
            const bool nextWontFit = row < m_rig->rows().size() && records.size() + recordsOf(m_rig->rows()[row]) > room;
            QVERIFY2(full || nextWontFit || done, qPrintable(QString("batch %1 ended early").arg(batches + 1)));
        } else {
            // A batch that splits a row is full, but for the two entries a row's end may need.
            QVERIFY(done || records.size() + 2 >= room || records.back() == 9999);
        }
        QVERIFY(pc.writeVariable(5, 0));
    }
    QVERIFY(storeRows.wellFormed);
    QCOMPARE(storeRows.samples(), m_rig->expectedSamples());
    QCOMPARE(m_rig->batchesRecorded(), batches);

    // At the end of the picture the program waits; a stop request gets 9999 over an empty store.
    QVERIFY(pc.writeVariable(5, 5555));
    QTRY_COMPARE(signalOf(pc), 9999);
    QCOMPARE(pc.upload(0, 1).value_or(std::vector<std::int16_t>{}), std::vector<std::int16_t>{1});
    QCOMPARE(m_rig->batchesRecorded(), batches);
}

// What the light sensor reads: the image in the band, dark margins, rows of varying width.
void TestRig::readings()
{
    const rig::Options defaults;
    const rig::Rig scene(defaults);
    QCOMPARE(scene.rows().size(), std::size_t(defaults.rows));
    std::set<std::size_t> widths;
    std::set<int> levels;
    for (const rig::Row &row : scene.rows()) {
        QVERIFY(row.size() >= 117 && row.size() <= 123);
        widths.insert(row.size());
        for (std::size_t i = 0; i < row.size(); ++i) {
            const bool margin = i < 2 || i + 2 >= row.size();
            QVERIFY2(margin ? row[i] < 35 : row[i] >= 20, qPrintable(QString("reading %1 is %2").arg(i).arg(row[i])));
            if (i >= 4 && i + 4 < row.size()) {
                QVERIFY(row[i] >= defaults.levelLow && row[i] <= defaults.levelHigh);
                levels.insert(row[i]);
            }
        }
    }
    QVERIFY(widths.size() > 3);  // "Cut sides to smallest" has something to cut
    QVERIFY(levels.size() > 15); // a picture, not a flat field
    QCOMPARE(rig::Rig(defaults).rows(), scene.rows());
    rig::Options other = defaults;
    other.seed = 7;
    QVERIFY(rig::Rig(other).rows() != scene.rows());

    // An image file: a left-to-right gradient reads as rising levels across the band.
    QImage gradient(64, 16, QImage::Format_RGB32);
    for (int x = 0; x < 64; ++x) {
        for (int y = 0; y < 16; ++y) {
            gradient.setPixel(x, y, qRgb(x * 4, x * 4, x * 4));
        }
    }
    const QString file = m_dir.filePath("gradient.png");
    QVERIFY(gradient.save(file));
    rig::Options fromFile = smallPicture(40, 8);
    fromFile.imagePath = file.toStdString();
    const rig::Rig scanned(fromFile);
    QCOMPARE(scanned.rows().size(), std::size_t{8});
    for (const rig::Row &row : scanned.rows()) {
        QCOMPARE(row.size(), std::size_t{40});
        QVERIFY(std::is_sorted(row.begin(), row.end()));
        QVERIFY(row.front() <= fromFile.levelLow + 2 && row.back() >= fromFile.levelHigh - 2);
    }

    rig::Options missing = fromFile;
    missing.imagePath = m_dir.filePath("no such image.png").toStdString();
    rig::Rig broken(missing);
    std::string error;
    QVERIFY(!broken.start(&error));
    QVERIFY2(error.find("no such image.png") != std::string::npos, error.c_str());
}

// 5555 while the program records: it ends the row it is reading there (short: whole rows
// before it) and answers 9999 at once; after the next 0 the carriage goes home and the
// program ends, keeping its store and leaving variable 5 as the PC wrote it. A halted program
// answers nothing more.
void TestRig::stopWhileRecording()
{
    rig::Options o = smallPicture(10, 20);
    o.rowsPerBatch = 10;
    o.readingMs = 20; // two seconds a batch
    QVERIFY(start(o));
    PcPort pc(link());
    QVERIFY(pc.writeVariable(5, 0));
    QTRY_VERIFY(m_rig->storeEntries().size() > 1); // in the middle of the first row
    QVERIFY(pc.writeVariable(5, 5555));
    QVERIFY(waitForSignal(pc, 9999));
    const std::vector<std::int16_t> store = m_rig->storeEntries();
    const auto rows = std::count(store.begin() + 1, store.end(), 9999);
    QVERIFY(rows >= 1 && rows < 10);
    QCOMPARE(store.back(), std::int16_t{9999});
    // A whole row takes 6 entries (five pairs, its end); the one cut at least a reading and its end.
    QVERIFY(store.front() - 1 <= rows * 6 && store.front() - 1 >= (rows - 1) * 6 + 2);

    QVERIFY(pc.writeVariable(5, 0));
    QTRY_VERIFY_WITH_TIMEOUT(!m_rig->programRunning(), 5000);
    QCOMPARE(m_rig->storeEntries(), store);
    QVERIFY(pc.writeVariable(5, 5555));
    QCOMPARE(signalOf(pc), 5555);
    QCOMPARE(m_rig->storeEntries(), store);
    QCOMPARE(m_rig->batchesRecorded(), 1);
    QVERIFY(!m_rig->pictureFinished());
}

// 5555 while the program waits for 0 (Trellum saw 9999 and asked to stop in the same
// pass): 9999 again, the batch is kept for the upload, and the program ends after 0,
// keeping it.
void TestRig::stopWhileWaiting()
{
    QVERIFY(start(smallPicture(8, 12)));
    PcPort pc(link());
    QVERIFY(pc.writeVariable(5, 0));
    QVERIFY(waitForSignal(pc, 9999));
    const std::vector<std::int16_t> batch = m_rig->storeEntries();
    QVERIFY(pc.writeVariable(5, 5555));
    QTRY_COMPARE(signalOf(pc), 9999);
    QCOMPARE(m_rig->storeEntries(), batch);
    QVERIFY(pc.writeVariable(5, 0));
    QTRY_VERIFY_WITH_TIMEOUT(!m_rig->programRunning(), 5000);
    QCOMPARE(signalOf(pc), 0);
    QCOMPARE(m_rig->storeEntries(), batch);
    QCOMPARE(m_rig->batchesRecorded(), 1);
}

// A program that ignores 5555 leaves it standing and scans on; Trellum's abort timer then
// writes 9999 itself, which tells the program that Trellum takes the store now: it appends
// nothing more, and after the 0 it parks and ends.
void TestRig::ignoredStop()
{
    rig::Options o = smallPicture(10, 12);
    o.ignoreStop = true;
    o.readingMs = 20;
    QVERIFY(start(o));
    PcPort pc(link());
    QVERIFY(pc.writeVariable(5, 0));
    QTRY_VERIFY(m_rig->storeEntries().size() > 1); // the program has taken the 0
    QVERIFY(pc.writeVariable(5, 5555));
    const std::size_t atStop = m_rig->storeEntries().size();
    QTRY_VERIFY(m_rig->storeEntries().size() > atStop); // it goes on
    QCOMPARE(signalOf(pc), 5555);

    QVERIFY(pc.writeVariable(5, 9999)); // the abort timer, while the batch is being recorded
    const auto size = pc.upload(0, 1); // Trellum's upload begins
    QVERIFY(size && size->size() == 1);
    QTest::qWait(300); // several readings' time at this pace
    QCOMPARE(m_rig->storeEntries().front(), size->front());
    QVERIFY(pc.writeVariable(5, 0));
    QTRY_VERIFY_WITH_TIMEOUT(!m_rig->programRunning(), 5000);
    QCOMPARE(m_rig->storeEntries().front(), size->front());
    QCOMPARE(m_rig->batchesRecorded(), 0);
}

enum class Came { Exact, Nothing, Damaged };
Q_DECLARE_METATYPE(Came)

void TestRig::towerAndRcxFaults_data()
{
    QTest::addColumn<rig::Options>("options");
    QTest::addColumn<Came>("echo");
    QTest::addColumn<Came>("reply");
    rig::Options o;
    o.noTower = true;
    QTest::newRow("no tower") << o << Came::Nothing << Came::Nothing;
    o = {};
    o.brokenTower = true;
    QTest::newRow("broken tower") << o << Came::Damaged << Came::Nothing;
    o = {};
    o.rcxOff = true;
    QTest::newRow("RCX off") << o << Came::Exact << Came::Nothing;
    o = {};
    o.lossRate = 1.0;
    QTest::newRow("every byte from the RCX lost") << o << Came::Exact << Came::Nothing;
    o = {};
    o.corruptRate = 1.0;
    QTest::newRow("every byte from the RCX corrupted") << o << Came::Exact << Came::Damaged;
    o = {};
    o.requestLossRate = 1.0;
    QTest::newRow("every byte to the RCX lost") << o << Came::Exact << Came::Nothing;
    o = {};
    o.requestCorruptRate = 1.0;
    QTest::newRow("every byte to the RCX corrupted") << o << Came::Exact << Came::Nothing;
    o = {};
    o.usb = true;
    o.rcxOff = true;
    QTest::newRow("USB tower, RCX off") << o << Came::Nothing << Came::Nothing;
}

void TestRig::towerAndRcxFaults()
{
    QFETCH(rig::Options, options);
    QFETCH(Came, echo);
    QFETCH(Came, reply);
    QVERIFY(start(options));
    PcPort pc(link());
    const Bytes alive = hex("55FF0010EF10EF");
    const Bytes answer = hex("55FF00EF10EF10");
    pc.write(alive);
    // All that should come, then a while longer for anything that should not.
    const std::size_t expected = (echo == Came::Nothing ? 0 : alive.size()) + (reply == Came::Nothing ? 0 : answer.size());
    Bytes got = pc.read(expected, 5000);
    got = got + pc.drain(300);
    const std::size_t echoed = echo == Came::Nothing ? 0 : std::min(got.size(), alive.size());
    const Bytes echoBytes(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(echoed));
    const Bytes replyBytes(got.begin() + static_cast<std::ptrdiff_t>(echoed), got.end());
    auto matches = [](Came came, const Bytes &seen, const Bytes &sent) {
        switch (came) {
        case Came::Exact:
            return seen == sent;
        case Came::Nothing:
            return seen.empty();
        case Came::Damaged:
            return seen.size() == sent.size() && seen != sent;
        }
        return false;
    };
    QVERIFY2(matches(echo, echoBytes, alive), dump(got).constData());
    QVERIFY2(matches(reply, replyBytes, answer), dump(got).constData());
}

// After one request the RCX is out of reach for two; the tower still echoes them.
void TestRig::silentStretch()
{
    rig::Options o;
    o.silentAfterMessages = 1;
    o.silentForMessages = 2;
    QVERIFY(start(o));
    PcPort pc(link());
    const QList<bool> expected{true, false, false, true};
    QList<bool> answered;
    for (const bool answers : expected) {
        answered << pc.call({rcx::OpAlive}, 1, answers ? 5000 : 300).has_value();
        QVERIFY(pc.lastEchoOk());
    }
    QCOMPARE(answered, expected);
}

void TestRig::faultsAtRuntime()
{
    QVERIFY(start({}));
    PcPort pc(link());
    // A reply that should come gets plenty of time; one that should not, a short while.
    auto alive = [&](int ms) { return pc.call({rcx::OpAlive}, 1, ms).has_value(); };
    QVERIFY(alive(5000));
    m_rig->setRcxOff(true);
    QVERIFY(!alive(300));
    QVERIFY(pc.lastEchoOk());
    m_rig->setRcxOff(false);
    QVERIFY(alive(5000));
    m_rig->setLossRate(1.0);
    QVERIFY(!alive(300));
    m_rig->setLossRate(0.05);
    int whole = 0;
    for (int i = 0; i < 20; ++i) {
        whole += alive(500) ? 1 : 0;
    }
    QVERIFY2(whole > 0 && whole < 20, qPrintable(QString("%1 of 20 replies whole").arg(whole)));
    m_rig->setLossRate(0.0);
    QVERIFY(alive(5000));
    // A blackout: not even the echo comes back until it lifts.
    m_rig->blackoutFor(60000);
    QVERIFY(!alive(300));
    QVERIFY(!pc.lastEchoOk());
    m_rig->blackoutFor(0);
    QVERIFY(alive(5000));
}

// A blackout of the options: both directions silent from its start to its end, and
// what the PC sent meanwhile never reached the RCX.
void TestRig::scheduledBlackout()
{
    rig::Options o;
    o.program = false; // every variable free for the PC
    o.blackouts = {{300.0, 400.0}};
    QVERIFY(start(o));
    QElapsedTimer clock; // started after the rig's, so the rig is at least this far
    clock.start();
    PcPort pc(link());
    QVERIFY(pc.call({rcx::OpAlive}, 1).has_value());

    waitUntil(clock, 300);
    QVERIFY(!pc.call({rcx::OpSetVariable, FreeVariable, 2, 2, 0}, 1, 300));
    QVERIFY(!pc.lastEchoOk());
    QCOMPARE(m_rig->variable(FreeVariable), std::int16_t{0});

    waitUntil(clock, 700);
    QCOMPARE(pc.readVariable(FreeVariable), std::optional<std::int16_t>{0});
    QVERIFY(pc.writeVariable(FreeVariable, 3));
    QCOMPARE(m_rig->variable(FreeVariable), std::int16_t{3});

    rig::Options backwards;
    backwards.blackouts = {{-1.0, 100.0}};
    rig::Rig refused(backwards);
    std::string error;
    QVERIFY(!refused.start(&error));
    QVERIFY2(error.find("blackout") != std::string::npos, error.c_str());
}

void TestRig::blackoutAfterBytes_data()
{
    QTest::addColumn<rig::Wire>("wire");
    QTest::newRow("fast wire: the reply's bytes all due at once") << rig::Wire::Fast;
    QTest::newRow("at 2400 baud") << rig::Wire::Real;
}

// A blackout placed after a count of bytes toward the PC: exactly those cross, the rest of
// the reply is kept back and counted, nothing is heard while it lasts, and then the path
// carries again.
void TestRig::blackoutAfterBytes()
{
    QFETCH(rig::Wire, wire);
    rig::Options o;
    o.program = false;
    o.wire = wire;
    QVERIFY(start(o));
    PcPort pc(link());
    const long framed = long(rcx::frame(rcx::Bytes{rcx::OpAlive}).size()); // the echo's and the reply's
    QVERIFY(pc.call({rcx::OpAlive}, 1).has_value());
    QTRY_COMPARE(m_rig->bytesToPc(), 2 * framed); // the PC may read them before they are counted
    pause(100); // the RCX hears again after its reply
    m_rig->blackoutAfterBytes(framed + 3, 3000);
    QVERIFY(!pc.call({rcx::OpAlive}, 1, 500));
    QVERIFY(pc.lastEchoOk());
    QCOMPARE(m_rig->bytesToPc(), 3 * framed + 3);
    QCOMPARE(m_rig->bytesBlackedOut(), framed - 3);
    // Sent at once, well within the blackout: not even an echo.
    QVERIFY(!pc.call({rcx::OpSetVariable, FreeVariable, 2, 2, 0}, 1, 300));
    QVERIFY(!pc.lastEchoOk());
    QCOMPARE(m_rig->variable(FreeVariable), std::int16_t{0});
    QVERIFY(pc.answersWithin(10000));
}

void TestRig::vanish_data()
{
    QTest::addColumn<bool>("now");
    QTest::addColumn<int>("returnMs");
    QTest::newRow("after 10 bytes to the PC") << false << -1;
    QTest::newRow("vanishNow()") << true << -1;
    QTest::newRow("vanishFor(), stopped while away") << true << 60000;
}

// The device goes away: the PC's reads fail, the link is gone, stop() is still clean.
void TestRig::vanish()
{
    QFETCH(bool, now);
    QFETCH(int, returnMs);
    rig::Options o;
    o.vanishAfterBytes = now ? -1 : 10;
    QVERIFY(start(o));
    PcPort pc(link());
    if (now) {
        QVERIFY(pc.call({rcx::OpAlive}, 1).has_value());
        if (returnMs >= 0) {
            m_rig->vanishFor(returnMs);
        } else {
            m_rig->vanishNow();
        }
    } else {
        pc.write(hex("55FF0010EF10EF"));
    }
    const Bytes got = pc.read(100, 5000);
    QVERIFY(pc.gone());
    if (!now) {
        QCOMPARE(m_rig->bytesToPc(), 10L);
        QVERIFY(got.size() <= 10);
    }
    struct stat st {};
    QCOMPARE(::lstat(link().c_str(), &st), -1);
    QVERIFY(!PcPort(m_rig->slavePath()).isOpen());
    m_rig->stop();
    QCOMPARE(::lstat(link().c_str(), &st), -1);
}

void TestRig::programOutlivesThePort_data()
{
    QTest::addColumn<Interruption>("interruption");
    QTest::newRow("the PC closes its end") << Interruption::PcCloses;
    QTest::newRow("vanishFor()") << Interruption::VanishFor;
    QTest::newRow("a vanish of the options") << Interruption::ScheduledVanish;
    QTest::newRow("a blackout") << Interruption::Blackout;
}

// Whatever befalls the port, the RCX keeps its variables, its store and its place in the
// program, which goes on meanwhile: the PC that is back finds the batch recorded while it
// was away, and it holds the rows that follow the last batch taken.
void TestRig::programOutlivesThePort()
{
    QFETCH(Interruption, interruption);
    rig::Options o = smallPicture(10, 8);
    o.rowsPerBatch = 2;
    o.readingMs = 5;
    if (interruption == Interruption::ScheduledVanish) {
        o.vanishes = {{500.0, 400.0}};
    }
    QVERIFY(start(o));
    auto pc = std::make_unique<PcPort>(link());
    QVERIFY(pc->writeVariable(5, 0));
    QVERIFY(waitForSignal(*pc, 9999));
    StoreRows rows;
    QVERIFY(takeBatch(*pc, rows));
    QVERIFY(pc->writeVariable(5, 0)); // the second batch is being recorded from here

    const std::string slaveBefore = m_rig->slavePath();
    struct stat st {};
    switch (interruption) {
    case Interruption::PcCloses:
        pc.reset();
        break;
    case Interruption::VanishFor:
        m_rig->vanishFor(400);
        [[fallthrough]];
    case Interruption::ScheduledVanish:
        pc->read(1, 3000);
        QVERIFY(pc->gone());
        QCOMPARE(::lstat(link().c_str(), &st), -1);
        QVERIFY(!PcPort(slaveBefore).isOpen());
        pc.reset();
        break;
    case Interruption::Blackout:
        m_rig->blackoutFor(400);
        QVERIFY(!pc->call({rcx::OpAlive}, 1, 200));
        break;
    }
    if (!pc) {
        pc = PcPort::openWhenThere(link(), 5000);
        QVERIFY(pc->isOpen());
        QCOMPARE(QFile::symLinkTarget(QString::fromStdString(link())), QString::fromStdString(m_rig->slavePath()));
    }
    QVERIFY(pc->answersWithin(5000));

    QCOMPARE(pc->readVariable(rig::scanvar::Rows), std::optional<std::int16_t>{8}); // set as it started
    QVERIFY(waitForSignal(*pc, 9999));
    QCOMPARE(m_rig->batchesRecorded(), 2);
    QVERIFY(takeBatch(*pc, rows));
    const std::vector<double> all = m_rig->expectedSamples();
    QCOMPARE(rows.samples(), std::vector<double>(all.begin(), all.begin() + 4 * 11));
}

void TestRig::pacing_data()
{
    QTest::addColumn<rig::Wire>("wire");
    QTest::addColumn<int>("replyDelay");
    QTest::addColumn<double>("turnaround");
    QTest::newRow("2400 baud, its default turnaround") << rig::Wire::Real << -1 << 10.0;
    QTest::newRow("2400 baud, 60 ms turnaround") << rig::Wire::Real << 60 << 60.0;
    QTest::newRow("fast, 80 ms turnaround") << rig::Wire::Fast << 80 << 80.0;
}

// No byte comes back before its time on the air: the echo byte by byte, the reply after
// the request has ended and the RCX has turned around.
void TestRig::pacing()
{
    QFETCH(rig::Wire, wire);
    QFETCH(int, replyDelay);
    QFETCH(double, turnaround);
    rig::Options o;
    o.wire = wire;
    o.replyDelayMs = replyDelay;
    QVERIFY(start(o));
    PcPort pc(link());
    const double byteMs = wire == rig::Wire::Real ? 11.0 * 1000.0 / 2400.0 : 0.0;
    std::vector<double> seen;
    // Timed from before the write: a test preempted between its write and its read would
    // otherwise see bytes that came on time as early ones.
    QElapsedTimer sinceWrite;
    sinceWrite.start();
    pc.write(hex("55FF0010EF10EF"));
    const Bytes got = pc.read(14, 5000, &seen, &sinceWrite);
    QCOMPARE(got, hex("55FF0010EF10EF55FF00EF10EF10"));
    for (std::size_t i = 0; i < 7; ++i) {
        QVERIFY2(seen[i] >= (i + 1) * byteMs - 0.5, qPrintable(QString("echo byte %1 at %2 ms").arg(i).arg(seen[i])));
    }
    for (std::size_t i = 7; i < 14; ++i) {
        QVERIFY2(seen[i] >= (i + 1) * byteMs + turnaround - 0.5,
                 qPrintable(QString("reply byte %1 at %2 ms").arg(i - 7).arg(seen[i])));
    }
}

void TestRig::quietGap_data()
{
    QTest::addColumn<int>("gapMs");
    QTest::addColumn<bool>("heard");
    QTest::newRow("a PC that keeps the quiet gap") << 35 << true;
    QTest::newRow("a PC that sends at once: the ROM does not hear it") << 0 << false;
}

// After its reply the RCX hears nothing for about 30 ms: a request sent at once is lost (its
// echo still comes back), one sent after the gap is answered.
void TestRig::quietGap()
{
    QFETCH(int, gapMs);
    QFETCH(bool, heard);
    rig::Options o;
    o.wire = rig::Wire::Real;
    QVERIFY(start(o));
    PcPort pc(link());
    for (int round = 0; round < 3; ++round) {
        QVERIFY(pc.call({rcx::OpAlive}, 1, 1000).has_value());
        pause(gapMs);
        QCOMPARE(pc.call({rcx::OpAlive}, 1, 300).has_value(), heard);
        QVERIFY(pc.lastEchoOk());
        pause(60); // whatever came of it, the next round starts on a quiet line
        pc.drain(20);
    }
}

void TestRig::linkPath()
{
    const QString path = QString::fromStdString(link());
    // Anything but a symbolic link stays as it is.
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("keep me");
    }
    rig::Options o;
    o.linkPath = link();
    rig::Rig refused(o);
    std::string error;
    QVERIFY(!refused.start(&error));
    QVERIFY2(error.find(link()) != std::string::npos, error.c_str());
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("keep me"));
    }
    QVERIFY(QFile::remove(path));

    // A stale link from an earlier run is replaced.
    QVERIFY(QFile::link("/dev/pts/no-such-terminal", path));
    QVERIFY(start({}));
    QCOMPARE(QFile::symLinkTarget(path), QString::fromStdString(m_rig->slavePath()));

    // The PC may close and open again: the rig keeps its own end open.
    for (int i = 0; i < 2; ++i) {
        PcPort pc(link());
        QVERIFY(pc.call({rcx::OpAlive}, 1).has_value());
    }
    m_rig->stop();
    QVERIFY(!QFileInfo::exists(path) && !QFileInfo(path).isSymLink());

    // A new rig takes the name, most likely on the very pseudo-terminal number just given
    // back; the stopped rig, destroyed afterwards, leaves the new rig's link alone.
    rig::Options next;
    next.linkPath = link();
    rig::Rig successor(next);
    QVERIFY2(successor.start(&error), error.c_str());
    m_rig.reset();
    QCOMPARE(QFile::symLinkTarget(path), QString::fromStdString(successor.slavePath()));
    PcPort pc(link());
    QVERIFY(pc.call({rcx::OpAlive}, 1).has_value());
}

QTEST_GUILESS_MAIN(TestRig)
#include "test_rig.moc"
