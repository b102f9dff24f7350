/*
 * Parses a program image held in memory into its chunks and symbols, and turns any malformed input
 * into a message instead of a read past the buffer. The 12-byte header holds "RCXI", a
 * little-endian version (only 0x0102 passes), the chunk count, the symbol count and a target byte.
 * Each chunk follows as type, number, 16-bit length and code padded to a multiple of 4. Each
 * symbol follows as type, number, 16-bit length and a NUL-terminated name. Every byte must be
 * used. On any failure the result is an empty image with `error` set, and on success `error` is
 * cleared.
 */
#include "ProgramImage.h"

#include <algorithm>

namespace rig {

namespace {

// The high byte is the major version and the low byte the minor, so 0x0102 is printed as 1.2.
constexpr int ImageVersion = 0x0102;
constexpr std::size_t HeaderBytes = 12;
constexpr std::size_t MaxChunkBytes = 0xFFFF;

// Little-endian: the bytes 0x02, 0x01 give 0x0102. The caller must make sure both bytes exist.
int le16(const std::vector<std::uint8_t> &b, std::size_t at)
{
    return b[at] | (b[at + 1] << 8);
}

} // namespace

ProgramImage ProgramImage::parse(const std::vector<std::uint8_t> &bytes, std::string *error)
{
    const auto fail = [&](const std::string &why) {
        if (error) {
            *error = why;
        }
        return ProgramImage{};
    };
    // The size check comes before any header byte is read, so the reads at offsets 4 to 10 stay in
    // range.
    if (bytes.size() < HeaderBytes || bytes[0] != 'R' || bytes[1] != 'C' || bytes[2] != 'X' || bytes[3] != 'I') {
        return fail("not a program image: no \"RCXI\" header");
    }
    ProgramImage image;
    image.version = le16(bytes, 4);
    if (image.version != ImageVersion) {
        return fail("program image version " + std::to_string(image.version >> 8) + "." +
                    std::to_string(image.version & 0xFF) + " is not known (1.2 is)");
    }
    const int chunks = le16(bytes, 6);
    const int symbols = le16(bytes, 8);
    image.target = bytes[10];

    std::size_t at = HeaderBytes;
    for (int i = 0; i < chunks; ++i) {
        // `at` never exceeds the size, so this subtraction cannot wrap, unlike `at + 4` compared
        // with the size.
        if (bytes.size() - at < 4) {
            return fail("program image cut off in chunk " + std::to_string(i + 1) + " of " + std::to_string(chunks));
        }
        const std::uint8_t type = bytes[at];
        // Only types 0 to 2 (task, subroutine, sound) are accepted.
        if (type > static_cast<std::uint8_t>(ChunkType::Sound)) {
            return fail("program image chunk " + std::to_string(i + 1) + " has unknown type " + std::to_string(type));
        }
        Chunk chunk;
        chunk.type = static_cast<ChunkType>(type);
        chunk.number = bytes[at + 1];
        const std::size_t length = static_cast<std::size_t>(le16(bytes, at + 2));
        at += 4;
        // Rounds up to a multiple of 4: length 5 gives 8, 8 stays 8, and 0 stays 0.
        const std::size_t padded = (length + 3) & ~std::size_t{3};
        if (length > MaxChunkBytes || bytes.size() - at < length) {
            return fail("program image cut off in chunk " + std::to_string(i + 1) + " of " + std::to_string(chunks));
        }
        chunk.code.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                          bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
        // The last chunk's padding may be missing where no symbols follow.
        at += std::min(padded, bytes.size() - at);
        // A second chunk with the same type and number is rejected; the scan is linear over the
        // chunks read so far.
        for (const Chunk &c : image.chunks) {
            if (c.type == chunk.type && c.number == chunk.number) {
                return fail("program image has two chunks of type " + std::to_string(type) + " number " +
                            std::to_string(chunk.number));
            }
        }
        image.chunks.push_back(std::move(chunk));
    }
    for (int i = 0; i < symbols; ++i) {
        if (bytes.size() - at < 4) {
            return fail("program image cut off in symbol " + std::to_string(i + 1) + " of " + std::to_string(symbols));
        }
        Symbol symbol;
        symbol.type = bytes[at];
        symbol.number = bytes[at + 1];
        const std::size_t length = static_cast<std::size_t>(le16(bytes, at + 2));
        at += 4;
        // The length counts the terminating NUL, so 0 leaves no room for it and is rejected. A
        // length of 5 over "main\0" gives the name "main". Symbols are not padded.
        if (length == 0 || bytes.size() - at < length || bytes[at + length - 1] != 0) {
            return fail("program image symbol " + std::to_string(i + 1) + " of " + std::to_string(symbols) +
                        " is cut off or not terminated");
        }
        symbol.name.assign(reinterpret_cast<const char *>(bytes.data() + at), length - 1);
        at += length;
        image.symbols.push_back(std::move(symbol));
    }
    // Trailing bytes fail the parse, just as missing ones do.
    if (at != bytes.size()) {
        return fail("program image has " + std::to_string(bytes.size() - at) + " bytes past its end");
    }
    if (error) {
        error->clear();
    }
    return image;
}

} // namespace rig
