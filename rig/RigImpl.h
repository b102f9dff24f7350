#pragma once
// Rig's inside, shared by its files: Rig.cpp (start and stop), RigDevice.cpp (the
// pseudo-terminal: opened, linked, gone and back), RigTower.cpp (the serving thread and the
// infrared path between the tower and the RCX) and RigCalls.cpp (the faults and the state
// callable from any thread). Not for use outside rig/.

#include "Rig.h"

#include "Controller.h"
#include "Scene.h"
#include "link/codec/RcxCodec.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

namespace rig {

inline constexpr double Never = std::numeric_limits<double>::infinity();

inline std::string systemError(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

inline void closeFd(int &fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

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
    std::atomic<long> blackoutAtByte{-1}; // blackoutAfterBytes(): the byte it begins after ...
    std::atomic<int> blackoutAtByteMs{0}; // ... and for how long
    std::atomic<long> crossedToPc{0};     // bytes that crossed the path toward the PC
    std::atomic<long> blackedOutToPc{0};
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
    double deafMs = 0.0;                                  // the ROM deaf after its reply, for this long
    double deafUntilMs = -1.0;                            // ... until then
    std::deque<std::pair<double, std::uint8_t>> inbound;  // PC bytes and when they have arrived
    std::deque<std::pair<double, std::uint8_t>> outbound; // bytes for the PC and when they are due
    std::vector<std::uint8_t> unsent;                     // due, not yet taken by the pty
    Interval byteBlackout{0.0, 0.0};                      // blackoutAfterBytes()'s, once begun
    rcx::Bytes heard;                                     // what the RCX has received
    double heardAtMs = 0.0;
    std::mt19937 rng;
    long requests = 0;
    std::vector<Interval> vanishPlan; // the options' absences, in order
    std::size_t nextVanish = 0;
    double returnAtMs = Never;        // while away for a while: when the device is back
};

} // namespace rig
