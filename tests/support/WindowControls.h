#pragma once
// The window's controls as a test reaches them: by object name, as a user reaches them by
// sight (the window's own names for them, by which these helpers go too, are in
// docs/architecture.md). A missing control ends the test at once.

#include "app/PictureView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QObject>
#include <QPushButton>
#include <QTimer>
#include <QtGlobal>

template <typename T> T *control(const QObject &window, const char *name)
{
    T *found = window.findChild<T *>(QLatin1String(name));
    if (!found)
        qFatal("the window has no control named %s", name);
    return found;
}

#define TRELLUM_CONTROL(type, function, objectName) \
    inline type *function(const QObject &window) { return control<type>(window, objectName); }
TRELLUM_CONTROL(PictureView, pictureView, "Picture1")
TRELLUM_CONTROL(QPushButton, redrawButton, "cmdRedraw")
TRELLUM_CONTROL(QCheckBox, adjustBox, "chkAdjust")
TRELLUM_CONTROL(QCheckBox, ignoreBox, "chkIgnore")
TRELLUM_CONTROL(QPushButton, exportButton, "cmdExport")
TRELLUM_CONTROL(QCheckBox, cutBox, "chkCut")
TRELLUM_CONTROL(QLabel, portLabel, "Label1")
TRELLUM_CONTROL(QComboBox, portList, "cmbCOM")
TRELLUM_CONTROL(QPushButton, testButton, "cmdTestSerial")
TRELLUM_CONTROL(QPushButton, startButton, "cmdStart")
TRELLUM_CONTROL(QPushButton, stopButton, "cmdStop")
TRELLUM_CONTROL(QPushButton, loadButton, "cmdOpen")
TRELLUM_CONTROL(QPushButton, saveButton, "cmdSave")
TRELLUM_CONTROL(QPushButton, exitButton, "cmdExit")
TRELLUM_CONTROL(QLabel, statusLine, "lblStatus")
TRELLUM_CONTROL(QTimer, abortTimer, "tmrAbortAnyway")
#undef TRELLUM_CONTROL
