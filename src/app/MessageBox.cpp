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
