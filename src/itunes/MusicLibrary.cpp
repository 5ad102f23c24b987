#include "itunes/MusicLibrary.h"

#include "itunes/LibraryPlist.h"
#include "itunes/Log.h"
#include "media_library/TrackRecord.h"
#include "platform/BundleInfo.h"
#include "platform/Plist.h"
#include "platform/SaveFile.h"
#include "platform/SystemLog.h"
#include "platform/UserDefaults.h"
#include "settings/Helpers.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSysInfo>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// A holder writes its process, host and program into the lock file at once after making it. A
// lock file that names no holder well after that is what a power cut or a kill between the two
// steps left behind: nobody holds it, and since no age makes a lock stale here, the library would
// stay locked for good. Such a file is removed, one remover at a time; true when it was.
bool removeUnclaimedLock(const QString& path)
{
    constexpr qint64 kClaimMs = 10'000;
    const auto unclaimed = [&path] {
        const QFileInfo file(path);
        qint64 pid = 0;
        QString host, application;
        return file.exists() && !QLockFile(path).getLockInfo(&pid, &host, &application) &&
               std::abs(file.lastModified().msecsTo(QDateTime::currentDateTime())) > kClaimMs;
    };
    if (!unclaimed())
        return false;
    QLockFile removal(path + ".rmlock");
    return removal.tryLock(0) && unclaimed() && QFile::remove(path);
}

const QString kTracks = QStringLiteral("Tracks");
const QString kPlaylists = QStringLiteral("Playlists");
const QString kPlaylistItems = QStringLiteral("Playlist Items");
const QString kTrackID = QStringLiteral("Track ID");
const QString kPersistentID = QStringLiteral("Persistent ID");
const QString kPlaylistID = QStringLiteral("Playlist ID");
const QString kPlaylistPersistentID = QStringLiteral("Playlist Persistent ID");
const QString kLocation = QStringLiteral("Location");
const QString kTrackType = QStringLiteral("Track Type");
const QString kName = QStringLiteral("Name");
const QString kArtist = QStringLiteral("Artist");
const QString kAlbum = QStringLiteral("Album");
const QString kTotalTime = QStringLiteral("Total Time");
const QString kRating = QStringLiteral("Rating");
const QString kMaster = QStringLiteral("Master");
const QString kVisible = QStringLiteral("Visible");
const QString kFolder = QStringLiteral("Folder");
const QString kDistinguishedKind = QStringLiteral("Distinguished Kind");
const QString kKind = QStringLiteral("Kind");
const QString kSize = QStringLiteral("Size");
const QString kDateAdded = QStringLiteral("Date Added");

// Digits of the upper-case hexadecimal that URL escapes and persistent ids are written in.
constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// Longest library file read into memory.
constexpr qint64 kMaxLibraryFileSize = qint64(1) << 30;
// Deepest nesting of arrays and dictionaries handed to the shared property-list reader (a library
// nests four deep).
constexpr int kMaxNesting = 64;

// The library file of a music folder (a clean path).
QString libraryFileIn(const QString& musicFolder) { return musicFolder + "/iTunes/iTunes Music Library.xml"; }

// Longest playlist name and longest text field accepted from a caller.
constexpr int kMaxPlaylistName = 1024;
constexpr int kMaxTextField = 64 * 1024;

// A text parameter: nullopt for null; numbers become their decimal text.
std::optional<QString> textParam(const QVariantList& params, int index)
{
    if (index >= params.size() || !params[index].isValid() || params[index].isNull())
        return std::nullopt;
    return params[index].toString();
}

// An integer parameter: nullopt for null; a text gives its leading decimal number.
std::optional<qint64> intParam(const QVariantList& params, int index)
{
    if (index >= params.size() || !params[index].isValid() || params[index].isNull())
        return std::nullopt;
    const QVariant& v = params[index];
    if (v.typeId() == QMetaType::QString)
        return TrackRecord::leadingInteger(v.toString());
    bool ok = false;
    const qint64 n = v.toLongLong(&ok);
    return ok ? std::optional<qint64>(n) : std::nullopt;
}

// One line of an M3U8 file: no line break or other control character survives.
QString oneLine(const QString& text)
{
    QString out = text;
    for (QChar& c : out) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7F || u == 0x85 || u == 0x2028 || u == 0x2029)
            c = QLatin1Char(' ');
    }
    return out;
}

bool hasControlCharacter(const QString& text) { return oneLine(text) != text; }

QString kindForSuffix(const QString& suffix)
{
    static const QHash<QString, QString> kinds = {
        {"mp3", "MPEG audio file"},
        {"m4a", "AAC audio file"},
        {"aac", "AAC audio file"},
        {"m4b", "AAC audio book file"},
        {"m4r", "Ringtone"},
        {"m4p", "Protected AAC audio file"},
        {"wav", "WAV audio file"},
        {"aif", "AIFF audio file"},
        {"aiff", "AIFF audio file"},
        {"flac", "FLAC audio file"},
        {"ogg", "Ogg Vorbis audio file"},
        {"opus", "Opus audio file"},
        {"mp4", "MPEG-4 video file"},
        {"m4v", "MPEG-4 video file"},
        {"mov", "QuickTime movie file"},
    };
    return kinds.value(suffix.toLower());
}

}   // namespace

// ---- Playlists -------------------------------------------------------------------------------

bool MusicLibrary::Playlist::isMaster() const { return !raw.isValid() && fields.value(kMaster).toBool(); }

bool MusicLibrary::Playlist::isPlain() const
{
    return !raw.isValid() && !fields.value(kMaster).toBool() && !fields.value(kFolder).toBool() &&
           !fields.contains(kDistinguishedKind) && !fields.contains("Smart Info") && !fields.contains("Smart Criteria");
}

QString MusicLibrary::Playlist::name() const { return fields.value(kName).toString(); }

// ---- Construction and paths ------------------------------------------------------------------

MusicLibrary::MusicLibrary(const QString& musicFolder, std::chrono::milliseconds saveInterval)
    : musicFolder_(musicFolder.isEmpty() ? QString() : QDir::cleanPath(musicFolder)), saveInterval_(saveInterval)
{
    saveTimer_.setSingleShot(true);
    QObject::connect(&saveTimer_, &QTimer::timeout, &saveTimer_, [this] { saveNow(); });
    if (QCoreApplication* app = QCoreApplication::instance())
        QObject::connect(app, &QCoreApplication::aboutToQuit, &saveTimer_, [this] { flush(); });
}

MusicLibrary::~MusicLibrary()
{
    flush();
    releaseLock();
}

void MusicLibrary::releaseLock()
{
    if (!lock_)
        return;
    // Letting go removes the lock file by its name. When the folder was replaced (a drive mounted
    // on it, say), the file of that name is another holder's, or there is none: the lock taken
    // in the folder that was there before is kept, unreleased, until the process ends.
    qint64 pid = 0;
    QString host, application;
    if (lock_->getLockInfo(&pid, &host, &application) && pid == QCoreApplication::applicationPid() &&
        host == QSysInfo::machineHostName()) {
        lock_.reset();
        return;
    }
    static auto* const kept = new std::vector<std::unique_ptr<QLockFile>>();
    kept->push_back(std::move(lock_));
}

QString MusicLibrary::libraryFolder() const { return musicFolder_ + "/iTunes"; }

QString MusicLibrary::libraryFilePath() const { return libraryFileIn(musicFolder_); }

QString MusicLibrary::mediaFolder() const { return libraryFolder() + "/iTunes Media"; }

QString MusicLibrary::playlistsFolder() const { return libraryFolder() + "/Playlists"; }

QString MusicLibrary::fileUrlFromPath(const QString& path)
{
    // As QUrl::toPercentEncoding(path, "/") does, in one pass over the bytes the file system
    // takes the path as: letters, digits, "-._~" and "/" stay, every other byte is escaped with
    // upper-case digits. Those bytes are the UTF-8 ones, except for a lone surrogate (a device's
    // UTF-16 text can hold one): the file system gets U+FFFD for it, where toUtf8() gives "?",
    // which would name another file.
    static constexpr QLatin1StringView kScheme("file://localhost");
    const QByteArray utf8 = QFile::encodeName(path);
    QString url(kScheme.size() + 3 * utf8.size(), Qt::Uninitialized);
    QChar* out = url.data();
    for (const char c : kScheme)
        *out++ = QLatin1Char(c);
    for (const char c : utf8) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
            b == '_' || b == '~' || b == '/') {
            *out++ = QLatin1Char(c);
        } else {
            *out++ = QLatin1Char('%');
            *out++ = QLatin1Char(kUpperHexDigits[b >> 4]);
            *out++ = QLatin1Char(kUpperHexDigits[b & 0xF]);
        }
    }
    url.truncate(out - url.constData());
    return url;
}

std::optional<QString> MusicLibrary::pathFromFileUrl(const QString& url)
{
    QStringView rest;
    if (url.startsWith("file://localhost/", Qt::CaseInsensitive))
        rest = QStringView(url).mid(16);
    else if (url.startsWith("file:///", Qt::CaseInsensitive))
        rest = QStringView(url).mid(7);
    else
        return std::nullopt;
    // As QByteArray::fromPercentEncoding over the UTF-8 bytes does, in one pass: "%" and two hex
    // digits is the byte they give; anything else stays as it is. Written through a pointer: a
    // UTF-16 unit gives at most three bytes.
    const qsizetype n = rest.size();
    QByteArray bytes(3 * n, Qt::Uninitialized);
    char* out = bytes.data();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = rest[i].unicode();
        if (c >= 0x80) {
            // Unescaped text beyond ASCII: its own UTF-8 bytes, up to the next ASCII character.
            qsizetype j = i;
            while (j < n && rest[j].unicode() >= 0x80)
                ++j;
            const QByteArray utf8 = rest.mid(i, j - i).toUtf8();
            std::memcpy(out, utf8.constData(), static_cast<size_t>(utf8.size()));
            out += utf8.size();
            i = j - 1;
            continue;
        }
        int hi = -1, lo = -1;
        if (c == '%' && i + 2 < n && (hi = Helpers::hexDigitValue(rest[i + 1].unicode())) >= 0 &&
            (lo = Helpers::hexDigitValue(rest[i + 2].unicode())) >= 0) {
            const char byte = static_cast<char>(hi * 16 + lo);
            if (byte == 0)
                return std::nullopt;
            *out++ = byte;
            i += 2;
        } else if (c == 0) {
            return std::nullopt;
        } else {
            *out++ = static_cast<char>(c);
        }
    }
    return QString::fromUtf8(bytes.constData(), out - bytes.constData());
}

QString MusicLibrary::playlistFileName(const QString& playlistName, int number)
{
    const QString numberText = number > 0 ? " " + QString::number(number) : QString();
    QString base = oneLine(playlistName + numberText);
    base.replace(QLatin1Char('/'), QLatin1Char('_'));
    // A leading dot would hide the file (and "." or ".." would name a folder).
    int dots = 0;
    while (dots < base.size() && base[dots] == QLatin1Char('.'))
        ++dots;
    base.replace(0, dots, QString(dots, QLatin1Char('_')));
    if (base.trimmed().isEmpty())
        base = QStringLiteral("Playlist");
    const QString suffix = QStringLiteral(".m3u8");
    // Cut from the name, not from its number: names alike in their first bytes would otherwise
    // give one file name for every number.
    if (!numberText.isEmpty() && base.endsWith(numberText) &&
        base.toUtf8().size() + suffix.size() > Helpers::kMaxFileNameBytes)
        return Helpers::fitFileName(base.chopped(numberText.size()), numberText + suffix);
    return Helpers::fitFileName(base, suffix);
}

// ---- Reading ---------------------------------------------------------------------------------

MusicLibrary::Stamp MusicLibrary::stampOf(const QString& path)
{
    Stamp s;
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return s;
    s.exists = true;
    s.size = static_cast<qint64>(st.st_size);
    s.modified = static_cast<qint64>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.inode = static_cast<quint64>(st.st_ino);
    return s;
}

void MusicLibrary::clearContents()
{
    top_.clear();
    tracks_.clear();
    opaqueTracks_.clear();
    playlists_.clear();
    byPersistentID_.clear();
    byPath_.clear();
    pathIndexBuilt_ = false;
    usedPersistentIDs_.clear();
    nextID_ = 1;
    searchedID_ = 1;
}

QString MusicLibrary::resolvedPathOfFile(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return QFileInfo(path).canonicalFilePath();
    const QString folder = slash == 0 ? QStringLiteral("/") : path.left(slash);
    QString resolved;
    if (const auto known = resolvedFolders_.constFind(folder); known != resolvedFolders_.constEnd()) {
        resolved = known.value();
    } else {
        resolved = QFileInfo(folder).canonicalFilePath();
        if (savesHeld_ && !resolved.isEmpty())
            resolvedFolders_.insert(folder, resolved);
    }
    if (resolved.isEmpty())
        return QString();
    return (resolved.endsWith(QLatin1Char('/')) ? resolved : resolved + QLatin1Char('/')) + path.mid(slash + 1);
}

void MusicLibrary::ensurePathIndex()
{
    // Built at the first import only: reading the library does not need it.
    if (pathIndexBuilt_)
        return;
    for (const auto& [id, track] : tracks_)
        if (const auto path = pathFromFileUrl(track.value(kLocation).toString()))
            byPath_.insert(QDir::cleanPath(*path), id);
    pathIndexBuilt_ = true;
}

// What a library file holds, indexed as the library keeps it.
struct MusicLibrary::Contents {
    QVariantMap top;
    std::map<qint64, QVariantMap> tracks;
    QVariantMap opaqueTracks;
    std::vector<Playlist> playlists;
    QHash<QString, qint64> byPersistentID;
    QSet<QString> usedPersistentIDs;
    qint64 nextID = 1;
};

MusicLibrary::ParsedFile::ParsedFile() = default;
MusicLibrary::ParsedFile::~ParsedFile() = default;

std::shared_ptr<MusicLibrary::ParsedFile> MusicLibrary::parseLibraryFile(const QString& musicFolder)
{
    auto parsed = std::make_shared<ParsedFile>();
    const QString path = libraryFileIn(musicFolder.isEmpty() ? QString() : QDir::cleanPath(musicFolder));
    parsed->stamp = stampOf(path);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        parsed->error = QString("The music library \"%1\" cannot be read: %2").arg(path, file.errorString());
        return parsed;
    }
    if (file.size() > kMaxLibraryFileSize) {
        parsed->error = QString("The music library \"%1\" is too large to be read.").arg(path);
        return parsed;
    }
    const QByteArray bytes = file.readAll();
    // The plain form that library writers produce is read quickly; other XML the shared reader
    // takes, unless it nests deeper than that reader can follow. The library is an XML file: a
    // binary property list in its place is not read.
    std::optional<QVariant> root = itunes::libraryplist::readXml(bytes);
    QString refusal;
    if (!root && !bytes.startsWith("bplist") && platform::plist::xmlNestingWithin(bytes, kMaxNesting))
        root = platform::plist::fromData(bytes, &refusal);
    if (!root || root->typeId() != QMetaType::QVariantMap) {
        parsed->error = QString("The music library \"%1\" is not a library property list").arg(path) +
                        (refusal.isEmpty() ? QString(".") : ": " + refusal + ".");
        return parsed;
    }
    QVariantMap map = root->toMap();
    root.reset();
    const QVariant tracks = map.take(kTracks);
    const QVariant playlists = map.take(kPlaylists);
    if ((tracks.isValid() && tracks.typeId() != QMetaType::QVariantMap) ||
        (playlists.isValid() && playlists.typeId() != QMetaType::QVariantList)) {
        parsed->error = QString("The music library \"%1\" is not a library property list.").arg(path);
        return parsed;
    }
    auto c = std::make_unique<Contents>();
    c->top = map;

    qint64 maxID = 0;
    const QVariantMap trackMap = tracks.toMap();
    for (auto it = trackMap.constBegin(); it != trackMap.constEnd(); ++it) {
        // A track is saved under its number as written here: a key written otherwise ("007",
        // "+7") is kept as it is, or the two entries of "7" and "007" would be saved as one.
        bool ok = false;
        const qint64 id = it.key().toLongLong(&ok);
        if (!ok || id <= 0 || it.value().typeId() != QMetaType::QVariantMap || it.key() != QString::number(id) ||
            c->tracks.count(id) != 0) {
            c->opaqueTracks.insert(it.key(), it.value());
            if (ok)
                maxID = std::max(maxID, id);   // a new track never takes the number of a kept entry
            continue;
        }
        QVariantMap& track = c->tracks[id];
        track = it.value().toMap();
        maxID = std::max({maxID, id, track.value(kTrackID).toLongLong()});
        const QString pid = track.value(kPersistentID).toString().toUpper();
        if (!pid.isEmpty()) {
            c->byPersistentID.insert(pid, id);
            c->usedPersistentIDs.insert(pid);
        }
    }
    for (const QVariant& entry : playlists.toList()) {
        Playlist p;
        const QVariant items = entry.toMap().value(kPlaylistItems);
        if (entry.typeId() != QMetaType::QVariantMap ||
            (items.isValid() && items.typeId() != QMetaType::QVariantList)) {
            p.raw = entry;
            maxID = std::max(maxID, entry.toMap().value(kPlaylistID).toLongLong());
        } else {
            p.fields = entry.toMap();
            p.items = p.fields.take(kPlaylistItems).toList();
            // An item may name a track that is no longer in the file: a new track under its id
            // would join the playlist.
            for (const QVariant& item : std::as_const(p.items)) {
                const qint64 member = item.toMap().value(kTrackID).toLongLong();
                p.members.insert(member);
                maxID = std::max(maxID, member);
            }
            maxID = std::max(maxID, p.fields.value(kPlaylistID).toLongLong());
            const QString pid = p.fields.value(kPlaylistPersistentID).toString().toUpper();
            if (!pid.isEmpty())
                c->usedPersistentIDs.insert(pid);
        }
        c->playlists.push_back(std::move(p));
    }
    // With the largest id there is in the file, no id lies above: 0 has new ids searched for.
    c->nextID = maxID < std::numeric_limits<qint64>::max() ? maxID + 1 : 0;
    parsed->contents = std::move(c);
    return parsed;
}

bool MusicLibrary::readLibraryFile(const Stamp& stamp, QString* why)
{
    clearContents();
    std::shared_ptr<ParsedFile> parsed = std::exchange(parsed_, nullptr);
    if (!parsed || !(parsed->stamp == stamp))
        parsed = parseLibraryFile(musicFolder_);
    if (!parsed->contents) {
        *why = parsed->error;
        return false;
    }
    Contents& c = *parsed->contents;
    top_ = std::move(c.top);
    tracks_ = std::move(c.tracks);
    opaqueTracks_ = std::move(c.opaqueTracks);
    playlists_ = std::move(c.playlists);
    byPersistentID_ = std::move(c.byPersistentID);
    usedPersistentIDs_ = std::move(c.usedPersistentIDs);
    nextID_ = c.nextID;
    parsed->contents.reset();
    return true;
}

void MusicLibrary::createNewLibrary()
{
    clearContents();
    top_.insert("Major Version", 1);
    top_.insert("Minor Version", 1);
    const QString version = platform::bundleValue("CFBundleShortVersionString").toString();
    top_.insert("Application Version", version.isEmpty() ? QStringLiteral("1.0") : version);
    top_.insert("Date", QDateTime::currentDateTimeUtc());
    top_.insert("Features", 5);
    top_.insert("Show Content Ratings", true);
    top_.insert("Music Folder", fileUrlFromPath(mediaFolder() + "/"));
    top_.insert("Library Persistent ID", newPersistentID());

    Playlist& master = newPlaylist("Library");
    master.fields.insert(kMaster, true);
    master.fields.insert(kVisible, false);
    master.m3uDirty = false;
}

void MusicLibrary::registerRecentDatabase()
{
    const QString key = QStringLiteral("iTunesRecentDatabases");
    const QString url = fileUrlFromPath(libraryFilePath());
    auto iApps = platform::UserDefaults::persistentDomain("com.apple.iApps");
    QStringList recent = iApps->stringArrayForKey(key);
    if (!recent.isEmpty() && recent.first() == url)
        return;
    recent.removeAll(url);
    recent.prepend(url);
    iApps->setObject(key, recent);
    iApps->synchronize();
}

bool MusicLibrary::open()
{
    if (state_ == State::Open)
        return true;
    if (musicFolder_.isEmpty() || !QDir::isAbsolutePath(musicFolder_)) {
        error_ = "There is no music folder for the music library.";
        return false;
    }
    const Stamp stamp = currentStamp();
    if (state_ == State::Unreadable && stamp == loadedStamp_)
        return false;   // still the file that could not be read
    loadedStamp_ = stamp;
    if (stamp.exists) {
        QString why;
        if (!readLibraryFile(stamp, &why)) {
            clearContents();
            state_ = State::Unreadable;
            error_ = why;
            platform::systemLog(why);
            return false;
        }
        state_ = State::Open;
    } else {
        // First use: a new, empty library, written at once.
        createNewLibrary();
        state_ = State::Open;
        dirty_ = true;
        QString why;
        if (!beginChange(&why) || (dirty_ && !saveNow())) {
            if (!why.isEmpty())
                error_ = why;
            if (state_ != State::Unreadable) {
                state_ = State::Closed;   // tried again at the next call
                clearContents();
            }
            dirty_ = false;
            return false;
        }
    }
    error_.clear();
    QDir().mkpath(mediaFolder());
    registerRecentDatabase();
    return true;
}

bool MusicLibrary::registerLibrary()
{
    if (state_ != State::Open && !currentStamp().exists)
        return open();
    QDir().mkpath(mediaFolder());
    registerRecentDatabase();
    return true;
}

// ---- Changing and saving ---------------------------------------------------------------------

QString MusicLibrary::fileNotAsLoadedError(const Stamp& now) const
{
    if (!now.exists)
        return QString("The music library \"%1\" is no longer there, and the changes made to it are not saved. If it "
                       "is on a drive that was disconnected, connect the drive again.")
            .arg(libraryFilePath());
    return QString("The music library \"%1\" was replaced by another file while it was in use; the changes made "
                   "to it since it was last saved are not in that file.")
        .arg(libraryFilePath());
}

bool MusicLibrary::beginChange(QString* why)
{
    if (state_ != State::Open && !open()) {
        *why = error_;
        return false;
    }
    if (lock_) {
        const Stamp stamp = currentStamp();
        if (stamp == loadedStamp_)
            return true;
        // The file is not the one read or last saved here: its drive went away, or another
        // library took its place (a drive mounted on the folder, or mounted again). Changes that
        // wait here cannot be saved into that one without losing what it holds.
        if (!stamp.exists || dirty_) {
            error_ = fileNotAsLoadedError(stamp);
            platform::systemLog(error_);
            *why = error_;
            return false;
        }
        // Nothing waits: the library that is there now is locked where it lies and read again.
        releaseLock();
    }
    QDir().mkpath(libraryFolder());
    const QString lockPath = libraryFolder() + "/.iTunes Music Library.lock";
    auto lock = std::make_unique<QLockFile>(lockPath);
    lock->setStaleLockTime(0);   // a live holder's lock never expires; a dead holder's does
    bool locked = lock->tryLock(0);
    if (!locked && lock->error() == QLockFile::LockFailedError && removeUnclaimedLock(lockPath))
        locked = lock->tryLock(0);
    if (!locked) {
        *why = lock->error() == QLockFile::LockFailedError ? "The music library is in use by another program."
                                                           : "The music library folder cannot be written.";
        return false;
    }
    lock_ = std::move(lock);
    // Another instance may have written the file since it was read here (or created it since
    // this one found none): its contents win over this one's unchanged copy.
    const Stamp stamp = currentStamp();
    if (stamp.exists && !(stamp == loadedStamp_)) {
        QString readError;
        loadedStamp_ = stamp;
        dirty_ = false;
        if (!readLibraryFile(stamp, &readError)) {
            clearContents();
            state_ = State::Unreadable;
            error_ = readError;
            lock_.reset();
            *why = readError;
            return false;
        }
    }
    return true;
}

void MusicLibrary::changed()
{
    dirty_ = true;
    if (savesHeld_ || saveTimer_.isActive())
        return;
    const qint64 interval = saveInterval_.count();
    // Without an event loop nothing would run the timer: save at once.
    if (!QAbstractEventDispatcher::instance() || !everSaved_ || sinceSave_.elapsed() >= interval) {
        saveNow();
        return;
    }
    saveTimer_.start(
        static_cast<int>(std::min<qint64>(interval - sinceSave_.elapsed(), std::numeric_limits<int>::max())));
}

void MusicLibrary::holdSaves(bool hold)
{
    savesHeld_ = hold;
    resolvedFolders_.clear();
    if (hold)
        saveTimer_.stop();
    else if (dirty_)
        saveNow();
}

bool MusicLibrary::saveHeldChanges()
{
    if (!savesHeld_ || !dirty_)
        return !dirty_;
    return saveNow();
}

bool MusicLibrary::flush()
{
    saveTimer_.stop();
    if (!dirty_)
        return true;
    return saveNow();
}

bool MusicLibrary::saveNow()
{
    // The timer runs on the main thread; while saves are held it stands still, and a worker's
    // save leaves it alone.
    if (saveTimer_.isActive())
        saveTimer_.stop();
    if (state_ != State::Open || !lock_)
        return !dirty_;
    // Never written over another file, nor anew where the file went away.
    if (const Stamp stamp = currentStamp(); !(stamp == loadedStamp_)) {
        error_ = fileNotAsLoadedError(stamp);
        platform::systemLog(error_);
        return false;
    }
    QVariantMap root = top_;
    root.insert("Date", QDateTime::currentDateTimeUtc());
    QVariantMap tracks = opaqueTracks_;
    for (const auto& [id, track] : tracks_)
        tracks.insert(QString::number(id), track);
    root.insert(kTracks, tracks);
    QVariantList playlists;
    playlists.reserve(static_cast<qsizetype>(playlists_.size()));
    for (const Playlist& p : playlists_) {
        if (p.raw.isValid()) {
            playlists.append(p.raw);
            continue;
        }
        QVariantMap entry = p.fields;
        entry.insert(kPlaylistItems, p.items);
        playlists.append(entry);
    }
    root.insert(kPlaylists, playlists);

    const QByteArray xml = itunes::libraryplist::writeXml(root, loadedStamp_.size);
    QString reason;
    if (!platform::saveFile(libraryFilePath(), xml, &reason)) {
        qCDebug(lcITunes).noquote() << "cannot save the music library" << libraryFilePath() << ":" << reason;
        error_ = QString("The music library \"%1\" could not be saved.").arg(libraryFilePath());
        platform::systemLog(error_);
        return false;
    }
    loadedStamp_ = currentStamp();
    dirty_ = false;
    everSaved_ = true;
    sinceSave_.start();
    writePlaylistFiles();
    return true;
}

void MusicLibrary::writePlaylistFiles()
{
    // File names are given in library order, so two playlists whose names end up alike get
    // "Name.m3u8" and "Name 2.m3u8" every time. Alike means alike without case: a music folder on
    // a disk that compares names so would take "Rock.m3u8" and "rock.m3u8" for one file, and the
    // second playlist's file would replace the first's.
    QSet<QString> taken;
    // The number each search for a numbered name goes on from, by the name's file name with the
    // number 1 without case: names whose files are alike there (alike without case, or alike in
    // all a long name's bytes that a file name keeps) are numbered alike. File names only ever get
    // taken, so numbers found taken stay taken, and many playlists of names alike cost one pass,
    // not one each.
    QHash<QString, int> nextNumber;
    for (Playlist& p : playlists_) {
        if (!p.isPlain())
            continue;
        const QString name = p.name();
        QString fileName = playlistFileName(name);
        if (taken.contains(fileName.toCaseFolded())) {
            int& next = nextNumber[playlistFileName(name, 1).toCaseFolded()];
            next = std::max(next, 2);
            do
                fileName = playlistFileName(name, next++);
            while (taken.contains(fileName.toCaseFolded()));
        }
        taken.insert(fileName.toCaseFolded());
        if (!p.m3uDirty)
            continue;

        QByteArray text = "#EXTM3U\n";
        for (const QVariant& item : std::as_const(p.items)) {
            const auto t = tracks_.find(item.toMap().value(kTrackID).toLongLong());
            if (t == tracks_.end())
                continue;
            const QVariantMap& track = t->second;
            const QString location = track.value(kLocation).toString();
            QString line;
            if (const auto path = pathFromFileUrl(location))
                line = hasControlCharacter(*path) ? fileUrlFromPath(*path) : *path;
            else if (!location.isEmpty())
                line = oneLine(location);
            else
                continue;
            const qint64 ms = track.value(kTotalTime).toLongLong();
            // Rounded without adding first: a file may hold any duration, the largest integer too.
            const qint64 seconds = ms > 0 ? ms / 1000 + (ms % 1000 >= 500 ? 1 : 0) : -1;
            const QString artist = oneLine(track.value(kArtist).toString());
            const QString title = oneLine(track.value(kName).toString());
            const QString display = artist.isEmpty() ? title : artist + " - " + title;
            text += "#EXTINF:" + QByteArray::number(seconds) + "," + display.toUtf8() + "\n";
            text += line.toUtf8() + "\n";
        }

        if (!QDir().mkpath(playlistsFolder()))
            qCDebug(lcITunes).noquote() << "cannot create the playlists folder" << playlistsFolder();
        const QString target = playlistsFolder() + "/" + fileName;
        if (QFileInfo(target).absolutePath() != QFileInfo(playlistsFolder()).absoluteFilePath())
            continue;   // cannot happen with playlistFileName(); never write elsewhere
        QString reason;
        if (platform::saveFile(target, text, &reason)) {
            p.m3uDirty = false;
        } else {
            qCDebug(lcITunes).noquote() << "cannot write the playlist file" << target << ":" << reason;
            platform::systemLog(QString("The playlist file \"%1\" could not be written.").arg(target));
        }
    }
}

// ---- Lookups ---------------------------------------------------------------------------------

QString MusicLibrary::newPersistentID()
{
    for (;;) {
        quint64 n = QRandomGenerator::global()->generate64();
        QString id(16, Qt::Uninitialized);
        for (qsizetype i = 15; i >= 0; --i, n >>= 4)
            id[i] = QLatin1Char(kUpperHexDigits[n & 0xF]);
        if (!usedPersistentIDs_.contains(id)) {
            usedPersistentIDs_.insert(id);
            return id;
        }
    }
}

qint64 MusicLibrary::newID()
{
    // Ids above every one read, or made since, are free: they count on from there.
    if (nextID_ > 0) {
        const qint64 id = nextID_;
        nextID_ = id < std::numeric_limits<qint64>::max() ? id + 1 : 0;
        return id;
    }
    // The file held the largest id there is: the lowest one that no track, kept entry or
    // playlist has, and that no playlist lists.
    const auto inUse = [this](qint64 id) {
        if (tracks_.count(id) != 0 || opaqueTracks_.contains(QString::number(id)))
            return true;
        return std::any_of(playlists_.cbegin(), playlists_.cend(), [id](const Playlist& p) {
            return (p.raw.isValid() ? p.raw.toMap() : p.fields).value(kPlaylistID).toLongLong() == id ||
                   p.members.contains(id);
        });
    };
    for (;;) {
        const qint64 id = searchedID_;
        searchedID_ = id < std::numeric_limits<qint64>::max() ? id + 1 : 1;
        if (!inUse(id))
            return id;
    }
}

QVariantMap* MusicLibrary::trackByPersistentID(const QString& persistentID, qint64* id)
{
    const auto it = byPersistentID_.constFind(persistentID.trimmed().toUpper());
    if (it == byPersistentID_.constEnd())
        return nullptr;
    const auto t = tracks_.find(it.value());
    if (t == tracks_.end())
        return nullptr;
    if (id)
        *id = t->first;
    return &t->second;
}

MusicLibrary::Playlist* MusicLibrary::plainPlaylistNamed(const QString& name)
{
    for (Playlist& p : playlists_)
        if (p.isPlain() && p.name() == name)
            return &p;
    return nullptr;
}

MusicLibrary::Playlist* MusicLibrary::masterPlaylist()
{
    for (Playlist& p : playlists_)
        if (p.isMaster())
            return &p;
    return nullptr;
}

MusicLibrary::Playlist& MusicLibrary::newPlaylist(const QString& name)
{
    Playlist p;
    p.fields.insert(kName, name);
    p.fields.insert(kPlaylistID, newID());
    p.fields.insert(kPlaylistPersistentID, newPersistentID());
    p.fields.insert("All Items", true);
    p.m3uDirty = true;
    playlists_.push_back(std::move(p));
    return playlists_.back();
}

void MusicLibrary::markPlaylistsOfTrack(qint64 id)
{
    for (Playlist& p : playlists_)
        if (p.members.contains(id))
            p.m3uDirty = true;
}

// ---- Handlers --------------------------------------------------------------------------------

QVariant MusicLibrary::runHandler(const QString& name, const QVariantList& params)
{
    if (name == kAddTrack)
        return addTrack(params);
    if (name == kTrackPath)
        return trackPath(params);
    if (name == kUpdateMetadata)
        return updateMetadata(params);
    if (name == kAddToPlaylist)
        return addToPlaylist(params);
    if (name == kCreatePlaylist)
        return createPlaylist(params);
    if (name == kTransferRatings)
        return transferRatings(params);
    if (name == kLibraryTracks)
        return libraryTracks(params);
    if (name == kLibraryPlaylists)
        return libraryPlaylists();
    return QString("The music library has no handler \"%1\".").arg(name);
}

QVariant MusicLibrary::addTrack(const QVariantList& params)
{
    const std::optional<QString> given = textParam(params, 0);
    if (!given || given->isEmpty())
        return "No file was given to add to the music library.";
    if (!QDir::isAbsolutePath(*given) || given->contains(QChar(0)))
        return QString("\"%1\" is not an absolute path.").arg(*given);
    const QString path = QDir::cleanPath(*given);
    const QFileInfo info(path);
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 ||
        (S_ISLNK(st.st_mode) ? !info.isFile() : !S_ISREG(st.st_mode)))
        return QString("There is no file at \"%1\".").arg(path);
    const qint64 size = S_ISLNK(st.st_mode) ? info.size() : static_cast<qint64>(st.st_size);

    QString why;
    if (!beginChange(&why))
        return why;
    // The same file again (by its path or the path it resolves to) is the same track.
    ensurePathIndex();
    const QString canonical = S_ISLNK(st.st_mode) ? info.canonicalFilePath() : resolvedPathOfFile(path);
    for (const QString& key : {path, canonical}) {
        const auto it = byPath_.constFind(key);
        if (it != byPath_.constEnd()) {
            const auto t = tracks_.find(it.value());
            if (t != tracks_.end())
                return t->second.value(kPersistentID).toString();
        }
    }

    const qint64 id = newID();
    const QString persistentID = newPersistentID();
    QVariantMap track;
    track.insert(kTrackID, id);
    track.insert(kPersistentID, persistentID);
    track.insert(kTrackType, QStringLiteral("File"));
    track.insert(kLocation, fileUrlFromPath(path));
    track.insert(kName, info.completeBaseName());
    const QString kind = kindForSuffix(info.suffix());
    if (!kind.isEmpty())
        track.insert(kKind, kind);
    track.insert(kSize, size);
    track.insert(kDateAdded, QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC));
    tracks_.insert_or_assign(tracks_.end(), id, track);
    // The new id is upper-case and already taken; the path is clean.
    byPersistentID_.insert(persistentID, id);
    byPath_.insert(path, id);
    if (!canonical.isEmpty() && canonical != path)
        byPath_.insert(canonical, id);

    Playlist* master = masterPlaylist();
    if (!master) {
        master = &newPlaylist("Library");
        master->fields.insert(kMaster, true);
        master->fields.insert(kVisible, false);
        master->m3uDirty = false;
    }
    master->items.append(QVariantMap{{kTrackID, id}});
    master->members.insert(id);
    changed();
    return persistentID;
}

QVariant MusicLibrary::trackPath(const QVariantList& params)
{
    const std::optional<QString> pid = textParam(params, 0);
    if (!pid || pid->isEmpty())
        return "No persistent ID was given.";
    if (!open())
        return error_;
    const QVariantMap* track = trackByPersistentID(*pid);
    if (!track)
        return QString("The music library has no track with the persistent ID \"%1\".").arg(*pid);
    const QString location = track->value(kLocation).toString();
    if (!pathFromFileUrl(location))
        return QString("The track \"%1\" has no file.").arg(*pid);
    return location;
}

QVariant MusicLibrary::updateMetadata(const QVariantList& params)
{
    // Item 18 is the duration; a caller that sends the first 17 only leaves "Total Time" as it is.
    if (params.size() != 17 && params.size() != 18)
        return QString("%1 takes 17 or 18 items, not %2.").arg(kUpdateMetadata).arg(params.size());
    const std::optional<QString> pid = textParam(params, 0);
    if (!pid || pid->isEmpty())
        return "No persistent ID was given.";
    QString why;
    if (!beginChange(&why))
        return why;
    qint64 id = 0;
    QVariantMap* track = trackByPersistentID(*pid, &id);
    if (!track)
        return QString("The music library has no track with the persistent ID \"%1\".").arg(*pid);

    struct Field {
        int item;   // 0-based
        QString key;
        bool isText;
        qint64 max;
    };
    static const Field fields[] = {
        {1, kName, true, 0},
        {2, kArtist, true, 0},
        {3, QStringLiteral("Genre"), true, 0},
        {4, QStringLiteral("Play Count"), false, std::numeric_limits<int32_t>::max()},
        {5, kRating, false, 100},
        {6, QStringLiteral("Year"), false, 9999},
        {7, QStringLiteral("Track Number"), false, 65535},
        {8, QStringLiteral("Track Count"), false, 65535},
        {9, kAlbum, true, 0},
        {10, QStringLiteral("Disc Number"), false, 65535},
        {11, QStringLiteral("Disc Count"), false, 65535},
        {12, QStringLiteral("Album Artist"), true, 0},
        {13, QStringLiteral("Composer"), true, 0},
        {14, QStringLiteral("Comments"), true, 0},
        {15, QStringLiteral("Description"), true, 0},
        {16, QStringLiteral("Long Description"), true, 0},
        {17, kTotalTime, false, std::numeric_limits<int32_t>::max()},
    };
    for (const Field& f : fields) {
        const QString& key = f.key;
        if (f.isText) {
            const std::optional<QString> v = textParam(params, f.item);
            if (!v)
                continue;   // null: leave the field as it is
            if (v->isEmpty())
                track->remove(key);
            else
                track->insert(key, v->left(kMaxTextField));
        } else {
            const std::optional<qint64> v = intParam(params, f.item);
            if (!v)
                continue;
            if (*v <= 0)
                track->remove(key);
            else
                track->insert(key, std::min(*v, f.max));
        }
    }
    markPlaylistsOfTrack(id);
    changed();
    return QString("");
}

QVariant MusicLibrary::addToPlaylist(const QVariantList& params)
{
    const std::optional<QString> name = textParam(params, 0);
    const std::optional<QString> pid = textParam(params, 1);
    if (!name || name->trimmed().isEmpty())
        return "No playlist name was given.";
    if (name->size() > kMaxPlaylistName)
        return "The playlist name is too long.";
    if (!pid || pid->isEmpty())
        return "No persistent ID was given.";
    QString why;
    if (!beginChange(&why))
        return why;
    qint64 id = 0;
    if (!trackByPersistentID(*pid, &id))
        return QString("The music library has no track with the persistent ID \"%1\".").arg(*pid);
    // Under the name the file gives back: after a reload the same name finds the same playlist.
    const QString stored = itunes::libraryplist::storedText(*name);
    Playlist* playlist = plainPlaylistNamed(stored);
    if (!playlist)
        playlist = &newPlaylist(stored);
    if (!playlist->members.contains(id)) {
        playlist->items.append(QVariantMap{{kTrackID, id}});
        playlist->members.insert(id);
        playlist->m3uDirty = true;
    }
    if (playlist->m3uDirty)
        changed();
    return QString("");
}

QVariant MusicLibrary::createPlaylist(const QVariantList& params)
{
    const std::optional<QString> name = textParam(params, 0);
    if (!name || name->trimmed().isEmpty())
        return "No playlist name was given.";
    if (name->size() > kMaxPlaylistName)
        return "The playlist name is too long.";
    QString why;
    if (!beginChange(&why))
        return why;
    if (const QString stored = itunes::libraryplist::storedText(*name); !plainPlaylistNamed(stored)) {
        newPlaylist(stored);
        changed();
    }
    return QString("");
}

QVariant MusicLibrary::transferRatings(const QVariantList& params)
{
    const std::optional<QString> pid = textParam(params, 0);
    if (!pid || pid->isEmpty())
        return "No persistent ID was given.";
    QString why;
    if (!beginChange(&why))
        return why;
    QVariantMap* track = trackByPersistentID(*pid);
    if (!track)
        return QString("The music library has no track with the persistent ID \"%1\".").arg(*pid);
    const std::optional<QString> rating = textParam(params, 1);
    if (!rating)
        return QString("");
    bool ok = false;
    const qint64 value = rating->trimmed().toLongLong(&ok);
    if (!ok)
        return QString("\"%1\" is not a rating.").arg(*rating);
    if (value <= 0)
        track->remove(kRating);
    else
        track->insert(kRating, std::min<qint64>(value, 100));
    changed();
    return QString("");
}

QVariant MusicLibrary::libraryTracks(const QVariantList& params)
{
    if (!open())
        return error_;
    // The dictionaries themselves: shared, not copied.
    QVariantList out;
    if (!params.isEmpty()) {
        for (qsizetype i = 0; i < params.size(); ++i)
            if (const std::optional<QString> pid = textParam(params, static_cast<int>(i)))
                if (const QVariantMap* track = trackByPersistentID(*pid))
                    out.append(QVariant(*track));
        return out;
    }
    out.reserve(static_cast<qsizetype>(tracks_.size()));
    for (const auto& [id, track] : tracks_)
        out.append(QVariant(track));
    return out;
}

QVariant MusicLibrary::libraryPlaylists()
{
    if (!open())
        return error_;
    static const QString keys[] = {kName,  kPlaylistID, kPlaylistPersistentID, kMaster, kVisible, kDistinguishedKind,
                                   kFolder};
    QVariantList out;
    for (const Playlist& p : playlists_) {
        if (p.raw.isValid())
            continue;
        QVariantMap entry;
        for (const QString& key : keys) {
            const auto it = p.fields.constFind(key);
            if (it != p.fields.constEnd())
                entry.insert(key, it.value());
        }
        entry.insert("Smart", p.fields.contains("Smart Info") || p.fields.contains("Smart Criteria"));
        out.append(entry);
    }
    return out;
}
