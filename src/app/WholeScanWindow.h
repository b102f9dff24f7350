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

class CommonDialog;
class QActionGroup;
class QLabel;
class QScrollArea;
struct ScanDocument;

class WholeScanCanvas;

class WholeScanWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int RepaintIntervalMs = 30;
    // Zoom factors; 0 fits the picture to the window.
    static constexpr int Fit = 0;
    static constexpr int Factors[] = {1, 2, 4, 8};

    using OptionsFn = std::function<replay::Options()>;
    WholeScanWindow(const ScanDocument &doc, CommonDialog &dialog, OptionsFn options,
                    QWidget *parent = nullptr);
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
    void showOptions();
    void showCounts();

    const ScanDocument &m_doc;
    CommonDialog &m_dialog;
    OptionsFn m_options;
    WholeScanPicture m_picture;
    QTimer m_repaint;
    int m_zoom = Fit;

    QScrollArea *m_scroll = nullptr;
    WholeScanCanvas *m_canvas = nullptr;
    QActionGroup *m_zoomGroup = nullptr;
    QAction *m_save = nullptr;
    QLabel *m_counts = nullptr;
    QLabel *m_optionsLabel = nullptr;
};
