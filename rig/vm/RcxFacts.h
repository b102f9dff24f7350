#pragma once
// The RCX 2.0 and its standard firmware in figures: what the rig's firmware model is held to,
// each figure with where it comes from and how sure it is ("sure:"), in the order of the
// hardware notes (docs/rcx-hardware.md) so the two can be read side by side. Where no
// source says, the figure is a plausible worst case and the note says "assumed".
// The sensors' and motors' mechanics (rotation, light, speed) live with the rig's Mechanics.

#include <algorithm>
#include <cstddef>

namespace rig::facts {

// --- Firmware pace ---------------------------------------------------------------------
// One bytecode instruction, all tasks together, the firmware's own work included: just over
// 300 a second. Sure: medium (one published measurement).
constexpr double InstructionMs = 3.2;
// A replacement firmware runs the same bytecode 10 to 100 times faster; real rigs with the
// standard firmware plausibly span 2 to 6 ms (one measurement of one program mix), and the
// rig accepts a little beyond (setInstructionMs clamps to this range).
constexpr double FastestInstructionMs = 0.01;
constexpr double SlowestInstructionMs = 8.0;
// What answering one request (a poll, a variable write, an upload) takes from the running
// program's time. Unsourced: no published figure; 0 by default, an option of the rig.
constexpr double RequestCostMs = 0.0;
// The inputs are sampled every 3 ms; a program's read returns the last sample. Sure: high.
constexpr double SamplePeriodMs = 3.0;

// --- Program resources -----------------------------------------------------------------
// Sure: high (the programmer's guide).
constexpr int Slots = 5;
constexpr int TasksPerSlot = 10;
constexpr int SubroutinesPerSlot = 8;
constexpr int GlobalVariables = 32;
constexpr int LocalFirst = 32; // a task's locals are var[32..47]
constexpr int Locals = 16;
constexpr int Timers = 4;      // 100 ms ticks; FastTimer reads them in 10 ms
constexpr double TimerTickMs = 100.0;
constexpr double FastTimerTickMs = 10.0;
constexpr int Counters = 3;    // RCX 2.0 counters 0..2. Sure: high.
constexpr int Events = 16;     // RCX 2.0 events 0..15. Sure: high.
// The first RCX's loop counters (0x82/0x37/0x92) nest this deep in a task. Sure: medium;
// what a fifth nested counter does is unsourced: assumed it pushes the oldest out, so a
// `break` that leaves a counter behind (nqc does not pop it) never stops a program.
constexpr int LoopCounterDepth = 4;
// Serial output buffer (SetSerialData, SendSerial). Sure: medium.
constexpr int SerialBytes = 16;

// --- Memory ----------------------------------------------------------------------------
// Programs of all five slots and the record store share about 6 KB. Sure: medium.
constexpr std::size_t MemoryBytes = 6144;
// A store entry: a type byte and a 16-bit value; the size entry counts too. Sure: medium.
constexpr std::size_t StoreEntryBytes = 3;
// A CreateDatalog that does not fit: refused, and the old store is gone. Unsourced (assumed,
// the worst case a program must survive). A full store ignores AddToDatalog. Sure: high.

// --- Power -----------------------------------------------------------------------------
// Auto power-off: 15 minutes by default; SetSleepTime(minutes), 0 = never. Sure: medium.
// It counts while a program runs, and infrared messages do not reset it: unsourced,
// assumed (the worst case).
constexpr int SleepMinutes = 15;
// Six cells: about 9 V new. Sure: medium.
constexpr int FreshBatteryMv = 9000;
// Around 6.7 V the firmware turns motors and active sensors off, and the RCX off a minute
// later; around 6.3 V at once. Sure: medium.
constexpr int CutOffMv = 6700;
constexpr double CutOffToOffMs = 60000.0;
constexpr int OffAtOnceMv = 6300;
// How often the firmware looks at the battery. Unsourced: assumed once a second.
constexpr double BatteryCheckMs = 1000.0;

// --- Sensors as the firmware reads them -------------------------------------------------
// Light percent from raw, as a disassembly of the standard firmware computes it: raw below
// 391 reads 100, any other (1023 - raw) * 25 / 156 in integers (so 391..398 read 101, as
// the code does). Sure: high. (146 - raw / 7 is another firmware's curve.)
constexpr int LightFullBelowRaw = 391;
constexpr int LightPercentFrom = 1023;
constexpr int LightPercentTimes = 25;
constexpr int LightPercentDivisor = 156;
constexpr int lightPercent(int raw)
{
    return raw < LightFullBelowRaw ? 100 : (LightPercentFrom - raw) * LightPercentTimes / LightPercentDivisor;
}
// The darkest raw value that still reads `percent` (0..100) on that curve.
constexpr int darkestRawFor(int percent)
{
    const int p = std::clamp(percent, 0, 100);
    return LightPercentFrom - (p * LightPercentDivisor + LightPercentTimes - 1) / LightPercentTimes;
}
static_assert(lightPercent(darkestRawFor(54)) == 54 && lightPercent(darkestRawFor(54) + 1) == 53);
// Touch: pressed below raw 460, released above 562, between them it keeps its state.
// Sure: high.
constexpr int TouchPressedBelow = 460;
constexpr int TouchReleasedAbove = 562;
// Raw values the A/D gives.
constexpr int RawMax = 1023;

// --- Identity --------------------------------------------------------------------------
// Get versions answers the ROM's version and the firmware's (0.0 while only the ROM runs).
// The RCX 2.0 firmware is 3.28 (its file firm0328; the first RCX's 1.5 firmware is 3.09).
// Sure: medium. The ROM's 3.1: assumed (the protocol gives the reply's form, not the figures).
constexpr int RomMajor = 3;
constexpr int RomMinor = 1;
constexpr int FirmwareMajor = 3;
constexpr int FirmwareMinor = 28;
// FirmwareVersion() as a program reads it: the firmware's major * 100 + minor, i.e. the
// digits of its file name; assumed (no source gives the encoding).
constexpr int FirmwareVersion = FirmwareMajor * 100 + FirmwareMinor;

// --- Infrared --------------------------------------------------------------------------
// After its own reply the ROM does not hear a request for about 30 ms (the protocol's quiet
// gap): bytes that reach the RCX sooner are lost to it. Sure: medium (the protocol's notes).
constexpr double DeafAfterReplyMs = 30.0;

} // namespace rig::facts
