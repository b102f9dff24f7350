// One instruction of a task: the RCX 2.0 bytecode as nqc emits it, and the first RCX's loop
// counters the 2.0 firmware still runs. What the firmware does not model stops the task with
// a line in the log naming the opcode or source and the program counter.

#include "FirmwareState.h"
#include "Opcodes.h"

#include <algorithm>
#include <cstdio>

namespace rig {

namespace {

std::int16_t wrap16(long v)
{
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<unsigned long>(v) & 0xFFFFu));
}

int le16(const std::uint8_t *p)
{
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
}

unsigned ule16(const std::uint8_t *p)
{
    return static_cast<unsigned>(p[0] | (p[1] << 8));
}

std::string hex(unsigned v)
{
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "0x%02X", v & 0xFFu);
    return buffer;
}

// Opcodes nqc emits for an RCX 2.0 that this firmware does not run: named in the log.
const char *notModeled(std::uint8_t op)
{
    switch (op) {
    case 0x03: return "Event";
    case 0x04: return "CalibrateEvent";
    default: return nullptr;
    }
}

} // namespace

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
                // The first sample that could see the hardware's next change: never the one
                // already read.
                const double change = hw ? hw->nextChangeMs(clock) : Firmware::Never;
                wake = std::min(wake, nextSampleTime(std::max(change, sampleTime(clock) + facts::SamplePeriodMs)));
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
        const char *name = notModeled(op);
        fault(index, at, name ? "opcode " + hex(op) + " (" + name + ") not modeled" : "unknown opcode " + hex(op));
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
        case Op::AbsVar: r = std::min(x < 0 ? -x : x, 32767L); break; // abs(-32768) is 32767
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
            const long offset = op == Op::Check ? static_cast<long>(b[6]) : le16(b + 6);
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
    case Op::Return:
        if (t.sub >= 0) {
            t.sub = -1;
            t.pc = t.returnPc;
        } else {
            stop(index); // assumed: a return in a task's own code ends it, as its end does
        }
        return;
    case Op::SetLoop: {
        // The count byte of a constant is unsigned (0..255).
        const auto v = b[1] == Source::Constant ? std::optional<std::int16_t>(b[2]) : get(b[1], b[2]);
        if (!v) {
            return;
        }
        if (t.loopDepth == facts::LoopCounterDepth) {
            std::copy(t.loops.begin() + 1, t.loops.end(), t.loops.begin());
            --t.loopDepth;
        }
        t.loops[static_cast<std::size_t>(t.loopDepth++)] = std::max<int>(*v, 0);
        return;
    }
    case Op::CheckLoop:
    case Op::CheckLoopLong: {
        if (t.loopDepth == 0) {
            fault(index, at, "loop counter checked with none set");
            return;
        }
        int &count = t.loops[static_cast<std::size_t>(t.loopDepth - 1)];
        if (count > 0) {
            --count;
        } else {
            --t.loopDepth;
            const long offset = op == Op::CheckLoop ? static_cast<long>(b[1]) : static_cast<long>(ule16(b + 1));
            jump(index, at, static_cast<long>(at) + 1 + offset, code.size());
        }
        changed(); // the count is state: a loop that counts is no idle poll
        return;
    }
    case Op::IncCounter:
    case Op::DecCounter:
    case Op::ClearCounter: {
        if (b[1] >= facts::Counters) {
            fault(index, at, "no counter " + std::to_string(b[1]));
            return;
        }
        std::int16_t &c = counters[b[1]];
        c = op == Op::ClearCounter ? std::int16_t{0} : wrap16(c + (op == Op::IncCounter ? 1 : -1));
        changed();
        return;
    }
    case Op::SetEvent: {
        if (b[1] >= facts::Events) {
            fault(index, at, "no event " + std::to_string(b[1]));
            return;
        }
        EventState &e = events[b[1]];
        e.source = b[2];
        e.type = b[3];
        changed();
        return;
    }
    case Op::ClearAllEvents:
        for (EventState &e : events) {
            e.source = 0;
            e.type = 16;
        }
        changed();
        return;
    case Op::SleepTime:
        sleepMinutes = b[1];
        sleepFrom = clock;
        changed();
        return;
    case Op::SetMessageBuffer:
        if (message != b[1]) {
            message = b[1];
            changed();
        }
        return;
    case Op::SendSerial:
        // The bytes go out by infrared; nobody here hears them.
        return;
    case Op::GoSub: {
        const int sub = b[1];
        if (t.sub >= 0) {
            fault(index, at, "subroutine called from a subroutine");
        } else if (sub >= Firmware::SubroutinesPerSlot || programs[slot].subs[sub].empty()) {
            // The firmware does nothing; the task goes on.
            note("task " + std::to_string(index) + ": call of subroutine " + std::to_string(sub) +
                 ", which does not exist, at pc " + std::to_string(at) + ": nothing done");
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
        SensorState &s = sensors[port];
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
            timerZero[b[2]] = clock - *v * (b[1] == Source::Timer ? facts::TimerTickMs : facts::FastTimerTickMs);
            changed();
        } else if (b[1] == Source::Counter && b[2] < facts::Counters) {
            counters[b[2]] = *v;
            changed();
        } else if (b[1] == Source::Serial && b[2] < serial.size()) {
            serial[b[2]] = static_cast<std::int16_t>(*v & 0xFF);
            changed();
        } else if (b[1] >= Source::ClickCounter && b[1] <= Source::ClickTime && b[2] < facts::Events) {
            EventState &e = events[b[2]];
            std::int16_t *field[] = {&e.clickCounter, &e.upper, &e.lower, &e.hysteresis, &e.clickTime};
            *field[b[1] - Source::ClickCounter] = *v;
            changed();
        } else {
            fault(index, at, "set of source " + std::to_string(b[1]) + " argument " + std::to_string(b[2]) + " not modeled");
        }
        return;
    }
    case Op::DatalogCreate:
        if (!createStore(le16(b + 1))) {
            note("task " + std::to_string(index) + ": no memory for a datalog of " + std::to_string(le16(b + 1)) +
                 " at pc " + std::to_string(at) + ": refused, the old one gone");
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
        powerOff("task " + std::to_string(index) + " turned the RCX off");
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
        // Accepted and without effect here: sounds, the display, priorities, monitors (no
        // event is ever raised), global output settings, transmitter power.
        return;
    }
}

} // namespace rig
