// The faults and the state a test or the tool asks for while the rig serves, from any thread:
// the RCX's through the lock the serving thread holds while it hands the RCX a request, the
// path's and the counts through atomics.

#include "RigImpl.h"

#include <algorithm>

namespace rig {

void Rig::vanishNow()
{
    std::unique_lock lock(d->m);
    if (!d->serving) {
        return;
    }
    d->vanishRequested = true;
    d->wake();
    // The caller may check at once that the device is gone.
    d->changed.wait_for(lock, std::chrono::seconds(5), [this] { return d->vanished || !d->serving; });
}

void Rig::vanishFor(int ms)
{
    std::unique_lock lock(d->m);
    if (!d->serving) {
        return;
    }
    d->backRequestedAtMs = std::max(d->backRequestedAtMs, d->nowMs() + std::max(0, ms));
    const long before = d->departures;
    d->wake();
    // The caller may check at once that the device is gone (unless it is away already).
    d->changed.wait_for(lock, std::chrono::seconds(5),
                        [&] { return d->vanished || d->departures != before || !d->serving; });
}

void Rig::setRcxOff(bool off)
{
    d->rcxOff = off;
}

void Rig::setLossRate(double rate)
{
    d->lossRate = rate;
}

void Rig::blackoutFor(int ms)
{
    d->blackoutUntilMs = d->nowMs() + ms;
    d->wake();
}

void Rig::blackoutAfterBytes(long bytes, int ms)
{
    d->blackoutAtByte = -1; // the serving thread must not take the new count with the old length
    d->blackoutAtByteMs = std::max(0, ms);
    d->blackoutAtByte = d->crossedToPc + std::max(1L, bytes);
}

void Rig::runProgramAgain(bool pageBack)
{
    std::lock_guard lock(d->m);
    d->controller.restart(d->nowMs(), pageBack);
    d->wake();
}

void Rig::setIgnoreStop(bool ignore)
{
    std::lock_guard lock(d->m);
    d->controller.setIgnoreStop(ignore);
}

std::int16_t Rig::variable(int index) const
{
    std::lock_guard lock(d->m);
    return d->controller.variable(index);
}

std::vector<std::int16_t> Rig::storeEntries() const
{
    std::lock_guard lock(d->m);
    return d->controller.storeEntries();
}

long Rig::bytesFromPc() const
{
    return d->fromPc;
}

long Rig::bytesToPc() const
{
    return d->toPc;
}

long Rig::bytesBlackedOut() const
{
    return d->blackedOutToPc;
}

int Rig::batchesRecorded() const
{
    std::lock_guard lock(d->m);
    return d->controller.batchesRecorded();
}

bool Rig::pictureFinished() const
{
    std::lock_guard lock(d->m);
    return d->controller.pictureFinished();
}

bool Rig::hasFirmware() const
{
    std::lock_guard lock(d->m);
    return d->controller.hasFirmware();
}

bool Rig::programLoaded() const
{
    std::lock_guard lock(d->m);
    return d->controller.programLoaded();
}

bool Rig::programRunning() const
{
    std::lock_guard lock(d->m);
    return d->controller.programRunning();
}

std::vector<std::string> Rig::firmwareLog() const
{
    std::lock_guard lock(d->m);
    return d->controller.firmwareLog();
}

double Rig::rcxClockMs() const
{
    std::lock_guard lock(d->m);
    return d->controller.rcxMs(std::max(0.0, d->nowMs()));
}

double Rig::firmwareClockMs() const
{
    std::lock_guard lock(d->m);
    return d->controller.firmware().clockMs();
}

bool Rig::rcxOn() const
{
    std::lock_guard lock(d->m);
    d->controller.advance(d->nowMs()); // it may have turned off since anything last happened
    return d->controller.poweredOn();
}

void Rig::pressOnOff()
{
    std::lock_guard lock(d->m);
    d->controller.pressOnOff(d->nowMs());
    d->wake();
}

int Rig::storeCapacity() const
{
    std::lock_guard lock(d->m);
    return d->controller.firmware().datalogCapacity();
}

int Rig::batteryMv() const
{
    std::lock_guard lock(d->m);
    return d->controller.batteryMv(d->nowMs());
}

} // namespace rig
