// The fault codes of the rig: Trellum's table and the scanning program's list are one list.
// Every code the program defines is in the table under the same name and within the reserved
// range, and every code of the table is defined by the program. The variables Trellum reads
// are the program's by its declarations, whose order numbers them.

#include "link/codec/RigFaults.h"
#include "link/codec/Signalling.h"

#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QtTest>

class TestRigFaults : public QObject {
    Q_OBJECT
private slots:
    void tableIsWellFormed();
    void programListsTheSameCodes();
    void messagesNameTheProgramsPorts();
    void programDeclaresTheVariablesRead_data();
    void programDeclaresTheVariablesRead();
    void plausibleRows_data();
    void plausibleRows();
    void rangeIsNarrow_data();
    void rangeIsNarrow();
};

void TestRigFaults::tableIsWellFormed()
{
    QSet<int> codes;
    for (const rigfaults::Fault &f : rigfaults::Faults) {
        QVERIFY2(rigfaults::isFault(f.code), f.define);
        QVERIFY2(!codes.contains(f.code), f.define);
        codes.insert(f.code);
        QCOMPARE(rigfaults::find(f.code), &f);
        QCOMPARE(rigfaults::faultMessage(f.code), std::string(f.message));
        QVERIFY(QByteArray(f.message).endsWith('.'));
    }
    // A reserved code without a row is still reported as a fault, with its number.
    QVERIFY(!rigfaults::find(rigfaults::LastCode));
    QVERIFY(QString::fromStdString(rigfaults::faultMessage(rigfaults::LastCode)).contains("7719"));
}

void TestRigFaults::programListsTheSameCodes()
{
    QFile source(QStringLiteral(TRELLUM_SOURCE_DIR "/rcx/scan.nqc"));
    QVERIFY2(source.open(QIODevice::ReadOnly | QIODevice::Text), qPrintable(source.fileName()));
    const QString text = QString::fromUtf8(source.readAll());
    QMap<QString, int> defined;
    const QRegularExpression define(QStringLiteral(R"(^#define\s+(FAULT_[A-Z_]+)\s+(-?\d+)\b)"),
                                    QRegularExpression::MultilineOption);
    for (auto it = define.globalMatch(text); it.hasNext();) {
        const auto m = it.next();
        defined.insert(m.captured(1), m.captured(2).toInt());
    }
    if (defined.isEmpty())
        QSKIP("rcx/scan.nqc defines no fault codes yet");
    QMap<QString, int> table;
    for (const rigfaults::Fault &f : rigfaults::Faults)
        table.insert(QString::fromLatin1(f.define), f.code);
    // FAULT_WAIT and the like are the program's times, not codes: only those in the range count.
    QMap<QString, int> codes;
    for (auto it = defined.begin(); it != defined.end(); ++it)
        if (it.value() >= 7000 && it.value() < 8000)
            codes.insert(it.key(), it.value());
    QCOMPARE(codes, table);
}

// The inputs and motors a message tells the user to check are those the program's #defines
// use for that part: the light, touch and rotation sensors (LIGHT, HOME, TURNS on SENSOR_n)
// and the carriage's and the page's motors (CARRIAGE, PAGE on OUT_x).
void TestRigFaults::messagesNameTheProgramsPorts()
{
    QFile source(QStringLiteral(TRELLUM_SOURCE_DIR "/rcx/scan.nqc"));
    QVERIFY2(source.open(QIODevice::ReadOnly | QIODevice::Text), qPrintable(source.fileName()));
    const QString text = QString::fromUtf8(source.readAll());
    QMap<QString, QString> port; // LIGHT -> "1", CARRIAGE -> "A"
    const QRegularExpression define(QStringLiteral(R"(^#define\s+(LIGHT|HOME|TURNS|CARRIAGE|PAGE)\s+(?:SENSOR_(\d)|OUT_([A-C]))\b)"),
                                    QRegularExpression::MultilineOption);
    for (auto it = define.globalMatch(text); it.hasNext();) {
        const auto m = it.next();
        port.insert(m.captured(1), m.captured(2) + m.captured(3));
    }
    QCOMPARE(port.size(), 5);
    const QMap<QString, QString> sensor{{"light", "LIGHT"}, {"touch", "HOME"}, {"rotation", "TURNS"}};
    const QRegularExpression input(QStringLiteral(R"((\w+) sensor on input (\d))"));
    const QRegularExpression motor(QStringLiteral(R"(\bmotor ([A-Z])\b)"));
    int named = 0;
    for (const rigfaults::Fault &f : rigfaults::Faults) {
        const QString message = QString::fromLatin1(f.message);
        for (auto it = input.globalMatch(message); it.hasNext(); ++named) {
            const auto m = it.next();
            QVERIFY2(sensor.contains(m.captured(1)), f.define);
            QVERIFY2(port.value(sensor.value(m.captured(1))) == m.captured(2), f.define);
        }
        // A motor named where the carriage is the subject is the carriage's; where the page
        // is, the page's.
        for (auto it = motor.globalMatch(message); it.hasNext(); ++named) {
            const QString letter = it.next().captured(1);
            QVERIFY2(letter == port.value("CARRIAGE") || letter == port.value("PAGE"), f.define);
            if (message.startsWith(QLatin1String("The carriage")))
                QVERIFY2(letter == port.value("CARRIAGE"), f.define);
            if (message.contains(QLatin1String("page"), Qt::CaseInsensitive) && !message.contains(QLatin1String("carriage")))
                QVERIFY2(letter == port.value("PAGE"), f.define);
        }
    }
    QVERIFY(named >= 4); // the table names ports: the check is not empty
}

void TestRigFaults::programDeclaresTheVariablesRead_data()
{
    QTest::addColumn<int>("variable");
    QTest::addColumn<QString>("name");
    QTest::newRow("the signal") << int(signalling::SignalVariable) << "signal";
    QTest::newRow("the page's rows") << int(rigfaults::RowsVariable) << "rows";
    QTest::newRow("the sign of life") << int(rigfaults::AliveVariable) << "alive";
}

void TestRigFaults::programDeclaresTheVariablesRead()
{
    QFETCH(int, variable);
    QFETCH(QString, name);
    QFile source(QStringLiteral(TRELLUM_SOURCE_DIR "/rcx/scan.nqc"));
    QVERIFY2(source.open(QIODevice::ReadOnly | QIODevice::Text), qPrintable(source.fileName()));
    // The globals, at the start of a line; a task's or sub's own are indented.
    const QRegularExpression global(QStringLiteral(R"(^int\s+(\w+)\s*;)"), QRegularExpression::MultilineOption);
    QStringList globals;
    for (auto it = global.globalMatch(QString::fromUtf8(source.readAll())); it.hasNext();)
        globals << it.next().captured(1);
    QVERIFY2(variable < globals.size(), qPrintable(globals.join(' ')));
    QCOMPARE(globals[variable], name);
}

void TestRigFaults::plausibleRows_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<bool>("plausible");
    QTest::newRow("one row") << 1 << true;
    QTest::newRow("a page") << 80 << true;
    QTest::newRow("the most") << 32767 << true;
    QTest::newRow("cleared by new firmware") << 0 << false;
    QTest::newRow("negative") << -80 << false;
}

void TestRigFaults::plausibleRows()
{
    QFETCH(int, value);
    QFETCH(bool, plausible);
    QCOMPARE(rigfaults::plausibleRows(std::int16_t(value)), plausible);
}

void TestRigFaults::rangeIsNarrow_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<bool>("fault");
    QTest::newRow("first") << 7701 << true;
    QTest::newRow("last") << 7719 << true;
    QTest::newRow("below") << 7700 << false;
    QTest::newRow("above") << 7720 << false;
    QTest::newRow("go on") << int(signalling::SignalGoOn) << false;
    QTest::newRow("a program waits") << 1 << false;
    QTest::newRow("stop") << int(signalling::SignalStop) << false;
    QTest::newRow("batch") << int(signalling::SignalBatchReady) << false;
    QTest::newRow("negative") << -7701 << false;
}

void TestRigFaults::rangeIsNarrow()
{
    QFETCH(int, value);
    QFETCH(bool, fault);
    QCOMPARE(rigfaults::isFault(std::int16_t(value)), fault);
}

QTEST_GUILESS_MAIN(TestRigFaults)
#include "test_rig_faults.moc"
