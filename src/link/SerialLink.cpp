// The link's lifetime and tuning, the link check with its tower probe, and the waits and
// retries under every exchange. The requests themselves are in SerialLinkRequests.cpp.
#include "SerialLink.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>

namespace {

// The tower probe of the link check: raw bytes without a header, which the RCX ignores.
const QByteArray Probe = QByteArray::fromHex("10FE10FE");

QString hexOf(const QByteArray &b)
{
    return QString::fromLatin1(b.toHex(' ').toUpper());
}

SerialLink::Tuning normalized(SerialLink::Tuning t)
{
    t.tries = std::max(1, t.tries);
    t.patienceMs = std::max(0, t.patienceMs);
    if (!t.portFactory) {
        t.portFactory = makeDevicePort;
    }
    return t;
}

// What an exchange costs beyond its own bytes, in byte times: the quiet gap after a reply
// and the RCX's turnaround before the next.
double exchangeGapBytes(int quietGapMs)
{
    return (quietGapMs + WireExchange::RcxTurnaroundMs) / WireExchange::ByteMs;
}

} // namespace

SerialLink::SerialLink(PortLookup ports, QObject *parent) : SerialLink(std::move(ports), Tuning(), parent) {}

SerialLink::SerialLink(PortLookup ports, Tuning tuning, QObject *parent)
    : QObject(parent),
      m_ports(ports ? std::move(ports) : PortLookup([](int) { return PortTarget{}; })),
      m_tuning(normalized(std::move(tuning))),
      m_loss(exchangeGapBytes(m_tuning.quietGapMs)),
      m_wire(
          m_tuning.quietGapMs, [this](const Exchange &x, bool ok, qint64 now) { return tryEnded(x, ok, now); },
          [this](const QString &reason) { onPortFailed(reason, true); })
{
}

SerialLink::~SerialLink()
{
    // A call may still wait below us on the stack (the window went away inside its wait):
    // it must find out without touching this object again.
    *m_alive = false;
    m_wire.abandon();
}

void SerialLink::setPortNumber(std::int16_t port)
{
    m_portNumber = port;
}

std::int16_t SerialLink::portNumber() const
{
    return m_portNumber;
}

QString SerialLink::lastFailure() const
{
    return m_lastFailure;
}

QString SerialLink::devicePath() const
{
    return m_portNumber >= 1 ? m_ports(m_portNumber).devicePath : QString();
}

bool SerialLink::portOpen() const
{
    return m_port && m_port->isOpen();
}

SerialLink::Stats SerialLink::stats() const
{
    Stats s;
    s.open = portOpen();
    s.towerEchoes = m_wire.towerEchoes();
    s.retriedExchanges = m_retried;
    s.uploadSplits = m_loss.splits();
    s.uploadPieceSize = m_loss.pieceSize();
    s.lossEstimate = m_loss.lossEstimate();
    s.replyWaitMs = m_wire.replyWaitMs();
    return s;
}

void SerialLink::retune(Tuning tuning)
{
    m_tuning = normalized(std::move(tuning));
    m_wire.setQuietGapMs(m_tuning.quietGapMs);
    m_loss.setExchangeGapBytes(exchangeGapBytes(m_tuning.quietGapMs));
}

// ---- The link check ------------------------------------------------------------------

bool SerialLink::OpenLink()
{
    m_lastFailure.clear();
    if (m_portNumber < 1) {
        m_lastFailure = QStringLiteral("no COM port chosen (port number %1)").arg(m_portNumber);
        return false;
    }
    const PortTarget target = m_ports(m_portNumber);
    const QString &path = target.devicePath;
    if (portOpen()) {
        if (m_port->path() == path) {
            return true; // already open (Test while a scan holds the link): keep it
        }
        CloseLink();
    }
    dropPort();
    m_device = path;
    m_closedReason.clear();

    std::unique_ptr<LinkPort> port = m_tuning.portFactory(path);
    LinkPort::OpenFailure failure;
    if (!port || !port->open(&failure)) {
        m_lastFailure = port ? failure.message : QStringLiteral("cannot open %1").arg(path);
        return false;
    }
    m_port = std::move(port);
    m_wire.attach(m_port.get(), towerKindOf(target, m_port->isTerminal()) == TowerKind::Serial);
    connect(m_port.get(), &LinkPort::failed, this, &SerialLink::onPortFailed);
    m_toggler.reset();
    m_peerSynced = false;
    m_probeGotOther = false;
    m_retried = 0;
    m_failStreak = 0;
    m_loss.reset();
    return true;
}

bool SerialLink::CheckTowerCable()
{
    return probe(false);
}

bool SerialLink::CheckTower()
{
    return probe(true);
}

bool SerialLink::CheckRcx()
{
    try {
        // The check answers the user who clicked Test: its tries, without the scan's patience.
        message({rcx::OpAlive}, {1}, QStringLiteral("Alive"), Patience{m_tuning.tries, 0, -1});
        return true;
    } catch (const LinkError &) {
        return false; // lastFailure() says why
    }
}

void SerialLink::CloseLink()
{
    if (const Exchange *x = m_wire.current()) {
        // A call below us waits on this link (Test during a scan): it fails, it does not hang.
        m_wire.fail(LinkError::Step::NotOpen,
                    QStringLiteral("the link to %1 was closed while %2 waited for its reply").arg(x->device, x->what));
    }
    m_closedReason.clear();
    dropPort();
}

void SerialLink::dropPort()
{
    m_wire.detach();
    if (m_port) {
        m_port->disconnect(this);
        m_port->close();
        m_port.reset();
    }
}

bool SerialLink::probe(bool needExact)
{
    m_lastFailure.clear();
    const std::shared_ptr<bool> alive = m_alive;
    try {
        waitTurn(alive);
        if (!portOpen()) {
            throw notOpenError();
        }
        if (!m_wire.towerEchoes()) {
            return true; // a USB tower: an open device is all there is to check
        }
        if (needExact && m_probeGotOther) {
            waitForQuietLine(alive);
        }
        Exchange x;
        x.kind = Exchange::Kind::Probe;
        x.request = Probe;
        x.probeNeedsExact = needExact;
        x.what = QStringLiteral("the tower probe");
        run(x, Patience(), alive);
        m_probeGotOther = x.probeAnyBack && x.probeBack != Probe;
        if (x.ok) {
            return true;
        }
        if (!x.probeAnyBack) {
            m_lastFailure = QStringLiteral("nothing came back from %1 after %2 probes: no tower on that port")
                                .arg(x.device)
                                .arg(x.tries);
        } else {
            m_lastFailure = QStringLiteral("the tower on %1 returned the probe %2 as %3: its infrared path is broken")
                                .arg(x.device, hexOf(Probe), x.probeBack.isEmpty() ? QStringLiteral("nothing") : hexOf(x.probeBack));
        }
        return false;
    } catch (const LinkError &e) {
        if (*alive) {
            m_lastFailure = e.message();
        }
        return false;
    }
}

LinkError SerialLink::notOpenError() const
{
    const QString device = m_device.isEmpty() ? devicePath() : m_device;
    if (!m_closedReason.isEmpty()) {
        return LinkError(LinkError::Step::DeviceVanished, m_closedReason);
    }
    return LinkError(LinkError::Step::NotOpen, QStringLiteral("the link to %1 is not open").arg(device));
}

// ---- Waiting for the wire, and what happens between tries ------------------------------

void SerialLink::waitTurn(const std::shared_ptr<bool> &alive)
{
    // Everything runs on one thread: the call in flight sits below us on the stack and is
    // driven to its end by readyRead and the timer while we process events here.
    while (m_wire.busy()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        if (!*alive) {
            throw LinkError(LinkError::Step::NotOpen, QStringLiteral("the link was closed"));
        }
    }
}

void SerialLink::waitForQuietLine(const std::shared_ptr<bool> &alive)
{
    // The probe came back as other bytes. Most likely the rest of a long reply that the RCX
    // goes on sending to a Trellum killed in the middle of an upload is still coming in, and
    // the exact probe would take it for its echo: wait for the line to pause as no reply does,
    // no longer than the longest reply lasts. (A tower that mangles the probe costs this once.)
    const qint64 giveUpAt = m_wire.now() + WireExchange::wireMs(qsizetype(LossModel::uploadReplyBytes(MaxEntriesPerUpload)));
    QTimer tick;
    tick.start(10);
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        if (!*alive) {
            throw LinkError(LinkError::Step::NotOpen, QStringLiteral("the link was closed"));
        }
        if (m_wire.now() - m_wire.lastByteAt() >= WireExchange::InterByteMs || m_wire.now() >= giveUpAt) {
            return;
        }
    }
}

void SerialLink::run(Exchange &x, const Patience &patience, const std::shared_ptr<bool> &alive)
{
    x.device = m_device;
    m_patience = patience;
    m_wire.start(x);
    while (!x.done) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        if (!*alive) {
            throw LinkError(LinkError::Step::NotOpen,
                            QStringLiteral("the link to %1 was closed while %2 waited").arg(x.device, x.what));
        }
    }
    // A probe that got nothing or garbage is an ordinary outcome for its caller to judge.
    if (!x.ok && (x.kind == Exchange::Kind::Message || x.step != LinkError::Step::NoEcho)) {
        throw LinkError(x.step, x.error);
    }
}


std::optional<qint64> SerialLink::tryEnded(const Exchange &x, bool ok, qint64 now)
{
    const bool probing = x.kind == Exchange::Kind::Probe;
    // A try cut off by a path that went out says nothing of the bytes it loses once it is
    // back: counted as loss, a blackout would leave the upload in small pieces long after.
    if (!probing && !x.lastTryCut) {
        m_loss.noteTry(ok, std::size_t(x.request.size()) + x.longestReply);
    }
    if (ok) {
        m_failStreak = 0;
        if (x.tries > 1) {
            ++m_retried;
        }
        if (!probing) {
            m_peerSynced = true;
        }
        return std::nullopt;
    }
    ++m_failStreak;
    const int maxTries = probing ? ProbeTries : m_patience.tries;
    const qint64 failingSince = m_patience.failingSince >= 0 ? m_patience.failingSince : x.firstSentAt;
    const bool mayRetry = !m_patience.onlyCut || x.lastTryCut;
    if (mayRetry && (x.tries < maxTries || (!probing && now - failingSince < m_patience.patienceMs))) {
        // Try again; a path that keeps failing is given growing pauses, so that it is not
        // hammered while it is out.
        if (!probing && m_failStreak > 3) {
            return std::min<qint64>(MaxBackoffMs, qint64(100) << std::min(m_failStreak - 4, 5));
        }
        return 0;
    }
    if (!probing) {
        m_peerSynced = false;
    }
    return std::nullopt;
}

void SerialLink::onPortFailed(const QString &reason, bool gone)
{
    // The port has closed itself. Keep the object until a call from outside drops it: this
    // runs inside one of the port's own signals.
    if (m_port) {
        m_port->close();
    }
    m_closedReason = gone ? QStringLiteral("the device %1 went away (%2)").arg(m_device, reason)
                          : QStringLiteral("the device %1 cannot carry the link: %2").arg(m_device, reason);
    m_lastFailure = m_closedReason;
    m_peerSynced = false;
    m_wire.fail(LinkError::Step::DeviceVanished, m_closedReason);
}
