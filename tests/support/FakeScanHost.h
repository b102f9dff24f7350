#pragma once
// The scan run's host without a window: status texts, pointer, yields, questions and
// messages, and run states are written to a log (the scripted link's, so that the order of
// everything reads as one list). Yields process events, so timers fire as in the window.

#include "acquire/ScanEngine.h"

#include <QCoreApplication>
#include <QStringList>
#include <functional>

class FakeScanHost : public ScanHost {
public:
    explicit FakeScanHost(QStringList &log) : m_log(log) {}

    bool answerYes = true;
    bool logYields = false;
    bool optionsOn = false;
    std::function<void()> onYield;   // runs in every yield, as a click would
    std::function<void()> onRedraw;  // the redraw at the end of a run with options on
    QStringList told;                // texts of the OK messages
    QStringList details;

    void setStatus(const QString &text) override
    {
        m_status = text;
        m_log << QStringLiteral("status ") + text;
    }
    QString status() const override { return m_status; }
    void setHourglass(bool on) override { m_log << (on ? QStringLiteral("hourglass on") : QStringLiteral("hourglass off")); }
    void yieldEvents() override
    {
        if (logYields)
            m_log << QStringLiteral("yield");
        QCoreApplication::processEvents();
        if (onYield)
            onYield();
    }
    bool confirm(const QString &text, const QString &) override
    {
        m_log << QStringLiteral("confirm ") + text;
        return answerYes;
    }
    void tell(const QString &text, const QString &detail) override
    {
        m_log << QStringLiteral("tell");
        told << text;
        details << detail;
    }
    void setRunState(RunState state) override
    {
        static const char *names[] = {"Preparing", "Scanning", "Finished"};
        m_log << QStringLiteral("state ") + QLatin1String(names[int(state)]);
    }
    void redrawIfOptionsOn() override
    {
        if (optionsOn && onRedraw)
            onRedraw();
    }

private:
    QStringList &m_log;
    QString m_status;
};
