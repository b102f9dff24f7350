#pragma once
// The scripted link of the tests: an RCX reduced to its signal variable, its record store
// and a scanning program that records one prepared batch each time it is told to go on.
// Every call is written to a log (the port number only when logPortNumber is set); a hook can
// act before any call (throw, click, change state).

#include "link/RcxLink.h"

#include <QStringList>
#include <deque>
#include <functional>
#include <map>

class ScriptedLink : public RcxLink {
public:
    // Results of OpenLink, CheckTowerCable, CheckTower, CheckRcx.
    bool checks[4] = {true, true, true, true};

    // The record store: records 1..n. The size entry is n + 1 unless sizeEntry overrides it.
    std::vector<std::int16_t> store;
    std::optional<std::int16_t> sizeEntry;
    // Replaces the store's answer to an upload; return std::nullopt for "no array".
    std::function<std::optional<UploadTable>(std::int16_t first, std::int16_t count)> uploadOverride;

    // The scanning program: going on (the PC writes 0) empties the store; the next prepared
    // batch is then recorded and announced with 9999 after pollsBeforeReady reads. A stop
    // request (5555) records the next batch (or none) and announces it at once, or on the
    // stopAnswerPolls-th read after it, unless ignoreStop. With no batch left and no stop
    // request the program stays quiet. A prepared batch may be empty.
    std::deque<std::vector<std::int16_t>> batches;
    int pollsBeforeReady = 2;
    int stopAnswerPolls = 0;
    bool ignoreStop = false;
    std::int16_t var5 = 0;
    // The program's other variables, which only the run reads: 0 unless set here.
    std::map<std::int16_t, std::int16_t> variables;
    // The program no longer runs (the RCX switched off and on, a brown-out): variable 5 and the
    // store keep what they hold, and a write sets variable 5 and nothing else.
    bool halted = false;

    // Runs before every call with its log line; may throw LinkError or act on the window.
    std::function<void(const QString &call)> before;
    // Runs after a write has taken effect: a throw here is a write that reached the RCX and
    // whose answer was lost.
    std::function<void(const QString &call)> afterWrite;
    QStringList log;
    QString failure;
    bool logPortNumber = false;

    void setPortNumber(std::int16_t port) override
    {
        if (logPortNumber)
            call(QStringLiteral("PortNumber %1").arg(port));
        m_port = port;
    }
    std::int16_t portNumber() const override { return m_port; }

    bool OpenLink() override { return check("OpenLink", 0); }
    bool CheckTowerCable() override { return check("CheckTowerCable", 1); }
    bool CheckTower() override { return check("CheckTower", 2); }
    bool CheckRcx() override { return check("CheckRcx", 3); }
    void CloseLink() override
    {
        call("CloseLink");
        m_open = false;
    }

    std::int16_t ReadValue(std::int16_t source, std::int16_t number) override
    {
        call(QStringLiteral("ReadValue %1 %2").arg(source).arg(number));
        requireOpen();
        if (number != 5) // no poll: the program does not see it
            return variables.contains(number) ? variables.at(number) : std::int16_t(0);
        if (halted)
            return var5;
        if (m_stopAnswerIn > 0) {
            if (--m_stopAnswerIn == 0)
                recordNextBatch();
        } else if (m_armed && var5 == 0 && ++m_polls >= pollsBeforeReady) {
            recordNextBatch();
        }
        return var5;
    }

    void WriteVariable(std::int16_t variable, std::int16_t source, std::int16_t value) override
    {
        call(QStringLiteral("WriteVariable %1 %2 %3").arg(variable).arg(source).arg(value));
        requireOpen();
        var5 = value;
        if (halted) {
            // only variable 5 changes
        } else if (value == 0) {
            store.clear();
            m_armed = !batches.empty();
            m_polls = 0;
            m_stopAnswerIn = 0;
        } else if (value == 5555 && !ignoreStop) {
            if (stopAnswerPolls > 0)
                m_stopAnswerIn = stopAnswerPolls;
            else
                recordNextBatch();
        }
        if (afterWrite)
            afterWrite(QStringLiteral("WriteVariable %1 %2 %3").arg(variable).arg(source).arg(value));
    }

    // Get versions: nothing while `versions` is empty (a peer that knows no versions, which
    // the link check asks nothing more), else a logged call that answers them.
    std::optional<RcxVersions> versions;
    std::optional<RcxVersions> GetVersions() override
    {
        if (!versions)
            return std::nullopt;
        call(QStringLiteral("GetVersions"));
        requireOpen();
        return versions;
    }

    // Get battery: nothing while `battery` is empty (unlogged), else a logged call.
    std::optional<int> battery;
    std::optional<int> GetBattery() override
    {
        if (!battery)
            return std::nullopt;
        call(QStringLiteral("GetBattery"));
        requireOpen();
        return battery;
    }

    std::optional<UploadTable> UploadRecords(std::int16_t first, std::int16_t count) override
    {
        call(QStringLiteral("UploadRecords %1 %2").arg(first).arg(count));
        requireOpen();
        if (uploadOverride)
            return uploadOverride(first, count);
        return storeAnswer(first, count);
    }

    // What the RCX answers from its store: a range past the filled entries has no entries.
    std::optional<UploadTable> storeAnswer(std::int16_t first, std::int16_t count) const
    {
        if (first == 0 && count == 1)
            return UploadTable({{0xFF, sizeEntry.value_or(static_cast<std::int16_t>(store.size() + 1))}});
        if (count == 0)
            return UploadTable();
        if (first < 1 || first + count - 1 > static_cast<int>(store.size()))
            return std::nullopt;
        std::vector<UploadEntry> entries;
        for (int i = first; i < first + count; ++i)
            entries.push_back({0, store[static_cast<std::size_t>(i - 1)]});
        return UploadTable(std::move(entries));
    }

    // As if the PC's 0 had just arrived: the program records the next prepared batch.
    void recordNextAfterPolls()
    {
        m_armed = !batches.empty();
        m_polls = 0;
    }
    // The program records its next prepared batch (or none) and announces it, now.
    void recordNow() { recordNextBatch(); }

    QString lastFailure() const override { return failure; }
    QString devicePath() const override { return QStringLiteral("/dev/scripted%1").arg(m_port); }

    bool isOpen() const { return m_open; }
    int count(const QString &line) const { return static_cast<int>(log.count(line)); }

private:
    void call(const QString &line)
    {
        log << line;
        if (before)
            before(line);
    }
    bool check(const char *name, int stage)
    {
        call(QString::fromLatin1(name));
        if (stage == 0)
            m_open = checks[0];
        return checks[stage];
    }
    void requireOpen() const
    {
        if (!m_open)
            throw LinkError(LinkError::Step::NotOpen, QStringLiteral("the link to scripted is not open"));
    }
    void recordNextBatch()
    {
        m_armed = false;
        if (!batches.empty()) {
            store = batches.front();
            batches.pop_front();
        }
        var5 = 9999;
    }

    std::int16_t m_port = 1;
    bool m_open = false;
    bool m_armed = false;
    int m_polls = 0;
    int m_stopAnswerIn = 0; // reads until the stop request is answered; 0: none pending
};

// A batch of `rows` finished rows of `width` levels (width even: two levels a record), every
// level of a row 40 + its row number.
inline std::vector<std::int16_t> rowsBatch(int rows, int width, int firstRow = 0)
{
    std::vector<std::int16_t> out;
    for (int r = firstRow; r < firstRow + rows; ++r) {
        out.insert(out.end(), std::size_t(width / 2), static_cast<std::int16_t>(101 * (40 + r)));
        out.push_back(9999);
    }
    return out;
}
