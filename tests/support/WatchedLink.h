#pragma once
// The program's own link (or any other) with a test looking over its shoulder: every call is
// passed on unchanged, written to a log in the scripted link's words ("OpenLink",
// "WriteVariable 5 2 0", ...), and a hook runs before it, so a test can count what the run
// asks of the link or start a fault on the rig at one exact step.

#include "link/RcxLink.h"

#include <QStringList>
#include <functional>
#include <memory>

class WatchedLink : public RcxLink {
public:
    explicit WatchedLink(std::unique_ptr<RcxLink> inner) : m_inner(std::move(inner)) {}

    // Runs before every call with its log line.
    std::function<void(const QString &call)> before;
    QStringList log;

    RcxLink &inner() { return *m_inner; }
    int count(const QString &line) const { return static_cast<int>(log.count(line)); }

    void setPortNumber(std::int16_t port) override { m_inner->setPortNumber(port); }
    std::int16_t portNumber() const override { return m_inner->portNumber(); }
    bool OpenLink() override
    {
        call(QStringLiteral("OpenLink"));
        return m_inner->OpenLink();
    }
    bool CheckTowerCable() override
    {
        call(QStringLiteral("CheckTowerCable"));
        return m_inner->CheckTowerCable();
    }
    bool CheckTower() override
    {
        call(QStringLiteral("CheckTower"));
        return m_inner->CheckTower();
    }
    bool CheckRcx() override
    {
        call(QStringLiteral("CheckRcx"));
        return m_inner->CheckRcx();
    }
    void CloseLink() override
    {
        call(QStringLiteral("CloseLink"));
        m_inner->CloseLink();
    }
    std::int16_t ReadValue(std::int16_t source, std::int16_t number) override
    {
        call(QStringLiteral("ReadValue %1 %2").arg(source).arg(number));
        return m_inner->ReadValue(source, number);
    }
    void WriteVariable(std::int16_t variable, std::int16_t source, std::int16_t value) override
    {
        call(QStringLiteral("WriteVariable %1 %2 %3").arg(variable).arg(source).arg(value));
        m_inner->WriteVariable(variable, source, value);
    }
    std::optional<UploadTable> UploadRecords(std::int16_t first, std::int16_t count) override
    {
        call(QStringLiteral("UploadRecords %1 %2").arg(first).arg(count));
        return m_inner->UploadRecords(first, count);
    }
    QString lastFailure() const override { return m_inner->lastFailure(); }
    QString devicePath() const override { return m_inner->devicePath(); }

private:
    void call(const QString &line)
    {
        log << line;
        if (before)
            before(line);
    }

    std::unique_ptr<RcxLink> m_inner;
};
