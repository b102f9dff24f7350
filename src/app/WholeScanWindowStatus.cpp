// The whole-scan view's status bar: where the run stands, the picture's counts with the run's
// time, rate, pace and battery, and the display options the picture is drawn with.
#include "WholeScanWindow.h"

#include "ElidedLabel.h"
#include "acquire/RunProgress.h"

#include <QLocale>
#include <QStatusBar>

#include <algorithm>

void WholeScanWindow::buildStatusBar()
{
    statusBar()->setAccessibleName(tr("Whole scan status"));
    // Each field gives way at a word, with "…", when the bar is narrower than its texts.
    m_state = new ElidedLabel(this);
    m_state->setObjectName(QStringLiteral("runState"));
    statusBar()->addWidget(m_state);
    m_counts = new ElidedLabel(this);
    m_counts->setObjectName(QStringLiteral("counts"));
    statusBar()->addWidget(m_counts, 1);
    m_optionsLabel = new ElidedLabel(this);
    m_optionsLabel->setObjectName(QStringLiteral("options"));
    statusBar()->addPermanentWidget(m_optionsLabel);
}

void WholeScanWindow::followRun()
{
    m_clock.setInterval(1000);
    connect(&m_clock, &QTimer::timeout, this, &WholeScanWindow::showCounts);
    if (m_progress) {
        m_runShown = m_progress->phase() != RunProgress::Phase::Idle;
        connect(m_progress, &RunProgress::changed, this, [this] {
            if (m_progress->phase() == RunProgress::Phase::Checking)
                m_runShown = true;
            showRun();
        });
    }
    showRun();
}

void WholeScanWindow::showOptions()
{
    const replay::Options &o = m_picture.options();
    QStringList on;
    if (o.adjust)
        on << tr("Adjust for min/max");
    if (o.cut)
        on << tr("Cut sides to smallest");
    if (o.ignore)
        on << tr("Ignore below 35");
    m_optionsLabel->setFullText(on.isEmpty() ? tr("Options: none") : tr("Options: %1").arg(on.join(QStringLiteral(", "))));
}

void WholeScanWindow::showCounts()
{
    const QLocale locale;
    QString text = tr("%1 rows, %2 levels")
                       .arg(locale.toString(m_picture.rows()), locale.toString(qulonglong(m_picture.levels())));
    if (!m_picture.isEmpty())
        text += tr("; picture %1 \u00d7 %2").arg(m_picture.size().width()).arg(m_picture.size().height());
    if (m_picture.tooLarge())
        text += tr("; too large to hold whole, shown as far as it fits");
    if (m_runShown && m_progress && m_progress->elapsedMs() >= 0) {
        const qint64 ms = m_progress->elapsedMs();
        const qint64 seconds = ms / 1000;
        const QString time = seconds >= 3600
            ? QStringLiteral("%1:%2:%3").arg(seconds / 3600).arg(seconds / 60 % 60, 2, 10, QLatin1Char('0')).arg(seconds % 60, 2, 10, QLatin1Char('0'))
            : QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
        text += tr("; %1 elapsed").arg(time);
        if (ms >= 1000)
            text += tr(", %1 levels a second").arg(locale.toString(qRound64(m_picture.levels() * 1000.0 / ms)));
        text += paceText();
        if (m_progress->batteryMv() >= 0)
            text += m_progress->batteryMv() < RunProgress::LowBatteryMv
                ? tr("; RCX battery %1 V, low").arg(locale.toString(m_progress->batteryMv() / 1000.0, 'f', 1))
                : tr("; RCX battery %1 V").arg(locale.toString(m_progress->batteryMv() / 1000.0, 'f', 1));
    }
    m_counts->setFullText(text);
}

QString WholeScanWindow::paceText() const
{
    // Measured over this run's batches; the total is the page's as our scanning program keeps
    // it. A Stop ends the run before the page does: no time left then.
    const double pace = m_progress->rowsPerMinute();
    if (pace < 0)
        return {};
    const QLocale locale;
    QString text = tr("; %1 rows a minute").arg(locale.toString(pace, 'f', pace < 10 ? 1 : 0));
    if (m_progress->phase() == RunProgress::Phase::Ended || m_progress->stopping())
        return text;
    const qint64 left = m_progress->timeLeftMs();
    if (left > 0)
        text += tr(", about %1 min left of %2 rows")
                    .arg(locale.toString((left + 59999) / 60000), locale.toString(m_progress->rowsToScan()));
    else if (left == 0)
        text += tr(", all rows in");
    else
        text += tr(", time left not known (the RCX does not tell how many rows it will scan)");
    return text;
}

void WholeScanWindow::showRun()
{
    m_state->setFullText(runText());
    const bool running = m_runShown && m_progress && m_progress->phase() != RunProgress::Phase::Ended
                         && m_progress->phase() != RunProgress::Phase::Idle;
    if (running && !m_clock.isActive())
        m_clock.start();
    else if (!running)
        m_clock.stop();
    showCounts();
}

QString WholeScanWindow::runText() const
{
    if (!m_progress || !m_runShown)
        return tr("No scan running.");
    const RunProgress &p = *m_progress;
    switch (p.phase()) {
    case RunProgress::Phase::Idle:
        return tr("No scan running.");
    case RunProgress::Phase::Checking:
        return tr("Checking the link to the RCX.");
    case RunProgress::Phase::Waiting:
        return p.stopping() ? tr("Stopping: the RCX finishes its batch.")
                            : tr("Waiting for the RCX to record batch %1.").arg(p.batch() + 1);
    case RunProgress::Phase::Uploading: {
        QString text = p.recordsTotal() > 0
            ? tr("Uploading batch %1: %2 of %3 records.").arg(p.batch()).arg(p.recordsDone()).arg(p.recordsTotal())
            : tr("Uploading batch %1.").arg(p.batch());
        if (p.stopping())
            text += tr(" The scan ends after it.");
        return text;
    }
    case RunProgress::Phase::Finishing:
        return tr("Finishing: the last batch is in.");
    case RunProgress::Phase::LinkLost:
        return tr("Link to the RCX lost %1 s ago; trying again every few seconds. Stop ends the scan, "
                  "keeping the picture.")
            .arg(std::max<qint64>(0, p.lostForMs() / 1000));
    case RunProgress::Phase::Ended:
        switch (p.ending()) {
        case ScanEngine::Ending::Stopped:
            return tr("Ended: stopped after %1 batches.").arg(p.batch());
        case ScanEngine::Ending::LinkCheckFailed:
            return tr("Ended: the link check failed.");
        case ScanEngine::Ending::LinkFailed:
            return tr("Ended: the link failed (%1).").arg(p.message());
        case ScanEngine::Ending::StoppedLinkLost:
            return tr("Ended: stopped while the link was lost, after %1 batches.").arg(p.batch());
        case ScanEngine::Ending::RigFault:
            return tr("Ended after %1 batches: %2").arg(p.batch()).arg(p.message());
        case ScanEngine::Ending::Declined:
            break;
        }
        break;
    }
    return tr("No scan running.");
}
