#include "app/EventYield.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>

#include <algorithm>

EventYield::EventYield(QObject *parent) : QObject(parent)
{
    m_clock.start();
    // The loop is about to wait for events: whatever ran before has ended, and the next
    // operation starts with exact yields again.
    if (auto *dispatcher = QAbstractEventDispatcher::instance())
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &EventYield::restart);
}

void EventYield::restart()
{
    m_exactLeft = ExactCalls;
    m_countdown = 0;
    m_stride = 1;
    m_lastFullEnd = -1;
}

void EventYield::fullYield()
{
    QCoreApplication::processEvents();
    m_lastFullEnd = m_clock.nsecsElapsed();
}

void EventYield::stridedYield()
{
    const qint64 start = m_clock.nsecsElapsed();
    const qint64 work = m_lastFullEnd < 0 ? 0 : start - m_lastFullEnd;
    fullYield();
    // Work per call over the last stride decides how many calls make up the next interval.
    const qint64 perCall = std::max<qint64>(1, work / m_stride);
    m_stride = int(std::clamp<qint64>(IntervalNs / perCall, 1, MaxStride));
    m_countdown = m_stride;
}
