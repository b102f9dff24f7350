#pragma once
// Our scanning program (rcx/scan.nqc) as the rig's RCX runs it. The program's first
// instructions copy its parameters into variables (`setv var[n], constant`) and its store
// is created by subroutine 0's first instruction (`logz size`): the rig sets its own
// values there, as a builder edits the constants at the top of the source for a rig.

#include "vm/Firmware.h"
#include "vm/ProgramImage.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rig {

// The program's variables (their declaration order in rcx/scan.nqc).
namespace scanvar {
constexpr int Record = 0;
constexpr int Readings = 1;
constexpr int Rows = 2;
constexpr int RowsPerBatch = 3;
constexpr int IgnoreStop = 4;
constexpr int Signal = 5;
constexpr int FirstAt = 6;
constexpr int Step = 7;
constexpr int StoreSize = 8;
constexpr int RowsDone = 9;
constexpr int Batches = 10;
constexpr int TapeAt = 11;
constexpr int BlackAt = 12;
constexpr int WhiteAt = 13;
constexpr int Count = 17; // readings taken in the row under way; -1 between rows
constexpr int Target = 19; // the place of the reading under way, in the rotation sensor's counts
constexpr int Direction = 20; // 1: the counts go up the way the row is read; -1: down
// Holds the fault's code while the program waits after one (it also goes to Signal).
constexpr int Fault = 22;
constexpr int Play = 29; // counts of play the program measured between its motor and carriage
// 1: the row under way is read back; 0: forward, the next back; -1: every row forward.
constexpr int Back = 30;
} // namespace scanvar

struct ScanParameters {
    int readings = 0;      // readings in a row at most
    int rows = 0;
    int rowsPerBatch = 0;
    bool ignoreStop = false;
    int firstAtTicks = 0;  // from home (where the touch opens), in rotation counts
    int stepTicks = 0;
    int storeSize = 0;     // data entries
    int tapeAtTicks = 0;   // the middles of the reference strips: tape, black and white paper
    int blackAtTicks = 0;
    int whiteAtTicks = 0;
    bool oneWay = false;   // every row read away from home: `back` starts at -1, not 0
    bool operator==(const ScanParameters &) const = default;
};

// The parameters an image carries; nothing, with the reason, if it lacks the prologue or
// the store's creation where the rig sets them.
std::optional<ScanParameters> scanParameters(const ProgramImage &image, std::string *error);
// The image with these parameters; nothing, with the reason, as above.
std::optional<ProgramImage> withParameters(const ProgramImage &image, const ScanParameters &parameters,
                                           std::string *error);
// Downloads the image's tasks and subroutines into the firmware's selected slot. False,
// with the reason, if it does not fit.
bool loadProgram(Firmware &firmware, const ProgramImage &image, std::string *error);

// The largest store (data entries) that fits beside a program taking `freeBytes`.
int storeThatFits(std::size_t freeBytes);

} // namespace rig
