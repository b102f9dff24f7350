#pragma once
// The window as the long operations see it, without a window: status texts, pointer, yields
// and (for a scan run) questions, messages and run states are written to a log. The log is
// the host's own or one it is given (a scripted link's, so that the order of everything
// reads as one list). Yields process events, so timers fire as in the window, then run
// onYield with the yield's number, as a click in it would.

#include "acquire/ScanEngine.h"
#include "picture/Redraw.h"

#include <QCoreApplication>
#include <QStringList>
#include <functional>

template <typename Interface>
class LoggingHost : public Interface {
public:
    explicit LoggingHost(QStringList *sharedLog = nullptr) : m_log(sharedLog ? *sharedLog : log) {}
    // A copy would write into the original's log.
    LoggingHost(const LoggingHost &) = delete;
    LoggingHost &operator=(const LoggingHost &) = delete;

    QStringList log; // unused when a log is shared
    bool logYields = true;
    int yields = 0;
    std::function<void(int)> onYield;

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
        ++yields;
        QCoreApplication::processEvents();
        if (onYield)
            onYield(yields);
    }

protected:
    QStringList &m_log;

private:
    QString m_status;
};

// A redraw's host: the three check boxes as values.
class FakeRedrawHost : public LoggingHost<RedrawHost> {
public:
    int adjust = 0, cut = 0, ignore = 0;

    FakeRedrawHost() = default;
    explicit FakeRedrawHost(const replay::Options &options)
        : adjust(options.adjust), cut(options.cut), ignore(options.ignore) {}

    replay::Options displayOptions() const override { return replay::Options::fromValues(adjust, cut, ignore); }
};

// A scan run's host, on a shared log.
class FakeScanHost : public LoggingHost<ScanHost> {
public:
    explicit FakeScanHost(QStringList &log) : LoggingHost<ScanHost>(&log) { logYields = false; }

    bool answerYes = true;
    bool optionsOn = false;
    std::function<void()> onRedraw; // the redraw at the end of a run with options on
    QStringList told;               // texts of the OK messages
    QStringList details;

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
    void redrawIfOptionsOn() override
    {
        if (optionsOn && onRedraw)
            onRedraw();
    }
};
