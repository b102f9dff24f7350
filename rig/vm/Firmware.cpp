// The firmware's public calls, its tasks' bookkeeping and its memory; the instructions are in
// Interpreter.cpp, the sources in Sources.cpp, the power in Power.cpp.

#include "Firmware.h"

#include "FirmwareState.h"
#include "Opcodes.h"

#include <algorithm>
#include <cmath>

namespace rig {

namespace {

// Owns the firmware's state through d and runs it. advance moves the firmware clock forward to a
// given time. It picks runnable tasks round-robin, gives each chosen task one step costing
// instructionMs, and lets power work take its turn whenever it falls due. Program code and the
// datalog store share one memory budget counted by used(), so setTask, setSubroutine and
// createStore refuse anything that would not fit. State changes call changed(). reset builds a
// fresh state that keeps the clock, pace, limits, sleep default and log. LogLines caps the notes
// kept for log().
constexpr std::size_t LogLines = 300;
// A rig that calls advance() rarely, or a clock that jumps far ahead, must not make one call
// run for long: past this many instructions the firmware lets its clock catch up unworked.
constexpr long MaxInstructionsPerCall = 200000;
// How soon a task that has work asks to be run again: the rig need not wake for every
// single instruction of a fast firmware.
constexpr double SliceMs = 1.0;

} // namespace

void FirmwareState::restartClocks()
{
    // Every timer, the watch, the sleep count and the battery check count from now.
    timerZero.fill(clock);
    watchSetAt = clock;
    sleepFrom = clock;
    lastBatteryCheck = clock;
}

void FirmwareState::note(std::string line)
{
    notes.push_back(std::move(line));
    // Only the newest LogLines notes are kept; the oldest go first.
    while (notes.size() > LogLines) {
        notes.pop_front();
    }
}

std::size_t FirmwareState::used() const
{
    // Store bytes plus the code of every task and subroutine in every slot, not just the selected
    // one.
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
    // One entry more than capacity, for the size entry: capacity 100 takes 101 * StoreEntryBytes.
    return hasStore ? (static_cast<std::size_t>(capacity) + 1) * facts::StoreEntryBytes : 0;
}

void FirmwareState::stopAll()
{
    for (TaskState &t : tasks) {
        // changed() fires only if some task was actually running.
        if (t.running) {
            changed();
        }
        t.running = false;
    }
}

void FirmwareState::motorsOff()
{
    // Outputs already all at their defaults mean no change and no hardware call.
    if (outputs == std::array<Output, 3>{}) {
        return;
    }
    outputs = {};
    changed();
    if (hw) {
        hw->setOutputs(outputs, clock);
    }
}

bool FirmwareState::start(int task)
{
    // Refused for a task out of range, one with no code in the selected slot, or an RCX that is
    // off.
    if (task < 0 || task >= Firmware::TasksPerSlot || programs[slot].tasks[task].empty() || !powered) {
        return false;
    }
    TaskState &t = tasks[task];
    // A started task begins from a fresh TaskState, whatever it held before, and is runnable at
    // once.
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
    // A park releases the task when the park was made in another epoch (reset raises the epoch) or
    // when its wake time has come.
    return !t.parked || t.parkEpoch != epoch || t.parkWake <= clock;
}

double FirmwareState::nextWake() const
{
    double wake = Firmware::Never;
    for (const TaskState &t : tasks) {
        if (!t.running) {
            continue;
        }
        // Sleeping tasks wake at sleepUntil and parked tasks of this epoch at parkWake; runnable
        // tasks add nothing, so with none of these the result is Never.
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
            // The first fast tick after zero lying strictly past clock: with a tick of T, zero 0
            // and clock 2.5T give 3T, and clock 3T gives 4T.
            tick = std::min(tick, zero + facts::FastTimerTickMs * (std::floor((clock - zero) / facts::FastTimerTickMs) + 1.0));
        }
    }
    return tick;
}

bool FirmwareState::write(TaskState &t, int index, std::int16_t v)
{
    std::int16_t *cell = nullptr;
    // Globals come first, then the task's locals from LocalFirst; any other index writes nothing
    // and returns false.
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
    // A positive limit clamps the request: a limit of 500 turns a request of 800 into 500.
    if (storeLimit > 0 && size > storeLimit) {
        size = storeLimit;
    }
    // The current store is left out, since the new one replaces it.
    const std::size_t others = used() - storeBytes();
    const std::size_t need = size <= 0 ? 0 : (static_cast<std::size_t>(size) + 1) * facts::StoreEntryBytes;
    // A negative size never fits; zero fits and leaves no store.
    const bool fits = size >= 0 && others + need <= memory;
    // The old store goes first: one that does not fit leaves none.
    hasStore = fits && size > 0;
    capacity = hasStore ? size : 0;
    store.clear();
    storeTypes.clear();
    changed();
    return fits;
}

Firmware::Firmware(Hardware *hardware, std::size_t memory) : d(std::make_unique<FirmwareState>(hardware, memory)) {}

Firmware::~Firmware() = default;

static bool setCode(FirmwareState &d, std::vector<std::uint8_t> &slotCode, std::vector<std::uint8_t> code)
{
    // used() already includes slotCode, so subtracting its size cannot wrap the unsigned
    // arithmetic; the new code counts in its place.
    if (d.used() - slotCode.size() + code.size() > d.memory) {
        return false;
    }
    // Every task stops before any code changes, so none keeps running over replaced code.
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
    // A non-finite pace falls back to InstructionMs; any other is clamped to the firmware's range.
    d->instructionMs = std::isfinite(ms) ? std::clamp(ms, facts::FastestInstructionMs, facts::SlowestInstructionMs) : InstructionMs;
}

double Firmware::instructionMs() const { return d->instructionMs; }

double Firmware::clockMs() const { return d->clock; }

void Firmware::spend(double nowMs, double ms)
{
    if (std::isfinite(nowMs) && std::isfinite(ms) && ms > 0.0) {
        // The busy time extends from the latest of busyUntil, clock and now: clock 100, now 120,
        // busyUntil 110 and ms 5 give 125.
        d->busyUntil = std::max({d->busyUntil, d->clock, nowMs}) + ms;
    }
}

bool Firmware::startTask(int task, double nowMs)
{
    // Only an idle firmware is moved up to nowMs; with a task running, the program keeps its own
    // clock.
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

void Firmware::stopByButton()
{
    d->stopAll();
    d->motorsOff();
}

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
    // The first advance after reset jumps the clock to now and restarts every clock, but only
    // while no task runs.
    if (s.clockUnknown) {
        s.clockUnknown = false;
        if (nowMs > s.clock && !running()) {
            s.clock = nowMs;
            s.restartClocks();
        }
    }
    // The budget is shared by power work and instructions; when it runs out, the remaining time is
    // skipped and noted.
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
            // Nothing to run: jump to the earliest of now, a task's wake and the next power work.
            s.clock = std::min({nowMs, s.nextWake(), s.powerDue()});
            continue;
        }
        // Time spent by spend() holds every task off until busyUntil.
        if (s.busyUntil > s.clock) {
            s.clock = std::min({nowMs, s.busyUntil, s.powerDue()});
            continue;
        }
        if (budget-- <= 0) {
            s.note("the program fell " + std::to_string(static_cast<long>(nowMs - s.clock)) +
                   " ms behind the clock: skipped");
            s.clock = nowMs;
            break;
        }
        // The next search starts after the chosen task: after task 2 runs, task 3 is tried first.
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
            // The rig is asked to return no sooner than one slice or instruction, and not before
            // busyUntil.
            return std::max(s.clock + std::max(SliceMs, s.instructionMs), s.busyUntil);
        }
    }
    // The sleep timer wakes nobody: the RCX turns off at its time during the next advance,
    // before anyone could see it on.
    const double battery = s.powerDue() < s.sleepDeadline() ? s.powerDue() : Never;
    return std::min(s.nextWake(), battery);
}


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
    // Task -1 marks the caller as outside every task; a read is never made at a time before the
    // firmware's clock.
    return d->read(-1, source, argument, std::max(nowMs, d->clock));
}

std::array<Output, 3> Firmware::outputs() const { return d->outputs; }

bool Firmware::createDatalog(int size) { return d->createStore(size); }

std::vector<std::int16_t> Firmware::datalog() const
{
    std::vector<std::int16_t> out;
    if (!d->hasStore) {
        return out; // the size entry is the store's own: none without a store
    }
    out.reserve(d->store.size() + 1);
    // The first entry counts itself: three values give [4, v1, v2, v3].
    out.push_back(static_cast<std::int16_t>(d->store.size() + 1));
    out.insert(out.end(), d->store.begin(), d->store.end());
    return out;
}

std::vector<std::uint8_t> Firmware::datalogTypes() const
{
    std::vector<std::uint8_t> out;
    if (!d->hasStore) {
        return out;
    }
    out.reserve(d->storeTypes.size() + 1);
    // 0xFF marks the size entry's type, matching the count datalog() puts first.
    out.push_back(0xFF);
    out.insert(out.end(), d->storeTypes.begin(), d->storeTypes.end());
    return out;
}

int Firmware::datalogCapacity() const { return d->hasStore ? d->capacity : 0; }

void Firmware::setDatalogLimit(int entries) { d->storeLimit = std::max(0, entries); }

int Firmware::datalogLimit() const { return d->storeLimit; }

void Firmware::reset()
{
    // Only the clock, pace, store limit, sleep default and notes carry over; tasks, programs,
    // store and outputs start afresh.
    auto fresh = std::make_unique<FirmwareState>(d->hw, d->memory);
    fresh->clock = d->clock;
    fresh->instructionMs = d->instructionMs;
    fresh->storeLimit = d->storeLimit;
    fresh->defaultSleepMinutes = d->defaultSleepMinutes;
    fresh->sleepMinutes = d->defaultSleepMinutes;
    fresh->restartClocks();
    fresh->clockUnknown = true;
    fresh->epoch = d->epoch + 1;
    fresh->notes = std::move(d->notes);
    fresh->note("firmware reset");
    const bool outputsChanged = fresh->outputs != d->outputs;
    // A pending cutoff counts as not powered, so the hardware is told the power is on again.
    const bool wasPowered = d->powered && d->cutOffAt == Never;
    d = std::move(fresh);
    // The hardware hears only what differs from before the reset.
    if (d->hw && outputsChanged) {
        d->hw->setOutputs(d->outputs, d->clock);
    }
    if (d->hw && !wasPowered) {
        d->hw->setPowered(true, d->clock);
    }
}

std::vector<std::string> Firmware::log() const { return {d->notes.begin(), d->notes.end()}; }

} // namespace rig
