#pragma once
// A program image as `nqc -O out.rcx` writes it: the "RCXI" header, then chunks (tasks,
// subroutines, sounds) with their bytecode, then the symbol names. Reading never trusts the
// file: a malformed image ends in a message, never a crash.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rig {

struct ProgramImage {
    enum class ChunkType : std::uint8_t { Task = 0, Subroutine = 1, Sound = 2 };
    struct Chunk {
        ChunkType type = ChunkType::Task;
        int number = 0;
        std::vector<std::uint8_t> code;
    };
    struct Symbol {
        int type = 0; // 0 task, 1 subroutine, 2 variable
        int number = 0;
        std::string name;
    };
    int version = 0;
    int target = 0; // nqc's target: 0 RCX, 2 Scout, 3 RCX 2.0, ...
    std::vector<Chunk> chunks;
    std::vector<Symbol> symbols;

    // Empty `error` on success; otherwise what is wrong, and the image is empty.
    static ProgramImage parse(const std::vector<std::uint8_t> &bytes, std::string *error);
};

} // namespace rig
