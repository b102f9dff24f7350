#pragma once
// The link component the program uses: the nine members over a serial tower (or a USB
// tower, or the simulated rig's pseudo-terminal). It owns the port's lifetime, checks the
// tower, and decides how long a call keeps trying and how it paces its retries; the bytes
// of one exchange are the WireExchange's, the upload's piece sizes the LossModel's.
//
// Calls are synchronous for the caller but keep the window alive: while a call waits for
// bytes it processes events. A call made from a handler that runs inside such a wait first
// waits until no exchange is in flight; messages never interleave.

#include "LinkPort.h"
#include "LossModel.h"
#include "PortTarget.h"
#include "RcxLink.h"
#include "WireExchange.h"
#include "link/codec/RcxCodec.h"

#include <QObject>
#include <functional>
#include <memory>

class SerialLink final : public QObject, public RcxLink {
    Q_OBJECT
public:
    using PortFactory = std::function<std::unique_ptr<LinkPort>(const QString &path)>;

    static constexpr double ByteMs = WireExchange::ByteMs;
    static constexpr int MaxEntriesPerUpload = LossModel::MaxEntriesPerUpload;
    static constexpr int DefaultQuietGapMs = 30; // silence the RCX needs after a reply
    static constexpr int DefaultTries = 5;
    // A poll, a write or an upload keeps trying this long once it starts failing, so that an
    // arm through the beam or a dozing tower is ridden out; a dead link still fails soon.
    static constexpr int DefaultPatienceMs = 8000;
    static constexpr int MaxBackoffMs = 1000;
    static constexpr int ProbeTries = 3;

    // The program runs on the defaults; tests and benchmarks choose their own.
    struct Tuning {
        int quietGapMs = DefaultQuietGapMs;
        int tries = DefaultTries;           // at least 1
        int patienceMs = DefaultPatienceMs; // 0: a call fails once its tries are spent
        PortFactory portFactory;            // empty: the device's own port
    };

    // What the link has seen since it was opened.
    struct Stats {
        bool open = false;
        bool towerEchoes = true;
        int retriedExchanges = 0; // exchanges that needed more than one try
        int uploadSplits = 0;     // upload pieces given up for smaller ones
        int uploadPieceSize = 0;  // the size the next upload starts with
        double lossEstimate = 0;  // the share of bytes lost lately, as the tries show it
        int replyWaitMs = 0;      // how long a try waits for a reply to begin
    };

    // ports: where each COM port leads, asked at every open.
    explicit SerialLink(PortLookup ports, QObject *parent = nullptr);
    SerialLink(PortLookup ports, Tuning tuning, QObject *parent = nullptr);
    ~SerialLink() override;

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

    std::optional<RcxVersions> GetVersions() override;
    std::optional<int> GetBattery() override;

    QString lastFailure() const override;
    QString devicePath() const override;

    // A request beyond the nine members (the downloads): its body with the opcode untoggled and
    // the reply bodies it may get, opcode included. The toggle rule, retries and patience are
    // those of the nine; throws LinkError as they do.
    // `tries`: at least this many tries, beyond the link's own (a long block on a lossy path).
    rcx::Bytes request(const rcx::Bytes &body, std::vector<std::size_t> replyLengths, const QString &what,
                       int tries = 0);
    // The download block size that costs least for the loss seen lately, at most `maxData`.
    int blockSize(int maxData) const { return m_loss.blockSize(maxData); }

    const Tuning &tuning() const { return m_tuning; }
    Stats stats() const;

private:
    // Tests and benchmarks that change the tuning of a link already open.
    friend class SerialLinkTuner;
    void retune(Tuning tuning);

    // When a message gives up: after at least `tries` tries and once it has been failing for
    // `patienceMs` (counted from `failingSince` when that is set, else from its first try).
    // `onlyCut`: only tries that the path cut off (WireExchange::Exchange::lastTryCut) are made
    // again; one whose reply lost bytes gives up at once, for the upload to ask less.
    struct Patience {
        int tries = 1;
        qint64 patienceMs = 0;
        qint64 failingSince = -1;
        bool onlyCut = false;
    };
    using Exchange = WireExchange::Exchange;

    // SerialLinkRequests.cpp
    rcx::Bytes message(rcx::Bytes body, std::vector<std::size_t> replyLengths, const QString &what,
                       const Patience &patience);
    std::optional<UploadTable> uploadPiece(int first, int count, const Patience &patience);

    Patience callPatience() const { return {m_tuning.tries, m_tuning.patienceMs, -1}; }
    bool probe(bool needExact);

    void waitTurn(const std::shared_ptr<bool> &alive);
    void waitForQuietLine(const std::shared_ptr<bool> &alive);
    void run(Exchange &x, const Patience &patience, const std::shared_ptr<bool> &alive);
    std::optional<qint64> tryEnded(const Exchange &x, bool ok, qint64 now);
    void onPortFailed(const QString &reason, bool gone);
    bool portOpen() const;
    LinkError notOpenError() const;
    void dropPort();

    PortLookup m_ports;
    Tuning m_tuning;
    std::int16_t m_portNumber = 1;
    std::unique_ptr<LinkPort> m_port;
    QString m_device;          // the device the open link uses
    QString m_closedReason;    // why the link closed under its user, if it did
    QString m_lastFailure;

    rcx::Toggler m_toggler;
    bool m_peerSynced = false; // the RCX's last executed request is known to be our last one sent
    bool m_probeGotOther = false; // the last tower probe came back as other bytes

    Patience m_patience;       // of the exchange in flight
    int m_retried = 0;
    int m_failStreak = 0;      // tries in a row that failed, across exchanges: sets the back-off
    LossModel m_loss;
    WireExchange m_wire;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
