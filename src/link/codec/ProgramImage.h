#pragma once
// A compiled RCX program as nqc writes it (`nqc -TRCX2 -O prog.rcx`): the header "RCXI",
// then chunks (tasks and subroutines, each its bytecode, padded to four bytes), then
// symbols. The reader checks every length against the file before it believes it.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace rcx {

struct ProgramChunk {
    enum class Kind { Task, Subroutine };
    Kind kind = Kind::Task;
    int number = 0;                 // task 0..9, subroutine 0..7
    std::vector<std::uint8_t> code; // the bytecode, as `nqc -L` lists it
};

struct ProgramImage {
    std::vector<ProgramChunk> chunks; // in the file's order
    std::size_t codeBytes() const;
};

struct ProgramRead {
    bool ok = false;
    ProgramImage image;
    std::string error;
};

// Larger than any program the RCX's memory holds; a file beyond it is not a program image.
constexpr std::size_t MaxProgramFileBytes = 64 * 1024;

ProgramRead readProgramImage(std::span<const std::uint8_t> file);

} // namespace rcx
