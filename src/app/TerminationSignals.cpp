/*
 * Routes SIGTERM, SIGINT and SIGHUP to the window's close through a pipe. The handler writes one
 * byte, and a notifier on the read end drains the pipe and closes the window. On non-Unix builds
 * it does nothing.
 */
#include "TerminationSignals.h"

#include <QSocketNotifier>
#include <QWidget>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int wakeWrite = -1;

void onSignal(int)
{
    // write may change errno, and the interrupted code must find its own value again.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeWrite, &byte, 1);
    errno = saved;
}

} // namespace

void closeOnTerminationSignals(QWidget *window)
{
    int fds[2];
    if (wakeWrite >= 0 || ::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
        return;
    wakeWrite = fds[1];
    auto *notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, window);
    QObject::connect(notifier, &QSocketNotifier::activated, window, [window, fd = fds[0]] {
        char drain[16];
        while (::read(fd, drain, sizeof drain) > 0) {
        }
        window->close();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}

#else

void closeOnTerminationSignals(QWidget *)
{
}

#endif
