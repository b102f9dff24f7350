/*
 * Answers the RCX requests that manage firmware and program code: version queries, firmware
 * deletion, download and unlock through the ROM, and task and subroutine downloads, task start and
 * stop and slot selection once firmware is present. A download opens with a Begin request that
 * stores a Transfer. Transfer blocks are then checked and appended in order, and the block
 * numbered 0 calls finish. finish either installs the code in the selected slot or marks a
 * firmware image ready for Unlock. m_present decides what handles accepts, and m_tasks records,
 * per slot, which tasks received code so that programLoaded can tell.
 */
#include "Downloads.h"

#include "vm/Firmware.h"
#include "vm/RcxFacts.h"

#include <algorithm>
#include <iterator>
#include <numeric>

namespace rig {

namespace {

// Stop task: nqc sends it, Trellum never does, so the codec has no name for it.
constexpr std::uint8_t OpStopTask = 0x81;

constexpr char UnlockReply[] = "Just a bit off the block!";
// Play sound accepts only body[1] below this, so sounds 0 to 5.
constexpr int Sounds = 6;

// Clears the toggle bit so that both alternations of an opcode compare equal.
std::uint8_t base(std::uint8_t opcode)
{
    return static_cast<std::uint8_t>(opcode & ~rcx::ToggleBit);
}

// The body must be the opcode followed by exactly the five key bytes.
bool keyed(const rcx::Bytes &body, const std::uint8_t (&key)[5])
{
    return body.size() == 6 && std::equal(std::begin(key), std::end(key), body.begin() + 1);
}

// High byte first, unlike the little-endian fields of requests: 0x0304 goes out as 03 04.
void putBe16(rcx::Bytes &out, int value)
{
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// Little-endian: low 0x10 and high 0x02 give 0x0210, that is 528.
std::size_t u16(std::uint8_t low, std::uint8_t high)
{
    return static_cast<std::size_t>(low | (high << 8));
}

} // namespace

// A version of 0 or below falls back to the built-in one; Get versions later splits it with /100
// and %100.
Downloads::Downloads(Firmware &firmware, bool present, int version)
    : m_firmware(firmware)
    , m_present(present)
    , m_version(version > 0 ? version : facts::FirmwareMajor * 100 + facts::FirmwareMinor)
{
}

bool Downloads::isTransfer(std::uint8_t opcode)
{
    return base(opcode) == rcx::OpTransferBlock;
}

std::size_t Downloads::transferBodyLength(std::uint8_t lengthLow, std::uint8_t lengthHigh)
{
    const std::size_t data = u16(lengthLow, lengthHigh);
    // Opcode, block number (2), length (2), data and checksum: 10 data bytes make a body of 16. 0
    // marks a length over MaxBlockData.
    return data <= MaxBlockData ? 1 + 2 + 2 + data + 1 : 0;
}

bool Downloads::handles(std::uint8_t opcode) const
{
    switch (base(opcode)) {
    case rcx::OpGetVersions:
    case rcx::OpDeleteFirmware:
    case rcx::OpTransferBlock:
        return true;
    case rcx::OpBeginFirmwareDownload:
    case rcx::OpUnlockFirmware:
        return !m_present; // the ROM's own: the firmware knows neither
    case rcx::OpBeginTaskDownload:
    case rcx::OpBeginSubroutineDownload:
    case rcx::OpDeleteTasks:
    case rcx::OpDeleteSubroutines:
    case rcx::OpStopAllTasks:
    case rcx::OpPlaySound:
    case rcx::OpStartTask:
    case OpStopTask:
    case rcx::OpSelectProgram:
        return m_present;
    default:
        return false;
    }
}

bool Downloads::programLoaded() const
{
    const int slot = m_firmware.selectedSlot();
    // True only when the selected slot has at least one task recorded as downloaded.
    return m_present && slot >= 0 && slot < static_cast<int>(m_tasks.size()) && m_tasks[static_cast<std::size_t>(slot)].any();
}

std::optional<rcx::Bytes> Downloads::execute(const rcx::Bytes &body, double nowMs)
{
    if (body.empty() || !handles(body[0])) {
        return std::nullopt;
    }
    rcx::Bytes reply{rcx::replyOpcode(body[0])};
    // Requests of a fixed length: the opcode's low three bits give the parameters.
    if (!isTransfer(body[0]) && body.size() != (body[0] & 7u) + 1) {
        return std::nullopt;
    }
    const int slot = m_firmware.selectedSlot();
    switch (base(body[0])) {
    case rcx::OpGetVersions:
        if (!keyed(body, rcx::FirmwareKey)) {
            return std::nullopt;
        }
        putBe16(reply, facts::RomMajor);
        putBe16(reply, facts::RomMinor);
        // Without firmware the firmware version reads as 0, 0.
        putBe16(reply, m_present ? m_version / 100 : 0);
        putBe16(reply, m_present ? m_version % 100 : 0);
        return reply;
    case rcx::OpDeleteFirmware:
        if (!keyed(body, rcx::FirmwareKey)) {
            return std::nullopt;
        }
        deleteFirmware();
        return reply;
    case rcx::OpBeginFirmwareDownload:
        // Address (where the image goes; the rig keeps no memory map), checksum, 0.
        m_imageReady = false;
        // The checksum comes from bytes 3 and 4. The image may take up to MaxFirmwareBytes, and
        // blocks are expected from 1.
        m_transfer = Transfer{Kind::Image, 0, MaxFirmwareBytes, static_cast<std::uint16_t>(u16(body[3], body[4])), 1, {}};
        reply.push_back(Accepted);
        return reply;
    case rcx::OpUnlockFirmware:
        // Unlock needs the key and a finished image whose checksum matched.
        if (!keyed(body, rcx::UnlockKey) || !m_imageReady) {
            return std::nullopt; // nothing to start: the ROM keeps to itself
        }
        m_imageReady = false;
        m_present = true;
        m_version = facts::FirmwareMajor * 100 + facts::FirmwareMinor;
        // The new firmware starts blank: its state is reset and no slot records any task.
        m_firmware.reset();
        m_tasks = {};
        // Leaves out the string's terminating null.
        reply.insert(reply.end(), std::begin(UnlockReply), std::end(UnlockReply) - 1);
        return reply;
    case rcx::OpTransferBlock:
        reply.push_back(transfer(body));
        return reply;
    case rcx::OpBeginTaskDownload:
        reply.push_back(begin(Kind::Task, body));
        return reply;
    case rcx::OpBeginSubroutineDownload:
        reply.push_back(begin(Kind::Subroutine, body));
        return reply;
    case rcx::OpDeleteTasks:
        m_firmware.deleteTasks(slot);
        if (slot >= 0 && slot < static_cast<int>(m_tasks.size())) {
            m_tasks[static_cast<std::size_t>(slot)].reset();
        }
        return reply;
    case rcx::OpDeleteSubroutines:
        m_firmware.deleteSubroutines(slot);
        return reply;
    case rcx::OpStopAllTasks:
        m_firmware.stopAll();
        return reply;
    case rcx::OpPlaySound:
        // Sound numbers of 6 and above get no reply at all.
        return body[1] < Sounds ? std::optional(reply) : std::nullopt;
    case rcx::OpStartTask:
        if (body[1] >= Firmware::TasksPerSlot) {
            return std::nullopt;
        }
        m_firmware.startTask(body[1], nowMs); // a task without code: nothing runs, as on the RCX
        return reply;
    case OpStopTask:
        if (body[1] >= Firmware::TasksPerSlot) {
            return std::nullopt;
        }
        m_firmware.stopTask(body[1]);
        return reply;
    case rcx::OpSelectProgram:
        if (body[1] >= Firmware::Slots) {
            return std::nullopt;
        }
        m_firmware.selectSlot(body[1]);
        return reply;
    default:
        return std::nullopt;
    }
}

void Downloads::deleteFirmware()
{
    m_firmware.stopAll();
    m_firmware.reset();
    m_tasks = {};
    m_present = false;
    m_imageReady = false;
    m_transfer = {};
}

// Begin task / subroutine download: 0, number, 0, length (uint16). A download under way
// is abandoned; a running program stops, since its code is about to change.
std::uint8_t Downloads::begin(Kind kind, const rcx::Bytes &body)
{
    // Cleared before the checks, so even a refused Begin abandons the earlier download.
    m_transfer = {};
    const int number = body[2];
    const std::size_t length = u16(body[4], body[5]);
    // For example, a task number at or above TasksPerSlot is refused with BadNumber.
    if (number >= (kind == Kind::Task ? Firmware::TasksPerSlot : Firmware::SubroutinesPerSlot)) {
        return BadNumber;
    }
    if (length > m_firmware.freeMemory()) {
        return NoMemory;
    }
    // Stops everything before the code can change under a running task.
    m_firmware.stopAll();
    m_transfer = Transfer{kind, number, length, 0, 1, {}};
    m_transfer.data.reserve(length);
    return Accepted;
}

// Transfer block: number (uint16; 1, 2, ... and 0 for the last), length (uint16), data,
// checksum (their sum mod 256). A refused block is not taken and the download stays open,
// so that the client may send it again.
std::uint8_t Downloads::transfer(const rcx::Bytes &body)
{
    if (body.size() < 6) {
        return NotStarted;
    }
    const int block = static_cast<int>(u16(body[1], body[2]));
    const std::size_t length = u16(body[3], body[4]);
    // The body's size must match its length field exactly, and a Transfer without a kind means no
    // Begin was accepted.
    if (body.size() != 6 + length || m_transfer.kind == Kind::None) {
        return NotStarted;
    }
    // Block 0 may end the download after any count of blocks; any other block must be the next
    // number, so a repeated block is refused and the download stays open.
    if (block != 0 && block != m_transfer.nextBlock) {
        return NotStarted;
    }
    const auto data = body.begin() + 5;
    const auto sum = std::accumulate(data, data + static_cast<std::ptrdiff_t>(length), 0u);
    // The last byte of the body holds the data's sum mod 256.
    if ((sum & 0xFF) != body.back()) {
        return BlockChecksum;
    }
    // This keeps the collected data within the length that Begin announced.
    if (m_transfer.data.size() + length > m_transfer.length) {
        return NotStarted; // more than Begin announced
    }
    m_transfer.data.insert(m_transfer.data.end(), data, data + static_cast<std::ptrdiff_t>(length));
    ++m_transfer.nextBlock;
    if (block == 0) {
        return finish();
    }
    return Accepted;
}

// The last block came: the code goes into the selected slot, or the image waits for Unlock.
std::uint8_t Downloads::finish()
{
    // Moved out and cleared, so a finished download takes no more blocks.
    Transfer done = std::move(m_transfer);
    m_transfer = {};
    if (done.kind == Kind::Image) {
        const auto span = done.data.begin() + static_cast<std::ptrdiff_t>(std::min(done.data.size(), FirmwareChecksumSpan));
        // The image is checked by a 16-bit sum over at most FirmwareChecksumSpan of its first
        // bytes.
        const auto sum = std::accumulate(done.data.begin(), span, 0u) & 0xFFFF;
        m_imageReady = sum == done.checksum;
        return m_imageReady ? Accepted : FirmwareChecksum;
    }
    // An image may be short, but task and subroutine code must be exactly as long as announced.
    if (done.data.size() != done.length) {
        return NotStarted; // fewer bytes than announced: nothing is installed
    }
    const int slot = m_firmware.selectedSlot();
    if (done.kind == Kind::Subroutine) {
        return m_firmware.setSubroutine(slot, done.number, std::move(done.data)) ? Accepted : NoMemory;
    }
    if (!m_firmware.setTask(slot, done.number, std::move(done.data))) {
        return NoMemory;
    }
    if (slot >= 0 && slot < static_cast<int>(m_tasks.size())) {
        // Marks this task number as present in the slot, for programLoaded.
        m_tasks[static_cast<std::size_t>(slot)].set(static_cast<std::size_t>(done.number));
    }
    return Accepted;
}

} // namespace rig
