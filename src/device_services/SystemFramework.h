#pragma once

#include "device_services/MobileDeviceFramework.h"

#include <memory>

// The device framework the application talks to devices through (Kestrova::singleton() uses it).
// Tests never call it: they hand a framework of their own to the registry they make.
std::shared_ptr<MobileDeviceFramework> makeSystemFramework();
