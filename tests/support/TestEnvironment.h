#pragma once

#include "platform/Dialogs.h"
#include "platform/Folders.h"

#include <QString>
#include <QTemporaryDir>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace testsupport {

// Fresh home, Music, Desktop and config folders for one test, the process's standard folders
// while this lives; then the folders before them are back.
class TempFolders {
public:
    TempFolders();
    QString root() const { return dir_.path(); }
    const platform::Folders& folders() const { return folders_; }
    QString home() const { return folders_.home; }
    QString music() const { return folders_.music; }
    QString desktop() const { return folders_.desktop; }
    QString config() const { return folders_.config; }

private:
    QTemporaryDir dir_;
    platform::Folders folders_;
    std::unique_ptr<platform::FoldersOverride> installed_;
};

// Answers dialogs from a script and records what was asked.
class ScriptedDialogs : public platform::Dialogs {
public:
    struct Asked {
        QString kind;      // "alert", "text", "folder", "files", "save"
        QString message;   // alert message or panel title
        QString informative;
        QStringList buttons;          // an alert's buttons; a panel's prompt or a text alert's button when set
        bool critical = false;        // an alert's style
        QString suppressionTitle{};   // an alert's check box
    };

    std::deque<int> alertAnswers;                          // default 0
    std::deque<bool> suppressionAnswers;                   // the check box, for alerts that have one; default unticked
    std::deque<std::optional<QString>> textAnswers;        // default nullopt
    std::deque<std::optional<QString>> folderAnswers;      // default nullopt
    std::deque<std::optional<QStringList>> filesAnswers;   // default nullopt
    std::deque<std::optional<QString>> saveAnswers;        // default nullopt
    std::vector<Asked> asked;

    int runAlert(const Alert& alert) override;
    AlertAnswer runAlertWithSuppression(const Alert& alert) override;
    std::optional<QString> askText(const QString& message, const QString& informativeText, const QString& initialText,
                                   const QString& acceptButton = QString()) override;
    std::optional<QString> chooseFolder(const QString& title, const QString& startFolder,
                                        const QString& prompt = QString()) override;
    std::optional<QStringList> chooseFiles(const QString& title, const QString& startFolder, bool allowFolders,
                                           bool multiple, const QString& prompt = QString()) override;
    std::optional<QString> chooseSaveFile(const QString& title, const QString& startFolder,
                                          const QString& suggestedName) override;

    // A fresh scripted instance, the process's dialogs until the last copy of the returned
    // pointer is gone; then the dialogs before it are back.
    static std::shared_ptr<ScriptedDialogs> install();
};

// Writes bytes to a file, creating its folders. False on failure.
bool writeFile(const QString& path, const QByteArray& bytes);
QByteArray readFile(const QString& path);

// Runs work with writes beyond `bytes` in any file of the process failing, as on a full disk;
// its answer.
bool underFileSizeLimit(qint64 bytes, const std::function<bool()>& work);

}   // namespace testsupport
