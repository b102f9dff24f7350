#pragma once
// The rig's moving parts as the RCX's outputs drive them and its sensors see them: a
// carriage with the light sensor that motor A moves across the page (a rotation sensor on
// the motor's axle, a touch sensor that closes at the home end), the page that motor C feeds
// one row at a time, and the batteries that drive both. Everything is a function of the
// RCX's clock (ms), so a run is deterministic. The figures are in RigModel.h.
//
// Motion is piecewise linear: a motor that is on runs at a speed from its power level, the
// load and the batteries' voltage; Off runs on for a short braking distance, Float coasts
// further. Between the motor's axle and the carriage there is play (backlash): after a change
// of direction the sensor counts a few counts before the carriage follows. The carriage
// stops against the end stops (and a --stall-at), where its motor stalls.

#include "Rig.h"
#include "RigModel.h"
#include "vm/Firmware.h"

#include <array>
#include <cstdint>
#include <vector>

namespace rig {

// Along the carriage's travel, in rotation counts from home (the carriage's position): three
// reference strips on the bed, one step wide each (the same shiny tape as beyond the page's
// edge, black paper, white paper), then the page, reading i of a row at firstAtTicks + i *
// stepTicks. Each reading's cell spans half a step either side of its place; beyond a row's
// last reading and beyond the last row lies the tape; behind home, the bare bed.
struct Geometry {
    int stepTicks = model::CountsPerTurn; // one reading to the next
    int tapeRefAtTicks = 8;
    int blackRefAtTicks = 24;
    int whiteRefAtTicks = 40;
    int firstAtTicks = 56;
};

// How this rig is built and what state it is in; the defaults are the real figures.
struct Build {
    bool rotationReversed = false; // the rotation sensor counts down away from home
    double fullSpeedCountsPerMs = model::FullSpeedCountsPerMs;
    double load = model::CarriageLoad;
    int backlashCounts = model::BacklashCounts;
    double volts = model::FreshVolts;   // the batteries at the start
    bool nimh = false;                  // rechargeable cells: model::NimhCurve, not the sag
    double sagVoltsPerMotorHour = model::SagVoltsPerMotorHour;
    double lampSagPerVolt = model::LampSagPerVolt;
    int tapePercent = model::TapePercent;
    int noiseRaw = 0;
    double sensorLagMs = model::SensorLagMs;
    int roomLightRaw = model::RoomLightRaw;
    bool rotationJumps = true;
    std::uint32_t seed = 1;
    // Faults.
    int stallAtTicks = -1;        // the carriage goes no further than this; 0: not at all; -1: none
    bool homeNeverCloses = false;
    double pageSlip = 0.0;        // the share of the page's feed that slips
    // How long Off and Float run the motor on at half its speed.
    double brakeMs = model::BrakeMs;
    double coastMs = model::CoastMs;
};

class Mechanics : public Hardware {
public:
    // The RCX's inputs (0-based, as the firmware numbers them) and outputs.
    static constexpr int LightInput = 0;
    static constexpr int HomeInput = 1;
    static constexpr int TurnsInput = 2;
    static constexpr int CarriageOutput = 0; // A
    static constexpr int PageOutput = 2;     // C

    Mechanics(const std::vector<Row> &rows, Geometry geometry = {}, Build build = {});

    void setOutputs(const std::array<Output, 3> &outputs, double nowMs) override;
    int rawSensor(int port, double nowMs) override;
    int rotation(int port, double nowMs) override;
    double nextChangeMs(double nowMs) const override;
    // The batteries as the firmware reads them, in mV (lower while motors run).
    int batteryMv(double nowMs) override;
    // The firmware turns motors and active sensors (the lamp, the rotation sensor) off or on.
    void setPowered(bool on, double nowMs) override;

    // The user puts the page back at its first row.
    void reloadPage(double nowMs);

    double carriageTicks(double nowMs) const;
    double motorTicks(double nowMs) const;     // the motor's axle, where the sensor sits
    double pageRows(double nowMs) const;
    double batteryVolts(double nowMs) const;   // at rest, without the running motors' dip
    bool stalled(double nowMs) const;          // motor A is on and held by a stop
    // What lies under the light sensor: a level of the record scale, or the tape.
    struct Surface {
        bool tape = false;
        int level = 0; // when not the tape
        bool operator==(const Surface &) const = default;
    };
    Surface surfaceUnderSensor(double nowMs) const;
    // The light sensor's raw value without its noise and lag: the surface under the lamp as
    // the batteries let it shine (the darkest raw value with the lamp off), and room light.
    int lightRaw(double nowMs) const;
    // With fresh batteries: a level (black paper 36 reads 817, white paper 98 reads 711), and
    // the tape (--tape percent on the firmware's curve, facts::lightPercent).
    static int rawForLevel(int level);
    int tapeRaw() const;

    const Geometry &geometry() const { return m_geometry; }
    const Build &build() const { return m_build; }

private:
    // The carriage's drive since its last change: the motor's axle moves at `speed` from
    // `sinceMs` until `untilMs` (Off and Float run on for a while, On until the next change)
    // or until a stop holds it; the carriage follows with the backlash's play.
    struct Carriage {
        double sinceMs = 0.0;
        double untilMs = 0.0;
        double speed = 0.0;  // counts a ms, signed
        double motor = 0.0;  // at sinceMs
        double carriage = 0.0;
        double sensed = 0.0; // what the rotation sensor has counted
        double senseRate = 1.0;
        long segment = 0;
    };
    struct Page {
        double position = 0.0; // rows, at sinceMs
        double sinceMs = 0.0;
        double speed = 0.0;
        double at(double nowMs) const;
    };
    double motorAt(double nowMs) const;
    double carriageAt(double nowMs) const;
    double sensedAt(double nowMs) const;
    double motorEndMs() const;    // when the motor stops: its drive ends or a stop holds it
    double engagedMs() const;     // when the play is taken up and the carriage moves
    double speedFactor(const Output &output, double load, double nowMs) const;
    double duty() const;          // motors running now, in full pulse widths
    void settle(double nowMs);

    const std::vector<Row> &m_rows;
    Geometry m_geometry;
    Build m_build;
    double m_low = 0.0;           // the carriage's stops
    double m_high = 0.0;
    Carriage m_c;
    Page m_page;
    std::array<Output, 3> m_asked{}; // what the firmware set
    bool m_powered = true;
    double m_motorMs = 0.0;       // full-pulse-width motor time used, at m_usedSinceMs
    double m_usedSinceMs = 0.0;
    double m_nimhFrom = 0.0;      // where on model::NimhCurve the pack started
    // The light sensor's lagging value and when it was last sampled (below 0: never).
    double m_lagged = 0.0;
    double m_laggedAtMs = -1.0;
    // Rotation jumps that stayed: the counts the sensor is off by, and the last one taken.
    int m_rotationOff = 0;
    std::uint64_t m_stayedJump = 0;
};

} // namespace rig
