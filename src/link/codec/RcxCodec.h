#pragma once
// Framing of RCX messages: 55 FF 00, every body byte followed by its complement,
// then the checksum (sum of the body bytes mod 256) and its complement.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace rcx {

using Bytes = std::vector<std::uint8_t>;

// Opcodes of the requests Trellum sends, in their untoggled form.
enum Opcode : std::uint8_t {
    OpAlive = 0x10,
    OpGetValue = 0x12,
    OpSetVariable = 0x14,
    OpGetVersions = 0x15,
    OpGetBattery = 0x30,
    OpSetDatalogSize = 0x52,
    OpUploadDatalog = 0xA4,
    // Putting a program or firmware on the RCX.
    OpDeleteTasks = 0x40,
    OpStopAllTasks = 0x50,
    OpPlaySound = 0x51,
    OpDeleteSubroutines = 0x70,
    OpStartTask = 0x71,
    OpSelectProgram = 0x91,
    OpBeginTaskDownload = 0x25,
    OpBeginSubroutineDownload = 0x35,
    OpTransferBlock = 0x45,
    OpDeleteFirmware = 0x65,
    OpBeginFirmwareDownload = 0x75,
    OpUnlockFirmware = 0xA5,
};

// The key that Get versions and Delete firmware carry after their opcode.
inline constexpr std::uint8_t FirmwareKey[5] = {0x01, 0x03, 0x05, 0x07, 0x0B};
// The key that Unlock firmware carries, as the ROM expects it.
inline constexpr std::uint8_t UnlockKey[5] = {0x4C, 0x45, 0x47, 0x4F, 0xAE};

constexpr std::uint8_t ToggleBit = 0x08;

// The whole message for a body (opcode first), header included.
Bytes frame(std::span<const std::uint8_t> body);

// Length on the wire of a message whose body has n bytes.
constexpr std::size_t framedLength(std::size_t bodyLength) { return 3 + 2 * bodyLength + 2; }

// Two opcodes name the same operation when they differ at most in the toggle bit.
constexpr bool sameOperation(std::uint8_t a, std::uint8_t b) { return (a | ToggleBit) == (b | ToggleBit); }

// The reply opcode for a request opcode as sent.
constexpr std::uint8_t replyOpcode(std::uint8_t request) { return static_cast<std::uint8_t>(~request); }

// Sender-side toggle rule: an opcode equal to the previous one sent gets bit 3 flipped,
// so consecutive identical commands alternate. Retries resend the bytes already built.
class Toggler {
public:
    std::uint8_t next(std::uint8_t opcode);
    void reset() { m_hasLast = false; }

private:
    std::uint8_t m_last = 0;
    bool m_hasLast = false;
};

struct Found {
    enum class Status {
        NotYet,   // no valid message yet; more bytes may complete one
        Complete, // body holds a checked message
    };
    Status status = Status::NotYet;
    Bytes body;
    std::size_t begin = 0; // first byte of the message (its 55, or FF where 55 was lost)
    std::size_t end = 0;   // one past its last byte
    bool sawGarbage = false; // a header was found whose complements or checksum failed
};

// Looks in `stream` for a message whose opcode matches `opcode` (either toggle) and
// whose body length is one of `bodyLengths`. Header and complement bytes are checked,
// and a reply whose leading 55 was lost is accepted. Bytes before it (an echo, noise)
// are skipped. While the stream ends inside a candidate that checks so far, the result
// is NotYet: a message is never taken out of the middle of another. Never reads outside
// `stream`.
Found findMessage(std::span<const std::uint8_t> stream, std::uint8_t opcode,
                  std::span<const std::size_t> bodyLengths);

// Reads a little-endian signed 16-bit value.
constexpr std::int16_t le16(std::uint8_t lo, std::uint8_t hi)
{
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
}

} // namespace rcx
