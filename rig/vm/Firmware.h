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
};

class FirmwareState;

class Firmware {
public:
    static constexpr int Slots = 5;
    static constexpr int TasksPerSlot = 10;
    static constexpr int SubroutinesPerSlot = 8;
    static constexpr int Variables = 32;       // global; 32..47 are each task's locals
    static constexpr int Timers = 4;
    static constexpr int Sensors = 3;
    // Program code and datalog share the memory (3 bytes a datalog entry, size entry included).
    static constexpr std::size_t DefaultMemory = 6144;
    // What one instruction costs on the rig's clock by default: about 4000 instructions a
    // second, all tasks together, in the range a real RCX manages.
    static constexpr double InstructionMs = 0.25;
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

    // A rig that runs faster than real time (the fast wire) may make instructions cheaper;
    // kept above 1 ns.
    void setInstructionMs(double ms);
    double instructionMs() const;
    double clockMs() const; // where the firmware's clock stands

    // Start (or restart from its beginning) a task of the selected slot's program. False
    // when that task has no code.
    bool startTask(int task, double nowMs);
    void stopTask(int task);
    void stopAll();
    bool running() const; // any task runs
    bool taskRunning(int task) const;

    // Runs the tasks up to nowMs. Work per call is bounded: a task that polls what only the
    // PC changes is parked until something it reads changes.
    void advance(double nowMs);
    // When advance next has work to do by itself: a millisecond past the clock while a task
    // computes, a Wait's end, a polled timer's next tick, the hardware's next change; Never
    // if every task is stopped or waits on something only the PC (setVariable) changes.
    double nextDueMs() const;

    std::int16_t variable(int index) const; // 0..31; 0 outside
    void setVariable(int index, std::int16_t value);
    // Get value's sources (0 variable, 1 timer, 2 constant, 9 sensor value, 14 clock, ...);
    // nothing for a source or argument the firmware does not know.
    std::optional<std::int16_t> value(std::uint8_t source, std::int16_t argument, double nowMs);
    std::array<Output, 3> outputs() const;

    // The record store. createDatalog(0) removes it. False: not enough memory (store unchanged).
    bool createDatalog(int size);
    std::vector<std::int16_t> datalog() const;       // values, size entry first (as storeEntries)
    std::vector<std::uint8_t> datalogTypes() const;  // entry types, 0xFF for the size entry
    int datalogCapacity() const;                     // data entries it takes; 0: no store

    // As after a firmware download: no programs, variables 0, no datalog, slot 0.
    void reset();
    // What the firmware noted (an unknown opcode stopped task n at pc m, ...), oldest first;
    // only the latest few hundred lines are kept.
    std::vector<std::string> log() const;

private:
    std::unique_ptr<FirmwareState> d;
};

} // namespace rig
