#include "ProgramLink.h"

#include "link/Spirit.h"

namespace {

// Stands in until the serial link is part of the build: every check fails with a reason,
// so that Test and Start Scanning report it instead of pretending to talk to a tower.
class UnavailableLink final : public ISpirit {
public:
    void setPortNumber(std::int16_t port) override { m_port = port; }
    std::int16_t portNumber() const override { return m_port; }
    bool OpenLink() override { return fail(); }
    bool CheckTowerCable() override { return fail(); }
    bool CheckTower() override { return fail(); }
    bool CheckRcx() override { return fail(); }
    void CloseLink() override {}
    std::int16_t ReadValue(std::int16_t, std::int16_t) override { throw error(); }
    void WriteVariable(std::int16_t, std::int16_t, std::int16_t) override { throw error(); }
    std::optional<UploadTable> UploadRecords(std::int16_t, std::int16_t) override { throw error(); }
    QString lastFailure() const override { return reason(); }
    QString devicePath() const override { return QStringLiteral("COM%1").arg(m_port); }

private:
    static QString reason() { return QStringLiteral("This build of Trellum has no serial link."); }
    static bool fail() { return false; }
    static LinkError error() { return LinkError(LinkError::Step::NotOpen, reason()); }
    std::int16_t m_port = 1;
};

} // namespace

std::unique_ptr<ISpirit> makeProgramLink()
{
    return std::make_unique<UnavailableLink>();
}
