#include "itunes/iTunesLibrary.h"

#include "itunes/LibraryPlist.h"
#include "itunes/MprisPause.h"
#include "itunes/MusicLibrary.h"
#include "itunes/iTunesWrapper.h"
#include "media_library/TrackKeys.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QSet>
#include <QVariantList>

namespace {

const QString kTrackType = QStringLiteral("Track Type");
const QString kLocation = QStringLiteral("Location");
const QString kPersistentID = QStringLiteral("Persistent ID");
const QString kName = QStringLiteral("Name");
const QString kArtist = QStringLiteral("Artist");
const QString kAlbum = QStringLiteral("Album");
const QString kUnknownArtist = QStringLiteral("unknown artist");
const QString kUnknownAlbum = QStringLiteral("unknown album");
const QString kUnknownTitle = QStringLiteral("unknown title");

}   // namespace

iTunesLibrary& iTunesLibrary::itLibrary()
{
    static iTunesLibrary library;
    return library;
}

bool iTunesLibrary::IsLoaded() const
{
    std::lock_guard<std::mutex> g(lock_);
    return isLoaded_;
}

QString iTunesLibrary::indexKey(const QString& value, const QString& unknown)
{
    // The same text may arrive composed from one source and decomposed from another. Lowering
    // alone leaves some case pairs apart (a capital sigma lowers to the medial form, never to
    // the final one); folding what was lowered brings them together. A device text is taken as
    // the library's file gives it back, where what the file cannot hold was replaced.
    return itunes::libraryplist::storedText(value.isEmpty() ? unknown : value)
        .normalized(QString::NormalizationForm_C)
        .toLower()
        .toCaseFolded();
}

void iTunesLibrary::loadTracks()
{
    // The walk asks the library on the main thread; the file is parsed and the index built here.
    iTunesWrapper::prepareMusicLibrary();
    addToIndex(entriesOf(iTunesWrapper::runScript(MusicLibrary::kLibraryTracks, {})));
}

void iTunesLibrary::learnTracks(const QStringList& persistentIDs)
{
    if (persistentIDs.isEmpty())
        return;
    if (!IsLoaded()) {
        loadTracks();
        return;
    }
    QVariantList ids;
    ids.reserve(persistentIDs.size());
    for (const QString& id : persistentIDs)
        ids.append(id);
    const ArtistIndex vacated = addToIndex(entriesOf(iTunesWrapper::runScript(MusicLibrary::kLibraryTracks, ids)));
    // Another track of the library may have the names a renamed one left (a song held twice):
    // those slots are filled again from the whole library, as a load would fill them. Only a
    // track renamed costs this walk.
    if (!vacated.isEmpty())
        addToIndex(entriesOf(iTunesWrapper::runScript(MusicLibrary::kLibraryTracks, {}), &vacated));
}

iTunesLibrary::ArtistIndex iTunesLibrary::entriesOf(const std::optional<QVariant>& answer, const ArtistIndex* only)
{
    ArtistIndex found;
    if (!answer || answer->typeId() != QMetaType::QVariantList)
        return found;
    const QVariantList tracks = answer->toList();
    for (const QVariant& item : tracks) {
        if (item.typeId() != QMetaType::QVariantMap)
            continue;
        const QVariantMap track = item.toMap();
        // Only file tracks: streams and other kinds have no file to match.
        if (track.value(kTrackType).toString() != QLatin1String("File"))
            continue;
        Entry entry{track.value(kLocation).toString(), track.value(kPersistentID).toString(),
                    track.value(kArtist).toString(), track.value(kAlbum).toString(), track.value(kName).toString()};
        const QString artist = indexKey(entry.artist, kUnknownArtist);
        const QString album = indexKey(entry.album, kUnknownAlbum);
        const QString title = indexKey(entry.name, kUnknownTitle);
        if (only && !only->value(artist).value(album).contains(title))
            continue;
        // A later track with the same three keys takes the slot.
        found[artist][album][title] = std::move(entry);
    }
    return found;
}

iTunesLibrary::ArtistIndex iTunesLibrary::addToIndex(ArtistIndex found)
{
    ArtistIndex vacated;
    std::lock_guard<std::mutex> g(lock_);
    if (index_.isEmpty()) {
        index_ = std::move(found);
    } else {
        // A track learned again may have been renamed since (a file added anew under other
        // names is the same track): the slot of its former names goes, or those names would
        // still match it.
        QSet<QString> learned;
        for (auto a = found.cbegin(); a != found.cend(); ++a)
            for (auto b = a->cbegin(); b != a->cend(); ++b)
                for (auto t = b->cbegin(); t != b->cend(); ++t)
                    if (!t->pid.isEmpty())
                        learned.insert(t->pid);
        if (!learned.isEmpty()) {
            for (auto a = index_.begin(); a != index_.end();) {
                for (auto b = a->begin(); b != a->end();) {
                    for (auto t = b->begin(); t != b->end();) {
                        if (!learned.contains(t->pid)) {
                            t = std::next(t);
                            continue;
                        }
                        if (!found.value(a.key()).value(b.key()).contains(t.key()))
                            vacated[a.key()][b.key()][t.key()] = Entry{};
                        t = b->erase(t);
                    }
                    b = b->isEmpty() ? a->erase(b) : std::next(b);
                }
                a = a->isEmpty() ? index_.erase(a) : std::next(a);
            }
        }
        for (auto a = found.begin(); a != found.end(); ++a)
            for (auto b = a->begin(); b != a->end(); ++b)
                for (auto t = b->begin(); t != b->end(); ++t)
                    index_[a.key()][b.key()][t.key()] = t.value();
    }
    isLoaded_ = true;
    return vacated;
}

QVariantMap iTunesLibrary::allTracks() const
{
    std::lock_guard<std::mutex> g(lock_);
    QVariantMap artists;
    for (auto a = index_.constBegin(); a != index_.constEnd(); ++a) {
        QVariantMap albums;
        for (auto b = a->constBegin(); b != a->constEnd(); ++b) {
            QVariantMap titles;
            for (auto t = b->constBegin(); t != b->constEnd(); ++t) {
                const Entry& e = t.value();
                titles.insert(t.key(), QVariantMap{{"location", e.location},
                                                   {"pid", e.pid},
                                                   {"artist", e.artist},
                                                   {"album", e.album},
                                                   {"name", e.name}});
            }
            albums.insert(b.key(), titles);
        }
        artists.insert(a.key(), albums);
    }
    return artists;
}

std::optional<iTunesLibrary::Entry> iTunesLibrary::find(const QString& artist, const QString& album,
                                                        const QString& title) const
{
    const QString artistKey = indexKey(artist, kUnknownArtist);
    const QString albumKey = indexKey(album, kUnknownAlbum);
    const QString titleKey = indexKey(title, kUnknownTitle);
    std::lock_guard<std::mutex> g(lock_);
    const auto a = index_.constFind(artistKey);
    if (a == index_.constEnd())
        return std::nullopt;
    const auto b = a->constFind(albumKey);
    if (b == a->constEnd())
        return std::nullopt;
    const auto t = b->constFind(titleKey);
    if (t == b->constEnd())
        return std::nullopt;
    return t.value();
}

void iTunesLibrary::isTrackInITunes(const TrackRecordPtr& track)
{
    if (!track)
        return;
    const std::optional<Entry> entry =
        itLibrary().find(track->stringValue(TrackKeys::Artist), track->stringValue(TrackKeys::Album),
                         track->stringValue(TrackKeys::Title));
    if (!entry)
        return;
    track->setString(TrackKeys::IconStatus, "already-in-itunes");
    track->setString(TrackKeys::PersistentID, entry->pid);
    track->setString(TrackKeys::Macpath, entry->location);
    track->setString(TrackKeys::Status, "copied");
}

void iTunesLibrary::isTracksInITunes(const TrackList& tracks)
{
    for (const TrackRecordPtr& track : tracks)
        isTrackInITunes(track);
}

QStringList iTunesLibrary::iTunesUserPlaylists() { return iTunesUserPlaylistsIfReadable().value_or(QStringList()); }

std::optional<QStringList> iTunesLibrary::iTunesUserPlaylistsIfReadable()
{
    const std::optional<QVariant> answer = iTunesWrapper::runScript(MusicLibrary::kLibraryPlaylists, {});
    if (!answer || answer->typeId() != QMetaType::QVariantList)
        return std::nullopt;
    QStringList names;
    for (const QVariant& item : answer->toList()) {
        const QVariantMap p = item.toMap();
        // Plain playlists only: not the library itself, no special kind, not smart, no folder.
        if (p.value("Master").toBool() || p.contains("Distinguished Kind") || p.value("Smart").toBool() ||
            p.value("Folder").toBool())
            continue;
        names.append(p.value(kName).toString());
    }
    return names;
}

void iTunesLibrary::pauseiTunesPlaying()
{
    if (!QCoreApplication::instance())
        return;
    itunes::pauseMprisPlayers(QDBusConnection::sessionBus());
}

bool iTunesLibrary::createPlaylist(const QString& name)
{
    const std::optional<QVariant> answer = iTunesWrapper::runScript(MusicLibrary::kCreatePlaylist, {name});
    // Any answer but an error text.
    return answer && !(answer->typeId() == QMetaType::QString && !answer->toString().isEmpty());
}

std::optional<QString> iTunesLibrary::pathForTrackByPersistentID(const QString& persistentID)
{
    return iTunesWrapper::pathForTrackByPID(persistentID);
}

void iTunesLibrary::resetForTesting()
{
    std::lock_guard<std::mutex> g(lock_);
    index_.clear();
    isLoaded_ = false;
}
