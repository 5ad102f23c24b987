/*
 * Holds typed accessors for the stored preferences, plus a few helpers for bundle values, links
 * and alerts. The accessors go through small read and store functions, which decide what an absent
 * or out-of-range value reads as. The first call of settings() creates the shared object and runs
 * the start-up set-up before any caller gets it. The save folder is derived by
 * currentSaveLocation() from the location settings and also stored under its own key, so the
 * stored copy follows a changed setting only when SetDefaultsForFirstRun() or RestoreDefaults()
 * runs again or a caller stores it.
 */
#include "settings/Settings.h"

#include "platform/BundleInfo.h"
#include "platform/Dialogs.h"
#include "platform/Folders.h"
#include "settings/Helpers.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include <algorithm>
#include <limits>

Settings::Settings(platform::UserDefaults& defaults) : defaults_(defaults) {}

Settings& Settings::settings()
{
    // The initialiser of a local static runs once, even when several threads arrive together, and
    // the others wait until the set-up is done. Code reached from SetDefaultsForFirstRun() must
    // not call settings() or saveLocation(): entering this initialisation again from within is
    // undefined. The object is never deleted, so it can still be used while other statics are
    // destroyed at exit.
    static Settings* instance = [] {
        auto* s = new Settings(platform::UserDefaults::standard());
        s->SetDefaultsForFirstRun();
        return s;
    }();
    return *instance;
}

void Settings::SetDefaultsForFirstRun()
{
    // RestoreDefaults() leaves the playlist name alone, so the bundle's name is put there on a
    // first run only and a later reset keeps the user's choice.
    if (isFirstRun()) {
        RestoreDefaults();
        setIsFirstRun(false);
        setDefaultPlaylistName(ValueFromBundle("CFBundleName").toString());
        setTransferFilePattern("/$a/$b/$n $t");
    }
    // The save folder is what the location settings give as they stand now: the music library's
    // folder may have been registered, moved or lost since the folder was stored.
    const QString location = currentSaveLocation();
    // The contains() test matters when both sides are empty: with location type 3 and no custom
    // folder, the location is "" and an absent path also reads as "", so the comparison alone
    // would leave the key unwritten. A path stored by hand that differs from the location settings
    // lasts until the next start, when it is replaced here.
    if (!defaults_.contains("transferDestinationPath") || transferDestinationPath() != location)
        setTransferDestinationPath(location);
    setAvoidDuplicates(false);
}

// Resets the transfer and metadata options. The custom folder, photo path, library XML path,
// playlist name, update check, welcome flag, track organisation and archive password keep their
// values.
void Settings::RestoreDefaults()
{
    setPauseITunesPlaying(true);
    setFoType(0);
    setSlType(0);
    setTransferFilePattern("/$a/$b/$n $t");
    // Must come after setSlType(0), because the folder is computed from the stored type: with an
    // old type of 2, the other order would store the desktop folder.
    setTransferDestinationPath(currentSaveLocation());
    setChoosePlaylist(true);
    setImportToiTunes(true);
    setAddToPlaylist(true);
    setAvoidDuplicates(false);
    setHideExistingTracks(false);
    setCopyMeta(true);
    setMetaTitle(true);
    setMetaArtist(true);
    setMetaAlbum(true);
    setMetaRating(true);
    setMetaPlaycount(true);
    setMetaDiscNumber(true);
    setMetaAlbumArtist(true);
    setMetaComposer(true);
    setMetaComment(true);
    setMetaDescription(true);
    setMetaLongDescription(true);
}

QString Settings::saveLocation() { return settings().currentSaveLocation(); }

QString Settings::currentSaveLocation() const
{
    // The type is whatever number is stored, not a checked enum value. The default branch takes 3
    // (custom) and every unknown number, such as 7 or -1, and gives "" when no custom folder has
    // been stored, so callers must be ready for an empty path.
    switch (slType()) {
    case SaveLocationITunes:
        return iTunesMusicPath();
    case SaveLocationHome:
        return platform::folders().home;
    case SaveLocationDesktop:
        return platform::folders().desktop;
    default:
        return customLocation();
    }
}

// Tries the folder of the most recently listed library first, then the platform's music folder,
// then "Music" below the home folder. The last two are returned without a check that they exist.
QString Settings::iTunesMusicPath()
{
    const auto& f = platform::folders();
    auto iApps = platform::UserDefaults::persistentDomain("com.apple.iApps");
    const QStringList recent = iApps->stringArrayForKey("iTunesRecentDatabases");
    if (!recent.isEmpty()) {
        // Entries are percent-encoded file URLs. One whose path part is
        // /Disk/iTunes/My%20Library.xml becomes /Disk/iTunes/My Library.xml here, and its folder
        // /Disk/iTunes is then searched. Later entries of the list are not tried when the first
        // one leads nowhere.
        QString first = QUrl::fromPercentEncoding(recent.first().toUtf8());
        first.replace("file://localhost", "");
        // The folder of the library file; a name without any folder, or with a relative one,
        // leaves none (not ".", the folder the program runs in, nor one below it).
        const QString folder = Helpers::deletingLastPathComponent(first);
        QFileInfo info(folder);
        if (QDir::isAbsolutePath(folder) && info.exists() && info.isDir()) {
            QDir dir(folder);
            // "iTunes Music" wins when both subfolders exist; with neither, the library's own
            // folder is the answer.
            if (QFileInfo(dir.filePath("iTunes Music")).isDir())
                return dir.filePath("iTunes Music");
            if (QFileInfo(dir.filePath("iTunes Media")).isDir())
                return dir.filePath("iTunes Media");
            return folder;
        }
    }
    if (!f.music.isEmpty())
        return f.music;
    return QDir(f.home).filePath("Music");
}

QVariant Settings::ValueFromBundle(const QString& key) { return platform::bundleValue(key); }

void Settings::Website() { QDesktopServices::openUrl(QUrl(ValueFromBundle("CFBundleURLCompany").toString())); }

void Settings::Support()
{
    QDesktopServices::openUrl(QUrl(QString("mailto:%1").arg(ValueFromBundle("CFBundleEmailSupport").toString())));
}

void Settings::MsgBox(const QString& message) { platform::dialogs().runAlert({message, QString(), {"OK"}}); }

QString Settings::defaultDiagnosticArchivePassword() { return QStringLiteral("ZephyrLanternCove"); }

// Asks contains() first so that a stored empty password is returned as it is; the default stands
// in only while nothing is stored.
QString Settings::diagnosticArchivePassword() const
{
    if (!defaults_.contains("DiagnosticArchivePassword"))
        return defaultDiagnosticArchivePassword();
    return defaults_.stringForKey("DiagnosticArchivePassword");
}

void Settings::setDiagnosticArchivePassword(const QString& password)
{
    storeString("DiagnosticArchivePassword", password);
}

bool Settings::readBool(const QString& key) const { return defaults_.boolForKey(key); }
int Settings::readInt(const QString& key) const
{
    // Without the clamp a stored 4294967297 would be cut to 1, which as a location type means the
    // home folder. It reads as 2147483647 instead and ends in the default branch of
    // currentSaveLocation().
    return static_cast<int>(std::clamp<qint64>(defaults_.integerForKey(key), std::numeric_limits<int>::min(),
                                               std::numeric_limits<int>::max()));
}
void Settings::storeBool(const char* key, bool v)
{
    defaults_.setBool(key, v);
    defaults_.synchronize();
}
void Settings::storeInt(const char* key, int v)
{
    defaults_.setInteger(key, v);
    defaults_.synchronize();
}
QString Settings::readPresentString(const QString& key) const
{
    if (!defaults_.contains(key))
        return QString("");
    return defaults_.stringForKey(key);
}
void Settings::storeString(const char* key, const QString& v)
{
    // A null string is stored as an empty one, so no value passed here removes a key. Removal
    // matters to readers that use contains(), and setDefaultPlaylistName() does it explicitly.
    defaults_.setObject(key, QVariant(v.isNull() ? QString("") : v));
    defaults_.synchronize();
}

bool Settings::isFirstRun() const
{
    // An absent flag counts as a first run, which is what a new domain has. Storing true makes the
    // next start restore the defaults again.
    return !defaults_.contains("isFirstRun") || readBool(QStringLiteral("isFirstRun"));
}
void Settings::setIsFirstRun(bool v) { storeBool("isFirstRun", v); }
bool Settings::checkForUpdates() const { return readBool(QStringLiteral("AutoCheckForUpdates")); }
void Settings::setCheckForUpdates(bool v) { storeBool("AutoCheckForUpdates", v); }
int Settings::slType() const { return readInt(QStringLiteral("SaveLocationType")); }
// Changes the type alone. The stored transferDestinationPath keeps the old folder until it is
// stored again, while currentSaveLocation() follows at once.
void Settings::setSlType(int v) { storeInt("SaveLocationType", v); }
int Settings::foType() const { return readInt(QStringLiteral("FileOptionType")); }
void Settings::setFoType(int v) { storeInt("FileOptionType", v); }
bool Settings::pauseITunesPlaying() const { return readBool(QStringLiteral("PauseITunesWhilePlaying")); }
void Settings::setPauseITunesPlaying(bool v) { storeBool("PauseITunesWhilePlaying", v); }
QString Settings::customLocation() const { return readPresentString(QStringLiteral("CustomLocation")); }
void Settings::setCustomLocation(const QString& v) { storeString("CustomLocation", v); }
bool Settings::trackOrganized() const { return readBool(QStringLiteral("TrackOrganized")); }
void Settings::setTrackOrganized(bool v) { storeBool("TrackOrganized", v); }
bool Settings::copyMeta() const { return readBool(QStringLiteral("CopyMetaData")); }
void Settings::setCopyMeta(bool v) { storeBool("CopyMetaData", v); }
QString Settings::transferDestinationPath() const
{
    return readPresentString(QStringLiteral("transferDestinationPath"));
}
void Settings::setTransferDestinationPath(const QString& v) { storeString("transferDestinationPath", v); }
QString Settings::transferFilePattern() const { return readPresentString(QStringLiteral("transferFilePattern")); }
void Settings::setTransferFilePattern(const QString& v) { storeString("transferFilePattern", v); }
QString Settings::transferPhotoPath() const { return readPresentString(QStringLiteral("transferPhotoPath")); }
void Settings::setTransferPhotoPath(const QString& v) { storeString("transferPhotoPath", v); }
QString Settings::iTunesXMLFile() const { return readPresentString(QStringLiteral("iTunesXMLFile")); }
void Settings::setITunesXMLFile(const QString& v) { storeString("iTunesXMLFile", v); }
bool Settings::importToiTunes() const { return readBool(QStringLiteral("importToiTunes")); }
void Settings::setImportToiTunes(bool v) { storeBool("importToiTunes", v); }
bool Settings::addToPlaylist() const { return readBool(QStringLiteral("addToPlaylist")); }
void Settings::setAddToPlaylist(bool v) { storeBool("addToPlaylist", v); }
bool Settings::avoidDuplicates() const { return readBool(QStringLiteral("avoidDuplicates")); }
void Settings::setAvoidDuplicates(bool v) { storeBool("avoidDuplicates", v); }
bool Settings::hideExistingTracks() const { return readBool(QStringLiteral("hideExistingTracks")); }
void Settings::setHideExistingTracks(bool v) { storeBool("hideExistingTracks", v); }
bool Settings::metaTitle() const { return readBool(QStringLiteral("metaTitle")); }
void Settings::setMetaTitle(bool v) { storeBool("metaTitle", v); }
bool Settings::metaArtist() const { return readBool(QStringLiteral("metaArtist")); }
void Settings::setMetaArtist(bool v) { storeBool("metaArtist", v); }
bool Settings::metaAlbum() const { return readBool(QStringLiteral("metaAlbum")); }
void Settings::setMetaAlbum(bool v) { storeBool("metaAlbum", v); }
bool Settings::metaRating() const { return readBool(QStringLiteral("metaRating")); }
void Settings::setMetaRating(bool v) { storeBool("metaRating", v); }
bool Settings::metaPlaycount() const { return readBool(QStringLiteral("metaPlaycount")); }
void Settings::setMetaPlaycount(bool v) { storeBool("metaPlaycount", v); }
bool Settings::metaDiscNumber() const { return readBool(QStringLiteral("metaDiscNumber")); }
void Settings::setMetaDiscNumber(bool v) { storeBool("metaDiscNumber", v); }
bool Settings::metaAlbumArtist() const { return readBool(QStringLiteral("metaAlbumArtist")); }
void Settings::setMetaAlbumArtist(bool v) { storeBool("metaAlbumArtist", v); }
bool Settings::metaComposer() const { return readBool(QStringLiteral("metaComposer")); }
void Settings::setMetaComposer(bool v) { storeBool("metaComposer", v); }
bool Settings::metaComment() const { return readBool(QStringLiteral("metaComment")); }
void Settings::setMetaComment(bool v) { storeBool("metaComment", v); }
bool Settings::metaDescription() const { return readBool(QStringLiteral("metaDescription")); }
void Settings::setMetaDescription(bool v) { storeBool("metaDescription", v); }
bool Settings::metaLongDescription() const { return readBool(QStringLiteral("metaLongDescription")); }
void Settings::setMetaLongDescription(bool v) { storeBool("metaLongDescription", v); }
bool Settings::choosePlaylist() const { return readBool(QStringLiteral("choosePlaylist")); }
void Settings::setChoosePlaylist(bool v) { storeBool("choosePlaylist", v); }
// nullopt means that no name is stored; this differs from the string getters built on
// readPresentString(), which give "" for an absent key.
std::optional<QString> Settings::defaultPlaylistName() const
{
    QVariant v = defaults_.objectForKey("defaultPlaylistName");
    if (!v.isValid())
        return std::nullopt;
    return defaults_.stringForKey("defaultPlaylistName");
}
void Settings::setDefaultPlaylistName(const std::optional<QString>& v)
{
    // nullopt deletes the key, so that the getter gives nullopt again rather than an empty name.
    if (v)
        defaults_.setObject("defaultPlaylistName", QVariant(*v));
    else
        defaults_.removeObject("defaultPlaylistName");
    defaults_.synchronize();
}
bool Settings::showWelcome() const
{
    // Absent reads as true, so the welcome is on until false is stored. RestoreDefaults() does not
    // bring it back.
    return !defaults_.contains("showWelcome") || readBool(QStringLiteral("showWelcome"));
}
void Settings::setShowWelcome(bool v) { storeBool("showWelcome", v); }

std::optional<QString> Settings::devLibraryFilePath() const
{
    // The copy returned is made while the lock is held, so a setter on another thread cannot
    // change the string during the copy. The three paths share this lock, but each call takes it
    // anew: reading all three is not one atomic step, and a setter may run in between.
    std::lock_guard<std::mutex> g(pathsLock_);
    return devLibraryFilePath_;
}
void Settings::setDevLibraryFilePath(const std::optional<QString>& p)
{
    std::lock_guard<std::mutex> g(pathsLock_);
    devLibraryFilePath_ = p;
}
std::optional<QString> Settings::devDynamicFilePath() const
{
    std::lock_guard<std::mutex> g(pathsLock_);
    return devDynamicFilePath_;
}
void Settings::setDevDynamicFilePath(const std::optional<QString>& p)
{
    std::lock_guard<std::mutex> g(pathsLock_);
    devDynamicFilePath_ = p;
}
std::optional<QString> Settings::devLocationFilePath() const
{
    std::lock_guard<std::mutex> g(pathsLock_);
    return devLocationFilePath_;
}
void Settings::setDevLocationFilePath(const std::optional<QString>& p)
{
    // The lock is not recursive, so code holding it must not call one of the other path accessors.
    // Passing nullopt clears the path.
    std::lock_guard<std::mutex> g(pathsLock_);
    devLocationFilePath_ = p;
}
