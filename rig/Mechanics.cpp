#include "Mechanics.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace rig {

namespace {

constexpr double Never = std::numeric_limits<double>::infinity();
constexpr int TouchPressedRaw = 20;
constexpr int TouchOpenRaw = 1023;

// The first moment after `fromMs` at which floor(position + offset) differs from what it
// is at fromMs: the next step of a count (offset 0) or of the nearest whole row (0.5).
template <typename At>
double nextStepMs(At at, double fromMs, double speed, double offset, double low, double high)
{
    const double now = at(fromMs);
    if (speed == 0.0 || (speed > 0.0 && now >= high) || (speed < 0.0 && now <= low)) {
        return Never; // still, or stalled at a stop
    }
    const double count = std::floor(now + offset);
    const double boundary = speed > 0.0 ? count + 1.0 : count;
    double t = std::max(fromMs + (boundary - offset - now) / speed, std::nextafter(fromMs, Never));
    // Rounding may leave the position a hair short of the boundary at t: step past it.
    for (double nudge = 1e-9; std::floor(at(t) + offset) == count && nudge < 1.0; nudge *= 4.0) {
        t += nudge;
    }
    return t;
}

} // namespace

double Mechanics::Axis::at(double nowMs) const
{
    const double moved = position + speed * std::max(0.0, nowMs - sinceMs);
    return std::clamp(moved, low, high);
}

void Mechanics::Axis::settle(double nowMs)
{
    position = at(nowMs);
    sinceMs = std::max(sinceMs, nowMs);
}

Mechanics::Mechanics(const std::vector<Row> &rows, Geometry geometry)
    : m_rows(rows)
    , m_geometry(geometry)
{
    std::size_t widest = 1;
    for (const Row &row : rows) {
        widest = std::max(widest, row.size());
    }
    m_geometry.stepTicks = std::max(1, m_geometry.stepTicks);
    m_carriage.low = EndStopTicks;
    m_carriage.high = m_geometry.firstAtTicks + (static_cast<double>(widest) + 4.0) * m_geometry.stepTicks;
    m_page.low = 0.0;
    m_page.high = static_cast<double>(rows.size()) + 2.0;
}

double Mechanics::speedFor(const Output &output, double fullSpeed) const
{
    if (output.mode != OutputMode::On) {
        return 0.0;
    }
    // Roughly in proportion to the power level, as a geared motor under light load.
    const double speed = fullSpeed * (std::clamp(output.power, 0, 7) + 1) / 8.0;
    return output.forward ? speed : -speed;
}

void Mechanics::setOutputs(const std::array<Output, 3> &outputs, double nowMs)
{
    m_carriage.settle(nowMs);
    m_page.settle(nowMs);
    m_carriage.speed = speedFor(outputs[CarriageOutput], m_geometry.carriageTicksPerMs);
    const double pageSpeed = speedFor(outputs[PageOutput], 1.0 / std::max(1e-6, m_geometry.pageRowMs));
    if (pageSpeed == 0.0) {
        // The feed's detent pulls the page to the nearest whole row once the motor lets go.
        m_page.position = std::round(m_page.position);
    }
    m_page.speed = pageSpeed;
}

void Mechanics::reloadPage(double nowMs)
{
    m_page.settle(nowMs);
    m_page.position = 0.0;
}

double Mechanics::carriageTicks(double nowMs) const
{
    return m_carriage.at(nowMs);
}

double Mechanics::pageRows(double nowMs) const
{
    return m_page.at(nowMs);
}

int Mechanics::percentUnderSensor(double nowMs) const
{
    const double row = std::round(m_page.at(nowMs));
    if (row < 0.0 || row >= static_cast<double>(m_rows.size())) {
        return EdgePercent;
    }
    const Row &levels = m_rows[static_cast<std::size_t>(row)];
    const double step = m_geometry.stepTicks;
    const double cell = std::floor((m_carriage.at(nowMs) - m_geometry.firstAtTicks + step / 2.0) / step);
    if (levels.empty() || cell >= static_cast<double>(levels.size())) {
        return EdgePercent;
    }
    // Between home and the first reading: the paper's own margin, as its first reading.
    return levels[static_cast<std::size_t>(std::max(0.0, cell))];
}

int Mechanics::rawForPercent(int percent)
{
    // The middle of the raw values that the firmware turns into this percent.
    return std::clamp((146 - std::clamp(percent, 0, 100)) * 7 + 3, 0, 1023);
}

int Mechanics::percentForRaw(int raw)
{
    return std::clamp(146 - raw / 7, 0, 100);
}

int Mechanics::rawSensor(int port, double nowMs)
{
    switch (port) {
    case LightInput:
        return rawForPercent(percentUnderSensor(nowMs));
    case HomeInput:
        // Closes as the carriage passes home, with the count's step there.
        return m_carriage.at(nowMs) < 0.0 ? TouchPressedRaw : TouchOpenRaw;
    default:
        return TouchOpenRaw; // nothing that reads a level
    }
}

int Mechanics::rotation(int port, double nowMs)
{
    return port == TurnsInput ? static_cast<int>(std::floor(m_carriage.at(nowMs))) : 0;
}

double Mechanics::nextChangeMs(double nowMs) const
{
    auto carriageAt = [this](double t) { return m_carriage.at(t); };
    auto pageAt = [this](double t) { return m_page.at(t); };
    // Rotation ticks (the touch and the light's cells change on whole ticks too), and the
    // page halfway between rows, where the sensor passes to the next one.
    const double carriage = nextStepMs(carriageAt, nowMs, m_carriage.speed, 0.0,
                                       m_carriage.low, m_carriage.high);
    const double page = nextStepMs(pageAt, nowMs, m_page.speed, 0.5, m_page.low, m_page.high);
    return std::min(carriage, page);
}

} // namespace rig
