#include "Rig.h"

#include "Controller.h"
#include "Downloads.h"
#include "link/codec/RcxCodec.h"
#include "Scene.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace rig {

namespace {

// 2400 baud, 8 data bits, odd parity, 1 stop bit: 11 bits a byte.
constexpr double RealByteMs = 11.0 * 1000.0 / 2400.0;
constexpr double RealReplyDelayMs = 12.0;
// A request that stops arriving halfway is dropped after this pause.
constexpr double StaleRequestMs = 500.0;
// Bytes nobody reads pile up in the pseudo-terminal; beyond this they are lost, as on a UART.
constexpr std::size_t MaxUnsent = 64 * 1024;
constexpr double Never = std::numeric_limits<double>::infinity();

std::string systemError(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

void closeFd(int &fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

} // namespace

struct Rig::Impl {
    explicit Impl(Options options)
        : o(std::move(options))
        , rows(makeRows(o, &setupError))
        , controller(rows, o)
        , rcxOff(o.rcxOff)
        , lossRate(o.lossRate)
        , rng(o.seed)
    {
    }

    void serve();
    void deliver(std::uint8_t byte, double atMs);
    void parseRequests(double atMs);
    void onRequest(const rcx::Bytes &body, double atMs);
    bool flush();
    bool openDevice(std::string *error);
    void vanish(double backAtMs);
    bool takeAbsences(double now);
    bool comeBack();
    bool blackedOut(double atMs) const;
    void removeLink();
    void wake() const;
    double nowMs() const
    {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }

    const Options o;
    std::string setupError; // filled while the rows are made, so declared before them
    const std::vector<Row> rows;

    mutable std::mutex m;
    std::condition_variable changed;
    Controller controller; // guarded by m
    bool vanished = false; // guarded by m
    bool serving = false;  // guarded by m
    long departures = 0;   // guarded by m
    double backRequestedAtMs = -1.0; // guarded by m: a vanishFor() not yet taken up
    std::string slavePath; // guarded by m where the serving thread writes it

    std::atomic<bool> rcxOff;
    std::atomic<double> lossRate;
    std::atomic<double> blackoutUntilMs{-1.0};
    std::atomic<long> fromPc{0};
    std::atomic<long> toPc{0};
    std::atomic<bool> quit{false};
    std::atomic<bool> vanishRequested{false};

    // Set by start() before the thread runs, closed by the thread on a vanish or by stop().
    int master = -1;
    int slave = -1;
    int wakeRead = -1;
    int wakeWrite = -1;
    std::string linkPath; // the link we made and still own
    std::thread thread;

    // The serving thread's own.
    std::chrono::steady_clock::time_point t0;
    double byteMs = 0.0;
    double replyDelayMs = 0.0;
    double airFreeMs = 0.0;                               // the infrared path is busy until then
    std::deque<std::pair<double, std::uint8_t>> inbound;  // PC bytes and when they have arrived
    std::deque<std::pair<double, std::uint8_t>> outbound; // bytes for the PC and when they are due
    std::vector<std::uint8_t> unsent;                     // due, not yet taken by the pty
    rcx::Bytes heard;                                     // what the RCX has received
    double heardAtMs = 0.0;
    std::mt19937 rng;
    long requests = 0;
    std::vector<Interval> vanishPlan; // the options' absences, in order
    std::size_t nextVanish = 0;
    double returnAtMs = Never;        // while away for a while: when the device is back
};

void Rig::Impl::wake() const
{
    if (wakeWrite >= 0) {
        const char c = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeWrite, &c, 1);
    }
}

void Rig::Impl::removeLink()
{
    if (linkPath.empty()) {
        return;
    }
    // Only our own link: another rig may have taken the name since.
    char target[PATH_MAX];
    const ssize_t n = ::readlink(linkPath.c_str(), target, sizeof target - 1);
    if (n >= 0 && std::string(target, static_cast<std::size_t>(n)) == slavePath) {
        ::unlink(linkPath.c_str());
    }
    // Forgotten once removed: pseudo-terminal numbers are reused, so a later rig may own a link
    // of this name pointing at this very slave path, and a second stop would take it away.
    linkPath.clear();
}

bool Rig::Impl::openDevice(std::string *error)
{
    auto fail = [&](const std::string &why) {
        closeFd(master);
        closeFd(slave);
        if (error) {
            *error = why;
        }
        return false;
    };
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) {
        return fail(systemError("cannot open a pseudo-terminal"));
    }
    char name[128];
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0) {
        return fail(systemError("cannot set up the pseudo-terminal"));
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    // Keeping the slave open ourselves spares the master a hangup whenever the PC closes.
    slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        return fail(systemError(std::string("cannot open ") + name));
    }
    termios tio{};
    if (::tcgetattr(slave, &tio) == 0) {
        ::cfmakeraw(&tio);
        tio.c_cflag |= CLOCAL | CREAD;
        ::cfsetispeed(&tio, B2400);
        ::cfsetospeed(&tio, B2400);
        ::tcsetattr(slave, TCSANOW, &tio);
    }
    {
        std::lock_guard lock(m);
        slavePath = name;
    }
    const std::string &link = o.linkPath;
    if (!link.empty()) {
        struct stat st {};
        if (::lstat(link.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                return fail(link + " exists and is not a symbolic link; not replacing it");
            }
            if (::unlink(link.c_str()) != 0) {
                return fail(systemError("cannot replace " + link));
            }
        } else if (errno != ENOENT) {
            return fail(systemError("cannot use " + link));
        }
        if (::symlink(name, link.c_str()) != 0) {
            return fail(systemError("cannot make the link " + link));
        }
        linkPath = link;
    }
    return true;
}

void Rig::Impl::vanish(double backAtMs)
{
    // The name goes first, so that whoever sees the hangup finds it gone. Both ends
    // close, so the PC's reads fail (EIO/HUP) as with an unplugged device.
    removeLink();
    closeFd(master);
    closeFd(slave);
    // Whatever was passing through the tower goes with it.
    inbound.clear();
    outbound.clear();
    unsent.clear();
    heard.clear();
    returnAtMs = backAtMs;
    if (o.trace) {
        std::fprintf(stderr, "trellum-rig: %10.1f ms  the device vanishes\n", nowMs());
    }
    std::lock_guard lock(m);
    vanished = true;
    ++departures;
    changed.notify_all();
}

// Starts the absences that are due and ends the one whose time is up. False when the
// device should have come back and could not.
bool Rig::Impl::takeAbsences(double now)
{
    auto leave = [this](double backAtMs) {
        if (master >= 0) {
            vanish(backAtMs);
        } else {
            returnAtMs = std::max(returnAtMs, backAtMs); // absences that overlap make one
        }
    };
    double requested = -1.0;
    {
        std::lock_guard lock(m);
        std::swap(requested, backRequestedAtMs);
    }
    if (requested >= 0.0) {
        leave(requested);
    }
    for (; nextVanish < vanishPlan.size() && vanishPlan[nextVanish].atMs <= now; ++nextVanish) {
        leave(vanishPlan[nextVanish].atMs + vanishPlan[nextVanish].forMs);
    }
    return master >= 0 || returnAtMs > now || comeBack();
}

bool Rig::Impl::comeBack()
{
    returnAtMs = Never;
    std::string error;
    if (!openDevice(&error)) {
        std::fprintf(stderr, "trellum-rig: the device cannot come back: %s\n", error.c_str());
        return false;
    }
    if (o.trace) {
        std::fprintf(stderr, "trellum-rig: %10.1f ms  the device is back on %s\n", nowMs(), slavePath.c_str());
    }
    std::lock_guard lock(m);
    vanished = false;
    changed.notify_all();
    return true;
}

bool Rig::Impl::blackedOut(double atMs) const
{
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
    if (rcxOff) {
        return;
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
            if (!blackedOut(outbound.front().first)) {
                unsent.push_back(outbound.front().second);
            }
            outbound.pop_front();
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

Rig::Rig(Options options)
    : d(std::make_unique<Impl>(std::move(options)))
{
}

Rig::~Rig()
{
    stop();
}

bool Rig::start(std::string *error)
{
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
            if (!(i.atMs >= 0.0 && i.forMs >= 0.0 && std::isfinite(i.atMs + i.forMs))) {
                return fail(std::string(plan == &d->o.blackouts ? "a blackout" : "a vanish with return")
                            + " needs a start and a length of 0 ms or more");
            }
        }
    }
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
    d->byteMs = real ? RealByteMs : 0.0;
    d->replyDelayMs = d->o.replyDelayMs >= 0 ? d->o.replyDelayMs : (real ? RealReplyDelayMs : 0.0);
    // A rig may be started again after stop(); nothing of the last session lingers on the air.
    d->inbound.clear();
    d->outbound.clear();
    d->unsent.clear();
    d->heard.clear();
    d->airFreeMs = 0.0;
    d->vanishRequested = false;
    d->vanishPlan = d->o.vanishes;
    std::stable_sort(d->vanishPlan.begin(), d->vanishPlan.end(),
                     [](const Interval &a, const Interval &b) { return a.atMs < b.atMs; });
    d->nextVanish = 0;
    d->returnAtMs = Never;
    d->t0 = std::chrono::steady_clock::now();
    d->quit = false;
    {
        std::lock_guard lock(d->m);
        d->serving = true;
        d->vanished = false;
        d->backRequestedAtMs = -1.0;
    }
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

std::vector<double> Rig::expectedSamples() const
{
    std::vector<double> samples;
    for (const Row &row : d->rows) {
        samples.insert(samples.end(), row.begin(), row.end());
        samples.push_back(RowEnd);
    }
    return samples;
}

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

void Rig::runProgramAgain()
{
    std::lock_guard lock(d->m);
    d->controller.restart(d->nowMs());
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

} // namespace rig

namespace rig {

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
