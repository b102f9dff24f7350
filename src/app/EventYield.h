#pragma once
// A yield to the event loop cheap enough to follow every element of a million-element walk.
//
// QCoreApplication::processEvents() costs about a microsecond even with nothing pending (it
// polls the event sources), some fifty times the plotting of one element. This yield runs it
// in full on each of the first ExactCalls calls after the event loop was last idle, so short
// operations and scripted tests see every yield exactly as before. Past that, in a long walk,
// it runs it about every IntervalNs of work (every call at most MaxStride ones), measured
// only at those full yields: a click or a timer is then handled within about a millisecond,
// and a skipped call costs a decrement.
//
// For the window's yieldEvents(). Create it after the application object.

#include <QElapsedTimer>
#include <QObject>

class EventYield : public QObject {
    Q_OBJECT
public:
    static constexpr int ExactCalls = 256;
    static constexpr int MaxStride = 1024;
    static constexpr qint64 IntervalNs = 1'000'000;

    explicit EventYield(QObject *parent = nullptr);

    void yield()
    {
        if (m_exactLeft > 0) {
            --m_exactLeft;
            fullYield();
        } else if (--m_countdown <= 0) {
            stridedYield();
        }
    }

    // Back to exact yields, as when the event loop goes idle.
    void restart();

private:
    void fullYield();
    void stridedYield();

    int m_exactLeft = ExactCalls;
    int m_countdown = 0;
    int m_stride = 1;
    qint64 m_lastFullEnd = -1;
    QElapsedTimer m_clock;
};
