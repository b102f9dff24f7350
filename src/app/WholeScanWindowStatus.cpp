// The whole-scan view's status bar: where the run stands with its pace, time left and battery;
// the picture's counts with the run's time and rate, and the display options it is drawn with.
#include "WholeScanWindow.h"

#include "ElidedLabel.h"
#include "acquire/RunProgress.h"

#include <QBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QStatusBar>

#include <algorithm>

void WholeScanWindow::buildStatusBar()
{
    statusBar()->setAccessibleName(tr("Whole scan status"));
    // Two lines: the run above (what it does; its pace, time left and battery), the picture
    // below (its counts and the run's time; the display options). What a long scan needs most,
    // the run's figures, are never cut: the view is never narrower than they are. The other
    // fields give way at a word, with "…", when the view is narrower than their texts.
    auto *fields = new QWidget(this);
    auto *lines = new QVBoxLayout(fields);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(0);
    auto *runLine = new QHBoxLayout;
    auto *pictureLine = new QHBoxLayout;
    const int gap = fontMetrics().averageCharWidth() * 2;
    runLine->setSpacing(gap);
    pictureLine->setSpacing(gap);
    lines->addLayout(runLine);
    lines->addLayout(pictureLine);
    m_state = new ElidedLabel(fields);
    m_state->setObjectName(QStringLiteral("runState"));
    runLine->addWidget(m_state, 1);
    m_figures = new QLabel(fields);
    m_figures->setObjectName(QStringLiteral("runFigures"));
    m_figures->setTextFormat(Qt::PlainText);
    m_figures->setAccessibleName(tr("Pace, time left and battery: not known yet"));
    m_figures->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    runLine->addWidget(m_figures);
    m_counts = new ElidedLabel(fields);
    m_counts->setObjectName(QStringLiteral("counts"));
    pictureLine->addWidget(m_counts, 1);
    // Where a picture was saved, for a few seconds: a status bar's own message would hide
    // both lines, the run's figures with them.
    m_savedNote = new ElidedLabel(fields);
    m_savedNote->setObjectName(QStringLiteral("savedNote"));
    m_savedNote->setFullText(tr("No picture saved yet"));
    m_savedNote->hide();
    pictureLine->addWidget(m_savedNote, 1);
    m_savedNoteTimer.setSingleShot(true);
    connect(&m_savedNoteTimer, &QTimer::timeout, m_savedNote, &QWidget::hide);
    m_optionsLabel = new ElidedLabel(fields);
    m_optionsLabel->setObjectName(QStringLiteral("options"));
    m_optionsLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    pictureLine->addWidget(m_optionsLabel);
    statusBar()->addWidget(fields, 1);
    // A status bar gives way to any width of its window; this one holds the view as wide as
    // what it never cuts.
    statusBar()->setSizePolicy(QSizePolicy::Preferred, statusBar()->sizePolicy().verticalPolicy());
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
    const qulonglong levels = m_picture.levels();
    QString text = (m_picture.rows() == 1 ? tr("1 row") : tr("%1 rows").arg(locale.toString(m_picture.rows())))
        + (levels == 1 ? tr(", 1 level") : tr(", %1 levels").arg(locale.toString(levels)));
    if (!m_picture.isEmpty())
        text += tr("; picture %1 \u00d7 %2").arg(m_picture.size().width()).arg(m_picture.size().height());
    if (m_picture.tooLarge())
        text += tr("; too large to hold whole, shown as far as it fits");
    const bool timed = m_runShown && m_progress && m_progress->elapsedMs() >= 0;
    if (timed) {
        const qint64 ms = m_progress->elapsedMs();
        const qint64 seconds = ms / 1000;
        const QString time = seconds >= 3600
            ? QStringLiteral("%1:%2:%3").arg(seconds / 3600).arg(seconds / 60 % 60, 2, 10, QLatin1Char('0')).arg(seconds % 60, 2, 10, QLatin1Char('0'))
            : QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
        text += tr("; %1 elapsed").arg(time);
        if (ms >= 1000)
            text += tr(", %1 levels a second").arg(locale.toString(qRound64(m_picture.levels() * 1000.0 / ms)));
    }
    m_counts->setFullText(text);

    const QString figures = timed ? figuresText() : QString();
    if (figures != m_figures->text()) {
        m_figures->setText(figures);
        // A reader hears what the field is for before the run has figures to give.
        m_figures->setAccessibleName(figures.isEmpty() ? tr("Pace, time left and battery: not known yet") : figures);
        m_figures->setToolTip(figures.contains(tr("time left not known"))
                                  ? tr("The RCX does not tell how many rows it will scan: Trellum's own scanning "
                                       "program keeps them in its variable 2, another program may not.")
                                  : figures);
    }
}

QString WholeScanWindow::figuresText() const
{
    // Measured over this run's batches; the total is the page's as our scanning program keeps
    // it.
    const QLocale locale;
    QStringList figures;
    const double pace = m_progress->rowsPerMinute();
    if (pace >= 0)
        figures << tr("%1 rows/min").arg(locale.toString(pace, 'f', pace < 10 ? 1 : 0)) + timeLeftText();
    if (m_progress->batteryMv() >= 0)
        figures << (m_progress->batteryMv() < RunProgress::LowBatteryMv
                        ? tr("RCX battery %1 V, low").arg(locale.toString(m_progress->batteryMv() / 1000.0, 'f', 1))
                        : tr("RCX battery %1 V").arg(locale.toString(m_progress->batteryMv() / 1000.0, 'f', 1)));
    return figures.join(QStringLiteral("; "));
}

QString WholeScanWindow::timeLeftText() const
{
    // A Stop ends the run before the page does: no time left then.
    if (m_progress->phase() == RunProgress::Phase::Ended || m_progress->stopping())
        return {};
    const QLocale locale;
    const qint64 left = m_progress->timeLeftMs();
    const QString rows = locale.toString(m_progress->rowsToScan());
    // Whole minutes up, so that it never says 0 while rows remain; the last one in words.
    const QString ofRows = m_progress->rowsToScan() == 1 ? tr("1 row") : tr("%1 rows").arg(rows);
    if (left >= 60000)
        return tr(", about %1 min left of %2").arg(locale.toString((left + 59999) / 60000), ofRows);
    if (left > 0)
        return tr(", less than a minute left of %1").arg(ofRows);
    if (left == 0)
        return tr(", all rows in");
    return tr(", time left not known");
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
