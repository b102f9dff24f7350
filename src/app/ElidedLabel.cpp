/*
 * Draws a one-line label cut at a word boundary. setFullText() stores the whole text as the text,
 * the tooltip and the accessible name. paintEvent() draws the frame and then shownText(), which
 * elideAtWord() works out for the current inner width. minimumSizeHint() lowers QLabel's minimum
 * width to the first word plus "…".
 */
#include "ElidedLabel.h"

#include <QPainter>
#include <QStyle>

#include <algorithm>

namespace {

const QString Ellipsis = QStringLiteral("\u2026");

} // namespace

ElidedLabel::ElidedLabel(QWidget *parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
}

void ElidedLabel::setFullText(const QString &text)
{
    setText(text);
    setToolTip(text);
    setAccessibleName(text);
}

QString ElidedLabel::elideAtWord(const QString &text, const QFontMetrics &metrics, int width)
{
    if (metrics.horizontalAdvance(text) <= width)
        return text;
    // The kept words must leave room for the ellipsis that follows them.
    const int room = width - metrics.horizontalAdvance(Ellipsis);
    // This walks the spaces from the last to the first. Take "12 rows, 3 cols" at a narrow width:
    // the space before "cols" tries "12 rows, 3", and the next space drops the comma and tries "12
    // rows". A space at index 0 is never a cut.
    for (qsizetype space = text.lastIndexOf(QLatin1Char(' ')); space > 0;
         space = text.lastIndexOf(QLatin1Char(' '), space - 1)) {
        // The separator before the cut goes with it: "12 rows…", not "12 rows,…".
        qsizetype end = space;
        while (end > 0 && QStringView(u" ,;:").contains(text.at(end - 1)))
            --end;
        // Only separators stand before this space, so no word could be kept here.
        if (end == 0)
            continue;
        const QString kept = text.left(end);
        if (metrics.horizontalAdvance(kept) <= room)
            return kept + Ellipsis;
    }
    // Not even the first word fits, so Qt's own eliding cuts inside it.
    return metrics.elidedText(text, Qt::ElideRight, width);
}

QString ElidedLabel::shownText() const
{
    // The margin is taken off both sides, as paintEvent() does with its drawing rectangle.
    return elideAtWord(text(), fontMetrics(), contentsRect().width() - 2 * margin());
}

QSize ElidedLabel::minimumSizeHint() const
{
    // Room for the first word at least: a field never shrinks to a bare "…".
    const QSize full = QLabel::minimumSizeHint();
    const QString first = text().section(QLatin1Char(' '), 0, 0);
    // A one-word text gets no "…", since nothing would be cut.
    const QString least = first.size() < text().size() ? first + Ellipsis : first;
    const QMargins m = contentsMargins();
    const int width = fontMetrics().horizontalAdvance(least) + m.left() + m.right() + 2 * margin();
    // This never asks for more than QLabel's own minimum width.
    return QSize(std::min(width, full.width()), full.height());
}

void ElidedLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    drawFrame(&painter);
    const QRect inside = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    style()->drawItemText(&painter, inside, int(alignment()), palette(), isEnabled(), shownText(),
                          foregroundRole());
}
