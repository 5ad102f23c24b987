/*
 * Gives a test its own standard folders, scripted answers in place of dialogs, whole-file helpers
 * and a limit on file size. The folders and the dialogs each take effect through an override
 * object and last as long as that object's owner. The dialog methods record the question in asked,
 * then take the front of the answer queue for their kind, so a test fills the queues before the
 * code under test runs and reads asked afterwards.
 */
#include "TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <csignal>

#include <sys/resource.h>

namespace testsupport {

TempFolders::TempFolders()
{
    folders_.home = dir_.path() + "/home";
    folders_.music = folders_.home + "/Music";
    folders_.desktop = folders_.home + "/Desktop";
    folders_.config = folders_.home + "/.config/Tavrel";
    for (const QString& p : {folders_.home, folders_.music, folders_.desktop, folders_.config})
        QDir().mkpath(p);
    // Installed after the paths are set and the folders made. As the last member it is also
    // destroyed first, so the override ends before dir_ removes the folders.
    installed_ = std::make_unique<platform::FoldersOverride>(folders_);
}

// A plain alert draws on the same queues, so it uses up an entry of alertAnswers too.
int ScriptedDialogs::runAlert(const Alert& alert) { return runAlertWithSuppression(alert).button; }

platform::Dialogs::AlertAnswer ScriptedDialogs::runAlertWithSuppression(const Alert& alert)
{
    asked.push_back(
        {"alert", alert.message, alert.informativeText, alert.buttons, alert.critical, alert.suppressionTitle});
    AlertAnswer answer;
    if (!alertAnswers.empty()) {
        answer.button = alertAnswers.front();
        alertAnswers.pop_front();
    }
    // An alert without a check box leaves this queue alone: with {true} queued, the tick waits for
    // the first alert that has a suppressionTitle.
    if (!alert.suppressionTitle.isEmpty() && !suppressionAnswers.empty()) {
        answer.suppressed = suppressionAnswers.front();
        suppressionAnswers.pop_front();
    }
    return answer;
}

std::optional<QString> ScriptedDialogs::askText(const QString& message, const QString& informativeText, const QString&,
                                                const QString& acceptButton)
{
    asked.push_back(
        {"text", message, informativeText, acceptButton.isEmpty() ? QStringList() : QStringList{acceptButton}});
    // A queued nullopt gives the same result as an empty queue but uses up its place, so a script
    // can cancel first and answer next.
    if (textAnswers.empty())
        return std::nullopt;
    auto a = textAnswers.front();
    textAnswers.pop_front();
    return a;
}

std::optional<QString> ScriptedDialogs::chooseFolder(const QString& title, const QString&, const QString& prompt)
{
    asked.push_back({"folder", title, {}, prompt.isEmpty() ? QStringList() : QStringList{prompt}});
    if (folderAnswers.empty())
        return std::nullopt;
    auto a = folderAnswers.front();
    folderAnswers.pop_front();
    return a;
}

std::optional<QStringList> ScriptedDialogs::chooseFiles(const QString& title, const QString&, bool, bool,
                                                        const QString& prompt)
{
    asked.push_back({"files", title, {}, prompt.isEmpty() ? QStringList() : QStringList{prompt}});
    if (filesAnswers.empty())
        return std::nullopt;
    auto a = filesAnswers.front();
    filesAnswers.pop_front();
    return a;
}

std::optional<QString> ScriptedDialogs::chooseSaveFile(const QString& title, const QString&, const QString&)
{
    asked.push_back({"save", title, {}, {}});
    if (saveAnswers.empty())
        return std::nullopt;
    auto a = saveAnswers.front();
    saveAnswers.pop_front();
    return a;
}

std::shared_ptr<ScriptedDialogs> ScriptedDialogs::install()
{
    // The pointer handed out owns the override as well, so the last copy to go ends it.
    struct Installed {
        std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
        // Declared after dialogs because it is built from it; destruction runs in reverse, so the
        // override ends first.
        platform::DialogsOverride scope{dialogs};
    };
    auto installed = std::make_shared<Installed>();
    // Aliasing constructor: the pointer addresses the dialogs but counts references to installed.
    return std::shared_ptr<ScriptedDialogs>(installed, installed->dialogs.get());
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(bytes) == bytes.size();
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

bool underFileSizeLimit(qint64 bytes, const std::function<bool()>& work)
{
    struct rlimit saved;
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The default action of SIGXFSZ kills the process; ignored, the write fails with EFBIG
    // instead.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    // The hard limit stays as it was, so an unprivileged process can raise the soft one again.
    limited.rlim_cur = static_cast<rlim_t>(bytes);
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const bool answer = work();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    return answer;
}

}   // namespace testsupport
