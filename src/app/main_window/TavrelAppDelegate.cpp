#include "app/main_window/TavrelAppDelegate.h"

#include "app/file_browser/FileSystemBrowserPage.h"
#include "app/main_window/AppController.h"
#include "app/main_window/DiagnosticArchive.h"
#include "app/main_window/TrackInfoPanel.h"
#include "app/main_window/TracksController.h"
#include "app/views/GradientView.h"
#include "app/views/NamedImages.h"
#include "app/windows/ActivityController.h"
#include "app/windows/PrefController.h"
#include "app/windows/QtDialogs.h"
#include "app/windows/WindowSupport.h"
#include "itunes/iTunesLibrary.h"
#include "itunes/iTunesWrapper.h"
#include "platform/Dialogs.h"
#include "platform/UserDefaults.h"
#include "settings/Settings.h"
#include "ui_MainMenu.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QThread>
#include <QTimer>
#include <QUrl>

namespace {
TavrelAppDelegate* gDelegate = nullptr;

// Below the library's own message when its file cannot be written as the application quits.
constexpr const char* kLibraryNotSavedAtQuitAdvice =
    "The tracks added to it since it was last saved are not in its file, and it will not hold them when the "
    "application starts again. Make room on the disk, or check that the library's folder can be written, then "
    "try again.";
}   // namespace

TavrelAppDelegate::TavrelAppDelegate(Qt::KeyboardModifiers modifiersAtLaunch, Services services, QObject* parent)
    : QObject(parent), services_(std::move(services)), modifiers_(modifiersAtLaunch)
{
    gDelegate = this;
    if (!services_.showPreferences)
        services_.showPreferences = [](QWidget* over) {
            PrefController::sharedPrefsWindowController()->showWindow(over);
        };
    if (!services_.openDocument)
        services_.openDocument = [](const QString& path) {
            return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
        };
}

TavrelAppDelegate::~TavrelAppDelegate()
{
    if (gDelegate == this)
        gDelegate = nullptr;
}

TavrelAppDelegate* TavrelAppDelegate::shared() { return gDelegate; }

FileSystemBrowserPage* TavrelAppDelegate::fileBrowser() const { return fileBrowser_; }

QAction* TavrelAppDelegate::miDiagnose() const { return ui_ ? ui_->miDiagnose : nullptr; }

bool TavrelAppDelegate::isDiagnoseModifiers(Qt::KeyboardModifiers modifiers)
{
    return (modifiers & Qt::ShiftModifier) && (modifiers & Qt::AltModifier);
}

void TavrelAppDelegate::awakeFromNib()
{
    // The music library registers itself before the preferences' first-start set-up, which
    // stores its media folder as the save folder; the preferences object comes before anything
    // that reads it (the player the tracks page makes does).
    iTunesWrapper::registerMusicLibrary();
    Settings::settings();

    window_ = std::make_unique<MainWindow>();
    ui_ = window_->ui();
    mainWindowInstalled_ = std::make_unique<WindowSupport::MainWindowOverride>(window_.get());
    dialogs_ = std::make_shared<QtDialogs>(window_.get());
    dialogsInstalled_ = std::make_unique<platform::DialogsOverride>(dialogs_);

    app_ = std::make_unique<AppController>(window_.get(), ui_);
    app_->setDiagnoseProvider([this] { return isDiagnose_; });
    // The source outline, the tracks page and the transfer commands.
    tracks_ = std::make_unique<TracksController>(window_.get(), ui_);
    tracks_->awakeFromNib();
    // The device file browser's page, owned by the window's pages from here on.
    fileBrowser_ = new FileSystemBrowserPage();
    fileBrowser_->attach(*tracks_);
    TrackInfoController::attach(window_.get(), tracks_.get());

    // The inspector shows by default; a choice the user made is kept.
    auto& defaults = platform::UserDefaults::standard();
    if (!defaults.contains("alwaysShowInspector")) {
        defaults.setBool("alwaysShowInspector", true);
        defaults.synchronize();
    }
    // Diagnose mode is fixed by the keys held at launch.
    isDiagnose_ = isDiagnoseModifiers(modifiers_);
    ui_->miDiagnose->setVisible(isDiagnose_);
    // Closing the main window ends the application; the menu items.
    connect(window_.get(), &MainWindow::windowWillClose, this, &TavrelAppDelegate::windowWillClose);
    // A menu bar that the desktop shows outside the window (a global menu) still sends its items
    // while a modal window runs, where the window's own menu bar and the shortcuts are blocked:
    // they wait for it here the same way. A quit then would end the modal loop of a job under way.
    const auto unlessModal = [](std::function<void()> command) {
        return [command = std::move(command)] {
            if (QApplication::activeModalWidget() == nullptr && QThread::currentThread()->loopLevel() <= 1)
                command();
        };
    };
    connect(ui_->actionPreferences, &QAction::triggered, this, unlessModal([this] { OnPreferences(); }));
    connect(ui_->actionHelp, &QAction::triggered, this, unlessModal([this] { OnHelp(); }));
    connect(ui_->miDiagnose, &QAction::triggered, this, unlessModal([this] { OnDiagnose(); }));
    connect(ui_->actionQuit, &QAction::triggered, window_.get(), unlessModal([this] { window_->close(); }));
    // The status strip's grey gradient.
    ui_->statusView->setStartColor(QColor::fromRgbF(234 / 255.0f, 234 / 255.0f, 234 / 255.0f));
    ui_->statusView->setEndColor(QColor::fromRgbF(196 / 255.0f, 196 / 255.0f, 196 / 255.0f));
    ui_->statusView->awakeFromNib();
    ui_->statusView->matchTextToFill();

    // The music library answers the loader's match.
    app_->setLoaderServices({[](const TrackList& tracks) { iTunesLibrary::isTracksInITunes(tracks); }});

    app_->awakeFromNib();
}

void TavrelAppDelegate::applicationDidFinishLaunching(DeviceManager* manager)
{
    if (appLaunched_)
        return;
    appLaunched_ = true;
    window_->show();
    window_->raise();
    window_->activateWindow();
    app_->start(manager);
}

void TavrelAppDelegate::windowWillClose()
{
    // The library saves itself at quit all the same; a save that fails then could only be logged.
    // A request to end from the system closes the window too, and waits for nobody's answer.
    if (!endRequested_)
        for (std::optional<QString> failure = iTunesWrapper::saveMusicLibrary(); failure;
             failure = iTunesWrapper::saveMusicLibrary())
            if (platform::dialogs().runAlert({*failure, kLibraryNotSavedAtQuitAdvice, {"Try Again", "Quit"}}) != 0)
                break;
    QApplication::quit();
}

void TavrelAppDelegate::terminationRequested()
{
    ActivityController::setCancel(true);
    auto* retry = new QTimer(QCoreApplication::instance());
    const auto tryQuit = [retry] {
        if (QThread::currentThread()->loopLevel() > 1) {
            // A job's start clears the flag: one that a dialog open at the request leads to
            // (the folder panel of a copy, say) is cancelled as well, or the quit would wait
            // for the whole of it.
            ActivityController::setCancel(true);
            return;
        }
        retry->stop();
        retry->deleteLater();
        if (gDelegate)
            gDelegate->endRequested_ = true;
        QApplication::quit();
    };
    QObject::connect(retry, &QTimer::timeout, retry, tryQuit);
    retry->start(50);
    tryQuit();
}

void TavrelAppDelegate::OnPreferences() { services_.showPreferences(window_.get()); }

void TavrelAppDelegate::OnHelp()
{
    if (NamedImages::documentResource("Tavrel.pdf").isEmpty())
        return;
    const QString path = NamedImages::documentFile("Tavrel.pdf");
    if (path.isEmpty()) {
        platform::dialogs().runAlert({"The help manual could not be opened.",
                                      "No copy of it could be made in a temporary folder. Check that the temporary "
                                      "folder (TMPDIR, else /tmp) can be written, then start Tavrel again.",
                                      {"OK"}});
        return;
    }
    // A desktop with no program for PDF documents (or none to start one) opens nothing: the
    // user is told so, and where the manual is, rather than left with a menu item that does nothing.
    if (!services_.openDocument(path))
        platform::dialogs().runAlert(
            {"The help manual could not be opened.",
             QString("No program to open PDF documents was found. Install a PDF viewer, or open the manual "
                     "with one while Tavrel runs: %1")
                 .arg(QDir::toNativeSeparators(path)),
             {"OK"}});
}

void TavrelAppDelegate::OnDiagnose()
{
    const auto target =
        platform::dialogs().chooseSaveFile("Save Diagnostic Information to File", QString(), "Tavrel Diagnostics.zip");
    if (!target)
        return;
    Settings& s = Settings::settings();
    const DiagnosticArchive::Sources sources{s.devLibraryFilePath(), s.devDynamicFilePath(), s.devLocationFilePath()};
    if (!DiagnosticArchive::write(*target, sources, s.diagnosticArchivePassword()))
        platform::dialogs().runAlert({"Failed to save diagnostic file!", QString(), {"Okay"}});
}
