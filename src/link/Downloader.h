#pragma once
// Putting the scanning program or firmware on the RCX through the link: the sequences of
// requests, every block's status checked, block sizes chosen by the link's loss model
// (full blocks on a clean path, smaller ones on a noisy path, growing back as it clears).
// Each request has the link's retries and patience, so a lost link ends the download with
// the link's message; nothing waits between blocks beyond the link's quiet gap.
//
// Synchronous like the link's calls: events are processed while it waits, so the window
// answers and cancel() can be clicked. The caller opens the link first and closes it after.

#include "link/RcxLink.h"
#include "link/codec/FirmwareFile.h"
#include "link/codec/ProgramImage.h"
#include "link/codec/RcxCodec.h"

#include <QElapsedTimer>
#include <QString>
#include <functional>
#include <stdexcept>

class SerialLink;

class DownloadError : public std::runtime_error {
public:
    enum class Kind {
        Link,      // the link failed after its retries and patience
        Refused,   // the RCX answered with a status that ends the download
        Cancelled, // the user cancelled
    };
    DownloadError(Kind kind, const QString &message, bool firmwareGone, bool slotEmptied = false,
                  bool programStopped = false)
        : std::runtime_error(message.toStdString()), m_kind(kind), m_message(message), m_firmwareGone(firmwareGone),
          m_slotEmptied(slotEmptied), m_programStopped(programStopped) {}
    Kind kind() const { return m_kind; }
    const QString &message() const { return m_message; }
    // The old firmware was deleted and the new one is not complete: the RCX has none.
    bool firmwareGone() const { return m_firmwareGone; }
    // The program slot's tasks were deleted and the new program is not complete: the slot
    // holds nothing that runs.
    bool slotEmptied() const { return m_slotEmptied; }
    // The RCX's program was stopped and the download did not start one again.
    bool programStopped() const { return m_programStopped; }

private:
    Kind m_kind;
    QString m_message;
    bool m_firmwareGone;
    bool m_slotEmptied;
    bool m_programStopped;
};

class Downloader {
public:
    static constexpr int MaxBlockBytes = 200;
    // A download starts with blocks this large and doubles them while they come through, up
    // to what the loss model allows: a block in flight keeps its size through its retries
    // (only the same bytes are safe to send again), so a first block of 200 bytes on a lossy
    // path would hardly ever come through before the link's patience ends.
    static constexpr int FirstBlockBytes = 32;
    static constexpr int ProgramSlots = 5;
    // A block refused as garbled (status 3) is sent again this many times before it ends.
    static constexpr int BlockResends = 5;
    static constexpr std::uint8_t DownloadDoneSound = 5;
    static constexpr int MaxBlockTries = 40;

    struct Progress {
        QString step;       // what happens now, for the dialog
        qint64 sent = 0;    // data bytes the RCX accepted
        qint64 total = 0;   // data bytes to send
        double secondsLeft = -1; // -1: not known yet
    };
    using ProgressFn = std::function<void(const Progress &)>;

    explicit Downloader(SerialLink &link, ProgressFn progress = {});

    // Stops the download at its next request; a request in flight is cut off (the link is
    // closed under it), so that Cancel also ends a wait for a silent RCX at once.
    void cancel();
    bool cancelled() const { return m_cancelled; }

    // Stops every task, clears variable 5 (no scanning program waits to be paced once the
    // slot's code goes), deletes the slot's tasks and subroutines, downloads the image's
    // chunks and, when `start`, starts task 0.
    void downloadProgram(const rcx::ProgramImage &image, int slot, bool start);
    // Deletes the firmware, downloads the image, unlocks it; returns the versions the RCX
    // then gives (nothing if it gives none).
    std::optional<RcxVersions> downloadFirmware(const rcx::FirmwareImage &image);

    // The time the download's bytes take on the air at full blocks, without any gap: what
    // its real time is measured against.
    static double wireMs(std::size_t dataBytes, int chunks);

private:
    rcx::Bytes request(const rcx::Bytes &body, std::vector<std::size_t> replyLengths, const QString &what,
                       int tries = 0);
    // Tries enough that a block of this size fails on a path of the loss seen so far about
    // once in a hundred thousand blocks. The same bytes go each time, so a block the RCX took
    // while its status was lost is answered from the RCX's stored reply, not taken twice.
    int blockTries(std::size_t dataBytes) const;
    // Get versions, cut short by cancel() as every request is.
    std::optional<RcxVersions> versions();
    // One call on the link that cancel() cuts short (it closes the link under the call); a
    // LinkError becomes the download's failure.
    template <typename Call> auto cancellable(const QString &what, Call call) -> decltype(call());
    void blocks(const std::vector<std::uint8_t> &data, const QString &what);
    void status(std::uint8_t status, const QString &what);
    void report(const QString &step);
    [[noreturn]] void fail(DownloadError::Kind kind, const QString &message);

    SerialLink &m_link;
    ProgressFn m_progress;
    bool m_cancelled = false;
    bool m_inRequest = false;
    bool m_firmwareGone = false;
    bool m_slotEmptied = false;
    bool m_programStopped = false;
    Progress m_now;
    QElapsedTimer m_clock;
    qint64 m_firstBlockAtMs = -1;
    int m_blockLimit = FirstBlockBytes;
};
