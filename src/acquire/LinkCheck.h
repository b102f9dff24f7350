#pragma once
// The link check: open the port, then check the tower cable, the tower and the RCX, naming
// each stage in the status line. Shared by Start (the scan run) and Test (the port test),
// which differ only in the texts of their last outcome. Past the four stages it tells what
// the RCX lacks: its firmware (Get versions gives 0.0), or a scanning program that has just
// started (variable 5 holds none of 0, 5555 and 9999 until the PC's first 0).

#include <QString>

class RcxLink;
class UiHost;

namespace linkcheck {

// What run() asks of the RCX beyond an answer to Alive.
enum class Needs {
    Firmware,           // a run that goes on: its program is mid-run, variable 5 anything
    FirmwareAndProgram, // Test, and a new scan: a scanning program waiting for its first 0
};

// Outcomes past the four stages.
constexpr int NoFirmware = 5;
constexpr int ProgramNotRunning = 6;

// 0: all stages passed; otherwise the stage that failed, 1..4, or NoFirmware or
// ProgramNotRunning. The link stays as the last stage left it: open after a pass (and after
// 5 or 6), for the caller to close. An RCX that gives no versions passes as before.
int run(RcxLink &link, UiHost &ui, Needs needs = Needs::Firmware);

enum class Purpose { Scan, Test };
// The message for an outcome of run(). Stages 1..3 read the same for both; the RCX stage
// and success (Test only) have their own.
QString outcomeText(int outcome, Purpose purpose);

} // namespace linkcheck
