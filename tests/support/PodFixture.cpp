/*
 * Lays out a fake mounted iPod below a root folder. The add methods only collect tracks, playlists
 * and an identity in memory; write() then turns them into the media files, the iTunesDB, a mount
 * table, a sysfs tree and a preferences plist. environment() names the last three sources and
 * device() opens the volume through them, so write() has to run before a device can find its data.
 * Paths are derived from the root, so fixtures with separate roots do not touch each other.
 */
#include "PodFixture.h"

#include "ITunesDBWriter.h"
#include "TestEnvironment.h"

#include "platform/Plist.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <cmath>

namespace testsupport {

PodFixture::PodFixture(const QString& root, const QString& volumeName)
    : root_(root), mountPath_(root + "/media/" + volumeName)
{
}

// At 8000 samples per second and two bytes per sample, 300 ms gives 2400 samples and 4800 data
// bytes, which with the 44-byte header makes a 4844-byte file. The same length yields the same
// bytes.
QByteArray PodFixture::wavBytes(int milliseconds)
{
    const int rate = 8000;
    const int samples = rate * milliseconds / 1000;
    QByteArray data(samples * 2, '\0');
    for (int i = 0; i < samples; ++i) {
        const auto v = static_cast<qint16>(2000 * std::sin(2 * M_PI * 440 * i / rate));
        qToLittleEndian<qint16>(v, data.data() + 2 * i);
    }
    QByteArray h;
    auto u32 = [&](quint32 v) {
        char b[4];
        qToLittleEndian(v, b);
        h.append(b, 4);
    };
    auto u16 = [&](quint16 v) {
        char b[2];
        qToLittleEndian(v, b);
        h.append(b, 2);
    };
    h.append("RIFF");
    // The RIFF size leaves out its own eight-byte start, so it is the other 36 header bytes plus
    // the data.
    u32(static_cast<quint32>(36 + data.size()));
    h.append("WAVEfmt ");
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    h.append("data");
    u32(static_cast<quint32>(data.size()));
    return h + data;
}

bool PodFixture::write()
{
    ITunesDBWriter db;
    for (const Track& t : tracks_) {
        auto& w = db.addTrack(t.id);
        w.title(t.title).artist(t.artist).album(t.album).genre(t.genre).fileType("WAV audio file");
        // Colons replace the slashes: track 1 is stored as ":iPod_Control:Music:F00:T1.wav".
        w.location(QString(devicePathFor(t.id)).replace('/', ':'));
        w.trackNumber = t.trackNumber;
        w.playCount = t.playCount;
        w.rating = t.rating;
        w.length = t.milliseconds;
        if (t.withFile) {
            const QByteArray wav = wavBytes(t.milliseconds);
            // The size comes from the real bytes, so a track without a file keeps the writer's
            // default size.
            w.size = static_cast<uint32_t>(wav.size());
            if (!writeFile(localFileFor(t.id), wav))
                return false;
        }
    }
    // The master playlist holds every track and carries the iPod's name.
    std::vector<uint32_t> all;
    for (const Track& t : tracks_)
        all.push_back(t.id);
    db.addPlaylist(QFileInfo(mountPath_).fileName(), all).master = true;
    for (const PlaylistSpec& p : playlists_)
        db.addPlaylist(p.name, p.members);
    QDir().mkpath(mountPath_ + "/iPod_Control/iTunes");
    if (!db.write(mountPath_ + "/iPod_Control/iTunes/iTunesDB"))
        return false;
    QDir().mkpath(root_ + "/prefs");
    QDir().mkpath(root_ + "/sys");
    // One block-device mount entry for the volume (blanks escaped as the kernel does).
    const QString escaped = QString(mountPath_).replace(" ", "\\040");
    // The device number 8:17 must agree with the link name under sys/dev/block and with MAJOR and
    // MINOR in the partition's uevent, since it ties the mount to the USB device.
    const QByteArray table =
        QString("36 29 8:17 / %1 rw,relatime shared:1 - vfat /dev/sdb1 rw\n").arg(escaped).toUtf8();
    if (!writeFile(root_ + "/mountinfo", table))
        return false;
    if (identity_.usbSerial.isEmpty())
        return true;
    // sysfs: the block device 8:17 lies below a USB device that carries the serial.
    const QString usb = root_ + "/sys/devices/pci0000:00/usb1/1-1";
    const QString partition = usb + "/1-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb/sdb1";
    QDir().mkpath(partition);
    QDir().mkpath(root_ + "/sys/dev/block");
    if (!writeFile(usb + "/uevent", "MAJOR=189\nDEVTYPE=usb_device\n") ||
        !writeFile(usb + "/serial", identity_.usbSerial.toUtf8() + "\n") ||
        !writeFile(partition + "/uevent", "MAJOR=8\nMINOR=17\nDEVTYPE=partition\n"))
        return false;
    // QFile::link does not replace an existing name, so a second write() with a USB serial into
    // the same root returns false here.
    if (!QFile::link(partition, root_ + "/sys/dev/block/8:17"))
        return false;
    const QVariantMap entry{{"Serial Number", identity_.serialNumber},
                            {"Firmware Version String", identity_.firmware},
                            {"Family ID", qlonglong(identity_.familyId)}};
    return platform::plist::writeFile(root_ + "/prefs/com.apple.iPod.plist",
                                      QVariantMap{{"Devices", QVariantMap{{identity_.usbSerial, entry}}}});
}

iPodEnvironment PodFixture::environment() const
{
    iPodEnvironment env;
    env.mountInfoPath = root_ + "/mountinfo";
    env.sysfsRoot = root_ + "/sys";
    env.preferencesFolder = root_ + "/prefs";
    return env;
}

std::shared_ptr<iPodDevice> PodFixture::device() const
{
    return std::make_shared<iPodDevice>(mountPath_, environment());
}

}   // namespace testsupport
