// The shared device contract, run over the disk-mode iPod on a temporary volume and over the
// folder-backed test device.
#include "DeviceContract.h"
#include "FolderDevice.h"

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

INSTANTIATE_TEST_SUITE_P(
    Devices, DeviceContract,
    ::testing::Values(
        DeviceContractTarget{"iPodDevice",
                             [](const QString& folder) -> iMobileDevicePtr {
                                 return std::make_shared<iPodDevice>(folder, detachedEnvironment(folder));
                             }},
        DeviceContractTarget{"FolderDevice",
                             [](const QString& folder) -> iMobileDevicePtr {
                                 return testsupport::FolderDevice::create(folder);
                             }}),
    testsupport::DeviceContractTargetName);

} // namespace
