#pragma once
// Answers the program's message boxes as a user would: every QMessageBox that comes up is
// recorded as the request it shows and then clicked: OK, or Yes while answerYes holds (or
// what `answer` says). Questions of a file dialog of Qt's own are left to the test that
// drives that dialog.

#include "app/MessageBox.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QFileDialog>
#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <memory>

class MessageBoxWatcher : public QObject {
public:
    // Runs as the box comes up, before it is answered.
    std::function<void(const MsgBoxRequest &)> onShown;
    std::function<bool(const MsgBoxRequest &)> answer;
    // A box with answers of its own (neither OK nor Yes/No): the text of the one to click;
    // empty, or none given: its default answer, as Return gives it.
    std::function<QString(const MsgBoxRequest &, const QStringList &answers)> choose;

    static QStringList answersOf(QMessageBox *box)
    {
        QStringList texts;
        for (QAbstractButton *b : box->buttons())
            texts << b->text();
        return texts;
    }

    MessageBoxWatcher() { qApp->installEventFilter(this); }

    static MsgBoxRequest requestOf(QMessageBox *box)
    {
        MsgBoxRequest r;
        r.parent = box->parentWidget();
        r.text = box->text();
        r.title = box->windowTitle();
        r.details = box->detailedText();
        r.buttons = box->button(QMessageBox::Yes) ? MsgButtons::YesNo : MsgButtons::Ok;
        r.modeless = !box->isModal();
        return r;
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Show)
            return false;
        auto *box = qobject_cast<QMessageBox *>(watched);
        if (!box || qobject_cast<QFileDialog *>(box->parentWidget()))
            return false;
        const MsgBoxRequest r = requestOf(box);
        if (onShown)
            onShown(r);
        if (!box->button(QMessageBox::Ok) && !box->button(QMessageBox::Yes)) {
            const QString wanted = choose ? choose(r, answersOf(box)) : QString();
            QTimer::singleShot(0, box, [box = QPointer<QMessageBox>(box), wanted] {
                if (!box)
                    return;
                for (QAbstractButton *b : box->buttons())
                    if (b->text() == wanted) {
                        b->click();
                        return;
                    }
                if (box->defaultButton())
                    box->defaultButton()->click();
            });
            return false;
        }
        const bool yes = !answer || answer(r);
        // Clicked from the box's own event loop, once it is up, as a user would.
        QTimer::singleShot(0, box, [box = QPointer<QMessageBox>(box), yes] {
            if (!box)
                return;
            QAbstractButton *button = box->button(QMessageBox::Ok);
            if (!button)
                button = box->button(yes ? QMessageBox::Yes : QMessageBox::No);
            if (button)
                button->click();
            else
                box->reject();
        });
        return false;
    }
};

struct AnsweredMessageBoxes {
    QList<MsgBoxRequest> boxes;
    bool answerYes = true;
    QString choice;             // for a box with answers of its own; empty: its default
    QList<QStringList> answers; // the answers such boxes offered, in order
    std::unique_ptr<MessageBoxWatcher> boxWatcher;

    // From a clean slate: nothing seen, Yes as the answer, the default of a choice.
    void answerMessageBoxes()
    {
        boxes.clear();
        answers.clear();
        answerYes = true;
        choice.clear();
        boxWatcher = std::make_unique<MessageBoxWatcher>();
        boxWatcher->onShown = [this](const MsgBoxRequest &r) { boxes << r; };
        boxWatcher->answer = [this](const MsgBoxRequest &r) { return r.buttons == MsgButtons::Ok || answerYes; };
        boxWatcher->choose = [this](const MsgBoxRequest &, const QStringList &offered) {
            answers << offered;
            return choice;
        };
    }
};
