#pragma once
// The dialogs as Qt shows them: its own (non-native) file, colour and font dialogs, so that
// they look and behave alike on every platform, and its print and page setup dialogs.

#include "dialogs/DialogBackend.h"

class QtDialogBackend : public DialogBackend {
public:
    FileDialogAnswer fileDialog(const FileDialogRecord &record) override;
    QString shortPathName(const QString &path) override;
    ColorDialogAnswer colorDialog(const ColorDialogRecord &record) override;
    FontDialogAnswer fontDialog(const FontDialogRecord &record) override;
    bool printDialog(const PrintDialogRecord &record) override;

    // The filter list of a record in Qt's form: "display (patterns)" for each pair up to the
    // first empty element, with patterns that match regardless of case.
    static QStringList qtNameFilters(const QString &filterText);

private:
    // A dialog given no starting folder opens where the last confirmed one was left.
    QString m_lastFolder;
};
