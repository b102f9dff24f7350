#pragma once
// The RCX 2.0 firmware as the rig runs it: program slots holding the bytecode nqc emits,
// tasks interleaved on the rig's clock, variables, timers, sensors, outputs and the record
// store (datalog). Plain C++, no clock and no I/O of its own: the rig hands it the time
// (ms since the rig started) and a Hardware for what the outputs drive and the sensors read.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "RcxFacts.h"

namespace rig {

enum class OutputMode { Brake, On, Float }; // Off() brakes
struct Output {
    OutputMode mode = OutputMode::Float;
    bool forward = true;
    int power = 7; // 0..7
    bool operator==(const Output &) const = default;
};

// What the program's outputs drive and its sensors read: the rig's mechanics, in the rig's
// clock (ms).
class Hardware {
public:
    virtual ~Hardware() = default;
    // Called whenever one output changes.
    virtual void setOutputs(const std::array<Output, 3> &outputs, double nowMs) = 0;
    // 0..1023 as the input's A/D reads it (light: lower = brighter, as a real RCX).
    virtual int rawSensor(int port, double nowMs) = 0;
    // Signed count in sixteenths of a turn since the rig started (the firmware keeps its own
    // zero for ClearSensor).
    virtual int rotation(int port, double nowMs) = 0;
    // When a sensor next changes by itself (a rotation tick, a touch); infinity if nothing moves.
    virtual double nextChangeMs(double nowMs) const = 0;
    // The battery as the firmware reads it, in millivolts.
    virtual int batteryMv(double nowMs)
    {
        (void)nowMs;
        return facts::FreshBatteryMv;
    }
    // The firmware turns the motors and the active sensors (the light sensor's lamp) off at
    // the battery's cut-off or when the RCX turns off, and on again when it turns on.
    virtual void setPowered(bool on, double nowMs)
    {
        (void)on;
        (void)nowMs;
    }
};

class FirmwareState;

class Firmware {
public:
    static constexpr int Slots = facts::Slots;
    static constexpr int TasksPerSlot = facts::TasksPerSlot;
    static constexpr int SubroutinesPerSlot = facts::SubroutinesPerSlot;
    static constexpr int Variables = facts::GlobalVariables; // 32..47 are each task's locals
    static constexpr int Timers = facts::Timers;
    static constexpr int Sensors = 3;
    // Program code and datalog share the memory (3 bytes a datalog entry, size entry included).
    static constexpr std::size_t DefaultMemory = facts::MemoryBytes;
    // What one instruction costs on the RCX's clock by default (the standard firmware's pace).
    static constexpr double InstructionMs = facts::InstructionMs;
    static constexpr double Never = std::numeric_limits<double>::infinity();

    // `hardware` may be null: nothing connected (sensors read 1023, no rotation).
    explicit Firmware(Hardware *hardware, std::size_t memory = DefaultMemory);
    ~Firmware();
    Firmware(const Firmware &) = delete;
    Firmware &operator=(const Firmware &) = delete;

    // Program slots 0..4, each with tasks 0..9 and subroutines 0..7 as bytecode (a download
    // goes to the selected slot). Changing a slot's code stops every task first. False when
    // the code does not fit in freeMemory() (nothing changed) or a number is out of range.
    bool setTask(int slot, int task, std::vector<std::uint8_t> code);
    bool setSubroutine(int slot, int sub, std::vector<std::uint8_t> code);
    void deleteTasks(int slot);
    void deleteSubroutines(int slot);
    int selectedSlot() const;
    void selectSlot(int slot); // stops every task, as the RCX's program button does
    std::size_t freeMemory() const;
    std::size_t memorySize() const;

    // A replacement firmware's pace: kept within 0.01..5 ms an instruction. A rig that runs
    // faster than real time speeds the RCX's whole clock up instead.
    void setInstructionMs(double ms);
    double instructionMs() const;
    // Work of the firmware's own (answering a request) takes `ms` from the tasks from nowMs:
    // their next instruction comes that much later; timers and sensors go on.
    void spend(double nowMs, double ms);
    double clockMs() const; // where the firmware's clock stands

    // Start (or restart from its beginning) a task of the selected slot's program. False
    // when that task has no code.
    bool startTask(int task, double nowMs);
    void stopTask(int task);
    void stopAll();
    // The Run button on a running program: every task stopped and, unlike StopAllTasks, the
    // motors off (floating), so a page feed caught halfway does not run on.
    void stopByButton();
    bool running() const; // any task runs
    bool taskRunning(int task) const;

    // Runs the tasks up to nowMs. Work per call is bounded: a task that polls what only the
    // PC changes is parked until something it reads changes.
    void advance(double nowMs);
    // When advance next has work to do by itself: an instruction's time past the clock while
    // a task computes, a Wait's end, a polled timer's next tick, the first sensor sample after
    // the hardware's next change, a battery check while a motor is on; Never when the RCX is
    // off or every task is stopped or waits on what only the PC changes. The sleep timer is
    // not in it: an advance past its time finds the RCX turned off at that time.
    double nextDueMs() const;

    // Power. An RCX that is off runs nothing (its memory is kept); the rig answers nothing.
    bool poweredOn() const;
    // The On-Off button on an RCX that is off: on, every task stopped, the sleep timer
    // counting from now; it stays off with a battery below the cut-off's floor. Nothing
    // happens to an RCX that is already on.
    void powerOn(double nowMs);
    // The button on an RCX that is on (or its batteries taken out): every task stopped, the
    // motors and sensors off.
    void powerOff(double nowMs);
    // The sleep timer in minutes (0: never), counting from nowMs (or the firmware's clock if
    // that is later); also what it is after a reset (the rig's own default, 15 unless set).
    // A program's SetSleepTime lasts until reset.
    void setSleepMinutes(int minutes, double nowMs = 0.0);
    int sleepMinutes() const;
    // Starts the sleep timer's count again (a rig where infrared messages keep the RCX awake).
    void keepAwake(double nowMs);
    // The battery as the firmware reads it (Get battery, BatteryLevel()).
    int batteryMv(double nowMs) const;

    std::int16_t variable(int index) const; // 0..31; 0 outside
    void setVariable(int index, std::int16_t value);
    // Get value's sources (0 variable, 1 timer, 2 constant, 9 sensor value, 14 clock, ...);
    // nothing for a source or argument the firmware does not know.
    std::optional<std::int16_t> value(std::uint8_t source, std::int16_t argument, double nowMs);
    std::array<Output, 3> outputs() const;

    // The record store. createDatalog(0) removes it. False: not enough memory, and the old
    // store is gone (undocumented on the RCX: the worst case). A size above the datalog limit
    // is cut to the limit, whoever asks (the PC or a program).
    bool createDatalog(int size);
    void setDatalogLimit(int entries); // 0 or less: only memory limits a store
    int datalogLimit() const;
    std::vector<std::int16_t> datalog() const;       // values, size entry first (as storeEntries); empty without a store
    std::vector<std::uint8_t> datalogTypes() const;  // entry types, 0xFF for the size entry; empty without a store
    int datalogCapacity() const;                     // data entries it takes; 0: no store

    // As after a firmware download: no programs, variables 0, no datalog, slot 0, on, the
    // sleep timer at the rig's default. The pace, the datalog limit and the log are kept.
    void reset();
    // What the firmware noted (an unknown opcode stopped task n at pc m, ...), oldest first;
    // only the latest few hundred lines are kept.
    std::vector<std::string> log() const;

private:
    std::unique_ptr<FirmwareState> d;
};

} // namespace rig
