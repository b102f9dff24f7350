#pragma once
// The program's one window. It owns the scan document, the dialog object, the link
// component and the picture area; every operation starts in one of its handlers.
// Handlers are spread over frmMain.cpp (shell, settings, port test, redraw),
// frmMainScan.cpp (scan run, Stop, abort timer) and frmMainFiles.cpp (save, load, export).

#include "acquire/ScanEngine.h"
#include "picture/PictureArea.h"
#include "picture/ScanDocument.h"
#include "picture/UiHost.h"
#include "files/ScanJournal.h"
#include "link/Spirit.h"

#include <QWidget>
#include <functional>
#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QTimer;
class CommonDialog;
class PictureView;
class WholeScanWindow;
class RunProgress;
class EventYield;

class frmMain : public QWidget, public RedrawHost {
    Q_OBJECT
public:
    // Makes the link component that the window talks through, once, as the window is built.
    using LinkFactory = std::function<std::unique_ptr<ISpirit>()>;
    // The program's window, on the serial link component.
    frmMain();
    // A window on another link (tests script one).
    explicit frmMain(const LinkFactory &makeLink, QWidget *parent = nullptr);
    ~frmMain() override;

    ISpirit &Spirit1() { return *m_spirit; }
    CommonDialog &objDialog() { return *m_dialog; }
    ScanDocument &document() { return m_doc; }
    ScanJournal &journal() { return *m_journal; }
    PictureArea &picture() { return m_picture; }

    // Runs the Load handler (start-up); main() and tests call it once before show().
    void Form_Load();
    // How the program ends once Exit is confirmed or the window is closed. By default the
    // process ends at once: settings flushed, the device given back, no handler resumed. A
    // window that is not the whole program (tests hold several) is given its own ending;
    // the window then stays as it was.
    void setEndProgram(std::function<void()> end);

    // RedrawHost / UiHost
    void setStatus(const QString &text) override;
    QString status() const override;
    void setHourglass(bool on) override;
    void yieldEvents() override;
    int chkAdjustValue() const override;
    int chkCutValue() const override;
    int chkIgnoreValue() const override;

    // Load Scan once its file is chosen: also the file given on the command line.
    void openScanFile(const QString &path);
    // Start-up, once the window is shown: offers the scans that journals of processes that
    // are gone hold, and reports the journals that cannot be read (frmMainJournal.cpp).
    void offerRecovery();
    // The redraw with the display options (Redraw button, picture click, end of load and scan).
    void Redraw();

    // The whole-scan view beside the window: created on first opening, kept until the end.
    void showWholeScan();
    WholeScanWindow *wholeScanWindow() const { return m_wholeScan.get(); }

public slots:
    void cmdExit_Click();
    void cmdStart_Click();
    void cmdStop_Click();
    void cmdRedraw_Click();
    void Picture1_Click();
    void cmdOpen_Click();
    void cmdSave_Click();
    void cmdExport_Click();
    void cmdTestSerial_Click();
    void cmbCOM_Click();

protected:
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override; // Enter: default button, Esc: cancel button
    void showEvent(QShowEvent *event) override;     // centres the window when first shown

private:
    // Controls; each carries its name as its object name (tests find them by it). The
    // abort timer tmrAbortAnyway is the scan engine's.
    PictureView *Picture1 = nullptr;
    QPushButton *cmdRedraw = nullptr;
    QCheckBox *chkAdjust = nullptr;
    QCheckBox *chkIgnore = nullptr;
    QPushButton *cmdExport = nullptr;
    QCheckBox *chkCut = nullptr;
    QLabel *Label1 = nullptr;
    QComboBox *cmbCOM = nullptr;
    QPushButton *cmdTestSerial = nullptr;
    QPushButton *cmdStart = nullptr;
    QPushButton *cmdStop = nullptr;
    QPushButton *cmdOpen = nullptr;
    QPushButton *cmdSave = nullptr;
    QPushButton *cmdExit = nullptr;
    QLabel *lblStatus = nullptr;

    void buildControls();
    void readSettings();
    void writeSettings();
    void endAtOnce();
    // Message box helpers over showMessageBox.
    bool askYesNo(const QString &text, const QString &title);
    void showMessage(const QString &text, const QString &details = {});

    std::function<void()> m_endProgram;
    std::unique_ptr<ISpirit> m_spirit;
    std::unique_ptr<CommonDialog> m_dialog;
    ScanDocument m_doc;
    std::unique_ptr<ScanJournal> m_journal;
    void recoverScan(ScanJournal::Orphan orphan);
    // After each batch, before the RCX is told to go on.
    void commitJournal();
    PictureArea m_picture;
    bool m_centred = false;
    EventYield *m_yield = nullptr;
    class WindowScanHost; // the window as the scan run sees it (frmMainScan.cpp)
    std::unique_ptr<ScanHost> m_scanHost;
    ScanEngine *m_engine = nullptr;
    void createScanEngine();
    void setUpWholeScan(); // frmMainView.cpp
    std::unique_ptr<WholeScanWindow> m_wholeScan;
    RunProgress *m_runProgress = nullptr;
};
