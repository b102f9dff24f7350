#pragma once
// Firmware's inside, shared by Firmware.cpp (the public calls, the tasks' bookkeeping, memory),
// Interpreter.cpp and Effects.cpp (one instruction at a time), Sources.cpp (what a program
// reads) and Power.cpp. Not for use outside rig/vm.

#include "Firmware.h"
#include "RcxFacts.h"

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace rig {

struct TaskState {
    bool running = false;
    int sub = -1; // the subroutine it is in; -1: its own code
    std::size_t pc = 0;
    std::size_t returnPc = 0;
    double sleepUntil = 0.0;
    std::array<std::int16_t, facts::Locals> locals{};
    // The first RCX's loop counters, innermost last.
    std::array<int, facts::LoopCounterDepth> loops{};
    int loopDepth = 0;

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
    unsigned readTimers = 0;   // a bit for each timer
    bool readSensor = false;   // a sensor or the battery
};

struct SensorState {
    std::uint8_t type = 0;
    std::uint8_t mode = 0;
    int rotationZero = 0;
    int edges = 0;
    bool pressed = false; // with the touch hysteresis
    // The last sample (the firmware samples every 3 ms; a read returns it).
    double rawAt = -1.0;
    int raw = facts::RawMax;
    double rotationAt = -1.0;
    int rotation = 0;
};

struct EventState {
    std::uint8_t source = 0;
    std::uint8_t type = 16; // 16: no event
    std::int16_t upper = 0;
    std::int16_t lower = 0;
    std::int16_t hysteresis = 0;
    std::int16_t clickTime = 0;
    std::int16_t clickCounter = 0;
};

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
    double busyUntil = 0.0; // the firmware's own work holds the tasks until then
    std::array<double, Firmware::Timers> timerZero{};
    std::array<SensorState, Firmware::Sensors> sensors;
    std::array<Output, 3> outputs;
    std::array<std::int16_t, facts::Counters> counters{};
    std::array<EventState, facts::Events> events;
    std::array<std::int16_t, facts::SerialBytes + 2> serial{}; // data, then comm and packet
    int watchMinutes = 0;
    double watchSetAt = 0.0;
    std::int16_t message = 0;
    bool hasStore = false;
    int capacity = 0;
    int storeLimit = 0; // entries; 0: only memory limits a store
    std::vector<std::int16_t> store;
    std::vector<std::uint8_t> storeTypes;
    std::deque<std::string> notes;
    std::uint64_t epoch = 0;
    std::uint32_t rng = 0x2545F491u;

    // Power.
    bool powered = true;
    int sleepMinutes = facts::SleepMinutes;
    int defaultSleepMinutes = facts::SleepMinutes; // what a reset brings back
    double sleepFrom = 0.0;          // when the sleep timer last started counting
    double cutOffAt = Firmware::Never; // when the battery fell below the cut-off
    double lastBatteryCheck = 0.0;
    // After a reset the firmware does not know the time until the rig next hands it one;
    // its timers and sleep timer start counting then.
    bool clockUnknown = false;
    void restartClocks();

    void note(std::string line);
    std::size_t used() const;
    std::size_t storeBytes() const;
    void changed() { ++epoch; }

    void stopAll();
    // Every output floating, the hardware told; nothing happens when they all float already.
    void motorsOff();
    bool start(int task);
    void stop(int task);
    bool runnable(const TaskState &t) const;
    double nextWake() const;
    double nextTimerTick(unsigned timers) const;

    // Sensors, as sampled every 3 ms.
    static double sampleTime(double at);
    static double nextSampleTime(double at);
    int raw(int port, double at);
    int rotation(int port, double at);
    bool pressed(int port, double at);
    std::int16_t sensorValue(int port, double at);
    int batteryMv(double at) const;

    std::int16_t timer(int n, double at, bool fast) const;
    std::int16_t random(int max);
    std::int16_t motorStatus(int n) const;
    // A source's value; `task` is the reading task (its locals, what it read), -1 the PC.
    std::optional<std::int16_t> read(int task, std::uint8_t source, int arg, double at);
    // Returns false when `index` names no variable of this task.
    bool write(TaskState &t, int index, std::int16_t v);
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
    bool createStore(int size);

    // Power: what is due next (the sleep timer, a battery check, the cut-off's minute), and
    // doing it.
    double sleepDeadline() const;
    bool busy() const; // a motor is on: the battery sags, so it is watched
    double powerDue() const;
    void powerWork();
    void powerOff(const std::string &why);
    void powerOn(double nowMs);

    // The interpreter: one instruction of task `index` and its flow (Interpreter.cpp), what it
    // does to the rest of the RCX (Effects.cpp). `at` is the instruction's place in its code.
    void step(int index);
    void effect(int index, std::size_t at, std::uint8_t op, const std::uint8_t *b);
    void fault(int index, std::size_t at, const std::string &why);
    bool jump(int index, std::size_t at, long target, std::size_t size);
    // A source's value for the instruction; one it cannot read stops the task.
    std::optional<std::int16_t> operand(int index, std::size_t at, std::uint8_t source, int arg);
    // Writes a variable for the instruction; false, the task stopped, where there is none.
    bool assign(int index, std::size_t at, int var, std::int16_t v);

    // A value as the RCX's 16-bit arithmetic leaves it, and a 16-bit operand in the code.
    static std::int16_t wrap16(long v)
    {
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<unsigned long>(v) & 0xFFFFu));
    }
    static int le16(const std::uint8_t *p)
    {
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
    }
};

} // namespace rig
