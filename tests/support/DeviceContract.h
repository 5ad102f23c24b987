#pragma once

#include "devices/iMobileDevice.h"

#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

namespace testsupport {

// One implementation of iMobileDevice under the shared contract: a name for the test names and
// a maker that returns a device whose file system is the given local folder (already filled by
// the suite; see DeviceContract::prepareTree()).
struct DeviceContractTarget {
    std::string name;
    std::function<iMobileDevicePtr(const QString& folder)> make;
    // Where the kinds differ by their own rules: a download into a local folder that does not
    // exist makes the folder (iOS devices) or answers NO and makes nothing (disk-mode iPods).
    bool downloadMakesLocalFolders = false;
};

// The behaviour every iMobileDevice shares, whatever stands behind it. Instantiate it with
//   INSTANTIATE_TEST_SUITE_P(MyDevice, DeviceContract,
//                            ::testing::Values(DeviceContractTarget{"MyDevice", maker}),
//                            DeviceContractTargetName);
class DeviceContract : public ::testing::TestWithParam<DeviceContractTarget> {
protected:
    void SetUp() override;

    // The tree every test starts from, written below `folder`:
    //   Photos/100APPLE/IMG_0001.JPG, Music/F00/track.mp3 (700 KiB), Zeta/, alpha.txt,
    //   empty.txt (0 bytes), notes.txt ("hello device"), link -> notes.txt
    static void prepareTree(const QString& folder);

    QString volume() const { return temp_.path() + "/volume"; }
    // A local folder for copies, outside the volume.
    QString local() const { return temp_.path() + "/local"; }
    // A file beside the volume, outside the device's tree.
    QString outsideFile() const { return temp_.path() + "/outside-secret.txt"; }

    QTemporaryDir temp_;
    iMobileDevicePtr device_;
};

inline void PrintTo(const DeviceContractTarget& target, std::ostream* os) { *os << target.name; }

std::string DeviceContractTargetName(const ::testing::TestParamInfo<DeviceContractTarget>& info);

// The bytes of the 700 KiB track in the prepared tree.
QByteArray contractTrackBytes();

}   // namespace testsupport
