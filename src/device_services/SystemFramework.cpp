/*
 * Chooses LibimobiledeviceFramework as the implementation; each call makes a separate instance.
 */
#include "device_services/SystemFramework.h"

#include "device_services/LibimobiledeviceFramework.h"

std::shared_ptr<MobileDeviceFramework> makeSystemFramework() { return std::make_shared<LibimobiledeviceFramework>(); }
