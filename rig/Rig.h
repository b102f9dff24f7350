#pragma once
// trellum-rig as a library: a simulated serial (or USB) tower with an RCX behind it that
// runs our scanning program (rcx/scan.nqc) on simulated mechanics, served on a
// pseudo-terminal. Tests start it in-process; the
// executable trellum-rig wraps the same class. The rig serves from a thread of its own.

#include "RigModel.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rig {

enum class Wire {
    Fast, // bytes as fast as the pseudo-terminal takes them
    Real, // 2400 baud, 8 data bits, odd parity, 1 stop: 4.58 ms a byte, half duplex
};

// A stretch of time: from atMs after the rig's start(), for forMs.
struct Interval {
    double atMs = 0.0;
    double forMs = 0.0;
};

struct Options {
    std::string linkPath;       // symlink made to the slave end; empty: none
    bool usb = false;           // a USB tower: no echo
    Wire wire = Wire::Fast;
    int replyDelayMs = 0;       // RCX turnaround before a reply starts; -1: the mode's default
    // The RCX's clock against the wall clock, one rate for all of it (instructions, sensors,
    // motors, timers, batteries): 0 is the wire's own (1 on a real wire, model::FastForward on
    // a fast one).
    double clockRate = 0.0;
    double readingMs = 0.0;     // instead of a rate: a reading takes this long (the clock runs at
                                // model::ReadingMs / readingMs); 0: clockRate decides
    double instructionMs = 0.0; // the firmware's pace per instruction; 0: the standard firmware's
    std::string imagePath;      // any image Qt reads; empty: the built-in scene
    int width = 120;            // readings in a row (rows vary a few readings around it)
    int rows = 80;              // rows in the picture
    int rowsPerBatch = 4;       // rows recorded per batch (a batch also ends when the store is full)
    int storeCapacity = 2000;   // entries the record store takes, size entry included
    int levelLow = model::BlackLevel;  // band the image's gray is mapped into: black paper and
    int levelHigh = model::WhiteLevel; // white paper, above 35, so that only the dark margins
                                       // fall to "Ignore below 35"
    bool noise = false;         // the scene's levels jitter a little (a printed page's grain)
    std::uint32_t seed = 1;
    bool widthJitter = true;    // rows a few readings wider or narrower than each other
    bool darkMargins = true;    // dark readings at the margins of every row

    // How the rig is built, and its batteries (the real figures by default).
    bool rotationReversed = false; // the rotation sensor counts down away from home
    double countsPerSecond = model::FullSpeedCountsPerMs * 1000.0; // at full power, fresh batteries
    double load = model::CarriageLoad;
    int backlash = model::BacklashCounts;
    int stepTicks = model::CountsPerTurn; // rotation counts from one reading to the next (the gearing):
                                // the strips' middles half a step from home and a step apart,
                                // the first reading a step beyond the white strip
    double batteryVolts = model::FreshVolts; // at the start (NiMH: where on their curve)
    bool nimh = false;          // rechargeable NiMH cells instead of alkaline ones
    double sagVoltsPerMotorHour = model::SagVoltsPerMotorHour;
    double lampSagPerVolt = 0.0; // the lamp's dimming (trellum-rig: model::LampSagPerVolt); off here,
                                 // as a dimmed raw value rounds a level off the scene's now and then
    int tapePercent = model::TapePercent;
    int sensorNoise = 0;        // raw units either way (trellum-rig: model::SensorNoiseRaw)
    double sensorLagMs = model::SensorLagMs; // the light sensor's lag, its time constant
    int roomLightRaw = model::RoomLightRaw;  // raw units room light brightens every reading by
    double requestCostMs = facts::RequestCostMs; // the program's time every answered request takes
    double deafAfterReplyMs = -1.0; // the ROM deaf after its reply; -1: facts::DeafAfterReplyMs on a
                                    // real wire, 0 on a fast one (no byte there takes real time)
    int sleepMinutes = -1;      // the firmware's sleep timer at the start; -1: its own (15) at the
                                // real pace, never while fast-forwarded
    bool awakeOnMessages = false; // a message the RCX hears starts its sleep timer's count again

    // Faults of the mechanics and the power.
    int stallAtTicks = -1;      // the carriage goes no further than this; 0: not at all; -1: never
    bool homeNeverCloses = false;
    double pageSlip = 0.0;      // the share of each page feed that slips
    double batteriesOutAtMs = -1.0; // the batteries are taken out (and put back) then: only the ROM is left
    double batteriesSwappedAtMs = -1.0; // changed quickly then: the memory survives, the program stops
    int otherProgramsBytes = 0; // memory other slots' programs take (at most all that is free), after the
                                // scanning program chose its store

    // Faults.
    bool noTower = false;       // nothing comes back at all
    bool brokenTower = false;   // the echo comes back garbled
    bool rcxOff = false;        // echo, but the RCX never answers
    double lossRate = 0.0;      // probability that a byte from the RCX is lost
    double corruptRate = 0.0;   // probability that a byte from the RCX is corrupted
    double requestLossRate = 0.0;    // probability that the RCX misses a byte from the PC
    double requestCorruptRate = 0.0; // probability that the RCX hears a byte from the PC wrong
    int silentAfterMessages = -1; // after this many requests, the RCX is silent ...
    int silentForMessages = 0;    // ... for this many requests
    long vanishAfterBytes = -1; // the device vanishes after this many bytes sent to the PC
    std::vector<Interval> blackouts; // nothing crosses the infrared path (see blackoutFor())
    std::vector<Interval> vanishes;  // the device is away, then back at the same path (see vanishFor())
    bool ignoreStop = false;    // the scanning program ignores 5555 (its IGNORE_STOP)
    bool oneWay = false;        // the scanning program reads every row away from home (BOTH_WAYS 0)

    // What the RCX holds at the start. Without a program, the firmware runs whatever is
    // downloaded into it (and the rows above go unread); without firmware, only the ROM
    // answers until a firmware image is downloaded and unlocked.
    bool program = true;
    bool firmware = true;
    // The version Get versions gives while that firmware runs, major * 100 + minor (the first
    // RCX's firmware: 309); 0: the RCX 2.0's. A firmware downloaded later gives the 2.0's.
    int firmwareVersion = 0;

    bool trace = false;         // every request the RCX hears and its reply, on stderr
};

// One row of the picture as the scanning program will read it: its levels, left to right.
using Row = std::vector<int>;

class Rig {
public:
    explicit Rig(Options options);
    ~Rig();
    Rig(const Rig &) = delete;
    Rig &operator=(const Rig &) = delete;

    // Opens the pseudo-terminal, makes the symlink and starts serving. False with a reason.
    bool start(std::string *error = nullptr);
    // Stops serving, removes the symlink and closes the pseudo-terminal.
    void stop();

    // The slave end (/dev/pts/N; a new one after each return) and the symlink (if any).
    std::string slavePath() const;
    std::string linkPath() const;

    // The rows the scanning program reads, in order, as levels (deterministic for the options).
    const std::vector<Row> &rows() const;
    // The samples a PC that uploads every batch must end up with: each row's levels, then 9999.
    std::vector<double> expectedSamples() const;

    // Faults and state, callable from any thread while serving.
    void vanishNow();                // the device goes away at once, for good
    // The device goes away at once as vanishNow() does, and comes back `ms` later (or later
    // still, if another absence is under way) as a new pseudo-terminal behind the same link
    // path. The RCX is not the device: its variables, record store, repeat rule and scanning
    // program carry on meanwhile. Bytes on their way in either direction are lost.
    void vanishFor(int ms);
    void setRcxOff(bool off);
    void setLossRate(double rate);
    // Nothing crosses the infrared path for this long from now (an arm in the beam, a
    // stalled rig): no echo, no request heard, no reply. Bytes due meanwhile are lost. Replaces
    // the last call's blackout (0 lifts it); those of the options come on top.
    void blackoutFor(int ms);
    // The same, placed in the bytes toward the PC instead of in time: once `bytes` more of them
    // have crossed (the echo counts), nothing crosses for `ms` of the path's own time from the
    // last of them, however late this machine serves. Replaces one that has not begun.
    void blackoutAfterBytes(long bytes, int ms);
    void setIgnoreStop(bool ignore);
    // Run pressed on the RCX: the scanning program starts over, its store empty, waiting for
    // the PC's first 0; with `pageBack` the page was put back at its first row first, otherwise
    // (going on after a fault) it stays where it stopped.
    void runProgramAgain(bool pageBack = true);
    std::int16_t variable(int index) const;   // an RCX variable as the rig holds it
    std::vector<std::int16_t> storeEntries() const; // the record store, size entry first; empty without one
    long bytesFromPc() const;
    long bytesToPc() const;
    long bytesBlackedOut() const;   // bytes on their way to the PC that a blackout kept back
    int batchesRecorded() const;
    bool pictureFinished() const;   // the scanning program has recorded its last row
    bool hasFirmware() const;       // false: only the ROM answers
    bool programLoaded() const;     // the selected program slot holds a task
    bool programRunning() const;    // a task runs: the scanning program (or a downloaded one) has not ended
    std::vector<std::string> firmwareLog() const; // what the firmware noted about the programs it ran
    double rcxClockMs() const;      // where the RCX's clock stands now
    double firmwareClockMs() const; // where the firmware has run to (behind, while this machine lags)
    bool rcxOn() const;             // the RCX is on (not asleep, not cut off by its batteries)
    void pressOnOff();              // the RCX's On-Off button, on an RCX that is off
    int batteryMv() const;          // what Get battery answers now
    int storeCapacity() const;      // data entries the record store takes; 0: no store

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace rig
