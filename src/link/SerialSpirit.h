#pragma once
// The link component the program uses: the nine members over a serial tower (or a USB
// tower, or the simulated rig's pseudo-terminal).
//
// Calls are synchronous for the caller but keep the window alive: while a call waits for
// bytes it processes events. Each exchange on the wire is a small state machine driven by
// the port's readyRead and one timer, so that it completes even while a handler that runs
// inside the wait (a timer, a click) is still on the stack. A call made from such a
// handler first waits until no exchange is in flight; messages never interleave.

#include "LinkPort.h"
#include "Spirit.h"
#include "codec/RcxCodec.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>

class SerialSpirit final : public QObject, public ISpirit {
    Q_OBJECT
public:
    using PortFactory = std::function<std::unique_ptr<LinkPort>(const QString &path)>;

    // Timing on the wire. A byte is 11 bits at 2400 baud.
    static constexpr double ByteMs = 11.0 * 1000.0 / 2400.0;
    static constexpr int DefaultQuietGapMs = 30; // silence the RCX needs after a reply
    static constexpr int DefaultTries = 5;
    // A poll, a write or an upload keeps trying this long once it starts failing, so that an
    // arm through the beam or a dozing tower is ridden out; a dead link still fails soon.
    static constexpr int DefaultPatienceMs = 8000;
    static constexpr int MaxBackoffMs = 1600;
    static constexpr int ProbeTries = 3;
    static constexpr int MinReplyWaitMs = 50;
    static constexpr int MaxReplyWaitMs = 500;
    static constexpr int EchoMarginMs = 150;   // beyond the request's own time on the wire
    static constexpr int InterByteMs = 150;    // a reply that pauses longer has broken off
    static constexpr int GarbledMarginMs = 20; // after the last byte of a reply known to be garbled
    static constexpr int ReplyEndMarginMs = 40; // after the time a whole reply takes on the air
    static constexpr int MaxEntriesPerUpload = 50;
    static constexpr int RcxTurnaroundMs = 12; // typical, before a reply starts
    static constexpr std::size_t UploadRequestBytes = 15;
    static constexpr std::size_t UploadReplyBytes(int entries) { return 7 + 6 * std::size_t(entries); }
    static constexpr double LossMemoryBytes = 2000; // about 9 s on the air

    explicit SerialSpirit(QObject *parent = nullptr);
    ~SerialSpirit() override;

    void setPortNumber(std::int16_t port) override;
    std::int16_t portNumber() const override;

    bool OpenLink() override;
    bool CheckTowerCable() override;
    bool CheckTower() override;
    bool CheckRcx() override;
    void CloseLink() override;

    std::int16_t ReadValue(std::int16_t source, std::int16_t number) override;
    void WriteVariable(std::int16_t variable, std::int16_t source, std::int16_t value) override;
    std::optional<UploadTable> UploadRecords(std::int16_t first, std::int16_t count) override;

    QString lastFailure() const override;
    QString devicePath() const override;

    // For tests and the benchmark.
    void setPortFactory(PortFactory factory);
    bool isOpen() const;
    bool towerEchoes() const { return m_echo; }
    int quietGapMs() const { return m_quietGapMs; }
    void setQuietGapMs(int ms) { m_quietGapMs = ms; }
    int tries() const { return m_tries; }
    void setTries(int tries) { m_tries = tries < 1 ? 1 : tries; }
    int replyWaitMs() const { return m_replyWaitMs; }
    int patienceMs() const { return m_patienceMs; }
    void setPatienceMs(int ms) { m_patienceMs = ms < 0 ? 0 : ms; }
    // Exchanges since the link was opened that needed more than one try.
    int retriedExchanges() const { return m_retried; }
    // Upload pieces given up for smaller ones since the link was opened, and the size the
    // next upload starts with.
    int uploadSplits() const { return m_splits; }
    int uploadPieceSize() const;
    // The share of bytes this link has been losing lately, as its tries show it.
    double lossEstimate() const;

private:
    struct Exchange;
    enum class Phase { Idle, Quiet, Waiting };
    // When a message gives up: after at least `tries` tries and once it has been failing for
    // `patienceMs` (counted from `failingSince` when that is set, else from its first try).
    struct Patience {
        int tries = 1;
        qint64 patienceMs = 0;
        qint64 failingSince = -1;
    };

    rcx::Bytes message(rcx::Bytes body, std::vector<std::size_t> replyLengths, const QString &what,
                       const Patience &patience);
    Patience callPatience() const { return {m_tries, m_patienceMs, -1}; }
    bool probe(bool needExact);
    std::optional<UploadTable> uploadPiece(int first, int count, const Patience &patience);

    void waitTurn(const std::shared_ptr<bool> &alive);
    void run(Exchange &x, const std::shared_ptr<bool> &alive);
    void startTry();
    void send();
    void evaluate();
    void onTimer();
    void onReadyRead();
    void onPortFailed(const QString &reason, bool gone);
    void endTry(bool ok, LinkError::Step step);
    void finish(bool ok, LinkError::Step step, const QString &error);
    void armAt(qint64 at);
    qint64 now() const { return m_clock.elapsed(); }
    static qint64 wireMs(qsizetype bytes);
    LinkError notOpenError() const;
    void dropPort();

    std::int16_t m_portNumber = 1;
    PortFactory m_factory;
    std::unique_ptr<LinkPort> m_port;
    QString m_device;          // the device the open link uses
    QString m_closedReason;    // why the link closed under its user, if it did
    bool m_echo = true;
    QString m_lastFailure;

    rcx::Toggler m_toggler;
    bool m_peerSynced = false; // the RCX's last executed request is known to be our last one sent

    Exchange *m_current = nullptr;
    Phase m_phase = Phase::Idle;
    QByteArray m_rx;
    bool m_rxTrimmed = false;
    qint64 m_sentAt = 0;
    qint64 m_lastByteAt = -1;
    qint64 m_echoDoneAt = -1;
    qint64 m_replyStartAt = -1;
    qint64 m_quietUntil = 0;

    int m_quietGapMs = DefaultQuietGapMs;
    int m_tries = DefaultTries;
    int m_replyWaitMs = 200;
    int m_patienceMs = DefaultPatienceMs;
    int m_retried = 0;
    int m_failStreak = 0;      // tries in a row that failed, across exchanges: sets the back-off
    int m_splits = 0;
    // Loss seen on the wire, decayed over the last few thousand bytes: expected loss events
    // and the bytes tried. Their ratio sets the upload's piece size.
    double m_lossEvents = 0;
    double m_lossBytes = 0;
    void noteTry(bool ok, std::size_t bytes);

    QElapsedTimer m_clock;
    QTimer m_timer;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
