#pragma once
// The simulated RCX: its variables, its record store, the repeat rule, and the scanning
// program that paces itself through variable 5. No I/O and no clock of its own: the
// rig hands it checked request bodies and the time (ms since the rig started).

#include "Downloads.h"
#include "Rig.h"
#include "vm/Firmware.h"
#include "link/codec/RcxCodec.h"
#include "link/codec/Signalling.h"
#include "picture/RowEnd.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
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
    Controller(const std::vector<Row> &rows, const Options &options);

    // Executes (or, under the repeat rule, repeats) a checked request. The reply body,
    // or nothing where the request fails its checks.
    std::optional<rcx::Bytes> handle(const rcx::Bytes &body, double nowMs);

    // Runs the scanning program up to `nowMs`.
    void advance(double nowMs);
    // When the program next needs to run by itself (a reading completes); infinity if never.
    double nextDueMs() const;

    void setIgnoreStop(bool ignore) { m_ignoreStop = ignore; }
    // The program started anew: from the first row, store empty, waiting for the first 0.
    void restart();

    std::int16_t variable(int index) const;
    std::vector<std::int16_t> storeEntries() const;
    int batchesRecorded() const { return m_batches; }
    bool pictureFinished() const { return m_row >= m_rows.size(); }

    // Where the RCX takes downloads (no program, or only its ROM, at the start).
    bool hasFirmware() const { return !m_downloads || m_downloads->firmwarePresent(); }
    bool programLoaded() const { return !m_downloads || m_downloads->programLoaded(); }
    bool programRunning() const;
    std::vector<std::string> firmwareLog() const;

private:
    enum class Phase {
        AwaitFirst, // set variable 5 to 1 at start; waits for the PC's first 0
        Recording,  // takes readings into the store
        AwaitAck,   // a batch is recorded (9999); waits for the PC's 0
        Done,       // stopped or at the end of the picture; answers 5555 with 9999
    };

    std::optional<rcx::Bytes> execute(const rcx::Bytes &body, double nowMs);
    std::optional<rcx::Bytes> executeOnFirmware(const rcx::Bytes &body, double nowMs);
    std::optional<std::int16_t> source(std::uint8_t kind, std::int16_t argument, double nowMs) const;
    rcx::Bytes upload(std::uint8_t replyOp, int first, int count) const;
    void react(double nowMs);
    void startBatch(double nowMs);
    void endBatch();
    void takeReading();
    bool fits(std::size_t records) const { return m_store.size() + records <= m_capacity; }
    void append(std::int16_t record);

    const std::vector<Row> &m_rows;
    int m_rowsPerBatch;
    std::size_t m_programCapacity;
    double m_readingMs;
    bool m_ignoreStop;

    std::int16_t m_vars[32] = {};
    std::vector<std::int16_t> m_store; // data entries; the size entry is derived
    std::size_t m_capacity = 0;        // data entries the store takes

    // Repeat rule: the opcode byte of the request just executed and its reply.
    bool m_hasLast = false;
    std::uint8_t m_lastOp = 0;
    std::optional<rcx::Bytes> m_lastReply;

    Phase m_phase = Phase::AwaitFirst;
    bool m_stopSeen = false;     // 5555 seen while recording: end after the current row
    bool m_stopAfterAck = false; // the batch was ended by 5555: stop after the next 0
    std::size_t m_row = 0;       // next reading: row and column of the picture
    std::size_t m_column = 0;
    int m_pending = -1;          // first level of a record still waiting for its second
    int m_batchRows = 0;
    int m_batches = 0;
    int m_lastLevel = 0;
    double m_nextReadingMs = std::numeric_limits<double>::infinity();

    // Only where the RCX starts without a program (or firmware): the firmware runs what is
    // downloaded, and every request goes to it in place of the scanning program above.
    std::unique_ptr<Firmware> m_firmware;
    std::unique_ptr<Downloads> m_downloads;
    double m_nowMs = 0.0;
};

} // namespace rig
