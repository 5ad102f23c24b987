#pragma once

#include "devices/iMobileDevice.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>

#include <sys/stat.h>

// The progress of one running copy, told to a device's copy delegate on the copying thread.
class CopyProgress {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Paced reports reach the delegate at most this often.
    static constexpr std::chrono::milliseconds kInterval{100};

    // No delegate: nothing is told. No clock: the steady clock.
    explicit CopyProgress(iMobileDeviceCopyDelegate* delegate, Clock clock = {});

    // The copy starts now: the first paced report comes an interval later.
    void start();
    // Tells the delegate, when it takes progress reports.
    void report(int64_t done, int64_t total) const;
    // report() when an interval has passed since the last paced report or the start.
    void reportPaced(int64_t done, int64_t total);
    // The delegate's wish to go on; a delegate that does not say counts as yes.
    bool shouldContinue() const;

private:
    std::chrono::steady_clock::time_point now() const;

    iMobileDeviceCopyDelegate* delegate_;
    Clock clock_;
    std::chrono::steady_clock::time_point lastReport_;
};

// Opens the local destination of a copy for writing, empty: a missing file is made, a file
// there is truncated, a symbolic link there is replaced (never written through). -1 when the
// destination's folder is missing, or the destination is a folder, a special file or the source
// itself (by device and inode). Never blocks on a FIFO.
int openCopyDestination(const QString& destination, const struct stat& source);

// Copies an open regular file onto the destination (openCopyDestination), replacing what stands
// there. Fails before it starts, without progress, when the destination cannot be opened. Once
// started it reports paced progress and once with total of total at its end, keeps the source's
// modification date, and answers whether every byte arrived; what was written stays.
bool copyFileTo(int sourceFd, const QString& destination, CopyProgress& progress);
