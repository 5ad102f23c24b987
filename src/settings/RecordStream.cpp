/*
 * Moves through a borrowed device and keeps its own count of consumed bytes, which starts at zero
 * wherever the device stands. Reads and skips compare a length with the remaining budget before
 * they touch the device, and the count grows only after the device has delivered or moved.
 */
#include "settings/RecordStream.h"

#include <algorithm>
#include <array>
#include <limits>

RecordStream::RecordStream(QIODevice& device, qint64 budget) : device_(device), limit_(std::max<qint64>(budget, 0)) {}

qint64 RecordStream::availableBytes(const QIODevice& device)
{
    if (device.isSequential())
        return std::numeric_limits<qint64>::max();
    return std::max<qint64>(device.size() - device.pos(), 0);
}

bool RecordStream::read(void* buffer, qint64 n)
{
    // Comparing with what remains, instead of adding n to the position, cannot overflow however
    // large the claimed length is.
    if (!ok_ || n < 0 || n > remaining())
        return false;
    if (n == 0)
        return true;
    if (device_.read(static_cast<char*>(buffer), n) != n) {
        ok_ = false;
        return false;
    }
    pos_ += n;
    return true;
}

bool RecordStream::skip(qint64 n)
{
    if (!ok_ || n < 0 || n > remaining())
        return false;
    if (n >= kSeekingSkip && !device_.isSequential()) {
        // Within the budget, which for a file is at most its size: the next read finds out
        // whether the bytes are still there.
        if (!device_.seek(device_.pos() + n)) {
            ok_ = false;
            return false;
        }
        pos_ += n;
        return true;
    }
    std::array<char, 4096> scratch;
    while (n > 0) {
        // A skip of 10000 bytes reads 4096, 4096 and 1808.
        const qint64 chunk = std::min<qint64>(n, static_cast<qint64>(scratch.size()));
        if (device_.read(scratch.data(), chunk) != chunk) {
            ok_ = false;
            return false;
        }
        pos_ += chunk;
        n -= chunk;
    }
    return true;
}
