#include "SerialSpirit.h"

#include "PortMap.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <algorithm>
#include <cmath>

namespace {

// The tower probe of the link check: raw bytes without a header, which the RCX ignores.
const QByteArray Probe = QByteArray::fromHex("10FE10FE");

// The receive buffer never needs more than the longest reply behind its echo; a peer that
// floods the line must not make it grow without end.
constexpr qsizetype MaxBuffer = 4096;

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

} // namespace

struct SerialSpirit::Exchange {
    enum class Kind { Message, Probe };
    Kind kind = Kind::Message;
    QByteArray request;                     // as sent; a retry resends these very bytes
    std::uint8_t replyOpcode = 0;
    std::vector<std::size_t> replyLengths;  // possible reply bodies, opcode included
    std::size_t longestReply = 0;           // framed, for deadlines
    bool probeNeedsExact = false;
    QString what;                           // the operation, for messages
    QString device;
    Patience patience;
    qint64 firstSentAt = -1;

    int tries = 0;
    bool done = false;
    bool ok = false;
    rcx::Bytes body;                        // the reply's body when ok
    QByteArray probeBack;                   // what the last probe brought back
    bool probeAnyBack = false;
    LinkError::Step furthest = LinkError::Step::NoEcho;
    LinkError::Step lastStep = LinkError::Step::Other; // of the try before
    LinkError::Step step = LinkError::Step::Other;
    QString error;
};

SerialSpirit::SerialSpirit(QObject *parent) : QObject(parent), m_factory(makeDevicePort)
{
    m_clock.start();
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &SerialSpirit::onTimer);
}

SerialSpirit::~SerialSpirit()
{
    // A call may still wait below us on the stack (the window went away inside its wait):
    // it must find out without touching this object again.
    *m_alive = false;
    if (m_current) {
        m_current->done = true;
        m_current = nullptr;
    }
}

void SerialSpirit::setPortNumber(std::int16_t port)
{
    m_portNumber = port;
}

std::int16_t SerialSpirit::portNumber() const
{
    return m_portNumber;
}

QString SerialSpirit::lastFailure() const
{
    return m_lastFailure;
}

QString SerialSpirit::devicePath() const
{
    return m_portNumber >= 1 ? PortMap::devicePath(m_portNumber) : QString();
}

void SerialSpirit::setPortFactory(PortFactory factory)
{
    m_factory = std::move(factory);
}

bool SerialSpirit::isOpen() const
{
    return m_port && m_port->isOpen();
}

// ---- The link check ------------------------------------------------------------------

bool SerialSpirit::OpenLink()
{
    m_lastFailure.clear();
    if (m_portNumber < 1) {
        m_lastFailure = QStringLiteral("no COM port chosen (port number %1)").arg(m_portNumber);
        return false;
    }
    const QString path = PortMap::devicePath(m_portNumber);
    if (isOpen()) {
        if (m_port->path() == path) {
            return true; // already open (Test while a scan holds the link): keep it
        }
        CloseLink();
    }
    dropPort();
    m_device = path;
    m_closedReason.clear();

    std::unique_ptr<LinkPort> port = m_factory(path);
    LinkPort::OpenFailure failure;
    if (!port || !port->open(&failure)) {
        m_lastFailure = port ? failure.message : QStringLiteral("cannot open %1").arg(path);
        return false;
    }
    m_port = std::move(port);
    connect(m_port.get(), &LinkPort::readyRead, this, &SerialSpirit::onReadyRead);
    connect(m_port.get(), &LinkPort::failed, this, &SerialSpirit::onPortFailed);
    m_echo = PortMap::towerKind(m_portNumber, m_port->isTerminal()) == PortMap::TowerKind::Serial;
    m_toggler.reset();
    m_peerSynced = false;
    m_quietUntil = 0;
    m_replyWaitMs = 200;
    m_retried = 0;
    m_failStreak = 0;
    m_splits = 0;
    m_lossEvents = 0;
    m_lossBytes = 0;
    return true;
}

bool SerialSpirit::CheckTowerCable()
{
    return probe(false);
}

bool SerialSpirit::CheckTower()
{
    return probe(true);
}

bool SerialSpirit::CheckRcx()
{
    try {
        // The check answers the user who clicked Test: its tries, without the scan's patience.
        message({rcx::OpAlive}, {1}, QStringLiteral("Alive"), Patience{m_tries, 0, -1});
        return true;
    } catch (const LinkError &) {
        return false; // lastFailure() says why
    }
}

void SerialSpirit::CloseLink()
{
    if (m_current) {
        // A call below us waits on this link (Test during a scan): it fails, it does not hang.
        finish(false, LinkError::Step::NotOpen,
               QStringLiteral("the link to %1 was closed while %2 waited for its reply")
                   .arg(m_current->device, m_current->what));
    }
    m_closedReason.clear();
    dropPort();
}

void SerialSpirit::dropPort()
{
    if (m_port) {
        m_port->disconnect(this);
        m_port->close();
        m_port.reset();
    }
    m_timer.stop();
    m_phase = Phase::Idle;
    m_rx.clear();
}

bool SerialSpirit::probe(bool needExact)
{
    m_lastFailure.clear();
    const std::shared_ptr<bool> alive = m_alive;
    try {
        waitTurn(alive);
        if (!isOpen()) {
            throw notOpenError();
        }
        if (!m_echo) {
            return true; // a USB tower: an open device is all there is to check
        }
        Exchange x;
        x.kind = Exchange::Kind::Probe;
        x.request = Probe;
        x.probeNeedsExact = needExact;
        x.what = QStringLiteral("the tower probe");
        run(x, alive);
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

std::int16_t SerialSpirit::ReadValue(std::int16_t source, std::int16_t number)
{
    if (source < 0 || source > 255 || number < 0 || number > 255) {
        m_lastFailure = QStringLiteral("Get value with source %1 and number %2: both must be 0 to 255").arg(source).arg(number);
        throw LinkError(LinkError::Step::Other, m_lastFailure);
    }
    const rcx::Bytes reply = message({rcx::OpGetValue, std::uint8_t(source), std::uint8_t(number)}, {3},
                                     QStringLiteral("Get value %1, %2").arg(source).arg(number), callPatience());
    return rcx::le16(reply[1], reply[2]);
}

void SerialSpirit::WriteVariable(std::int16_t variable, std::int16_t source, std::int16_t value)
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

std::optional<UploadTable> SerialSpirit::UploadRecords(std::int16_t first, std::int16_t count)
{
    m_lastFailure.clear();
    if (count == 0) {
        return UploadTable(); // nothing asked, nothing to fetch: an empty table, not "no array"
    }
    if (first < 0 || count < 0 || int(first) + int(count) - 1 > 0x7FFF) {
        return std::nullopt; // a range that no record store holds: as the RCX answers it
    }
    // One lost byte costs a whole reply, and a long reply loses one more often: on a noisy
    // path the range is asked in pieces of the size that costs least for the loss the link
    // has been seeing. A piece that fails is not retried as it is: the next one is at most
    // half as big, down to single records, which get the full patience. As replies come
    // through again the estimate falls and the pieces grow back to full chunks.
    std::vector<UploadEntry> entries;
    entries.reserve(std::size_t(count));
    qint64 failingSince = -1;
    int limit = MaxEntriesPerUpload;
    for (int done = 0; done < count;) {
        const int n = std::min({uploadPieceSize(), limit, count - done});
        const Patience patience = n > 1 ? Patience{1, 0, -1} : Patience{m_tries, m_patienceMs, failingSince};
        const qint64 askedAt = now();
        std::optional<UploadTable> part;
        try {
            part = uploadPiece(first + done, n, patience);
        } catch (const LinkError &e) {
            const bool gone = e.step() == LinkError::Step::NotOpen || e.step() == LinkError::Step::DeviceVanished;
            if (n == 1 || gone) {
                throw;
            }
            if (failingSince < 0) {
                failingSince = askedAt;
            }
            limit = std::max(1, n / 2);
            ++m_splits;
            continue;
        }
        if (!part) {
            // The RCX has fewer records than asked: the caller's range is not valid as a whole.
            return std::nullopt;
        }
        failingSince = -1;
        limit = MaxEntriesPerUpload;
        entries.insert(entries.end(), part->entries().begin(), part->entries().end());
        done += n;
    }
    m_lastFailure.clear(); // pieces that failed on the way do not make the call a failure
    return UploadTable(std::move(entries));
}

double SerialSpirit::lossEstimate() const
{
    return m_lossBytes > 0 ? std::min(1.0, m_lossEvents / m_lossBytes) : 0.0;
}

void SerialSpirit::noteTry(bool ok, std::size_t bytes)
{
    // A failed try lost at least one byte; at a loss rate l it lost l*B/(1 - e^(-l*B)) on
    // average, so long failed replies do not make the loss look smaller than it is.
    const double b = double(bytes);
    const double lb = std::min(20.0, lossEstimate() * b);
    const double events = ok ? 0.0 : (lb < 1e-6 ? 1.0 : lb / (1.0 - std::exp(-lb)));
    const double keep = std::exp(-b / LossMemoryBytes);
    m_lossEvents = m_lossEvents * keep + events;
    m_lossBytes = m_lossBytes * keep + b;
}

int SerialSpirit::uploadPieceSize() const
{
    // Time on the air per record for pieces of c records: (request, reply and the fixed
    // time between exchanges) over the chance that all of its bytes come through.
    const double loss = lossEstimate();
    const double between = (m_quietGapMs + RcxTurnaroundMs) / ByteMs; // in byte times
    int best = MaxEntriesPerUpload;
    double bestCost = 0;
    for (int c = MaxEntriesPerUpload; c >= 1; --c) {
        const double onAir = double(UploadRequestBytes + UploadReplyBytes(c));
        const double cost = (onAir + between) * std::exp(loss * onAir) / c;
        if (c == MaxEntriesPerUpload || cost < bestCost) {
            best = c;
            bestCost = cost;
        }
    }
    return best;
}

std::optional<UploadTable> SerialSpirit::uploadPiece(int first, int count, const Patience &patience)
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

rcx::Bytes SerialSpirit::message(rcx::Bytes body, std::vector<std::size_t> replyLengths, const QString &what,
                                 const Patience &patience)
{
    m_lastFailure.clear();
    const std::shared_ptr<bool> alive = m_alive;
    try {
        for (;;) {
            waitTurn(alive);
            if (!isOpen()) {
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
                a.patience = patience;
                run(a, alive);
                continue; // a call queued during that wait may have run: look again
            }
            Exchange x;
            rcx::Bytes sent = body;
            sent[0] = m_toggler.next(op);
            x.request = toBytes(rcx::frame(sent));
            x.replyOpcode = rcx::replyOpcode(sent[0]);
            x.replyLengths = std::move(replyLengths);
            x.what = what;
            x.patience = patience;
            run(x, alive);
            return x.body;
        }
    } catch (const LinkError &e) {
        if (*alive) {
            m_lastFailure = e.message();
        }
        throw;
    }
}

LinkError SerialSpirit::notOpenError() const
{
    const QString device = m_device.isEmpty() ? devicePath() : m_device;
    if (!m_closedReason.isEmpty()) {
        return LinkError(LinkError::Step::DeviceVanished, m_closedReason);
    }
    return LinkError(LinkError::Step::NotOpen, QStringLiteral("the link to %1 is not open").arg(device));
}

// ---- One exchange on the wire -----------------------------------------------------------

void SerialSpirit::waitTurn(const std::shared_ptr<bool> &alive)
{
    // Everything runs on one thread: the call in flight sits below us on the stack and is
    // driven to its end by readyRead and the timer while we process events here.
    while (m_current) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        if (!*alive) {
            throw LinkError(LinkError::Step::NotOpen, QStringLiteral("the link was closed"));
        }
    }
}

void SerialSpirit::run(Exchange &x, const std::shared_ptr<bool> &alive)
{
    x.device = m_device;
    for (std::size_t len : x.replyLengths) {
        x.longestReply = std::max(x.longestReply, rcx::framedLength(len));
    }
    m_current = &x;
    startTry();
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

void SerialSpirit::startTry()
{
    if (now() < m_quietUntil) {
        m_phase = Phase::Quiet;
        armAt(m_quietUntil);
        return;
    }
    send();
}

void SerialSpirit::send()
{
    Exchange &x = *m_current;
    m_port->discardInput(); // late bytes of an earlier exchange must not pass for this reply
    if (m_current != &x) {
        return; // the device went away just now
    }
    m_rx.clear();
    m_rxTrimmed = false;
    m_lastByteAt = -1;
    m_echoDoneAt = -1;
    m_replyStartAt = -1;
    ++x.tries;
    m_phase = Phase::Waiting;
    m_sentAt = now();
    if (x.firstSentAt < 0) {
        x.firstSentAt = m_sentAt;
    }
    if (!m_port->write(x.request)) {
        if (m_current == &x && m_phase == Phase::Waiting) { // not already failed by the port
            onPortFailed(QStringLiteral("writing failed"), true);
        }
        return;
    }
    evaluate();
}

qint64 SerialSpirit::wireMs(qsizetype bytes)
{
    return qint64(std::ceil(double(bytes) * ByteMs));
}

void SerialSpirit::evaluate()
{
    if (!m_current || m_phase != Phase::Waiting) {
        return;
    }
    Exchange &x = *m_current;
    const qint64 t = now();
    const qsizetype reqLen = x.request.size();

    if (x.kind == Exchange::Kind::Probe) {
        if (m_rx.size() >= reqLen) {
            x.probeBack = m_rx.left(reqLen);
            x.probeAnyBack = true;
            endTry(x.probeNeedsExact ? x.probeBack == x.request : true, LinkError::Step::NoEcho);
            return;
        }
        if (m_rx.isEmpty()) {
            armAt(m_sentAt + wireMs(reqLen) + EchoMarginMs);
        } else {
            armAt(m_lastByteAt + InterByteMs);
        }
        return;
    }

    // Where the reply may start: after the echo when the tower echoes and it came back intact.
    qsizetype from = 0;
    bool inEcho = false;
    bool garbled = false;
    if (m_echo && !m_rxTrimmed) {
        const qsizetype n = std::min(m_rx.size(), reqLen);
        if (m_rx.left(n) == x.request.left(n)) {
            if (m_rx.size() >= reqLen) {
                from = reqLen;
                if (m_echoDoneAt < 0) {
                    m_echoDoneAt = t;
                }
            } else {
                inEcho = true;
            }
        }
    }
    if (!inEcho && m_rx.size() > from) {
        if (m_replyStartAt < 0) {
            m_replyStartAt = t;
        }
        const auto *data = reinterpret_cast<const std::uint8_t *>(m_rx.constData());
        const std::span<const std::uint8_t> after(data + from, std::size_t(m_rx.size() - from));
        rcx::Found found = rcx::findMessage(after, x.replyOpcode, x.replyLengths);
        if (found.status == rcx::Found::Status::Complete) {
            x.body = std::move(found.body);
            endTry(true, LinkError::Step::Other);
            return;
        }
        garbled = found.sawGarbage;
    }

    // Not complete yet: when does this try give up, and as which step?
    const qint64 hardCap = m_sentAt + 2 * wireMs(reqLen + qsizetype(x.longestReply)) + m_replyWaitMs + 1000;
    if (m_rx.isEmpty()) {
        armAt(m_echo ? m_sentAt + wireMs(reqLen) + EchoMarginMs : m_sentAt + wireMs(reqLen) + m_replyWaitMs);
    } else if (inEcho) {
        armAt(std::min(m_lastByteAt + InterByteMs, hardCap));
    } else if (m_rx.size() == from) {
        armAt(std::min(m_echoDoneAt + m_replyWaitMs, hardCap)); // echo back, reply not begun
    } else if (garbled && m_replyStartAt >= 0 && (from > 0 || !m_echo)) {
        // This try has failed; only the rest of the reply may still be on the air, and the
        // next request must not talk into it. At the real pace it ends when a whole reply
        // would; on a line without pacing it is all here already.
        const qint64 airEnd = m_replyStartAt + wireMs(qsizetype(x.longestReply)) + GarbledMarginMs;
        armAt(std::min({m_lastByteAt + InterByteMs, std::max(m_lastByteAt + GarbledMarginMs, airEnd), hardCap}));
    } else if (m_replyStartAt >= 0 && (from > 0 || !m_echo)) {
        // A reply under way: at the real pace it cannot take longer on the air than a whole
        // one, so a reply that lost bytes is given up soon after that.
        const qint64 airEnd = m_replyStartAt + wireMs(qsizetype(x.longestReply)) + ReplyEndMarginMs;
        armAt(std::min({m_lastByteAt + InterByteMs, std::max(m_lastByteAt + ReplyEndMarginMs, airEnd), hardCap}));
    } else {
        armAt(std::min(m_lastByteAt + InterByteMs, hardCap)); // noise, or an echo gone wrong
    }
}

void SerialSpirit::armAt(qint64 at)
{
    m_timer.start(int(std::clamp<qint64>(at - now(), 0, 60000)));
}

void SerialSpirit::onTimer()
{
    if (!m_current) {
        return;
    }
    if (m_phase == Phase::Quiet) {
        send();
        return;
    }
    if (m_phase != Phase::Waiting) {
        return;
    }
    Exchange &x = *m_current;
    if (x.kind == Exchange::Kind::Probe) {
        if (!m_rx.isEmpty()) {
            x.probeAnyBack = true;
            x.probeBack = m_rx;
        }
        endTry(!x.probeNeedsExact && !m_rx.isEmpty(), LinkError::Step::NoEcho);
        return;
    }
    const qsizetype reqLen = x.request.size();
    LinkError::Step step;
    if (m_rx.isEmpty()) {
        step = m_echo ? LinkError::Step::NoEcho : LinkError::Step::NoReply;
    } else if (m_echo && !m_rxTrimmed && m_rx.size() < reqLen && m_rx == x.request.left(m_rx.size())) {
        step = LinkError::Step::NoEcho; // the echo broke off
    } else if (m_echo && !m_rxTrimmed && m_rx == x.request) {
        step = LinkError::Step::NoReply;
    } else {
        step = LinkError::Step::GarbledReply;
    }
    endTry(false, step);
}

void SerialSpirit::onReadyRead()
{
    if (!m_port) {
        return;
    }
    const QByteArray bytes = m_port->readAll();
    if (!m_current || m_phase != Phase::Waiting || bytes.isEmpty()) {
        return; // nobody waits: a late reply, or noise on an idle line
    }
    m_rx += bytes;
    if (m_rx.size() > MaxBuffer) {
        m_rx = m_rx.right(MaxBuffer / 2);
        m_rxTrimmed = true;
    }
    m_lastByteAt = now();
    evaluate();
}

void SerialSpirit::onPortFailed(const QString &reason, bool gone)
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
    m_timer.stop();
    if (m_current) {
        finish(false, LinkError::Step::DeviceVanished, m_closedReason);
    }
}

void SerialSpirit::endTry(bool ok, LinkError::Step step)
{
    Exchange &x = *m_current;
    const qint64 t = now();
    m_quietUntil = t + m_quietGapMs + 1; // the clock counts whole milliseconds: round up
    m_phase = Phase::Idle;
    m_timer.stop();
    if (x.kind == Exchange::Kind::Message) {
        noteTry(ok, std::size_t(x.request.size()) + x.longestReply);
    }

    if (ok) {
        m_failStreak = 0;
        if (x.tries > 1) {
            ++m_retried;
        }
        if (x.kind == Exchange::Kind::Message) {
            m_peerSynced = true;
            if (x.tries == 1 && m_replyStartAt >= 0) {
                // Adapt the reply wait to what this link shows: the time from the end of our
                // request to the first byte of the reply, with room to spare.
                const qint64 requestEnd = m_echo && m_echoDoneAt >= 0 ? m_echoDoneAt : m_sentAt + wireMs(x.request.size());
                const qint64 latency = std::max<qint64>(0, m_replyStartAt - requestEnd);
                const int target = int(std::clamp<qint64>(3 * latency + 30, MinReplyWaitMs, MaxReplyWaitMs));
                m_replyWaitMs = std::clamp((m_replyWaitMs + target) / 2, MinReplyWaitMs, MaxReplyWaitMs);
            }
        }
        finish(true, LinkError::Step::Other, QString());
        return;
    }

    if (x.kind == Exchange::Kind::Message) {
        // Keep the furthest step any try reached: it says most about what is wrong.
        auto rank = [](LinkError::Step s) {
            switch (s) {
            case LinkError::Step::NoEcho: return 0;
            case LinkError::Step::NoReply: return 1;
            default: return 2;
            }
        };
        if (x.tries == 1 || rank(step) > rank(x.furthest)) {
            x.furthest = step;
        }
        if (step == LinkError::Step::NoReply && x.lastStep == LinkError::Step::NoReply) {
            // Only replies that never began say the wait is too short (a garbled one came),
            // and one of them alone is more likely a request lost on the way.
            m_replyWaitMs = std::min(MaxReplyWaitMs, m_replyWaitMs * 2);
        }
        x.lastStep = step;
    }
    ++m_failStreak;
    const bool probing = x.kind == Exchange::Kind::Probe;
    const int maxTries = probing ? ProbeTries : x.patience.tries;
    const qint64 failingSince = x.patience.failingSince >= 0 ? x.patience.failingSince : x.firstSentAt;
    if (x.tries < maxTries || (!probing && t - failingSince < x.patience.patienceMs)) {
        // The same bytes again, after the quiet gap; a path that keeps failing is given
        // growing pauses, so that it is not hammered while it is out.
        if (!probing && m_failStreak > 3) {
            m_quietUntil += std::min<qint64>(MaxBackoffMs, qint64(100) << std::min(m_failStreak - 4, 5));
        }
        startTry();
        return;
    }
    if (x.kind == Exchange::Kind::Probe) {
        finish(false, LinkError::Step::NoEcho, QString());
        return;
    }
    m_peerSynced = false;
    QString text;
    switch (x.furthest) {
    case LinkError::Step::NoEcho:
        text = QStringLiteral("no echo from the tower on %1 after %2 tries (%3)");
        break;
    case LinkError::Step::NoReply:
        text = QStringLiteral("no reply from the RCX on %1 after %2 tries (%3)");
        break;
    default:
        text = QStringLiteral("garbled reply from the RCX on %1 after %2 tries (%3)");
        break;
    }
    finish(false, x.furthest, text.arg(x.device).arg(x.tries).arg(x.what));
}

void SerialSpirit::finish(bool ok, LinkError::Step step, const QString &error)
{
    Exchange &x = *m_current;
    x.ok = ok;
    x.step = step;
    x.error = error;
    x.done = true;
    m_current = nullptr;
    m_phase = Phase::Idle;
    m_timer.stop();
}
