#include "WireExchange.h"

#include <algorithm>
#include <cmath>

namespace {

// The receive buffer never needs more than the longest reply behind its echo; a peer that
// floods the line must not make it grow without end.
constexpr qsizetype MaxBuffer = 4096;

} // namespace

WireExchange::WireExchange(int quietGapMs, TryEnded tryEnded, WriteRefused writeRefused)
    : m_quietGapMs(quietGapMs), m_tryEnded(std::move(tryEnded)), m_writeRefused(std::move(writeRefused))
{
    m_clock.start();
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &WireExchange::onTimer);
}

void WireExchange::attach(LinkPort *port, bool echo)
{
    m_port = port;
    connect(m_port, &LinkPort::readyRead, this, &WireExchange::onReadyRead);
    m_echo = echo;
    m_quietUntil = 0;
    m_anyByteAt = -1;
    m_replyWaitMs = 200;
}

void WireExchange::detach()
{
    if (m_port) {
        m_port->disconnect(this);
        m_port = nullptr;
    }
    m_timer.stop();
    m_phase = Phase::Idle;
    m_rx.clear();
}

void WireExchange::start(Exchange &x)
{
    for (std::size_t len : x.replyLengths) {
        x.longestReply = std::max(x.longestReply, rcx::framedLength(len));
    }
    m_current = &x;
    startTry();
}

void WireExchange::fail(LinkError::Step step, const QString &error)
{
    m_timer.stop();
    if (m_current) {
        finish(false, step, error);
    }
}

void WireExchange::abandon()
{
    if (m_current) {
        m_current->done = true;
        m_current = nullptr;
    }
}

void WireExchange::startTry()
{
    if (now() < m_quietUntil) {
        m_phase = Phase::Quiet;
        armAt(m_quietUntil);
        return;
    }
    send();
}

void WireExchange::send()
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
            m_writeRefused(QStringLiteral("writing failed"));
        }
        return;
    }
    evaluate();
}

qint64 WireExchange::wireMs(qsizetype bytes)
{
    return qint64(std::ceil(double(bytes) * ByteMs));
}

void WireExchange::evaluate()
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

void WireExchange::armAt(qint64 at)
{
    m_timer.start(int(std::clamp<qint64>(at - now(), 0, 60000)));
}

void WireExchange::onTimer()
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

void WireExchange::onReadyRead()
{
    if (!m_port) {
        return;
    }
    const QByteArray bytes = m_port->readAll();
    if (bytes.isEmpty()) {
        return;
    }
    m_anyByteAt = now();
    if (!m_current || m_phase != Phase::Waiting) {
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

void WireExchange::endTry(bool ok, LinkError::Step step)
{
    Exchange &x = *m_current;
    const qint64 t = now();
    m_quietUntil = t + m_quietGapMs + 1; // the clock counts whole milliseconds: round up
    const qint64 airEnd = replyAirEnd(x);
    // Only the beginning or only the end of our own echo: the path went out, or came back, in
    // the middle of the request.
    const bool echoCut = m_echo && !m_rxTrimmed && !m_rx.isEmpty() && m_rx.size() < x.request.size()
        && (x.request.startsWith(m_rx) || x.request.endsWith(m_rx));
    x.lastTryCut = !ok && (m_rx.isEmpty() || echoCut || t < airEnd);
    if (!ok && t < airEnd) {
        // The path broke in the middle of a reply that comes at the wire's pace: the RCX
        // goes on sending it to its end. A request sent meanwhile would only talk into it.
        m_quietUntil = std::max(m_quietUntil, airEnd + m_quietGapMs + 1);
    }
    m_phase = Phase::Idle;
    m_timer.stop();
    const std::optional<qint64> pause = m_tryEnded(x, ok, t);

    if (ok) {
        if (x.kind == Exchange::Kind::Message) {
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
    if (pause) {
        m_quietUntil += *pause; // the same bytes again, after the quiet gap and the pause
        startTry();
        return;
    }
    if (x.kind == Exchange::Kind::Probe) {
        finish(false, LinkError::Step::NoEcho, QString());
        return;
    }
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

qint64 WireExchange::replyAirEnd(const Exchange &x) const
{
    if (x.kind != Exchange::Kind::Message || m_replyStartAt < 0 || m_lastByteAt < 0) {
        return -1;
    }
    // Only a reply whose bytes have come at about the wire's pace says how long it lasts; on
    // a line without pacing (a pseudo-terminal, a buffering adapter) it is all here already.
    const qsizetype from = m_echo && !m_rxTrimmed && m_rx.startsWith(x.request) ? x.request.size() : 0;
    const qsizetype got = m_rx.size() - from;
    if (got < PacedReplyBytes || m_lastByteAt - m_replyStartAt < wireMs(got - 1) / 2) {
        return -1;
    }
    return m_replyStartAt + wireMs(qsizetype(x.longestReply));
}

void WireExchange::finish(bool ok, LinkError::Step step, const QString &error)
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
