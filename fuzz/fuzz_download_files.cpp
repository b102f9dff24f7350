// libFuzzer target for rcx::readSRecords and rcx::readProgramImage. The first byte chooses
// the reader; the rest is the file, in a buffer of its exact size.

#include "link/codec/FirmwareFile.h"
#include "link/codec/ProgramImage.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

[[noreturn]] void failure(const char *what)
{
    std::fprintf(stderr, "fuzz_download_files: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::size_t n = size - 1;
    std::unique_ptr<std::uint8_t[]> file(new std::uint8_t[n == 0 ? 1 : n]);
    if (n > 0)
        std::memcpy(file.get(), data + 1, n);
    if (data[0] & 1) {
        const rcx::FirmwareRead read = rcx::readSRecords(std::string_view(reinterpret_cast<const char *>(file.get()), n));
        if (read.ok && (read.image.data.empty() || read.image.start < rcx::FirmwareLowest ||
                        read.image.start + read.image.data.size() > rcx::FirmwareEnd))
            failure("firmware outside its memory accepted");
        if (!read.ok && read.error.empty())
            failure("refused without a reason");
        // A file cut off before its end record is damaged, whatever it held before the cut.
        if (read.ok) {
            const std::string_view text(reinterpret_cast<const char *>(file.get()), n);
            bool ends = false;
            for (const char *end : {"S7", "S8", "S9", "s7", "s8", "s9"})
                ends = ends || text.find(end) != std::string_view::npos;
            if (!ends)
                failure("firmware without its end record accepted");
        }
    } else {
        const rcx::ProgramRead read = rcx::readProgramImage(std::span<const std::uint8_t>(file.get(), n));
        if (read.ok && read.image.codeBytes() > n)
            failure("more code than the file holds");
        if (!read.ok && read.error.empty())
            failure("refused without a reason");
    }
    return 0;
}
