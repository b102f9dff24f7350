#pragma once
// pictureView: shows the picture area's kept image, white beyond it, without a border.
// Plotting only marks the image dirty; the view repaints from a coalescing timer, so a
// scan or a redraw costs one repaint per ~30 ms instead of one per pixel.
// With the focus (it holds it when the window opens) it draws a frame in the highlight
// colour over its edges. Assistive technology reads it as an image, "Scan picture", whose
// description says how far the scan is, updated at most every 2 s.

#include <QTimer>
#include <QWidget>
#include <functional>

class CalmDescription;
class PictureArea;

class PictureView : public QWidget {
    Q_OBJECT
public:
    static constexpr int RepaintIntervalMs = 30;
    static constexpr int FocusFrameWidth = 2;

    explicit PictureView(PictureArea &area, QWidget *parent = nullptr);

    // What the picture shows, for assistive technology; asked again as the picture changes.
    void setDescription(std::function<QString()> describe);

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
    CalmDescription *m_description = nullptr;
    bool m_pressed = false;
};
