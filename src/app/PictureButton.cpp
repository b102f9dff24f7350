#include "PictureButton.h"

#include <QStyleOptionButton>
#include <QStylePainter>

#include <algorithm>

PictureButton::PictureButton(const QIcon &picture, const QSize &pictureSize,
                             const QString &caption, QWidget *parent)
    : QPushButton(picture, caption, parent)
{
    setIconSize(pictureSize);
}

void PictureButton::paintEvent(QPaintEvent *)
{
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);

    // The frame, background, pressed and focus look come from the style; the content we lay out.
    QStyleOptionButton bevel = option;
    bevel.text.clear();
    bevel.icon = QIcon();
    painter.drawControl(QStyle::CE_PushButtonBevel, bevel);

    QRect content = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
    if (option.state & (QStyle::State_Sunken | QStyle::State_On)) {
        content.translate(style()->pixelMetric(QStyle::PM_ButtonShiftHorizontal, &option, this),
                          style()->pixelMetric(QStyle::PM_ButtonShiftVertical, &option, this));
    }

    const QSize pictureSize = iconSize();
    const int textHeight = fontMetrics().height();
    const int blockHeight = pictureSize.height() + textHeight;
    // Centre picture and caption together; when they do not fit, keep the picture whole.
    const int top = content.top() + std::max(0, (content.height() - blockHeight) / 2);

    const QIcon::Mode mode = isEnabled() ? QIcon::Normal : QIcon::Disabled;
    const QPixmap pixmap = icon().pixmap(pictureSize, devicePixelRatio(), mode);
    const QRect pictureRect(content.left() + (content.width() - pictureSize.width()) / 2, top,
                            pictureSize.width(), pictureSize.height());
    painter.drawPixmap(pictureRect, pixmap);

    int flags = Qt::AlignHCenter | Qt::AlignTop;
    flags |= style()->styleHint(QStyle::SH_UnderlineShortcut, &option, this) ? Qt::TextShowMnemonic
                                                                              : Qt::TextHideMnemonic;
    const QRect textRect(content.left(), pictureRect.bottom() + 1, content.width(), textHeight);
    painter.drawItemText(textRect, flags, option.palette, isEnabled(), text(), QPalette::ButtonText);
}
