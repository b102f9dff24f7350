#pragma once
// The rig's moving parts as the RCX's outputs drive them and its sensors see them: a
// carriage with the light sensor that motor A moves across the page (a rotation sensor on
// its axle, a touch sensor that closes at the home end), and the page that motor C feeds
// one row at a time. Everything is a function of the RCX's clock (ms), so a run is
// deterministic.
//
// The page is the rig's rows: reading i of row r lies at firstAtTicks + i * stepTicks from
// home, and the sensor reads the row's level there as a light sensor's percent. Beyond a
// row's last reading (its edge: rows differ in width) and beyond the last row lies shiny
// tape, brighter than any paper (EdgePercent): the program ends a row where it sees it.

#include "Rig.h"
#include "vm/Firmware.h"

#include <array>
#include <vector>

namespace rig {

struct Geometry {
    int firstAtTicks = 8;               // home to the first reading, in sixteenths of a turn
    int stepTicks = 16;                 // one reading to the next
    double carriageTicksPerMs = 0.32;   // at full power: a reading's step in 50 ms
    double pageRowMs = 300.0;           // at full power: one row
};

class Mechanics : public Hardware {
public:
    // The RCX's inputs (0-based, as the firmware numbers them) and outputs.
    static constexpr int LightInput = 0;
    static constexpr int HomeInput = 1;
    static constexpr int TurnsInput = 2;
    static constexpr int CarriageOutput = 0; // A
    static constexpr int PageOutput = 2;     // C
    // What the tape beyond the page's edge reads.
    static constexpr int EdgePercent = 100;
    // The carriage's end stop behind home, where the motor stalls.
    static constexpr double EndStopTicks = -3.0;

    Mechanics(const std::vector<Row> &rows, Geometry geometry);

    void setOutputs(const std::array<Output, 3> &outputs, double nowMs) override;
    int rawSensor(int port, double nowMs) override;
    int rotation(int port, double nowMs) override;
    double nextChangeMs(double nowMs) const override;

    // The user puts the page back at its first row.
    void reloadPage(double nowMs);

    double carriageTicks(double nowMs) const;
    double pageRows(double nowMs) const;
    // The level under the sensor (EdgePercent beyond the paper).
    int percentUnderSensor(double nowMs) const;
    // The raw value the RCX's input reads for a light sensor's percent, and back (the
    // firmware's own conversion: percent = 146 - raw / 7, within 0..100).
    static int rawForPercent(int percent);
    static int percentForRaw(int raw);

    const Geometry &geometry() const { return m_geometry; }

private:
    struct Axis {
        double position = 0.0; // at sinceMs
        double sinceMs = 0.0;
        double speed = 0.0;    // per ms, signed
        double low = 0.0;      // where it stalls
        double high = 0.0;
        double at(double nowMs) const;
        void settle(double nowMs);
    };
    double speedFor(const Output &output, double fullSpeed) const;

    const std::vector<Row> &m_rows;
    Geometry m_geometry;
    Axis m_carriage;
    Axis m_page;
};

} // namespace rig
