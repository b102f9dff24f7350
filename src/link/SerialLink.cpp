#include "SerialLink.h"


#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>

namespace {

// The tower probe of the link check: raw bytes without a header, which the RCX ignores.
const QByteArray Probe = QByteArray::fromHex("10FE10FE");

QByteArray toBytes(const rcx::Bytes &b)
{
    return QByteArray(reinterpret_cast<const char *>(b.data()), static_cast<qsizetype>(b.size()));
}

QString hexOf(const QByteArray &b)
{
    return QString::fromLatin1(b.toHex(' ').toUpper());
}

std::uint8_t lo(std::int16_t v)
{
    return static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) & 0xFF);
}

std::uint8_t hi(std::int16_t v)
{
    return static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8);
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

// ---- The requests ---------------------------------------------------------------------

std::int16_t SerialLink::ReadValue(std::int16_t source, std::int16_t number)
{
    if (source < 0 || source > 255 || number < 0 || number > 255) {
        m_lastFailure = QStringLiteral("Get value with source %1 and number %2: both must be 0 to 255").arg(source).arg(number);
        throw LinkError(LinkError::Step::Other, m_lastFailure);
    }
    const rcx::Bytes reply = message({rcx::OpGetValue, std::uint8_t(source), std::uint8_t(number)}, {3},
                                     QStringLiteral("Get value %1, %2").arg(source).arg(number), callPatience());
    return rcx::le16(reply[1], reply[2]);
}

void SerialLink::WriteVariable(std::int16_t variable, std::int16_t source, std::int16_t value)
{
    if (variable < 0 || variable > 31 || source < 0 || source > 255) {
        m_lastFailure = QStringLiteral("Set variable %1 from source %2: the variable must be 0 to 31, the source 0 to 255")
                            .arg(variable)
                            .arg(source);
        throw LinkError(LinkError::Step::Other, m_lastFailure);
    }
    message({rcx::OpSetVariable, std::uint8_t(variable), std::uint8_t(source), lo(value), hi(value)}, {1},
            QStringLiteral("Set variable %1 to %2").arg(variable).arg(value), callPatience());
}

std::optional<UploadTable> SerialLink::UploadRecords(std::int16_t first, std::int16_t count)
{
    m_lastFailure.clear();
    if (count == 0) {
        return UploadTable(); // nothing asked, nothing to fetch: an empty table, not "no array"
    }
    if (first < 0 || count < 0 || int(first) + int(count) - 1 > 0x7FFF) {
        return std::nullopt; // a range that no record store holds: as the RCX answers it
    }
    // The range goes in pieces sized for the loss the link has been seeing (LossModel). A
    // piece of several records whose reply lost bytes is not asked again as it is: the next is
    // smaller. A path that went out (a blackout) says nothing of its loss: the same piece
    // waits for it. Single records and an outage get the full patience, counted from the
    // first piece that failed, so that a dead link still fails in its time.
    std::vector<UploadEntry> entries;
    entries.reserve(std::size_t(count));
    qint64 failingSince = -1;
    for (LossModel::Upload upload(m_loss, count); !upload.finished();) {
        const int n = upload.nextPiece();
        const Patience patience{n > 1 ? 1 : m_tuning.tries, m_tuning.patienceMs, failingSince, n > 1};
        const qint64 askedAt = m_wire.now();
        std::optional<UploadTable> part;
        try {
            part = uploadPiece(first + upload.done(), n, patience);
        } catch (const LinkError &e) {
            const bool gone = e.step() == LinkError::Step::NotOpen || e.step() == LinkError::Step::DeviceVanished;
            if (n == 1 || gone) {
                throw;
            }
            if (failingSince < 0) {
                failingSince = askedAt;
            }
            if (m_tuning.patienceMs > 0 && m_wire.now() - failingSince >= m_tuning.patienceMs) {
                throw; // silent for all of the patience: the link is down
            }
            upload.pieceFailed(n);
            continue;
        }
        if (!part) {
            // The RCX has fewer records than asked: the caller's range is not valid as a whole.
            return std::nullopt;
        }
        failingSince = -1;
        entries.insert(entries.end(), part->entries().begin(), part->entries().end());
        upload.pieceDone(n);
    }
    m_lastFailure.clear(); // pieces that failed on the way do not make the call a failure
    return UploadTable(std::move(entries));
}

std::optional<RcxVersions> SerialLink::GetVersions()
{
    // The key is part of the request: an RCX ignores Get versions without it. A peer that
    // answers with the opcode alone knows no versions; the check then goes on as before.
    const rcx::Bytes reply = message({rcx::OpGetVersions, 0x01, 0x03, 0x05, 0x07, 0x0B}, {1, 9},
                                     QStringLiteral("Get versions"), Patience{m_tuning.tries, 0, -1});
    if (reply.size() != 9) {
        return std::nullopt;
    }
    auto be = [&reply](std::size_t i) { return int(std::uint16_t((reply[i] << 8) | reply[i + 1])); };
    return RcxVersions{be(1), be(3), be(5), be(7)};
}

std::optional<int> SerialLink::GetBattery()
{
    // A reading on the side: the link's tries, none of its patience, so a dark path costs
    // the run little before its own next call rides the loss out.
    const rcx::Bytes reply =
        message({rcx::OpGetBattery}, {1, 3}, QStringLiteral("Get battery"), Patience{m_tuning.tries, 0, -1});
    if (reply.size() != 3)
        return std::nullopt;
    return int(std::uint16_t(reply[1] | (reply[2] << 8)));
}

rcx::Bytes SerialLink::request(const rcx::Bytes &body, std::vector<std::size_t> replyLengths, const QString &what,
                                int tries)
{
    if (body.empty()) {
        throw LinkError(LinkError::Step::Other, QStringLiteral("%1: an empty request").arg(what));
    }
    Patience patience = callPatience();
    patience.tries = std::max(patience.tries, tries);
    return message(body, std::move(replyLengths), what, patience);
}

std::optional<UploadTable> SerialLink::uploadPiece(int first, int count, const Patience &patience)
{
    const std::int16_t f = std::int16_t(first);
    const std::int16_t c = std::int16_t(count);
    const std::size_t withEntries = 1 + 3 * std::size_t(count);
    const rcx::Bytes reply = message({rcx::OpUploadDatalog, lo(f), hi(f), lo(c), hi(c)}, {1, withEntries},
                                     QStringLiteral("Upload records %1, %2").arg(first).arg(count), patience);
    if (reply.size() != withEntries) {
        return std::nullopt; // the RCX answered without entries: the range is not valid
    }
    std::vector<UploadEntry> entries;
    entries.reserve(std::size_t(count));
    for (std::size_t i = 1; i + 2 < reply.size(); i += 3) {
        entries.push_back({reply[i], rcx::le16(reply[i + 1], reply[i + 2])});
    }
    return UploadTable(std::move(entries));
}

rcx::Bytes SerialLink::message(rcx::Bytes body, std::vector<std::size_t> replyLengths, const QString &what,
                                 const Patience &patience)
{
    m_lastFailure.clear();
    const std::shared_ptr<bool> alive = m_alive;
    try {
        for (;;) {
            waitTurn(alive);
            if (!portOpen()) {
                throw notOpenError();
            }
            const std::uint8_t op = body[0];
            if (!m_peerSynced && op != rcx::OpAlive && op != rcx::OpUploadDatalog) {
                // We do not know the last request the RCX executed (the link was just opened,
                // or a call failed after its retries). Were it this very opcode, the RCX would
                // take ours for a repeat and not execute it: a write would be lost. Alive first
                // makes the next opcode new to the RCX. (Uploads are always executed.)
                Exchange a;
                a.request = toBytes(rcx::frame(std::vector<std::uint8_t>{m_toggler.next(rcx::OpAlive)}));
                a.replyOpcode = rcx::replyOpcode(rcx::OpAlive);
                a.replyLengths = {1};
                a.what = QStringLiteral("Alive");
                run(a, patience, alive);
                continue; // a call queued during that wait may have run: look again
            }
            Exchange x;
            rcx::Bytes sent = body;
            sent[0] = m_toggler.next(op);
            x.request = toBytes(rcx::frame(sent));
            x.replyOpcode = rcx::replyOpcode(sent[0]);
            x.replyLengths = std::move(replyLengths);
            x.what = what;
            run(x, patience, alive);
            return x.body;
        }
    } catch (const LinkError &e) {
        if (*alive) {
            m_lastFailure = e.message();
        }
        throw;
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
