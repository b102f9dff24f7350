/*
 * Reads a compiled RCX program file into its list of task and subroutine chunks, rejecting it at
 * the first header, bound or length that does not hold. readProgramImage checks the RCXI signature
 * and the chunk count in the fixed header. It then steps through the chunks in order, copying each
 * one's code and skipping its padding; whatever follows the last chunk is not read. codeBytes sums
 * the code of the chunks read.
 */
#include "link/codec/ProgramImage.h"

namespace rcx {

namespace {

constexpr std::size_t HeaderBytes = 12;
constexpr std::size_t ChunkHeaderBytes = 4;
constexpr int MaxTasks = 10;
constexpr int MaxSubroutines = 8;

// Little-endian: bytes 0x34 then 0x12 give 0x1234. Every caller has already made sure both bytes
// lie inside the span.
std::uint16_t u16(std::span<const std::uint8_t> f, std::size_t at)
{
    return std::uint16_t(f[at] | (f[at + 1] << 8));
}

} // namespace

std::size_t ProgramImage::codeBytes() const
{
    std::size_t n = 0;
    for (const ProgramChunk &c : chunks)
        n += c.code.size();
    return n;
}

ProgramRead readProgramImage(std::span<const std::uint8_t> file)
{
    ProgramRead result;
    auto fail = [&result](std::string error) {
        result.error = std::move(error);
        return result;
    };
    if (file.size() > MaxProgramFileBytes)
        return fail("the file is larger than any RCX program (" + std::to_string(file.size()) + " bytes)");
    if (file.size() < HeaderBytes || file[0] != 'R' || file[1] != 'C' || file[2] != 'X' || file[3] != 'I')
        return fail("not a compiled RCX program (it does not begin with RCXI)");
    const std::size_t chunkCount = u16(file, 6);
    if (chunkCount == 0)
        return fail("the program holds no tasks");
    std::size_t at = HeaderBytes;
    // Marks which task and subroutine numbers were already read, indexed by type, then number.
    bool seen[2][MaxTasks] = {};
    for (std::size_t i = 0; i < chunkCount; ++i) {
        if (at + ChunkHeaderBytes > file.size())
            return fail("the file ends inside chunk " + std::to_string(i + 1) + " of " + std::to_string(chunkCount));
        const int type = file[at];
        const int number = file[at + 1];
        const std::size_t length = u16(file, at + 2);
        at += ChunkHeaderBytes;
        // at never exceeds file.size() here, so the subtraction cannot wrap. A chunk whose padding
        // runs past the end is caught by the next chunk's header check.
        if (length > file.size() - at)
            return fail("chunk " + std::to_string(i + 1) + " says " + std::to_string(length) +
                        " bytes but the file ends before");
        ProgramChunk chunk;
        if (type == 0 && number < MaxTasks) {
            chunk.kind = ProgramChunk::Kind::Task;
        } else if (type == 1 && number < MaxSubroutines) {
            chunk.kind = ProgramChunk::Kind::Subroutine;
        } else if (type == 0 || type == 1) {
            return fail(std::string(type == 0 ? "task " : "subroutine ") + std::to_string(number) +
                        " is beyond what the RCX holds");
        } else {
            return fail("chunk " + std::to_string(i + 1) + " is of a kind Trellum does not put on the RCX (type " +
                        std::to_string(type) + ")");
        }
        // Reached only with type 0 or 1 and a number within its limit, so the index stays inside
        // the array. A repeated chunk fails as given twice even if it is also empty.
        if (seen[type][number])
            return fail(std::string(type == 0 ? "task " : "subroutine ") + std::to_string(number) + " is given twice");
        seen[type][number] = true;
        if (length == 0)
            return fail("chunk " + std::to_string(i + 1) + " is empty");
        chunk.number = number;
        chunk.code.assign(file.begin() + std::ptrdiff_t(at), file.begin() + std::ptrdiff_t(at + length));
        result.image.chunks.push_back(std::move(chunk));
        // Code is padded to a multiple of four bytes: a length of 5 moves on by 8, and a length of
        // 8 moves on by 8.
        at += (length + 3) & ~std::size_t(3);
    }
    // Subroutines alone are not a program; task 0 must be among the chunks.
    if (!seen[0][0])
        return fail("the program has no main task (task 0)");
    result.ok = true;
    return result;
}

} // namespace rcx
