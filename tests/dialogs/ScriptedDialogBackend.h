#pragma once
// A dialog backend that plays the user's answers from a script and records what it was
// asked for. Header-only so that the window tests can install it as well.

#include "dialogs/DialogBackend.h"

#include <QDir>
#include <QHash>
#include <QStringList>
#include <deque>
#include <functional>

class ScriptedDialogBackend : public DialogBackend {
public:
    // Answers, taken front first. A dialog without an answer left is cancelled and counted
    // in `unexpected`. A file answer may also be computed from the record when it is asked.
    using FileScript = std::function<FileDialogAnswer(const FileDialogRecord &)>;
    std::deque<FileScript> fileAnswers;
    std::deque<ColorDialogAnswer> colorAnswers;
    std::deque<FontDialogAnswer> fontAnswers;
    std::deque<bool> printAnswers;
    // Short forms by path; a path that is not here has none (the call fails).
    QHash<QString, QString> shortNames;

    // What the class asked for.
    QList<FileDialogRecord> fileRecords;
    QList<ColorDialogRecord> colorRecords;
    QList<FontDialogRecord> fontRecords;
    QList<PrintDialogRecord> printRecords;
    QStringList shortNameCalls;
    int unexpected = 0;

    void answerFile(FileDialogAnswer a) { fileAnswers.push_back([a](const FileDialogRecord &) { return a; }); }
    void answerFile(FileScript s) { fileAnswers.push_back(std::move(s)); }

    // The answer of the platform for one chosen file (path in native form).
    static FileDialogAnswer chosen(const QString &path, std::uint32_t flags = 0)
    {
        FileDialogAnswer a;
        a.accepted = true;
        a.chosen = QDir::toNativeSeparators(path);
        const qsizetype nameAt = a.chosen.lastIndexOf(QDir::separator()) + 1;
        const qsizetype dot = a.chosen.lastIndexOf(QLatin1Char('.'));
        a.fileOffset = std::int16_t(nameAt);
        a.fileExtension = std::int16_t(dot >= nameAt ? dot + 1 : a.chosen.size());
        a.flags = flags;
        return a;
    }
    // Several files of one folder: the folder, then the names, separated by blanks.
    static FileDialogAnswer chosenMany(const QString &folder, const QStringList &names, std::uint32_t flags = 0)
    {
        FileDialogAnswer a;
        a.accepted = true;
        const QString f = QDir::toNativeSeparators(folder);
        a.chosen = f + QLatin1Char(' ') + names.join(QLatin1Char(' '));
        a.fileOffset = std::int16_t(f.size() + 1);
        a.flags = flags;
        return a;
    }
    static FileDialogAnswer cancelled() { return {}; }

    FileDialogAnswer fileDialog(const FileDialogRecord &record) override
    {
        fileRecords << record;
        if (fileAnswers.empty()) {
            ++unexpected;
            return {};
        }
        FileScript s = std::move(fileAnswers.front());
        fileAnswers.pop_front();
        return s(record);
    }
    QString shortPathName(const QString &path) override
    {
        shortNameCalls << path;
        return shortNames.value(path);
    }
    ColorDialogAnswer colorDialog(const ColorDialogRecord &record) override
    {
        colorRecords << record;
        return take(colorAnswers, ColorDialogAnswer{});
    }
    FontDialogAnswer fontDialog(const FontDialogRecord &record) override
    {
        fontRecords << record;
        return take(fontAnswers, FontDialogAnswer{});
    }
    bool printDialog(const PrintDialogRecord &record) override
    {
        printRecords << record;
        return take(printAnswers, false);
    }

private:
    template <typename T>
    T take(std::deque<T> &queue, T none)
    {
        if (queue.empty()) {
            ++unexpected;
            return none;
        }
        T v = queue.front();
        queue.pop_front();
        return v;
    }
};
