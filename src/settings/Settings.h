#pragma once

#include "platform/UserDefaults.h"

#include <QString>
#include <QVariant>

#include <mutex>
#include <optional>

// What happens when the target file of a track exists.
enum FileExistsPolicy { FileExistsNumberedCopy = 0, FileExistsOverwrite = 1, FileExistsSkip = 2 };
// Where transferred tracks go by default.
enum SaveLocationKind { SaveLocationITunes = 0, SaveLocationHome = 1, SaveLocationDesktop = 2, SaveLocationCustom = 3 };

// The one preferences object of the process. Getters read the defaults at each call, setters
// store and flush at once; only the diagnostics paths are kept in the object.
class Settings {
public:
    explicit Settings(platform::UserDefaults& defaults);

    static Settings& settings();

    // The first-start set-up on a first start; at every start the stored save folder becomes what
    // the location settings give now, and "avoidDuplicates" is reset.
    void SetDefaultsForFirstRun();
    void RestoreDefaults();

    static QString saveLocation();
    // saveLocation() for this object's domain.
    QString currentSaveLocation() const;
    static QString iTunesMusicPath();
    static QVariant ValueFromBundle(const QString& key);
    static void Website();
    static void Support();
    static void MsgBox(const QString& message);

    // The setting that protects the diagnostics archive; its default lives in one place.
    static QString defaultDiagnosticArchivePassword();
    QString diagnosticArchivePassword() const;
    void setDiagnosticArchivePassword(const QString& password);

    bool isFirstRun() const;
    void setIsFirstRun(bool v);
    bool checkForUpdates() const;
    void setCheckForUpdates(bool v);
    int slType() const;
    void setSlType(int v);
    int foType() const;
    void setFoType(int v);
    bool pauseITunesPlaying() const;
    void setPauseITunesPlaying(bool v);
    QString customLocation() const;
    void setCustomLocation(const QString& v);
    bool trackOrganized() const;
    void setTrackOrganized(bool v);
    bool copyMeta() const;
    void setCopyMeta(bool v);
    QString transferDestinationPath() const;
    void setTransferDestinationPath(const QString& v);
    QString transferFilePattern() const;
    void setTransferFilePattern(const QString& v);
    QString transferPhotoPath() const;
    void setTransferPhotoPath(const QString& v);
    QString iTunesXMLFile() const;
    void setITunesXMLFile(const QString& v);
    bool importToiTunes() const;
    void setImportToiTunes(bool v);
    bool addToPlaylist() const;
    void setAddToPlaylist(bool v);
    bool avoidDuplicates() const;
    void setAvoidDuplicates(bool v);
    bool hideExistingTracks() const;
    void setHideExistingTracks(bool v);
    bool metaTitle() const;
    void setMetaTitle(bool v);
    bool metaArtist() const;
    void setMetaArtist(bool v);
    bool metaAlbum() const;
    void setMetaAlbum(bool v);
    bool metaRating() const;
    void setMetaRating(bool v);
    bool metaPlaycount() const;
    void setMetaPlaycount(bool v);
    bool metaDiscNumber() const;
    void setMetaDiscNumber(bool v);
    bool metaAlbumArtist() const;
    void setMetaAlbumArtist(bool v);
    bool metaComposer() const;
    void setMetaComposer(bool v);
    bool metaComment() const;
    void setMetaComment(bool v);
    bool metaDescription() const;
    void setMetaDescription(bool v);
    bool metaLongDescription() const;
    void setMetaLongDescription(bool v);
    bool choosePlaylist() const;
    void setChoosePlaylist(bool v);
    std::optional<QString> defaultPlaylistName() const;
    void setDefaultPlaylistName(const std::optional<QString>& v);
    bool showWelcome() const;
    void setShowWelcome(bool v);

    // Paths of the staged device databases in diagnose mode; in memory only.
    std::optional<QString> devLibraryFilePath() const;
    void setDevLibraryFilePath(const std::optional<QString>& p);
    std::optional<QString> devDynamicFilePath() const;
    void setDevDynamicFilePath(const std::optional<QString>& p);
    std::optional<QString> devLocationFilePath() const;
    void setDevLocationFilePath(const std::optional<QString>& p);

    platform::UserDefaults& defaults() const { return defaults_; }

private:
    // The keys are literals (QStringLiteral): a job reads the same preferences for every track.
    bool readBool(const QString& key) const;
    // The stored number; one beyond int's range reads as the nearest end, which is no kind or
    // policy, instead of wrapping onto one.
    int readInt(const QString& key) const;
    void storeBool(const char* key, bool v);
    void storeInt(const char* key, int v);
    QString readPresentString(const QString& key) const;
    void storeString(const char* key, const QString& v);

    platform::UserDefaults& defaults_;
    mutable std::mutex pathsLock_;
    std::optional<QString> devLibraryFilePath_, devDynamicFilePath_, devLocationFilePath_;
};
