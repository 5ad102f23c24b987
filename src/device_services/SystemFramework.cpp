#include "device_services/SystemFramework.h"

#include "device_services/SimulatedFramework.h"

// The USB implementation takes this place when it is built; until then the application's
// registry runs over a framework without devices, so no iOS device is ever announced.
std::shared_ptr<MobileDeviceFramework> makeSystemFramework()
{
    return std::make_shared<SimulatedFramework>();
}
