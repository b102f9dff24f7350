/*
 * Finds where the scanning program keeps its parameters, then reads them, writes them into a copy
 * of the image, or downloads the image into the RCX. findPlaces walks task 0's run of
 * set-variable-from-constant instructions after a six-byte preamble and notes the operand offset
 * of each variable. It also checks that subroutine 0 opens with a create-datalog instruction.
 * scanParameters decodes those operands as signed little-endian 16-bit values, and withParameters
 * overwrites them in a copy. Both call findPlaces first, so neither touches an image that lacks
 * the expected prologue.
 */
#include "ScanProgram.h"

#include <algorithm>
#include <array>

namespace rig {

namespace {

// A set-variable instruction is five bytes: the opcode, the variable, the source, then a 16-bit
// operand that starts at offset 3.
constexpr std::uint8_t OpSetVariable = 0x14;
constexpr std::uint8_t OpCreateDatalog = 0x52;
constexpr std::uint8_t SourceConstant = 2;
constexpr std::size_t SetVariableLength = 5;
// nqc opens every task by setting the outputs' power (4 bytes) and direction (2 bytes).
constexpr std::size_t TaskPreamble = 6;
constexpr int StoreSubroutine = 0;
constexpr int BytesPerEntry = 3;

// Pairs a program variable with the ScanParameters field it carries. Slots' order fixes the index
// of each operand in Places.
struct Slot {
    int variable;
    int ScanParameters::*field;
};
constexpr std::array<Slot, 9> Slots{{
    {scanvar::Readings, &ScanParameters::readings},
    {scanvar::Rows, &ScanParameters::rows},
    {scanvar::RowsPerBatch, &ScanParameters::rowsPerBatch},
    {scanvar::FirstAt, &ScanParameters::firstAtTicks},
    {scanvar::Step, &ScanParameters::stepTicks},
    {scanvar::StoreSize, &ScanParameters::storeSize},
    {scanvar::TapeAt, &ScanParameters::tapeAtTicks},
    {scanvar::BlackAt, &ScanParameters::blackAtTicks},
    {scanvar::WhiteAt, &ScanParameters::whiteAtTicks},
}};

// Low byte first, sign taken from bit 15: bytes 2C 01 give 300, and FF FF give -1.
std::int16_t le16(const std::vector<std::uint8_t> &code, std::size_t at)
{
    return static_cast<std::int16_t>(code[at] | (code[at + 1] << 8));
}

// The value is cut to 16 bits, so -1 is written as FF FF, and anything outside the int16 range
// wraps.
void putLe16(std::vector<std::uint8_t> &code, std::size_t at, int value)
{
    const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(value));
    code[at] = static_cast<std::uint8_t>(v & 0xFF);
    code[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Works on a const or a mutable image and returns a matching pointer. Only the first chunk of that
// type and number counts; nullptr if there is none.
template <typename Image>
auto findChunk(Image &image, ProgramImage::ChunkType type, int number) -> decltype(&image.chunks[0])
{
    for (auto &chunk : image.chunks) {
        if (chunk.type == type && chunk.number == number) {
            return &chunk;
        }
    }
    return nullptr;
}

// Where the prologue sets each variable from a constant: the offset of its operand.
struct Places {
    std::array<std::size_t, Slots.size()> operand{};
    std::size_t ignoreStop = 0;
    std::size_t back = 0;
    std::size_t store = 0; // the create-datalog size in subroutine 0
};

// The scan stops at the first instruction that is not a set-from-constant. For example, the first
// operand sits at 9 (6 + 3) and the second at 14.
std::optional<Places> findPlaces(const ProgramImage &image, std::string *error)
{
    auto fail = [error](const std::string &why) -> std::optional<Places> {
        if (error) {
            *error = "not our scanning program: " + why;
        }
        return std::nullopt;
    };
    const ProgramImage::Chunk *main = findChunk(image, ProgramImage::ChunkType::Task, 0);
    const ProgramImage::Chunk *store = findChunk(image, ProgramImage::ChunkType::Subroutine, StoreSubroutine);
    if (!main || !store) {
        return fail("no task 0 or no subroutine 0");
    }
    Places places;
    std::array<bool, 32> seen{};
    std::vector<std::size_t> at(32, 0);
    for (std::size_t pc = TaskPreamble; pc + SetVariableLength <= main->code.size()
         && main->code[pc] == OpSetVariable && main->code[pc + 2] == SourceConstant;
         pc += SetVariableLength) {
        const int variable = main->code[pc + 1];
        // If a variable is set twice, the first setting wins; variables 32 and above are passed
        // over.
        if (variable < 32 && !seen[static_cast<std::size_t>(variable)]) {
            seen[static_cast<std::size_t>(variable)] = true;
            at[static_cast<std::size_t>(variable)] = pc + 3;
        }
    }
    for (std::size_t i = 0; i < Slots.size(); ++i) {
        if (!seen[static_cast<std::size_t>(Slots[i].variable)]) {
            return fail("its first instructions do not set variable " + std::to_string(Slots[i].variable));
        }
        places.operand[i] = at[static_cast<std::size_t>(Slots[i].variable)];
    }
    // Signal must be set in the prologue but nothing writes it, so its place is not kept.
    // IgnoreStop and Back are booleans stored as numbers, so they sit outside Slots.
    if (!seen[scanvar::IgnoreStop] || !seen[scanvar::Signal] || !seen[scanvar::Back]) {
        return fail("its first instructions do not set variables 4, 5 and 30");
    }
    places.ignoreStop = at[scanvar::IgnoreStop];
    places.back = at[scanvar::Back];
    if (store->code.size() < 3 || store->code[0] != OpCreateDatalog) {
        return fail("subroutine 0 does not create the record store");
    }
    // The store's size is the create-datalog operand, just after the opcode at offset 0.
    places.store = 1;
    return places;
}

} // namespace

std::optional<ScanParameters> scanParameters(const ProgramImage &image, std::string *error)
{
    const auto places = findPlaces(image, error);
    if (!places) {
        return std::nullopt;
    }
    // findPlaces has already proved that both chunks exist, so these dereferences have a target.
    const auto &main = *findChunk(image, ProgramImage::ChunkType::Task, 0);
    const auto &store = *findChunk(image, ProgramImage::ChunkType::Subroutine, StoreSubroutine);
    ScanParameters p;
    for (std::size_t i = 0; i < Slots.size(); ++i) {
        p.*(Slots[i].field) = le16(main.code, places->operand[i]);
    }
    p.ignoreStop = le16(main.code, places->ignoreStop) != 0;
    p.oneWay = le16(main.code, places->back) < 0;
    // The store subroutine's size and variable 8 must agree; otherwise the image is refused.
    if (le16(store.code, places->store) != p.storeSize) {
        if (error) {
            *error = "not our scanning program: its store's size differs from its variable's";
        }
        return std::nullopt;
    }
    return p;
}

std::optional<ProgramImage> withParameters(const ProgramImage &image, const ScanParameters &parameters,
                                           std::string *error)
{
    const auto places = findPlaces(image, error);
    if (!places) {
        return std::nullopt;
    }
    // The caller's image is left unchanged; only the copy is edited.
    ProgramImage out = image;
    ProgramImage::Chunk *main = findChunk(out, ProgramImage::ChunkType::Task, 0);
    ProgramImage::Chunk *store = findChunk(out, ProgramImage::ChunkType::Subroutine, StoreSubroutine);
    for (std::size_t i = 0; i < Slots.size(); ++i) {
        putLe16(main->code, places->operand[i], parameters.*(Slots[i].field));
    }
    putLe16(main->code, places->ignoreStop, parameters.ignoreStop ? 1 : 0);
    putLe16(main->code, places->back, parameters.oneWay ? -1 : 0);
    putLe16(store->code, places->store, parameters.storeSize);
    return out;
}

// Clears every task and subroutine in the selected slot first, then sets each chunk in order.
// Other chunk types are skipped, and the first rejected chunk ends the download.
bool loadProgram(Firmware &firmware, const ProgramImage &image, std::string *error)
{
    const int slot = firmware.selectedSlot();
    firmware.deleteTasks(slot);
    firmware.deleteSubroutines(slot);
    for (const ProgramImage::Chunk &chunk : image.chunks) {
        bool ok = true;
        if (chunk.type == ProgramImage::ChunkType::Task) {
            ok = firmware.setTask(slot, chunk.number, chunk.code);
        } else if (chunk.type == ProgramImage::ChunkType::Subroutine) {
            ok = firmware.setSubroutine(slot, chunk.number, chunk.code);
        }
        if (!ok) {
            if (error) {
                *error = "the scanning program does not fit in the RCX's memory";
            }
            return false;
        }
    }
    return true;
}

// For example, 100 free bytes give 100 / 3 - 1 = 32 entries; fewer than 6 bytes give 0.
int storeThatFits(std::size_t freeBytes)
{
    // The size entry takes its place beside the data entries.
    return std::max(0, static_cast<int>(freeBytes / BytesPerEntry) - 1);
}

} // namespace rig
