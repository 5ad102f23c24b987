#include "itunes/iTunesWrapper.h"

#include "itunes/Log.h"
#include "itunes/MusicLibrary.h"
#include "media_library/TrackKeys.h"
#include "platform/Folders.h"
#include "platform/MainThread.h"
#include "settings/Settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>

namespace {

enum class Dispatch { MusicLibrary, Custom, None };

std::mutex gDispatchLock;
Dispatch gDispatch = Dispatch::MusicLibrary;
iTunesWrapper::Handler gHandler;

// Held while a handler runs. Handlers run on the main thread, which already makes them one at
// a time; without an application object they run on the calling threads, and this keeps them
// apart there too. Recursive, so a handler may call the bridge itself.
std::recursive_mutex gCallLock;

// Set when the application quits: workers no longer call the library directly. Guarded by
// gCallLock.
bool gQuitting = false;

// The default library; made, saved and closed on the main thread, and used under gCallLock.
std::unique_ptr<MusicLibrary>& defaultLibrary()
{
    static std::unique_ptr<MusicLibrary> library;
    return library;
}

void closeDefaultLibrary() { defaultLibrary().reset(); }

QString defaultMusicFolder()
{
    const platform::Folders& f = platform::folders();
    // Asked at every call into the library: the clean path is kept while the folders stay.
    thread_local QString music, home, clean;
    if (clean.isEmpty() || f.music != music || f.home != home) {
        music = f.music;
        home = f.home;
        clean = QDir::cleanPath(f.music.isEmpty() ? QDir(f.home).filePath("Music") : f.music);
    }
    return clean;
}

// The default library of the current music folder, made at the first use.
MusicLibrary& currentDefaultLibrary()
{
    static bool closesWithApplication = false;
    std::unique_ptr<MusicLibrary>& library = defaultLibrary();
    const QString folder = defaultMusicFolder();
    if (!library || library->musicFolder() != folder) {
        library.reset();
        // At quit a library saves itself on the main thread: before that (this connection comes
        // first), workers stop calling it directly, and a call under way ends.
        static bool quitStopsDirectCalls = false;
        if (!quitStopsDirectCalls) {
            if (QCoreApplication* app = QCoreApplication::instance()) {
                QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] {
                    std::lock_guard<std::recursive_mutex> one(gCallLock);
                    gQuitting = true;
                });
                quitStopsDirectCalls = true;
            }
        }
        library = std::make_unique<MusicLibrary>(folder);
        // Saved and closed while the application object is still there.
        if (!closesWithApplication && QCoreApplication::instance()) {
            qAddPostRoutine(closeDefaultLibrary);
            closesWithApplication = true;
        }
    }
    return *library;
}

QVariant runOnDefaultLibrary(const QString& handler, const QVariantList& params)
{
    return currentDefaultLibrary().runHandler(handler, params);
}

// While a job holds the default library's saves (so its save timer stays still and nothing of
// it needs the main thread), a worker's handler calls run on the worker itself, one at a time
// under gCallLock like every other use, instead of waiting for the main thread for each one.
// The library when a call on this thread may go to it directly now: open, of the current music
// folder, its saves held; the caller holds gCallLock.
MusicLibrary* libraryForDirectCall()
{
    if (gQuitting || platform::isMainThread())
        return nullptr;
    MusicLibrary* library = defaultLibrary().get();
    if (!library || !library->isOpen() || !library->savesAreHeld() || library->musicFolder() != defaultMusicFolder())
        return nullptr;
    return library;
}

// Whether calls go to the default music library (no ScopedScriptHandler stands in for it).
bool dispatchesToMusicLibrary()
{
    std::lock_guard<std::mutex> g(gDispatchLock);
    return gDispatch == Dispatch::MusicLibrary;
}

// Why changes of the library still wait in memory; nullopt when its file holds them all.
std::optional<QString> unsavedFailure(const MusicLibrary& library)
{
    if (!library.hasUnsavedChanges())
        return std::nullopt;
    return library.lastError().isEmpty() ? QStringLiteral("The music library could not be saved.")
                                         : library.lastError();
}

// The text of an answer; answers of other kinds have none.
QString answerText(const std::optional<QVariant>& answer)
{
    if (!answer || answer->typeId() != QMetaType::QString)
        return QString();
    return answer->toString();
}

// No answer, or an answer without text, is success; any text is a failure's message.
bool succeeded(const QString& handler, const std::optional<QVariant>& answer)
{
    const QString failure = answerText(answer);
    if (!failure.isEmpty())
        qCDebug(lcITunes).noquote() << "the script handler" << handler << "failed:" << failure;
    return failure.isEmpty();
}

}   // namespace

std::optional<QVariant> iTunesWrapper::runScript(const QString& handler, const QVariantList& params)
{
    Dispatch dispatch;
    Handler custom;
    {
        std::lock_guard<std::mutex> g(gDispatchLock);
        dispatch = gDispatch;
        custom = gHandler;
    }
    if (dispatch == Dispatch::None)
        return std::nullopt;
    std::optional<QVariant> answer;
    if (dispatch == Dispatch::MusicLibrary) {
        std::lock_guard<std::recursive_mutex> one(gCallLock);
        if (MusicLibrary* library = libraryForDirectCall())
            return library->runHandler(handler, params);
    }
    platform::performOnMainThreadAndWait([&] {
        std::lock_guard<std::recursive_mutex> one(gCallLock);
        if (dispatch == Dispatch::MusicLibrary)
            answer = runOnDefaultLibrary(handler, params);
        else
            answer = custom(handler, params);
    });
    return answer;
}

iTunesWrapper::ScopedScriptHandler::ScopedScriptHandler(Handler handler)
{
    std::lock_guard<std::mutex> g(gDispatchLock);
    previousDispatch_ = static_cast<int>(gDispatch);
    previousHandler_ = std::move(gHandler);
    gDispatch = handler ? Dispatch::Custom : Dispatch::None;
    gHandler = std::move(handler);
}

iTunesWrapper::ScopedScriptHandler::~ScopedScriptHandler()
{
    std::lock_guard<std::mutex> g(gDispatchLock);
    gDispatch = static_cast<Dispatch>(previousDispatch_);
    gHandler = std::move(previousHandler_);
}

bool iTunesWrapper::hasScriptHandler()
{
    std::lock_guard<std::mutex> g(gDispatchLock);
    return gDispatch != Dispatch::None;
}

bool iTunesWrapper::registerMusicLibrary()
{
    if (!dispatchesToMusicLibrary())
        return false;
    bool registered = false;
    platform::performOnMainThreadAndWait([&] {
        std::lock_guard<std::recursive_mutex> one(gCallLock);
        registered = currentDefaultLibrary().registerLibrary();
    });
    return registered;
}

void iTunesWrapper::closeMusicLibrary()
{
    platform::performOnMainThreadAndWait([] {
        std::lock_guard<std::recursive_mutex> one(gCallLock);
        closeDefaultLibrary();
    });
}

std::optional<QString> iTunesWrapper::holdLibrarySaves(bool hold)
{
    if (!dispatchesToMusicLibrary())
        return std::nullopt;
    // A worker that lets go writes what waits itself, while the saves are still held (the save
    // timer stands still then): a large library's save, and the disk's flush of it, do not stop
    // the main thread, which then only lets go.
    if (!hold && !platform::isMainThread()) {
        std::lock_guard<std::recursive_mutex> one(gCallLock);
        if (MusicLibrary* library = libraryForDirectCall())
            library->saveHeldChanges();
    }
    std::optional<QString> failure;
    platform::performOnMainThreadAndWait([hold, &failure] {
        std::lock_guard<std::recursive_mutex> one(gCallLock);
        MusicLibrary& library = currentDefaultLibrary();
        library.holdSaves(hold);
        if (!hold)
            failure = unsavedFailure(library);
    });
    return failure;
}

std::optional<QString> iTunesWrapper::saveMusicLibrary()
{
    if (!dispatchesToMusicLibrary())
        return std::nullopt;
    std::optional<QString> failure;
    platform::performOnMainThreadAndWait([&failure] {
        std::lock_guard<std::recursive_mutex> one(gCallLock);
        MusicLibrary* library = defaultLibrary().get();
        if (library && library->hasUnsavedChanges() && !library->flush())
            failure = unsavedFailure(*library);
    });
    return failure;
}

void iTunesWrapper::prepareMusicLibrary()
{
    if (!dispatchesToMusicLibrary())
        return;
    if (platform::isMainThread())
        return;   // the parse would hold the main thread all the same
    QString folder;
    bool open = false;
    platform::performOnMainThreadAndWait([&] {
        std::lock_guard<std::recursive_mutex> one(gCallLock);
        const MusicLibrary& library = currentDefaultLibrary();
        folder = library.musicFolder();
        open = library.isOpen();
    });
    if (open || folder.isEmpty())
        return;
    std::shared_ptr<MusicLibrary::ParsedFile> parsed = MusicLibrary::parseLibraryFile(folder);
    platform::performOnMainThreadAndWait([&] {
        std::lock_guard<std::recursive_mutex> one(gCallLock);
        MusicLibrary& library = currentDefaultLibrary();
        if (library.musicFolder() == folder && !library.isOpen())
            library.adoptParsedFile(std::move(parsed));
    });
}

void iTunesWrapper::runTogether(const std::function<void()>& steps)
{
    {
        bool direct = false;
        {
            std::lock_guard<std::recursive_mutex> one(gCallLock);
            direct = libraryForDirectCall() != nullptr;
        }
        // Each call takes the lock for itself: the steps may wait for the main thread.
        if (direct) {
            steps();
            return;
        }
    }
    // A failure in the steps reaches the caller on its own thread.
    std::exception_ptr failure;
    platform::performOnMainThreadAndWait([&steps, &failure] {
        std::lock_guard<std::recursive_mutex> one(gCallLock);
        try {
            steps();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (failure)
        std::rethrow_exception(failure);
}

bool iTunesWrapper::isPersistentID(const QString& text)
{
    if (text.size() != 16)
        return false;
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'A' && u <= 'F') || (u >= 'a' && u <= 'f')))
            return false;
    }
    return true;
}

std::optional<QString> iTunesWrapper::localPathForMacpath(const QString& macpath)
{
    if (macpath.startsWith("file:", Qt::CaseInsensitive))
        return MusicLibrary::pathFromFileUrl(macpath);
    if (macpath.contains("://"))
        return std::nullopt;
    return macpath;
}

bool iTunesWrapper::importToItunes(const TrackRecordPtr& track)
{
    if (!track)
        return false;
    if (!track->contains(TrackKeys::Macpath))
        return true;
    // The library match leaves a file URL here; every test below is on the file's path.
    const QString macpath = track->stringValue(TrackKeys::Macpath);
    const std::optional<QString> path = localPathForMacpath(macpath);
    if (!path || path->isEmpty() || !QFileInfo(*path).isFile()) {
        qCDebug(lcITunes).noquote() << "cannot add" << macpath << "to the music library: it names no file";
        return false;
    }
    if (*path != macpath)
        track->setString(TrackKeys::Macpath, *path);

    const std::optional<QVariant> answer = runScript(MusicLibrary::kAddTrack, {*path});
    // A text answer is true only as the text "true", as a text coerces to a boolean.
    const bool asBoolean =
        answer && (answer->typeId() == QMetaType::QString ? answer->toString().compare("true", Qt::CaseInsensitive) == 0
                                                          : answer->toBool());
    qCDebug(lcITunes).noquote() << QString("result of script %1, %2, %3")
                                       .arg(asBoolean ? "YES" : "NO")
                                       .arg(0)
                                       .arg(answer ? answer->toInt() : 0);
    const QString persistentID = answerText(answer);
    if (!isPersistentID(persistentID)) {
        qCDebug(lcITunes).noquote() << "the music library did not add" << *path << ":" << persistentID;
        return false;
    }
    track->setString(TrackKeys::PersistentID, persistentID);
    return updateTrackMetadataInITunes(track);
}

bool iTunesWrapper::updateTrackMetadataInITunes(const TrackRecordPtr& track)
{
    if (!track || !track->hasText(TrackKeys::PersistentID))
        return false;
    // The preferences decide which fields go across (a field held back goes as null, which
    // leaves the library's value as it is); the record itself keeps them all.
    const Settings& s = Settings::settings();
    const struct {
        bool send;
        std::initializer_list<const QString*> keys;
    } flags[] = {
        {s.metaTitle(), {&TrackKeys::Title}},
        {s.metaArtist(), {&TrackKeys::Artist}},
        {s.metaPlaycount(), {&TrackKeys::PlayCount}},
        {s.metaRating(), {&TrackKeys::Stars}},
        {s.metaAlbum(), {&TrackKeys::Album}},
        {s.metaDiscNumber(), {&TrackKeys::DiscNumber, &TrackKeys::DiscCount}},
        {s.metaAlbumArtist(), {&TrackKeys::AlbumArtist}},
        {s.metaComposer(), {&TrackKeys::Composer}},
        {s.metaComment(), {&TrackKeys::Comment}},
        {s.metaDescription(), {&TrackKeys::Description}},
        {s.metaLongDescription(), {&TrackKeys::DescriptionLong}},
    };
    // Keys are the TrackKeys objects themselves: their addresses tell them apart.
    const auto field = [&](const QString& key) {
        for (const auto& f : flags)
            for (const QString* flagged : f.keys)
                if (flagged == &key)
                    return f.send ? track->value(key) : QVariant();
        return track->value(key);
    };
    const auto text = [&](const QString& key) { return eventDescStringOrNull(field(key)); };
    const auto number = [&](const QString& key) { return eventDescIntOrNull(field(key)); };
    const QVariantList items = {
        text(TrackKeys::PersistentID), text(TrackKeys::Title),           text(TrackKeys::Artist),
        text(TrackKeys::Genre),        number(TrackKeys::PlayCount),     number(TrackKeys::Stars),
        number(TrackKeys::Year),       number(TrackKeys::TrackNumber),   number(TrackKeys::TotalTracks),
        text(TrackKeys::Album),        number(TrackKeys::DiscNumber),    number(TrackKeys::DiscCount),
        text(TrackKeys::AlbumArtist),  text(TrackKeys::Composer),        text(TrackKeys::Comment),
        text(TrackKeys::Description),  text(TrackKeys::DescriptionLong), number(TrackKeys::Length),
    };
    return succeeded(MusicLibrary::kUpdateMetadata, runScript(MusicLibrary::kUpdateMetadata, items));
}

bool iTunesWrapper::addToITunesPlaylist(const TrackRecordPtr& track, const QString& targetPlaylistStr)
{
    const QString persistentID = track ? track->stringValue(TrackKeys::PersistentID) : QString();
    return succeeded(MusicLibrary::kAddToPlaylist,
                     runScript(MusicLibrary::kAddToPlaylist, {targetPlaylistStr, persistentID}));
}

std::optional<QString> iTunesWrapper::pathForTrackByPID(const QString& persistentID)
{
    if (persistentID.isEmpty())
        return std::nullopt;
    const QString url = answerText(runScript(MusicLibrary::kTrackPath, {persistentID}));
    if (url.isEmpty())
        return std::nullopt;
    const std::optional<QString> path = MusicLibrary::pathFromFileUrl(url);
    if (!path || !QFileInfo::exists(*path))
        return std::nullopt;
    return path;
}

bool iTunesWrapper::updateRating(const QVariant& rating, const QString& persistentID)
{
    const QVariant id = persistentID.isEmpty() ? QVariant() : QVariant(persistentID);
    return succeeded(MusicLibrary::kTransferRatings,
                     runScript(MusicLibrary::kTransferRatings,
                               {eventDescStringOrNull(id), eventDescStringOrNull(rating)}));
}

QVariant iTunesWrapper::eventDescStringOrNull(const QVariant& value)
{
    if (!value.isValid())
        return QVariant();
    if (value.typeId() == QMetaType::Bool)
        return QVariant(QString(value.toBool() ? "1" : "0"));
    return QVariant(value.toString());
}

QVariant iTunesWrapper::eventDescIntOrNull(const QVariant& value)
{
    if (!value.isValid())
        return QVariant();
    qint64 n = 0;
    if (value.typeId() == QMetaType::QString)
        n = TrackRecord::leadingInteger(value.toString());
    else if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float)
        n = std::isfinite(value.toDouble())
                ? static_cast<qint64>(std::clamp(value.toDouble(), -2147483648.0, 2147483647.0))
                : 0;
    else
        n = value.toLongLong();
    n = std::clamp<qint64>(n, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
    return QVariant(static_cast<int>(n));
}
