#pragma once

#include "app/main_window/MainWindow.h"
#include "app/windows/WindowSupport.h"
#include "platform/Dialogs.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class AppController;
class DeviceManager;
class FileSystemBrowserPage;
class QAction;
class QtDialogs;
class TracksController;
namespace Ui {
class MainMenu;
}

// What the application delegate works with; every member has a default.
struct TavrelAppDelegateServices {
    std::function<void(QWidget* parent)> showPreferences;    // default: the one preferences window
    std::function<bool(const QString& path)> openDocument;   // default: the desktop's viewer
};

// The top of the application: loads the main interface, notes diagnose mode (Shift and Alt held
// at launch), starts the main window controller once launching has finished, and serves the
// Preferences, Help and Save Diagnostic Information items.
class TavrelAppDelegate : public QObject {
    Q_OBJECT
public:
    using Services = TavrelAppDelegateServices;

    explicit TavrelAppDelegate(Qt::KeyboardModifiers modifiersAtLaunch, Services services = {},
                               QObject* parent = nullptr);
    ~TavrelAppDelegate() override;

    static TavrelAppDelegate* shared();
    // Diagnose mode: Shift and Alt both held (other keys may be held as well).
    static bool isDiagnoseModifiers(Qt::KeyboardModifiers modifiers);

    void awakeFromNib();
    // Starts the main window controller on the given registry (the process's one when null);
    // later calls do nothing.
    void applicationDidFinishLaunching(DeviceManager* manager = nullptr);
    // The main window closes: the application quits, once the music library's file holds what
    // waits to be written or the user lets it go (an alert offers to try again); at the system's
    // request to end, without asking.
    void windowWillClose();
    // The system's request to end (a logout, a shutdown, Ctrl-C in a terminal), on the main
    // thread: quits as closing the main window does. A running job is cancelled first, and so is
    // one started while the quit waits. The quit waits until only the application's own event
    // loop runs: a job's wait or a dialog runs a nested one, and a quit inside it would leave
    // that loop unable to serve the worker.
    static void terminationRequested();

    bool IsDiagnose() const { return isDiagnose_; }
    void OnPreferences();
    void OnHelp();
    void OnDiagnose();

    MainWindow* window() const { return window_.get(); }
    AppController* app() const { return app_.get(); }
    TracksController* tracks() const { return tracks_.get(); }
    // The device file browser on the "fs" page.
    FileSystemBrowserPage* fileBrowser() const;
    Ui::MainMenu* ui() const { return ui_; }
    // The Save Diagnostic Information item, shown in diagnose mode only.
    QAction* miDiagnose() const;

private:
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<WindowSupport::MainWindowOverride> mainWindowInstalled_;   // window_, while it lives
    Ui::MainMenu* ui_ = nullptr;                                               // the window's
    std::unique_ptr<AppController> app_;
    std::unique_ptr<TracksController> tracks_;
    QPointer<FileSystemBrowserPage> fileBrowser_;   // owned by the window's pages
    std::shared_ptr<QtDialogs> dialogs_;
    std::unique_ptr<platform::DialogsOverride> dialogsInstalled_;   // dialogs_, while the delegate lives
    Services services_;
    Qt::KeyboardModifiers modifiers_;
    bool appLaunched_ = false;
    bool isDiagnose_ = false;
    bool endRequested_ = false;   // the quit under way is the system's request to end
};
