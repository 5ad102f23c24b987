/*
 * Keeps the list of connected devices, the one shown and the loader of its content in step with
 * the main window. Registry callbacks enter through DeviceAdded and DeviceRemoved, which apply a
 * change at once or queue it while a modal window runs. A change that affects the selection
 * reaches updateDevice, which replaces the loader and starts the load; OnFinishLoadingContents
 * then fills the summary, closes the busy window and publishes the loader. awakeFromNib comes
 * before start, because it empties the list that detection fills. Signal blockers separate a
 * rebuilt combo box from a real selection.
 */
#include "app/main_window/AppController.h"

#include "app/AppNotifications.h"
#include "app/views/PieView.h"
#include "app/windows/ActivityController.h"
#include "app/windows/BusyWindowController.h"
#include "devices/DeviceNotifications.h"
#include "itunes/iTunesLibrary.h"
#include "media_library/MediaNotifications.h"
#include "platform/Dialogs.h"
#include "platform/MainThread.h"
#include "player/PlayerNotifications.h"
#include "settings/Settings.h"
#include "ui_MainMenu.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMainWindow>
#include <QRegularExpression>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>
#include <QToolBar>

namespace {
// Set at the end of awakeFromNib and cleared by the destructor, so app() gives null outside that
// span and the activity spinner calls do nothing.
AppController* gShared = nullptr;

// The text on one line: each line break (CR LF, CR, LF, line or paragraph separator) a blank.
// The device list is one line high; a second line would be cut in half.
QString oneLine(const QString& text)
{
    // CR LF stands first in the alternation so that the pair is taken as one break: "A\r\nB"
    // becomes "A B" with one blank, not two.
    static const QRegularExpression breaks(QStringLiteral("\\r\\n|[\\r\\n\\x{2028}\\x{2029}]"));
    QString out = text;
    return out.replace(breaks, QStringLiteral(" "));
}
}   // namespace

// Passes the registry's callbacks on to the controller. It is a separate shared object, so the
// device manager can be given it without owning the controller.
class AppController::RegistryDelegate : public DeviceManagerDelegate {
public:
    explicit RegistryDelegate(AppController* owner) : owner_(owner) {}
    void DeviceAdded(const iMobileDevicePtr& device) override
    {
        if (owner_)
            owner_->DeviceAdded(device);
    }
    void DeviceRemoved(const iMobileDevicePtr& device) override
    {
        if (owner_)
            owner_->DeviceRemoved(device);
    }
    // Null once the controller is being destroyed; both callbacks test it and then do nothing.
    QPointer<AppController> owner_;
};

AppController::AppController(QMainWindow* window, Ui::MainMenu* ui, QObject* parent)
    : QObject(parent), window_(window), ui_(ui)
{
    registryDelegate_ = std::make_shared<RegistryDelegate>(this);
    // The signal comes for selections made by the user and by code alike, so code that must not
    // start a load blocks the combo box's signals first.
    connect(ui_->cmbDevices, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &AppController::comboBoxSelectionDidChange);
    // Beside the count of connected devices: why an attached iOS device is not among them.
    txtPairingStatus_ = new QLabel(ui_->statusView);
    txtPairingStatus_->setObjectName("txtPairingStatus");
    txtPairingStatus_->setTextFormat(Qt::PlainText);
    txtPairingStatus_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    txtPairingStatus_->setVisible(false);
    ui_->statusLayout->addWidget(txtPairingStatus_, 1);
    // Kept because OnUnpairedPhonesChanged overwrites the label and has to put this text back when
    // the count returns to zero.
    welcomeText_ = ui_->welcomeText->text();
}

AppController::~AppController()
{
    // Cut here by hand: the QPointer would clear itself only in the QObject base destructor, after
    // this class's members are gone, and a callback in between would reach a half-destroyed
    // controller.
    registryDelegate_->owner_ = nullptr;
    // A later controller may have taken over the shared pointer; that one stays registered.
    if (gShared == this)
        gShared = nullptr;
}

AppController* AppController::app() { return gShared; }

void AppController::awakeFromNib()
{
    // Brings the window to its state without a device: no loader, an empty pie and "n/a" in the
    // text fields.
    updateDevice(nullptr);
    connectedDevices_.clear();
    gShared = this;
}

void AppController::start(DeviceManager* manager)
{
    DeviceManager* m = manager ? manager : DeviceManager::defaultDeviceManager();
    m->setDeviceSupport(DeviceSupportPods | DeviceSupportPhones | DeviceSupportPads);
    // The delegate and the observers are in place before m->start(), so that a device or message
    // reported during the start is not missed.
    m->setDelegate(registryDelegate_);
    auto& center = platform::NotificationCenter::defaultCenter();
    observers_.emplace_back(center, center.addObserver(MediaNotifications::TaskMessage,
                                                       [this](const platform::Notification& n) { OnTaskMessage(n); }));
    // The weak pointer turns a notification that arrives after the controller's end into a no-op.
    QPointer<AppController> self(this);
    observers_.emplace_back(center, center.addObserver(MediaNotifications::FinishLoadingContents,
                                                       [self](const platform::Notification& n) {
                                                           if (self)
                                                               self->OnFinishLoadingContents(n);
                                                       }));
    observers_.emplace_back(
        center, center.addObserver(DeviceNotifications::UnpairedPhonesChanged, [self](const platform::Notification& n) {
            if (self)
                self->OnUnpairedPhonesChanged(n.userInfo.value(DeviceNotifications::UnpairedCountKey).toInt());
        }));
    m->start();
    // Gives detection a second to report a device before the welcome page is chosen; if one has
    // arrived by then, the check changes nothing.
    QTimer::singleShot(1000, this, &AppController::checkForDeviceConnected);
}

QString AppController::ValidString(const std::optional<QString>& s)
{
    // A missing value and an empty one look the same in the summary: both read "n/a".
    return (!s || s->isEmpty()) ? QStringLiteral("n/a") : *s;
}

void AppController::beginActivity()
{
    // The shared pointer is tested on the main thread, inside the call. The caller waits for it to
    // finish, so it must not hold a lock that the main thread needs. Calls are not counted: one
    // endActivity hides the spinner.
    platform::performOnMainThreadAndWait([] {
        if (gShared && gShared->ui_)
            gShared->ui_->busyIndicator->setVisible(true);
    });
}

void AppController::endActivity()
{
    platform::performOnMainThreadAndWait([] {
        if (gShared && gShared->ui_)
            gShared->ui_->busyIndicator->setVisible(false);
    });
}

// ---- outlets -------------------------------------------------------------------------------

QComboBox* AppController::cmbDevices() const { return ui_->cmbDevices; }
QStackedWidget* AppController::tabTop() const { return ui_->tabTop; }
QWidget* AppController::welcome() const { return ui_->welcome; }
QWidget* AppController::contents() const { return ui_->contents; }
QWidget* AppController::summaryPage() const { return ui_->summaryPage; }
QToolBar* AppController::toolbar() const { return ui_->toolbar; }
QLabel* AppController::txtDevName() const { return ui_->txtDevName; }
QLabel* AppController::txtDevCapacity() const { return ui_->txtDevCapacity; }
QLabel* AppController::txtDevSerialNumber() const { return ui_->txtDevSerialNumber; }
QLabel* AppController::txtDevPhoneNumber() const { return ui_->txtDevPhoneNumber; }
QLabel* AppController::txtDevModelNumber() const { return ui_->txtDevModelNumber; }
QLabel* AppController::txtDevFirmwareVersion() const { return ui_->txtDevFirmwareVersion; }
QLabel* AppController::txtConnectedDevices() const { return ui_->txtConnectedDevices; }
QLabel* AppController::welcomeText() const { return ui_->welcomeText; }
PieView* AppController::pieCapacity() const { return ui_->pieCapacity; }
QLabel* AppController::ivDevice() const { return ui_->ivDevice; }
QLabel* AppController::txTotal() const { return ui_->txTotal; }
QLabel* AppController::txFree() const { return ui_->txFree; }
QLabel* AppController::txSong() const { return ui_->txSong; }
QLabel* AppController::txVideo() const { return ui_->txVideo; }
QLabel* AppController::txOthers() const { return ui_->txOthers; }
QLabel* AppController::txUsed() const { return ui_->txUsed; }
PieLegendSwatch* AppController::swFree() const { return ui_->swFree; }
PieLegendSwatch* AppController::swSong() const { return ui_->swSong; }
PieLegendSwatch* AppController::swVideo() const { return ui_->swVideo; }
PieLegendSwatch* AppController::swOthers() const { return ui_->swOthers; }
PieLegendSwatch* AppController::swUsed() const { return ui_->swUsed; }

// ---- device list ---------------------------------------------------------------------------

QString AppController::comboBoxObjectValueForItemAtIndex(int index) const
{
    // The combo box uses -1 for no selection, so that index must give a null string rather than
    // reach the vector.
    if (index < 0 || index >= static_cast<int>(connectedDevices_.size()))
        return {};
    // The stored name keeps its line breaks; only the text put into the combo box goes through
    // oneLine.
    return connectedDevices_[static_cast<size_t>(index)].second;
}

QStringList AppController::listedDeviceNames() const
{
    QStringList out;
    for (const auto& [device, name] : connectedDevices_)
        out << name;
    return out;
}

std::vector<iMobileDevicePtr> AppController::listedDevices() const
{
    // Same order as listedDeviceNames, so an index in one list fits the other.
    std::vector<iMobileDevicePtr> out;
    for (const auto& entry : connectedDevices_)
        out.push_back(entry.first);
    return out;
}

void AppController::reloadComboBox()
{
    // The entry selected is the shown device's, found by identity: a removal before it moves
    // its entry up, and the list must still name the device the window shows.
    QSignalBlocker block(ui_->cmbDevices);
    // With its signals blocked, clearing and refilling the box does not reach
    // comboBoxSelectionDidChange and so neither stops the player nor reloads the device.
    ui_->cmbDevices->clear();
    int shown = -1;
    for (const auto& entry : connectedDevices_) {
        if (shownDevice_ && entry.first.get() == shownDevice_.get())
            shown = ui_->cmbDevices->count();
        ui_->cmbDevices->addItem(oneLine(entry.second));
    }
    // Needed even for -1, because QComboBox selects the first item added to an empty box by
    // itself. With A, B and C listed and C shown, removing A moves C from index 2 to 1, and 1 is
    // selected here.
    ui_->cmbDevices->setCurrentIndex(shown);
}

void AppController::selectComboIndex(int index)
{
    // A selection made here counts as a change only when the selected index changes.
    ui_->cmbDevices->setCurrentIndex(index);
}

bool AppController::modalWindowRunning() const
{
    // The busy and activity windows are asked through their own state, besides Qt's active modal
    // widget; one of the three is enough to hold changes back.
    return QApplication::activeModalWidget() != nullptr || !BusyWindowController::closed() ||
           !ActivityController::closed();
}

void AppController::applyPendingChanges()
{
    // The timer that led here has fired, so the flag is cleared first; it is set again only with a
    // new timer, which keeps a single one waiting at a time.
    pendingScheduled_ = false;
    if (modalWindowRunning()) {
        pendingScheduled_ = true;
        QTimer::singleShot(100, this, &AppController::applyPendingChanges);
        return;
    }
    while (!pending_.empty()) {
        PendingChange c = pending_.front();
        // Taken off the queue before it is applied, so that a nested pass started by the change
        // cannot apply it twice.
        pending_.pop_front();
        if (c.added)
            addDevice(c.device);
        else
            removeDevice(c.device);
        if (modalWindowRunning())
            break;   // the change started a load; the rest waits for its end
    }
    // The flag may have been set while a change was being applied; a second timer would then be
    // one too many.
    if (!pending_.empty() && !pendingScheduled_) {
        pendingScheduled_ = true;
        QTimer::singleShot(100, this, &AppController::applyPendingChanges);
    }
}

void AppController::DeviceAdded(const iMobileDevicePtr& device)
{
    if (!device)
        return;
    // A non-empty queue also defers the change, even with no modal window left, to keep the order
    // of arrival. If the removal of a device still waits and it is attached again, adding it at
    // once would let the old removal take it out afterwards.
    if (modalWindowRunning() || !pending_.empty()) {
        pending_.push_back({true, device});
        if (!pendingScheduled_) {
            pendingScheduled_ = true;
            QTimer::singleShot(100, this, &AppController::applyPendingChanges);
        }
        return;
    }
    addDevice(device);
}

void AppController::DeviceRemoved(const iMobileDevicePtr& device)
{
    // Posted at once, even if the removal itself is queued: the player must not go on reading from
    // a device that is gone.
    platform::NotificationCenter::defaultCenter().post(PlayerNotifications::StopPlaying);
    if (modalWindowRunning() || !pending_.empty()) {
        pending_.push_back({false, device});
        if (!pendingScheduled_) {
            pendingScheduled_ = true;
            QTimer::singleShot(100, this, &AppController::applyPendingChanges);
        }
        return;
    }
    removeDevice(device);
}

void AppController::addDevice(const iMobileDevicePtr& device)
{
    // The name is taken once, on arrival; the list shows this stored text from then on.
    connectedDevices_.emplace_back(device, ValidString(device->name()));
    reloadComboBox();
    // Only the first device is selected by itself. The rebuild left the index at -1, so moving to
    // 0 counts as a change and runs comboBoxSelectionDidChange, which loads the device. A second
    // arrival leaves the shown one alone.
    if (connectedDevices_.size() == 1)
        selectComboIndex(0);
    closeAlertForDevice();
    // Repeated for the shown device mainly for the count: with a second arrival it becomes "2
    // Devices Connected" while the fields keep their device.
    updateStaticDeviceInfo(shownDevice_);
}

void AppController::removeDevice(const iMobileDevicePtr& device)
{
    // The player was stopped when the removal arrived (DeviceRemoved).
    auto it = std::find_if(connectedDevices_.begin(), connectedDevices_.end(),
                           [&](const auto& e) { return e.first.get() == device.get(); });
    // A device that is not listed changes nothing in the list or the summary.
    if (it != connectedDevices_.end()) {
        // Read before updateDevice can replace shownDevice_, since the choice of the branch below
        // depends on it.
        const bool wasShown = shownDevice_ && shownDevice_.get() == device.get();
        connectedDevices_.erase(it);
        reloadComboBox();
        if (connectedDevices_.empty()) {
            {
                QSignalBlocker block(ui_->cmbDevices);
                ui_->cmbDevices->setCurrentIndex(-1);
            }
            // Drops the loader and shownDevice_, so the removed device is no longer held here.
            updateDevice(nullptr);
            platform::NotificationCenter::defaultCenter().post(AppNotifications::ReloadMediaTracks, MediaLoaderPtr());
        } else if (wasShown) {
            // The shown device is gone: show the first remaining one, also when it now has the
            // index the removed one had (the list control would not report that as a change).
            QSignalBlocker block(ui_->cmbDevices);
            ui_->cmbDevices->setCurrentIndex(0);
            block.unblock();
            // Called directly because the blocked signal did not report the selection. With A and
            // B listed and A shown, removing A leaves B at index 0, and this call loads B.
            comboBoxSelectionDidChange(0);
        } else {
            // Another device went: the shown one stays shown and selected (reloadComboBox).
            updateStaticDeviceInfo(shownDevice_);
        }
    }
    // Switches to the welcome page only if the list is now empty; otherwise it returns at once.
    showAlertForDevice();
}

void AppController::comboBoxSelectionDidChange(int index)
{
    platform::NotificationCenter::defaultCenter().post(PlayerNotifications::StopPlaying);
    // Index -1 stops the player but leaves the shown device and its loader as they are. A valid
    // index loads its device even if that one is already shown.
    if (index < 0 || index >= static_cast<int>(connectedDevices_.size()))
        return;
    updateDevice(connectedDevices_[static_cast<size_t>(index)].first);
}

void AppController::checkForDeviceConnected() { showAlertForDevice(); }

void AppController::showAlertForDevice()
{
    if (!connectedDevices_.empty())
        return;
    ui_->tabTop->setCurrentWidget(ui_->welcome);
    ui_->toolbar->setVisible(false);
}

void AppController::closeAlertForDevice()
{
    // The counterpart of showAlertForDevice: it has no test of its own, so it is called only after
    // a device has been listed.
    ui_->tabTop->setCurrentWidget(ui_->contents);
    ui_->toolbar->setVisible(true);
}

void AppController::OnUnpairedPhonesChanged(int count)
{
    // A negative count is treated as zero and takes the branch that restores the ordinary welcome
    // text.
    unpairedPhones_ = std::max(0, count);
    if (unpairedPhones_ == 0) {
        txtPairingStatus_->setVisible(false);
        txtPairingStatus_->clear();
        ui_->welcomeText->setText(welcomeText_);
        return;
    }
    // The program never pairs: the user does it once with the system's tool.
    const bool one = unpairedPhones_ == 1;
    const QString it = one ? QStringLiteral("it") : QStringLiteral("them");
    // The two-argument arg() fills both markers in one pass, each %2 included. A count of 3 reads
    // "3 attached iOS devices are not paired with this computer: unlock them", and so on; a count
    // of 1 uses "An attached iOS device is" and "it".
    const QString status =
        QStringLiteral("%1 not paired with this computer: unlock %2, run \u201Cidevicepair pair\u201D, tap "
                       "Trust, then connect %2 again.")
            .arg(one ? QStringLiteral("An attached iOS device is")
                     : QStringLiteral("%1 attached iOS devices are").arg(unpairedPhones_),
                 it);
    txtPairingStatus_->setText(status);
    txtPairingStatus_->setToolTip(status);
    txtPairingStatus_->setVisible(true);
    // The welcome page has room for more, so it names the kinds of device. %3 is "the device" for
    // one and "each device" for several, as Trust must be tapped on every one of them.
    ui_->welcomeText->setText(
        QStringLiteral("%1 connected, but this computer may not read %2 yet.\n"
                       "Unlock %3, run \u201Cidevicepair pair\u201D in a terminal and tap Trust on %3,\n"
                       "then connect %2 again.")
            .arg(one ? QStringLiteral("An iPhone, iPad or iPod touch is")
                     : QStringLiteral("%1 iPhones, iPads or iPod touches are").arg(unpairedPhones_),
                 it, one ? QStringLiteral("the device") : QStringLiteral("each device")));
}

void AppController::OnAutoSync()
{
    platform::NotificationCenter::defaultCenter().post(AppNotifications::TransferAllTracks);
}

// ---- loading -------------------------------------------------------------------------------

void AppController::updateDevice(const iMobileDevicePtr& device)
{
    // The null loader tells the listeners to let go of the old tracks before the loader behind
    // them is replaced.
    platform::NotificationCenter::defaultCenter().post(AppNotifications::ReloadMediaTracks, MediaLoaderPtr());
    // Set before the signal and the load, so a rebuild of the list during either already selects
    // the new device.
    shownDevice_ = device;
    emit deviceShown(device);
    if (device) {
        // Diagnose mode keeps the shown device's copies for the archive; those of the device
        // shown before are of no further use. Removed before the new copies are made: a library
        // staged under the same name is the new device's.
        if (contentsLoader_)
            contentsLoader_->discardStagedCopies();
        contentsLoader_ = std::make_shared<MediaLoader>(device, loaderServices_);
        // Set before load(), because the loader calls beforeLoadingTracks on this delegate from
        // its own thread.
        contentsLoader_->setDelegate(this);
        const bool diagnose = isDiagnose_ ? isDiagnose_() : false;
        // A second reference keeps this loader alive through the load and the path reads below,
        // even if contentsLoader_ is replaced meanwhile.
        MediaLoaderPtr loader = contentsLoader_;
        loader->load(diagnose);
        if (!diagnose) {
            // From here until OnFinishLoadingContents closes the window, modalWindowRunning holds
            // back arrivals and removals, so the loader is not exchanged by them during its load.
            BusyWindowController::Show();
        } else {
            Settings& s = Settings::settings();
            s.setDevLibraryFilePath(loader->libraryFilePath());
            s.setDevDynamicFilePath(loader->dynamicFilePath());
            s.setDevLocationFilePath(loader->locationFilePath());
        }
    } else {
        // Reset first: updateDeviceContentInfo takes a missing loader as the sign to empty the pie
        // and hide its legend.
        contentsLoader_.reset();
        updateDeviceContentInfo();
    }
    // For a device whose content is not in the pie yet, this draws the plain free and used pie
    // until the load has finished.
    updateStaticDeviceInfo(device);
}

void AppController::beforeLoadingTracks()
{
    // Runs on the loader thread, which may get here before the main thread has the busy window up;
    // the message below needs that window running.
    BusyWindowController::WaitForRunning();
    // The iTunes library is shared by the whole process, so a later device skips this step once it
    // is loaded.
    if (!iTunesLibrary::itLibrary().IsLoaded()) {
        BusyWindowController::setMessage("Loading iTunes tracks...");
        iTunesLibrary::itLibrary().loadTracks();
    }
}

void AppController::OnTaskMessage(const platform::Notification& n)
{
    BusyWindowController::setMessage(n.objectAs<QString>());
}

void AppController::OnFinishLoadingContents(const platform::Notification&)
{
    auto& center = platform::NotificationCenter::defaultCenter();
    center.post(AppNotifications::ProgressCanceled);
    // The summary is filled while the busy window still covers it; the window closes before the
    // tracks are published and before a failure alert opens.
    updateDeviceContentInfo();
    BusyWindowController::Close();
    center.post(AppNotifications::ReloadMediaTracks, contentsLoader_);
    // What could be read is shown; the user learns that it is not all.
    if (contentsLoader_) {
        // Empty when the load met no failure; otherwise it holds the alert's main text.
        if (const std::optional<QString> failure = contentsLoader_->loadFailure())
            platform::dialogs().runAlert({*failure, "The tracks and playlists that could be read are shown.", {"OK"}});
    }
}
