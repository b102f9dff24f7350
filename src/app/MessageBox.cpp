/*
 * Builds the program's message boxes. makeBox sets a title that defaults to Trellum, plain text
 * and any details. showMessageBox either shows a modeless OK box that deletes itself on close, or
 * runs an application-modal box and reports whether its accepting button was clicked. askChoice
 * runs a box with answers the caller gives and returns the clicked index.
 */
#include "MessageBox.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>

#include <memory>

namespace {

QMessageBox *makeBox(const MsgBoxRequest &request)
{
    auto *box = new QMessageBox(request.parent);
    box->setIcon(QMessageBox::NoIcon);
    box->setWindowTitle(request.title.isEmpty() ? QStringLiteral("Trellum") : request.title);
    box->setTextFormat(Qt::PlainText);
    box->setText(request.text);
    if (!request.details.isEmpty())
        box->setDetailedText(request.details);
    return box;
}

} // namespace

bool showMessageBox(const MsgBoxRequest &request)
{
    // A modeless box returns true at once, without waiting for the user, and ignores the requested
    // buttons.
    if (request.modeless) {
        QMessageBox *shown = makeBox(request);
        shown->setStandardButtons(QMessageBox::Ok);
        shown->setAttribute(Qt::WA_DeleteOnClose);
        shown->setWindowModality(Qt::NonModal);
        shown->show();
        return true;
    }

    std::unique_ptr<QMessageBox> box(makeBox(request));
    QAbstractButton *accept = nullptr;
    // With Yes/No, Escape or closing counts as No and gives false. With OK, Escape also means OK,
    // so the result is true.
    if (request.buttons == MsgButtons::YesNo) {
        QPushButton *yes = box->addButton(QMessageBox::Yes);
        QPushButton *no = box->addButton(QMessageBox::No);
        box->setDefaultButton(yes);
        box->setEscapeButton(no);
        accept = yes;
    } else {
        QPushButton *ok = box->addButton(QMessageBox::Ok);
        box->setDefaultButton(ok);
        box->setEscapeButton(ok);
        accept = ok;
    }
    box->setWindowModality(Qt::ApplicationModal);
    box->exec();
    return box->clickedButton() == accept;
}

int askChoice(QWidget *parent, const QString &text, const QString &title, const QStringList &answers,
              int escapeIndex)
{
    MsgBoxRequest request;
    request.parent = parent;
    request.text = text;
    request.title = title;
    std::unique_ptr<QMessageBox> box(makeBox(request));
    QList<QPushButton *> buttons;
    for (const QString &answer : answers)
        buttons << box->addButton(answer, buttons.isEmpty() ? QMessageBox::AcceptRole : QMessageBox::ActionRole);
    box->setDefaultButton(buttons.value(0));
    // An escapeIndex outside the list gives a null button, so no escape button is set.
    box->setEscapeButton(buttons.value(escapeIndex));
    box->setWindowModality(Qt::ApplicationModal);
    box->exec();
    const qsizetype clicked = buttons.indexOf(qobject_cast<QPushButton *>(box->clickedButton()));
    // A close that matches no answer gives -1, which maps to escapeIndex: three answers with
    // escape 1 and a closed box give 1.
    return clicked < 0 ? escapeIndex : int(clicked);
}
