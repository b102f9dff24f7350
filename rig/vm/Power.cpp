// The RCX's power as its firmware keeps it: on and off, the sleep timer, the battery's
// cut-off. The hardware hears each change (Hardware::setPowered).

#include "FirmwareState.h"

#include <algorithm>
#include <cmath>

namespace rig {

// Zero sleep minutes, or no power, gives Never, so SetSleepTime(0) disables auto power-off.
// Otherwise the deadline counts from sleepFrom: 15 minutes from sleepFrom 1000 gives 1000 + 900000
// = 901000 ms.
double FirmwareState::sleepDeadline() const
{
    return powered && sleepMinutes > 0 ? sleepFrom + sleepMinutes * 60000.0 : Firmware::Never;
}

// Only outputs that are On count; braked or floating motors leave the RCX idle, and powerWork
// takes no battery reading while idle.
bool FirmwareState::busy() const
{
    return std::any_of(outputs.begin(), outputs.end(), [](const Output &o) { return o.mode == OutputMode::On; });
}

// The earliest clock time at which powerWork has something to do. Once a cut-off has begun the
// battery is not read again, so only the off minute and the sleep timer matter: cutOffAt 5000
// makes it due by 65000 at the latest.
double FirmwareState::powerDue() const
{
    if (!powered) {
        return Firmware::Never;
    }
    double due = sleepDeadline();
    if (cutOffAt != Firmware::Never) {
        due = std::min(due, cutOffAt + facts::CutOffToOffMs);
    } else if (busy()) {
        due = std::min(due, lastBatteryCheck + facts::BatteryCheckMs);
    }
    return due;
}

// Whatever of the sleep timer and the battery is due at the clock.
void FirmwareState::powerWork()
{
    if (!powered) {
        return;
    }
    // The sleep timer is checked first and ends everything, whatever the battery's state.
    if (clock >= sleepDeadline()) {
        powerOff("the sleep timer (" + std::to_string(sleepMinutes) + " minutes) ran out: the RCX turned off");
        return;
    }
    if (cutOffAt != Firmware::Never) {
        if (clock >= cutOffAt + facts::CutOffToOffMs) {
            powerOff("a minute after the battery's cut-off: the RCX turned off");
        }
        return;
    }
    // A reading is taken at most once per BatteryCheckMs while a motor is on, and lastBatteryCheck
    // moves only when one is taken.
    if (!busy() || clock < lastBatteryCheck + facts::BatteryCheckMs) {
        return;
    }
    lastBatteryCheck = clock;
    const int mv = batteryMv(clock);
    // Below 6300 mV the RCX turns off at once. From 6300 to 6699 mV the cut-off minute begins: at
    // 6500 mV cutOffAt becomes the clock, and the RCX goes off 60000 ms later.
    if (mv < facts::OffAtOnceMv) {
        powerOff("battery at " + std::to_string(mv) + " mV: the RCX turned off");
    } else if (mv < facts::CutOffMv) {
        cutOffAt = clock;
        note("battery at " + std::to_string(mv) + " mV: motors and sensors off, the RCX off in a minute");
        // The hardware loses power here while `powered` stays true, so the firmware keeps running
        // until the cut-off minute ends.
        if (hw) {
            hw->setPowered(false, clock);
        }
    }
}

void FirmwareState::powerOff(const std::string &why)
{
    note(why);
    stopAll();
    powered = false;
    // Clearing cutOffAt means the next powerOn starts without a pending cut-off.
    cutOffAt = Firmware::Never;
    motorsOff();
    if (hw) {
        hw->setPowered(false, clock);
    }
}

void FirmwareState::powerOn(double nowMs)
{
    if (powered) {
        return;
    }
    // The clock only moves forward, and a non-finite time leaves it where it is.
    if (std::isfinite(nowMs) && nowMs > clock) {
        clock = nowMs;
    }
    const int mv = batteryMv(clock);
    // A battery too low to run refuses to turn on, and `powered` stays false.
    if (mv < facts::OffAtOnceMv) {
        note("battery at " + std::to_string(mv) + " mV: the RCX does not turn on");
        return;
    }
    powered = true;
    // Tasks are stopped and the sleep and battery timers restart at the turn-on time.
    stopAll();
    sleepFrom = clock;
    lastBatteryCheck = clock;
    changed();
    note("the RCX turned on");
    if (hw) {
        hw->setPowered(true, clock);
    }
    // A battery between the two thresholds turns the RCX on and at once begins the cut-off minute.
    if (mv < facts::CutOffMv) {
        cutOffAt = clock;
        note("battery at " + std::to_string(mv) + " mV: motors and sensors off, the RCX off in a minute");
        if (hw) {
            hw->setPowered(false, clock);
        }
    }
}

bool Firmware::poweredOn() const { return d->powered; }

void Firmware::powerOn(double nowMs) { d->powerOn(nowMs); }

void Firmware::powerOff(double nowMs)
{
    if (!d->powered) {
        return;
    }
    // Advancing first runs any power work due before nowMs. That work may already have turned the
    // RCX off, and the second check keeps it from being turned off, and noted, twice.
    advance(nowMs);
    if (d->powered) {
        d->powerOff("the RCX was turned off");
    }
}

void Firmware::setSleepMinutes(int minutes, double nowMs)
{
    // A negative time is clamped to 0 (never). Both the default and the current value change, and
    // the timer restarts.
    d->defaultSleepMinutes = std::max(0, minutes);
    d->sleepMinutes = d->defaultSleepMinutes;
    keepAwake(nowMs);
}

int Firmware::sleepMinutes() const { return d->sleepMinutes; }

void Firmware::keepAwake(double nowMs)
{
    if (std::isfinite(nowMs)) {
        // The timer never restarts earlier than the firmware's clock, and a non-finite time is
        // ignored.
        d->sleepFrom = std::max(d->clock, nowMs);
    }
}

// Reads the battery no earlier than the firmware's own clock.
int Firmware::batteryMv(double nowMs) const { return d->batteryMv(std::max(nowMs, d->clock)); }

} // namespace rig
