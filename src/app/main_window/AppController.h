#pragma once

#include "devices/DeviceManager.h"
#include "devices/iMobileDevice.h"
#include "media_library/MediaLoader.h"
#include "platform/NotificationCenter.h"

#include <QColor>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class PieLegendSwatch;
class PieView;
class QComboBox;
class QLabel;
class QMainWindow;
class QStackedWidget;
class QToolBar;
class QWidget;
namespace Ui {
class MainMenu;
}

// The controller of the main window: starts device detection, lists the connected devices,
// decides which device is shown, loads it behind the busy window and fills the device summary.
class AppController : public QObject, public MediaLoaderDelegate {
    Q_OBJECT
public:
    AppController(QMainWindow* window, Ui::MainMenu* ui, QObject* parent = nullptr);
    ~AppController() override;

    // The shared instance: the controller of the main window once it has woken.
    static AppController* app();

    void awakeFromNib();
    // Starts detection on the given registry (the process's one when null). Main thread, once.
    void start(DeviceManager* manager = nullptr);
    void stop() {}

    MediaLoaderPtr mediaLoader() const { return contentsLoader_; }
    void updateDevice(const iMobileDevicePtr& device);

    // Device registry callbacks (main thread). Arrivals and removals that come while a modal
    // window runs are applied when it has closed.
    void DeviceAdded(const iMobileDevicePtr& device);
    void DeviceRemoved(const iMobileDevicePtr& device);

    // Loader callback, on the loader thread.
    void beforeLoadingTracks() override;

    void OnTaskMessage(const platform::Notification& n);
    // How many attached iOS devices refused a session: the status line and the welcome page
    // tell the user to pair them.
    void OnUnpairedPhonesChanged(int count);
    void OnFinishLoadingContents(const platform::Notification& n);
    void checkForDeviceConnected();
    void showAlertForDevice();
    void closeAlertForDevice();
    void OnAutoSync();

    int numberOfItemsInComboBox() const { return static_cast<int>(connectedDevices_.size()); }
    QString comboBoxObjectValueForItemAtIndex(int index) const;
    void comboBoxSelectionDidChange(int index);

    // Split view: each pane keeps at least 180 points; a resize changes only the right pane.
    static int constrainMinCoordinate(int proposedMin) { return proposedMin + 180; }
    static int constrainMaxCoordinate(int proposedMax) { return proposedMax - 180; }

    static QString ValidString(const std::optional<QString>& s);

    // Shows and animates, or stops and hides, the window's activity spinner; from any thread.
    static void beginActivity();
    static void endActivity();

    // Device summary.
    void updateStaticDeviceInfo(const iMobileDevicePtr& device);
    void updateDeviceContentInfo();
    QPixmap DeviceImage() const;
    QString DeviceName() const;
    QString DeviceSerialNumber() const;
    QString DeviceFirmwareVersion() const;
    QString DeviceOSVersion() const;
    QString DeviceUUID() const;
    QString DeviceCapacity() const;
    float DeviceCapacityUsed() const;
    // The picture name for a device: for the image view, or for the bound DeviceImage property.
    static QString DeviceImageName(const iMobileDevicePtr& device, bool forProperty);

    // What decides diagnose mode (the application delegate's flag).
    void setDiagnoseProvider(std::function<bool()> provider) { isDiagnose_ = std::move(provider); }
    // What each device's loader is made with (the application delegate's track matcher).
    void setLoaderServices(MediaLoaderServices services) { loaderServices_ = std::move(services); }
    QStringList listedDeviceNames() const;
    std::vector<iMobileDevicePtr> listedDevices() const;
    Ui::MainMenu* ui() const { return ui_; }
    QMainWindow* window() const { return window_; }

    // The outlets: the device list, the pages, the toolbar and the device summary.
    QComboBox* cmbDevices() const;
    QStackedWidget* tabTop() const;
    QWidget* welcome() const;    // the page of tabTop shown without a device
    QWidget* contents() const;   // the page of tabTop with the outline and the content pages
    QWidget* summaryPage() const;
    QToolBar* toolbar() const;
    QLabel* txtDevName() const;
    QLabel* txtDevCapacity() const;
    QLabel* txtDevSerialNumber() const;
    QLabel* txtDevPhoneNumber() const;
    QLabel* txtDevModelNumber() const;
    QLabel* txtDevFirmwareVersion() const;
    QLabel* txtConnectedDevices() const;
    // The status line about attached devices that are not paired; hidden while there is none.
    QLabel* txtPairingStatus() const { return txtPairingStatus_; }
    QLabel* welcomeText() const;
    PieView* pieCapacity() const;
    QLabel* ivDevice() const;
    QLabel* txTotal() const;
    QLabel* txFree() const;
    QLabel* txSong() const;
    QLabel* txVideo() const;
    QLabel* txOthers() const;
    QLabel* txUsed() const;
    // The legend's swatches, one beside each line of a slice.
    PieLegendSwatch* swFree() const;
    PieLegendSwatch* swSong() const;
    PieLegendSwatch* swVideo() const;
    PieLegendSwatch* swOthers() const;
    PieLegendSwatch* swUsed() const;

signals:
    // The shown device changed (null: none).
    void deviceShown(const iMobileDevicePtr& device);

private:
    class RegistryDelegate;
    struct PendingChange {
        bool added;
        iMobileDevicePtr device;
    };

    // The legend beside the pie: the lines of the given slices, each with its slice's colour
    // (the others hidden); none without slices.
    struct LegendLine {
        QLabel* text;
        PieLegendSwatch* swatch;
        QColor colour;
    };
    void showLegend(const std::vector<LegendLine>& lines);
    void reloadComboBox();
    void selectComboIndex(int index);
    bool modalWindowRunning() const;
    void applyPendingChanges();
    void addDevice(const iMobileDevicePtr& device);
    void removeDevice(const iMobileDevicePtr& device);

    QPointer<QMainWindow> window_;
    Ui::MainMenu* ui_;
    std::vector<std::pair<iMobileDevicePtr, QString>> connectedDevices_;
    MediaLoaderPtr contentsLoader_;
    iMobileDevicePtr shownDevice_;
    // The device whose content the pie shows (after its load); the static summary leaves
    // that pie alone.
    const iMobileDevice* contentPieOf_ = nullptr;
    std::shared_ptr<RegistryDelegate> registryDelegate_;
    std::vector<platform::ObserverGuard> observers_;
    std::deque<PendingChange> pending_;
    bool pendingScheduled_ = false;
    std::function<bool()> isDiagnose_;
    MediaLoaderServices loaderServices_;
    std::atomic<bool> iTunesIndexAnnounced_{false};
    QLabel* txtPairingStatus_ = nullptr;   // in the status strip
    QString welcomeText_;                  // the welcome page's own text
    int unpairedPhones_ = 0;
};
