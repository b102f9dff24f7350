#pragma once
// The one way the program asks where to save a file: read-only box hidden, the folder must
// exist, and replacing a file is asked first.

#include "dialogs/CommonDialog.h"

// The chosen path, or empty when the user cancelled.
QString askSavePath(CommonDialog &dialog, QWidget *parent, const StringArray &names, const StringArray &types,
                    const QString &defaultExtension, const QString &title);
