// What a program and the PC read: the sensors as the firmware samples them, the timers and
// every other source, by the numbers nqc uses.

#include "FirmwareState.h"
#include "Opcodes.h"

#include <algorithm>
#include <cmath>

namespace rig {

namespace {

// Timers count in 10 ms ticks and wrap as the RCX's 15-bit counters do.
constexpr long TimerWrap = 32768;

// Whole `unit`s in `ms`, counted modulo `wrap`; 0 for a span that is negative or not finite.
long wholeUnits(double ms, double unit, long wrap)
{
    // `!(ms > 0.0)` also rejects NaN. For example, wholeUnits(2550, 100, 32768) gives floor(25.5)
    // = 25.
    if (!(ms > 0.0) || !std::isfinite(ms)) {
        return 0;
    }
    return static_cast<long>(std::fmod(std::floor(ms / unit), static_cast<double>(wrap)));
}

} // namespace

double FirmwareState::sampleTime(double at)
{
    // Snaps down to the 3 ms grid: 7.9 gives 6.
    return std::floor(at / facts::SamplePeriodMs) * facts::SamplePeriodMs;
}

double FirmwareState::nextSampleTime(double at)
{
    // Rounds up to the grid: 7 gives 9 and 6 stays 6. A non-finite time comes back unchanged.
    return std::isfinite(at) ? std::ceil(at / facts::SamplePeriodMs) * facts::SamplePeriodMs : at;
}

// The last sample at `at`; a new one is taken from the hardware at its own time. Samples never
// go back in time (the PC may have read ahead of the program's clock).
int FirmwareState::raw(int port, double at)
{
    // `port` is not range-checked here; read() checks it before calling.
    SensorState &s = sensors[port];
    // A non-finite time reuses the last sample's time, so no new sample is taken.
    const double when = std::isfinite(at) ? sampleTime(at) : s.rawAt;
    if (when > s.rawAt) {
        s.rawAt = when;
        // Without hardware the input reads RawMax (1023), which counts as released.
        s.raw = hw ? std::clamp(hw->rawSensor(port, when), 0, facts::RawMax) : facts::RawMax;
        const bool was = s.pressed;
        // Hysteresis: raw 500 lies between 460 and 562 and keeps the previous state. `edges`
        // counts every change, presses and releases alike.
        if (s.raw < facts::TouchPressedBelow) {
            s.pressed = true;
        } else if (s.raw > facts::TouchReleasedAbove) {
            s.pressed = false;
        }
        if (s.pressed != was) {
            s.edges += 1;
        }
    }
    return s.raw;
}

int FirmwareState::rotation(int port, double at)
{
    SensorState &s = sensors[port];
    // Sampled lazily on the same 3 ms grid as raw(), and only moving forward.
    const double when = std::isfinite(at) ? sampleTime(at) : s.rotationAt;
    if (when > s.rotationAt) {
        s.rotationAt = when;
        s.rotation = hw ? hw->rotation(port, when) : 0;
    }
    return s.rotation;
}

bool FirmwareState::pressed(int port, double at)
{
    // raw() updates `pressed` as it takes a sample, so it must run first.
    raw(port, at);
    return sensors[port].pressed;
}

std::int16_t FirmwareState::sensorValue(int port, double at)
{
    SensorState &s = sensors[port];
    const int r = raw(port, at);
    // The mode's top three bits choose the conversion. Light (type 3) in mode 0x80 at raw 700
    // gives (1023 - 700) * 25 / 156 = 51.
    switch (s.mode & 0xE0) {
    case 0x00: // raw
        return static_cast<std::int16_t>(r);
    case 0x20:
        return s.pressed ? 1 : 0;
    case 0x40: // edges
        return wrap16(s.edges);
    case 0x60: // pulses: a press and its release
        // A press and its release are two edges, so 5 edges give 2 pulses.
        return wrap16(s.edges / 2);
    case 0x80:
        if (s.type == 3) {
            return static_cast<std::int16_t>(facts::lightPercent(r));
        }
        // Any other type in percent mode maps raw 0 to 100 and raw 1023 to 0. Raw 512 gives 51100
        // / 1023 = 49.
        return static_cast<std::int16_t>((facts::RawMax - r) * 100 / facts::RawMax);
    case 0xA0: // tenths of a degree Celsius
        // Raw 785 reads 0. Raw 705 gives 80 * 10 / 8 = 100 tenths.
        return static_cast<std::int16_t>((785 - r) * 10 / 8);
    case 0xC0:
        // Converts the Celsius tenths with * 9 / 5 + 320, so 100 tenths Celsius gives 500 tenths
        // Fahrenheit.
        return static_cast<std::int16_t>((785 - r) * 10 / 8 * 9 / 5 + 320);
    default: // angle
        // Mode 0xE0 and anything else reads the rotation relative to rotationZero, wrapped to 16
        // bits.
        return wrap16(static_cast<long>(rotation(port, at)) - s.rotationZero);
    }
}

int FirmwareState::batteryMv(double at) const
{
    return hw ? hw->batteryMv(at) : facts::FreshBatteryMv;
}

std::int16_t FirmwareState::timer(int n, double at, bool fast) const
{
    // Counts from the timer's zero: 2550 ms gives 25 at 100 ms ticks, or 255 as the fast timer,
    // wrapping at 32768.
    return static_cast<std::int16_t>(wholeUnits(at - timerZero[static_cast<std::size_t>(n)],
                                                fast ? facts::FastTimerTickMs : facts::TimerTickMs, TimerWrap));
}

std::int16_t FirmwareState::random(int max)
{
    // A xorshift step (13, 17, 5). The state advances even when max is 0 or less, and the result
    // lies in 0..max inclusive.
    rng ^= rng << 13;
    rng ^= rng >> 17;
    rng ^= rng << 5;
    return max <= 0 ? 0 : static_cast<std::int16_t>(rng % static_cast<std::uint32_t>(max + 1));
}

std::int16_t FirmwareState::motorStatus(int n) const
{
    const Output &o = outputs[n];
    // Low 3 bits hold the power, 0x08 means forward, and 0x80 on or 0x40 brake; float sets
    // neither. Power 7, forward and on gives 0x8F.
    int v = o.power & 7;
    if (o.forward) {
        v |= 0x08;
    }
    if (o.mode == OutputMode::On) {
        v |= 0x80;
    } else if (o.mode == OutputMode::Brake) {
        v |= 0x40;
    }
    return static_cast<std::int16_t>(v);
}

std::optional<std::int16_t> FirmwareState::read(int task, std::uint8_t source, int arg, double at)
{
    // A negative task reads with no task: it has no locals, and no read flags are recorded.
    TaskState *t = task >= 0 ? &tasks[task] : nullptr;
    const bool port = arg >= 0 && arg < Firmware::Sensors;
    switch (source) {
    case Source::Variable:
        if (arg >= 0 && arg < Firmware::Variables) {
            return vars[arg];
        }
        if (t && arg >= facts::LocalFirst && arg < facts::LocalFirst + facts::Locals) {
            return t->locals[arg - facts::LocalFirst];
        }
        return std::nullopt;
    case Source::Timer:
    case Source::FastTimer:
        if (arg < 0 || arg >= Firmware::Timers) {
            return std::nullopt;
        }
        if (t) {
            // Records which timers this task read, one bit per timer.
            t->readTimers |= 1u << arg;
        }
        return timer(arg, at, source == Source::FastTimer);
    case Source::Constant:
        // The argument itself, truncated to 16 bits.
        return static_cast<std::int16_t>(arg);
    case Source::MotorStatus:
        if (arg < 0 || arg > 2) {
            return std::nullopt;
        }
        return motorStatus(arg);
    case Source::Random:
        if (t) {
            t->readVolatile = true;
        }
        return random(arg);
    case Source::Program:
        return static_cast<std::int16_t>(slot);
    case Source::SensorValue:
    case Source::SensorRaw:
    case Source::SensorBool:
        if (!port) {
            return std::nullopt;
        }
        if (t) {
            t->readSensor = true;
        }
        if (source == Source::SensorRaw) {
            return static_cast<std::int16_t>(raw(arg, at));
        }
        if (source == Source::SensorBool) {
            return pressed(arg, at) ? 1 : 0;
        }
        return sensorValue(arg, at);
    case Source::SensorType:
        return port ? std::optional<std::int16_t>(sensors[arg].type) : std::nullopt;
    case Source::SensorMode:
        return port ? std::optional<std::int16_t>(sensors[arg].mode) : std::nullopt;
    case Source::Watch:
        if (t) {
            t->readVolatile = true;
        }
        // Minutes since midnight wrap at 1440: watchMinutes 1439 plus 2 elapsed minutes reads 1.
        return static_cast<std::int16_t>((watchMinutes + wholeUnits(at - watchSetAt, 60000.0, 1440)) % 1440);
    case Source::Indirect: {
        // Two reads: if var[5] holds 12, source 36 with arg 5 reads var 12. A bad index on either
        // read gives nullopt.
        const auto index = read(task, Source::Variable, arg, at);
        return index ? read(task, Source::Variable, *index, at) : std::nullopt;
    }
    case Source::Message:
        return message;
    case Source::ActiveEvents:
        return 0; // no monitor ever catches an event here
    case Source::Counter:
        if (arg < 0 || arg >= facts::Counters) {
            return std::nullopt;
        }
        return counters[static_cast<std::size_t>(arg)];
    case Source::EventState:
    case Source::ClickCounter:
    case Source::UpperLimit:
    case Source::LowerLimit:
    case Source::Hysteresis:
    case Source::ClickTime: {
        if (arg < 0 || arg >= facts::Events) {
            return std::nullopt;
        }
        const EventState &e = events[static_cast<std::size_t>(arg)];
        switch (source) {
        case Source::EventState:
            // Assumed: a set event on a sensor (sources 0..2) is low, normal or high against
            // its limits; any other is undefined (3).
            if (e.type == 16 || e.source >= Firmware::Sensors) {
                return 3;
            }
            if (t) {
                t->readSensor = true;
            }
            {
                const std::int16_t v = sensorValue(e.source, at);
                // The limits are inclusive: a value equal to `lower` or `upper` reads 1.
                // Hysteresis is not applied here.
                return static_cast<std::int16_t>(v < e.lower ? 0 : v > e.upper ? 2 : 1);
            }
        case Source::ClickCounter: return e.clickCounter;
        case Source::UpperLimit: return e.upper;
        case Source::LowerLimit: return e.lower;
        case Source::Hysteresis: return e.hysteresis;
        default: return e.clickTime;
        }
    }
    case Source::Serial:
        // Bounded by the serial buffer's actual size.
        if (arg < 0 || arg >= static_cast<int>(serial.size())) {
            return std::nullopt;
        }
        return serial[static_cast<std::size_t>(arg)];
    case Source::Battery:
        if (t) {
            t->readSensor = true;
        }
        // Millivolts clamped into the 16-bit range.
        return static_cast<std::int16_t>(std::clamp(batteryMv(at), 0, 32767));
    case Source::FirmwareVersion:
        return static_cast<std::int16_t>(facts::FirmwareVersion);
    default:
        // Unknown sources give nullopt, and the caller decides what that means.
        return std::nullopt;
    }
}

} // namespace rig
