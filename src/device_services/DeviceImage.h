#pragma once

#include <QByteArray>
#include <QImage>

#include <optional>

// Images a device sends (icons, screenshots) decoded with a bound on the memory their pixels
// may take, so a picture that claims huge dimensions is refused instead of allocated.
namespace deviceimage {

// The most the decoded pixels of one image may take, in MiB.
constexpr int kAllocationLimitMiB = 256;

// The decoded image, or nullopt when the data is no image of a known format or is too large.
std::optional<QImage> decode(const QByteArray& data);

}   // namespace deviceimage
