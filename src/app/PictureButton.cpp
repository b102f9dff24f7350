#include "PictureButton.h"

#include <QPainter>
#include <QStyleOptionButton>
#include <QStylePainter>

#include <algorithm>

namespace {

// The pictures are dark drawings made for a light button. On a dark button they get an
// outline in the caption's colour, one pixel around every drawn pixel, so that they stay
// visible in a dark theme; on a light button they are drawn as they are.
QPixmap outlinedForDarkButton(const QPixmap &picture, const QPalette &palette, bool enabled)
{
    const QPalette::ColorGroup group = enabled ? QPalette::Active : QPalette::Disabled;
    if (palette.color(group, QPalette::Button).lightnessF() >= 0.5)
        return picture;
    // Composed in device pixels; the scale goes back on at the end.
    QImage drawing = picture.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    drawing.setDevicePixelRatio(1);
    QImage silhouette = drawing;
    {
        QPainter tint(&silhouette);
        tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
        tint.fillRect(silhouette.rect(), palette.color(group, QPalette::ButtonText));
    }
    const qreal ratio = picture.devicePixelRatio();
    const int step = std::max(1, qRound(ratio)); // one pixel of the screen's scale
    QImage outlined(picture.size() + QSize(2 * step, 2 * step), QImage::Format_ARGB32_Premultiplied);
    outlined.fill(Qt::transparent);
    {
        QPainter painter(&outlined);
        for (int dy = 0; dy <= 2 * step; dy += step)
            for (int dx = 0; dx <= 2 * step; dx += step)
                painter.drawImage(dx, dy, silhouette);
        painter.drawImage(step, step, drawing);
    }
    outlined.setDevicePixelRatio(ratio);
    return QPixmap::fromImage(outlined);
}

} // namespace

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
    const QPixmap shown = outlinedForDarkButton(pixmap, option.palette, isEnabled());
    // The outline reaches one pixel beyond the picture's place.
    const QSizeF beyond = (QSizeF(shown.size()) - QSizeF(pixmap.size())) / shown.devicePixelRatio() / 2;
    painter.drawPixmap(QRectF(pictureRect).adjusted(-beyond.width(), -beyond.height(), beyond.width(), beyond.height()),
                       shown, QRectF(shown.rect()));

    int flags = Qt::AlignHCenter | Qt::AlignTop;
    flags |= style()->styleHint(QStyle::SH_UnderlineShortcut, &option, this) ? Qt::TextShowMnemonic
                                                                              : Qt::TextHideMnemonic;
    const QRect textRect(content.left(), pictureRect.bottom() + 1, content.width(), textHeight);
    painter.drawItemText(textRect, flags, option.palette, isEnabled(), text(), QPalette::ButtonText);
}
