#pragma once
// One request and its reply on the wire: the tower's echo, the reply, the deadlines of each
// try, a garbled reply, and the quiet gap the RCX needs before the next request.
//
// It is a small state machine driven by the port's readyRead and one timer, so that an
// exchange completes even while a handler that runs inside the caller's wait (a timer, a
// click) is still on the stack. It never waits itself: the caller starts an exchange and
// processes events until it is done. Whether a failed try is sent again, and after what
// pause, is the caller's to say.

#include "LinkPort.h"
#include "RcxLink.h"
#include "link/codec/RcxCodec.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <functional>
#include <optional>
#include <vector>

class WireExchange final : public QObject {
public:
    // Timing on the wire. A byte is 11 bits at 2400 baud.
    static constexpr double ByteMs = 11.0 * 1000.0 / 2400.0;
    static constexpr int MinReplyWaitMs = 50;
    static constexpr int MaxReplyWaitMs = 500;
    static constexpr int EchoMarginMs = 150;    // beyond the request's own time on the wire
    static constexpr int InterByteMs = 150;     // a reply that pauses longer has broken off
    static constexpr int GarbledMarginMs = 20;  // after the last byte of a reply known to be garbled
    static constexpr int ReplyEndMarginMs = 40; // after the time a whole reply takes on the air
    static constexpr int RcxTurnaroundMs = 12;  // typical, before a reply starts
    static constexpr int PacedReplyBytes = 8;   // enough of a reply to tell its pace by

    struct Exchange {
        enum class Kind { Message, Probe };
        Kind kind = Kind::Message;
        QByteArray request;                    // as sent; a retry resends these very bytes
        std::uint8_t replyOpcode = 0;
        std::vector<std::size_t> replyLengths; // possible reply bodies, opcode included
        std::size_t longestReply = 0;          // framed, for deadlines
        bool probeNeedsExact = false;
        QString what;                          // the operation, for messages
        QString device;
        qint64 firstSentAt = -1;

        int tries = 0;
        // The last try failed because the path went out, not because bytes were lost on it:
        // nothing at all came back, only the beginning or the end of our own echo, or a reply
        // at the wire's pace broke off before its end.
        bool lastTryCut = false;
        bool done = false;
        bool ok = false;
        rcx::Bytes body;                       // the reply's body when ok
        QByteArray probeBack;                  // what the last probe brought back
        bool probeAnyBack = false;
        LinkError::Step furthest = LinkError::Step::NoEcho;
        LinkError::Step lastStep = LinkError::Step::Other; // of the try before
        LinkError::Step step = LinkError::Step::Other;
        QString error;
    };

    // Told the end of every try, at time `now`. After a failed one it answers how long to
    // pause beyond the quiet gap before the same bytes go out again, or nothing to give up.
    using TryEnded = std::function<std::optional<qint64>(const Exchange &x, bool ok, qint64 now)>;
    // Told when the port refused a request's bytes: the port can no longer carry the link.
    using WriteRefused = std::function<void(const QString &reason)>;

    WireExchange(int quietGapMs, TryEnded tryEnded, WriteRefused writeRefused);

    // A link just opened on `port`, which the caller keeps; the reply wait starts afresh.
    void attach(LinkPort *port, bool echo);
    // The port goes away: nothing is in flight any more on it.
    void detach();
    bool towerEchoes() const { return m_echo; }

    // Starts the first try of `x`, which must outlive it; `x.done` tells when it has ended.
    void start(Exchange &x);
    bool busy() const { return m_current != nullptr; }
    const Exchange *current() const { return m_current; }
    // Ends the exchange in flight as failed (the link closed, the device went away).
    void fail(LinkError::Step step, const QString &error);
    // Ends it without touching it again: its caller finds out through its own means.
    void abandon();

    void setQuietGapMs(int ms) { m_quietGapMs = ms; }
    int replyWaitMs() const { return m_replyWaitMs; }
    // The clock of every deadline, in milliseconds.
    qint64 now() const { return m_clock.elapsed(); }
    // When bytes last came in, asked for or not (-1: none since the port was attached).
    qint64 lastByteAt() const { return m_anyByteAt; }
    static qint64 wireMs(qsizetype bytes);

private:
    enum class Phase { Idle, Quiet, Waiting };

    void startTry();
    void send();
    void evaluate();
    void onTimer();
    void onReadyRead();
    void endTry(bool ok, LinkError::Step step);
    void finish(bool ok, LinkError::Step step, const QString &error);
    // When the reply under way ends on the air, if it comes at the wire's pace; else -1.
    qint64 replyAirEnd(const Exchange &x) const;
    void armAt(qint64 at);

    int m_quietGapMs;
    TryEnded m_tryEnded;
    WriteRefused m_writeRefused;
    LinkPort *m_port = nullptr;
    bool m_echo = true;

    Exchange *m_current = nullptr;
    Phase m_phase = Phase::Idle;
    QByteArray m_rx;
    bool m_rxTrimmed = false;
    qint64 m_sentAt = 0;
    qint64 m_lastByteAt = -1;
    qint64 m_echoDoneAt = -1;
    qint64 m_replyStartAt = -1;
    qint64 m_quietUntil = 0;
    qint64 m_anyByteAt = -1;
    int m_replyWaitMs = 200;

    QElapsedTimer m_clock;
    QTimer m_timer;
};
