// The way to the whole-scan view: the picture area's context menu and a shortcut. The
// left click on the picture stays the redraw, and nothing of the view shows in this window.
#include "MainWindow.h"

#include "MessageBox.h"

#include "PictureView.h"
#include "WholeScanWindow.h"
#include "acquire/RunProgress.h"

#include <QAction>
#include <QCheckBox>
#include <QLocale>

void MainWindow::setUpWholeScan()
{
    auto *show = new QAction(tr("Show whole scan"), this);
    show->setObjectName(QStringLiteral("showWholeScan"));
    // W for "whole": no caption of this window carries it as its access key.
    show->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
    show->setShortcutContext(Qt::WindowShortcut);
    show->setShortcutVisibleInContextMenu(true);
    connect(show, &QAction::triggered, this, &MainWindow::showWholeScan);
    pictureView->addAction(show);
    pictureView->setContextMenuPolicy(Qt::ActionsContextMenu);

    // Kept from the start, so that a view opened in the middle of a run shows all of it.
    m_runProgress = new RunProgress(*m_engine, &m_doc, this);
    // Once a run, without stopping it: the scan goes on while the message stands.
    connect(m_runProgress, &RunProgress::batteryLow, this, [this](int mv) {
        showMessageBox({this,
                        QStringLiteral("The RCX's batteries are low (%1 V). Put in fresh or freshly charged batteries soon: near 6.7 V "
                                       "its firmware stops the motors, and the scanning program stops the scan "
                                       "before that, keeping the rows it has.")
                            .arg(QLocale().toString(mv / 1000.0, 'f', 1)),
                        {}, {}, MsgButtons::Ok, true});
    });

    // The view shows what a redraw with the options would draw now.
    for (QCheckBox *box : {adjustBox, cutBox, ignoreBox})
        connect(box, &QCheckBox::stateChanged, this, [this] {
            if (m_wholeScan)
                m_wholeScan->documentChanged();
        });
}

void MainWindow::showWholeScan()
{
    if (!m_wholeScan) {
        m_wholeScan = std::make_unique<WholeScanWindow>(m_doc, dialog(), [this] {
            return displayOptions();
        }, m_runProgress);
        m_wholeScan->setAcceptDrops(true);
        m_wholeScan->installEventFilter(this);
    }
    m_wholeScan->show();
    m_wholeScan->raise();
    m_wholeScan->activateWindow();
}
