#pragma once
// pictureView: shows the picture area's kept image, white beyond it, without a border.
// Plotting only marks the image dirty; the view repaints from a coalescing timer, so a
// scan or a redraw costs one repaint per ~30 ms instead of one per pixel.

#include <QTimer>
#include <QWidget>

class PictureArea;

class PictureView : public QWidget {
    Q_OBJECT
public:
    static constexpr int RepaintIntervalMs = 30;

    explicit PictureView(PictureArea &area, QWidget *parent = nullptr);

signals:
    // A left-button press and release, both inside the view.
    void clicked();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void repaintChanged();

    PictureArea &m_area;
    QTimer m_repaint;
    bool m_pressed = false;
};
