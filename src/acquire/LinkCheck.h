#pragma once
// The link check: open the port, then check the tower cable, the tower and the RCX, naming
// each stage in the status line. Shared by Start (the scan run) and Test (the port test),
// which differ only in the texts of their last outcome. Past the four stages it asks the RCX
// what it has: Get versions (firmware 0.0 is a fact: no firmware), then variable 5, whose
// value only suggests whether a scanning program runs. A question that gets no answer fails
// the check: an RCX that answers Alive and nothing else cannot be paced.

#include <QString>
#include <cstdint>
#include <optional>

class RcxLink;
class UiHost;

namespace linkcheck {

// What check() asks of the RCX beyond an answer to Alive.
enum class Needs {
    Firmware,           // a run that goes on: its program is mid-run, variable 5 is read by the run
    FirmwareAndProgram, // Test, and a new scan: variable 5 is read and judged
};

// Outcomes past the four stages.
constexpr int NoFirmware = 5;        // Get versions gave firmware 0.0: only the ROM runs
constexpr int ProgramNotRunning = 6; // variable 5 holds 0, 5555 or 9999: a guess, not a fact
constexpr int NoVersions = 7;        // the RCX answered Alive, but not Get versions
constexpr int SignalUnread = 8;      // it has firmware, but did not answer the read of variable 5
constexpr int RigFault = 9;          // variable 5 holds a fault code of the rig (link/codec/RigFaults.h)
constexpr int OldFirmware = 10;      // firmware older than the scanning program needs (firmware below)

// The oldest firmware the scanning program is built for, major * 100 + minor: the RCX 2.0's
// 3.28. The first RCX's firmware (3.09) is older.
constexpr int FirstFirmwareForProgram = 328;

struct Result {
    // 0: all passed; otherwise the stage that failed, 1..4, or one of the outcomes above.
    int outcome = 0;
    // Variable 5 as read (FirmwareAndProgram, when the RCX gave versions and answered).
    std::optional<std::int16_t> signal;
    int firmware = -1; // as Get versions gave it, major * 100 + minor; -1: not asked or not answered
    bool passed() const { return outcome == 0; }
};

// The link stays as the last stage left it: open after the four stages passed, for the caller
// to close. A link or a peer that knows no versions (Get versions gives nothing) passes the
// four stages' way, without the further questions.
Result check(RcxLink &link, UiHost &ui, Needs needs = Needs::Firmware);

enum class Purpose { Scan, Test };
// The message for an outcome. Stages 1..3 read the same for both; the RCX stage and success
// (Test only) have their own. `signal` is variable 5 as read, for the outcome that guesses
// from it.
// `firmware`: as Get versions gave it, for the outcome about an old firmware.
QString outcomeText(int outcome, Purpose purpose, std::optional<std::int16_t> signal = std::nullopt,
                    int firmware = -1);
inline QString outcomeText(const Result &result, Purpose purpose)
{
    return outcomeText(result.outcome, purpose, result.signal, result.firmware);
}

// Start's question when variable 5 suggests that no scanning program runs: a program of the
// user's own may hold that value while it waits for the first 0, and scans all the same.
QString scanAnywayQuestion(std::int16_t signal);

} // namespace linkcheck
