#pragma once
// The simulated RCX: its ROM, its firmware (rig/vm) running our scanning program
// (rcx/scan.nqc, or what was downloaded) on the rig's mechanics, the downloads it takes, and
// the requests it answers with their repeat rule. No I/O and no
// clock of its own: the rig hands it checked request bodies and the time (ms since the
// rig started).

#include "Downloads.h"
#include "Mechanics.h"
#include "Rig.h"
#include "vm/Firmware.h"
#include "vm/ProgramImage.h"
#include "link/codec/RcxCodec.h"
#include "link/codec/Signalling.h"
#include "common/RowEnd.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace rig {

// The values the PC and the scanning program exchange through variable 5.
constexpr int SignalVariable = signalling::SignalVariable;
constexpr std::int16_t SignalGo = signalling::SignalGoOn;
constexpr std::int16_t SignalStop = signalling::SignalStop;
constexpr std::int16_t SignalBatch = signalling::SignalBatchReady;
constexpr std::int16_t RowEnd = RowEndMarker;

class Controller {
public:
    // Run was pressed this long before the rig serves, at most: the program has set itself up
    // and waits for the PC's first 0.
    static constexpr double SettleMs = 60000.0;
    // The RCX's clock against the rig's (the wall clock) for these options.
    static double clockRate(const Options &options);

    Controller(const std::vector<Row> &rows, const Options &options);

    // Empty, or why the RCX could not be given its program.
    const std::string &error() const { return m_error; }

    // Executes (or, under the repeat rule, repeats) a checked request. The reply body,
    // or nothing where the request fails its checks.
    std::optional<rcx::Bytes> handle(const rcx::Bytes &body, double nowMs);

    // Runs the RCX up to `nowMs`.
    void advance(double nowMs);
    // When the RCX next needs to run by itself; infinity if never.
    double nextDueMs() const;

    void setIgnoreStop(bool ignore);
    // Run pressed: the program starts anew, its store empty, waiting for the first 0; with
    // `pageBack` the page was put back at its first row, otherwise it stays where it stopped.
    void restart(double nowMs, bool pageBack = true);

    // The RCX is on: it runs its program and answers. Off (its sleep timer, its batteries'
    // cut-off) it answers nothing until its On-Off button is pressed.
    bool poweredOn() const;
    void pressOnOff(double nowMs);
    int batteryMv(double nowMs) const { return m_firmware.batteryMv(rcxMs(nowMs)); }

    std::int16_t variable(int index) const;
    std::vector<std::int16_t> storeEntries() const;
    int batchesRecorded() const;
    bool pictureFinished() const;

    // Where the RCX takes downloads (no program, or only its ROM, at the start).
    bool hasFirmware() const { return m_downloads.firmwarePresent(); }
    bool programLoaded() const { return m_downloads.programLoaded(); }
    bool programRunning() const { return hasFirmware() && m_firmware.running(); }
    std::vector<std::string> firmwareLog() const { return m_firmware.log(); }

    const Mechanics &mechanics() const { return m_mechanics; }
    const Firmware &firmware() const { return m_firmware; }
    double rcxMs(double rigMs) const { return m_startedMs + rigMs * m_clockRate; }

private:
    double rigMs(double rcxMs) const { return (rcxMs - m_startedMs) / m_clockRate; }
    void takeBatteriesOut();
    void swapBatteries();
    std::optional<rcx::Bytes> execute(const rcx::Bytes &body, double nowMs);
    rcx::Bytes upload(std::uint8_t replyOp, int first, int count) const;
    bool startProgram(double nowMs);

    int m_rowCount;
    double m_clockRate;
    Mechanics m_mechanics;
    Firmware m_firmware;
    Downloads m_downloads;
    ProgramImage m_program; // the scanning program as the rig's options set it; empty: none shipped
    std::string m_error;
    double m_lastMs = 0.0;
    double m_startedMs = 0.0; // the RCX's time at the rig's 0: how long its program has run
    double m_batteriesOutAtMs; // on the rig's clock; infinity: never, or done
    double m_batteriesSwappedAtMs; // the same
    double m_requestCostMs;    // of the program's time, every request the firmware answers
    bool m_awakeOnMessages;

    // Repeat rule: the opcode byte of the request just executed and its reply.
    bool m_hasLast = false;
    std::uint8_t m_lastOp = 0;
    std::optional<rcx::Bytes> m_lastReply;
};

} // namespace rig
