#include "ElidedLabel.h"

#include <QPainter>
#include <QStyle>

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
    const int room = width - metrics.horizontalAdvance(Ellipsis);
    for (qsizetype space = text.lastIndexOf(QLatin1Char(' ')); space > 0;
         space = text.lastIndexOf(QLatin1Char(' '), space - 1)) {
        // The separator before the cut goes with it: "12 rows…", not "12 rows,…".
        qsizetype end = space;
        while (end > 0 && QStringView(u" ,;:").contains(text.at(end - 1)))
            --end;
        if (end == 0)
            continue;
        const QString kept = text.left(end);
        if (metrics.horizontalAdvance(kept) <= room)
            return kept + Ellipsis;
    }
    return metrics.elidedText(text, Qt::ElideRight, width);
}

QString ElidedLabel::shownText() const
{
    return elideAtWord(text(), fontMetrics(), contentsRect().width() - 2 * margin());
}

QSize ElidedLabel::minimumSizeHint() const
{
    const QSize full = QLabel::minimumSizeHint();
    const QMargins m = contentsMargins();
    return QSize(fontMetrics().horizontalAdvance(Ellipsis) + m.left() + m.right() + 2 * margin(), full.height());
}

void ElidedLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    drawFrame(&painter);
    const QRect inside = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    style()->drawItemText(&painter, inside, int(alignment()), palette(), isEnabled(), shownText(),
                          foregroundRole());
}
