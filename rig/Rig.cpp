// The rig's life: made from its options, started (its options checked, the device opened,
// the serving thread on its way) and stopped; what it was made with.

#include "RigImpl.h"

#include <algorithm>
#include <cmath>

#include <fcntl.h>

namespace rig {

namespace {

// 2400 baud, 8 data bits, odd parity, 1 stop bit: 11 bits a byte.
constexpr double RealByteMs = 11.0 * 1000.0 / 2400.0;
constexpr double RealReplyDelayMs = 12.0;

} // namespace

// The Impl makes the rows from the options here and keeps any problem in setupError; start()
// reports it rather than the constructor.
Rig::Rig(Options options)
    : d(std::make_unique<Impl>(std::move(options)))
{
}

Rig::~Rig()
{
    // Safe when the rig never started or already stopped: the join runs only for a live thread,
    // and closeFd skips descriptors that are already -1.
    stop();
}

bool Rig::start(std::string *error)
{
    // Closes all four descriptors, so a failed start leaves nothing open and start() may be tried
    // again.
    auto fail = [&](const std::string &why) {
        closeFd(d->master);
        closeFd(d->slave);
        closeFd(d->wakeRead);
        closeFd(d->wakeWrite);
        if (error) {
            *error = why;
        }
        return false;
    };
    if (d->thread.joinable() || d->master >= 0) {
        // Not through fail(): the descriptors are the running rig's.
        if (error) {
            *error = "the rig is already serving";
        }
        return false;
    }
    if (!d->setupError.empty()) {
        return fail(d->setupError);
    }
    if (!d->controller.error().empty()) {
        return fail(d->controller.error());
    }
    for (const auto *plan : {&d->o.blackouts, &d->o.vanishes}) {
        for (const Interval &i : *plan) {
            // Written as a negation so that a NaN start or length, whose comparisons are all
            // false, fails too; isfinite on the sum rejects infinities.
            if (!(i.atMs >= 0.0 && i.forMs >= 0.0 && std::isfinite(i.atMs + i.forMs))) {
                return fail(std::string(plan == &d->o.blackouts ? "a blackout" : "a vanish with return")
                            + " needs a start and a length of 0 ms or more");
            }
        }
    }
    // The serving thread's wake channel: wake() and stop() rouse it through this pipe.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) != 0) {
        return fail(systemError("cannot create a pipe"));
    }
    d->wakeRead = pipeFds[0];
    d->wakeWrite = pipeFds[1];
    std::string why;
    if (!d->openDevice(&why)) {
        return fail(why);
    }

    const bool real = d->o.wire == Wire::Real;
    // On a real wire, 11 bits at 2400 baud come to about 4.58 ms a byte.
    d->byteMs = real ? RealByteMs : 0.0;
    // Only -1 picks the wire's default (12 ms real, 0 fast); an explicit 0 stays 0.
    d->replyDelayMs = d->o.replyDelayMs >= 0 ? d->o.replyDelayMs : (real ? RealReplyDelayMs : 0.0);
    d->deafMs = d->o.deafAfterReplyMs >= 0.0 ? d->o.deafAfterReplyMs : (real ? facts::DeafAfterReplyMs : 0.0);
    d->deafUntilMs = -1.0;
    // A rig may be started again after stop(); nothing of the last session lingers on the air.
    d->inbound.clear();
    d->outbound.clear();
    d->unsent.clear();
    d->heard.clear();
    d->airFreeMs = 0.0;
    d->vanishRequested = false;
    d->vanishPlan = d->o.vanishes;
    // Sorted by start so takeAbsences can walk it with nextVanish; the stable sort keeps equal
    // starts in the options' order.
    std::stable_sort(d->vanishPlan.begin(), d->vanishPlan.end(),
                     [](const Interval &a, const Interval &b) { return a.atMs < b.atMs; });
    d->nextVanish = 0;
    d->returnAtMs = Never;
    d->t0 = std::chrono::steady_clock::now();
    d->quit = false;
    {
        // These fields are read by calls from other threads, so they are set under the lock.
        std::lock_guard lock(d->m);
        d->serving = true;
        d->vanished = false;
        d->backRequestedAtMs = -1.0;
    }
    // Started last, once every field the thread reads is set.
    d->thread = std::thread([this] { d->serve(); });
    return true;
}

void Rig::stop()
{
    if (d->thread.joinable()) {
        d->quit = true;
        d->wake();
        d->thread.join();
    }
    closeFd(d->master);
    closeFd(d->slave);
    d->removeLink();
    closeFd(d->wakeRead);
    closeFd(d->wakeWrite);
}

std::string Rig::slavePath() const
{
    std::lock_guard lock(d->m);
    return d->slavePath;
}

std::string Rig::linkPath() const
{
    return d->o.linkPath;
}

const std::vector<Row> &Rig::rows() const
{
    return d->rows;
}

// For example, rows {36, 98} and {20} give 36, 98, RowEnd, 20, RowEnd.
std::vector<double> Rig::expectedSamples() const
{
    std::vector<double> samples;
    for (const Row &row : d->rows) {
        samples.insert(samples.end(), row.begin(), row.end());
        samples.push_back(RowEnd);
    }
    return samples;
}

} // namespace rig
