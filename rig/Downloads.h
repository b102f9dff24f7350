#pragma once
// What the RCX does with downloads: programs into the firmware's slots (Begin task or
// subroutine download, then Transfer blocks), and a firmware image into an RCX that has only
// its ROM (Delete firmware, Start firmware download, Transfer blocks, Unlock). Also the
// program requests that go with a download (stop, delete, start, select, the sound).
//
// The rig never runs firmware machine code: an image that arrives whole, with every block's
// and its own checksum right, and is then unlocked, gives an RCX with the standard
// firmware's behaviour (the rig's Firmware, reset). Anything less leaves only the ROM.

#include "link/codec/RcxCodec.h"

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace rig {

class Firmware;

class Downloads {
public:
    // Block statuses (the reply's one data byte).
    enum Status : std::uint8_t {
        Accepted = 0,
        NoMemory = 1,        // Begin download: the code does not fit
        BadNumber = 2,       // Begin download: no such task or subroutine
        BlockChecksum = 3,   // the block's data do not add up to its checksum: not taken
        FirmwareChecksum = 4, // the last block of a firmware image: the image does not add up
        NotStarted = 6,      // no download under way, or not the block it expects
    };
    // Data bytes a Transfer block may carry: nqc sends 20 (programs) or 200 (firmware).
    static constexpr std::size_t MaxBlockData = 512;
    // A firmware image's checksum covers at most its first this many bytes (as nqc computes it).
    static constexpr std::size_t FirmwareChecksumSpan = 0x4C00;
    // RAM from 0x8000 up: no image is larger.
    static constexpr std::size_t MaxFirmwareBytes = 0x8000;

    // `present`: the firmware runs; false: only the ROM does.
    // `version`: what Get versions gives for it, major * 100 + minor; 0: the RCX 2.0's.
    Downloads(Firmware &firmware, bool present, int version = 0);

    // Whether this request (either toggle) is one of these: the ROM's always, the program
    // requests only while the firmware runs.
    bool handles(std::uint8_t opcode) const;
    // The reply to a request handles() took; nothing where the RCX stays silent (a wrong key,
    // a request of the wrong length, an Unlock with no image to start).
    std::optional<rcx::Bytes> execute(const rcx::Bytes &body, double nowMs);

    bool firmwarePresent() const { return m_present; }
    // The batteries were out: the firmware and its programs are gone, only the ROM answers.
    void batteriesOut() { deleteFirmware(); }
    // A task of the selected slot has code.
    bool programLoaded() const;

    // A Transfer block's opcode (either toggle): its length is in the message, not the opcode.
    static bool isTransfer(std::uint8_t opcode);
    // The body length of a Transfer block that carries this many data bytes (its length
    // field); 0 when no RCX takes a block that long.
    static std::size_t transferBodyLength(std::uint8_t lengthLow, std::uint8_t lengthHigh);

private:
    enum class Kind { None, Task, Subroutine, Image };
    struct Transfer {
        Kind kind = Kind::None;
        int number = 0;           // task or subroutine
        std::size_t length = 0;   // what Begin announced (a firmware image: its cap)
        std::uint16_t checksum = 0; // a firmware image's, as Start firmware download gave it
        int nextBlock = 1;
        std::vector<std::uint8_t> data;
    };

    std::uint8_t begin(Kind kind, const rcx::Bytes &body);
    std::uint8_t transfer(const rcx::Bytes &body);
    std::uint8_t finish();
    void deleteFirmware();

    Firmware &m_firmware;
    bool m_present;
    int m_version; // major * 100 + minor
    bool m_imageReady = false; // a whole, checked image waits for Unlock
    Transfer m_transfer;
    std::array<std::bitset<16>, 5> m_tasks{}; // which tasks each slot holds
};

} // namespace rig
