#pragma once
// A push button that shows its picture centred above its caption.

#include <QPushButton>

class PictureButton : public QPushButton {
    Q_OBJECT
public:
    PictureButton(const QIcon &picture, const QSize &pictureSize, const QString &caption,
                  QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};
