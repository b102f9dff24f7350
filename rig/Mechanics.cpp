#include "Mechanics.h"

#include "vm/RcxFacts.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace rig {

namespace {

constexpr double Never = std::numeric_limits<double>::infinity();
constexpr double MsPerHour = 3600.0 * 1000.0;

// A stable hash, so that a rig's quirks are a function of its seed alone.
std::uint64_t mix(std::uint64_t seed, std::uint64_t a, std::uint64_t b)
{
    std::uint64_t z = seed * 0x9E3779B97F4A7C15ull + a * 0xBF58476D1CE4E5B9ull + b * 0x94D049BB133111EBull + 7;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The first moment after `fromMs` at which floor(x + offset) differs from what it is at
// fromMs, for an x that moves at `slope` from `startMs` to `endMs` and stands still
// otherwise; Never if it does not change.
template <typename At>
double nextStep(At at, double fromMs, double slope, double startMs, double endMs, double offset)
{
    const double t0 = std::max(fromMs, startMs);
    if (slope == 0.0 || t0 >= endMs) {
        return Never;
    }
    const double count = std::floor(at(fromMs) + offset);
    const double boundary = slope > 0.0 ? count + 1.0 : count;
    double t = std::max(t0 + (boundary - offset - at(t0)) / slope, std::nextafter(fromMs, Never));
    t = std::min(t, endMs); // it may reach the boundary just as it stops
    auto changed = [&](double at_) { return std::floor(at(at_) + offset) != count; };
    // Rounding may leave x a hair short of the boundary at t: step past it ...
    double unchanged = fromMs;
    for (double nudge = 1e-9; !changed(t) && nudge < 1.0; nudge *= 4.0) {
        unchanged = t;
        t += nudge;
    }
    if (!changed(t)) {
        return Never;
    }
    // ... and find the first moment it has changed, to the last bit.
    if (!changed(t - 1e-6) && t - 1e-6 > unchanged) {
        unchanged = t - 1e-6;
    }
    for (double mid = unchanged + (t - unchanged) / 2.0; mid > unchanged && mid < t;
         mid = unchanged + (t - unchanged) / 2.0) {
        (changed(mid) ? t : unchanged) = mid;
    }
    return t;
}

// The pack's voltage at rest with `used` of its charge taken, on the NiMH curve (its last
// stretch goes on falling beyond the end), and the share where it reads `volts`.
double nimhVolts(double used)
{
    const auto &c = model::NimhCurve;
    const std::size_t n = std::size(c);
    std::size_t i = 1;
    while (i + 1 < n && used > c[i].used) {
        ++i;
    }
    const double slope = (c[i].volts - c[i - 1].volts) / (c[i].used - c[i - 1].used);
    return std::max(0.0, c[i - 1].volts + slope * (std::max(0.0, used) - c[i - 1].used));
}

double nimhUsedAt(double volts)
{
    const auto &c = model::NimhCurve;
    for (std::size_t i = 1; i < std::size(c); ++i) {
        if (volts >= c[i].volts) {
            return c[i - 1].used + (c[i - 1].volts - std::min(volts, c[i - 1].volts)) * (c[i].used - c[i - 1].used)
                / (c[i - 1].volts - c[i].volts);
        }
    }
    return c[std::size(c) - 1].used;
}

} // namespace

double Mechanics::Page::at(double nowMs) const
{
    return position + speed * std::max(0.0, nowMs - sinceMs);
}

Mechanics::Mechanics(const std::vector<Row> &rows, Geometry geometry, Build build)
    : m_rows(rows)
    , m_geometry(geometry)
    , m_build(build)
{
    std::size_t widest = 1;
    for (const Row &row : rows) {
        widest = std::max(widest, row.size());
    }
    m_geometry.stepTicks = std::max(1, m_geometry.stepTicks);
    m_build.backlashCounts = std::max(0, m_build.backlashCounts);
    m_build.load = std::clamp(m_build.load, 0.0, 0.95);
    m_build.pageSlip = std::clamp(m_build.pageSlip, 0.0, 1.0);
    m_low = model::HomeStopTicks;
    m_high = m_geometry.firstAtTicks + (static_cast<double>(widest) + model::FarStopSteps) * m_geometry.stepTicks;
    if (m_build.stallAtTicks == 0) {
        m_low = m_high = model::StartTicks; // jammed where it stands
    } else if (m_build.stallAtTicks > 0) {
        m_high = std::max(model::StartTicks, std::min(m_high, static_cast<double>(m_build.stallAtTicks)));
    }
    m_build.sensorLagMs = std::max(0.0, m_build.sensorLagMs);
    if (m_build.nimh) {
        m_nimhFrom = nimhUsedAt(m_build.volts);
    }
    m_c.motor = m_c.carriage = m_c.sensed = model::StartTicks;
    // The play taken up towards home, as the carriage was last pushed there.
    m_c.motor = m_c.carriage;
    m_asked.fill(Output{OutputMode::Float, true, 7});
}

double Mechanics::motorEndMs() const
{
    if (m_c.speed == 0.0) {
        return m_c.sinceMs;
    }
    const double limit = m_c.speed > 0.0 ? std::max(m_c.motor, m_high + m_build.backlashCounts)
                                          : std::min(m_c.motor, m_low);
    return std::min(m_c.untilMs, m_c.sinceMs + (limit - m_c.motor) / m_c.speed);
}

double Mechanics::engagedMs() const
{
    if (m_c.speed > 0.0) {
        return m_c.sinceMs + (m_c.carriage + m_build.backlashCounts - m_c.motor) / m_c.speed;
    }
    if (m_c.speed < 0.0) {
        return m_c.sinceMs + (m_c.carriage - m_c.motor) / m_c.speed;
    }
    return Never;
}

double Mechanics::motorAt(double nowMs) const
{
    if (m_c.speed == 0.0) {
        return m_c.motor;
    }
    const double dt = std::clamp(nowMs, m_c.sinceMs, std::max(m_c.sinceMs, motorEndMs())) - m_c.sinceMs;
    const double moved = m_c.motor + m_c.speed * dt;
    return m_c.speed > 0.0 ? std::min(moved, std::max(m_c.motor, m_high + m_build.backlashCounts))
                           : std::max(moved, std::min(m_c.motor, m_low));
}

double Mechanics::carriageAt(double nowMs) const
{
    const double motor = motorAt(nowMs);
    if (m_c.speed > 0.0) {
        return std::clamp(std::max(m_c.carriage, motor - m_build.backlashCounts), m_low, m_high);
    }
    if (m_c.speed < 0.0) {
        return std::clamp(std::min(m_c.carriage, motor), m_low, m_high);
    }
    return m_c.carriage;
}

double Mechanics::sensedAt(double nowMs) const
{
    return m_c.sensed + (motorAt(nowMs) - m_c.motor) * m_c.senseRate;
}

double Mechanics::duty() const
{
    if (!m_powered) {
        return 0.0;
    }
    double sum = 0.0;
    for (const int output : {CarriageOutput, PageOutput}) {
        const Output &o = m_asked[static_cast<std::size_t>(output)];
        if (o.mode == OutputMode::On) {
            sum += (std::clamp(o.power, 0, model::PowerLevels - 1) + 1.0) / model::PowerLevels;
        }
    }
    return sum;
}

double Mechanics::batteryVolts(double nowMs) const
{
    const double used = m_motorMs + duty() * std::max(0.0, nowMs - m_usedSinceMs);
    if (m_build.nimh) {
        return nimhVolts(m_nimhFrom + used / (model::NimhMotorHours * MsPerHour));
    }
    return std::max(0.0, m_build.volts - m_build.sagVoltsPerMotorHour * used / MsPerHour);
}

int Mechanics::batteryMv(double nowMs)
{
    const double volts = batteryVolts(nowMs) - model::RunningDropVolts * duty();
    return static_cast<int>(std::lround(std::max(0.0, volts) * 1000.0));
}

double Mechanics::speedFactor(const Output &output, double load, double nowMs) const
{
    // The pulse width less what the load takes, and the batteries' voltage.
    const double width = (std::clamp(output.power, 0, model::PowerLevels - 1) + 1.0) / model::PowerLevels;
    const double share = std::max(0.0, (width - load) / (1.0 - load));
    return share * batteryVolts(nowMs) / model::NominalVolts;
}

void Mechanics::settle(double nowMs)
{
    if (nowMs > m_c.sinceMs) {
        const double motor = motorAt(nowMs);
        m_c.carriage = carriageAt(nowMs);
        m_c.sensed = sensedAt(nowMs);
        m_c.motor = motor;
        if (nowMs >= m_c.untilMs) {
            m_c.speed = 0.0;
        }
        // The rest of the drive starts here.
        m_c.sinceMs = nowMs;
    }
    if (nowMs > m_page.sinceMs) {
        m_page.position = std::clamp(m_page.at(nowMs), 0.0, static_cast<double>(m_rows.size()) + 2.0);
        m_page.sinceMs = nowMs;
    }
    if (nowMs > m_usedSinceMs) {
        m_motorMs += duty() * (nowMs - m_usedSinceMs);
        m_usedSinceMs = nowMs;
    }
}

void Mechanics::setOutputs(const std::array<Output, 3> &outputs, double nowMs)
{
    settle(nowMs);
    const bool carriageChanged = outputs[CarriageOutput] != m_asked[CarriageOutput];
    const bool pageChanged = outputs[PageOutput] != m_asked[PageOutput];
    m_asked = outputs;
    if (carriageChanged) {
        const Output &o = m_powered ? outputs[CarriageOutput] : Output{OutputMode::Float, true, 0};
        // How fast the motor turns now: nothing once its drive has run out or a stop holds it.
        const double now = nowMs < motorEndMs() ? m_c.speed : 0.0;
        const double direction = o.forward ? 1.0 : -1.0;
        switch (o.mode) {
        case OutputMode::On:
            m_c.speed = direction * m_build.fullSpeedCountsPerMs * speedFactor(o, m_build.load, nowMs);
            m_c.untilMs = Never;
            break;
        case OutputMode::Brake:
            m_c.speed = now / 2.0;
            m_c.untilMs = nowMs + m_build.brakeMs;
            break;
        case OutputMode::Float:
            m_c.speed = now / 2.0;
            m_c.untilMs = nowMs + m_build.coastMs;
            break;
        }
        const double fast = std::abs(m_c.speed);
        // An active sensor: it counts only while powered, and misses counts beyond its limit.
        m_c.senseRate = !m_powered ? 0.0 : fast > model::RotationLimitCountsPerMs ? model::RotationLimitCountsPerMs / fast : 1.0;
        ++m_c.segment;
    }
    if (pageChanged) {
        const Output &o = outputs[PageOutput];
        double speed = 0.0;
        if (m_powered && o.mode == OutputMode::On) {
            speed = (o.forward ? 1.0 : -1.0) * (1.0 - m_build.pageSlip) * speedFactor(o, 0.0, nowMs) / model::PageRowMs;
        }
        if (speed == 0.0) {
            // The feed's detent pulls the page to the nearest whole row once the motor lets go.
            m_page.position = std::round(m_page.position);
        }
        m_page.speed = speed;
    }
}

void Mechanics::setPowered(bool on, double nowMs)
{
    if (on == m_powered) {
        return;
    }
    settle(nowMs);
    const std::array<Output, 3> asked = m_asked;
    // Drive both motors anew as the firmware asked, now with or without power: an output
    // no firmware sets makes both count as changed.
    m_asked[CarriageOutput].power = -1;
    m_asked[PageOutput].power = -1;
    m_powered = on;
    setOutputs(asked, nowMs);
}

void Mechanics::reloadPage(double nowMs)
{
    settle(nowMs);
    m_page.position = 0.0;
}

double Mechanics::carriageTicks(double nowMs) const
{
    return carriageAt(nowMs);
}

double Mechanics::motorTicks(double nowMs) const
{
    return motorAt(nowMs);
}

double Mechanics::pageRows(double nowMs) const
{
    return std::clamp(m_page.at(nowMs), 0.0, static_cast<double>(m_rows.size()) + 2.0);
}

bool Mechanics::stalled(double nowMs) const
{
    return m_powered && m_asked[CarriageOutput].mode == OutputMode::On && nowMs >= motorEndMs();
}

Mechanics::Surface Mechanics::surfaceUnderSensor(double nowMs) const
{
    const double at = carriageAt(nowMs);
    const double step = m_geometry.stepTicks;
    const double half = step / 2.0;
    auto over = [&](int place) { return at >= place - half && at < place + half; };
    if (over(m_geometry.tapeRefAtTicks)) {
        return {true, 0};
    }
    if (over(m_geometry.blackRefAtTicks)) {
        return {false, model::BlackLevel};
    }
    if (over(m_geometry.whiteRefAtTicks)) {
        return {false, model::WhiteLevel};
    }
    if (at < m_geometry.firstAtTicks - half) {
        return {false, model::BedLevel};
    }
    const double row = std::round(pageRows(nowMs));
    if (row < 0.0 || row >= static_cast<double>(m_rows.size())) {
        return {true, 0}; // beyond the last row
    }
    const Row &levels = m_rows[static_cast<std::size_t>(row)];
    const double cell = std::floor((at - m_geometry.firstAtTicks + half) / step);
    if (cell >= static_cast<double>(levels.size())) {
        return {true, 0}; // beyond the row's edge
    }
    return {false, levels[static_cast<std::size_t>(cell)]};
}

int Mechanics::rawForLevel(int level)
{
    const double raw = model::BlackPaperRaw
        - static_cast<double>(level - model::BlackLevel) * (model::BlackPaperRaw - model::WhitePaperRaw)
            / (model::WhiteLevel - model::BlackLevel);
    return std::clamp(static_cast<int>(std::lround(raw)), 0, facts::RawMax);
}

int Mechanics::tapeRaw() const
{
    // The firmware's curve turned round: the darkest raw value that still reads the percent.
    return std::clamp(facts::darkestRawFor(m_build.tapePercent), 0, facts::RawMax);
}

int Mechanics::lightRaw(double nowMs) const
{
    int lit = facts::RawMax; // the lamp off: only the room's light
    if (m_powered) {
        const Surface s = surfaceUnderSensor(nowMs);
        const int raw = s.tape ? tapeRaw() : rawForLevel(s.level);
        // The lamp dims as the batteries sag: everything reads darker alike.
        const double dim = std::clamp(m_build.lampSagPerVolt * (model::FreshVolts - batteryVolts(nowMs)), 0.0, 1.0);
        lit = static_cast<int>(std::lround(raw + (facts::RawMax - raw) * dim));
    }
    return std::clamp(lit - m_build.roomLightRaw, 0, facts::RawMax);
}

int Mechanics::rawSensor(int port, double nowMs)
{
    switch (port) {
    case LightInput: {
        int raw = lightRaw(nowMs);
        if (m_build.sensorLagMs > 0.0) {
            // A first-order lag, followed from one sample to the next.
            if (m_laggedAtMs < 0.0) {
                m_lagged = raw;
            } else if (nowMs > m_laggedAtMs) {
                m_lagged += (raw - m_lagged) * (1.0 - std::exp(-(nowMs - m_laggedAtMs) / m_build.sensorLagMs));
            }
            m_laggedAtMs = std::max(m_laggedAtMs, nowMs);
            raw = static_cast<int>(std::lround(m_lagged));
        }
        if (m_build.noiseRaw > 0) {
            // A function of the moment of the sample, so that a run is repeatable.
            const auto moment = static_cast<std::uint64_t>(std::llround(nowMs * 1000.0));
            const auto spread = static_cast<std::uint64_t>(2 * m_build.noiseRaw + 1);
            raw += static_cast<int>(mix(m_build.seed, moment, 0x11) % spread) - m_build.noiseRaw;
        }
        return std::clamp(raw, 0, facts::RawMax);
    }
    case HomeInput:
        return !m_build.homeNeverCloses && carriageAt(nowMs) < model::HomeAtTicks ? model::TouchPressedRaw
                                                                                : model::TouchOpenRaw;
    default:
        return model::TouchOpenRaw; // nothing that reads a level
    }
}

int Mechanics::rotation(int port, double nowMs)
{
    if (port != TurnsInput) {
        return 0;
    }
    const double sensed = sensedAt(nowMs);
    double count = std::floor(sensed) + m_rotationOff;
    // At slow speed, and at rest near a transition, a read now and then is 1 or 2 counts off:
    // until the next count, or for good.
    const double fast = std::abs(m_c.speed * m_c.senseRate);
    const bool moving = fast > 0.0 && nowMs < motorEndMs();
    const double within = sensed - std::floor(sensed);
    const bool slow = moving && fast < model::RotationJumpBelowCountsPerMs;
    const bool restingNear = !moving && m_powered
        && (within < model::RotationJumpNearCount || within > 1.0 - model::RotationJumpNearCount);
    if (m_build.rotationJumps && (slow || restingNear)) {
        const std::uint64_t key = mix(m_build.seed, static_cast<std::uint64_t>(static_cast<std::int64_t>(std::floor(sensed))),
                                      static_cast<std::uint64_t>(m_c.segment));
        if (key % model::RotationJumpOneIn == 0) {
            const bool up = moving ? m_c.speed > 0.0 : within > 0.5;
            const int jump = (up ? 1 : -1) * (1 + static_cast<int>((key >> 32) % 2));
            if ((key >> 40) % model::RotationJumpStaysOneIn == 0) {
                if (key != m_stayedJump) {
                    m_stayedJump = key;
                    m_rotationOff += jump;
                    count += jump;
                }
            } else {
                count += jump;
            }
        }
    }
    return static_cast<int>(m_build.rotationReversed ? -count : count);
}

double Mechanics::nextChangeMs(double nowMs) const
{
    const double end = motorEndMs();
    // The rotation's counts, the carriage's whole counts (the touch and the light's cells
    // change there), and the page halfway between rows, where the sensor passes to the next.
    const double sensed = nextStep([this](double t) { return sensedAt(t); }, nowMs, m_c.speed * m_c.senseRate,
                                   m_c.sinceMs, end, 0.0);
    const double carriage = nextStep([this](double t) { return carriageAt(t); }, nowMs, m_c.speed,
                                     engagedMs(), end, 0.0);
    double pageEnd = Never;
    if (m_page.speed != 0.0) {
        const double limit = m_page.speed > 0.0 ? static_cast<double>(m_rows.size()) + 2.0 : 0.0;
        pageEnd = m_page.sinceMs + (limit - m_page.position) / m_page.speed;
    }
    const double page = nextStep([this](double t) { return pageRows(t); }, nowMs, m_page.speed, m_page.sinceMs,
                                 pageEnd, 0.5);
    // A lagging light sensor goes on changing at every sample until it has settled.
    double lag = Never;
    if (m_build.sensorLagMs > 0.0 && m_laggedAtMs >= 0.0 && std::abs(m_lagged - lightRaw(nowMs)) >= 0.5) {
        lag = std::max(nowMs, m_laggedAtMs) + facts::SamplePeriodMs;
    }
    return std::min({sensed, carriage, page, lag});
}

} // namespace rig
