/*
 * Keeps the list of connected devices, shows one of them, loads its contents and fills the device
 * summary. The device manager reports arrivals and removals through RegistryDelegate; they are
 * applied at once, or queued in pending_ while a modal window runs. A change of the selected index
 * leads through comboBoxSelectionDidChange to updateDevice, which creates a MediaLoader. When the
 * finish notification arrives, the capacity pie is drawn from that loader and the tracks page
 * receives it. awakeFromNib must run before start, because it empties the device list and
 * publishes the shared instance.
 */
#include "app/AppController.h"

#include "app/ActivityController.h"
#include "app/BusyWindowController.h"
#include "app/NamedImages.h"
#include "app/PieView.h"
#include "devices/iPodDevice.h"
#include "itunes/iTunesLibrary.h"
#include "platform/MainThread.h"
#include "settings/Helpers.h"
#include "settings/Settings.h"
#include "ui_MainMenu.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMainWindow>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>
#include <QToolBar>

namespace {
// Set by awakeFromNib, not by the constructor, so app() returns null until then and again after
// the controller is destroyed.
AppController* gShared = nullptr;
}

// Stands between the device manager and the controller, so the manager is never handed the
// controller itself. A report that comes when owner_ is null is dropped.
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
    QPointer<AppController> owner_;
};

AppController::AppController(QMainWindow* window, Ui::MainMenu* ui, QObject* parent)
    : QObject(parent), window_(window), ui_(ui)
{
    registryDelegate_ = std::make_shared<RegistryDelegate>(this);
    connect(ui_->cmbDevices, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &AppController::comboBoxSelectionDidChange);
}

AppController::~AppController()
{
    // The QPointer would clear itself only in the QObject destructor, after the controller's own
    // members are gone. Clearing it here cuts off reports before that.
    registryDelegate_->owner_ = nullptr;
    if (gShared == this)
        gShared = nullptr;
}

AppController* AppController::app()
{
    return gShared;
}

void AppController::awakeFromNib()
{
    // Puts the window in its state without a device: the tracks page gets a null loader and the
    // summary shows its placeholders.
    updateDevice(nullptr);
    connectedDevices_.clear();
    gShared = this;
}

void AppController::start(DeviceManager* manager)
{
    // A manager passed by the caller takes the place of the default one. Support, delegate and
    // observers are all set before start(), so that the first reports and loads find their
    // receivers.
    DeviceManager* m = manager ? manager : DeviceManager::defaultDeviceManager();
    m->setDeviceSupport(DeviceSupportPods | DeviceSupportPhones | DeviceSupportPads);
    m->setDelegate(registryDelegate_);
    auto& center = platform::NotificationCenter::defaultCenter();
    observers_.emplace_back(center, center.addObserver("msgTaskMessage", [this](const platform::Notification& n) {
        OnTaskMessage(n);
    }));
    QPointer<AppController> self(this);
    observers_.emplace_back(center,
                            center.addObserver("msgFinishLoadingContents", [self](const platform::Notification& n) {
                                if (self)
                                    self->OnFinishLoadingContents(n);
                            }));
    m->start();
    // Gives the manager one second to report devices; if the list is still empty then, the welcome
    // page is shown.
    QTimer::singleShot(1000, this, &AppController::checkForDeviceConnected);
}

QString AppController::ValidString(const std::optional<QString>& s)
{
    // A missing value and an empty one both read "n/a".
    return (!s || s->isEmpty()) ? QStringLiteral("n/a") : *s;
}

void AppController::beginActivity()
{
    // The indicator is a widget, so it is touched on the main thread only, and the caller waits
    // until that is done. Calls are not counted: one endActivity hides the indicator however many
    // beginActivity calls came before.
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

// ---- device list ---------------------------------------------------------------------------

QString AppController::comboBoxObjectValueForItemAtIndex(int index) const
{
    // Any index outside the list, including the -1 of an empty selection, gives a null string.
    if (index < 0 || index >= static_cast<int>(connectedDevices_.size()))
        return {};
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
    std::vector<iMobileDevicePtr> out;
    for (const auto& entry : connectedDevices_)
        out.push_back(entry.first);
    return out;
}

void AppController::reloadComboBox()
{
    // Clearing and refilling the box moves its current index. Without the blocker each move would
    // reach comboBoxSelectionDidChange and could start a load.
    QSignalBlocker block(ui_->cmbDevices);
    const int current = ui_->cmbDevices->currentIndex();
    ui_->cmbDevices->clear();
    for (const auto& entry : connectedDevices_)
        ui_->cmbDevices->addItem(entry.second);
    // The position is kept by number, not by device. For the first device the empty box was at -1
    // and stays there, so the later selectComboIndex(0) is a real change and starts the load.
    ui_->cmbDevices->setCurrentIndex(current < static_cast<int>(connectedDevices_.size()) ? current : -1);
}

void AppController::selectComboIndex(int index)
{
    // A selection made here counts as a change only when the selected index changes.
    ui_->cmbDevices->setCurrentIndex(index);
}

bool AppController::modalWindowRunning() const
{
    // Any open modal widget, the busy window or the activity window counts. While this is true,
    // the device list must not change under the running operation.
    return QApplication::activeModalWidget() != nullptr || !BusyWindowController::closed() ||
           !ActivityController::closed();
}

void AppController::applyPendingChanges()
{
    // pendingScheduled_ is true while a timer is on its way, which keeps at most one timer
    // running. It is cleared here because that timer has just fired.
    pendingScheduled_ = false;
    if (modalWindowRunning()) {
        pendingScheduled_ = true;
        QTimer::singleShot(100, this, &AppController::applyPendingChanges);
        return;
    }
    while (!pending_.empty()) {
        // The entry is copied and removed before it is applied, so the call works on its own copy
        // even if new reports alter the queue meanwhile.
        PendingChange c = pending_.front();
        pending_.pop_front();
        if (c.added)
            addDevice(c.device);
        else
            removeDevice(c.device);
        if (modalWindowRunning())
            break;   // the change started a load; the rest waits for its end
    }
    // Applying a change may already have let another report set the timer, hence the second look
    // at the flag. With two arrivals queued on an empty list, the first starts a load and the
    // second waits, tried again every 100 ms.
    if (!pending_.empty() && !pendingScheduled_) {
        pendingScheduled_ = true;
        QTimer::singleShot(100, this, &AppController::applyPendingChanges);
    }
}

void AppController::DeviceAdded(const iMobileDevicePtr& device)
{
    if (!device)
        return;
    // A waiting queue also holds back new reports, to keep them in order. Otherwise a removal
    // could overtake the queued arrival of the same device, find nothing to remove, and leave the
    // device listed once the arrival was applied.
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
    // Posted at once, whichever device went, even when the change of the list itself has to wait.
    platform::NotificationCenter::defaultCenter().post("msgStopPlaying");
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
    connectedDevices_.emplace_back(device, ValidString(device->name()));
    reloadComboBox();
    // Only the first device is selected by itself; later ones just extend the list and leave the
    // shown device alone.
    if (connectedDevices_.size() == 1)
        selectComboIndex(0);
    closeAlertForDevice();
    // Refreshes the count of connected devices; the details stay those of the shown device, not of
    // the new one.
    updateStaticDeviceInfo(shownDevice_);
}

void AppController::removeDevice(const iMobileDevicePtr& device)
{
    // The player was stopped when the removal arrived (DeviceRemoved).
    auto it = std::find_if(connectedDevices_.begin(), connectedDevices_.end(),
                           [&](const auto& e) { return e.first.get() == device.get(); });
    // Devices are matched by object identity, so a removal must carry the same object as the
    // arrival. An unknown device leaves the list as it was.
    if (it != connectedDevices_.end()) {
        // Must be taken before the steps below, since updateDevice replaces shownDevice_.
        const bool wasShown = shownDevice_ && shownDevice_.get() == device.get();
        connectedDevices_.erase(it);
        reloadComboBox();
        if (connectedDevices_.empty()) {
            {
                QSignalBlocker block(ui_->cmbDevices);
                ui_->cmbDevices->setCurrentIndex(-1);
            }
            // With no device left, this drops the controller's hold on the loader and returns the
            // summary to its placeholders.
            updateDevice(nullptr);
            platform::NotificationCenter::defaultCenter().post("msgReloadMediaTracks", MediaLoaderPtr());
        } else if (wasShown || ui_->cmbDevices->currentIndex() != 0) {
            // The shown device is gone: show the first remaining one, also when it now has the
            // index the removed one had (the list control would not report that as a change).
            QSignalBlocker block(ui_->cmbDevices);
            // Example: A, B and C are listed, B is shown at index 1 and goes away. The refilled
            // box still stands at 1, which is now C; it is moved to 0 silently and the handler is
            // called by hand, so A is loaded exactly once.
            ui_->cmbDevices->setCurrentIndex(0);
            block.unblock();
            if (wasShown)
                comboBoxSelectionDidChange(0);
            else
                updateStaticDeviceInfo(shownDevice_);
        } else {
            updateStaticDeviceInfo(shownDevice_);
        }
    }
    // Has an effect only when the list has become empty.
    showAlertForDevice();
}

void AppController::comboBoxSelectionDidChange(int index)
{
    platform::NotificationCenter::defaultCenter().post("msgStopPlaying");
    // A cleared selection still asks the player to stop, but the shown device and its loader
    // remain.
    if (index < 0 || index >= static_cast<int>(connectedDevices_.size()))
        return;
    updateDevice(connectedDevices_[static_cast<size_t>(index)].first);
}

void AppController::checkForDeviceConnected()
{
    showAlertForDevice();
}

void AppController::showAlertForDevice()
{
    if (!connectedDevices_.empty())
        return;
    ui_->tabTop->setCurrentWidget(ui_->welcome);
    ui_->toolbar->setVisible(false);
}

void AppController::closeAlertForDevice()
{
    ui_->tabTop->setCurrentWidget(ui_->contents);
    ui_->toolbar->setVisible(true);
}

void AppController::OnAutoSync()
{
    platform::NotificationCenter::defaultCenter().post("msgTransferAllTracks");
}

// ---- loading -------------------------------------------------------------------------------

void AppController::updateDevice(const iMobileDevicePtr& device)
{
    // Empties the tracks page first, so that it does not go on listing the previous device's
    // tracks during the new load.
    platform::NotificationCenter::defaultCenter().post("msgReloadMediaTracks", MediaLoaderPtr());
    shownDevice_ = device;
    emit deviceShown(device);
    if (device) {
        contentsLoader_ = std::make_shared<MediaLoader>(device, loaderServices_);
        contentsLoader_->setDelegate(this);
        // Without a provider, diagnose mode counts as off.
        const bool diagnose = isDiagnose_ ? isDiagnose_() : false;
        // The local pointer keeps this loader alive through the calls below, even if a handler
        // replaces contentsLoader_.
        MediaLoaderPtr loader = contentsLoader_;
        loader->load(diagnose);
        if (!diagnose) {
            BusyWindowController::Show();
        } else {
            // Diagnose mode shows no busy window. It records the paths of the loader's files in
            // the settings, where TavrelAppDelegate::OnDiagnose picks them up for the archive.
            Settings& s = Settings::settings();
            s.setDevLibraryFilePath(loader->libraryFilePath());
            s.setDevDynamicFilePath(loader->dynamicFilePath());
            s.setDevLocationFilePath(loader->locationFilePath());
        }
    } else {
        // Must come before the next call, which only clears the pie when there is no loader.
        contentsLoader_.reset();
        updateDeviceContentInfo();
    }
    updateStaticDeviceInfo(device);
}

void AppController::beforeLoadingTracks()
{
    // load() is called before the busy window is shown, so the work waits here for the window
    // before sending it a message.
    BusyWindowController::WaitForRunning();
    // The music library is read on the first load only; later devices use what is already in
    // memory.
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
    // Ends the run of the status window if one is open. The busy window is closed before the
    // tracks page is given the loader.
    center.post("msgProgressCanceled");
    updateDeviceContentInfo();
    BusyWindowController::Close();
    center.post("msgReloadMediaTracks", contentsLoader_);
}

// ---- device summary ------------------------------------------------------------------------

QString AppController::DeviceImageName(const iMobileDevicePtr& device, bool forProperty)
{
    // forProperty picks the picture set: true is what DeviceImage passes, false the summary's
    // 128-point image.
    if (!device)
        return forProperty ? "iphone" : "icon";
    switch (device->deviceType()) {
    case iMobileDeviceTypeDiskPod: {
        auto* pod = dynamic_cast<iPodDevice*>(device.get());
        // A disk pod that is not an iPodDevice gets type 0 and so falls through to the general
        // iPod picture.
        const int type = pod ? pod->PodType() : 0;
        if (type == 4)
            return "shuffle";
        if (type == 3)
            return "nano";
        return "iPod";
    }
    case iMobileDeviceTypeiPodTouch:
        return forProperty ? "itouch" : "iPhone";
    case iMobileDeviceTypeiPhone:
        return "iPhone";
    case iMobileDeviceTypeiPad:
        return "iPad";
    default:
        return forProperty ? "iphone" : "icon";
    }
}

void AppController::updateStaticDeviceInfo(const iMobileDevicePtr& device)
{
    // A null device is valid here: each text becomes "n/a", the capacity counts as 0 and the pie
    // stays empty.
    ui_->txtDevName->setText(ValidString(device ? std::optional<QString>(device->name()) : std::nullopt));
    ui_->txtDevCapacity->setText(Helpers::CapacityString(device ? device->capacity() : 0));
    ui_->txtDevSerialNumber->setText(ValidString(device ? device->serialNumber() : std::nullopt));
    ui_->txtDevPhoneNumber->setText(ValidString(device ? device->phoneNumber() : std::nullopt));
    ui_->txtDevModelNumber->setText(ValidString(device ? device->modelNumber() : std::nullopt));
    ui_->txtDevFirmwareVersion->setText(ValidString(device ? device->firmwareVersion() : std::nullopt));

    PieView* pie = ui_->pieCapacity;
    pie->reset();
    const uint64_t capacity = device ? device->capacity() : 0;
    // Zero capacity would divide by zero, so no slices are added. With 16 GB free of 64 GB, f is
    // 0.25: a green quarter for free space and a red 0.75 for the rest.
    if (capacity != 0) {
        const double f = static_cast<double>(device->freeCapacity()) / static_cast<double>(capacity);
        pie->addSection(PieSection::CreateByPercent(f, 1.0, QColor(Qt::green), QColor(Qt::lightGray)));
        pie->addSection(PieSection::CreateByPercent(1 - f, 1.0, QColor(Qt::red), QColor(Qt::lightGray)));
        pie->update();
    }
    ui_->ivDevice->setPixmap(NamedImages::pixmap(DeviceImageName(device, false), QSize(128, 128)));
    // The count comes from the list, not from the device argument, so callers change
    // connectedDevices_ first.
    const int n = static_cast<int>(connectedDevices_.size());
    ui_->txtConnectedDevices->setText(QString("%1 Device%2 Connected").arg(n).arg(n > 1 ? "s" : ""));
}

void AppController::updateDeviceContentInfo()
{
    PieView* pie = ui_->pieCapacity;
    if (!contentsLoader_) {
        pie->reset();
        return;
    }
    uint64_t songs = 0, videos = 0;
    contentsLoader_->sizeOfSongs(&songs, &videos);
    const iMobileDevicePtr& device = contentsLoader_->myDevice();
    const uint64_t capacity = device ? device->capacity() : 0;
    const uint64_t freeBytes = device ? device->freeCapacity() : 0;
    // Unsigned sizes throughout; more content than capacity leaves nothing for the others.
    const uint64_t used = freeBytes + songs + videos;
    // Example: capacity 64, free 10, songs 30 and videos 8 give used = 48 and others = 16. With
    // used = 70 the plain subtraction would wrap to a huge number.
    const uint64_t others = used < capacity ? capacity - used : 0;
    pie->reset();
    if (capacity != 0) {
        const double C = static_cast<double>(capacity);
        const double ff = freeBytes / C, fs = songs / C, fv = videos / C;
        // The same remainder as a fraction: in that example 16 / 64 = 0.25. The lower limit of 0
        // also absorbs small rounding errors.
        const double fo = std::max(0.0, 1 - ff - fs - fv);
        const QColor cf = Helpers::colorWithRedGreenBlueAlpha(174, 223, 80, 255);
        const QColor cs = Helpers::colorWithRedGreenBlueAlpha(103, 179, 223, 255);
        const QColor cv = Helpers::colorWithRedGreenBlueAlpha(236, 94, 244, 255);
        const QColor co = Helpers::colorWithRedGreenBlueAlpha(255, 240, 169, 255);
        pie->addSection(PieSection::CreateByPercent(ff, 1.0, cf, cf));
        pie->addSection(PieSection::CreateByPercent(fs, 1.0, cs, cs));
        pie->addSection(PieSection::CreateByPercent(fv, 1.0, cv, cv));
        pie->addSection(PieSection::CreateByPercent(fo, 1.0, co, co));
    }
    pie->update();
    ui_->txTotal->setText(QString("Uses of Total %1").arg(Helpers::CapacityString(capacity)));
    ui_->txFree->setText(QString("Free (%1)").arg(Helpers::CapacityString(freeBytes)));
    ui_->txSong->setText(QString("Song (%1)").arg(Helpers::CapacityString(songs)));
    ui_->txVideo->setText(QString("Video (%1)").arg(Helpers::CapacityString(videos)));
    ui_->txOthers->setText(QString("Others (%1)").arg(Helpers::CapacityString(others)));
}

QPixmap AppController::DeviceImage() const
{
    return NamedImages::pixmap(DeviceImageName(contentsLoader_ ? contentsLoader_->myDevice() : nullptr, true));
}

namespace {
// Takes the getter as a member pointer, so the optional values share one set of null checks. It
// asks the loader's device, not shownDevice_. Unlike ValidString, it passes an empty value on
// unchanged.
QString deviceValue(const MediaLoaderPtr& loader, std::optional<QString> (iMobileDevice::*get)())
{
    if (!loader || !loader->myDevice())
        return "n/a";
    const std::optional<QString> v = (loader->myDevice().get()->*get)();
    return v ? *v : QString("n/a");
}
} // namespace

QString AppController::DeviceName() const
{
    // The name is a plain string, not an optional, so it cannot go through deviceValue.
    if (!contentsLoader_ || !contentsLoader_->myDevice())
        return "n/a";
    return contentsLoader_->myDevice()->name();
}

QString AppController::DeviceSerialNumber() const { return deviceValue(contentsLoader_, &iMobileDevice::serialNumber); }
QString AppController::DeviceFirmwareVersion() const
{
    return deviceValue(contentsLoader_, &iMobileDevice::firmwareVersion);
}
QString AppController::DeviceUUID() const { return deviceValue(contentsLoader_, &iMobileDevice::uuid); }

QString AppController::DeviceOSVersion() const
{
    if (!contentsLoader_ || !contentsLoader_->myDevice())
        return "n/a";
    const auto os = contentsLoader_->myDevice()->osVersion();
    if (!os)
        return "n/a";
    // Both values are filled in by one call, so a "%1" inside the version would not be replaced
    // again. Version "7.1" with build "11D167" reads "7.1 (11D167)".
    return QString("%1 (%2)").arg(*os, contentsLoader_->myDevice()->buildVersion().value_or(""));
}

QString AppController::DeviceCapacity() const
{
    if (!contentsLoader_ || !contentsLoader_->myDevice())
        return "n/a";
    return Helpers::CapacityString(contentsLoader_->myDevice()->capacity());
}

float AppController::DeviceCapacityUsed() const
{
    if (!contentsLoader_ || !contentsLoader_->myDevice())
        return 0;
    const uint64_t capacity = contentsLoader_->myDevice()->capacity();
    if (capacity == 0)
        return 0;
    // Gives a percentage, not a fraction: 16 GB free of 64 GB makes f 0.25 and the result 75.
    const float f = static_cast<float>(contentsLoader_->myDevice()->freeCapacity()) / static_cast<float>(capacity);
    return static_cast<float>((1.0 - f) * 100.0);
}
