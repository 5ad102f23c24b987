#pragma once

#include "platform/Dialogs.h"
#include "platform/Folders.h"

#include <QString>
#include <QTemporaryDir>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace testsupport {

// Fresh home, Music, Desktop and config folders for one test, installed as the process's
// standard folders. Restores nothing: every test that needs folders makes its own.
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
};

// The given folders as the process's standard folders for its lifetime; the ones before are
// back when it goes. For a change of folders within a test that has its TempFolders.
class ScopedFolders {
public:
    explicit ScopedFolders(const platform::Folders& folders);
    ~ScopedFolders();
    ScopedFolders(const ScopedFolders&) = delete;
    ScopedFolders& operator=(const ScopedFolders&) = delete;

private:
    platform::Folders previous_;
};

// Answers dialogs from a script and records what was asked.
class ScriptedDialogs : public platform::Dialogs {
public:
    struct Asked {
        QString kind;      // "alert", "text", "folder", "files", "save"
        QString message;   // alert message or panel title
        QString informative;
        QStringList buttons;
    };

    std::deque<int> alertAnswers;                         // default 0
    std::deque<std::optional<QString>> textAnswers;       // default nullopt
    std::deque<std::optional<QString>> folderAnswers;     // default nullopt
    std::deque<std::optional<QStringList>> filesAnswers;  // default nullopt
    std::deque<std::optional<QString>> saveAnswers;       // default nullopt
    std::vector<Asked> asked;

    int runAlert(const Alert& alert) override;
    std::optional<QString> askText(const QString& message, const QString& informativeText,
                                   const QString& initialText) override;
    std::optional<QString> chooseFolder(const QString& title, const QString& startFolder) override;
    std::optional<QStringList> chooseFiles(const QString& title, const QString& startFolder, bool allowFolders,
                                           bool multiple) override;
    std::optional<QString> chooseSaveFile(const QString& title, const QString& startFolder,
                                          const QString& suggestedName) override;

    // Installs a fresh scripted instance as the process's dialogs and returns it.
    static std::shared_ptr<ScriptedDialogs> install();
};

// Writes bytes to a file, creating its folders. False on failure.
bool writeFile(const QString& path, const QByteArray& bytes);
QByteArray readFile(const QString& path);

} // namespace testsupport
