#pragma once
// Firmware as the RCX's own software ships it: Motorola S-records. The reader checks every
// record (its type, length, hex digits, checksum), the addresses against the RAM the
// firmware occupies, and the file as a whole (one piece without holes, its count record if it
// has one, its end record), before a single byte goes to the RCX: a firmware download first
// deletes the one in place, and a damaged file sent anyway would be unlocked and run.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rcx {

struct FirmwareImage {
    std::uint16_t start = 0;        // where the firmware download starts (the lowest address)
    std::vector<std::uint8_t> data; // from start on, every byte given by the file
    // As Start firmware download carries it: the sum of the image's bytes mod 65536, over
    // at most its first ChecksumSpan bytes (as nqc computes it, and the ROM checks it).
    static constexpr std::size_t ChecksumSpan = 0x4C00;
    std::uint16_t checksum() const;
};

struct FirmwareRead {
    bool ok = false;
    FirmwareImage image;
    std::string error; // names the line where the file stops being firmware
};

// The firmware's part of the RCX's memory: external RAM from 0x8000 up to where the
// programs' memory begins.
constexpr std::uint32_t FirmwareLowest = 0x8000;
constexpr std::uint32_t FirmwareEnd = 0xD000; // one past the last address
constexpr std::size_t MaxFirmwareBytes = FirmwareEnd - FirmwareLowest;
// A file larger than this is not an S-record firmware file (a full image is about 45 KB).
constexpr std::size_t MaxFirmwareFileBytes = 1 << 20;

FirmwareRead readSRecords(std::string_view text);

} // namespace rcx
