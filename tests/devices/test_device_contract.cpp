// The shared device contract, run over the disk-mode iPod on a temporary volume, over the iOS
// device on the simulated framework (the volume is its media area) and over the folder-backed
// test device.
#include "DeviceContract.h"
#include "FolderDevice.h"

#include "device_services/AMDevice.h"
#include "device_services/SimulatedFramework.h"
#include "devices/iPhoneDevice.h"
#include "devices/iPodDevice.h"

namespace {

using testsupport::DeviceContract;
using testsupport::DeviceContractTarget;

// No mount table, sysfs or preferences: the volume is a plain folder and nothing is mounted.
iPodEnvironment detachedEnvironment(const QString& folder)
{
    iPodEnvironment env;
    env.mountInfoPath = folder + "/../no-mountinfo";
    env.sysfsRoot = folder + "/../no-sys";
    env.preferencesFolder = folder + "/../no-preferences";
    return env;
}

// An iPhone bound and on its media service as the detector leaves it; the framework lives as long
// as the device holds it.
iMobileDevicePtr simulatedPhone(const QString& folder)
{
    auto sim = std::make_shared<SimulatedFramework>();
    sim->addDevice("contract", {{"DeviceName", "Contract Phone"}, {"ProductType", "iPhone10,3"}});
    sim->serveFolder("contract", "com.apple.afc", folder);
    auto device = AMDevice::deviceFrom(sim, sim->attachDevice("contract"));
    auto phone = std::make_shared<iPhoneDevice>();
    if (!device || !phone->createWithDevice(device, true) || !phone->connect(false))
        return nullptr;
    return phone;
}

INSTANTIATE_TEST_SUITE_P(
    Devices, DeviceContract,
    ::testing::Values(DeviceContractTarget{"iPodDevice",
                                           [](const QString& folder) -> iMobileDevicePtr {
                                               return std::make_shared<iPodDevice>(folder, detachedEnvironment(folder));
                                           }},
                      DeviceContractTarget{"iPhoneDevice", simulatedPhone, /*downloadMakesLocalFolders=*/true},
                      DeviceContractTarget{"FolderDevice",
                                           [](const QString& folder) -> iMobileDevicePtr {
                                               return testsupport::FolderDevice::create(folder);
                                           }}),
    testsupport::DeviceContractTargetName);

}   // namespace
