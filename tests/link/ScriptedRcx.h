#pragma once
// A scripted peer for the link's protocol code: a port that hands every write to a small
// RCX model, which answers on the event loop after a delay, the way a device does. The
// model keeps the repeat rule and records what went over the wire and when, so tests can
// check the bytes, the order and the silence between messages exactly.

#include "link/LinkPort.h"
#include "link/codec/RcxCodec.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <array>
#include <functional>
#include <optional>
#include <vector>

class ScriptedRcx;

class ScriptedPort final : public LinkPort {
public:
    ScriptedPort(ScriptedRcx &rcx, const QString &path, bool terminal)
        : m_rcx(rcx), m_path(path), m_terminal(terminal) {}
    ~ScriptedPort() override;

    bool open(OpenFailure *) override
    {
        m_open = true;
        return true;
    }
    void close() override { m_open = false; }
    bool isOpen() const override { return m_open; }
    bool isTerminal() const override { return m_terminal; }
    QString path() const override { return m_path; }
    bool write(const QByteArray &bytes) override;
    QByteArray readAll() override { return std::exchange(m_in, {}); }
    void discardInput() override { m_in.clear(); }

    void deliver(const QByteArray &bytes)
    {
        if (!m_open) {
            return;
        }
        m_in += bytes;
        emit readyRead();
    }
    // The device is unplugged: the port closes and says so, as the real ports do.
    void vanish()
    {
        m_open = false;
        emit failed(QStringLiteral("Input/output error"));
    }

private:
    ScriptedRcx &m_rcx;
    QString m_path;
    bool m_terminal;
    bool m_open = false;
    QByteArray m_in;
};

class ScriptedRcx {
public:
    // What the peer does.
    bool echo = true;        // a serial tower's echo
    int replyDelayMs = 2;
    int loseReplies = 0;     // the next n requests are executed, their replies lost
    int ignoreRequests = 0;  // the next n requests never reach the RCX
    int silentRequests = 0;  // the next n requests are lost on the air: no echo, no reply
    int silentEchoHead = 0;  // ... but the path went out only after this many bytes of each,
    int silentEchoTail = 0;  // or came back this many bytes before its end: that much echo
    bool garble = false;     // replies come back with a bad checksum
    int garbleAbove = -1;    // replies longer than this many bytes come back with a bad checksum
    std::array<std::int16_t, 32> variables{};
    std::vector<std::int16_t> store{1}; // entry 0 is the size entry: filled entries + 1

    // What happened.
    struct Sent {
        QByteArray bytes;
        qint64 at; // ns
    };
    std::vector<Sent> written;       // every write of the PC, in order
    std::vector<qint64> repliesAt;   // when each reply was handed to the PC, ns
    int interleaved = 0;             // writes that came while a reply was still owed
    QPointer<ScriptedPort> port;
    // Called with every request as it arrives, before any reply: a test hooks the moment a
    // call is known to be in flight here.
    std::function<void(std::uint8_t opcode)> onRequest;
    // Answers a request beyond the built-in ones (downloads): the reply body, opcode
    // included, or nothing for the built-in answer. Repeats still get the stored reply.
    std::function<std::optional<rcx::Bytes>(const rcx::Bytes &body)> respond;

    ScriptedRcx() { clock.start(); }

    std::vector<std::uint8_t> opcodesWritten() const
    {
        std::vector<std::uint8_t> ops;
        for (const Sent &s : written) {
            ops.push_back(s.bytes.size() > 3 ? std::uint8_t(s.bytes[3]) : 0);
        }
        return ops;
    }
    int count(std::uint8_t opcode) const
    {
        int n = 0;
        for (std::uint8_t op : opcodesWritten()) {
            n += rcx::sameOperation(op, opcode);
        }
        return n;
    }

    void received(ScriptedPort *from, const QByteArray &bytes)
    {
        written.push_back({bytes, clock.nsecsElapsed()});
        if (owing) {
            ++interleaved;
        }
        if (onRequest && bytes.size() > 3) {
            onRequest(std::uint8_t(bytes[3]));
        }
        if (silentRequests > 0) {
            --silentRequests;
            const QByteArray echoed = bytes.left(silentEchoHead) + bytes.right(silentEchoTail);
            if (echo && !echoed.isEmpty()) {
                from->deliver(echoed);
            }
            return;
        }
        if (echo) {
            from->deliver(bytes);
        }
        if (ignoreRequests > 0) {
            --ignoreRequests;
            return;
        }
        const QByteArray reply = answer(bytes);
        if (reply.isEmpty()) {
            return;
        }
        if (loseReplies > 0) {
            --loseReplies;
            return;
        }
        owing = true;
        QTimer::singleShot(replyDelayMs, from, [this, from, reply] {
            owing = false;
            repliesAt.push_back(clock.nsecsElapsed());
            from->deliver(reply);
        });
    }

private:
    QByteArray answer(const QByteArray &request)
    {
        // 55 FF 00, then body bytes each followed by its complement, then the checksum pair.
        rcx::Bytes body;
        for (qsizetype i = 3; i + 3 < request.size(); i += 2) {
            body.push_back(std::uint8_t(request[i]));
        }
        if (body.empty()) {
            return {}; // the raw tower probe: no header, nothing for the RCX
        }
        const std::uint8_t op = body[0];
        const bool upload = rcx::sameOperation(op, rcx::OpUploadDatalog);
        if (hasLast && op == lastOp && !upload) {
            return stored; // a repeat: the stored reply, not executed again
        }
        rcx::Bytes reply{rcx::replyOpcode(op)};
        if (std::optional<rcx::Bytes> own = respond ? respond(body) : std::nullopt) {
            reply = *own;
        } else if (rcx::sameOperation(op, rcx::OpGetValue)) {
            const std::int16_t v = body[1] == 0 ? variables.at(body[2] & 31) : 0;
            reply.push_back(std::uint8_t(v & 0xFF));
            reply.push_back(std::uint8_t((std::uint16_t(v) >> 8) & 0xFF));
        } else if (rcx::sameOperation(op, rcx::OpSetVariable)) {
            variables.at(body[1] & 31) = rcx::le16(body[3], body[4]);
        } else if (upload) {
            const int first = rcx::le16(body[1], body[2]);
            const int n = rcx::le16(body[3], body[4]);
            const int filled = store.empty() ? 0 : store[0];
            if (n > 0 && first >= 0 && first + n <= filled) {
                for (int i = first; i < first + n; ++i) {
                    reply.push_back(i == 0 ? 0xFF : 0x00);
                    reply.push_back(std::uint8_t(store[std::size_t(i)] & 0xFF));
                    reply.push_back(std::uint8_t((std::uint16_t(store[std::size_t(i)]) >> 8) & 0xFF));
                }
            }
        }
        rcx::Bytes framed = rcx::frame(reply);
        if (garble || (garbleAbove >= 0 && int(framed.size()) > garbleAbove)) {
            framed[framed.size() - 2] ^= 0x01;
        }
        lastOp = op;
        hasLast = true;
        stored = QByteArray(reinterpret_cast<const char *>(framed.data()), qsizetype(framed.size()));
        return stored;
    }

    QElapsedTimer clock;
    bool owing = false;
    bool hasLast = false;
    std::uint8_t lastOp = 0;
    QByteArray stored;
};

inline ScriptedPort::~ScriptedPort() = default;

inline bool ScriptedPort::write(const QByteArray &bytes)
{
    if (!m_open) {
        return false;
    }
    // Like a device: what was written comes back later, never inside write().
    QTimer::singleShot(0, this, [this, bytes] { m_rcx.received(this, bytes); });
    return true;
}
