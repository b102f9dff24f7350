// One instruction's effect on the RCX beyond its task's own flow: outputs, sensors, timers,
// counters, events, the datalog, the watch, messages, the sleep timer, the program slot and
// power. Interpreter.cpp decodes the instruction and hands these over.

#include "FirmwareState.h"
#include "Opcodes.h"

#include <algorithm>

namespace rig {

// Applies the instructions that change firmware state outside a task's control flow, switching on
// the opcode with the instruction's bytes in b (b[1] onward are operands). Each case checks its
// index against the firmware's limits, reports an out-of-range one through fault (or note, for
// datalog problems) and then leaves the state untouched. Cases call changed() after they alter
// state; SetMessageBuffer and ClearMessage do so only when the message actually differs. Operands
// that name a source are read through operand, which can fail and so end the case early. Output
// changes go through setOutputs with a lambda that edits each selected output.
void FirmwareState::effect(int index, std::size_t at, std::uint8_t op, const std::uint8_t *b)
{
    switch (op) {
    case Op::IncCounter:
    case Op::DecCounter:
    case Op::ClearCounter: {
        if (b[1] >= facts::Counters) {
            fault(index, at, "no counter " + std::to_string(b[1]));
            return;
        }
        std::int16_t &c = counters[b[1]];
        // The sum is computed in int and passed through wrap16 before it is stored in the 16-bit
        // counter.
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
        // The new minutes count from this instruction, not from whenever the timer last started.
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
    case Op::Out:
        // Bits 7 and 6 choose the mode (0x80 on, 0x40 brake, neither float) and the low three bits
        // select the outputs. With both mode bits set, the instruction leaves the outputs as they
        // were.
        if ((b[1] & 0xC0) != 0xC0) {
            const OutputMode mode = (b[1] & 0x80) ? OutputMode::On : (b[1] & 0x40) ? OutputMode::Brake : OutputMode::Float;
            setOutputs(b[1] & 7, [&](Output &o) { o.mode = mode; });
        }
        return;
    case Op::Dir:
        // 0x80 sets forward, 0x00 sets reverse, 0x40 flips each selected output's direction, and
        // 0xC0 does nothing.
        switch (b[1] & 0xC0) {
        case 0x80: setOutputs(b[1] & 7, [](Output &o) { o.forward = true; }); break;
        case 0x00: setOutputs(b[1] & 7, [](Output &o) { o.forward = false; }); break;
        case 0x40: setOutputs(b[1] & 7, [](Output &o) { o.forward = !o.forward; }); break;
        default: break;
        }
        return;
    case Op::Power: {
        // A constant's byte is read as signed, so 0xFF gives -1, which the clamp turns into power
        // 0; 9 would become 7.
        const auto v = operand(index, at, b[2], b[2] == Source::Constant ? static_cast<std::int8_t>(b[3]) : b[3]);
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
            // The current rotation becomes the new zero, so later readings count from here.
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
        const auto v = operand(index, at, b[3], le16(b + 4));
        if (!v) {
            return;
        }
        if (b[1] == Source::Variable) {
            assign(index, at, b[2], *v);
        } else if (b[1] == Source::Indirect) {
            const auto var = operand(index, at, Source::Variable, b[2]);
            if (var) {
                assign(index, at, *var, *v);
            }
        } else if ((b[1] == Source::Timer || b[1] == Source::FastTimer) && b[2] < Firmware::Timers) {
            // Moving the zero back by v ticks makes an immediate read return v: setting 5 places
            // the zero five ticks of that timer's resolution before now.
            timerZero[b[2]] = clock - *v * (b[1] == Source::Timer ? facts::TimerTickMs : facts::FastTimerTickMs);
            changed();
        } else if (b[1] == Source::Counter && b[2] < facts::Counters) {
            counters[b[2]] = *v;
            changed();
        } else if (b[1] == Source::Serial && b[2] < serial.size()) {
            // Only the low byte is kept: 0x1234 is stored as 0x34.
            serial[b[2]] = static_cast<std::int16_t>(*v & 0xFF);
            changed();
        } else if (b[1] >= Source::ClickCounter && b[1] <= Source::ClickTime && b[2] < facts::Events) {
            EventState &e = events[b[2]];
            // The array's order follows the source numbers from ClickCounter to ClickTime, so b[1]
            // - ClickCounter picks the matching field.
            std::int16_t *field[] = {&e.clickCounter, &e.upper, &e.lower, &e.hysteresis, &e.clickTime};
            *field[b[1] - Source::ClickCounter] = *v;
            changed();
        } else {
            fault(index, at, "set of source " + std::to_string(b[1]) + " argument " + std::to_string(b[2]) + " not modeled");
        }
        return;
    }
    case Op::DatalogCreate:
        // createStore has already discarded the old store even when it refuses the new one.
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
            // Logged types: a variable logs as its own index, timer n (masked to 0 to 3) as
            // 0x20+n, sensor n as 0x40+n, and the watch as 0x80.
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
        const auto v = operand(index, at, b[1], arg);
        if (!v) {
            return;
        }
        // capacity counts only data entries; the size entry is not part of store.
        if (!hasStore || static_cast<int>(store.size()) >= capacity) {
            return; // refused; the program goes on
        }
        store.push_back(*v);
        storeTypes.push_back(type);
        changed();
        return;
    }
    case Op::SetWatch:
        // Hours wrap at 24 and minutes at 60: 25 and 70 give 1*60 + 10 = 70 minutes.
        watchMinutes = (b[1] % 24) * 60 + b[2] % 60;
        watchSetAt = clock;
        changed();
        return;
    case Op::SelectProgram:
        // Every task stops before the slot changes; an out-of-range slot is ignored and nothing
        // stops.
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
