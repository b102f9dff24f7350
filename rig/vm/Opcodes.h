#pragma once
// The RCX 2.0 bytecode as nqc emits it (`nqc -TRCX2 -L` lists each instruction with its
// bytes): opcodes, sources, instruction lengths and the jump offsets' encodings.

#include <cstdint>

namespace rig {

namespace Op {
constexpr std::uint8_t SetVar = 0x14;     // setv var, source, value16
constexpr std::uint8_t AddVar = 0x24;     // sumv
constexpr std::uint8_t SubVar = 0x34;     // subv
constexpr std::uint8_t DivVar = 0x44;     // divv
constexpr std::uint8_t MulVar = 0x54;     // mulv
constexpr std::uint8_t SgnVar = 0x64;     // sgnv
constexpr std::uint8_t AbsVar = 0x74;     // absv
constexpr std::uint8_t AndVar = 0x84;     // andv
constexpr std::uint8_t OrVar = 0x94;      // orv
constexpr std::uint8_t Check = 0x85;      // chk relation|source1, source2, value1 16, value2 8, offset 8
constexpr std::uint8_t CheckLong = 0x95;  // chkl ... offset 16
constexpr std::uint8_t Jump = 0x27;       // jmp offset (bit 7: backwards)
constexpr std::uint8_t JumpLong = 0x72;   // jmpl offset, 15 bits with bit 7 of the first byte: backwards
constexpr std::uint8_t DecJumpNeg = 0xF2;     // decvjn var, offset
constexpr std::uint8_t DecJumpNegLong = 0xF3; // decvjnl var, offset (as jmpl)
constexpr std::uint8_t Wait = 0x43;       // wait source, value16 (10 ms ticks)
constexpr std::uint8_t StartTask = 0x71;
constexpr std::uint8_t StopTask = 0x81;
constexpr std::uint8_t StopAll = 0x50;
constexpr std::uint8_t GoSub = 0x17;      // calls n
constexpr std::uint8_t Out = 0x21;        // out mask|mode (0x80 on, 0x40 off, 0x00 float)
constexpr std::uint8_t Dir = 0xE1;        // dir mask|dir (0x80 forward, 0x00 reverse, 0x40 flip)
constexpr std::uint8_t Power = 0x13;      // pwr mask, source, value8
constexpr std::uint8_t SensorType = 0x32; // sent port, type
constexpr std::uint8_t SensorMode = 0x42; // senm port, mode|slope
constexpr std::uint8_t SensorClear = 0xD1;
constexpr std::uint8_t ClearTimer = 0xA1;
constexpr std::uint8_t Set = 0x05;        // set destination source, index, source, value16
constexpr std::uint8_t DatalogCreate = 0x52; // logz size16
constexpr std::uint8_t DatalogAdd = 0x62;    // log source, value8
constexpr std::uint8_t PlaySound = 0x51;
constexpr std::uint8_t PlayTone = 0x23;
constexpr std::uint8_t PlayToneVar = 0x02;
constexpr std::uint8_t ClearSound = 0x80;
constexpr std::uint8_t Mute = 0xD0;
constexpr std::uint8_t Unmute = 0xE0;
constexpr std::uint8_t View = 0x33;
constexpr std::uint8_t UserDisplay = 0xE5;
constexpr std::uint8_t SetWatch = 0x22;
constexpr std::uint8_t TxPower = 0x31;
constexpr std::uint8_t SetMessage = 0xB2;
constexpr std::uint8_t ClearMessage = 0x90;
constexpr std::uint8_t SleepTime = 0xB1;
constexpr std::uint8_t PowerOff = 0x60;
constexpr std::uint8_t SelectProgram = 0x91;
constexpr std::uint8_t Priority = 0xD7;
constexpr std::uint8_t Acquire = 0x73;    // monal: resources, handler
constexpr std::uint8_t AcquireEnd = 0xA0; // monax
constexpr std::uint8_t Monitor = 0xB4;    // mone: events, handler
constexpr std::uint8_t MonitorEnd = 0xB0; // monex
constexpr std::uint8_t SetEvent = 0x93;   // sete
constexpr std::uint8_t GlobalOut = 0x67;
constexpr std::uint8_t GlobalDir = 0x77;
constexpr std::uint8_t GlobalPower = 0xA3;
constexpr std::uint8_t Return = 0xF6;        // rets: back from a subroutine (nqc jumps to the end instead)
constexpr std::uint8_t SetLoop = 0x82;       // loops source, value8: push a loop counter (the first RCX's)
constexpr std::uint8_t CheckLoop = 0x37;     // loopc offset8: counter 0: pop and jump, else count down
constexpr std::uint8_t CheckLoopLong = 0x92; // loopcl offset16
constexpr std::uint8_t IncCounter = 0x97;    // cnti n
constexpr std::uint8_t DecCounter = 0xA7;    // cntd n
constexpr std::uint8_t ClearCounter = 0xB7;  // cntz n
constexpr std::uint8_t ClearAllEvents = 0x06; // dele
constexpr std::uint8_t SendSerial = 0xC2;    // uart first, count
constexpr std::uint8_t SetMessageBuffer = 0xF7; // msgs value8
} // namespace Op

namespace Source {
constexpr std::uint8_t Variable = 0;
constexpr std::uint8_t Timer = 1; // 100 ms
constexpr std::uint8_t Constant = 2;
constexpr std::uint8_t MotorStatus = 3;
constexpr std::uint8_t Random = 4;
constexpr std::uint8_t Program = 8;
constexpr std::uint8_t SensorValue = 9;
constexpr std::uint8_t SensorType = 10;
constexpr std::uint8_t SensorMode = 11;
constexpr std::uint8_t SensorRaw = 12;
constexpr std::uint8_t SensorBool = 13;
constexpr std::uint8_t Watch = 14;
constexpr std::uint8_t Message = 15;
constexpr std::uint8_t Counter = 21;
constexpr std::uint8_t ActiveEvents = 23;
constexpr std::uint8_t EventState = 25;
constexpr std::uint8_t ClickCounter = 27;
constexpr std::uint8_t UpperLimit = 28;
constexpr std::uint8_t LowerLimit = 29;
constexpr std::uint8_t Hysteresis = 30;
constexpr std::uint8_t ClickTime = 31;
constexpr std::uint8_t Serial = 33; // 0..15 the bytes SendSerial sends, 16 packet, 17 comm
constexpr std::uint8_t Battery = 34;          // millivolts
constexpr std::uint8_t FirmwareVersion = 35;
constexpr std::uint8_t FastTimer = 26; // 10 ms
constexpr std::uint8_t Indirect = 36;  // the variable whose number a variable holds (arrays)
} // namespace Source

// Bytes of the instruction, opcode included; 0 for an opcode this firmware does not know.
// Many carry `opcode & 7` parameter bytes, but not all (the jumps, the checks, setp, gout,
// gdir): each length here is the one nqc's listings show.
constexpr int instructionLength(std::uint8_t op)
{
    switch (op) {
    case Op::StopAll: case Op::ClearSound: case Op::Mute: case Op::Unmute: case Op::ClearMessage:
    case Op::PowerOff: case Op::AcquireEnd: case Op::MonitorEnd: case Op::Return: case Op::ClearAllEvents:
        return 1;
    case Op::Jump: case Op::GoSub: case Op::StartTask: case Op::StopTask: case Op::Out:
    case Op::Dir: case Op::SensorClear: case Op::ClearTimer: case Op::PlaySound:
    case Op::TxPower: case Op::SleepTime: case Op::SelectProgram: case Op::Priority:
    case Op::GlobalOut: case Op::GlobalDir: case Op::CheckLoop: case Op::IncCounter: case Op::DecCounter:
    case Op::ClearCounter: case Op::SetMessageBuffer:
        return 2;
    case Op::JumpLong: case Op::DecJumpNeg: case Op::SensorType: case Op::SensorMode:
    case Op::DatalogCreate: case Op::DatalogAdd: case Op::PlayToneVar: case Op::SetWatch:
    case Op::SetMessage: case Op::SetLoop: case Op::CheckLoopLong: case Op::SendSerial:
        return 3;
    case Op::DecJumpNegLong: case Op::Wait: case Op::Power: case Op::PlayTone: case Op::View:
    case Op::Acquire: case Op::SetEvent: case Op::GlobalPower:
        return 4;
    case Op::SetVar: case Op::AddVar: case Op::SubVar: case Op::DivVar: case Op::MulVar:
    case Op::SgnVar: case Op::AbsVar: case Op::AndVar: case Op::OrVar: case Op::Monitor:
        return 5;
    case Op::Set: case Op::UserDisplay:
        return 6;
    case Op::Check:
        return 7;
    case Op::CheckLong:
        return 8;
    default:
        return 0;
    }
}

// chk's and loopc's one offset byte is unsigned (0..255, forward only); nqc chooses the short
// form whenever the distance fits, though its listing prints distances above 127 negative.

// jmp's and decvjn's one offset byte: bit 7 backwards, bits 0..6 the distance.
constexpr long shortOffset(std::uint8_t b)
{
    return (b & 0x80) ? -static_cast<long>(b & 0x7F) : static_cast<long>(b & 0x7F);
}

// jmpl's and decvjnl's two: the first byte's bit 7 backwards, its bits 0..6 and the second
// byte's eight bits above them the distance.
constexpr long longOffset(std::uint8_t lo, std::uint8_t hi)
{
    const long distance = static_cast<long>(lo & 0x7F) | (static_cast<long>(hi) << 7);
    return (lo & 0x80) ? -distance : distance;
}

} // namespace rig
