#pragma once
// The link component as the window and the scan run see it: the nine members that the
// program calls. The program itself only ever uses SerialLink; tests may script one.

#include <QString>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

struct UploadEntry {
    std::uint8_t type = 0; // FF size entry, 00..1F variable n, 20..23 timer, 40..42 sensor, 80 clock
    std::int16_t value = 0;
};

// What UploadRecords gives when the RCX answered with entries: element (2, j) for j from
// lowerBound() to upperBound() is the value of the j-th entry uploaded.
class UploadTable {
public:
    UploadTable() = default;
    explicit UploadTable(std::vector<UploadEntry> entries, int lowerBound = 0)
        : m_entries(std::move(entries)), m_lower(lowerBound) {}

    int lowerBound() const { return m_lower; }
    int upperBound() const { return m_lower + static_cast<int>(m_entries.size()) - 1; }
    bool isEmpty() const { return m_entries.empty(); }
    int size() const { return static_cast<int>(m_entries.size()); }
    // Row 2 holds the value; row 1 the entry's type. Indexes outside the table are a caller bug.
    std::int16_t element(int row, int j) const
    {
        const UploadEntry &e = m_entries.at(static_cast<std::size_t>(j - m_lower));
        return row == 1 ? e.type : e.value;
    }
    const std::vector<UploadEntry> &entries() const { return m_entries; }

private:
    std::vector<UploadEntry> m_entries;
    int m_lower = 0;
};

// What Get versions answers. An RCX whose firmware is gone runs only its ROM: firmware 0.0.
struct RcxVersions {
    int romMajor = 0, romMinor = 0, firmwareMajor = 0, firmwareMinor = 0;
    bool hasFirmware() const { return firmwareMajor != 0 || firmwareMinor != 0; }
};

// A call that finally failed. The text names the device and the step.
class LinkError : public std::runtime_error {
public:
    enum class Step {
        NotOpen,        // a call that needs the link while it is closed
        NoEcho,         // nothing came back from the tower
        NoReply,        // the echo came back but the RCX did not answer
        GarbledReply,   // bytes came back that never formed a valid reply
        DeviceVanished, // the device went away (unplugged) during the call
        PermissionDenied,
        PortBusy,
        DeviceNotFound,
        Other,
    };
    LinkError(Step step, const QString &message)
        : std::runtime_error(message.toStdString()), m_step(step), m_message(message) {}
    Step step() const { return m_step; }
    const QString &message() const { return m_message; }

private:
    Step m_step;
    QString m_message;
};

// What to tell the user about a failure that reached a caller: a LinkError's own message
// (it names the device and the step), any other exception's text.
inline QString messageOf(const std::exception &e)
{
    if (const auto *linkError = dynamic_cast<const LinkError *>(&e))
        return linkError->message();
    return QString::fromStdString(e.what());
}

class RcxLink {
public:
    virtual ~RcxLink() = default;

    // PortNumber (set only): COM port 1..4 for the next OpenLink.
    virtual void setPortNumber(std::int16_t port) = 0;
    virtual std::int16_t portNumber() const = 0;

    // The link check members: False is an ordinary outcome, never an exception.
    virtual bool OpenLink() = 0;
    virtual bool CheckTowerCable() = 0;
    virtual bool CheckTower() = 0;
    virtual bool CheckRcx() = 0;
    virtual void CloseLink() = 0;

    // Get value / Set variable / Upload records. These throw LinkError when the call fails
    // after its retries (or the link is not open).
    virtual std::int16_t ReadValue(std::int16_t source, std::int16_t number) = 0;
    virtual void WriteVariable(std::int16_t variable, std::int16_t source, std::int16_t value) = 0;
    // nullopt is "no array": the RCX answered without entries (a range past the filled ones).
    // A count of 0 gives an empty table without any traffic.
    virtual std::optional<UploadTable> UploadRecords(std::int16_t first, std::int16_t count) = 0;

    // Get versions, for the link check to tell an RCX without firmware. Nothing when the link
    // cannot ask or the RCX gave no versions: the check then passes as it did before it asked.
    virtual std::optional<RcxVersions> GetVersions() { return std::nullopt; }
    // Get battery: the RCX's batteries in millivolts. Nothing when the link cannot ask or the
    // RCX gave no value; throws LinkError when the call fails after its tries.
    virtual std::optional<int> GetBattery() { return std::nullopt; }

    // Why the last False or LinkError happened, for the details of a message box
    // (device path, the operating system's reason); empty when the last call passed.
    virtual QString lastFailure() const = 0;
    // The device the current port number maps to, for display.
    virtual QString devicePath() const = 0;
};
