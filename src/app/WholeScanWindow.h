#pragma once
// The whole-scan view: a separate, resizable window beside the main one that shows the
// whole scan document at its own size, with the display options as the redraw applies
// them, zoomable with crisp square pixels; it saves that picture in several formats.
// It follows the document: changes are collected and painted at most every ~30 ms.

#include "picture/Replay.h"
#include "picture/WholeScan.h"

#include <QMainWindow>
#include <QTimer>
#include <functional>

class CalmDescription;
class CommonDialog;
class ElidedLabel;
class RunProgress;
class QActionGroup;
class QLabel;
class QScrollArea;
class ScanDocument;

class WholeScanCanvas;

class WholeScanWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int RepaintIntervalMs = 30;
    // Zoom factors; 0 fits the picture to the window.
    static constexpr int Fit = 0;
    static constexpr int Factors[] = {1, 2, 4, 8};

    using OptionsFn = std::function<replay::Options()>;
    // progress: the scan runs' progress, shown in the status bar; may be null.
    WholeScanWindow(const ScanDocument &doc, CommonDialog &dialog, OptionsFn options,
                    const RunProgress *progress = nullptr, QWidget *parent = nullptr);
    ~WholeScanWindow() override;

    int zoom() const { return m_zoom; }
    void setZoom(int factor); // Fit or one of Factors
    void zoomIn();
    void zoomOut();
    // The scale at which the picture is shown now (for Fit, what the window allows).
    double scale() const;

    const WholeScanPicture &picture() const { return m_picture; }

public slots:
    // The document or the options may have changed: the picture follows within ~30 ms.
    void documentChanged();
    // Brings the picture up to date at once.
    void refresh();
    void savePictureAs();

protected:
    void showEvent(QShowEvent *event) override;

private:
    // Within the screen's available area, frame included: a large scale may leave less room
    // than the window's usual size.
    void fitIntoScreen();
    void buildCanvas();
    void buildPictureMenu();
    void buildZoomControls();
    void followDocument();

    // The status bar and the run it follows (WholeScanWindowStatus.cpp).
    void buildStatusBar();
    void followRun();
    void showOptions();
    void showCounts();
    void showRun();
    QString runText() const;
    QString figuresText() const;
    QString timeLeftText() const;

    const ScanDocument &m_doc;
    CommonDialog &m_dialog;
    OptionsFn m_options;
    WholeScanPicture m_picture;
    QTimer m_repaint;
    const RunProgress *m_progress = nullptr;
    bool m_runShown = false; // the document is the one that the last run filled
    QTimer m_clock;          // the elapsed time and the rate, every second of a run
    int m_zoom = Fit;

    QScrollArea *m_scroll = nullptr;
    WholeScanCanvas *m_canvas = nullptr;
    QActionGroup *m_zoomGroup = nullptr;
    QAction *m_save = nullptr;
    ElidedLabel *m_counts = nullptr;
    ElidedLabel *m_state = nullptr;
    QLabel *m_figures = nullptr; // the run's pace, time left and battery: never cut
    ElidedLabel *m_optionsLabel = nullptr;
    ElidedLabel *m_savedNote = nullptr; // "Picture saved to ...", shown a few seconds
    QTimer m_savedNoteTimer;
    CalmDescription *m_canvasDescription = nullptr;
};
