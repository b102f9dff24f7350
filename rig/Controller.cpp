#include "Controller.h"

#include <algorithm>
#include <cmath>

namespace rig {

namespace {

// The scanning program computes each record in this variable and logs it from there,
// so records arrive as variable entries of this number.
constexpr int LogVariable = 0;
constexpr std::uint8_t SizeEntryType = 0xFF;
// Program memory: 3 bytes an entry out of about 6 KB.
constexpr int MemoryEntries = 2000;

constexpr std::uint8_t VersionKey[] = {0x01, 0x03, 0x05, 0x07, 0x0B};
constexpr int BatteryMillivolts = 9300;

enum Source : std::uint8_t {
    SourceVariable = 0,
    SourceTimer = 1,
    SourceConstant = 2,
    SourceSensor = 9,
    SourceClock = 14,
};

void putLe16(rcx::Bytes &out, int value)
{
    const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(value));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void putBe16(rcx::Bytes &out, int value)
{
    const auto v = static_cast<std::uint16_t>(value);
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

} // namespace

Controller::Controller(const std::vector<Row> &rows, const Options &options)
    : m_rows(rows)
    , m_rowsPerBatch(std::max(1, options.rowsPerBatch))
    // Two data entries at least, so that every batch makes progress.
    , m_programCapacity(static_cast<std::size_t>(std::clamp(options.storeCapacity, 3, 32767) - 1))
    , m_readingMs(std::max(0.0, options.readingMs))
    , m_ignoreStop(options.ignoreStop)
{
    // Anything but 0, 5555 and 9999, so that only the PC's 0 starts the first batch.
    m_vars[SignalVariable] = 1;
    if (!options.firmware || !options.program) {
        m_firmware = std::make_unique<Firmware>(nullptr);
        m_downloads = std::make_unique<Downloads>(*m_firmware, options.firmware);
    }
}

void Controller::restart()
{
    if (m_firmware) {
        // Run pressed: the selected program's first task starts over.
        if (m_downloads->firmwarePresent()) {
            m_firmware->stopAll();
            m_firmware->startTask(0, m_nowMs);
        }
        return;
    }
    m_vars[SignalVariable] = 1;
    m_store.clear();
    m_phase = Phase::AwaitFirst;
    m_stopSeen = false;
    m_stopAfterAck = false;
    m_row = 0;
    m_column = 0;
    m_pending = -1;
    m_batchRows = 0;
    m_batches = 0;
    m_nextReadingMs = std::numeric_limits<double>::infinity();
}

std::int16_t Controller::variable(int index) const
{
    if (m_firmware) {
        return m_firmware->variable(index);
    }
    return index >= 0 && index < 32 ? m_vars[index] : std::int16_t{0};
}

std::vector<std::int16_t> Controller::storeEntries() const
{
    if (m_firmware) {
        return m_firmware->datalog();
    }
    std::vector<std::int16_t> out;
    out.reserve(m_store.size() + 1);
    out.push_back(static_cast<std::int16_t>(m_store.size() + 1));
    out.insert(out.end(), m_store.begin(), m_store.end());
    return out;
}

std::optional<rcx::Bytes> Controller::handle(const rcx::Bytes &body, double nowMs)
{
    if (body.empty()) {
        return std::nullopt;
    }
    m_nowMs = std::max(m_nowMs, nowMs);
    advance(nowMs);
    const std::uint8_t op = body[0];
    // The same opcode byte as the request just executed: its reply was lost, so answer
    // again without doing it twice. Uploads have no side effect and always run.
    if (m_hasLast && op == m_lastOp && !rcx::sameOperation(op, rcx::OpUploadDatalog)) {
        return m_lastReply;
    }
    auto reply = execute(body, nowMs);
    if (reply) {
        m_hasLast = true;
        m_lastOp = op;
        m_lastReply = reply;
        advance(nowMs);
    }
    return reply;
}

std::optional<std::int16_t> Controller::source(std::uint8_t kind, std::int16_t argument, double nowMs) const
{
    switch (kind) {
    case SourceVariable:
        if (argument < 0 || argument >= 32) {
            return std::nullopt;
        }
        return m_vars[argument];
    case SourceTimer:
        if (argument < 0 || argument > 3) {
            return std::nullopt;
        }
        return static_cast<std::int16_t>(static_cast<long long>(nowMs / 100.0) % 32768);
    case SourceConstant:
        return argument;
    case SourceSensor:
        if (argument < 0 || argument > 2) {
            return std::nullopt;
        }
        return static_cast<std::int16_t>(m_lastLevel);
    case SourceClock:
        return static_cast<std::int16_t>(static_cast<long long>(nowMs / 60000.0) % 1440);
    default:
        return std::nullopt;
    }
}

std::optional<rcx::Bytes> Controller::execute(const rcx::Bytes &body, double nowMs)
{
    if (m_downloads) {
        return executeOnFirmware(body, nowMs);
    }
    const std::uint8_t op = body[0];
    const auto base = static_cast<std::uint8_t>(op & ~rcx::ToggleBit);
    rcx::Bytes reply{rcx::replyOpcode(op)};
    switch (base) {
    case rcx::OpAlive:
        return reply;
    case rcx::OpGetValue: {
        if (body.size() != 3) {
            return std::nullopt;
        }
        const auto value = source(body[1], body[2], nowMs);
        if (!value) {
            return std::nullopt;
        }
        putLe16(reply, *value);
        return reply;
    }
    case rcx::OpSetVariable: {
        if (body.size() != 5 || body[1] >= 32) {
            return std::nullopt;
        }
        const auto value = source(body[2], rcx::le16(body[3], body[4]), nowMs);
        if (!value) {
            return std::nullopt;
        }
        m_vars[body[1]] = *value;
        return reply;
    }
    case rcx::OpGetVersions:
        if (body.size() != 6 || !std::equal(std::begin(VersionKey), std::end(VersionKey), body.begin() + 1)) {
            return std::nullopt;
        }
        putBe16(reply, 3); // ROM 3.1, firmware 3.9: any nonzero firmware means "loaded"
        putBe16(reply, 1);
        putBe16(reply, 3);
        putBe16(reply, 9);
        return reply;
    case rcx::OpGetBattery:
        putLe16(reply, BatteryMillivolts);
        return reply;
    case rcx::OpSetDatalogSize: {
        if (body.size() != 3) {
            return std::nullopt;
        }
        const int size = rcx::le16(body[1], body[2]);
        if (size < 0 || size + 1 > std::max<int>(MemoryEntries, static_cast<int>(m_programCapacity) + 1)) {
            reply.push_back(1); // not enough memory
            return reply;
        }
        m_store.clear();
        m_capacity = static_cast<std::size_t>(size);
        reply.push_back(0);
        return reply;
    }
    case rcx::OpUploadDatalog:
        if (body.size() != 5) {
            return std::nullopt;
        }
        return upload(reply[0], rcx::le16(body[1], body[2]), rcx::le16(body[3], body[4]));
    default:
        return std::nullopt; // not an operation this RCX knows
    }
}

rcx::Bytes Controller::upload(std::uint8_t replyOp, int first, int count) const
{
    rcx::Bytes reply{replyOp};
    const int entries = static_cast<int>(m_store.size()) + 1;
    if (count <= 0 || first < 0 || first + count > entries) {
        return reply; // not a valid range: no entries at all
    }
    reply.reserve(1 + 3 * static_cast<std::size_t>(count));
    for (int k = first; k < first + count; ++k) {
        if (k == 0) {
            reply.push_back(SizeEntryType);
            putLe16(reply, entries);
        } else {
            reply.push_back(static_cast<std::uint8_t>(LogVariable));
            putLe16(reply, m_store[static_cast<std::size_t>(k - 1)]);
        }
    }
    return reply;
}

// The program's reaction to the signal variable, as its loop would see it.
void Controller::react(double nowMs)
{
    std::int16_t &signal = m_vars[SignalVariable];
    const bool stop = signal == SignalStop && !m_ignoreStop;
    switch (m_phase) {
    case Phase::AwaitFirst:
    case Phase::AwaitAck:
        if (signal == SignalGo) {
            if (m_stopAfterAck || pictureFinished()) {
                m_phase = Phase::Done;
                m_store.clear();
            } else {
                startBatch(nowMs);
            }
        } else if (stop) {
            // The batch in the store (if any) is still to be taken; then stop.
            signal = SignalBatch;
            m_stopAfterAck = true;
        }
        break;
    case Phase::Recording:
        if (stop) {
            m_stopSeen = true;
        }
        break;
    case Phase::Done:
        if (stop) {
            signal = SignalBatch; // nothing more to give: an empty store
        }
        break;
    }
}

void Controller::startBatch(double nowMs)
{
    m_store.clear(); // creating the store empties it
    m_capacity = m_programCapacity;
    m_phase = Phase::Recording;
    m_batchRows = 0;
    m_stopSeen = false;
    m_nextReadingMs = nowMs + m_readingMs;
}

void Controller::endBatch()
{
    m_phase = Phase::AwaitAck;
    m_stopAfterAck = m_stopAfterAck || m_stopSeen;
    m_stopSeen = false;
    m_nextReadingMs = std::numeric_limits<double>::infinity();
    ++m_batches;
    m_vars[SignalVariable] = SignalBatch;
}

void Controller::append(std::int16_t record)
{
    m_vars[LogVariable] = record;
    m_store.push_back(record);
}

void Controller::takeReading()
{
    const Row &row = m_rows[m_row];
    const int level = row[m_column];
    m_lastLevel = level;
    const bool last = m_column + 1 == row.size();
    if (m_pending >= 0) {
        append(static_cast<std::int16_t>(100 * m_pending + level));
        m_pending = -1;
    } else if (last) {
        append(static_cast<std::int16_t>(-(100 * level + level))); // a lone level
    } else {
        m_pending = level;
    }
    ++m_column;
    if (last) {
        append(RowEnd);
        ++m_row;
        m_column = 0;
        ++m_batchRows;
    }
}

void Controller::advance(double nowMs)
{
    if (m_firmware) {
        m_nowMs = std::max(m_nowMs, nowMs);
        if (m_downloads->firmwarePresent()) {
            m_firmware->advance(nowMs);
        }
        return;
    }
    react(nowMs);
    while (m_phase == Phase::Recording) {
        bool more = !pictureFinished();
        if (more && m_column == 0 && m_pending < 0) {
            // Between rows: a full batch or a stop request ends it; so does a row that would
            // not fit, unless the store is empty (then the row has to be split anyway).
            const std::size_t length = m_rows[m_row].size();
            more = m_batchRows < m_rowsPerBatch && !m_stopSeen
                && (fits((length + 1) / 2 + 1) || m_store.empty());
        }
        if (more && m_pending < 0) {
            // A new record: near the row's end it comes with the row-end record.
            const std::size_t remaining = m_rows[m_row].size() - m_column;
            more = fits(remaining <= 2 ? 2 : 1);
        }
        if (!more) {
            endBatch();
            break;
        }
        if (m_nextReadingMs > nowMs) {
            break;
        }
        takeReading();
        m_nextReadingMs += m_readingMs;
    }
}

double Controller::nextDueMs() const
{
    if (m_firmware) {
        return m_downloads->firmwarePresent() ? m_firmware->nextDueMs() : std::numeric_limits<double>::infinity();
    }
    return m_phase == Phase::Recording ? m_nextReadingMs : std::numeric_limits<double>::infinity();
}

// The requests as the firmware answers them, downloads included; with only the ROM, what
// the ROM answers and nothing else.
std::optional<rcx::Bytes> Controller::executeOnFirmware(const rcx::Bytes &body, double nowMs)
{
    const std::uint8_t op = body[0];
    if (m_downloads->handles(op)) {
        return m_downloads->execute(body, nowMs);
    }
    const auto base = static_cast<std::uint8_t>(op & ~rcx::ToggleBit);
    rcx::Bytes reply{rcx::replyOpcode(op)};
    if (base == rcx::OpAlive) {
        return reply;
    }
    if (!m_downloads->firmwarePresent()) {
        return std::nullopt;
    }
    switch (base) {
    case rcx::OpGetValue: {
        const auto value = body.size() == 3 ? m_firmware->value(body[1], body[2], nowMs) : std::nullopt;
        if (!value) {
            return std::nullopt;
        }
        putLe16(reply, *value);
        return reply;
    }
    case rcx::OpSetVariable: {
        if (body.size() != 5 || body[1] >= 32) {
            return std::nullopt;
        }
        const auto value = m_firmware->value(body[2], rcx::le16(body[3], body[4]), nowMs);
        if (!value) {
            return std::nullopt;
        }
        m_firmware->setVariable(body[1], *value);
        return reply;
    }
    case rcx::OpGetBattery:
        putLe16(reply, BatteryMillivolts);
        return reply;
    case rcx::OpSetDatalogSize:
        if (body.size() != 3) {
            return std::nullopt;
        }
        reply.push_back(m_firmware->createDatalog(rcx::le16(body[1], body[2])) ? 0 : 1);
        return reply;
    case rcx::OpUploadDatalog: {
        if (body.size() != 5) {
            return std::nullopt;
        }
        const std::vector<std::int16_t> values = m_firmware->datalog();
        const std::vector<std::uint8_t> types = m_firmware->datalogTypes();
        const int first = rcx::le16(body[1], body[2]);
        const int count = rcx::le16(body[3], body[4]);
        const int entries = static_cast<int>(std::min(values.size(), types.size()));
        if (count <= 0 || first < 0 || first + count > entries) {
            return reply; // not a valid range: no entries at all (no store: not even a size entry)
        }
        for (int k = first; k < first + count; ++k) {
            reply.push_back(types[static_cast<std::size_t>(k)]);
            putLe16(reply, values[static_cast<std::size_t>(k)]);
        }
        return reply;
    }
    default:
        return std::nullopt;
    }
}

bool Controller::programRunning() const
{
    return m_firmware && m_downloads->firmwarePresent() && m_firmware->running();
}

std::vector<std::string> Controller::firmwareLog() const
{
    return m_firmware ? m_firmware->log() : std::vector<std::string>{};
}

} // namespace rig
