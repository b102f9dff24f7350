#include "SettingsStore.h"

#include <QRegularExpression>
#include <algorithm>
#include <limits>
#include <optional>

namespace {

const QString Section = QStringLiteral("Settings/");

// Decimal text as the program writes it, also with a plus sign, leading zeros or blanks
// around it; anything else (fractions, letters, numbers beyond 16 bits) is not taken.
std::optional<std::int16_t> parseWholeNumber(const QString &text)
{
    static const QRegularExpression wholeNumber(QStringLiteral("^[+-]?[0-9]+$"));
    const QString trimmed = text.trimmed();
    if (!wholeNumber.match(trimmed).hasMatch())
        return std::nullopt;
    bool ok = false;
    const qlonglong value = trimmed.toLongLong(&ok);
    if (!ok || value < std::numeric_limits<std::int16_t>::min()
        || value > std::numeric_limits<std::int16_t>::max())
        return std::nullopt;
    return static_cast<std::int16_t>(value);
}

} // namespace

SettingsStore::SettingsStore()
    : m_store(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Trellum"),
              QStringLiteral("Trellum"))
{
}

std::int16_t SettingsStore::readChoice(const QString &key, std::int16_t fallback,
                                       std::int16_t lowest, std::int16_t highest) const
{
    const QVariant stored = m_store.value(Section + key);
    // A value that is no single text (an ini list such as "1, 2") is not one we wrote.
    if (!stored.isValid() || stored.typeId() != QMetaType::QString)
        return fallback;
    const std::optional<std::int16_t> value = parseWholeNumber(stored.toString());
    if (!value || *value < lowest || *value > highest)
        return fallback;
    return *value;
}

void SettingsStore::writeChoice(const QString &key, std::int16_t value)
{
    m_store.setValue(Section + key, QString::number(value));
}

bool SettingsStore::flush(QString *reason)
{
    m_store.sync();
    switch (m_store.status()) {
    case QSettings::NoError:
        return true;
    case QSettings::AccessError:
        if (reason)
            *reason = QStringLiteral("%1 or its folder could not be written.").arg(m_store.fileName());
        return false;
    case QSettings::FormatError:
        // A file with text that is not settings is reported so, yet rewritten with what was
        // set (the unreadable text kept aside): what counts is whether the settings are there.
        if (readsBackAsWritten())
            return true;
        if (reason)
            *reason = QStringLiteral("%1 could not be read as a settings file, and the settings could "
                                     "not be stored in it.")
                          .arg(m_store.fileName());
        return false;
    }
    return false;
}

bool SettingsStore::readsBackAsWritten() const
{
    const QSettings fresh(m_store.fileName(), m_store.format());
    if (fresh.status() != QSettings::NoError)
        return false;
    const QStringList keys = m_store.allKeys();
    return std::all_of(keys.begin(), keys.end(), [&](const QString &key) {
        return !key.startsWith(Section) || fresh.value(key) == m_store.value(key);
    });
}
