#pragma once
// Answers a modal dialog as a user would, for tests that go through Qt's real dialogs.

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <functional>

// Runs `act` on the first modal dialog of type T that comes up (within about ten seconds).
// A dialog that `act` leaves open (a failed check returned early) is rejected, so that a
// failing test ends instead of waiting for a user.
template <typename T>
void whenModal(std::function<void(T *)> act, int triesLeft = 1000)
{
    QTimer::singleShot(10, qApp, [act, triesLeft] {
        if (auto *w = qobject_cast<T *>(QApplication::activeModalWidget())) {
            QPointer<T> guard(w);
            act(w);
            if (guard && guard->isVisible())
                guard->reject();
        } else if (triesLeft > 0) {
            whenModal<T>(act, triesLeft - 1);
        }
    });
}

// What the dialog's confirming button does (accept() is protected in some dialog classes).
inline void confirm(QDialog *d)
{
    d->accept();
}
