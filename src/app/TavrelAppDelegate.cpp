/*
 * Builds the main window with its controllers, connects the menu and starts the device search. The
 * constructor only stores the launch keys and publishes the instance; awakeFromNib then creates
 * everything, and applicationDidFinishLaunching shows the window and starts AppController, so they
 * must be called in that order. Diagnose mode links two steps: AppController records file paths in
 * the settings during a load, and OnDiagnose later packs those files.
 */
#include "app/TavrelAppDelegate.h"

#include "app/AppController.h"
#include "app/CustomViews.h"
#include "app/DiagnosticArchive.h"
#include "app/NamedImages.h"
#include "app/PrefController.h"
#include "app/QtDialogs.h"
#include "app/TrackInfoPanel.h"
#include "app/TracksController.h"
#include "app/WindowSupport.h"
#include "itunes/iTunesLibrary.h"
#include "platform/Dialogs.h"
#include "platform/UserDefaults.h"
#include "settings/Settings.h"
#include "transfer/TracksTransfer.h"
#include "ui_MainMenu.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QSplitter>
#include <QUrl>

namespace {
TavrelAppDelegate* gDelegate = nullptr;
// Shared by the whole process. awakeFromNib installs its own presenter, replacing one set earlier.
std::function<void(QWidget*)> gPreferencesPresenter;
} // namespace

void MainWindow::closeEvent(QCloseEvent* event)
{
    // Sent before the base class handles the event; the delegate answers it by ending the
    // application.
    emit windowWillClose();
    QMainWindow::closeEvent(event);
}

TavrelAppDelegate::TavrelAppDelegate(Qt::KeyboardModifiers modifiersAtLaunch, QObject* parent)
    : QObject(parent), modifiers_(modifiersAtLaunch)
{
    gDelegate = this;
    openDocument_ = [](const QString& path) { return QDesktopServices::openUrl(QUrl::fromLocalFile(path)); };
}

TavrelAppDelegate::~TavrelAppDelegate()
{
    if (gDelegate == this)
        gDelegate = nullptr;
    // window_ is destroyed only after this body has run, so the pointer held by WindowSupport is
    // cleared first.
    WindowSupport::setMainWindow(nullptr);
}

TavrelAppDelegate* TavrelAppDelegate::shared()
{
    return gDelegate;
}

bool TavrelAppDelegate::isDiagnoseModifiers(Qt::KeyboardModifiers modifiers)
{
    // Both keys are required; Shift or Alt alone does not count.
    return (modifiers & Qt::ShiftModifier) && (modifiers & Qt::AltModifier);
}

void TavrelAppDelegate::setPreferencesPresenter(std::function<void(QWidget*)> presenter)
{
    gPreferencesPresenter = std::move(presenter);
}

void TavrelAppDelegate::awakeFromNib()
{
    window_ = std::make_unique<MainWindow>();
    ui_ = std::make_unique<Ui::MainMenu>();
    ui_->setupUi(window_.get());
    // The window must exist before it is registered here and used as the parent of the dialogs.
    WindowSupport::setMainWindow(window_.get());
    dialogs_ = std::make_shared<QtDialogs>(window_.get());
    platform::setDialogs(dialogs_);

    // Each pane keeps at least 180 points; resizing the window changes the right pane only.
    ui_->splitView->setStretchFactor(0, 0);
    ui_->splitView->setStretchFactor(1, 1);
    ui_->splitView->setSizes({220, 780});
    ui_->welcomeIcon->setPixmap(NamedImages::pixmap("icon", QSize(96, 96)));
    ui_->busyIndicator->setVisible(false);

    app_ = std::make_unique<AppController>(window_.get(), ui_.get());
    // The flag is read at each call, not copied, so the provider may be installed before
    // isDiagnose_ is worked out further down.
    app_->setDiagnoseProvider([this] { return isDiagnose_; });
    // The source outline, the tracks page and the transfer commands.
    tracks_ = std::make_unique<TracksController>(window_.get(), ui_.get());
    tracks_->awakeFromNib();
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
    connect(ui_->actionPreferences, &QAction::triggered, this, &TavrelAppDelegate::OnPreferences);
    setPreferencesPresenter([](QWidget* over) { PrefController::sharedPrefsWindowController()->showWindow(over); });
    connect(ui_->actionHelp, &QAction::triggered, this, &TavrelAppDelegate::OnHelp);
    connect(ui_->miDiagnose, &QAction::triggered, this, &TavrelAppDelegate::OnDiagnose);
    // Quit closes the window instead of ending the application directly, so both ways out pass
    // through closeEvent and windowWillClose.
    connect(ui_->actionQuit, &QAction::triggered, window_.get(), &QWidget::close);
    // The status strip's grey gradient.
    ui_->statusView->setStartColor(QColor::fromRgbF(234 / 255.0f, 234 / 255.0f, 234 / 255.0f));
    ui_->statusView->setEndColor(QColor::fromRgbF(196 / 255.0f, 196 / 255.0f, 196 / 255.0f));
    ui_->statusView->awakeFromNib();
    // The preferences object, with its first-start set-up, before anything reads it.
    Settings::settings();

    // The music library answers the loader's match and the transfer's questions.
    app_->setLoaderServices({[](const TrackList& tracks) { iTunesLibrary::isTracksInITunes(tracks); }});
    AppController* controller = app_.get();
    // Asks the controller at each call, so the transfer code follows a change of device instead of
    // keeping an old loader.
    TracksTransfer::setCurrentMediaLoader([controller] { return controller->mediaLoader(); });

    // Comes last because it posts an empty reload and emits deviceShown, which the tracks page
    // created above can then receive.
    app_->awakeFromNib();
}

void TavrelAppDelegate::applicationDidFinishLaunching(DeviceManager* manager)
{
    // A second call would register AppController's observers again and start the manager twice.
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
    QApplication::quit();
}

void TavrelAppDelegate::OnPreferences()
{
    // Without a presenter the command does nothing.
    if (gPreferencesPresenter)
        gPreferencesPresenter(window_.get());
}

void TavrelAppDelegate::OnHelp()
{
    const QString path = NamedImages::documentFile("Tavrel.pdf");
    // If the help document is not found, the path is empty and nothing is opened.
    if (!path.isEmpty() && openDocument_)
        openDocument_(path);
}

void TavrelAppDelegate::OnDiagnose()
{
    const auto target = platform::dialogs().chooseSaveFile("Save Diagnostic Information to File", QString(),
                                                           "Tavrel Diagnostics.zip");
    // Cancelling the dialog gives no target, so nothing is written and no message appears.
    if (!target)
        return;
    Settings& s = Settings::settings();
    // These paths were stored by the last load made in diagnose mode.
    const DiagnosticArchive::Sources sources{s.devLibraryFilePath(), s.devDynamicFilePath(), s.devLocationFilePath()};
    // Only a failure is reported; a successful save stays silent.
    if (!DiagnosticArchive::write(*target, sources, s.diagnosticArchivePassword()))
        platform::dialogs().runAlert({"Failed to save diagnostic file!", QString(), {"Okay"}});
}
