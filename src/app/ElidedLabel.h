#pragma once
// A one-line label that a narrow place cuts at a word, with "…", instead of mid-word: the
// whole text stays its text(), its tooltip and its accessible name. It asks for the room its
// text needs but accepts as little as its first word.

#include <QLabel>

class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget *parent = nullptr);

    void setFullText(const QString &text);
    // What the label shows at its present width.
    QString shownText() const;
    QSize minimumSizeHint() const override;

    // `text` cut after its last whole word that fits `width` with "…"; the whole text if it
    // fits, and a cut inside the first word only when not even that word fits.
    static QString elideAtWord(const QString &text, const QFontMetrics &metrics, int width);

protected:
    void paintEvent(QPaintEvent *event) override;
};
