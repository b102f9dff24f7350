/*
 * Sets three file options on the shared CommonDialog, which stay set afterwards, then shows Save
 * As with filter 1 preselected.
 */
#include "dialogs/SaveDialog.h"

QString askSavePath(CommonDialog &dialog, QWidget *parent, const StringArray &names, const StringArray &types,
                    const QString &defaultExtension, const QString &title)
{
    dialog.setOSPHideReadOnly(true);
    dialog.setOSPPathMustExist(true);
    dialog.setOSPPromptIfExists(true);
    if (!dialog.ShowSave(parent, QString(), QString(), names, types, 1, defaultExtension, title))
        return {};
    return dialog.OSRPathFile();
}
