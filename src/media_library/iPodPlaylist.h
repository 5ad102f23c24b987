#pragma once

#include <QString>
#include <QVariant>
#include <QVariantList>

#include <cstdint>
#include <memory>
#include <vector>

// PlaylistType values.
enum PlaylistType : int32_t {
    PlaylistTypeNormal = 0,
    PlaylistTypeLibrary = 1,
    PlaylistTypeSmart = 2,
    PlaylistTypeMusic = 3,
    PlaylistTypeMovies = 4,
    PlaylistTypeTVShows = 5,
    PlaylistTypeRingtones = 7,
    PlaylistTypePodcasts = 8,
    PlaylistTypeGenius = 12,
};

// One device playlist. Member ids are kept as the values the reader met (64-bit integers,
// or the ringtone's pid text), in playlist order.
class iPodPlaylist {
public:
    iPodPlaylist(const QString& name, int32_t type, int32_t tag);
    iPodPlaylist(const QString& name, const QVariantList& trackIDs, int32_t type, int32_t tag);

    static std::shared_ptr<iPodPlaylist> CreateNewPlaylistWithName(const QString& name, int32_t type, int32_t tag);
    static std::shared_ptr<iPodPlaylist> CreateNewPlaylistWithName(const QString& name, int64_t pid, int32_t type,
                                                                   int32_t tag);

    const QString& name() const { return name_; }
    void setName(const QString& n) { name_ = n; }
    bool isHidden() const { return isHidden_; }
    void setIsHidden(bool v) { isHidden_ = v; }
    bool isSmart() const { return isSmart_; }
    void setIsSmart(bool v) { isSmart_ = v; }
    bool isGenius() const { return isGenius_; }
    void setIsGenius(bool v) { isGenius_ = v; }
    bool isMaster() const { return isMaster_; }
    void setIsMaster(bool v) { isMaster_ = v; }
    int64_t pid() const { return pid_; }
    void setPid(int64_t v) { pid_ = v; }
    int32_t type() const { return type_; }
    void setType(int32_t v) { type_ = v; }
    int32_t tag() const { return tag_; }
    void setTag(int32_t v) { tag_ = v; }

    QVariantList& trackIDs() { return trackIDs_; }
    const QVariantList& trackIDs() const { return trackIDs_; }

    // True when one member id equals the pid by integer value or by value equality.
    bool containsTrackID(const QVariant& pid) const;

    // The five built-in playlists in order: "Library", "Music", "Movies", "Ringtons", "Podcasts".
    static std::vector<std::shared_ptr<iPodPlaylist>> builtInPlaylists();

private:
    QString name_;
    bool isHidden_ = false;
    bool isSmart_ = false;
    bool isGenius_ = false;
    bool isMaster_ = false;
    int64_t pid_ = 0;
    int32_t type_ = 0;
    int32_t tag_ = 0;
    QVariantList trackIDs_;
};

using iPodPlaylistPtr = std::shared_ptr<iPodPlaylist>;
using PlaylistList = std::vector<iPodPlaylistPtr>;
