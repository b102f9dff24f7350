/*
 * Runs the request sequences that put a program or firmware on the RCX through a SerialLink. Every
 * request goes through cancellable(), which marks it in flight so that cancel() can close the link
 * under it, and turns a LinkError into a DownloadError. fail() throws with the flags firmwareGone,
 * slotEmptied and programStopped as they stand; the sequences set each one just before the request
 * that makes it true and clear it once that state is undone. blocks() cuts the data into numbered
 * blocks, checks each one's status and updates m_now for the progress callback; its block size
 * starts at m_blockLimit and grows while blocks come through.
 */
#include "link/Downloader.h"

#include "link/SerialLink.h"
#include "link/codec/Signalling.h"

#include <algorithm>
#include <cmath>

namespace {

// Low and high byte of a 16-bit little-endian field; higher bits are dropped. For 300 (0x12C), lo
// gives 0x2C and hi gives 1.
std::uint8_t lo(std::size_t v)
{
    return std::uint8_t(v & 0xFF);
}

std::uint8_t hi(std::size_t v)
{
    return std::uint8_t((v >> 8) & 0xFF);
}

QString taskName(const rcx::ProgramChunk &c)
{
    return c.kind == rcx::ProgramChunk::Kind::Task ? QStringLiteral("task %1").arg(c.number)
                                                   : QStringLiteral("subroutine %1").arg(c.number);
}

} // namespace

// The clock runs from construction; m_firstBlockAtMs is read against it.
Downloader::Downloader(SerialLink &link, ProgressFn progress) : m_link(link), m_progress(std::move(progress))
{
    m_clock.start();
}

// Idempotent. Outside a request only the flag is set, and the next cancellable() call throws
// Cancelled before sending anything.
void Downloader::cancel()
{
    if (m_cancelled)
        return;
    m_cancelled = true;
    if (m_inRequest)
        m_link.CloseLink();
}

// Adds up the framed bytes of every block request and reply, plus each chunk's begin request and
// status reply. For 450 data bytes this is two blocks of 200 and one of 50, plus the chunk
// overhead, times the link's time per byte.
double Downloader::wireMs(std::size_t dataBytes, int chunks)
{
    const std::size_t fullBlocks = dataBytes / MaxBlockBytes;
    const std::size_t rest = dataBytes % MaxBlockBytes;
    std::size_t bytes = fullBlocks * (LossModel::blockRequestBytes(MaxBlockBytes) + LossModel::BlockReplyBytes);
    if (rest > 0)
        bytes += LossModel::blockRequestBytes(int(rest)) + LossModel::BlockReplyBytes;
    // Each chunk begins with its own request (7-byte body) and a status reply.
    bytes += std::size_t(chunks) * (rcx::framedLength(6) + rcx::framedLength(2));
    return double(bytes) * SerialLink::ByteMs;
}

void Downloader::report(const QString &step)
{
    m_now.step = step;
    if (m_progress)
        m_progress(m_now);
}

void Downloader::fail(DownloadError::Kind kind, const QString &message)
{
    throw DownloadError(kind, message, m_firmwareGone, m_slotEmptied, m_programStopped);
}

// through is the chance that one request and its reply both pass at the estimated loss per byte;
// tries solves (1 - through)^tries = 1e-5. With through 0.5 that is about 16.6, rounded up to 17,
// then clamped to 1..MaxBlockTries.
int Downloader::blockTries(std::size_t dataBytes) const
{
    const double bytes = double(LossModel::blockRequestBytes(int(dataBytes)) + LossModel::BlockReplyBytes);
    const double through = std::exp(-m_link.stats().lossEstimate * bytes);
    if (through > 0.99)
        return 0; // a clean path: the link's own tries and patience
    const double tries = std::log(1e-5) / std::log(1.0 - through);
    return int(std::clamp(std::ceil(tries), 1.0, double(MaxBlockTries)));
}

// m_inRequest is cleared on both paths before fail(). When cancel() closed the link, the LinkError
// it causes is reported as Cancelled, not as a link failure.
template <typename Call> auto Downloader::cancellable(const QString &what, Call call) -> decltype(call())
{
    if (m_cancelled)
        fail(DownloadError::Kind::Cancelled, QStringLiteral("Cancelled before %1.").arg(what));
    m_inRequest = true;
    try {
        auto result = call();
        m_inRequest = false;
        return result;
    } catch (const LinkError &e) {
        m_inRequest = false;
        if (m_cancelled)
            fail(DownloadError::Kind::Cancelled, QStringLiteral("Cancelled during %1.").arg(what));
        fail(DownloadError::Kind::Link, e.message());
    }
}

std::optional<RcxVersions> Downloader::versions()
{
    return cancellable(QStringLiteral("Get versions"), [this] { return m_link.GetVersions(); });
}

rcx::Bytes Downloader::request(const rcx::Bytes &body, std::vector<std::size_t> replyLengths, const QString &what,
                               int tries)
{
    return cancellable(what, [&] { return m_link.request(body, std::move(replyLengths), what, tries); });
}

// Only status 0 returns; every other status throws Refused, with its own explanation for 4 and 6.
void Downloader::status(std::uint8_t status, const QString &what)
{
    switch (status) {
    case 0:
        return;
    case 4:
        fail(DownloadError::Kind::Refused,
             QStringLiteral("The RCX found the checksum of the whole download wrong after %1 (status 4).").arg(what));
    case 6:
        fail(DownloadError::Kind::Refused,
             QStringLiteral("The RCX had not started the download when %1 came (status 6).").arg(what));
    default:
        fail(DownloadError::Kind::Refused, QStringLiteral("The RCX refused %1 (status %2).").arg(what).arg(status));
    }
}

// Each block is the smallest of the growing limit, the link's block size and the data left. If the
// link allows 200, 100 bytes go as 32 (limit becomes 64), then 64 (limit becomes 128), then the
// last 4.
void Downloader::blocks(const std::vector<std::uint8_t> &data, const QString &what)
{
    std::size_t at = 0;
    int number = 1;
    while (at < data.size()) {
        const std::size_t n =
            std::min<std::size_t>(std::size_t(std::min(m_blockLimit, m_link.blockSize(MaxBlockBytes))), data.size() - at);
        const bool last = at + n == data.size();
        // The last block is sent with number 0; the local count still goes on, for messages.
        const int sentNumber = last ? 0 : number;
        rcx::Bytes body{rcx::OpTransferBlock, lo(std::size_t(sentNumber)), hi(std::size_t(sentNumber)), lo(n), hi(n)};
        // The checksum is the sum of the block's data bytes modulo 256.
        std::uint8_t sum = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            body.push_back(data[i]);
            sum = std::uint8_t(sum + data[i]);
        }
        body.push_back(sum);
        const QString blockWhat = QStringLiteral("block %1 of %2").arg(number).arg(what);
        for (int resend = 0;; ++resend) {
            // A block sent again after status 3 is a new request to the RCX (its opcode
            // toggles), not a repeat whose stored status it would give back.
            const rcx::Bytes reply = request(body, {2, 1}, blockWhat, blockTries(n));
            if (reply.size() < 2)
                fail(DownloadError::Kind::Refused, QStringLiteral("The RCX gave no status for %1.").arg(blockWhat));
            // Up to BlockResends sends again, so six sends in all before status 3 ends the
            // download.
            if (reply[1] == 3 && resend < BlockResends)
                continue; // the RCX found the block's checksum wrong: it came garbled
            if (reply[1] == 3)
                fail(DownloadError::Kind::Refused,
                     QStringLiteral("Every copy of %1 came garbled (the RCX answered status 3, %2 times in a row): "
                                    "the infrared path is too noisy. Bring the RCX nearer the tower, out of bright "
                                    "light, and try again.")
                         .arg(blockWhat)
                         .arg(BlockResends + 1));
            status(reply[1], blockWhat);
            break;
        }
        // Set once the first block is accepted, so the estimate leaves out the setup requests; it
        // stays unknown until time has passed since then.
        if (m_firstBlockAtMs < 0)
            m_firstBlockAtMs = m_clock.elapsed();
        // The limit grows only after a block that filled it; a block cut short by the link's size
        // or by the end of the data leaves it as it is.
        if (n == std::size_t(m_blockLimit))
            m_blockLimit = std::min(MaxBlockBytes, 2 * m_blockLimit);
        at += n;
        ++number;
        m_now.sent += qint64(n);
        const qint64 elapsed = m_clock.elapsed() - m_firstBlockAtMs;
        // Measured rate times bytes left: 400 bytes sent in 1000 ms with 600 left gives 1.5
        // seconds.
        if (m_now.sent > 0 && elapsed > 0)
            m_now.secondsLeft = double(elapsed) / double(m_now.sent) * double(m_now.total - m_now.sent) / 1000.0;
        report(m_now.step);
    }
}

void Downloader::downloadProgram(const rcx::ProgramImage &image, int slot, bool start)
{
    // slot counts from 0; messages show it from 1.
    if (slot < 0 || slot >= ProgramSlots)
        fail(DownloadError::Kind::Refused, QStringLiteral("Program slot %1 does not exist (the RCX has 1 to %2).")
                                              .arg(slot + 1)
                                              .arg(ProgramSlots));
    // Each download starts its progress and block size afresh; m_firmwareGone is left as it was.
    m_now = Progress{};
    m_now.total = qint64(image.codeBytes());
    m_blockLimit = FirstBlockBytes;
    m_slotEmptied = false;
    m_programStopped = false;
    report(QStringLiteral("Asking the RCX for its firmware..."));
    request({rcx::OpAlive}, {1}, QStringLiteral("Alive"));
    const std::optional<RcxVersions> found = versions();
    // A missing versions reply lets the download go on; only a reply that says there is no
    // firmware stops it.
    if (found && !found->hasFirmware())
        fail(DownloadError::Kind::Refused,
             QStringLiteral("The RCX has no firmware. Put firmware on the RCX first, then the scanning program."));

    report(QStringLiteral("Stopping the RCX's program..."));
    m_programStopped = true; // as soon as sent: the request may reach the RCX without its reply
    request({rcx::OpStopAllTasks}, {1}, QStringLiteral("Stop all tasks"));
    // The stopped program's signal would still say that a scanning program waits for the PC,
    // and a download that breaks off below leaves the slot empty: the link check must then
    // find nothing waiting. (Cleared only once stopped: a waiting program takes 0 as its start.)
    request({rcx::OpSetVariable, std::uint8_t(signalling::SignalVariable), std::uint8_t(signalling::SourceConstant),
             lo(std::size_t(signalling::SignalGoOn)), hi(std::size_t(signalling::SignalGoOn))},
            {1}, QStringLiteral("Set variable 5"));
    request({rcx::OpSelectProgram, std::uint8_t(slot)}, {1}, QStringLiteral("Select program %1").arg(slot + 1));
    report(QStringLiteral("Deleting program %1...").arg(slot + 1));
    // From here on a download that breaks off leaves the slot without its program. The request
    // may have reached the RCX even when its reply did not.
    m_slotEmptied = true;
    request({rcx::OpDeleteTasks}, {1}, QStringLiteral("Delete all tasks"));
    request({rcx::OpDeleteSubroutines}, {1}, QStringLiteral("Delete all subroutines"));

    for (const rcx::ProgramChunk &chunk : image.chunks) {
        const QString name = taskName(chunk);
        report(QStringLiteral("Sending %1 of program %2...").arg(name).arg(slot + 1));
        const std::uint8_t op = chunk.kind == rcx::ProgramChunk::Kind::Task ? rcx::OpBeginTaskDownload
                                                                              : rcx::OpBeginSubroutineDownload;
        // The reply's second byte is the status; anything but 0 is taken as lack of room for the
        // chunk.
        const rcx::Bytes reply = request({op, 0, std::uint8_t(chunk.number), 0, lo(chunk.code.size()), hi(chunk.code.size())},
                                         {2, 1}, QStringLiteral("Begin download of %1").arg(name));
        if (reply.size() < 2 || reply[1] != 0) {
            fail(DownloadError::Kind::Refused,
                 QStringLiteral("The RCX has no room for the program: it refused %1 (%2 bytes)%3. The program is too "
                                "large for the RCX's free memory; clear other program slots or choose a smaller program.")
                     .arg(name)
                     .arg(chunk.code.size())
                     .arg(reply.size() < 2 ? QString() : QStringLiteral(", status %1").arg(reply[1])));
        }
        blocks(chunk.code, name);
    }
    // Cleared only after every chunk's last block was accepted.
    m_slotEmptied = false;
    request({rcx::OpPlaySound, DownloadDoneSound}, {1}, QStringLiteral("Play sound"));
    if (start) {
        report(QStringLiteral("Starting program %1...").arg(slot + 1));
        request({rcx::OpStartTask, 0}, {1}, QStringLiteral("Start task 0"));
        // Cleared only once the start request has been answered.
        m_programStopped = false;
    }
    report(QStringLiteral("Done."));
}

std::optional<RcxVersions> Downloader::downloadFirmware(const rcx::FirmwareImage &image)
{
    m_now = Progress{};
    m_now.total = qint64(image.data.size());
    m_blockLimit = FirstBlockBytes;
    m_firmwareGone = false;
    m_slotEmptied = false;
    m_programStopped = false;
    report(QStringLiteral("Asking the RCX for its firmware..."));
    request({rcx::OpAlive}, {1}, QStringLiteral("Alive"));

    report(QStringLiteral("Deleting the RCX's firmware..."));
    rcx::Bytes del{rcx::OpDeleteFirmware};
    // The key follows the opcode in the same request body.
    del.insert(del.end(), std::begin(rcx::FirmwareKey), std::end(rcx::FirmwareKey));
    // From here on a download that breaks off leaves the RCX without firmware. The request
    // may have reached it even when its reply did not.
    m_firmwareGone = true;
    request(del, {1}, QStringLiteral("Delete firmware"));

    const std::uint16_t sum = image.checksum();
    // The begin request carries the image's start address and checksum, each as two little-endian
    // bytes, and a final 0.
    const rcx::Bytes reply = request({rcx::OpBeginFirmwareDownload, lo(image.start), hi(image.start), lo(sum), hi(sum), 0},
                                     {2, 1}, QStringLiteral("Start firmware download"));
    if (reply.size() < 2)
        fail(DownloadError::Kind::Refused, QStringLiteral("The RCX gave no status for Start firmware download."));
    status(reply[1], QStringLiteral("Start firmware download"));

    report(QStringLiteral("Sending the firmware..."));
    blocks(image.data, QStringLiteral("the firmware"));

    report(QStringLiteral("Unlocking the firmware..."));
    rcx::Bytes unlock{rcx::OpUnlockFirmware};
    unlock.insert(unlock.end(), std::begin(rcx::UnlockKey), std::end(rcx::UnlockKey));
    std::vector<std::size_t> unlockReplies;
    // Any reply length from 1 to 32 bytes is accepted.
    for (std::size_t n = 1; n <= 32; ++n)
        unlockReplies.push_back(n); // a greeting of the firmware's own; any length does
    request(unlock, unlockReplies, QStringLiteral("Unlock firmware"));

    report(QStringLiteral("Asking the RCX for its versions..."));
    const std::optional<RcxVersions> now = versions();
    // A missing reply is not a failure: the flag is cleared and nothing is returned.
    if (now && !now->hasFirmware())
        fail(DownloadError::Kind::Refused, QStringLiteral("The RCX still reports no firmware after the download."));
    m_firmwareGone = false;
    report(QStringLiteral("Done."));
    return now;
}
