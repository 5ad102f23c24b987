#pragma once

#include "devices/iPodDevice.h"
#include "devices/iPodEnvironment.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <vector>

namespace testsupport {

// A disk-mode iPod volume in a folder: an "iPod_Control" tree with a binary iTunesDB, the
// tracks' media files (short WAV files), and a mount table, sysfs tree and preferences folder
// that give the device its identity.
//
//     PodFixture pod(dir.path());
//     pod.addTrack({1, "Thunder", "Storm", "Weather"});
//     pod.addPlaylist("Road Trip", {1});
//     pod.write();
//     auto device = pod.device();
class PodFixture {
public:
    struct Track {
        uint32_t id = 0;
        QString title;
        QString artist;
        QString album;
        QString genre = "Rock";
        uint32_t trackNumber = 1;
        uint32_t playCount = 0;
        uint8_t rating = 0;     // 0 to 100
        bool withFile = true;   // false: the database names a file the volume does not have
        int milliseconds = 300;
    };

    explicit PodFixture(const QString& root, const QString& volumeName = "IPOD");

    // The identity the system keeps for the iPod: its USB serial (in the fake sysfs tree) and its
    // entry in the iPod preferences. Without a USB serial neither is written.
    struct Identity {
        QString usbSerial;
        QString serialNumber;
        QString firmware;
        int familyId = 0;
    };
    void setIdentity(const Identity& identity) { identity_ = identity; }

    void addTrack(const Track& t) { tracks_.push_back(t); }
    void addPlaylist(const QString& name, const std::vector<uint32_t>& members)
    {
        playlists_.push_back({name, members});
    }
    // Writes the database, the media files and the identity sources. False on any failure.
    bool write();

    QString mountPath() const { return mountPath_; }
    QString root() const { return root_; }
    iPodEnvironment environment() const;
    std::shared_ptr<iPodDevice> device() const;
    // The device path and the local file of a track's media file.
    static QString devicePathFor(uint32_t id) { return QString("/iPod_Control/Music/F00/T%1.wav").arg(id); }
    QString localFileFor(uint32_t id) const { return mountPath_ + devicePathFor(id); }

    // A mono 16-bit 8 kHz WAV of the given length (a quiet tone).
    static QByteArray wavBytes(int milliseconds);

private:
    struct PlaylistSpec {
        QString name;
        std::vector<uint32_t> members;
    };
    QString root_;
    QString mountPath_;
    std::vector<Track> tracks_;
    std::vector<PlaylistSpec> playlists_;
    Identity identity_;
};

}   // namespace testsupport
