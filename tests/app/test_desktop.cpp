// What the desktop sees of a scan, end to end: the real window on its serial link against the
// simulated rig over a pseudo-terminal, on a private system bus and session bus of this test's
// own (dbus-daemon) with python3-dbusmock standing in for the login manager, the notification
// service and the screen saver. What the program asked of them is read back from the mocks:
// the login manager's list of inhibitors, the calls each mock recorded.
//
// Exit and the close box end the process at once, so they are tried in a second process (this
// executable run with --desktop-child), which scans until its inhibitor is held and then ends.

#include "support/MessageBoxes.h"
#include "support/RigWindow.h"
#include "support/SerialLinkTuner.h"
#include "support/WindowControls.h"
#include "acquire/ScanEngine.h"
#include "support/RunEvents.h"
#include "app/MainWindow.h"
#include "files/ScanJournal.h"
#include "link/SerialLink.h"
#include "picture/ScanDocument.h"
#include "support/FileSizeLimit.h"

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const QString Python = QStringLiteral("/usr/bin/python3"); // the one that loads the Debian dbusmock
const QString Login = QStringLiteral("org.freedesktop.login1");
const QString Notifications = QStringLiteral("org.freedesktop.Notifications");
const QString ScreenSaver = QStringLiteral("org.freedesktop.ScreenSaver");
const QString MockInterface = QStringLiteral("org.freedesktop.DBus.Mock");
const QString Why = QStringLiteral("A scan is in progress");
// What a mock reports follows the program's asynchronous calls, and a window's activation the
// event loop: waited for, generously on a loaded machine.
constexpr int BusWaitMs = 30000;

// A bus daemon of the test's own, with no services to start on demand; ended with the test.
class PrivateBus {
public:
    PrivateBus(const char *variable, const QString &configFolder)
    {
        const QString config = configFolder + QStringLiteral("/%1.conf").arg(QLatin1String(variable));
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            return;
        file.write("<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
                   "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                   "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        file.close();
        int out[2];
        if (pipe(out) != 0)
            return;
        const std::string configFile = config.toStdString();
        m_pid = fork();
        if (m_pid == 0) {
            // Ends with the test, even one that crashes; its services go with it.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(out[1], STDOUT_FILENO);
            // It warns that it may not raise its descriptor limit, which matters to no test.
            const int quiet = ::open("/dev/null", O_WRONLY);
            dup2(quiet, STDERR_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            execlp("dbus-daemon", "dbus-daemon", "--nofork", "--print-address=1",
                   ("--config-file=" + configFile).c_str(), static_cast<char *>(nullptr));
            std::_Exit(127);
        }
        ::close(out[1]);
        char address[512] = {};
        FILE *reader = fdopen(out[0], "r");
        if (reader && std::fgets(address, sizeof address, reader))
            m_address = QByteArray(address).trimmed();
        if (reader)
            std::fclose(reader);
        else
            ::close(out[0]);
        // Before anything in the process touches D-Bus.
        if (!m_address.isEmpty())
            qputenv(variable, m_address);
    }
    ~PrivateBus()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    bool isUp() const { return m_pid > 0 && !m_address.isEmpty(); }

private:
    QByteArray m_address;
    int m_pid = 0;
};

// A mock service (python3-dbusmock) on one of the buses, up until it is destroyed.
class MockService {
public:
    MockService(const QDBusConnection &bus, const QString &name, const QStringList &arguments) : m_bus(bus)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(Python, QStringList{QStringLiteral("-m"), QStringLiteral("dbusmock")} + arguments);
        m_name = name;
    }
    ~MockService()
    {
        m_process.terminate();
        m_process.waitForFinished(5000);
    }
    bool waitUntilUp()
    {
        for (int i = 0; i < 1200; ++i) { // a loaded machine may take its time to start Python
            if (m_bus.interface()->isServiceRegistered(m_name))
                return true;
            if (m_process.state() == QProcess::NotRunning)
                return false;
            QTest::qWait(25);
        }
        return false;
    }

private:
    QDBusConnection m_bus;
    QString m_name;
    QProcess m_process;
};

QDBusMessage mockCall(const QString &service, const QString &path, const QString &method,
                      const QVariantList &arguments = {})
{
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, MockInterface, method);
    call.setArguments(arguments);
    return call;
}

struct Inhibitor {
    QString what, who, why, mode;
};

QList<Inhibitor> inhibitors()
{
    const QDBusMessage reply = QDBusConnection::systemBus().call(QDBusMessage::createMethodCall(
        Login, QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
        QStringLiteral("ListInhibitors")));
    QList<Inhibitor> list;
    if (reply.type() != QDBusMessage::ReplyMessage)
        return list;
    const QDBusArgument array = reply.arguments().value(0).value<QDBusArgument>();
    array.beginArray();
    while (!array.atEnd()) {
        Inhibitor i;
        uint uid = 0, pid = 0;
        array.beginStructure();
        array >> i.what >> i.who >> i.why >> i.mode >> uid >> pid;
        array.endStructure();
        list << i;
    }
    array.endArray();
    return list;
}

// The arguments of every call of `method` that a mock recorded, in order.
QList<QVariantList> callsOf(const QDBusConnection &bus, const QString &service, const QString &path,
                            const QString &method)
{
    QDBusConnection b = bus;
    const QDBusMessage reply = b.call(mockCall(service, path, QStringLiteral("GetMethodCalls"), {method}));
    QList<QVariantList> calls;
    if (reply.type() != QDBusMessage::ReplyMessage)
        return calls;
    const QDBusArgument array = reply.arguments().value(0).value<QDBusArgument>();
    array.beginArray();
    while (!array.atEnd()) {
        quint64 when = 0;
        QVariantList arguments;
        array.beginStructure();
        array >> when >> arguments;
        array.endStructure();
        calls << arguments;
    }
    array.endArray();
    return calls;
}

const QString NotificationsPath = QStringLiteral("/org/freedesktop/Notifications");
const QString ScreenSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");

// Summary and body of every notification shown so far.
QStringList notifications()
{
    QStringList shown;
    for (const QVariantList &call :
         callsOf(QDBusConnection::sessionBus(), Notifications, NotificationsPath, QStringLiteral("Notify")))
        shown << call.value(3).toString() + QStringLiteral(" | ") + call.value(4).toString();
    return shown;
}

// The rig's small scan, with a scene of its own.
rig::Options smallScan()
{
    rig::Options o = smallRigScan();
    o.seed = 5;
    return o;
}

// The child: the program's window on COM1 (the parent's rig), scanning until its inhibitor is
// held and a row is in, then ending by Exit (answering its question) or by the close box.
int desktopChild(int argc, char **argv, const QString &ending)
{
    QApplication app(argc, argv);
    MessageBoxWatcher boxes;
    boxes.onShown = [](const MsgBoxRequest &r) {
        if (r.title == QLatin1String("Exit Confirmation"))
            return;
        std::fprintf(stderr, "desktop child: message box: %s\n", qPrintable(r.text));
        std::_Exit(3);
    };
    MainWindow w;
    w.startUp();
    w.show();
    QTimer ender;
    ender.setInterval(5);
    QObject::connect(&ender, &QTimer::timeout, &w, [&] {
        if (w.document().rowsEnded() < 1 || inhibitors().size() != 1)
            return;
        ender.stop();
        if (ending == QLatin1String("Exit"))
            exitButton(w)->click();
        else
            w.close();
    });
    ender.start();
    QTimer::singleShot(60000, &w, [] {
        std::fputs("desktop child: no inhibitor while scanning\n", stderr);
        std::_Exit(5);
    });
    QTimer::singleShot(0, &w, [&w] { startButton(w)->click(); });
    app.exec();
    return 4; // the window's ending never returns
}

} // namespace

class TestDesktop : public QObject, public AnsweredMessageBoxes {
    Q_OBJECT
public slots:
    void launcherUpdate(const QString &appUri, const QVariantMap &properties)
    {
        launcher << qMakePair(appUri, properties);
    }

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void inhibitorFollowsTheRun_data();
    void inhibitorFollowsTheRun();
    void inhibitorGoesWithTheProcess_data();
    void inhibitorGoesWithTheProcess();
    void notifiesOnlyWhileAway_data();
    void notifiesOnlyWhileAway();
    void lostLinkIsTold_data();
    void lostLinkIsTold();
    void withoutServicesTheScanRunsAsToday();

private:
    void startServices();
    void openWindow(rig::Options options);
    // Runs a scan to its end: Stop is clicked once `stopWhen` holds (checked every few ms,
    // with `eachTick` before it); a watchdog stops a run that would hang the test.
    void scan(std::function<bool()> stopWhen, std::function<void()> eachTick = {});
    // Another program's window takes the focus: none of Trellum's is the active one.
    void lookAway();

    QTemporaryDir dir;
    std::unique_ptr<rig::Rig> scanner;
    std::unique_ptr<MainWindow> w;
    WatchedLink *link = nullptr; // the window's serial link, a fault can start at one of its calls
    ScanEngine *engine = nullptr;
    RunEvents *events = nullptr; // the run's moments, read off its state
    std::unique_ptr<MockService> login, notifier, screenSaver;
    QList<QPair<QString, QVariantMap>> launcher;
    bool watchdogFired = false;
};

void TestDesktop::initTestCase()
{
    QVERIFY2(QDBusConnection::systemBus().isConnected() && QDBusConnection::sessionBus().isConnected(),
             "no private bus: is dbus-daemon installed?");
    QVERIFY(QDBusConnection::sessionBus().connect(QString(), QString(),
                                                  QStringLiteral("com.canonical.Unity.LauncherEntry"),
                                                  QStringLiteral("Update"), this,
                                                  SLOT(launcherUpdate(QString, QVariantMap))));
}

void TestDesktop::startServices()
{
    if (!login) {
        login = std::make_unique<MockService>(QDBusConnection::systemBus(), Login,
                                              QStringList{QStringLiteral("--template"), QStringLiteral("logind"),
                                                          QStringLiteral("--system")});
    }
    if (!notifier) {
        notifier = std::make_unique<MockService>(
            QDBusConnection::sessionBus(), Notifications,
            QStringList{QStringLiteral("--template"), QStringLiteral("notification_daemon")});
    }
    if (!screenSaver) {
        screenSaver = std::make_unique<MockService>(QDBusConnection::sessionBus(), ScreenSaver,
                                                    QStringList{ScreenSaver, ScreenSaverPath, ScreenSaver});
        QVERIFY2(screenSaver->waitUntilUp(), "python3-dbusmock did not start (/usr/bin/python3 -m dbusmock)");
        QDBusConnection session = QDBusConnection::sessionBus();
        const QDBusMessage inhibit = session.call(mockCall(ScreenSaver, ScreenSaverPath, QStringLiteral("AddMethod"),
                                                           {QString(), QStringLiteral("Inhibit"), QStringLiteral("ss"),
                                                            QStringLiteral("u"), QStringLiteral("ret = 42")}));
        QCOMPARE(inhibit.type(), QDBusMessage::ReplyMessage);
        const QDBusMessage uninhibit = session.call(mockCall(ScreenSaver, ScreenSaverPath,
                                                             QStringLiteral("AddMethod"),
                                                             {QString(), QStringLiteral("UnInhibit"),
                                                              QStringLiteral("u"), QString(), QString()}));
        QCOMPARE(uninhibit.type(), QDBusMessage::ReplyMessage);
    }
    QVERIFY2(login->waitUntilUp(), "the logind mock did not start");
    QVERIFY2(notifier->waitUntilUp(), "the notification mock did not start");
    QDBusConnection::sessionBus().call(mockCall(Notifications, NotificationsPath, QStringLiteral("ClearCalls")));
    QDBusConnection::sessionBus().call(mockCall(ScreenSaver, ScreenSaverPath, QStringLiteral("ClearCalls")));
}

void TestDesktop::init()
{
    QVERIFY(dir.isValid());
    answerMessageBoxes();
    watchdogFired = false;
    launcher.clear();
    startServices();
}

void TestDesktop::cleanup()
{
    if (engine)
        engine->disconnect(this);
    engine = nullptr;
    if (link)
        link->before = nullptr; // it may hold a finished test's locals
    link = nullptr;
    w.reset();
    if (scanner)
        scanner->stop();
    scanner.reset();
    boxWatcher.reset();
    QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Trellum"), QStringLiteral("Trellum"))
        .remove(QStringLiteral("Desktop"));
}

void TestDesktop::openWindow(rig::Options options)
{
    std::string error;
    scanner = startRigOnCom1(options, dir.path(), &error);
    QVERIFY2(scanner, error.c_str());
    w = makeWatchedRigWindow(link);
    displayOptionsOff(*w);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    engine = w->findChild<ScanEngine *>();
    events = new RunEvents(*engine, w.get());
    QVERIFY(engine);
    QCOMPARE(w->windowTitle(), QStringLiteral("Trellum"));
}

void TestDesktop::scan(std::function<bool()> stopWhen, std::function<void()> eachTick)
{
    QTimer watcher;
    watcher.setInterval(5);
    connect(&watcher, &QTimer::timeout, this, [&] {
        if (eachTick)
            eachTick();
        if (stopButton(*w)->isVisible() && stopWhen()) {
            watcher.stop();
            stopButton(*w)->click();
        }
    });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    connect(&watchdog, &QTimer::timeout, this, [&] {
        watchdogFired = true;
        stopButton(*w)->click();
    });
    watcher.start();
    watchdog.start(120000);
    startButton(*w)->click(); // returns when the run has ended
}

void TestDesktop::lookAway()
{
    QWidget elsewhere;
    elsewhere.show();
    QVERIFY(QTest::qWaitForWindowExposed(&elsewhere));
    elsewhere.hide();
    QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activeWindow(), BusWaitMs);
}

// The inhibitor is taken once the link check has passed, not before, and given back by the
// run's end; the title and the launcher entry show the run meanwhile and nothing after.
void TestDesktop::inhibitorFollowsTheRun_data()
{
    QTest::addColumn<QString>("ending");
    QTest::newRow("finished") << QStringLiteral("finished");
    QTest::newRow("stopped") << QStringLiteral("stopped");
    QTest::newRow("link check failed") << QStringLiteral("link check failed");
}

void TestDesktop::inhibitorFollowsTheRun()
{
    QFETCH(QString, ending);
    rig::Options o = smallScan();
    o.rcxOff = ending == QLatin1String("link check failed");
    openWindow(o);
    const std::size_t all = scanner->expectedSamples().size();

    int heldWhilePreparing = -1;
    connect(events, &RunEvents::started, this, [&] { heldWhilePreparing = int(inhibitors().size()); });
    bool held = false;
    QString scanningTitle;
    scan(
        [&] {
            if (!held)
                return false;
            return ending == QLatin1String("stopped") ? w->document().rowsEnded() >= 3
                                                      : w->document().samples().size() >= all;
        },
        [&] {
            if (held || !stopButton(*w)->isVisible())
                return;
            const QList<Inhibitor> now = inhibitors();
            held = now.size() == 1 && now[0].what == QLatin1String("sleep:idle")
                && now[0].who == QLatin1String("Trellum") && now[0].why == Why && now[0].mode == QLatin1String("block");
            scanningTitle = w->windowTitle();
        });

    QVERIFY(!watchdogFired);
    QCOMPARE(heldWhilePreparing, 0);
    QCOMPARE(w->windowTitle(), QStringLiteral("Trellum"));
    QTRY_VERIFY_WITH_TIMEOUT(inhibitors().isEmpty(), BusWaitMs);
    const QList<QVariantList> screenSaverHolds =
        callsOf(QDBusConnection::sessionBus(), ScreenSaver, ScreenSaverPath, QStringLiteral("Inhibit"));
    if (ending == QLatin1String("link check failed")) {
        QVERIFY(!held);
        QCOMPARE(boxes.size(), 1); // the link check's own message
        QVERIFY(screenSaverHolds.isEmpty());
        QVERIFY(launcher.isEmpty());
        return;
    }
    QVERIFY2(held, "no sleep inhibitor while scanning");
    QVERIFY2(scanningTitle.startsWith(QStringLiteral("Trellum \u2013 scanning, ")), qPrintable(scanningTitle));
    QVERIFY(boxes.isEmpty());
    QCOMPARE(screenSaverHolds, QList<QVariantList>({{QStringLiteral("Trellum"), Why}}));
    QTRY_COMPARE_WITH_TIMEOUT(
        callsOf(QDBusConnection::sessionBus(), ScreenSaver, ScreenSaverPath, QStringLiteral("UnInhibit")),
        QList<QVariantList>({{uint(42)}}), BusWaitMs);

    // The rows so far on the launcher entry, then nothing.
    QTRY_VERIFY_WITH_TIMEOUT(
        !launcher.isEmpty() && !launcher.last().second.value(QStringLiteral("count-visible")).toBool(), BusWaitMs);
    const QString uri = QStringLiteral("application://%1.desktop").arg(QLatin1String(TRELLUM_APP_ID));
    qlonglong highest = 0;
    for (const auto &[appUri, properties] : launcher) {
        QCOMPARE(appUri, uri);
        QVERIFY(!properties.value(QStringLiteral("progress-visible")).toBool()); // a run's length is unknown
        highest = std::max(highest, properties.value(QStringLiteral("count")).toLongLong());
    }
    QCOMPARE(highest, qlonglong(w->document().rowsEnded()));
}

// Exit and the close box end the program at once: its inhibitor goes with the process.
void TestDesktop::inhibitorGoesWithTheProcess_data()
{
    QTest::addColumn<QString>("ending");
    QTest::newRow("Exit") << QStringLiteral("Exit");
    QTest::newRow("close box") << QStringLiteral("close box");
}

void TestDesktop::inhibitorGoesWithTheProcess()
{
    QFETCH(QString, ending);
    rig::Options o = smallScan();
    o.rows = 40;
    o.readingMs = 5; // long enough that the child ends in the middle of the scan
    std::string error;
    scanner = startRigOnCom1(o, dir.path(), &error);
    QVERIFY2(scanner, error.c_str());

    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--desktop-child"), ending});
    QVERIFY(child.waitForStarted());
    QVERIFY(child.waitForFinished(120000));
    // 0: it held its inhibitor while scanning, then ended as the program ends.
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    QVERIFY(!scanner->pictureFinished());
    QTRY_VERIFY_WITH_TIMEOUT(inhibitors().isEmpty(), BusWaitMs);
}

// A notification with the run's outcome comes only while no window of Trellum's is active,
// and not once the settings file turns them off; clicking it brings the window back.
void TestDesktop::notifiesOnlyWhileAway_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QStringList>("expected");
    const QString finished = QStringLiteral("Scan finished | Picture acquired: 6 rows.");
    QTest::newRow("window active") << QStringLiteral("active") << QStringList();
    QTest::newRow("away") << QStringLiteral("away") << QStringList{finished};
    QTest::newRow("away, notifications off") << QStringLiteral("off") << QStringList();
    QTest::newRow("away, journal failing") << QStringLiteral("journal") << QStringList();
}

void TestDesktop::notifiesOnlyWhileAway()
{
    QFETCH(QString, situation);
    QFETCH(QStringList, expected);
    notifier.reset(); // a fresh service: its first notification's id is 1
    startServices();
    openWindow(smallScan());
    if (situation == QLatin1String("off")) {
        QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Trellum"), QStringLiteral("Trellum"))
            .setValue(QStringLiteral("Desktop/Notifications"), QStringLiteral("false"));
    }
    if (situation == QLatin1String("active")) {
        w->activateWindow();
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::activeWindow(), w.get(), BusWaitMs);
    } else {
        lookAway();
    }
    std::unique_ptr<FileSizeLimit> full;
    if (situation == QLatin1String("journal")) {
        // The disk fills up after the first batch: the next one cannot be made durable.
        connect(events, &RunEvents::batchEnded, this, [&](int batch) {
            const QString path = w->journal().path();
            if (batch == 1)
                full = std::make_unique<FileSizeLimit>(QFileInfo(path).size() + 8);
        });
    }
    const std::size_t all = scanner->expectedSamples().size();
    scan([&] { return w->document().samples().size() >= all; });
    full.reset();
    QVERIFY(!watchdogFired);

    if (situation == QLatin1String("journal")) {
        // The modeless message stands over the window then, so the user sees what follows.
        QCOMPARE(boxes.size(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(!notifications().isEmpty(), BusWaitMs);
        QCOMPARE(notifications().first(), QStringLiteral("Scan not kept safe on disk | ") + boxes[0].text);
        return;
    }
    QVERIFY(boxes.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(notifications(), expected, BusWaitMs);
    if (expected.isEmpty())
        return;

    // The click on it, as the service reports it: the window comes back to the front.
    const QList<QVariantList> shown =
        callsOf(QDBusConnection::sessionBus(), Notifications, NotificationsPath, QStringLiteral("Notify"));
    QCOMPARE(shown.first().value(0).toString(), QStringLiteral("Trellum"));
    QVERIFY(!QApplication::activeWindow());
    // On a loaded machine the notification's id may reach the window after the click: a user
    // clicks again, and so does the test, until the deadline.
    QElapsedTimer clicking;
    clicking.start();
    while (QApplication::activeWindow() != w.get() && clicking.elapsed() < BusWaitMs) {
        const QDBusMessage click = QDBusConnection::sessionBus().call(
            mockCall(Notifications, NotificationsPath, QStringLiteral("EmitSignal"),
                     {Notifications, QStringLiteral("ActionInvoked"), QStringLiteral("us"),
                      QVariantList{uint(1), QStringLiteral("default")}}));
        QCOMPARE(click.type(), QDBusMessage::ReplyMessage);
        QTest::qWait(250);
    }
    QCOMPARE(QApplication::activeWindow(), w.get());
}

// The link is lost in the middle of a scan: the user who is away is told, the title says so,
// and the machine stays awake meanwhile; then the link comes back, or Stop ends the run while
// it is lost, or it comes back to an RCX whose program was started again, which ends the run
// with a message. Each end is told, and the inhibitor given back, before any message box.
// Lost as the run arms the RCX, right after the link check, the run is held as well.
void TestDesktop::lostLinkIsTold_data()
{
    QTest::addColumn<QString>("course");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QString>("lostTitle");
    const QString lost = QStringLiteral("Link to the RCX lost | The scan waits for the RCX to answer again; "
                                        "Trellum keeps trying.");
    const QString back = QStringLiteral("Link to the RCX back | The scan goes on: 3 rows so far.");
    const QString lostAt3 = QStringLiteral("Trellum \u2013 link lost, 3 rows");
    QTest::newRow("comes back") << QStringLiteral("comes back")
                                << QStringList{lost, back, QStringLiteral("Scan finished | Picture acquired: 6 rows.")}
                                << lostAt3;
    QTest::newRow("stopped while lost")
        << QStringLiteral("stopped while lost")
        << QStringList{lost, QStringLiteral("Scan stopped | Stopped while the link to the RCX was lost; 3 rows kept.")}
        << lostAt3;
    QTest::newRow("program started again")
        << QStringLiteral("program started again")
        << QStringList{lost, back, QStringLiteral("Scan interrupted | The scan was interrupted: ")} << lostAt3;
    QTest::newRow("lost while arming, stopped")
        << QStringLiteral("lost while arming")
        << QStringList{lost, QStringLiteral("Scan stopped | Stopped while the link to the RCX was lost; 0 rows kept.")}
        << QStringLiteral("Trellum \u2013 link lost, 0 rows");
}

void TestDesktop::lostLinkIsTold()
{
    QFETCH(QString, course);
    QFETCH(QStringList, expected);
    QFETCH(QString, lostTitle);
    rig::Options o = smallScan();
    o.width = 40; // 21 records a row: a batch comes in two chunks
    o.readingMs = 5;
    openWindow(o);
    lookAway();
    engine->setLinkRetryIntervalMs(100);
    const auto shortPatience = [this] {
        SerialLinkTuner::setPatienceMs(dynamic_cast<SerialLink &>(link->inner()), 500);
    };
    connect(events, &RunEvents::scanning, this, shortPatience);
    bool blackedOut = false;
    if (course == QLatin1String("lost while arming")) {
        // The link check has passed; the first 0 is about to go out.
        link->before = [&, shortPatience](const QString &call) {
            if (call == QLatin1String("WriteVariable 5 2 0") && !blackedOut) {
                blackedOut = true;
                shortPatience();
                scanner->blackoutFor(600000);
            }
        };
    } else if (course == QLatin1String("program started again")) {
        // As batch 2's upload begins; once the link is back, the RCX no longer holds a batch.
        connect(events, &RunEvents::batchStarted, this, [&](int batch) {
            if (batch == 2 && !blackedOut) {
                blackedOut = true;
                scanner->blackoutFor(2000);
                scanner->runProgramAgain();
            }
        });
    } else {
        connect(events, &RunEvents::batchEnded, this, [&](int batch) {
            if (batch == 1 && !blackedOut) {
                blackedOut = true;
                scanner->blackoutFor(course == QLatin1String("comes back") ? 2000 : 600000);
            }
        });
    }
    QString titleWhileLost;
    int heldWhileLost = -1;
    connect(events, &RunEvents::linkLost, this, [&] {
        titleWhileLost = w->windowTitle();
        heldWhileLost = int(inhibitors().size());
    });
    QStringList toldAtTheBox;
    int givenBackAtTheBox = -1;
    boxWatcher->onShown = [&](const MsgBoxRequest &r) {
        boxes << r;
        toldAtTheBox = notifications();
        givenBackAtTheBox = int(
            callsOf(QDBusConnection::sessionBus(), ScreenSaver, ScreenSaverPath, QStringLiteral("UnInhibit")).size());
    };
    const std::size_t all = scanner->expectedSamples().size();
    scan([&] {
        if (course == QLatin1String("stopped while lost") || course == QLatin1String("lost while arming"))
            return heldWhileLost >= 0;
        return w->document().samples().size() >= all;
    });

    QVERIFY(!watchdogFired);
    QVERIFY(blackedOut);
    QCOMPARE(titleWhileLost, lostTitle);
    QCOMPARE(heldWhileLost, 1);
    QCOMPARE(w->windowTitle(), QStringLiteral("Trellum"));
    QTRY_COMPARE_WITH_TIMEOUT(notifications().size(), expected.size(), BusWaitMs);
    const QStringList told = notifications();
    for (int i = 0; i < expected.size(); ++i)
        QVERIFY2(told[i].startsWith(expected[i]), qPrintable(told[i]));
    if (course == QLatin1String("program started again")) {
        QCOMPARE(boxes.size(), 1);
        QVERIFY(boxes[0].text.startsWith(QLatin1String("The scan was interrupted: ")));
        QVERIFY2(told.last().endsWith(QLatin1String("3 rows kept.")), qPrintable(told.last()));
        QCOMPARE(toldAtTheBox, told);
        QCOMPARE(givenBackAtTheBox, 1);
    } else {
        QVERIFY2(boxes.isEmpty(), qPrintable(boxes.isEmpty() ? QString() : boxes[0].text));
    }
    QTRY_VERIFY_WITH_TIMEOUT(inhibitors().isEmpty(), BusWaitMs);
}

// No login manager, notification service or screen saver on the buses: the scan runs as
// always, and says nothing of them.
void TestDesktop::withoutServicesTheScanRunsAsToday()
{
    login.reset();
    notifier.reset();
    screenSaver.reset();
    openWindow(smallScan());
    lookAway();
    const std::vector<double> expected = scanner->expectedSamples();
    scan([&] { return w->document().samples().size() >= expected.size(); });

    QVERIFY(!watchdogFired);
    QVERIFY(boxes.isEmpty());
    const ScanDocument &doc = w->document();
    QCOMPARE(QList<double>(doc.samples().begin(), doc.samples().end()),
             QList<double>(expected.begin(), expected.end()));
    QCOMPARE(statusLine(*w)->text(), QStringLiteral("Picture acquired!"));
    QCOMPARE(w->windowTitle(), QStringLiteral("Trellum"));
}

int main(int argc, char **argv)
{
    if (argc >= 3 && qstrcmp(argv[1], "--desktop-child") == 0)
        return desktopChild(argc, argv, QString::fromLocal8Bit(argv[2]));
    QTemporaryDir configs;
    const PrivateBus system("DBUS_SYSTEM_BUS_ADDRESS", configs.path());
    const PrivateBus session("DBUS_SESSION_BUS_ADDRESS", configs.path());
    if (!system.isUp() || !session.isUp()) {
        std::fputs("test_desktop: could not start dbus-daemon\n", stderr);
        return 1;
    }
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestDesktop test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_desktop.moc"
