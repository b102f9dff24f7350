#pragma once
// The per-user settings store (organization and application "Trellum"): the four choices
// kept from one run to the next in section "Settings", and the port map in section "Ports".

#include <QSettings>
#include <QString>
#include <cstdint>

class SettingsStore {
public:
    SettingsStore();

    // The stored value of a key of section "Settings". A missing key, or a text the program
    // never writes (not a whole number, outside lowest..highest), gives the fallback.
    std::int16_t readChoice(const QString &key, std::int16_t fallback, std::int16_t lowest,
                            std::int16_t highest) const;
    void writeChoice(const QString &key, std::int16_t value);

    // Writes what is pending to disk. False with a reason when the store could not be written.
    bool flush(QString *reason);

private:
    bool readsBackAsWritten() const;

    QSettings m_store;
};
