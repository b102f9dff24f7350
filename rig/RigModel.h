#pragma once
// The real rig's figures: the RCX's sensors and motors, its batteries, our carriage and page
// feed, and the rig's clock. Each is a named constant with where it comes from and how sure
// it is (high: documented; medium: one published measurement or hobbyists' figures;
// unsourced: a plausible worst case, and then an option of trellum-rig). The firmware's own
// figures (instruction pace, sensor sampling, memory, sleep timer, battery cut-off) live with
// the firmware in vm/RcxFacts.h; docs/rcx-hardware.md lists them all with the range real rigs
// span. Defaults of the options are these figures.

#include "vm/RcxFacts.h"

namespace rig::model {

// ---- Rotation sensor ----
// high: 16 counts a turn of the axle it sits on.
constexpr int CountsPerTurn = 16;
// high: counts reliably up to about 333 counts a second; faster, it misses counts.
constexpr double RotationLimitCountsPerMs = 0.333;
// medium: at slow speed, and at rest near a transition, the value can jump 1 or 2 counts and
// may stay off: about 1 read in 3000 at a transition.
constexpr int RotationJumpOneIn = 3000;
// unsourced: "slow" is below about half the motor's full speed; "near a transition" is
// within this share of a count of the next one.
constexpr double RotationJumpBelowCountsPerMs = 0.045;
constexpr double RotationJumpNearCount = 0.1;
// unsourced: one jump in this many stays (the sensor's count is off from then on); the
// others last until the next count.
constexpr int RotationJumpStaysOneIn = 2;

// ---- Motors ----
// high: power levels 0..7 drive the motor with a pulse width of (n + 1) / 8 of 8 ms.
constexpr int PowerLevels = 8;
// medium: about 300 rpm unloaded at full power on the motor's own axle: with the rotation
// sensor there, about 80 counts a second (fresh batteries).
constexpr double FullSpeedCountsPerMs = 0.08;
// unsourced: the share of the pulse width the carriage's friction eats before the motor
// turns (speed against power under light load); option --load.
constexpr double CarriageLoad = 0.05;
// high (behaviour), unsourced (distance): Off brakes, the motor runs on at half its speed
// for this long: a count at full speed.
constexpr double BrakeMs = 25.0;
// high (behaviour), unsourced (distance): Float coasts, at half its speed for this long.
constexpr double CoastMs = 150.0;
// unsourced: "a few counts" of play between the motor's axle (the sensor) and the carriage;
// option --backlash.
constexpr int BacklashCounts = 2;
// A motor's speed follows the batteries' voltage (a DC motor's speed is about proportional to
// it): at this voltage it runs at the speeds above.
constexpr double NominalVolts = 9.0;

// ---- Our carriage and page feed (ours: how the rig is built) ----
// The touch sensor closes while the carriage is behind home (carriage counts below 0).
constexpr double HomeAtTicks = 0.0;
// The end stop behind home, where the carriage and its motor stall.
constexpr double HomeStopTicks = -3.0;
// Where the carriage stands when the rig starts: a little out from home.
constexpr double StartTicks = 4.0;
// The far end stop lies this many steps beyond the widest row's last reading.
constexpr int FarStopSteps = 4;
// The page feed's gearing: a row in this long at full power (the program's PAGE_TIME); a
// detent holds the page at whole rows once the motor lets go.
constexpr double PageRowMs = 300.0;

// ---- Batteries ----
// medium: six fresh alkaline cells, about 9 V.
constexpr double FreshVolts = 9.0;
// medium: six rechargeable NiMH cells (option --cells nimh): 8+ V fresh off the charger,
// about 7.2 V for most of their charge, then a steep fall. The curve's shape (points of
// charge used, volts) is unsourced beyond those figures; option --battery starts on it where
// it reads that voltage.
struct DischargePoint {
    double used; // share of the charge
    double volts;
};
constexpr DischargePoint NimhCurve[] = {
    {0.0, 8.4}, {0.05, 7.6}, {0.15, 7.3}, {0.8, 7.1}, {0.92, 6.8}, {1.0, 6.0},
};
constexpr double NimhFreshVolts = NimhCurve[0].volts;
// unsourced: the motor time a charged NiMH pack gives, in hours of one motor at full pulse
// width (AA cells of about 2 Ah under a light load); --sag does not apply to it.
constexpr double NimhMotorHours = 3.0;
// unsourced: what an hour of one motor at full pulse width takes out of the batteries (a
// 1.5-hour page: about 1 V); option --sag.
constexpr double SagVoltsPerMotorHour = 1.0;
// unsourced: how far the voltage dips while a motor runs at full pulse width.
constexpr double RunningDropVolts = 0.3;
// (The firmware's cut-off is the firmware's: vm/RcxFacts.h.)

// ---- Light sensor (raw 0..facts::RawMax, lower is brighter) ----
// medium: under its own lamp, black paper reads about 33 %, white paper about 50 % on the
// firmware's curve (facts::lightPercent).
constexpr int BlackPaperRaw = 817;
constexpr int WhitePaperRaw = 711;
static_assert(facts::lightPercent(BlackPaperRaw) == 33 && facts::lightPercent(WhitePaperRaw) == 50);
// The record scale (what the program records): black paper 36, white paper 98.
constexpr int BlackLevel = 36;
constexpr int WhiteLevel = 98;
// The bed behind the reference strips, darker than black paper.
constexpr int BedLevel = 20;
// unsourced: shiny tape, a few percent above white paper; option --tape (percent).
constexpr int TapePercent = 54;
// unsourced: the lamp dims as the batteries sag: every raw value moves toward 1023 by this
// share per volt below fresh; option --lamp-sag.
constexpr double LampSagPerVolt = 0.04;
// medium: readings are noisy by a few raw units; option --sensor-noise (on in trellum-rig,
// off in the library's Options so that exact comparisons stay exact).
constexpr int SensorNoiseRaw = 3;
// unsourced: how slowly the sensor follows a change of light (an op-amp stage with a
// capacitor; no published response time): the time constant of its lag, in ms; option
// --sensor-lag. 0 by default: the shipped program does not yet allow for a lag.
constexpr double SensorLagMs = 0.0;
// unsourced: room light on the sensor, in raw units every reading is brighter by; option
// --room-light. 0: a rig under a hood.
constexpr int RoomLightRaw = 0;
// What the home switch gives the touch sensor, closed and open: well inside the firmware's
// thresholds.
constexpr int TouchPressedRaw = 20;
constexpr int TouchOpenRaw = facts::RawMax;
static_assert(TouchPressedRaw < facts::TouchPressedBelow && TouchOpenRaw > facts::TouchReleasedAbove);

// ---- The rig's clock ----
// A fast wire fast-forwards the RCX's whole clock (instructions, sensors, motors, timers)
// by this much against the wall clock unless told otherwise: a page of the default scene in
// a few seconds. --wire real runs it at 1.
constexpr double FastForward = 2000.0;
// What a reading takes at the real model with the shipped program (measured with
// bench_program): --reading-ms R runs the clock at ReadingMs / R.
constexpr double ReadingMs = 440.0;

} // namespace rig::model
