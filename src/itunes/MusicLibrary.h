#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QLockFile>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <vector>

// The local music library: "<Music>/iTunes/iTunes Music Library.xml" in the iTunes library
// property-list format, the media folder "<Music>/iTunes/iTunes Media" and one M3U8 file per
// user playlist in "<Music>/iTunes/Playlists". Players of the desktop read these files.
//
// All access goes through runHandler() with the script handler names below. Every answer is a
// text or a list; a handler that fails answers a non-empty error text (never a persistent id).
//
// The file is read at the first handler call; when there is none, a new library is created
// and registered in the "com.apple.iApps" domain ("iTunesRecentDatabases"), so the settings'
// music-folder lookup finds the media folder. An existing file that cannot be read is never
// written: every handler then answers an error text.
//
// Changes are saved atomically, at most once per save interval (pending changes are written by
// a timer, by flush(), when the application quits and when the object is destroyed), under a
// lock file that keeps a second running instance from writing the same library.
//
// Not thread-safe: one thread at a time uses the object. It lives on the main thread, where its
// save timer runs; another thread may call its handlers only while saves are held.
class MusicLibrary {
public:
    // Handlers. Parameters are texts, integers or null (an invalid QVariant).
    static inline const QString kAddTrack = QStringLiteral("add_track_to_itunes");           // path -> persistent id
    static inline const QString kTrackPath = QStringLiteral("get_track_path");               // id -> file URL
    static inline const QString kUpdateMetadata = QStringLiteral("update_track_metadata");   // 17 or 18 items -> ""
    static inline const QString kAddToPlaylist = QStringLiteral("add_to_playlist");          // name, id -> ""
    static inline const QString kCreatePlaylist = QStringLiteral("create_playlist");         // name -> ""
    static inline const QString kTransferRatings = QStringLiteral("transfer_ratings");       // id, rating -> ""
    // Read side: every track's dictionary ("Track Type", "Location", "Persistent ID", "Name",
    // "Artist", "Album", ...) in Track ID order (given persistent IDs: the tracks of those, in
    // their order, an unknown one left out), and a list of every playlist's {"Name", "Playlist ID",
    // "Playlist Persistent ID", "Master", "Visible", "Distinguished Kind", "Folder", "Smart"}.
    static inline const QString kLibraryTracks = QStringLiteral("library_tracks");
    static inline const QString kLibraryPlaylists = QStringLiteral("library_playlists");

    explicit MusicLibrary(const QString& musicFolder, std::chrono::milliseconds saveInterval = std::chrono::seconds(1));
    ~MusicLibrary();
    MusicLibrary(const MusicLibrary&) = delete;
    MusicLibrary& operator=(const MusicLibrary&) = delete;

    QString musicFolder() const { return musicFolder_; }
    QString libraryFolder() const;     // <Music>/iTunes
    QString libraryFilePath() const;   // <Music>/iTunes/iTunes Music Library.xml
    QString mediaFolder() const;       // <Music>/iTunes/iTunes Media
    QString playlistsFolder() const;   // <Music>/iTunes/Playlists

    QVariant runHandler(const QString& name, const QVariantList& params);

    // Reads the library (or creates a new one). False when it cannot be used; lastError() says why.
    bool open();
    // Registers the library in the "com.apple.iApps" domain without reading it; a library used for
    // the first time is created (as open() creates it) first. False when there is none and it
    // cannot be created.
    bool registerLibrary();
    QString lastError() const { return error_; }
    bool hasUnsavedChanges() const { return dirty_; }
    // Writes pending changes now. True when nothing is left unsaved.
    bool flush();
    // While saves are held, changes wait in memory (a job of many changes saves once); letting
    // go saves what waits. Quitting and destruction save as always.
    void holdSaves(bool hold);
    bool savesAreHeld() const { return savesHeld_; }
    // While saves are held: writes the changes that wait now; saves stay held. On any thread
    // that may use the object then (the save timer stands still while saves are held).
    // True when nothing is left unsaved.
    bool saveHeldChanges();

    // The library file as it stood on disk: its size, change time and inode.
    struct Stamp {
        bool exists = false;
        qint64 size = 0;
        qint64 modified = 0;
        quint64 inode = 0;
        bool operator==(const Stamp&) const = default;
    };
    // The library file of a music folder read, parsed and indexed, for open() to take over.
    struct Contents;
    struct ParsedFile {
        ParsedFile();
        ~ParsedFile();
        Stamp stamp;                          // the file as it was before it was read
        std::unique_ptr<Contents> contents;   // none: the file is no library (error says why)
        QString error;
    };
    // Reads and parses the library file of the music folder; on any thread (the parse of a large
    // library takes long: a worker does it, and open() on the main thread only takes it over).
    static std::shared_ptr<ParsedFile> parseLibraryFile(const QString& musicFolder);
    // Keeps a parse for the next open(), which takes it when the file is still the one parsed.
    void adoptParsedFile(std::shared_ptr<ParsedFile> parsed) { parsed_ = std::move(parsed); }
    bool isOpen() const { return state_ == State::Open; }

    // "file://localhost" + the percent-encoded path.
    static QString fileUrlFromPath(const QString& path);
    // The path of a "file://localhost/..." or "file:///..." URL; nullopt for anything else.
    static std::optional<QString> pathFromFileUrl(const QString& url);
    // The M3U8 file name of a playlist name: no folder separator, NUL, line break or leading
    // dot survives, and the name fits a file system's name limit. A number above 0 is added as
    // " number", kept whole where the name is cut to fit.
    static QString playlistFileName(const QString& playlistName, int number = 0);

private:
    struct Playlist {
        QVariant raw;         // an entry that is no dictionary, or whose items are no list, kept as it was
        QVariantMap fields;   // without "Playlist Items"
        QVariantList items;   // {"Track ID": n}, kept as read
        QSet<qint64> members;
        bool m3uDirty = false;
        bool isMaster() const;
        bool isPlain() const;   // a user playlist: not master, smart, folder or special
        QString name() const;
    };

    QVariant addTrack(const QVariantList& params);
    QVariant trackPath(const QVariantList& params);
    QVariant updateMetadata(const QVariantList& params);
    QVariant addToPlaylist(const QVariantList& params);
    QVariant createPlaylist(const QVariantList& params);
    QVariant transferRatings(const QVariantList& params);
    QVariant libraryTracks(const QVariantList& params);
    QVariant libraryPlaylists();

    static Stamp stampOf(const QString& path);
    Stamp currentStamp() const { return stampOf(libraryFilePath()); }
    // The contents of the library file as it is now (stamp), from the adopted parse when it is
    // of that file, else read again.
    bool readLibraryFile(const Stamp& stamp, QString* error);
    void clearContents();
    void createNewLibrary();
    void ensurePathIndex();
    // The path a file that is no link resolves to: its folder's resolved path (kept while saves
    // are held: a job adds many files into the same few folders) and its name. Empty when the
    // folder does not resolve.
    QString resolvedPathOfFile(const QString& path);
    void registerRecentDatabase();
    // Takes the lock (reloading the file when another program changed it since it was read).
    // Refused while the file is not the one read or last saved here and changes wait, or when
    // it went away.
    bool beginChange(QString* error);
    void releaseLock();
    // Why a change or save is refused when the file is not the one read or last saved here.
    QString fileNotAsLoadedError(const Stamp& now) const;
    void changed();
    bool saveNow();
    void writePlaylistFiles();
    QVariantMap* trackByPersistentID(const QString& persistentID, qint64* id = nullptr);
    Playlist* plainPlaylistNamed(const QString& name);
    Playlist& newPlaylist(const QString& name);
    Playlist* masterPlaylist();
    QString newPersistentID();
    // An id no track, other entry or playlist of the library has, and that no playlist lists.
    qint64 newID();
    void markPlaylistsOfTrack(qint64 id);

    enum class State { Closed, Open, Unreadable };

    QString musicFolder_;
    std::chrono::milliseconds saveInterval_;
    State state_ = State::Closed;
    QString error_;
    Stamp loadedStamp_;
    std::shared_ptr<ParsedFile> parsed_;

    QVariantMap top_;                        // every top-level key but "Tracks" and "Playlists"
    std::map<qint64, QVariantMap> tracks_;   // by Track ID
    QVariantMap opaqueTracks_;               // entries that are not a numbered dictionary
    std::vector<Playlist> playlists_;
    QHash<QString, qint64> byPersistentID_;   // upper-case id -> Track ID
    QHash<QString, qint64> byPath_;           // clean absolute path -> Track ID
    bool pathIndexBuilt_ = false;
    QHash<QString, QString> resolvedFolders_;   // folder -> its resolved path, while saves are held
    QSet<QString> usedPersistentIDs_;
    qint64 nextID_ = 1;   // 0: no id above those in use; new ones are searched for from searchedID_
    qint64 searchedID_ = 1;

    bool dirty_ = false;
    bool savesHeld_ = false;
    bool everSaved_ = false;
    QElapsedTimer sinceSave_;
    QTimer saveTimer_;
    std::unique_ptr<QLockFile> lock_;
};
