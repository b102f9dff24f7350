#include "Controller.h"

#include "ScanImage.h"
#include "ScanProgram.h"

#include <algorithm>
#include <cmath>

namespace rig {

namespace {

constexpr std::uint8_t SizeEntryType = 0xFF;

constexpr double Never = std::numeric_limits<double>::infinity();

void putLe16(rcx::Bytes &out, int value)
{
    const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(value));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

Build buildFor(const Options &o)
{
    Build b;
    b.rotationReversed = o.rotationReversed;
    b.fullSpeedCountsPerMs = o.countsPerSecond / 1000.0;
    b.load = o.load;
    b.backlashCounts = o.backlash;
    b.volts = o.batteryVolts;
    b.nimh = o.nimh;
    b.sensorLagMs = o.sensorLagMs;
    b.roomLightRaw = o.roomLightRaw;
    b.sagVoltsPerMotorHour = o.sagVoltsPerMotorHour;
    b.lampSagPerVolt = o.lampSagPerVolt;
    b.tapePercent = o.tapePercent;
    b.noiseRaw = o.sensorNoise;
    b.seed = o.seed;
    b.stallAtTicks = o.stallAtTicks;
    b.homeNeverCloses = o.homeNeverCloses;
    b.pageSlip = o.pageSlip;
    return b;
}

// The firmware's power and memory as the options set them.
void setFirmwarePower(Firmware &firmware, const Options &o)
{
    if (o.sleepMinutes >= 0) {
        firmware.setSleepMinutes(o.sleepMinutes);
    } else if (Controller::clockRate(o) != 1.0) {
        // Fast-forwarded, the firmware's 15 minutes pass while a PC is still being set up:
        // its sleep timer is off unless asked for.
        firmware.setSleepMinutes(0);
    }
    firmware.setDatalogLimit(std::max(2, o.storeCapacity) - 1);
    if (o.instructionMs > 0.0) {
        firmware.setInstructionMs(o.instructionMs);
    }
}

// The places for a gearing of `stepTicks` counts a reading: as the real rig's at 16, scaled.
Geometry geometryFor(const Options &o)
{
    Geometry g;
    g.stepTicks = std::max(1, o.stepTicks);
    g.tapeRefAtTicks = std::max(1, g.stepTicks / 2);
    g.blackRefAtTicks = g.tapeRefAtTicks + g.stepTicks;
    g.whiteRefAtTicks = g.blackRefAtTicks + g.stepTicks;
    g.firstAtTicks = g.whiteRefAtTicks + g.stepTicks;
    return g;
}

} // namespace

double Controller::clockRate(const Options &o)
{
    if (o.readingMs > 0.0) {
        return model::ReadingMs / o.readingMs;
    }
    if (o.clockRate > 0.0) {
        return o.clockRate;
    }
    return o.wire == Wire::Fast ? model::FastForward : 1.0;
}

Controller::Controller(const std::vector<Row> &rows, const Options &options)
    : m_rowCount(static_cast<int>(rows.size()))
    , m_clockRate(clockRate(options))
    , m_mechanics(rows, geometryFor(options), buildFor(options))
    , m_firmware(&m_mechanics)
    , m_downloads(m_firmware, options.firmware, options.firmwareVersion)
    , m_batteriesOutAtMs(options.batteriesOutAtMs >= 0.0 ? options.batteriesOutAtMs / m_clockRate : Never)
    , m_batteriesSwappedAtMs(options.batteriesSwappedAtMs >= 0.0 ? options.batteriesSwappedAtMs / m_clockRate : Never)
    , m_requestCostMs(std::max(0.0, options.requestCostMs))
    , m_awakeOnMessages(options.awakeOnMessages)
{
    setFirmwarePower(m_firmware, options);
    // Without a program (or without firmware) the RCX waits for downloads.
    if (!options.firmware || !options.program) {
        return;
    }
    const ProgramImage shipped = ProgramImage::parse(scanProgramImage(), &m_error);
    if (!m_error.empty()) {
        m_error = "the scanning program's image: " + m_error;
        return;
    }
    // The program's code first, with any store size: what is left for the store decides it.
    const auto asShipped = scanParameters(shipped, &m_error);
    if (!asShipped || !loadProgram(m_firmware, shipped, &m_error)) {
        return;
    }
    std::size_t widest = 1;
    for (const Row &row : rows) {
        widest = std::max(widest, row.size());
    }
    ScanParameters p = *asShipped;
    p.readings = static_cast<int>(std::min<std::size_t>(widest, 30000));
    p.rows = std::min(m_rowCount, 30000);
    p.rowsPerBatch = std::clamp(options.rowsPerBatch, 1, 30000);
    p.ignoreStop = options.ignoreStop;
    p.oneWay = options.oneWay;
    p.firstAtTicks = m_mechanics.geometry().firstAtTicks;
    p.stepTicks = m_mechanics.geometry().stepTicks;
    p.tapeAtTicks = m_mechanics.geometry().tapeRefAtTicks;
    p.blackAtTicks = m_mechanics.geometry().blackRefAtTicks;
    p.whiteAtTicks = m_mechanics.geometry().whiteRefAtTicks;
    // A batch's rows, each at its widest, unless the store is to be smaller; never more than
    // the memory beside the program takes, and two entries at least, so that every batch
    // makes progress.
    const long long batch = static_cast<long long>(p.rowsPerBatch) * ((p.readings + 1) / 2 + 2);
    const long long wanted = std::min<long long>(batch, std::max(2, options.storeCapacity) - 1LL);
    p.storeSize = static_cast<int>(std::clamp<long long>(wanted, 2, std::max(2, storeThatFits(m_firmware.freeMemory()))));
    const auto program = withParameters(shipped, p, &m_error);
    if (!program) {
        return;
    }
    m_program = *program;
    // Programs in other slots, put on after the scanning program was built for this RCX:
    // its store no longer fits, and the firmware refuses it.
    if (options.otherProgramsBytes > 0) {
        const std::size_t bytes = std::min(static_cast<std::size_t>(options.otherProgramsBytes), m_firmware.freeMemory());
        m_firmware.setTask(1, 0, std::vector<std::uint8_t>(bytes, 0));
    }
    startProgram(0.0);
}

void Controller::takeBatteriesOut()
{
    // Everything in RAM goes: the firmware, the programs, the store. Put back and switched
    // on, the RCX has only its ROM; the motors stop.
    const double at = rcxMs(m_batteriesOutAtMs);
    m_batteriesOutAtMs = Never;
    m_firmware.powerOff(at);
    m_downloads.batteriesOut();
    m_mechanics.setOutputs({}, at);
    m_hasLast = false;
}

void Controller::swapBatteries()
{
    // Out and back within seconds, the RCX switched on again: its memory (the firmware, the
    // programs, the store, the variables) survives; the program stops with the motors.
    const double at = rcxMs(m_batteriesSwappedAtMs);
    m_batteriesSwappedAtMs = Never;
    if (!hasFirmware()) {
        return; // only the ROM: nothing runs that could stop
    }
    m_firmware.powerOff(at);
    m_firmware.powerOn(at);
    m_hasLast = false;
}

bool Controller::poweredOn() const
{
    return !hasFirmware() || m_firmware.poweredOn();
}

void Controller::pressOnOff(double nowMs)
{
    advance(nowMs);
    if (!poweredOn()) {
        m_firmware.powerOn(rcxMs(m_lastMs));
    }
}

bool Controller::startProgram(double nowMs)
{
    m_firmware.stopAll();
    const double start = rcxMs(nowMs);
    if (!loadProgram(m_firmware, m_program, &m_error) || !m_firmware.startTask(0, start)) {
        if (m_error.empty()) {
            m_error = "the RCX does not start the scanning program";
        }
        return false;
    }
    // Run was pressed a moment before: the program has homed its carriage and waits for the
    // first 0 by the time a PC can write it. Its clock is ahead of the rig's by that moment.
    double settled = start;
    for (double due = m_firmware.nextDueMs(); due < start + SettleMs; due = m_firmware.nextDueMs()) {
        settled = std::max(settled, due);
        m_firmware.advance(settled);
    }
    m_startedMs += settled - start;
    return true;
}

void Controller::restart(double nowMs, bool pageBack)
{
    advance(nowMs);
    if (!hasFirmware()) {
        if (pageBack)
            m_mechanics.reloadPage(rcxMs(m_lastMs));
        return; // the batteries were out: Run does nothing on the ROM
    }
    // Run pressed twice: the program under way stops with its motors (it may be anywhere,
    // a page feed halfway included), the page goes back, and the program starts over.
    m_firmware.stopByButton();
    if (pageBack)
        m_mechanics.reloadPage(rcxMs(m_lastMs));
    if (m_program.chunks.empty()) {
        // Run pressed on what was downloaded: the selected program's first task starts over.
        m_firmware.startTask(0, rcxMs(m_lastMs));
        return;
    }
    startProgram(m_lastMs);
}

void Controller::setIgnoreStop(bool ignore)
{
    m_firmware.setVariable(scanvar::IgnoreStop, ignore ? 1 : 0);
}

std::int16_t Controller::variable(int index) const
{
    return m_firmware.variable(index);
}

std::vector<std::int16_t> Controller::storeEntries() const
{
    return m_firmware.datalog();
}

int Controller::batchesRecorded() const
{
    return m_firmware.variable(scanvar::Batches);
}

bool Controller::pictureFinished() const
{
    return m_firmware.variable(scanvar::RowsDone) >= m_rowCount;
}

std::optional<rcx::Bytes> Controller::handle(const rcx::Bytes &body, double nowMs)
{
    if (body.empty()) {
        return std::nullopt;
    }
    advance(nowMs);
    if (!poweredOn()) {
        return std::nullopt; // an RCX that is off hears nothing
    }
    if (m_awakeOnMessages && hasFirmware()) {
        m_firmware.keepAwake(rcxMs(m_lastMs));
    }
    const std::uint8_t op = body[0];
    // The same opcode byte as the request just executed: its reply was lost, so answer
    // again without doing it twice. Uploads have no side effect and always run.
    if (m_hasLast && op == m_lastOp && !rcx::sameOperation(op, rcx::OpUploadDatalog)) {
        return m_lastReply;
    }
    auto reply = execute(body, m_lastMs);
    if (reply && hasFirmware() && m_requestCostMs > 0.0) {
        m_firmware.spend(rcxMs(m_lastMs), m_requestCostMs);
    }
    if (reply) {
        m_hasLast = true;
        m_lastOp = op;
        m_lastReply = reply;
        advance(nowMs);
    }
    return reply;
}

std::optional<rcx::Bytes> Controller::execute(const rcx::Bytes &body, double nowMs)
{
    const std::uint8_t op = body[0];
    // The ROM's requests always, the program requests while the firmware runs.
    if (m_downloads.handles(op)) {
        return m_downloads.execute(body, rcxMs(nowMs));
    }
    const auto base = static_cast<std::uint8_t>(op & ~rcx::ToggleBit);
    rcx::Bytes reply{rcx::replyOpcode(op)};
    if (base == rcx::OpAlive) {
        return reply;
    }
    if (!hasFirmware()) {
        return std::nullopt; // only the ROM runs: nothing else is answered
    }
    switch (base) {
    case rcx::OpGetValue: {
        if (body.size() != 3) {
            return std::nullopt;
        }
        const auto value = m_firmware.value(body[1], body[2], rcxMs(nowMs));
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
        const auto value = m_firmware.value(body[2], rcx::le16(body[3], body[4]), rcxMs(nowMs));
        if (!value) {
            return std::nullopt;
        }
        m_firmware.setVariable(body[1], *value);
        return reply;
    }
    case rcx::OpGetBattery:
        putLe16(reply, m_firmware.batteryMv(rcxMs(nowMs)));
        return reply;
    case rcx::OpSetDatalogSize: {
        if (body.size() != 3) {
            return std::nullopt;
        }
        const int size = rcx::le16(body[1], body[2]);
        reply.push_back(size >= 0 && m_firmware.createDatalog(size) ? 0 : 1); // 1: not enough memory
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
    const std::vector<std::int16_t> entries = storeEntries();
    const std::vector<std::uint8_t> types = m_firmware.datalogTypes();
    const int filled = static_cast<int>(entries.size());
    if (count <= 0 || first < 0 || first + count > filled) {
        return reply; // not a valid range: no entries at all
    }
    reply.reserve(1 + 3 * static_cast<std::size_t>(count));
    for (int k = first; k < first + count; ++k) {
        const auto i = static_cast<std::size_t>(k);
        reply.push_back(k == 0 ? SizeEntryType : i < types.size() ? types[i] : std::uint8_t{0});
        putLe16(reply, entries[i]);
    }
    return reply;
}

void Controller::advance(double nowMs)
{
    // Requests arrive stamped with when their last byte was heard, which may lie a hair
    // behind the serving loop's last look at the clock; the RCX's time only goes forward.
    m_lastMs = std::max(m_lastMs, nowMs);
    if (m_batteriesOutAtMs <= m_lastMs) {
        if (hasFirmware()) {
            m_firmware.advance(rcxMs(m_batteriesOutAtMs));
        }
        takeBatteriesOut();
    }
    if (m_batteriesSwappedAtMs <= m_lastMs) {
        if (hasFirmware()) {
            m_firmware.advance(rcxMs(m_batteriesSwappedAtMs));
        }
        swapBatteries();
    }
    double rcx = rcxMs(m_lastMs);
    if (!hasFirmware()) {
        return; // the ROM runs nothing by itself
    }
    // The rig's time for the RCX's next moment may round to a hair before it: that moment
    // is due all the same, or the rig would wait for it forever.
    const double due = m_firmware.nextDueMs();
    if (due > rcx && rigMs(due) <= m_lastMs) {
        rcx = due;
    }
    m_firmware.advance(rcx);
}

double Controller::nextDueMs() const
{
    const double out = std::min(m_batteriesOutAtMs, m_batteriesSwappedAtMs);
    if (!hasFirmware()) {
        return out;
    }
    return std::min(out, rigMs(m_firmware.nextDueMs()));
}

} // namespace rig
