#pragma once

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace platform {

// Alerts and open/save panels. The application installs the Qt implementation; tests install a
// scripted one (both through a DialogsOverride). Every call is made on the main thread and returns when the user has answered.
class Dialogs {
public:
    virtual ~Dialogs() = default;

    struct Alert {
        QString message;
        QString informativeText;
        QStringList buttons;   // first is the default; empty means one "OK"
        // The critical style (a stop sign) marks a question whose answer may destroy data.
        bool critical = false;
        // The title of a check box under the text ("Apply to All"); empty: none. Its state is
        // what runAlertWithSuppression() reads back.
        QString suppressionTitle{};
    };
    // Index of the button pressed; an alert closed without a button answers its last one.
    virtual int runAlert(const Alert& alert) = 0;

    struct AlertAnswer {
        int button = 0;            // as runAlert() answers
        bool suppressed = false;   // the check box was ticked
    };
    // The alert with its check box read back when it has one.
    virtual AlertAnswer runAlertWithSuppression(const Alert& alert) = 0;

    // A text asked for in an alert with a field; nullopt when cancelled. The accept button reads
    // acceptButton ("Create"); empty: "OK".
    virtual std::optional<QString> askText(const QString& message, const QString& informativeText,
                                           const QString& initialText, const QString& acceptButton = QString()) = 0;

    // Folder chooser (one folder, which the user may create there); nullopt when cancelled.
    // The prompt is the text of its button ("Save", "Continue"); empty: the platform's own.
    virtual std::optional<QString> chooseFolder(const QString& title, const QString& startFolder,
                                                const QString& prompt = QString()) = 0;
    // Files (and folders when allowed) to open; nullopt when cancelled. The prompt as for a folder.
    virtual std::optional<QStringList> chooseFiles(const QString& title, const QString& startFolder, bool allowFolders,
                                                   bool multiple, const QString& prompt = QString()) = 0;
    // Save panel; nullopt when cancelled.
    virtual std::optional<QString> chooseSaveFile(const QString& title, const QString& startFolder,
                                                  const QString& suggestedName) = 0;
};

// The process's dialogs: the ones of the innermost DialogsOverride alive, else none that ask
// (every question gets its default answer, and is logged).
Dialogs& dialogs();

// Makes d the process's dialogs while it lives. The application holds one for its Qt dialogs,
// a test one for its scripted dialogs. The newest override alive is the one in use: when it
// ends, the one before it is back, and one that ends while a newer one is alive only drops out.
class DialogsOverride {
public:
    explicit DialogsOverride(std::shared_ptr<Dialogs> d);
    ~DialogsOverride();
    DialogsOverride(const DialogsOverride&) = delete;
    DialogsOverride& operator=(const DialogsOverride&) = delete;
};

}   // namespace platform
