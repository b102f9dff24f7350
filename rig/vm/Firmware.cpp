#include "Firmware.h"

#include "Opcodes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>

namespace rig {

namespace {

constexpr int LocalFirst = 32;
constexpr int Locals = 16;
constexpr std::size_t LogLines = 300;
// A rig that calls advance() rarely, or a clock that jumps far ahead, must not make one call
// run for long: past this many instructions the firmware lets its clock catch up unworked.
constexpr long MaxInstructionsPerCall = 200000;
// How soon a task that has work asks to be run again: the rig need not wake for every
// single instruction.
constexpr double SliceMs = 1.0;
constexpr int TouchThreshold = 450; // raw below: pressed

// Timers count in 10 ms ticks and wrap as the RCX's 15-bit counters do.
constexpr long TimerWrap = 32768;

std::int16_t wrap16(long v)
{
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<unsigned long>(v) & 0xFFFFu));
}

int le16(const std::uint8_t *p)
{
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
}

// Whole `unit`s in `ms`, counted modulo `wrap`; 0 for a span that is negative or not finite.
long wholeUnits(double ms, double unit, long wrap)
{
    if (!(ms > 0.0) || !std::isfinite(ms)) {
        return 0;
    }
    return static_cast<long>(std::fmod(std::floor(ms / unit), static_cast<double>(wrap)));
}

std::string hex(unsigned v)
{
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "0x%02X", v & 0xFFu);
    return buffer;
}

struct TaskState {
    bool running = false;
    int sub = -1; // the subroutine it is in; -1: its own code
    std::size_t pc = 0;
    std::size_t returnPc = 0;
    double sleepUntil = 0.0;
    std::array<std::int16_t, Locals> locals{};

    // A loop that went round once without any state changing, and read nothing that changes
    // by itself but time and sensors, would go round the same way forever: it is parked until
    // the state changes (epoch) or time or a sensor could make a difference (parkWake).
    bool parked = false;
    std::uint64_t parkEpoch = 0;
    double parkWake = Firmware::Never;
    bool hasEdge = false;
    int edgeSub = -1;
    std::size_t edgeTarget = 0;
    std::uint64_t edgeEpoch = 0;
    bool readVolatile = false; // random, the watch, a wait: never parked
    unsigned readTimers = 0; // a bit for each timer
    bool readSensor = false;
};

struct Sensor {
    std::uint8_t type = 0;
    std::uint8_t mode = 0;
    int rotationZero = 0;
    int edges = 0;
    bool lastBool = false;
};

} // namespace

class FirmwareState {
public:
    FirmwareState(Hardware *hardware, std::size_t memory) : hw(hardware), memory(memory) {}

    struct Program {
        std::array<std::vector<std::uint8_t>, Firmware::TasksPerSlot> tasks;
        std::array<std::vector<std::uint8_t>, Firmware::SubroutinesPerSlot> subs;
    };

    Hardware *hw;
    std::size_t memory;
    std::array<Program, Firmware::Slots> programs;
    int slot = 0;
    std::array<TaskState, Firmware::TasksPerSlot> tasks;
    int nextTask = 0;
    std::array<std::int16_t, Firmware::Variables> vars{};
    double clock = 0.0;
    double instructionMs = Firmware::InstructionMs;
    std::array<double, Firmware::Timers> timerZero{};
    std::array<Sensor, Firmware::Sensors> sensors;
    std::array<Output, 3> outputs;
    int watchMinutes = 0;
    double watchSetAt = 0.0;
    std::int16_t message = 0;
    bool hasStore = false;
    int capacity = 0;
    std::vector<std::int16_t> store;
    std::vector<std::uint8_t> storeTypes;
    std::deque<std::string> notes;
    std::uint64_t epoch = 0;
    std::uint32_t rng = 0x2545F491u;

    void note(std::string line)
    {
        notes.push_back(std::move(line));
        while (notes.size() > LogLines) {
            notes.pop_front();
        }
    }

    std::size_t used() const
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

    std::size_t storeBytes() const { return hasStore ? (static_cast<std::size_t>(capacity) + 1) * 3 : 0; }

    void changed() { ++epoch; }

    void stopAll()
    {
        for (TaskState &t : tasks) {
            if (t.running) {
                changed();
            }
            t.running = false;
        }
    }

    bool start(int task)
    {
        if (task < 0 || task >= Firmware::TasksPerSlot || programs[slot].tasks[task].empty()) {
            return false;
        }
        TaskState &t = tasks[task];
        t = TaskState{};
        t.running = true;
        t.sleepUntil = clock;
        changed();
        return true;
    }

    void stop(int task)
    {
        if (tasks[task].running) {
            changed();
        }
        tasks[task].running = false;
    }

    bool runnable(const TaskState &t) const
    {
        if (!t.running || t.sleepUntil > clock) {
            return false;
        }
        return !t.parked || t.parkEpoch != epoch || t.parkWake <= clock;
    }

    // The earliest time, after now, at which a running task that cannot run now could.
    double nextWake() const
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

    double nextTimerTick(unsigned timers) const
    {
        double tick = Firmware::Never;
        for (int i = 0; i < Firmware::Timers; ++i) {
            if (timers & (1u << i)) {
                const double zero = timerZero[static_cast<std::size_t>(i)];
                tick = std::min(tick, zero + 10.0 * (std::floor((clock - zero) / 10.0) + 1.0));
            }
        }
        return tick;
    }

    // Sensors.
    int raw(int port, double at) const
    {
        return hw ? std::clamp(hw->rawSensor(port, at), 0, 1023) : 1023;
    }

    int rotation(int port, double at) const { return hw ? hw->rotation(port, at) : 0; }

    bool pressed(int port, double at) { return raw(port, at) < TouchThreshold; }

    std::int16_t sensorValue(int port, double at)
    {
        Sensor &s = sensors[port];
        const int r = raw(port, at);
        const bool b = r < TouchThreshold;
        if (b != s.lastBool) {
            s.edges += 1;
            s.lastBool = b;
        }
        switch (s.mode & 0xE0) {
        case 0x00:
            return static_cast<std::int16_t>(r);
        case 0x20:
            return b ? 1 : 0;
        case 0x40: // edges
            return wrap16(s.edges);
        case 0x60: // pulses: a press and its release
            return wrap16(s.edges / 2);
        case 0x80:
            if (s.type == 3) {
                return static_cast<std::int16_t>(std::clamp(146 - r / 7, 0, 100));
            }
            return static_cast<std::int16_t>((1023 - r) * 100 / 1023);
        case 0xA0: // tenths of a degree Celsius
            return static_cast<std::int16_t>((785 - r) * 10 / 8);
        case 0xC0:
            return static_cast<std::int16_t>((785 - r) * 10 / 8 * 9 / 5 + 320);
        default: // angle
            return wrap16(static_cast<long>(rotation(port, at)) - s.rotationZero);
        }
    }

    std::int16_t timer(int n, double at, bool fast) const
    {
        return static_cast<std::int16_t>(wholeUnits(at - timerZero[static_cast<std::size_t>(n)], fast ? 10.0 : 100.0, TimerWrap));
    }

    std::int16_t random(int max)
    {
        rng ^= rng << 13;
        rng ^= rng >> 17;
        rng ^= rng << 5;
        return max <= 0 ? 0 : static_cast<std::int16_t>(rng % static_cast<std::uint32_t>(max + 1));
    }

    std::int16_t motorStatus(int n) const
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

    // A source's value; `task` is the reading task (its locals, what it read), -1 the PC.
    std::optional<std::int16_t> read(int task, std::uint8_t source, int arg, double at)
    {
        TaskState *t = task >= 0 ? &tasks[task] : nullptr;
        const bool port = arg >= 0 && arg < Firmware::Sensors;
        switch (source) {
        case Source::Variable:
            if (arg >= 0 && arg < Firmware::Variables) {
                return vars[arg];
            }
            if (t && arg >= LocalFirst && arg < LocalFirst + Locals) {
                return t->locals[arg - LocalFirst];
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
            return 0;
        default:
            return std::nullopt;
        }
    }

    // Returns false when `index` names no variable of this task.
    bool write(TaskState &t, int index, std::int16_t v)
    {
        std::int16_t *cell = nullptr;
        if (index >= 0 && index < Firmware::Variables) {
            cell = &vars[index];
        } else if (index >= LocalFirst && index < LocalFirst + Locals) {
            cell = &t.locals[index - LocalFirst];
        } else {
            return false;
        }
        if (*cell != v) {
            *cell = v;
            changed();
        }
        return true;
    }

    void setOutputs(int mask, auto &&change)
    {
        const std::array<Output, 3> before = outputs;
        for (int i = 0; i < 3; ++i) {
            if (mask & (1 << i)) {
                change(outputs[i]);
            }
        }
        if (outputs != before) {
            changed();
            if (hw) {
                hw->setOutputs(outputs, clock);
            }
        }
    }

    bool createStore(int size)
    {
        if (size < 0) {
            return false;
        }
        const std::size_t others = used() - storeBytes();
        const std::size_t need = size == 0 ? 0 : (static_cast<std::size_t>(size) + 1) * 3;
        if (others + need > memory) {
            return false;
        }
        hasStore = size > 0;
        capacity = size;
        store.clear();
        storeTypes.clear();
        changed();
        return true;
    }

    void step(int index);
    void fault(int index, std::size_t at, const std::string &why);
    bool jump(int index, std::size_t at, long target, std::size_t size);
};

void FirmwareState::fault(int index, std::size_t at, const std::string &why)
{
    const TaskState &t = tasks[index];
    std::string where = "task " + std::to_string(index);
    if (t.sub >= 0) {
        where += " (subroutine " + std::to_string(t.sub) + ")";
    }
    note(why + ": stopped " + where + " at pc " + std::to_string(at));
    stop(index);
}

// A jump to `target` (from the instruction at `at`); false: outside the code, the task stopped.
bool FirmwareState::jump(int index, std::size_t at, long target, std::size_t size)
{
    if (target < 0 || static_cast<std::size_t>(target) > size) {
        fault(index, at, "jump to " + std::to_string(target) + " outside the code (" + std::to_string(size) + " bytes)");
        return false;
    }
    TaskState &t = tasks[index];
    const auto to = static_cast<std::size_t>(target);
    if (to <= at) {
        if (t.hasEdge && t.edgeSub == t.sub && t.edgeTarget == to && t.edgeEpoch == epoch && !t.readVolatile) {
            double wake = Firmware::Never;
            if (t.readTimers) {
                wake = std::min(wake, nextTimerTick(t.readTimers));
            }
            if (t.readSensor) {
                wake = std::min(wake, hw ? hw->nextChangeMs(clock) : Firmware::Never);
            }
            t.parked = true;
            t.parkEpoch = epoch;
            t.parkWake = wake;
        }
        t.hasEdge = true;
        t.edgeSub = t.sub;
        t.edgeTarget = to;
        t.edgeEpoch = epoch;
        t.readVolatile = t.readSensor = false;
        t.readTimers = 0;
    }
    t.pc = to;
    return true;
}

void FirmwareState::step(int index)
{
    TaskState &t = tasks[index];
    t.parked = false;
    const std::vector<std::uint8_t> &code = t.sub < 0 ? programs[slot].tasks[index] : programs[slot].subs[t.sub];
    if (t.pc >= code.size()) {
        if (t.sub >= 0) {
            t.sub = -1;
            t.pc = t.returnPc;
        } else {
            stop(index);
        }
        return;
    }
    const std::size_t at = t.pc;
    const std::uint8_t op = code[at];
    const int length = instructionLength(op);
    if (length == 0) {
        fault(index, at, "unknown opcode " + hex(op));
        return;
    }
    if (at + static_cast<std::size_t>(length) > code.size()) {
        fault(index, at, "instruction " + hex(op) + " cut off by the code's end");
        return;
    }
    const std::uint8_t *b = code.data() + at;
    t.pc = at + static_cast<std::size_t>(length);

    // Reads a source for this task; a source it does not know stops the task.
    const auto get = [&](std::uint8_t source, int arg) -> std::optional<std::int16_t> {
        const auto v = read(index, source, arg, clock);
        if (!v) {
            fault(index, at, "source " + std::to_string(source) + " argument " + std::to_string(arg) + " not readable");
        }
        return v;
    };
    const auto put = [&](int var, std::int16_t v) {
        if (!write(t, var, v)) {
            fault(index, at, "no variable " + std::to_string(var));
            return false;
        }
        return true;
    };

    switch (op) {
    case Op::SetVar:
    case Op::AddVar:
    case Op::SubVar:
    case Op::DivVar:
    case Op::MulVar:
    case Op::SgnVar:
    case Op::AbsVar:
    case Op::AndVar:
    case Op::OrVar: {
        const int var = b[1];
        const auto v = get(b[2], le16(b + 3));
        if (!v) {
            return;
        }
        std::int16_t old = 0;
        if (op != Op::SetVar && op != Op::SgnVar && op != Op::AbsVar) {
            const auto cur = read(index, Source::Variable, var, clock);
            if (!cur) {
                fault(index, at, "no variable " + std::to_string(var));
                return;
            }
            old = *cur;
        }
        const long a = old;
        const long x = *v;
        long r = 0;
        switch (op) {
        case Op::SetVar: r = x; break;
        case Op::AddVar: r = a + x; break;
        case Op::SubVar: r = a - x; break;
        case Op::DivVar: r = x == 0 ? a : a / x; break; // by zero: left as it was
        case Op::MulVar: r = a * x; break;
        case Op::SgnVar: r = (x > 0) - (x < 0); break;
        case Op::AbsVar: r = x < 0 ? -x : x; break;
        case Op::AndVar: r = a & x; break;
        default: r = a | x; break;
        }
        put(var, wrap16(r));
        return;
    }
    case Op::Check:
    case Op::CheckLong: {
        const int relation = b[1] >> 6;
        const auto v1 = get(b[1] & 0x3F, le16(b + 3));
        if (!v1) {
            return;
        }
        const auto v2 = get(b[2], b[2] == Source::Constant ? static_cast<std::int8_t>(b[5]) : b[5]);
        if (!v2) {
            return;
        }
        // The listed relation is the one on which it jumps (the condition it tests failed).
        bool jumps = false;
        switch (relation) {
        case 0: jumps = *v1 <= *v2; break;
        case 1: jumps = *v1 >= *v2; break;
        case 2: jumps = *v1 != *v2; break;
        default: jumps = *v1 == *v2; break;
        }
        if (jumps) {
            const long offset = op == Op::Check ? static_cast<std::int8_t>(b[6]) : le16(b + 6);
            jump(index, at, static_cast<long>(at) + 6 + offset, code.size());
        }
        return;
    }
    case Op::Jump:
        jump(index, at, static_cast<long>(at) + 1 + shortOffset(b[1]), code.size());
        return;
    case Op::JumpLong:
        jump(index, at, static_cast<long>(at) + 1 + longOffset(b[1], b[2]), code.size());
        return;
    case Op::DecJumpNeg:
    case Op::DecJumpNegLong: {
        const auto cur = read(index, Source::Variable, b[1], clock);
        if (!cur) {
            fault(index, at, "no variable " + std::to_string(b[1]));
            return;
        }
        const std::int16_t v = wrap16(*cur - 1);
        put(b[1], v);
        if (v < 0) {
            const long offset = op == Op::DecJumpNeg ? shortOffset(b[2]) : longOffset(b[2], b[3]);
            jump(index, at, static_cast<long>(at) + 2 + offset, code.size());
        }
        return;
    }
    case Op::Wait: {
        const auto v = get(b[1], le16(b + 2));
        if (!v) {
            return;
        }
        t.readVolatile = true;
        if (*v > 0) {
            t.sleepUntil = clock + instructionMs + *v * 10.0;
        }
        return;
    }
    case Op::StartTask:
        if (b[1] >= Firmware::TasksPerSlot) {
            note("start of task " + std::to_string(b[1]) + " ignored: no such task");
        } else {
            start(b[1]);
        }
        return;
    case Op::StopTask:
        if (b[1] >= Firmware::TasksPerSlot) {
            note("stop of task " + std::to_string(b[1]) + " ignored: no such task");
        } else {
            stop(b[1]);
        }
        return;
    case Op::StopAll:
        stopAll();
        return;
    case Op::GoSub: {
        const int sub = b[1];
        if (t.sub >= 0) {
            fault(index, at, "subroutine called from a subroutine");
        } else if (sub >= Firmware::SubroutinesPerSlot || programs[slot].subs[sub].empty()) {
            fault(index, at, "no subroutine " + std::to_string(sub));
        } else {
            t.returnPc = t.pc;
            t.sub = sub;
            t.pc = 0;
        }
        return;
    }
    case Op::Out:
        if ((b[1] & 0xC0) != 0xC0) {
            const OutputMode mode = (b[1] & 0x80) ? OutputMode::On : (b[1] & 0x40) ? OutputMode::Brake : OutputMode::Float;
            setOutputs(b[1] & 7, [&](Output &o) { o.mode = mode; });
        }
        return;
    case Op::Dir:
        switch (b[1] & 0xC0) {
        case 0x80: setOutputs(b[1] & 7, [](Output &o) { o.forward = true; }); break;
        case 0x00: setOutputs(b[1] & 7, [](Output &o) { o.forward = false; }); break;
        case 0x40: setOutputs(b[1] & 7, [](Output &o) { o.forward = !o.forward; }); break;
        default: break;
        }
        return;
    case Op::Power: {
        const auto v = get(b[2], b[2] == Source::Constant ? static_cast<std::int8_t>(b[3]) : b[3]);
        if (v) {
            const int power = std::clamp<int>(*v, 0, 7);
            setOutputs(b[1] & 7, [&](Output &o) { o.power = power; });
        }
        return;
    }
    case Op::SensorType:
    case Op::SensorMode:
    case Op::SensorClear: {
        const int port = b[1];
        if (port >= Firmware::Sensors) {
            fault(index, at, "no sensor " + std::to_string(port));
            return;
        }
        Sensor &s = sensors[port];
        if (op == Op::SensorType) {
            s.type = b[2];
        } else if (op == Op::SensorMode) {
            s.mode = b[2];
        } else {
            s.rotationZero = rotation(port, clock);
            s.edges = 0;
        }
        changed();
        return;
    }
    case Op::ClearTimer:
        if (b[1] >= Firmware::Timers) {
            fault(index, at, "no timer " + std::to_string(b[1]));
            return;
        }
        timerZero[b[1]] = clock;
        changed();
        return;
    case Op::Set: {
        const auto v = get(b[3], le16(b + 4));
        if (!v) {
            return;
        }
        if (b[1] == Source::Variable) {
            put(b[2], *v);
        } else if (b[1] == Source::Indirect) {
            const auto index = get(Source::Variable, b[2]);
            if (index) {
                put(*index, *v);
            }
        } else if ((b[1] == Source::Timer || b[1] == Source::FastTimer) && b[2] < Firmware::Timers) {
            timerZero[b[2]] = clock - *v * (b[1] == Source::Timer ? 100.0 : 10.0);
            changed();
        }
        return; // other settings (the serial port's, ...) have nothing to act on here
    }
    case Op::DatalogCreate:
        if (!createStore(le16(b + 1))) {
            note("task " + std::to_string(index) + ": no memory for a datalog of " + std::to_string(le16(b + 1)));
        }
        return;
    case Op::DatalogAdd: {
        std::uint8_t type = 0;
        const int arg = b[2];
        switch (b[1]) {
        case Source::Variable:
            if (arg >= Firmware::Variables) {
                note("task " + std::to_string(index) + ": variable " + std::to_string(arg) + " cannot be logged");
                return;
            }
            type = static_cast<std::uint8_t>(arg);
            break;
        case Source::Timer:
            type = static_cast<std::uint8_t>(0x20 + (arg & 3));
            break;
        case Source::SensorValue:
            type = static_cast<std::uint8_t>(0x40 + arg);
            break;
        case Source::Watch:
            type = 0x80;
            break;
        default:
            note("task " + std::to_string(index) + ": source " + std::to_string(b[1]) + " cannot be logged");
            return;
        }
        const auto v = get(b[1], arg);
        if (!v) {
            return;
        }
        if (!hasStore || static_cast<int>(store.size()) >= capacity) {
            return; // refused; the program goes on
        }
        store.push_back(*v);
        storeTypes.push_back(type);
        changed();
        return;
    }
    case Op::SetWatch:
        watchMinutes = (b[1] % 24) * 60 + b[2] % 60;
        watchSetAt = clock;
        changed();
        return;
    case Op::SelectProgram:
        if (b[1] < Firmware::Slots) {
            stopAll();
            slot = b[1];
        }
        return;
    case Op::PowerOff:
        note("task " + std::to_string(index) + " turned the RCX off: every task stopped");
        stopAll();
        return;
    case Op::SetMessage:
        // An infrared message goes out; nobody here hears it.
        return;
    case Op::ClearMessage:
        if (message != 0) {
            message = 0;
            changed();
        }
        return;
    default:
        // Accepted and without effect here: sounds, the display, priorities, events,
        // global output settings, transmitter power, sleep time.
        return;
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
    d->instructionMs = std::isfinite(ms) ? std::max(ms, 1e-6) : InstructionMs;
}

double Firmware::instructionMs() const { return d->instructionMs; }

double Firmware::clockMs() const { return d->clock; }

bool Firmware::startTask(int task, double nowMs)
{
    if (std::isfinite(nowMs) && nowMs > d->clock && !running()) {
        d->clock = nowMs; // nothing ran meanwhile: the task starts when asked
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
        int chosen = -1;
        for (int i = 0; i < TasksPerSlot; ++i) {
            const int k = (s.nextTask + i) % TasksPerSlot;
            if (s.runnable(s.tasks[k])) {
                chosen = k;
                break;
            }
        }
        if (chosen < 0) {
            s.clock = std::min(nowMs, s.nextWake());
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
}

double Firmware::nextDueMs() const
{
    const FirmwareState &s = *d;
    for (const TaskState &t : s.tasks) {
        if (s.runnable(t)) {
            return s.clock + SliceMs;
        }
    }
    return s.nextWake();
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

void Firmware::reset()
{
    auto fresh = std::make_unique<FirmwareState>(d->hw, d->memory);
    fresh->clock = d->clock;
    fresh->instructionMs = d->instructionMs;
    fresh->timerZero.fill(d->clock);
    fresh->watchSetAt = d->clock;
    fresh->epoch = d->epoch + 1;
    fresh->notes = std::move(d->notes);
    fresh->note("firmware reset");
    const bool outputsChanged = fresh->outputs != d->outputs;
    d = std::move(fresh);
    if (d->hw && outputsChanged) {
        d->hw->setOutputs(d->outputs, d->clock);
    }
}

std::vector<std::string> Firmware::log() const { return {d->notes.begin(), d->notes.end()}; }

} // namespace rig
