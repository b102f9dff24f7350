// One instruction of a task: the RCX 2.0 bytecode as nqc emits it, and the first RCX's loop
// counters the 2.0 firmware still runs. What the firmware does not model stops the task with
// a line in the log naming the opcode or source and the program counter.

#include "FirmwareState.h"
#include "Opcodes.h"

#include <algorithm>
#include <cstdio>

namespace rig {

namespace {

// Reads a 16-bit operand unsigned (0..65535), unlike le16, which reads it signed; CheckLoopLong's
// forward offset uses it.
unsigned ule16(const std::uint8_t *p)
{
    return static_cast<unsigned>(p[0] | (p[1] << 8));
}

// Formats only the low byte as two upper-case hex digits, so 200 comes out as "0xC8"; this is for
// log lines.
std::string hex(unsigned v)
{
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "0x%02X", v & 0xFFu);
    return buffer;
}

// Opcodes nqc emits for an RCX 2.0 that this firmware does not run: named in the log.
const char *notModeled(std::uint8_t op)
{
    // Only these two opcodes get a name; any other opcode with no length comes back null and is
    // logged as "unknown opcode".
    switch (op) {
    case 0x03: return "Event";
    case 0x04: return "CalibrateEvent";
    default: return nullptr;
    }
}

} // namespace

// Logs the task, its subroutine when it is in one, and the faulting instruction's pc, then stops
// the task. Every caller returns right after this.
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
    // A target equal to the code's size is allowed. It lands on the code's end, which the next
    // step treats as a return or the task's end; in 10 bytes of code, a jump to 10 ends it.
    if (target < 0 || static_cast<std::size_t>(target) > size) {
        fault(index, at, "jump to " + std::to_string(target) + " outside the code (" + std::to_string(size) + " bytes)");
        return false;
    }
    TaskState &t = tasks[index];
    const auto to = static_cast<std::size_t>(target);
    // A jump back (or onto itself) closes a loop. If the same edge is taken again in the same
    // code, no state changed since the last pass (same epoch), and nothing volatile was read, the
    // loop would repeat forever, so the task is parked until a read timer ticks or a sensor sample
    // could differ.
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
                // Takes the later of the hardware's next change and the sample after the current
                // one, then the first sample at or after that; with no change coming, this gives
                // Never.
                wake = std::min(wake, nextSampleTime(std::max(change, sampleTime(clock) + facts::SamplePeriodMs)));
            }
            t.parked = true;
            t.parkEpoch = epoch;
            t.parkWake = wake;
        }
        // Each backward jump starts a new pass: the edge is recorded and the read flags are
        // cleared, so only what the next pass reads decides whether it parks.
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

std::optional<std::int16_t> FirmwareState::operand(int index, std::size_t at, std::uint8_t source, int arg)
{
    // Operands are read at the firmware's own clock, not at the rig's time.
    const auto v = read(index, source, arg, clock);
    if (!v) {
        fault(index, at, "source " + std::to_string(source) + " argument " + std::to_string(arg) + " not readable");
    }
    return v;
}

bool FirmwareState::assign(int index, std::size_t at, int var, std::int16_t v)
{
    if (!write(tasks[index], var, v)) {
        fault(index, at, "no variable " + std::to_string(var));
        return false;
    }
    return true;
}

void FirmwareState::step(int index)
{
    TaskState &t = tasks[index];
    // Any task that gets a step is no longer parked; advance decides when a parked task may step
    // again.
    t.parked = false;
    const std::vector<std::uint8_t> &code = t.sub < 0 ? programs[slot].tasks[index] : programs[slot].subs[t.sub];
    // Running off the end of a subroutine returns to the caller; running off the end of a task's
    // own code stops the task.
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
    // A length of 0 from instructionLength means the opcode is not run here.
    if (length == 0) {
        const char *name = notModeled(op);
        fault(index, at, name ? "opcode " + hex(op) + " (" + name + ") not modeled" : "unknown opcode " + hex(op));
        return;
    }
    // Checks that the whole instruction lies inside the code before any operand byte is read
    // through b.
    if (at + static_cast<std::size_t>(length) > code.size()) {
        fault(index, at, "instruction " + hex(op) + " cut off by the code's end");
        return;
    }
    const std::uint8_t *b = code.data() + at;
    // The pc moves past the instruction before it runs, so a jump overrides it and GoSub saves the
    // following instruction as the return point.
    t.pc = at + static_cast<std::size_t>(length);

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
        // Layout: b[1] is the variable, b[2] the source, and b[3..4] the source's signed argument.
        const int var = b[1];
        const auto v = operand(index, at, b[2], le16(b + 3));
        if (!v) {
            return;
        }
        std::int16_t old = 0;
        // Set, Sgn and Abs work on the operand alone, so only the other operations read the
        // variable's old value.
        if (op != Op::SetVar && op != Op::SgnVar && op != Op::AbsVar) {
            const auto cur = read(index, Source::Variable, var, clock);
            if (!cur) {
                fault(index, at, "no variable " + std::to_string(var));
                return;
            }
            old = *cur;
        }
        // The operation is done in long and then wrapped to 16 bits: 30000 + 10000 gives 40000,
        // which is stored as -25536, and -32768 / -1 gives 32768, stored as -32768.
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
        assign(index, at, var, wrap16(r));
        return;
    }
    case Op::Check:
    case Op::CheckLong: {
        // The top two bits of b[1] give the relation and its low six bits give the first source,
        // whose argument is b[3..4]; the second source is b[2] with argument b[5], read as a
        // signed byte when it is a constant.
        const int relation = b[1] >> 6;
        const auto v1 = operand(index, at, b[1] & 0x3F, le16(b + 3));
        if (!v1) {
            return;
        }
        const auto v2 = operand(index, at, b[2], b[2] == Source::Constant ? static_cast<std::int8_t>(b[5]) : b[5]);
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
            // The offset counts from at + 6. Check's offset byte is unsigned and CheckLong's is
            // signed 16-bit, so a Check at 20 with b[6] = 5 jumps to 31.
            const long offset = op == Op::Check ? static_cast<long>(b[6]) : le16(b + 6);
            jump(index, at, static_cast<long>(at) + 6 + offset, code.size());
        }
        return;
    }
    case Op::Jump:
        // The jump offsets count from the byte after the opcode.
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
        // The decrement wraps, so -32768 becomes 32767 and does not jump. The offset counts from
        // at + 2.
        const std::int16_t v = wrap16(*cur - 1);
        assign(index, at, b[1], v);
        if (v < 0) {
            const long offset = op == Op::DecJumpNeg ? shortOffset(b[2]) : longOffset(b[2], b[3]);
            jump(index, at, static_cast<long>(at) + 2 + offset, code.size());
        }
        return;
    }
    case Op::Wait: {
        const auto v = operand(index, at, b[1], le16(b + 2));
        if (!v) {
            return;
        }
        // A Wait marks the pass volatile, so a loop that waits is never parked.
        t.readVolatile = true;
        if (*v > 0) {
            // The wait ends one instruction's time plus the value in tens of ms later: 50 gives
            // 500 ms plus instructionMs. A value of zero or less does not sleep.
            t.sleepUntil = clock + instructionMs + *v * 10.0;
        }
        return;
    }
    case Op::StartTask:
        // A task number out of range is only noted, and the calling task goes on.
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
        const auto v = b[1] == Source::Constant ? std::optional<std::int16_t>(b[2]) : operand(index, at, b[1], b[2]);
        if (!v) {
            return;
        }
        // When every level is in use, the outermost counter is dropped and the rest shift down,
        // making room for the new innermost one. A negative count is stored as 0.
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
        // A counter above 0 is decremented and the loop falls through; at 0 it is popped and the
        // jump is taken. A count of 2 falls through two checks and jumps on the third.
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
    case Op::GoSub: {
        const int sub = b[1];
        // A call from inside a subroutine stops the task. A call of a missing subroutine is only
        // logged, and the task goes on.
        if (t.sub >= 0) {
            fault(index, at, "subroutine called from a subroutine");
        } else if (sub >= Firmware::SubroutinesPerSlot || programs[slot].subs[sub].empty()) {
            // The firmware does nothing; the task goes on.
            note("task " + std::to_string(index) + ": call of subroutine " + std::to_string(sub) +
                 ", which does not exist, at pc " + std::to_string(at) + ": nothing done");
        } else {
            // t.pc already points past the GoSub, so the return resumes at the following
            // instruction.
            t.returnPc = t.pc;
            t.sub = sub;
            t.pc = 0;
        }
        return;
    }
    default:
        // Every other opcode is run by effect, which acts on the rest of the RCX.
        effect(index, at, op, b);
        return;
    }
}

} // namespace rig
