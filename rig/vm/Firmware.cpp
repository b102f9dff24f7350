#include "Firmware.h"

#include "FirmwareState.h"
#include "Opcodes.h"

#include <algorithm>
#include <cmath>

namespace rig {

namespace {

constexpr std::size_t LogLines = 300;
// A rig that calls advance() rarely, or a clock that jumps far ahead, must not make one call
// run for long: past this many instructions the firmware lets its clock catch up unworked.
constexpr long MaxInstructionsPerCall = 200000;
// How soon a task that has work asks to be run again: the rig need not wake for every
// single instruction of a fast firmware.
constexpr double SliceMs = 1.0;

// Timers count in 10 ms ticks and wrap as the RCX's 15-bit counters do.
constexpr long TimerWrap = 32768;

std::int16_t wrap16(long v)
{
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<unsigned long>(v) & 0xFFFFu));
}

// Whole `unit`s in `ms`, counted modulo `wrap`; 0 for a span that is negative or not finite.
long wholeUnits(double ms, double unit, long wrap)
{
    if (!(ms > 0.0) || !std::isfinite(ms)) {
        return 0;
    }
    return static_cast<long>(std::fmod(std::floor(ms / unit), static_cast<double>(wrap)));
}

} // namespace

void FirmwareState::note(std::string line)
{
    notes.push_back(std::move(line));
    while (notes.size() > LogLines) {
        notes.pop_front();
    }
}

std::size_t FirmwareState::used() const
{
    std::size_t n = storeBytes();
    for (const Program &p : programs) {
        for (const auto &c : p.tasks) {
            n += c.size();
        }
        for (const auto &c : p.subs) {
            n += c.size();
        }
    }
    return n;
}

std::size_t FirmwareState::storeBytes() const
{
    return hasStore ? (static_cast<std::size_t>(capacity) + 1) * facts::StoreEntryBytes : 0;
}

void FirmwareState::stopAll()
{
    for (TaskState &t : tasks) {
        if (t.running) {
            changed();
        }
        t.running = false;
    }
}

bool FirmwareState::start(int task)
{
    if (task < 0 || task >= Firmware::TasksPerSlot || programs[slot].tasks[task].empty() || !powered) {
        return false;
    }
    TaskState &t = tasks[task];
    t = TaskState{};
    t.running = true;
    t.sleepUntil = clock;
    changed();
    return true;
}

void FirmwareState::stop(int task)
{
    if (tasks[task].running) {
        changed();
    }
    tasks[task].running = false;
}

bool FirmwareState::runnable(const TaskState &t) const
{
    if (!t.running || t.sleepUntil > clock) {
        return false;
    }
    return !t.parked || t.parkEpoch != epoch || t.parkWake <= clock;
}

double FirmwareState::nextWake() const
{
    double wake = Firmware::Never;
    for (const TaskState &t : tasks) {
        if (!t.running) {
            continue;
        }
        if (t.sleepUntil > clock) {
            wake = std::min(wake, t.sleepUntil);
        } else if (t.parked && t.parkEpoch == epoch) {
            wake = std::min(wake, t.parkWake);
        }
    }
    return wake;
}

double FirmwareState::nextTimerTick(unsigned timers) const
{
    double tick = Firmware::Never;
    for (int i = 0; i < Firmware::Timers; ++i) {
        if (timers & (1u << i)) {
            const double zero = timerZero[static_cast<std::size_t>(i)];
            tick = std::min(tick, zero + facts::FastTimerTickMs * (std::floor((clock - zero) / facts::FastTimerTickMs) + 1.0));
        }
    }
    return tick;
}

double FirmwareState::sampleTime(double at)
{
    return std::floor(at / facts::SamplePeriodMs) * facts::SamplePeriodMs;
}

double FirmwareState::nextSampleTime(double at)
{
    return std::isfinite(at) ? std::ceil(at / facts::SamplePeriodMs) * facts::SamplePeriodMs : at;
}

// The last sample at `at`; a new one is taken from the hardware at its own time. Samples never
// go back in time (the PC may have read ahead of the program's clock).
int FirmwareState::raw(int port, double at)
{
    SensorState &s = sensors[port];
    const double when = std::isfinite(at) ? sampleTime(at) : s.rawAt;
    if (when > s.rawAt) {
        s.rawAt = when;
        s.raw = hw ? std::clamp(hw->rawSensor(port, when), 0, facts::RawMax) : facts::RawMax;
        const bool was = s.pressed;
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
    const double when = std::isfinite(at) ? sampleTime(at) : s.rotationAt;
    if (when > s.rotationAt) {
        s.rotationAt = when;
        s.rotation = hw ? hw->rotation(port, when) : 0;
    }
    return s.rotation;
}

bool FirmwareState::pressed(int port, double at)
{
    raw(port, at);
    return sensors[port].pressed;
}

std::int16_t FirmwareState::sensorValue(int port, double at)
{
    SensorState &s = sensors[port];
    const int r = raw(port, at);
    switch (s.mode & 0xE0) {
    case 0x00: // raw
        return static_cast<std::int16_t>(r);
    case 0x20:
        return s.pressed ? 1 : 0;
    case 0x40: // edges
        return wrap16(s.edges);
    case 0x60: // pulses: a press and its release
        return wrap16(s.edges / 2);
    case 0x80:
        if (s.type == 3) {
            return static_cast<std::int16_t>(std::clamp(facts::LightPercentBase - r / facts::LightPercentDivisor, 0, 100));
        }
        return static_cast<std::int16_t>((facts::RawMax - r) * 100 / facts::RawMax);
    case 0xA0: // tenths of a degree Celsius
        return static_cast<std::int16_t>((785 - r) * 10 / 8);
    case 0xC0:
        return static_cast<std::int16_t>((785 - r) * 10 / 8 * 9 / 5 + 320);
    default: // angle
        return wrap16(static_cast<long>(rotation(port, at)) - s.rotationZero);
    }
}

int FirmwareState::batteryMv(double at) const
{
    return hw ? hw->batteryMv(at) : facts::FreshBatteryMv;
}

std::int16_t FirmwareState::timer(int n, double at, bool fast) const
{
    return static_cast<std::int16_t>(wholeUnits(at - timerZero[static_cast<std::size_t>(n)],
                                                fast ? facts::FastTimerTickMs : facts::TimerTickMs, TimerWrap));
}

std::int16_t FirmwareState::random(int max)
{
    rng ^= rng << 13;
    rng ^= rng >> 17;
    rng ^= rng << 5;
    return max <= 0 ? 0 : static_cast<std::int16_t>(rng % static_cast<std::uint32_t>(max + 1));
}

std::int16_t FirmwareState::motorStatus(int n) const
{
    const Output &o = outputs[n];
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
            t->readTimers |= 1u << arg;
        }
        return timer(arg, at, source == Source::FastTimer);
    case Source::Constant:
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
        return static_cast<std::int16_t>((watchMinutes + wholeUnits(at - watchSetAt, 60000.0, 1440)) % 1440);
    case Source::Indirect: {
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
        if (arg < 0 || arg >= static_cast<int>(serial.size())) {
            return std::nullopt;
        }
        return serial[static_cast<std::size_t>(arg)];
    case Source::Battery:
        if (t) {
            t->readSensor = true;
        }
        return static_cast<std::int16_t>(std::clamp(batteryMv(at), 0, 32767));
    case Source::FirmwareVersion:
        return static_cast<std::int16_t>(facts::FirmwareVersion);
    default:
        return std::nullopt;
    }
}

bool FirmwareState::write(TaskState &t, int index, std::int16_t v)
{
    std::int16_t *cell = nullptr;
    if (index >= 0 && index < Firmware::Variables) {
        cell = &vars[index];
    } else if (index >= facts::LocalFirst && index < facts::LocalFirst + facts::Locals) {
        cell = &t.locals[index - facts::LocalFirst];
    } else {
        return false;
    }
    if (*cell != v) {
        *cell = v;
        changed();
    }
    return true;
}

bool FirmwareState::createStore(int size)
{
    if (storeLimit > 0 && size > storeLimit) {
        size = storeLimit;
    }
    const std::size_t others = used() - storeBytes();
    const std::size_t need = size <= 0 ? 0 : (static_cast<std::size_t>(size) + 1) * facts::StoreEntryBytes;
    const bool fits = size >= 0 && others + need <= memory;
    // The old store goes first: one that does not fit leaves none.
    hasStore = fits && size > 0;
    capacity = hasStore ? size : 0;
    store.clear();
    storeTypes.clear();
    changed();
    return fits;
}

double FirmwareState::sleepDeadline() const
{
    return powered && sleepMinutes > 0 ? sleepFrom + sleepMinutes * 60000.0 : Firmware::Never;
}

bool FirmwareState::busy() const
{
    return std::any_of(outputs.begin(), outputs.end(), [](const Output &o) { return o.mode == OutputMode::On; });
}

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
    if (!busy() || clock < lastBatteryCheck + facts::BatteryCheckMs) {
        return;
    }
    lastBatteryCheck = clock;
    const int mv = batteryMv(clock);
    if (mv < facts::OffAtOnceMv) {
        powerOff("battery at " + std::to_string(mv) + " mV: the RCX turned off");
    } else if (mv < facts::CutOffMv) {
        cutOffAt = clock;
        note("battery at " + std::to_string(mv) + " mV: motors and sensors off, the RCX off in a minute");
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
    cutOffAt = Firmware::Never;
    if (outputs != std::array<Output, 3>{}) {
        outputs = {};
        changed();
        if (hw) {
            hw->setOutputs(outputs, clock);
        }
    }
    if (hw) {
        hw->setPowered(false, clock);
    }
}

void FirmwareState::powerOn(double nowMs)
{
    if (powered) {
        return;
    }
    if (std::isfinite(nowMs) && nowMs > clock) {
        clock = nowMs;
    }
    const int mv = batteryMv(clock);
    if (mv < facts::OffAtOnceMv) {
        note("battery at " + std::to_string(mv) + " mV: the RCX does not turn on");
        return;
    }
    powered = true;
    stopAll();
    sleepFrom = clock;
    lastBatteryCheck = clock;
    changed();
    note("the RCX turned on");
    if (hw) {
        hw->setPowered(true, clock);
    }
    if (mv < facts::CutOffMv) {
        cutOffAt = clock;
        note("battery at " + std::to_string(mv) + " mV: motors and sensors off, the RCX off in a minute");
        if (hw) {
            hw->setPowered(false, clock);
        }
    }
}

Firmware::Firmware(Hardware *hardware, std::size_t memory) : d(std::make_unique<FirmwareState>(hardware, memory)) {}

Firmware::~Firmware() = default;

static bool setCode(FirmwareState &d, std::vector<std::uint8_t> &slotCode, std::vector<std::uint8_t> code)
{
    if (d.used() - slotCode.size() + code.size() > d.memory) {
        return false;
    }
    d.stopAll();
    slotCode = std::move(code);
    return true;
}

bool Firmware::setTask(int slot, int task, std::vector<std::uint8_t> code)
{
    if (slot < 0 || slot >= Slots || task < 0 || task >= TasksPerSlot) {
        return false;
    }
    return setCode(*d, d->programs[slot].tasks[task], std::move(code));
}

bool Firmware::setSubroutine(int slot, int sub, std::vector<std::uint8_t> code)
{
    if (slot < 0 || slot >= Slots || sub < 0 || sub >= SubroutinesPerSlot) {
        return false;
    }
    return setCode(*d, d->programs[slot].subs[sub], std::move(code));
}

void Firmware::deleteTasks(int slot)
{
    if (slot >= 0 && slot < Slots) {
        d->stopAll();
        for (auto &c : d->programs[slot].tasks) {
            c.clear();
        }
    }
}

void Firmware::deleteSubroutines(int slot)
{
    if (slot >= 0 && slot < Slots) {
        d->stopAll();
        for (auto &c : d->programs[slot].subs) {
            c.clear();
        }
    }
}

int Firmware::selectedSlot() const { return d->slot; }

void Firmware::selectSlot(int slot)
{
    if (slot >= 0 && slot < Slots) {
        d->stopAll();
        d->slot = slot;
        d->changed();
    }
}

std::size_t Firmware::freeMemory() const
{
    const std::size_t used = d->used();
    return used >= d->memory ? 0 : d->memory - used;
}

std::size_t Firmware::memorySize() const { return d->memory; }

void Firmware::setInstructionMs(double ms)
{
    d->instructionMs = std::isfinite(ms) ? std::clamp(ms, facts::FastestInstructionMs, facts::SlowestInstructionMs) : InstructionMs;
}

double Firmware::instructionMs() const { return d->instructionMs; }

double Firmware::clockMs() const { return d->clock; }

bool Firmware::startTask(int task, double nowMs)
{
    if (std::isfinite(nowMs) && nowMs > d->clock && !running()) {
        advance(nowMs); // nothing ran meanwhile but the sleep timer: the task starts when asked
        d->clock = std::max(d->clock, nowMs);
    }
    return d->start(task);
}

void Firmware::stopTask(int task)
{
    if (task >= 0 && task < TasksPerSlot) {
        d->stop(task);
    }
}

void Firmware::stopAll() { d->stopAll(); }

bool Firmware::running() const
{
    return std::any_of(d->tasks.begin(), d->tasks.end(), [](const TaskState &t) { return t.running; });
}

bool Firmware::taskRunning(int task) const
{
    return task >= 0 && task < TasksPerSlot && d->tasks[task].running;
}

void Firmware::advance(double nowMs)
{
    FirmwareState &s = *d;
    if (!std::isfinite(nowMs)) {
        return;
    }
    long budget = MaxInstructionsPerCall;
    while (s.clock < nowMs) {
        if (!s.powered) {
            s.clock = nowMs;
            break;
        }
        if (s.powerDue() <= s.clock) {
            if (budget-- <= 0) {
                s.note("the firmware fell " + std::to_string(static_cast<long>(nowMs - s.clock)) +
                       " ms behind the clock: skipped");
                s.clock = nowMs;
                break;
            }
            s.powerWork();
            continue;
        }
        int chosen = -1;
        for (int i = 0; i < TasksPerSlot; ++i) {
            const int k = (s.nextTask + i) % TasksPerSlot;
            if (s.runnable(s.tasks[k])) {
                chosen = k;
                break;
            }
        }
        if (chosen < 0) {
            s.clock = std::min({nowMs, s.nextWake(), s.powerDue()});
            continue;
        }
        if (budget-- <= 0) {
            s.note("the program fell " + std::to_string(static_cast<long>(nowMs - s.clock)) +
                   " ms behind the clock: skipped");
            s.clock = nowMs;
            break;
        }
        s.nextTask = (chosen + 1) % TasksPerSlot;
        s.step(chosen);
        s.clock += s.instructionMs;
    }
    // What fell due at the very end (a sleep timer that ran out at nowMs).
    if (s.powered && s.powerDue() <= s.clock) {
        s.powerWork();
    }
}

double Firmware::nextDueMs() const
{
    const FirmwareState &s = *d;
    if (!s.powered) {
        return Never;
    }
    for (const TaskState &t : s.tasks) {
        if (s.runnable(t)) {
            return s.clock + std::max(SliceMs, s.instructionMs);
        }
    }
    // The sleep timer wakes nobody: the RCX turns off at its time during the next advance,
    // before anyone could see it on.
    const double battery = s.powerDue() < s.sleepDeadline() ? s.powerDue() : Never;
    return std::min(s.nextWake(), battery);
}

bool Firmware::poweredOn() const { return d->powered; }

void Firmware::powerOn(double nowMs) { d->powerOn(nowMs); }

void Firmware::powerOff(double nowMs)
{
    if (!d->powered) {
        return;
    }
    advance(nowMs);
    if (d->powered) {
        d->powerOff("the RCX was turned off");
    }
}

void Firmware::setSleepMinutes(int minutes, double nowMs)
{
    d->defaultSleepMinutes = std::max(0, minutes);
    d->sleepMinutes = d->defaultSleepMinutes;
    keepAwake(nowMs);
}

int Firmware::sleepMinutes() const { return d->sleepMinutes; }

void Firmware::keepAwake(double nowMs)
{
    if (std::isfinite(nowMs)) {
        d->sleepFrom = std::max(d->clock, nowMs);
    }
}

int Firmware::batteryMv(double nowMs) const { return d->batteryMv(std::max(nowMs, d->clock)); }

std::int16_t Firmware::variable(int index) const
{
    return index >= 0 && index < Variables ? d->vars[index] : 0;
}

void Firmware::setVariable(int index, std::int16_t value)
{
    if (index >= 0 && index < Variables && d->vars[index] != value) {
        d->vars[index] = value;
        d->changed();
    }
}

std::optional<std::int16_t> Firmware::value(std::uint8_t source, std::int16_t argument, double nowMs)
{
    return d->read(-1, source, argument, std::max(nowMs, d->clock));
}

std::array<Output, 3> Firmware::outputs() const { return d->outputs; }

bool Firmware::createDatalog(int size) { return d->createStore(size); }

std::vector<std::int16_t> Firmware::datalog() const
{
    std::vector<std::int16_t> out;
    out.reserve(d->store.size() + 1);
    out.push_back(static_cast<std::int16_t>(d->store.size() + 1));
    out.insert(out.end(), d->store.begin(), d->store.end());
    return out;
}

std::vector<std::uint8_t> Firmware::datalogTypes() const
{
    std::vector<std::uint8_t> out;
    out.reserve(d->storeTypes.size() + 1);
    out.push_back(0xFF);
    out.insert(out.end(), d->storeTypes.begin(), d->storeTypes.end());
    return out;
}

int Firmware::datalogCapacity() const { return d->hasStore ? d->capacity : 0; }

void Firmware::setDatalogLimit(int entries) { d->storeLimit = std::max(0, entries); }

int Firmware::datalogLimit() const { return d->storeLimit; }

void Firmware::reset()
{
    auto fresh = std::make_unique<FirmwareState>(d->hw, d->memory);
    fresh->clock = d->clock;
    fresh->instructionMs = d->instructionMs;
    fresh->storeLimit = d->storeLimit;
    fresh->defaultSleepMinutes = d->defaultSleepMinutes;
    fresh->sleepMinutes = d->defaultSleepMinutes;
    fresh->sleepFrom = d->clock;
    fresh->lastBatteryCheck = d->clock;
    fresh->timerZero.fill(d->clock);
    fresh->watchSetAt = d->clock;
    fresh->epoch = d->epoch + 1;
    fresh->notes = std::move(d->notes);
    fresh->note("firmware reset");
    const bool outputsChanged = fresh->outputs != d->outputs;
    const bool wasPowered = d->powered && d->cutOffAt == Never;
    d = std::move(fresh);
    if (d->hw && outputsChanged) {
        d->hw->setOutputs(d->outputs, d->clock);
    }
    if (d->hw && !wasPowered) {
        d->hw->setPowered(true, d->clock);
    }
}

std::vector<std::string> Firmware::log() const { return {d->notes.begin(), d->notes.end()}; }

} // namespace rig
