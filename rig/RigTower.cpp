// The serving thread: bytes between the pseudo-terminal and the RCX as they cross the
// infrared path (echo, paced bytes, half duplex, the path's faults), whole requests found in
// them and handed to the Controller, and its replies on their way back.

#include "RigImpl.h"

#include "Downloads.h"

#include <algorithm>
#include <cstdio>

#include <poll.h>

namespace rig {

namespace {

// A request that stops arriving halfway is dropped after this pause.
constexpr double StaleRequestMs = 500.0;
// Bytes nobody reads pile up in the pseudo-terminal; beyond this they are lost, as on a UART.
constexpr std::size_t MaxUnsent = 64 * 1024;

} // namespace

// A call from another thread has something for the serving thread: its poll returns.
void Rig::Impl::wake() const
{
    if (wakeWrite >= 0) {
        const char c = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeWrite, &c, 1);
    }
}

bool Rig::Impl::blackedOut(double atMs) const
{
    if (atMs >= byteBlackout.atMs && atMs < byteBlackout.atMs + byteBlackout.forMs) {
        return true;
    }
    return atMs < blackoutUntilMs || std::any_of(o.blackouts.begin(), o.blackouts.end(), [atMs](const Interval &b) {
        return atMs >= b.atMs && atMs < b.atMs + b.forMs;
    });
}

void Rig::Impl::deliver(std::uint8_t byte, double atMs)
{
    if (o.noTower || blackedOut(atMs)) {
        return;
    }
    std::uint8_t onAir = byte;
    if (o.brokenTower) {
        onAir = static_cast<std::uint8_t>(onAir ^ (1 + rng() % 255)); // the infrared path mangles it
    }
    if (!o.usb) {
        outbound.emplace_back(atMs, onAir); // the tower hears its own transmission
    }
    if (rcxOff || atMs < deafUntilMs) {
        return; // the RCX hears nothing, or not yet after its own reply
    }
    // Between the tower and the RCX the byte may be lost or mangled; the echo is not.
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    if (o.requestLossRate > 0.0 && chance(rng) < o.requestLossRate) {
        return;
    }
    if (o.requestCorruptRate > 0.0 && chance(rng) < o.requestCorruptRate) {
        onAir = static_cast<std::uint8_t>(onAir ^ (1 + rng() % 255));
    }
    heard.push_back(onAir);
    heardAtMs = atMs;
    parseRequests(atMs);
}

void Rig::Impl::parseRequests(double atMs)
{
    static constexpr std::uint8_t header[] = {0x55, 0xFF, 0x00};
    for (;;) {
        const auto it = std::search(heard.begin(), heard.end(), std::begin(header), std::end(header));
        if (it == heard.end()) {
            // Keep a tail that may be the start of a header.
            if (heard.size() > 2) {
                heard.erase(heard.begin(), heard.end() - 2);
            }
            return;
        }
        heard.erase(heard.begin(), it);
        if (heard.size() < 5) {
            return;
        }
        std::size_t bodyLength = (heard[3] & 7u) + 1;
        if (Downloads::isTransfer(heard[3])) {
            // A transfer's length is in its own fourth and fifth bytes; until they are
            // heard, the most a transfer can be.
            constexpr std::size_t lengthHeard = 3 + 2 * 5;
            bodyLength = heard.size() < lengthHeard ? Downloads::transferBodyLength(0x00, 0x00) + Downloads::MaxBlockData
                                                    : Downloads::transferBodyLength(heard[9], heard[11]);
        }
        const std::size_t length = rcx::framedLength(bodyLength);
        bool bad = bodyLength == 0; // a transfer longer than any the RCX takes
        for (std::size_t k = 3; k + 1 < std::min(heard.size(), length); k += 2) {
            bad = bad || heard[k + 1] != static_cast<std::uint8_t>(~heard[k]);
        }
        if (!bad && heard.size() < length) {
            return; // so far so good; the rest is on its way
        }
        rcx::Bytes body;
        if (!bad) {
            for (std::size_t i = 0; i < bodyLength; ++i) {
                body.push_back(heard[3 + 2 * i]);
            }
            bad = !std::equal(heard.begin(), heard.begin() + static_cast<std::ptrdiff_t>(length),
                              rcx::frame(body).begin());
        }
        if (bad) {
            heard.erase(heard.begin()); // not a request after all: look past this header
            continue;
        }
        heard.erase(heard.begin(), heard.begin() + static_cast<std::ptrdiff_t>(length));
        onRequest(body, atMs);
    }
}

void Rig::Impl::onRequest(const rcx::Bytes &body, double atMs)
{
    ++requests;
    const bool silent = o.silentAfterMessages >= 0 && requests > o.silentAfterMessages
        && requests <= static_cast<long>(o.silentAfterMessages) + o.silentForMessages;
    std::optional<rcx::Bytes> reply;
    std::int16_t signal = 0;
    if (!silent) { // out of reach for a while: it never hears this one
        std::lock_guard lock(m);
        reply = controller.handle(body, atMs);
        signal = controller.variable(SignalVariable);
    }
    if (o.trace) {
        std::string line;
        char part[8];
        for (const std::uint8_t b : body) {
            std::snprintf(part, sizeof part, " %02X", b);
            line += part;
        }
        line += silent ? "  (silent)" : reply ? "  ->" : "  -> no reply";
        for (std::size_t i = 0; reply && i < reply->size(); ++i) {
            std::snprintf(part, sizeof part, " %02X", (*reply)[i]);
            line += part;
        }
        std::fprintf(stderr, "trellum-rig: %10.1f ms%s  (variable 5: %d)\n", atMs, line.c_str(), signal);
    }
    if (!reply) {
        return;
    }
    const rcx::Bytes bytes = rcx::frame(*reply);
    // Half duplex: the RCX starts after its turnaround, once the air is free.
    const double start = std::max(atMs + replyDelayMs, airFreeMs);
    const double loss = lossRate;
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::uint8_t b = bytes[i];
        if (loss > 0.0 && chance(rng) < loss) {
            continue; // still took its time on the air
        }
        if (o.corruptRate > 0.0 && chance(rng) < o.corruptRate) {
            b = static_cast<std::uint8_t>(b ^ (1 + rng() % 255));
        }
        outbound.emplace_back(start + static_cast<double>(i + 1) * byteMs, b);
    }
    airFreeMs = start + static_cast<double>(bytes.size()) * byteMs;
    deafUntilMs = airFreeMs + deafMs;
}

bool Rig::Impl::flush()
{
    while (!unsent.empty()) {
        std::size_t n = unsent.size();
        if (o.vanishAfterBytes >= 0) {
            const long left = o.vanishAfterBytes - toPc;
            if (left <= 0) {
                vanish(Never);
                return false;
            }
            n = std::min(n, static_cast<std::size_t>(left));
        }
        const ssize_t written = ::write(master, unsent.data(), n);
        if (written > 0) {
            unsent.erase(unsent.begin(), unsent.begin() + written);
            toPc += written;
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else {
            break; // full (EAGAIN): poll says when it takes more
        }
    }
    if (unsent.size() > MaxUnsent) {
        unsent.erase(unsent.begin(), unsent.end() - static_cast<std::ptrdiff_t>(MaxUnsent));
    }
    return true;
}

void Rig::Impl::serve()
{
    std::uint8_t buffer[4096];
    while (!quit) {
        if (vanishRequested) {
            vanish(Never);
            break;
        }
        const double now = nowMs();
        if (!takeAbsences(now)) {
            break;
        }
        while (!inbound.empty() && inbound.front().first <= now) {
            const auto [at, byte] = inbound.front();
            inbound.pop_front();
            deliver(byte, at);
        }
        double next = Never;
        {
            std::lock_guard lock(m);
            controller.advance(now);
            next = controller.nextDueMs();
        }
        if (!heard.empty() && now - heardAtMs > StaleRequestMs) {
            heard.clear();
        }
        while (!outbound.empty() && outbound.front().first <= now) {
            const auto [at, byte] = outbound.front();
            outbound.pop_front();
            if (blackedOut(at)) {
                ++blackedOutToPc;
                continue;
            }
            unsent.push_back(byte);
            // On the path's own time, not this thread's: a loaded machine serves late.
            if (++crossedToPc == blackoutAtByte) {
                blackoutAtByte = -1;
                byteBlackout = {at, static_cast<double>(blackoutAtByteMs)};
            }
        }
        if (!flush()) {
            break;
        }

        if (!inbound.empty()) {
            next = std::min(next, inbound.front().first);
        }
        if (!outbound.empty()) {
            next = std::min(next, outbound.front().first);
        }
        if (!heard.empty()) {
            next = std::min(next, heardAtMs + StaleRequestMs + 1.0);
        }
        next = std::min(next, returnAtMs);
        if (nextVanish < vanishPlan.size()) {
            next = std::min(next, vanishPlan[nextVanish].atMs);
        }
        timespec timeout{};
        timespec *wait = nullptr;
        if (next != Never) {
            const double ms = std::max(0.0, next - nowMs());
            timeout.tv_sec = static_cast<time_t>(ms / 1000.0);
            timeout.tv_nsec = static_cast<long>((ms - static_cast<double>(timeout.tv_sec) * 1000.0) * 1e6);
            wait = &timeout;
        }
        pollfd fds[2] = {
            {master, static_cast<short>(POLLIN | (unsent.empty() ? 0 : POLLOUT)), 0},
            {wakeRead, POLLIN, 0},
        };
        const int ready = ::ppoll(fds, 2, wait, nullptr);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[1].revents & POLLIN) {
            char drain[64];
            while (::read(wakeRead, drain, sizeof drain) > 0) {
            }
        }
        if (fds[0].revents & POLLIN) {
            for (;;) {
                const ssize_t n = ::read(master, buffer, sizeof buffer);
                if (n <= 0) {
                    break;
                }
                fromPc += n;
                const double readAt = nowMs();
                for (ssize_t i = 0; i < n; ++i) {
                    // The PC hands over a whole request at once; the air takes it byte by byte.
                    const double arrives = std::max(airFreeMs, readAt) + byteMs;
                    airFreeMs = arrives;
                    inbound.emplace_back(arrives, buffer[i]);
                }
            }
        } else if (fds[0].revents & (POLLHUP | POLLERR)) {
            // Cannot happen while we hold the slave end; never spin on it if it does.
            timespec pause{0, 20'000'000};
            ::nanosleep(&pause, nullptr);
        }
    }
    std::lock_guard lock(m);
    serving = false;
    changed.notify_all();
}

} // namespace rig
