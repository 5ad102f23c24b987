#include "devices/MountMonitor.h"

#include "devices/Log.h"

#include <QFile>
#include <QPointer>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include <unordered_map>

MountMonitor::MountMonitor(const QString& tablePath, QObject* parent) : QObject(parent), tablePath_(tablePath)
{
    // Open the watched file before the first reading, so that no change can fall between the
    // two. The descriptor is kept only for the change notice; every reading opens the file anew.
    const QByteArray native = QFile::encodeName(tablePath_);
    fd_ = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0) {
        notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Exception, this);
        connect(notifier_, &QSocketNotifier::activated, this, &MountMonitor::rescan);
    } else {
        const int error = errno;
        qCDebug(lcDevices).noquote() << "cannot watch the mount table" << tablePath_ << ":"
                                     << platform::systemErrorText(error);
    }
    current_ = readBlockMounts();
}

MountMonitor::~MountMonitor()
{
    delete notifier_;
    notifier_ = nullptr;
    if (fd_ >= 0)
        ::close(fd_);
}

std::vector<MountEntry> MountMonitor::mounts() const { return current_; }

bool MountMonitor::isBlockDeviceMount(const MountEntry& entry)
{
    return entry.major != 0 || entry.source.startsWith(QLatin1String("/dev/"));
}

std::vector<MountEntry> MountMonitor::readBlockMounts() const
{
    std::vector<MountEntry> all = readMountInfo(tablePath_);
    std::vector<MountEntry> block;
    block.reserve(all.size());
    for (MountEntry& e : all)
        if (isBlockDeviceMount(e))
            block.push_back(std::move(e));
    return block;
}

namespace {

// The same mount: kernels recycle mount ids, so an id alone does not prove it.
bool sameMount(const MountEntry& a, const MountEntry& b)
{
    return a.mountId == b.mountId && a.mountPoint == b.mountPoint && a.major == b.major && a.minor == b.minor &&
           a.root == b.root;
}

}   // namespace

void MountMonitor::rescan()
{
    std::vector<MountEntry> fresh = readBlockMounts();

    std::unordered_map<int, const MountEntry*> freshById;
    for (const MountEntry& e : fresh)
        freshById.emplace(e.mountId, &e);
    std::unordered_map<int, const MountEntry*> oldById;
    for (const MountEntry& e : current_)
        oldById.emplace(e.mountId, &e);

    std::vector<MountEntry> gone;
    for (const MountEntry& e : current_) {
        auto it = freshById.find(e.mountId);
        if (it == freshById.end() || !sameMount(e, *it->second))
            gone.push_back(e);
    }
    std::vector<MountEntry> arrived;
    for (const MountEntry& e : fresh) {
        auto it = oldById.find(e.mountId);
        if (it == oldById.end() || !sameMount(e, *it->second))
            arrived.push_back(e);
    }

    // current_ follows what has been told, each change from just before its signal on, so a
    // receiver that asks for mounts() sees the state the signal describes. A receiver may run an
    // event loop in which the table is read again: that reading is compared with what has been
    // told so far and tells the rest itself, so this one stops. A receiver may also delete the
    // monitor; reporting stops then too.
    const uint64_t reading = ++readings_;
    QPointer<MountMonitor> self(this);
    auto superseded = [&] { return !self || readings_ != reading; };
    for (const MountEntry& e : gone) {
        auto told =
            std::find_if(current_.begin(), current_.end(), [&](const MountEntry& c) { return sameMount(c, e); });
        if (told != current_.end())
            current_.erase(told);
        emit unmounted(e);
        if (superseded())
            return;
    }
    for (const MountEntry& e : arrived) {
        current_.push_back(e);
        emit mounted(e);
        if (superseded())
            return;
    }
    current_ = std::move(fresh);   // the same mounts, in table order
}
