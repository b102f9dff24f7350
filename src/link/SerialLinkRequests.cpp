// The requests: each call that asks the RCX something, framed with its toggle bit and run as
// one exchange; an upload goes in pieces sized for the loss seen lately.
#include "SerialLink.h"

#include <algorithm>

namespace {

QByteArray toBytes(const rcx::Bytes &b)
{
    return QByteArray(reinterpret_cast<const char *>(b.data()), static_cast<qsizetype>(b.size()));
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
