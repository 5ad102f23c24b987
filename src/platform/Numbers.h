#pragma once

#include <QtGlobal>

#include <cmath>
#include <limits>

namespace platform {

// The integer a double stands for, truncated toward zero. One beyond the 64-bit range reads as
// that end of it and NaN as 0: the plain conversion is undefined for both.
inline qint64 saturatedInt64(double d)
{
    if (std::isnan(d))
        return 0;
    if (d >= 0x1p63)
        return std::numeric_limits<qint64>::max();
    if (d < -0x1p63)
        return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(d);
}

}   // namespace platform
