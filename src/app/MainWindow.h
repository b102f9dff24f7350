#pragma once
// The program's one window. It owns the scan document, the dialog object, the link
// component and the picture area; every operation starts in one of its handlers.
// Handlers are spread over MainWindow.cpp (shell, settings, port test, redraw),
// MainWindowControls.cpp (the controls, their layout, default button and tab order),
// MainWindowScan.cpp (scan run, Stop), MainWindowFiles.cpp (save, load, export),
// MainWindowView.cpp (the whole-scan view) and MainWindowJournal.cpp (recovery, the journal's
// message).

#include "app/RcxPreparation.h"
#include "files/ScanJournal.h"
#include "link/RcxLink.h"
#include "picture/PictureArea.h"
#include "picture/Redraw.h"
#include "picture/ScanDocument.h"

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QComboBox;
class QDropEvent;
class QLabel;
class QPushButton;
class CommonDialog;
struct StringArray;
class EventYield;
class RcxLink;
class PictureView;
class RunProgress;
class ScanEngine;
class ScanHost;
class TwipsMapper;
class WholeScanWindow;

class MainWindow : public QWidget, public RedrawHost {
    Q_OBJECT
public:
    // Makes the link component that the window talks through, once, as the window is built.
    using LinkFactory = std::function<std::unique_ptr<RcxLink>()>;
    // The program's window, on the serial link component.
    MainWindow();
    // A window on another link (tests script one).
    explicit MainWindow(const LinkFactory &makeLink, QWidget *parent = nullptr);
    ~MainWindow() override;

    RcxLink &link() { return *m_link; }
    CommonDialog &dialog() { return *m_dialog; }
    ScanDocument &document() { return m_doc; }
    ScanJournal &journal() { return *m_journal; }
    PictureArea &picture() { return m_picture; }

    // Runs the Load handler (start-up); main() and tests call it once before show().
    void startUp();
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
    replay::Options displayOptions() const override;

    // Load Scan once its file is chosen: also the file given on the command line.
    void openScanFile(const QString &path);
    // Start-up, once the window is shown: offers the scans that journals of processes that
    // are gone hold, and reports the journals that cannot be read (MainWindowJournal.cpp).
    void offerRecovery();
    // The whole-scan view beside the window: created on first opening, kept until the end.
    void showWholeScan();
    WholeScanWindow *wholeScanWindow() const { return m_wholeScan.get(); }

signals:
    // The scan journal could not be written; its message box says why.
    void journalFailed(const QString &message);

public slots:
    void requestExit();
    void startScan();
    void stopScan();
    // The redraw with the display options (Redraw button, picture click, end of load and scan).
    void redrawPicture();
    void loadScan();
    void saveScan();
    void exportPicture();
    void testPort();
    void applyPort();
    // The port list's context menu, and Test's offer when the RCX lacks either
    // (MainWindowDownload.cpp).
    void putScanningProgram();
    void putFirmware();

protected:
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override; // Enter: default button, Esc: cancel button
    // A scan file dropped on the window or the whole-scan view (MainWindowFiles.cpp).
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;     // centres the window when first shown

private:
    // Controls. Each is given its object name where it is made (tests and the settings know
    // the controls by those names, listed in docs/architecture.md); the abort timer is the
    // scan engine's.
    PictureView *pictureView = nullptr;
    QPushButton *redrawButton = nullptr;
    QCheckBox *adjustBox = nullptr;
    QCheckBox *ignoreBox = nullptr;
    QPushButton *exportButton = nullptr;
    QCheckBox *cutBox = nullptr;
    QLabel *portLabel = nullptr;
    QComboBox *portList = nullptr;
    QPushButton *testButton = nullptr;
    QPushButton *startButton = nullptr;
    QPushButton *stopButton = nullptr;
    QPushButton *loadButton = nullptr;
    QPushButton *saveButton = nullptr;
    QPushButton *exitButton = nullptr;
    QLabel *statusLine = nullptr;

    // The window's title, also the title of the questions Test asks.
    static inline const QString AppTitle = QStringLiteral("Trellum");

    // MainWindowControls.cpp
    void buildControls();
    void buildPictureAndOptions(const TwipsMapper &twips);
    void buildPortRow(const TwipsMapper &twips);
    void buildCommandButtons(const TwipsMapper &twips);
    void setUpDefaultButton();
    void setUpTabOrder();

    void connectHandlers();
    void loadSettings();
    void saveSettings();
    void endAtOnce();
    // Message box helpers over showMessageBox.
    bool askYesNo(const QString &text, const QString &title);
    // Load Scan's question while there is unsaved work: true to go on.
    bool confirmLoad();
    // The one local file that a drop carries, if Load may take it now; else empty.
    QString droppedScanFile(const QDropEvent *event) const;
    void showMessage(const QString &text, const QString &details = {});

    std::function<void()> m_endProgram;
    std::unique_ptr<RcxLink> m_link;
    std::unique_ptr<CommonDialog> m_dialog;
    ScanDocument m_doc;
    std::unique_ptr<ScanJournal> m_journal;
    void recoverScan(ScanJournal::Orphan orphan, bool goesOn);
    // After each batch, before the RCX is told to go on.
    // The journal's one modeless message of a run.
    void reportJournalFailure(const QString &message);
    // The run's other steps in the journal: one modeless message should it fail.
    void noteJournalOutcome(bool written);
    // Goes on with a recovered run that Trellum did not end (MainWindowJournal.cpp).
    void continueScan(const journalformat::RunFacts &facts);
    // A recovered run that was to go on and has not ended (its continuation's check failed, or
    // its port leads elsewhere now): the RCX's program waits for it. Test offers Continue.
    std::optional<journalformat::RunFacts> m_pausedRun;
    // The document is the scan of a run that a fault of the rig ended: Start offers to go on.
    bool m_faultedRunKept = false;
    PictureArea m_picture;
    bool m_centred = false;
    EventYield *m_yield = nullptr;
    class WindowScanHost; // the window as the scan run sees it (MainWindowScan.cpp)
    std::unique_ptr<ScanHost> m_scanHost;
    ScanEngine *m_engine = nullptr;
    void createScanEngine();
    void setUpDesktop(); // MainWindowDesktop.cpp
    void setUpWholeScan(); // MainWindowView.cpp
    std::unique_ptr<WholeScanWindow> m_wholeScan;
    // Downloads to the RCX (MainWindowDownload.cpp).
    bool m_downloading = false;
    bool downloadAllowed();
    QString pickFile(const StringArray &names, const StringArray &types, const QString &title);
    preparation::Outcome runDownload(
        const QString &title,
        const std::function<preparation::Outcome(SerialLink &, const Downloader::ProgressFn &,
                                                 const std::function<void(Downloader *)> &)> &run,
        bool tellOutcome = true);
    RunProgress *m_runProgress = nullptr;
};
