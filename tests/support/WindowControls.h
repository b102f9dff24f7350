#pragma once
// The window's controls as a test reaches them: by object name, as a user reaches them by
// sight. A missing control ends the test at once.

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

#define TRELLUM_CONTROL(type, name) \
    inline type *name(const QObject &window) { return control<type>(window, #name); }
TRELLUM_CONTROL(PictureView, Picture1)
TRELLUM_CONTROL(QPushButton, cmdRedraw)
TRELLUM_CONTROL(QCheckBox, chkAdjust)
TRELLUM_CONTROL(QCheckBox, chkIgnore)
TRELLUM_CONTROL(QPushButton, cmdExport)
TRELLUM_CONTROL(QCheckBox, chkCut)
TRELLUM_CONTROL(QLabel, Label1)
TRELLUM_CONTROL(QComboBox, cmbCOM)
TRELLUM_CONTROL(QPushButton, cmdTestSerial)
TRELLUM_CONTROL(QPushButton, cmdStart)
TRELLUM_CONTROL(QPushButton, cmdStop)
TRELLUM_CONTROL(QPushButton, cmdOpen)
TRELLUM_CONTROL(QPushButton, cmdSave)
TRELLUM_CONTROL(QPushButton, cmdExit)
TRELLUM_CONTROL(QLabel, lblStatus)
TRELLUM_CONTROL(QTimer, tmrAbortAnyway)
#undef TRELLUM_CONTROL
