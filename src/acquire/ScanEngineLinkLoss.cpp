// The one way through a lost link: a call of the run that fails for the link's patience waits
// for the RCX to answer again, then hands what variable 5 holds to the step it interrupted.
#include "acquire/ScanEngine.h"

#include "link/RcxLink.h"
#include "link/codec/Signalling.h"

#include <QEventLoop>
#include <QScopeGuard>
#include <QTimer>

using namespace signalling;

namespace {

// A device that is gone, or a link that is no longer open, answers nothing until it is
// opened again.
bool linkIsGone(const LinkError &e)
{
    return e.step() == LinkError::Step::DeviceVanished || e.step() == LinkError::Step::NotOpen;
}

} // namespace

bool ScanEngine::throughLoss(const std::function<void()> &call,
                             const std::function<AfterLoss(std::int16_t)> &afterLoss)
{
    for (;;) {
        try {
            call();
            return true;
        } catch (const LinkError &e) {
            std::int16_t signal = recoverLink(e);
            for (;;) {
                try {
                    if (afterLoss(signal) == AfterLoss::Settled)
                        return false;
                    break; // call again
                } catch (const LinkError &again) {
                    signal = recoverLink(again);
                }
            }
        }
    }
}

std::int16_t ScanEngine::recoverLink(const LinkError &lost)
{
    const QString statusBefore = m_host.status();
    setState([&lost](RunState &s) {
        s.interrupted = s.step;
        s.step = Step::LinkLost;
        s.lossReason = lost.message();
    });
    m_host.setStatus(QStringLiteral("Link to the RCX lost; trying again..."));
    bool reopen = linkIsGone(lost);
    for (;;) {
        if (m_stopWhileLost)
            throw StoppedWhileLost{};
        pauseBeforeRetry();
        if (m_stopWhileLost)
            throw StoppedWhileLost{};
        try {
            // A device that went and came back at the same path is a new device to open.
            if (reopen) {
                m_link.CloseLink();
                if (!m_link.OpenLink())
                    continue;
                reopen = false;
            }
            if (!m_link.CheckRcx()) {
                reopen = true;
                continue;
            }
            const std::int16_t signal = m_link.ReadValue(SourceVariable, SignalVariable);
            if (m_stopWhileLost)
                throw StoppedWhileLost{};
            // Back to the step the loss interrupted; a Stop meanwhile leaves from LinkLost.
            setState([](RunState &s) {
                s.step = s.interrupted;
                s.lossReason.clear();
            });
            m_host.setStatus(statusBefore);
            return signal;
        } catch (const LinkError &) {
            reopen = true;
        }
    }
}

void ScanEngine::pauseBeforeRetry()
{
    QEventLoop pause;
    m_pause = &pause;
    const auto forget = qScopeGuard([this] { m_pause = nullptr; });
    QTimer::singleShot(m_retryIntervalMs, &pause, &QEventLoop::quit);
    pause.exec();
}
