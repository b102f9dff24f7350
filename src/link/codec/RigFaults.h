#pragma once
// The faults the scanning program reports through variable 5 when it cannot get past the rig:
// it stops its motors, keeps its store, puts the fault's code in variable 5 and waits for
// Trellum. One table for the run, Test and the program's own list (rcx/scan.nqc, whose
// #defines a test holds against this table). Plain C++, like Signalling.h. Beside it, the one
// other variable of that program's that Trellum reads.
//
// The whole range is reserved for faults; a value outside it is none, and keeps a wait going
// as the protocol has it.

#include <cstdint>
#include <string>

namespace rigfaults {

inline constexpr std::int16_t FirstCode = 7701;
inline constexpr std::int16_t LastCode = 7719;

// One code per cause.
inline constexpr std::int16_t CarriageDidNotMove = 7701;
inline constexpr std::int16_t HomeNotReached = 7702;
inline constexpr std::int16_t NoTape = 7703;
inline constexpr std::int16_t BatteriesLow = 7704;
inline constexpr std::int16_t NoStore = 7705;
inline constexpr std::int16_t StripsWrong = 7706;
inline constexpr std::int16_t ReadingOffPlace = 7707;
inline constexpr std::int16_t PlacesWrong = 7708;

// The page's row count in the shipped scanning program (its `rows`, set from ROWS as it
// starts). Not part of the pacing: read once a run, for the time left only, and believed only
// when plausible, as another program may keep anything there.
inline constexpr std::int16_t RowsVariable = 2;
// The shipped program's sign of life: 1 more at least every 2 seconds of the RCX's clock while
// the program runs (its waits for Trellum included), 0 again after AliveWrap; unchanged once
// the program ended or was stopped.
inline constexpr std::int16_t AliveVariable = 14;
inline constexpr std::int16_t AliveWrap = 30000;
inline constexpr double AliveEveryMs = 2000.0;
// Any positive 16-bit value could be a page; 0 or below is some other program's.
constexpr bool plausibleRows(std::int16_t value)
{
    return value >= 1;
}

struct Fault {
    std::int16_t code;
    const char *define; // its name in rcx/scan.nqc
    const char *cause;  // short, for a status line
    const char *message; // what failed and what to check, in the rig's words
};

inline constexpr Fault Faults[] = {
    {CarriageDidNotMove, "FAULT_NO_MOVE", "the carriage did not move",
     "The carriage did not move. Check motor A, its cable, and the rotation sensor on input 3."},
    {HomeNotReached, "FAULT_NO_HOME", "home not reached",
     "The carriage did not reach home. Check the touch sensor on input 2, its cable, and that nothing blocks "
     "the carriage."},
    {NoTape, "FAULT_NO_TAPE", "no tape at the end of the travel",
     "The carriage found no tape at the end of its travel. Check the strip of tape beyond the page's edge and "
     "the light sensor on input 1."},
    {BatteriesLow, "FAULT_BATTERY", "batteries low",
     "The RCX's batteries are low. Put in fresh batteries; the scan can go on where it stopped."},
    {NoStore, "FAULT_NO_STORE", "no room for the record store",
     "The RCX has no room for the record store. Remove other programs from the RCX, or make the store smaller "
     "in the scanning program."},
    {ReadingOffPlace, "FAULT_PLACE", "a reading off its place",
     "The readings could not be taken at their places, even with the carriage at its slowest. Check that the carriage runs freely, "
     "motor A and the rotation sensor on input 3, and that STEP in the scanning program fits the rig's gears."},
    {PlacesWrong, "FAULT_PLACES", "the program's places do not fit",
     "The places in the scanning program do not fit together. Set STEP from 2 to 64 counts, and TAPE_AT, "
     "BLACK_AT, WHITE_AT and FIRST_AT each at least a step beyond the one before, then download the program "
     "again."},
    {StripsWrong, "FAULT_STRIPS", "the strips at home read wrong",
     "The strips at home do not read black paper darker than white paper. Check first that the black and the "
     "white strip lie in their places, black nearer home, then the light sensor on input 1."},
};

constexpr bool isFault(std::int16_t value)
{
    return value >= FirstCode && value <= LastCode;
}

// The table's row for a code, or null (outside the range, or reserved and not used yet).
constexpr const Fault *find(std::int16_t code)
{
    for (const Fault &f : Faults)
        if (f.code == code)
            return &f;
    return nullptr;
}

// The message for a code in the range; a reserved code that this table does not know yet is
// reported as a fault all the same.
inline std::string faultMessage(std::int16_t code)
{
    if (const Fault *f = find(code))
        return f->message;
    return "The scanning program on the RCX reports fault " + std::to_string(code) +
           ", which this Trellum does not know. Check the rig, and the list of faults in the scanning program.";
}

} // namespace rigfaults
