/*
 * Exercises MusicLibrary on temporary music folders, with real files, links, permissions and lock
 * files. A test sends requests by handler name through runHandler, makes the library save with
 * flush(), holdSaves(false) or its destructor, and then reads the XML and the .m3u8 files back
 * from disk to see what was really written. An answer is an empty string for done, a persistent ID
 * for an added track, a file URL or list for a query, or an error text. A library that goes out of
 * scope also gives up its lock, which is why many tests use inner blocks before opening the same
 * folder again. The later tests start from files written by other programs, damaged ones and
 * folders that are swapped while open.
 */
#include "ItunesTestSupport.h"
#include "TestEnvironment.h"
#include "itunes/MusicLibrary.h"
#include "itunes/iTunesLibrary.h"
#include "itunes/iTunesWrapper.h"
#include "platform/Plist.h"
#include "platform/UserDefaults.h"
#include "settings/Settings.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSet>
#include <QUrl>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// The save interval for tests that decide themselves when to save: an hour is longer than any test
// runs, so the timer does not write behind their back.
const auto kNoTimer = std::chrono::hours(1);

// Gives each test fresh temporary folders that outlive the libraries made in its body. The helpers
// look at the files on disk and not at the library's memory, so they see a change only after it
// has been saved.
struct LibraryFixture : ::testing::Test {
    testsupport::TempFolders folders;

    // The default content is 10 bytes long, and one test expects that as the track's size. Folders
    // on the way are made as needed. EXPECT is used because ASSERT cannot leave a function that
    // returns a value.
    QString makeFile(const QString& relative, const QByteArray& bytes = "audio data")
    {
        const QString path = folders.music() + "/" + relative;
        EXPECT_TRUE(testsupport::writeFile(path, bytes));
        return path;
    }
    // Reads with the shared reader, so what the library wrote is judged by other code than its own
    // fast path. A file that cannot be read fails the test and gives an empty map, on which the
    // lookups below find nothing.
    static QVariantMap readLibrary(const MusicLibrary& library)
    {
        const auto root = platform::plist::readFile(library.libraryFilePath());
        EXPECT_TRUE(root.has_value());
        return root ? root->toMap() : QVariantMap();
    }
    // Searches the values, since "Tracks" is keyed by Track ID, a number the library picks, while
    // a test knows the persistent ID it was answered. The comparison is exact in case; no match
    // gives an empty map.
    static QVariantMap trackOf(const QVariantMap& root, const QString& persistentID)
    {
        const QVariantMap tracks = root.value("Tracks").toMap();
        for (const QVariant& t : tracks)
            if (t.toMap().value("Persistent ID").toString() == persistentID)
                return t.toMap();
        return {};
    }
    // Gives the first playlist of the name, the master included. Where several share a name, as in
    // the placement test, the list has to be walked by hand.
    static QVariantMap playlistOf(const QVariantMap& root, const QString& name)
    {
        for (const QVariant& p : root.value("Playlists").toList())
            if (p.toMap().value("Name").toString() == name)
                return p.toMap();
        return {};
    }
    // Keeps the order and any duplicates, so comparing with an exact list also proves that a track
    // is in the playlist once.
    static QList<qint64> members(const QVariantMap& playlist)
    {
        QList<qint64> ids;
        for (const QVariant& item : playlist.value("Playlist Items").toList())
            ids.append(item.toMap().value("Track ID").toLongLong());
        return ids;
    }
    // Takes off one final line break, which would otherwise show up as an empty last line. An
    // empty text gives a single empty string, not an empty list.
    static QStringList lines(const QString& path)
    {
        QString text = QString::fromUtf8(testsupport::readFile(path));
        if (text.endsWith('\n'))
            text.chop(1);
        return text.split('\n');
    }
    // Tells an error text from the two other string answers, the empty one for done and a
    // persistent ID for an added track. A list is no error either.
    static bool isError(const QVariant& answer)
    {
        return answer.typeId() == QMetaType::QString && !answer.toString().isEmpty() &&
               !iTunesWrapper::isPersistentID(answer.toString());
    }
};

// The items of an update: 17, or up to the highest item given.
QVariantList metadata(const QString& persistentID, const std::map<int, QVariant>& items)
{
    // Items are numbered from 1 and stored at their number less one, so item 18 needs a list of 18
    // and lies at index 17. The map is sorted, so its last key is the highest. Entries not given
    // stay invalid QVariants, which the handler takes as "leave this field alone". Keys begin at
    // 2, as item 1 is the ID itself.
    QVariantList list(std::max(17, items.empty() ? 0 : items.rbegin()->first));
    list[0] = persistentID;
    for (const auto& [item, value] : items)
        list[item - 1] = value;
    return list;
}

}   // namespace

TEST_F(LibraryFixture, FirstUseCreatesTheLibraryFileMediaFolderAndRegistration)
{
    MusicLibrary library(folders.music());
    EXPECT_EQ(library.libraryFilePath(), folders.music() + "/iTunes/iTunes Music Library.xml");
    ASSERT_TRUE(library.open()) << library.lastError().toStdString();

    const QVariantMap root = readLibrary(library);
    EXPECT_EQ(root.value("Major Version").toInt(), 1);
    EXPECT_EQ(root.value("Minor Version").toInt(), 1);
    EXPECT_FALSE(root.value("Application Version").toString().isEmpty());
    // The folder's URL ends in a slash and has its blanks escaped, while the setting checked at
    // the end is a plain path without a slash. The copy is needed because replace() changes the
    // string it is called on.
    EXPECT_EQ(root.value("Music Folder").toString(),
              "file://localhost" + QString(folders.music()).replace(" ", "%20") + "/iTunes/iTunes%20Media/");
    EXPECT_TRUE(iTunesWrapper::isPersistentID(root.value("Library Persistent ID").toString()));
    EXPECT_TRUE(root.value("Tracks").toMap().isEmpty());
    const QVariantList playlists = root.value("Playlists").toList();
    // Stops the test on any other count, as the first entry is taken right after.
    ASSERT_EQ(playlists.size(), 1);
    const QVariantMap master = playlists[0].toMap();
    EXPECT_EQ(master.value("Name").toString(), "Library");
    EXPECT_TRUE(master.value("Master").toBool());
    EXPECT_FALSE(master.value("Visible").toBool());
    // toBool() is also false for a key that is not there, so the value alone would not show that
    // "Visible" was written.
    EXPECT_TRUE(master.contains("Visible"));

    EXPECT_TRUE(QFileInfo(library.mediaFolder()).isDir());
    auto iApps = platform::UserDefaults::persistentDomain("com.apple.iApps");
    // The front of the list is the library registered last.
    EXPECT_EQ(iApps->stringArrayForKey("iTunesRecentDatabases").value(0),
              MusicLibrary::fileUrlFromPath(library.libraryFilePath()));
    EXPECT_EQ(Settings::iTunesMusicPath(), folders.music() + "/iTunes/iTunes Media");
}

TEST_F(LibraryFixture, RegistrationAtStartCreatesWhatIsMissingAndReadsNothing)
{
    // Fetches the domain anew on each call, so it gives what is registered now and not what an
    // earlier object held.
    const auto registered = [] {
        return platform::UserDefaults::persistentDomain("com.apple.iApps")
            ->stringArrayForKey("iTunesRecentDatabases")
            .value(0);
    };
    {
        // In a block of its own, so this library is closed before the second one is made for
        // another folder.
        MusicLibrary library(folders.music());
        ASSERT_TRUE(library.registerLibrary());
        EXPECT_TRUE(QFileInfo(library.libraryFilePath()).isFile()) << "a new library is created";
        EXPECT_EQ(registered(), MusicLibrary::fileUrlFromPath(library.libraryFilePath()));
        EXPECT_EQ(Settings::iTunesMusicPath(), folders.music() + "/iTunes/iTunes Media");
    }

    // An existing library is registered as it is: not read, not written.
    platform::Folders f = folders.folders();
    f.music = folders.root() + "/Other Music";
    const platform::FoldersOverride other(f);
    MusicLibrary library(f.music);
    // Bytes that no reader accepts make both mistakes visible: a registration that parsed the file
    // would fail, and one that saved would change the bytes.
    const QByteArray unreadable = "not a property list";
    ASSERT_TRUE(testsupport::writeFile(library.libraryFilePath(), unreadable));
    ASSERT_TRUE(library.registerLibrary());
    EXPECT_EQ(registered(), MusicLibrary::fileUrlFromPath(library.libraryFilePath()));
    EXPECT_EQ(Settings::iTunesMusicPath(), f.music + "/iTunes/iTunes Media");
    EXPECT_EQ(testsupport::readFile(library.libraryFilePath()), unreadable);
    EXPECT_FALSE(library.hasUnsavedChanges());
}

TEST_F(LibraryFixture, RegistrationSurvivesCommasAndKeepsOtherLibraries)
{
    platform::Folders f = folders.folders();
    // The comma would split the path in two if the list of libraries were ever stored as
    // comma-separated text without quoting, and the "&" and blanks must survive the URL.
    f.music = folders.root() + "/Songs, Old & New";
    QDir().mkpath(f.music);
    const platform::FoldersOverride songs(f);
    auto iApps = platform::UserDefaults::persistentDomain("com.apple.iApps");
    // An entry that belongs to somebody else. It is synchronized before the library opens, so that
    // the library's own view of the domain includes it.
    iApps->setObject("iTunesRecentDatabases", QStringList{"file://localhost/elsewhere/Library.xml"});
    iApps->synchronize();

    MusicLibrary library(f.music);
    ASSERT_TRUE(library.open());
    EXPECT_EQ(Settings::iTunesMusicPath(), f.music + "/iTunes/iTunes Media");
    const QStringList recent =
        platform::UserDefaults::persistentDomain("com.apple.iApps")->stringArrayForKey("iTunesRecentDatabases");
    EXPECT_EQ(recent.size(), 2);
    EXPECT_EQ(recent.value(1), "file://localhost/elsewhere/Library.xml");

    // Registered again behind another library, it moves to the front and is there once.
    const QString own = MusicLibrary::fileUrlFromPath(library.libraryFilePath());
    // The opposite order to the one the library leaves, with its own entry already present:
    // opening must move that entry forward and not add a second one.
    iApps->setObject("iTunesRecentDatabases", QStringList{"file://localhost/elsewhere/Library.xml", own});
    iApps->synchronize();
    MusicLibrary again(f.music);
    ASSERT_TRUE(again.open());
    EXPECT_EQ(platform::UserDefaults::persistentDomain("com.apple.iApps")->stringArrayForKey("iTunesRecentDatabases"),
              (QStringList{own, "file://localhost/elsewhere/Library.xml"}));
}

TEST_F(LibraryFixture, AFileIsAddedWhereItLiesAndOnlyOnce)
{
    const QString path = makeFile("Inbox/one song.mp3");
    MusicLibrary library(folders.music(), kNoTimer);
    // The first import decides the ID; the calls below name the same file in three more ways and
    // must all get this ID back.
    const QVariant first = library.runHandler("add_track_to_itunes", {path});
    ASSERT_TRUE(iTunesWrapper::isPersistentID(first.toString())) << first.toString().toStdString();
    EXPECT_EQ(first.toString(), first.toString().toUpper());

    EXPECT_EQ(library.runHandler("add_track_to_itunes", {path}), first);
    // A "." in the middle of the path is a different text for the same file, so comparing raw
    // paths would make a second track.
    EXPECT_EQ(library.runHandler("add_track_to_itunes", {folders.music() + "/Inbox/./one song.mp3"}), first);
    const QString link = folders.music() + "/link.mp3";
    ASSERT_EQ(::symlink(QFile::encodeName(path).constData(), QFile::encodeName(link).constData()), 0);
    EXPECT_EQ(library.runHandler("add_track_to_itunes", {link}), first) << "the file a link points at";

    const QString url = library.runHandler("get_track_path", {first}).toString();
    EXPECT_EQ(MusicLibrary::pathFromFileUrl(url), path);
    EXPECT_TRUE(QFileInfo::exists(path)) << "nothing is moved";

    ASSERT_TRUE(library.flush());
    const QVariantMap root = readLibrary(library);
    EXPECT_EQ(root.value("Tracks").toMap().size(), 1);
    const QVariantMap track = trackOf(root, first.toString());
    EXPECT_EQ(track.value("Track Type").toString(), "File");
    EXPECT_EQ(track.value("Name").toString(), "one song");
    EXPECT_EQ(track.value("Kind").toString(), "MPEG audio file");
    // The length of makeFile's default content, "audio data".
    EXPECT_EQ(track.value("Size").toLongLong(), 10);
    EXPECT_EQ(track.value("Location").toString(), url);
    // A track's key in "Tracks" is its own Track ID written as text; readers that look a playlist
    // item up by key depend on the two being equal.
    EXPECT_EQ(root.value("Tracks").toMap().firstKey(), track.value("Track ID").toString());
    // An imported track joins the master playlist without being asked to; otherwise it would be in
    // the file but in no listing.
    EXPECT_EQ(members(playlistOf(root, "Library")), QList<qint64>{track.value("Track ID").toLongLong()});
}

// A file first added through a link is a track of the size of the file the link points at.
TEST_F(LibraryFixture, AFileAddedThroughALinkHasTheSizeOfItsTarget)
{
    // 5000 bytes cannot be mistaken for the size of the link itself, which is the length of the
    // path it holds.
    const QString path = makeFile("Inbox/song.mp3", QByteArray(5000, 'x'));
    const QString link = folders.music() + "/link.mp3";
    ASSERT_EQ(::symlink(QFile::encodeName(path).constData(), QFile::encodeName(link).constData()), 0);
    MusicLibrary library(folders.music(), kNoTimer);
    const QString pid = library.runHandler("add_track_to_itunes", {link}).toString();
    ASSERT_TRUE(iTunesWrapper::isPersistentID(pid)) << pid.toStdString();
    ASSERT_TRUE(library.flush());
    EXPECT_EQ(trackOf(readLibrary(library), pid).value("Size").toLongLong(), 5000);
}

// A name made from a device's UTF-16 text may hold a lone surrogate; the file system has the
// file under U+FFFD in its place, and the track's location must name that file, also after a
// restart.
TEST_F(LibraryFixture, AFileWhoseNameHoldsALoneSurrogateIsFoundWhereItLies)
{
    const QString path = makeFile(QString("Inbox/Artist") + QChar(0xD800) + "/song.mp3");
    const QString onDisk = folders.music() + "/Inbox/Artist" + QChar(QChar::ReplacementCharacter) + "/song.mp3";
    // Checks the premise first: U+D800 has no UTF-8 form, so the name was encoded with U+FFFD on
    // its way to the disk.
    ASSERT_TRUE(QFileInfo::exists(onDisk));
    QString persistentID;
    {
        // The block ends the first library, so the second one has nothing but the saved file to go
        // by.
        MusicLibrary library(folders.music(), kNoTimer);
        persistentID = library.runHandler("add_track_to_itunes", {path}).toString();
        ASSERT_TRUE(iTunesWrapper::isPersistentID(persistentID)) << persistentID.toStdString();
        EXPECT_EQ(MusicLibrary::pathFromFileUrl(library.runHandler("get_track_path", {persistentID}).toString()),
                  onDisk);
        ASSERT_TRUE(library.flush());
    }
    MusicLibrary reopened(folders.music(), kNoTimer);
    EXPECT_EQ(MusicLibrary::pathFromFileUrl(reopened.runHandler("get_track_path", {persistentID}).toString()), onDisk);
    // Asked with the original name, surrogate included: it must be brought to the name on disk
    // before it is compared with the stored location.
    EXPECT_EQ(reopened.runHandler("add_track_to_itunes", {path}).toString(), persistentID)
        << "the same file is the same track";
}

// A library written elsewhere may hold its persistent IDs in lower case: the IDs it gives out
// find their tracks again, in either case.
TEST_F(LibraryFixture, PersistentIDsInLowerCaseInTheFileFindTheirTrack)
{
    const QString path = makeFile("a.mp3");
    // The digits "ab" are what makes the case matter; an ID of plain decimal digits would pass
    // without any folding.
    QVariantMap track = itunestest::fileTrack(1, "Artist", "Album", "Song", "00000000000000ab");
    track.insert("Location", MusicLibrary::fileUrlFromPath(path));
    itunestest::writeLibraryFile(folders.music(), {{1, track}}, {});

    MusicLibrary library(folders.music(), kNoTimer);
    for (const QString& pid : {QString("00000000000000ab"), QString("00000000000000AB")}) {
        SCOPED_TRACE(pid.toStdString());
        EXPECT_EQ(MusicLibrary::pathFromFileUrl(library.runHandler("get_track_path", {pid}).toString()), path);
        EXPECT_EQ(library.runHandler("library_tracks", {pid}).toList().size(), 1);
        // Runs once for each spelling, on the same playlist. The single member found at the end
        // shows that both spellings were seen as one track.
        EXPECT_EQ(library.runHandler("add_to_playlist", {"Mix", pid}), QVariant(QString("")));
    }
    ASSERT_TRUE(library.flush());
    EXPECT_EQ(members(playlistOf(readLibrary(library), "Mix")), QList<qint64>{1});
}

TEST(MusicLibraryUrls, FileUrlsEscapeAsTheUrlCodecDoesAndReadBack)
{
    // Between them the paths hold the characters that must stay as they are, those with a meaning
    // in URLs, text of several scripts and a character outside the 16-bit range. "%25" in a path
    // is literal text: its "%" is escaped again, giving "%2525", and reads back as "%25" and not
    // as "%".
    const QString paths[] = {
        "/Music/plain/file-name_1.0~.mp3",
        "/Music/with space/and+plus&amp;=?#%25.m4a",
        QString::fromUtf8("/Musik/Bj\u00f6rk/\u65e5\u672c\u8a9e/\u0645\u0631\u062d\u0628\u0627.flac"),
        QString::fromUtf8("/emoji/\U0001F3B5 note.mp3"),
        "/",
        "",
    };
    for (const QString& path : paths) {
        const QString url = MusicLibrary::fileUrlFromPath(path);
        EXPECT_EQ(url, "file://localhost" + QString::fromLatin1(QUrl::toPercentEncoding(path, "/")))
            << url.toStdString();
        // An empty path gives a URL without any path, so there is nothing to read back.
        if (!path.isEmpty()) {
            EXPECT_EQ(MusicLibrary::pathFromFileUrl(url), path) << url.toStdString();
        }
    }
    // Written by other programs: lower-case digits, stray "%", text left unescaped, bytes that
    // are no UTF-8. Each reads as the URL codec reads it; a "%" without two hex digits stays.
    const QString tails[] = {
        "/a%e6%97%a5b", "/100%", "/a%4", QString::fromUtf8("/\u00e9t\u00e9 %C3%A9/x"), "/bad%ff%fe", "/%2Fslash",
    };
    // The expected value comes from Qt's own decoder, run over the UTF-8 bytes and not the
    // characters: "/a%e6%97%a5b" holds one character in three escapes, and "/100%" keeps its sign.
    for (const QString& tail : tails)
        EXPECT_EQ(MusicLibrary::pathFromFileUrl("file://localhost" + tail),
                  QString::fromUtf8(QByteArray::fromPercentEncoding(tail.toUtf8())))
            << tail.toStdString();
    EXPECT_EQ(MusicLibrary::pathFromFileUrl("file:///a%zz%20b"), QString("/a%zz b")) << "no hex digits: no escape";
    EXPECT_EQ(MusicLibrary::pathFromFileUrl("file:///a%00b"), std::nullopt) << "an escaped NUL names no file";
    // Three slashes mean an empty host, which is accepted just as "localhost" is.
    EXPECT_EQ(MusicLibrary::pathFromFileUrl("file:///plain/path"), QString("/plain/path"));
}

TEST_F(LibraryFixture, AFileThroughALinkedFolderIsTheSameTrackWhetherSavesAreHeldOrNot)
{
    // Both rounds share one music folder but use subfolders of their own. Held saves are what an
    // import of many files runs under, and the recognition of a known file must not differ there.
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "saves held" : "saves not held");
        const QString sub = held ? "Held" : "Free";
        const QString a = makeFile(sub + "/Album/a.mp3");
        const QString b = makeFile(sub + "/Album/b.mp3");
        const QString linked = folders.music() + "/" + sub + "/Linked";
        ASSERT_EQ(::symlink(QFile::encodeName(folders.music() + "/" + sub + "/Album").constData(),
                            QFile::encodeName(linked).constData()),
                  0);
        MusicLibrary library(folders.music(), kNoTimer);
        library.holdSaves(held);
        // a is first added through the link and then directly; b below goes the other way round.
        // Whichever path comes first must not matter, and a second file from a folder already seen
        // must still get an ID of its own.
        const QString pidA = library.runHandler("add_track_to_itunes", {linked + "/a.mp3"}).toString();
        ASSERT_TRUE(iTunesWrapper::isPersistentID(pidA)) << pidA.toStdString();
        EXPECT_EQ(library.runHandler("add_track_to_itunes", {a}).toString(), pidA);
        const QString pidB = library.runHandler("add_track_to_itunes", {b}).toString();
        ASSERT_TRUE(iTunesWrapper::isPersistentID(pidB)) << pidB.toStdString();
        EXPECT_NE(pidB, pidA);
        EXPECT_EQ(library.runHandler("add_track_to_itunes", {linked + "/b.mp3"}).toString(), pidB);
        // Another file of the same name in another folder is another track.
        const QString c = makeFile(sub + "/Other/a.mp3");
        EXPECT_NE(library.runHandler("add_track_to_itunes", {c}).toString(), pidA);
        // Saves have to be let go before the flush, so both rounds end in the same state and the
        // file can be counted.
        library.holdSaves(false);
        ASSERT_TRUE(library.flush());
        // The second round's library reads the first one's three tracks.
        EXPECT_EQ(readLibrary(library).value("Tracks").toMap().size(), held ? 6 : 3);
    }
}

TEST_F(LibraryFixture, HandlersAnswerErrorTextsForBadRequests)
{
    const QString path = makeFile("a.mp3");
    MusicLibrary library(folders.music(), kNoTimer);
    const QString pid = library.runHandler("add_track_to_itunes", {path}).toString();
    ASSERT_TRUE(iTunesWrapper::isPersistentID(pid));

    // The cases that come close to working matter most. The relative path leads to a file that
    // exists, and is refused all the same. The path with a NUL would open a.mp3 in any C function
    // that stops at the NUL. An update with two items is short of the 17 it must have, and a
    // playlist name of blanks counts as no name.
    const struct {
        const char* what;
        QString handler;
        QVariantList params;
    } cases[] = {
        {"no path", "add_track_to_itunes", {}},
        {"null path", "add_track_to_itunes", {QVariant()}},
        {"relative path", "add_track_to_itunes", {"a.mp3"}},
        {"relative path of the file", "add_track_to_itunes", {QDir::current().relativeFilePath(path)}},
        {"a NUL after the file's name", "add_track_to_itunes", {path + QChar(0) + ".mp3"}},
        {"missing file", "add_track_to_itunes", {folders.music() + "/missing.mp3"}},
        {"a folder", "add_track_to_itunes", {folders.music()}},
        {"unknown id", "get_track_path", {"FFFFFFFFFFFFFFFF"}},
        {"unknown id", "update_track_metadata", metadata("FFFFFFFFFFFFFFFF", {})},
        {"too few items", "update_track_metadata", {pid, "Title"}},
        {"unknown id", "add_to_playlist", {"Road Trip", "FFFFFFFFFFFFFFFF"}},
        {"no id", "add_to_playlist", {"Road Trip", QVariant()}},
        {"no playlist name", "add_to_playlist", {"  ", pid}},
        {"name too long", "create_playlist", {QString(2000, 'x')}},
        {"no playlist name", "create_playlist", {QVariant()}},
        {"unknown id", "transfer_ratings", {"FFFFFFFFFFFFFFFF", "80"}},
        {"not a rating", "transfer_ratings", {pid, "lots"}},
        {"unknown handler", "delete_everything", {}},
    };
    // One library takes all the bad requests in turn, so none of them may leave it in a state that
    // spoils the next.
    for (const auto& c : cases)
        EXPECT_TRUE(isError(library.runHandler(c.handler, c.params))) << c.handler.toStdString() << ": " << c.what;
    ASSERT_TRUE(library.flush());
    // Road Trip was named together with an unknown ID and with none. Had the playlist been made
    // before the track was looked up, it would now be in the file.
    EXPECT_TRUE(playlistOf(readLibrary(library), "Road Trip").isEmpty()) << "no playlist from a failed call";
}

TEST_F(LibraryFixture, MetadataUpdateSetsGivenFieldsAndLeavesNullsAlone)
{
    const QString path = makeFile("b.m4a");
    MusicLibrary library(folders.music(), kNoTimer);
    const QString pid = library.runHandler("add_track_to_itunes", {path}).toString();
    // Fills all the fields once, with the duration as item 18, so that the next update has
    // something to leave alone.
    const QVariant all = library.runHandler("update_track_metadata", metadata(pid, {{2, "Title"},
                                                                                    {3, "Artist"},
                                                                                    {4, "Genre"},
                                                                                    {5, 7},
                                                                                    {6, 80},
                                                                                    {7, 1999},
                                                                                    {8, 3},
                                                                                    {9, 12},
                                                                                    {10, "Album"},
                                                                                    {11, 1},
                                                                                    {12, 2},
                                                                                    {13, "Album Artist"},
                                                                                    {14, "Composer"},
                                                                                    {15, "Comment"},
                                                                                    {16, "Description"},
                                                                                    {17, "Long"},
                                                                                    {18, 215400}}));
    EXPECT_EQ(all, QVariant(QString("")));
    // Only the title, the rating and the comment change; the rest is null.
    EXPECT_EQ(library.runHandler("update_track_metadata", metadata(pid, {{2, "New Title"}, {6, 500}, {15, ""}})),
              QVariant(QString("")));
    // A null rating is accepted and changes nothing: the rating is still 100 below. The ID is
    // given in lower case, which must find the same track.
    EXPECT_EQ(library.runHandler("transfer_ratings", {pid.toLower(), QVariant()}), QVariant(QString("")));
    ASSERT_TRUE(library.flush());

    const QVariantMap track = trackOf(readLibrary(library), pid);
    const std::map<QString, QVariant> expected = {
        {"Name", "New Title"},
        {"Artist", "Artist"},
        {"Genre", "Genre"},
        {"Play Count", 7},
        {"Rating", 100},
        {"Year", 1999},
        {"Track Number", 3},
        {"Track Count", 12},
        {"Album", "Album"},
        {"Disc Number", 1},
        {"Disc Count", 2},
        {"Album Artist", "Album Artist"},
        {"Composer", "Composer"},
        {"Description", "Description"},
        {"Long Description", "Long"},
        {"Total Time", 215400},   // kept by the update of 17 items
    };
    // Compared as text, so it does not matter whether a number comes back as int or qlonglong.
    for (const auto& [key, value] : expected)
        EXPECT_EQ(track.value(key).toString(), value.toString()) << key.toStdString();
    EXPECT_FALSE(track.contains("Comments")) << "an empty text clears the field";
    EXPECT_EQ(track.value("Kind").toString(), "AAC audio file");

    // The rating arrives as text here and is stored as a number.
    EXPECT_EQ(library.runHandler("transfer_ratings", {pid, "40"}), QVariant(QString("")));
    ASSERT_TRUE(library.flush());
    EXPECT_EQ(trackOf(readLibrary(library), pid).value("Rating").toInt(), 40);
}

TEST_F(LibraryFixture, PlaylistsAreCreatedOnceAndHoldATrackOnce)
{
    MusicLibrary library(folders.music(), kNoTimer);
    const QString a = library.runHandler("add_track_to_itunes", {makeFile("a.mp3")}).toString();
    const QString b = library.runHandler("add_track_to_itunes", {makeFile("b.mp3")}).toString();
    // Adding a to Road Trip twice answers success both times, yet a is listed once. The first call
    // also makes the playlist.
    EXPECT_EQ(library.runHandler("add_to_playlist", {"Road Trip", a}), QVariant(QString("")));
    EXPECT_EQ(library.runHandler("add_to_playlist", {"Road Trip", a}), QVariant(QString("")));
    EXPECT_EQ(library.runHandler("add_to_playlist", {"Road Trip", b}), QVariant(QString("")));
    // Creating a playlist that exists is no error and must neither empty it nor add a second one.
    EXPECT_EQ(library.runHandler("create_playlist", {"Road Trip"}), QVariant(QString("")));
    EXPECT_EQ(library.runHandler("create_playlist", {"Empty"}), QVariant(QString("")));
    ASSERT_TRUE(library.flush());

    const QVariantMap root = readLibrary(library);
    const QVariantList playlists = root.value("Playlists").toList();
    ASSERT_EQ(playlists.size(), 3) << "the master, Road Trip and Empty";
    const QVariantMap road = playlistOf(root, "Road Trip");
    const qint64 idA = trackOf(root, a).value("Track ID").toLongLong();
    const qint64 idB = trackOf(root, b).value("Track ID").toLongLong();
    EXPECT_EQ(members(road), (QList<qint64>{idA, idB}));
    EXPECT_TRUE(iTunesWrapper::isPersistentID(road.value("Playlist Persistent ID").toString()));
    EXPECT_TRUE(road.value("All Items").toBool());
    // Playlists and tracks draw their IDs from one range, so a playlist must not get the number of
    // a track.
    EXPECT_NE(road.value("Playlist ID").toLongLong(), idA);
    EXPECT_NE(road.value("Playlist ID").toLongLong(), idB);

    // Each track takes two lines. The duration is -1 while it is unknown, and without an artist
    // the title stands alone; it comes from the file's name, less the extension.
    EXPECT_EQ(lines(library.playlistsFolder() + "/Road Trip.m3u8"),
              (QStringList{"#EXTM3U", "#EXTINF:-1,a", folders.music() + "/a.mp3", "#EXTINF:-1,b",
                           folders.music() + "/b.mp3"}));
    EXPECT_EQ(lines(library.playlistsFolder() + "/Empty.m3u8"), QStringList{"#EXTM3U"});
}

TEST_F(LibraryFixture, PlaylistFileNamesStayInThePlaylistsFolder)
{
    // A slash becomes "_", and so does each dot at the beginning; control characters become
    // blanks. "../../outside" starts with two dots and a slash, giving "___", keeps the next two
    // dots, which no longer lead, and has its second slash replaced: "___.._outside". No result
    // can climb out of the folder or be a hidden file.
    const struct {
        QString name;
        QString file;
    } cases[] = {
        {"Road Trip", "Road Trip.m3u8"},
        {"AC/DC", "AC_DC.m3u8"},
        {"../../outside", "___.._outside.m3u8"},
        {".", "_.m3u8"},
        {"..", "__.m3u8"},
        {".hidden", "_hidden.m3u8"},
        {QString("nul") + QChar(0) + "char", "nul char.m3u8"},
        {"two\nlines\r", "two lines .m3u8"},
        {"/", "_.m3u8"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MusicLibrary::playlistFileName(c.name), c.file) << c.name.toStdString();
    // 300 letters of two UTF-8 bytes each make 600 bytes, far over the 255 allowed: the limit
    // counts bytes, not characters, and the extension must be left whole.
    const QString longName = MusicLibrary::playlistFileName(QString(300, QChar(0x00E9)));
    EXPECT_LE(longName.toUtf8().size(), 255);
    EXPECT_TRUE(longName.endsWith(".m3u8"));

    MusicLibrary library(folders.music(), kNoTimer);
    const QString pid = library.runHandler("add_track_to_itunes", {makeFile("a.mp3")}).toString();
    // "AC/DC" and "AC_DC" are different playlists that come to one file name, so the later one
    // gets the number 2.
    for (const QString& name : {QString("../../outside"), QString(".."), QString("AC/DC"), QString("AC_DC")})
        EXPECT_EQ(library.runHandler("add_to_playlist", {name, pid}), QVariant(QString(""))) << name.toStdString();
    ASSERT_TRUE(library.flush());
    // Hidden files are listed too, or a name that kept its leading dot would go unnoticed.
    QStringList written = QDir(library.playlistsFolder()).entryList(QDir::Files | QDir::Hidden);
    written.sort();
    EXPECT_EQ(written, (QStringList{"AC_DC 2.m3u8", "AC_DC.m3u8", "__.m3u8", "___.._outside.m3u8"}));
    // The playlists folder lies two levels below the music folder, so "../../outside" taken
    // literally would have ended up here.
    EXPECT_FALSE(QFileInfo::exists(folders.music() + "/outside.m3u8"));
    EXPECT_FALSE(QFileInfo::exists(library.libraryFolder() + "/outside.m3u8"));
}

TEST_F(LibraryFixture, LongPlaylistNamesAlikeInTheirFirstBytesGetFilesOfTheirOwn)
{
    // Both names are cut to the same file name: the number that tells them apart must survive the cut.
    const QString common(100, QChar(0x97F3));   // three UTF-8 bytes each
    MusicLibrary library(folders.music(), kNoTimer);
    const QString pid = library.runHandler("add_track_to_itunes", {makeFile("a.mp3")}).toString();
    // The names differ in their last letter alone, behind 300 bytes that are already too many for
    // a file name. Were the number added before the cut, it would be cut off as well and the three
    // playlists would share one file.
    for (const QString& name : {common + "A", common + "B", common + "C"})
        EXPECT_EQ(library.runHandler("add_to_playlist", {name, pid}), QVariant(QString("")));
    ASSERT_TRUE(library.flush());
    const QStringList written = QDir(library.playlistsFolder()).entryList(QDir::Files | QDir::Hidden);
    EXPECT_EQ(written.size(), 3) << written.join(", ").toStdString();
    for (const QString& file : written) {
        EXPECT_LE(file.toUtf8().size(), 255);
        EXPECT_TRUE(file.endsWith(".m3u8")) << file.toStdString();
    }
    // The first playlist keeps the plain name; the others give up some more of the common part for
    // their number.
    EXPECT_TRUE(written.contains(MusicLibrary::playlistFileName(common + "A")));
}

TEST_F(LibraryFixture, PlaylistNamesAlikeButForCaseGetFilesOfTheirOwn)
{
    // A music folder on a disk that compares names without case takes "Rock.m3u8" and
    // "rock.m3u8" for one file: the second playlist's file must not take the first one's place.
    MusicLibrary library(folders.music(), kNoTimer);
    const QString a = library.runHandler("add_track_to_itunes", {makeFile("a.mp3")}).toString();
    const QString b = library.runHandler("add_track_to_itunes", {makeFile("b.mp3")}).toString();
    const QString c = library.runHandler("add_track_to_itunes", {makeFile("c.mp3")}).toString();
    EXPECT_EQ(library.runHandler("add_to_playlist", {"Rock", a}), QVariant(QString("")));
    EXPECT_EQ(library.runHandler("add_to_playlist", {"rock", b}), QVariant(QString("")));
    EXPECT_EQ(library.runHandler("add_to_playlist", {"ROCK", c}), QVariant(QString("")));
    ASSERT_TRUE(library.flush());

    const QStringList written = QDir(library.playlistsFolder()).entryList(QDir::Files | QDir::Hidden);
    // Folding case does what such a disk does. Three different folded names mean three files there
    // as well, whatever disk the test itself runs on.
    QSet<QString> folded;
    for (const QString& file : written)
        folded.insert(file.toCaseFolded());
    EXPECT_EQ(folded.size(), 3) << written.join(", ").toStdString();
    const struct {
        QString file;
        QString track;
    } cases[] = {{"Rock.m3u8", "a.mp3"}, {"rock 2.m3u8", "b.mp3"}, {"ROCK 3.m3u8", "c.mp3"}};
    // The third line is the path of the playlist's first track, which shows whose file it is. The
    // number goes up across the spellings, so "ROCK" gets 3 although no other file is spelt that
    // way.
    for (const auto& want : cases)
        EXPECT_EQ(lines(library.playlistsFolder() + "/" + want.file).value(2).toStdString(),
                  (folders.music() + "/" + want.track).toStdString())
            << want.file.toStdString();
}

TEST_F(LibraryFixture, ManyPlaylistsOfNamesAlikeAreNumberedInOnePass)
{
    // A library file may hold any number of playlists whose names end up as one file name: names
    // alike without case, or long names alike in all the bytes a file name keeps. Each save numbers
    // their files, each one past the numbers the others took.
    constexpr int kAlike = 10000;
    // 14 letters, of which the first 13 are enough to spell 5000 names: i / 2 stays below 8192 =
    // 2^13. The last letter therefore stays small in all of them, which leaves the name in
    // capitals free for the playlist added later.
    const QString base = "playlistsofone";
    // Each spelling of one name comes twice.
    const auto spelling = [&](int i) {
        // Each bit of i / 2 puts one letter in upper case. For i = 6 that is 3, bits 0 and 1,
        // which gives "PLaylistsofone"; i = 7 gives it once more.
        QString name = base;
        for (qsizetype c = 0; c < name.size(); ++c)
            if ((i / 2) & (1 << c))
                name[c] = name[c].toUpper();
        return name;
    };
    // A name longer than a file name may be, told apart from the others only past the cut.
    const QString longBase = QString(300, QChar('l'));
    // The digits follow 300 letters, so they lie past what a file name can keep and all these
    // names are cut to the same one.
    const auto longName = [&](int i) { return longBase + QString::number(i); };
    const struct {
        const char* what;
        std::function<QString(int)> name;   // the name of the i-th playlist
        QString added;                      // a new playlist's name, alike with them all
        // One of the 10000 takes the plain name and the others 2 to 10000, so the added one is
        // 10001. For the long name, " 10001" takes 6 bytes and ".m3u8" 5, so 255 - 11 = 244
        // letters of the name are left.
        QString addedFile;                  // its file: the next number
    } cases[] = {
        {"spellings of one name", spelling, base.toUpper(), QString("%1 %2.m3u8").arg(base.toUpper()).arg(kAlike + 1)},
        {"names alike in the bytes a file name keeps", longName, longBase + "added",
         QString("%1 %2.m3u8").arg(longBase.left(255 - 11)).arg(kAlike + 1)},
    };
    const QString pid = "00000000000000A1";
    QVariantMap track = itunestest::fileTrack(1, "Artist", "Album", "Song", pid);
    track.insert("Location", MusicLibrary::fileUrlFromPath(makeFile("a.mp3")));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QVariantList playlists;
        // The playlists are empty and exist in the library file alone. Their IDs start at 100,
        // clear of track 1, and each has its own persistent ID. Trying the numbers from 2 upwards
        // afresh for each playlist would take some 50 million attempts per save.
        for (int i = 0; i < kAlike; ++i)
            playlists.append(QVariantMap{{"Name", c.name(i)},
                                         {"Playlist ID", 100 + i},
                                         {"Playlist Persistent ID", QString("%1").arg(0x1000 + i, 16, 16, QChar('0'))},
                                         {"Playlist Items", QVariantList()}});
        itunestest::writeLibraryFile(folders.music(), {{1, track}}, playlists);

        MusicLibrary library(folders.music(), kNoTimer);
        // One added track is enough to make the library number all the names, as the number of the
        // new file depends on the others. If the numbering were slow or wrong, it would show here.
        EXPECT_EQ(library.runHandler("add_to_playlist", {c.added, pid}), QVariant(QString("")));
        ASSERT_TRUE(library.flush());
        EXPECT_EQ(lines(library.playlistsFolder() + "/" + c.addedFile).value(2).toStdString(),
                  (folders.music() + "/a.mp3").toStdString());
    }
}

TEST_F(LibraryFixture, ASaveWritesTheFilesOfThePlaylistsItChangedOnly)
{
    MusicLibrary library(folders.music(), kNoTimer);
    const QString a = library.runHandler("add_track_to_itunes", {makeFile("a.mp3")}).toString();
    const QString b = library.runHandler("add_track_to_itunes", {makeFile("b.mp3")}).toString();
    EXPECT_EQ(library.runHandler("add_to_playlist", {"Road Trip", a}), QVariant(QString("")));
    ASSERT_TRUE(library.flush());
    // The user's own change to the file of a playlist this program leaves alone stays.
    const QString road = library.playlistsFolder() + "/Road Trip.m3u8";
    // Edited after the first save, so the playlist has no change waiting when the next save comes.
    ASSERT_TRUE(testsupport::writeFile(road, "#EXTM3U\n/edited/elsewhere.mp3\n"));

    // This changes another playlist. The save that follows writes the whole XML file anew, but
    // must leave Road Trip's own file as the user has it.
    EXPECT_EQ(library.runHandler("add_to_playlist", {"Mix", b}), QVariant(QString("")));
    ASSERT_TRUE(library.flush());
    EXPECT_EQ(lines(road), (QStringList{"#EXTM3U", "/edited/elsewhere.mp3"}));
    EXPECT_EQ(lines(library.playlistsFolder() + "/Mix.m3u8").value(2).toStdString(),
              (folders.music() + "/b.mp3").toStdString());
}

TEST_F(LibraryFixture, PlaylistLinesGiveEveryDurationOfTheFileInRoundedSeconds)
{
    // Durations as a library written elsewhere may hold them, up to the largest integer.
    const struct {
        qint64 ms;
        const char* seconds;
    } cases[] = {
        {215400, "215"},
        {215500, "216"},
        {-3000, "-1"},
        {std::numeric_limits<qint64>::max() - 807, "9223372036854775"},
        {std::numeric_limits<qint64>::max(), "9223372036854776"},
    };
    std::map<qint64, QVariantMap> tracks;
    qint64 id = 1;
    for (const auto& c : cases) {
        // The ID in decimal, padded to 16 digits, has the form of a persistent ID, since decimal
        // digits are hexadecimal ones too.
        const QString pid = QString("%1").arg(id, 16, 10, QChar('0'));
        QVariantMap track = itunestest::fileTrack(id, "Artist", "Album", QString::number(id), pid);
        track.insert("Location", MusicLibrary::fileUrlFromPath(makeFile(QString("%1.mp3").arg(id))));
        track.insert("Total Time", c.ms);
        tracks.emplace(id++, track);
    }
    itunestest::writeLibraryFile(folders.music(), tracks, {});

    MusicLibrary library(folders.music(), kNoTimer);
    // The map runs in the order of the IDs, which is that of the cases, so the lines of the
    // playlist can be matched to them by position.
    for (const auto& [trackID, track] : tracks)
        EXPECT_EQ(library.runHandler("add_to_playlist", {"Mix", track.value("Persistent ID")}), QVariant(QString("")));
    ASSERT_TRUE(library.flush());
    const QStringList m3u = lines(library.playlistsFolder() + "/Mix.m3u8");
    // One header and two lines per track: 1 + 2 * 5 = 11. The loop below indexes into the list and
    // relies on this.
    ASSERT_EQ(m3u.size(), 1 + 2 * static_cast<qsizetype>(std::size(cases)));
    // Track i has its #EXTINF line at 1 + 2 * i, and its title is its ID, i + 1.
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(m3u[static_cast<qsizetype>(1 + 2 * i)],
                  QString("#EXTINF:%1,Artist - %2").arg(cases[i].seconds).arg(i + 1));
}

TEST_F(LibraryFixture, PlaylistLinesCarryNoLineBreaks)
{
    // A library written elsewhere, with a duration and line breaks in its texts.
    const QString path = makeFile("x.mp3");
    QVariantMap track = itunestest::fileTrack(5, "Art\nist", "Album", "Ti\ntle", "0000000000000005");
    track.insert("Location", MusicLibrary::fileUrlFromPath(path));
    track.insert("Total Time", 215400);
    itunestest::writeLibraryFile(folders.music(), {{5, track}}, {});
    // Here the break is in the file's name, so it reaches both the title, which is made from the
    // name, and the path.
    const QString odd = makeFile("new\nline.mp3");

    MusicLibrary library(folders.music(), kNoTimer);
    const QString second = library.runHandler("add_track_to_itunes", {odd}).toString();
    EXPECT_EQ(library.runHandler("add_to_playlist", {"Mix", "0000000000000005"}), QVariant(QString("")));
    EXPECT_EQ(library.runHandler("add_to_playlist", {"Mix", second}), QVariant(QString("")));
    ASSERT_TRUE(library.flush());

    const QStringList m3u = lines(library.playlistsFolder() + "/Mix.m3u8");
    ASSERT_EQ(m3u.size(), 5);
    // Breaks in the artist and the title become blanks. Left in, the rest of the title would stand
    // on a line of its own, and a player would take it for a file.
    EXPECT_EQ(m3u[1], "#EXTINF:215,Art ist - Ti tle");
    EXPECT_EQ(m3u[2], path);
    EXPECT_EQ(m3u[3], "#EXTINF:-1,new line");
    // In a path a blank would name another file, so the line is written as a file URL, where the
    // break is an escape and the name can be recovered.
    EXPECT_EQ(MusicLibrary::pathFromFileUrl(m3u[4]), odd) << "a path with a line break is written as a URL";
}

// A playlist's file names its tracks by their titles and durations: an update of a track's
// fields rewrites the files of the playlists that hold it.
TEST_F(LibraryFixture, APlaylistFileFollowsAnUpdateOfItsTrack)
{
    const QString path = makeFile("a.mp3");
    MusicLibrary library(folders.music(), kNoTimer);
    const QString pid = library.runHandler("add_track_to_itunes", {path}).toString();
    EXPECT_EQ(library.runHandler("add_to_playlist", {"Mix", pid}), QVariant(QString("")));
    ASSERT_TRUE(library.flush());
    EXPECT_EQ(lines(library.playlistsFolder() + "/Mix.m3u8").value(1), "#EXTINF:-1,a");

    // The playlist itself is not touched by this call. The update has to mark the playlists that
    // hold the track, or the next save would leave their files with the old title.
    EXPECT_EQ(library.runHandler("update_track_metadata", metadata(pid, {{2, "Title"}, {3, "Artist"}, {18, 215400}})),
              QVariant(QString("")));
    ASSERT_TRUE(library.flush());
    EXPECT_EQ(lines(library.playlistsFolder() + "/Mix.m3u8"),
              (QStringList{"#EXTM3U", "#EXTINF:215,Artist - Title", path}));
}

TEST_F(LibraryFixture, SavingIsBatchedAndPendingChangesAreWrittenAtTheEnd)
{
    const QString a = makeFile("a.mp3");
    const QString b = makeFile("b.mp3");
    QString pidB;
    {
        MusicLibrary library(folders.music(), kNoTimer);
        ASSERT_TRUE(library.open());
        // Taken once open() has made the file, so a later difference could only come from the
        // requests below.
        const QByteArray created = testsupport::readFile(library.libraryFilePath());
        const QString pidA = library.runHandler("add_track_to_itunes", {a}).toString();
        pidB = library.runHandler("add_track_to_itunes", {b}).toString();
        library.runHandler("add_to_playlist", {"Road Trip", pidA});
        EXPECT_EQ(testsupport::readFile(library.libraryFilePath()), created) << "changes wait for the interval";
        EXPECT_FALSE(QFileInfo::exists(library.playlistsFolder() + "/Road Trip.m3u8"));
        // Closes the block with changes still waiting and no flush: from here on the destructor
        // alone can save them.
        EXPECT_TRUE(library.hasUnsavedChanges());
    }
    MusicLibrary reopened(folders.music(), kNoTimer);
    EXPECT_EQ(MusicLibrary::pathFromFileUrl(reopened.runHandler("get_track_path", {pidB}).toString()), b)
        << "the destructor wrote what was pending";
    EXPECT_TRUE(QFileInfo::exists(reopened.playlistsFolder() + "/Road Trip.m3u8"));

    // After a quiet spell a change is written at once; the next one waits for the timer.
    MusicLibrary quick(folders.root() + "/other", 300ms);
    ASSERT_TRUE(quick.open());
    // open() has just written the file. Waiting 350 ms lets the interval of 300 pass, so the next
    // change counts as the first after a quiet spell.
    QThread::msleep(350);
    const QString pidC = quick.runHandler("add_track_to_itunes", {makeFile("c.mp3")}).toString();
    EXPECT_FALSE(quick.hasUnsavedChanges());
    EXPECT_FALSE(trackOf(readLibrary(quick), pidC).isEmpty());
    // Comes right after the save for c.mp3, so it is within the interval and has to wait.
    const QString pidD = quick.runHandler("add_track_to_itunes", {makeFile("d.mp3")}).toString();
    EXPECT_TRUE(quick.hasUnsavedChanges());
    // The timer runs on the event loop, so the test must let events through here; merely sleeping
    // would not bring the save about.
    EXPECT_TRUE(itunestest::spinUntil([&] { return !quick.hasUnsavedChanges(); }));
    EXPECT_FALSE(trackOf(readLibrary(quick), pidD).isEmpty());
}

// Saves held while a change waits for the save timer: the timer does not write the file under a
// job that holds the saves (a worker may be changing the library then); letting go writes it.
TEST_F(LibraryFixture, HoldingSavesStopsASaveThatWaitsForTheTimer)
{
    // The file is written by open(), and the import follows well within the second, so its save is
    // put off to the timer.
    MusicLibrary library(folders.music(), 1000ms);
    ASSERT_TRUE(library.open());
    const QString pid = library.runHandler("add_track_to_itunes", {makeFile("a.mp3")}).toString();
    ASSERT_TRUE(library.hasUnsavedChanges()) << "the change waits for the timer";
    library.holdSaves(true);
    // Waits 1300 ms, past the moment the timer is due. The answer must be false: the time ran out
    // and the change is still unsaved.
    EXPECT_FALSE(itunestest::spinUntil([&] { return !library.hasUnsavedChanges(); }, 1300));
    EXPECT_TRUE(trackOf(readLibrary(library), pid).isEmpty());
    // Letting go saves at once; the checks below need neither a flush nor another turn of the
    // timer.
    library.holdSaves(false);
    EXPECT_FALSE(library.hasUnsavedChanges());
    EXPECT_FALSE(trackOf(readLibrary(library), pid).isEmpty());
}

TEST_F(LibraryFixture, ASecondInstanceDoesNotWriteWhileTheFirstHoldsTheLibrary)
{
    const QString a = makeFile("a.mp3");
    // Held by pointer, so the test can end it halfway through while the second one lives on.
    auto first = std::make_unique<MusicLibrary>(folders.music(), kNoTimer);
    const QString pidA = first->runHandler("add_track_to_itunes", {a}).toString();
    ASSERT_TRUE(iTunesWrapper::isPersistentID(pidA));
    ASSERT_TRUE(first->flush());
    const QByteArray before = testsupport::readFile(first->libraryFilePath());

    MusicLibrary second(folders.music(), kNoTimer);
    // The second library is not refused when it is made but when it first wants to change
    // something, and the text must say why, as it is what the user gets to see.
    const QVariant refused = second.runHandler("create_playlist", {"Second"});
    EXPECT_TRUE(isError(refused));
    EXPECT_TRUE(refused.toString().contains("in use")) << refused.toString().toStdString();
    EXPECT_EQ(MusicLibrary::pathFromFileUrl(second.runHandler("get_track_path", {pidA}).toString()), a)
        << "reading is still possible";
    // The refused change must not have reached the file by another way either.
    EXPECT_EQ(testsupport::readFile(first->libraryFilePath()), before);

    // The first one goes on changing, then quits; the second one then writes on top of that.
    first->runHandler("create_playlist", {"First"});
    // The destructor saves the playlist "First", which was still waiting, and then the lock is
    // free.
    first.reset();
    // The second library read the file before "First" was in it. It must read again once it has
    // the lock, before it applies its own change; writing out its older copy would lose the
    // playlist.
    EXPECT_EQ(second.runHandler("create_playlist", {"Second"}), QVariant(QString("")));
    ASSERT_TRUE(second.flush());
    const QVariantMap root = readLibrary(second);
    EXPECT_FALSE(playlistOf(root, "First").isEmpty()) << "the second instance read the first one's changes";
    EXPECT_FALSE(playlistOf(root, "Second").isEmpty());
    EXPECT_FALSE(trackOf(root, pidA).isEmpty());
}

// A lock file that names no holder, as a power cut or a kill right after its making leaves it,
// does not keep the library locked once it is old; a fresh one may be a holder still writing its
// name, and a lock naming a live holder is held whatever its age.
TEST_F(LibraryFixture, ALockFileThatNamesNoHolderIsTakenOverOnceItIsOld)
{
    const QString lockPath = folders.music() + "/iTunes/.iTunes Music Library.lock";
    // Opening for reading and writing keeps the contents, so only the time changes. An ASSERT in
    // here leaves the lambda, not the test.
    const auto setAge = [&lockPath](int seconds) {
        QFile f(lockPath);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTime().addSecs(-seconds), QFileDevice::FileModificationTime));
    };
    struct Case {
        const char* what;
        std::optional<QByteArray> contents;   // none: a live holder's lock
        int ageSeconds;
        bool taken;
    };
    // An old lock is taken over when no process can be read from it. An empty one that is new is
    // left alone. With a live holder the age is of no account, and a holder on another machine
    // cannot be checked from here, so its lock counts as held too.
    const Case cases[] = {
        {"empty, an hour old", QByteArray(""), 3600, true},
        {"no process number, an hour old", QByteArray("garbage\n"), 3600, true},
        {"empty, just made", QByteArray(""), 0, false},
        {"a live holder's, an hour old", std::nullopt, 3600, false},
        {"another machine's holder's, an hour old", QByteArray("4242\nTavrel\nanother-machine\n"), 3600, false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(lockPath).path()));
        // A new one for each case, but it takes the lock only where no contents are given;
        // otherwise the file is written by hand.
        QLockFile holder(lockPath);
        if (c.contents)
            ASSERT_TRUE(testsupport::writeFile(lockPath, *c.contents)) << c.what;
        else
            ASSERT_TRUE(holder.tryLock(0)) << c.what;
        // Comes after the contents, because writing them sets the time to now.
        setAge(c.ageSeconds);
        const QByteArray before = testsupport::readFile(lockPath);
        {
            // In a block, so the library is gone when the file is compared: a refused library must
            // not remove or rewrite another holder's lock, not even when it ends.
            MusicLibrary library(folders.music(), kNoTimer);
            const QVariant answer = library.runHandler("create_playlist", {QString("P")});
            EXPECT_EQ(!isError(answer), c.taken) << c.what << ": " << answer.toString().toStdString();
        }
        if (!c.taken) {
            EXPECT_EQ(testsupport::readFile(lockPath), before) << c.what << ": left as it was";
        }
        // Clears the way for the next case: unlock() gives back a lock that was really taken, and
        // remove() deletes one that was written by hand.
        holder.unlock();
        QFile::remove(lockPath);
    }
}

// A library file as another program may have written it: the given entries of "Tracks" and
// "Playlists" (XML text), beside one track (ID 1) in the master playlist.
QByteArray foreignLibrary(const QByteArray& tracks, const QByteArray& playlists)
{
    // The numbers taken are 1 for the track and 10 for the master playlist, so 11 is the next one
    // up, and the cases of the import test are built around that. The arguments go in as they are,
    // so they have to be whole entries: a key and its value for tracks, a dictionary for
    // playlists.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "<key>Major Version</key><integer>1</integer>\n<key>Tracks</key>\n<dict>\n"
           "<key>1</key><dict><key>Track ID</key><integer>1</integer><key>Name</key><string>One</string>"
           "<key>Persistent ID</key><string>00000000000000A1</string><key>Track Type</key><string>File</string>"
           "<key>Location</key><string>file://localhost/music/one.mp3</string></dict>\n" +
           tracks +
           "</dict>\n<key>Playlists</key>\n<array>\n"
           "<dict><key>Name</key><string>Library</string><key>Master</key><true/>"
           "<key>Playlist ID</key><integer>10</integer><key>Playlist Items</key><array>"
           "<dict><key>Track ID</key><integer>1</integer></dict></array></dict>\n" +
           playlists + "</array>\n</dict>\n</plist>\n";
}

TEST_F(LibraryFixture, EntriesOfAForeignFileSurviveAnImport)
{
    // The new track needs an ID that is in use nowhere: as a key of "Tracks", as a Track ID inside
    // an entry, as a playlist's ID or as an item of a playlist. Each of the cases with 11 or 12
    // sets a trap for one of these, as 11 would follow the master's 10, and 12 a playlist's 11.
    // With the largest integer taken, counting up from the highest would overflow, so a free
    // number further down is needed. "7" and "007" are two keys, though one number.
    const struct {
        const char* what;
        QByteArray tracks;
        QByteArray playlists;
    } cases[] = {
        {"a numbered entry that is no dictionary", "<key>11</key><string>kept as it is</string>\n", ""},
        {"a number written with a leading zero beside the same number",
         "<key>7</key><dict><key>Track ID</key><integer>7</integer><key>Name</key><string>Seven</string></dict>\n"
         "<key>007</key><dict><key>Track ID</key><integer>7</integer><key>Name</key><string>Bond</string></dict>\n",
         ""},
        {"a playlist with the largest ID there is", "",
         "<dict><key>Name</key><string>Top</string><key>Playlist ID</key><integer>9223372036854775807</integer>"
         "<key>Playlist Items</key><array><dict><key>Track ID</key><integer>1</integer></dict></array></dict>\n"},
        {"a playlist whose items are no list", "",
         "<dict><key>Name</key><string>Odd</string><key>Playlist ID</key><integer>11</integer>"
         "<key>Playlist Items</key><string>1, 2, 3</string></dict>\n"},
        {"a playlist that still lists a track taken out of the file", "",
         "<dict><key>Name</key><string>Mix</string><key>Playlist ID</key><integer>11</integer>"
         "<key>Playlist Items</key><array><dict><key>Track ID</key><integer>1</integer></dict>"
         "<dict><key>Track ID</key><integer>12</integer></dict></array></dict>\n"},
        {"the same beside a playlist with the largest ID there is", "",
         "<dict><key>Name</key><string>Top</string><key>Playlist ID</key><integer>9223372036854775807</integer>"
         "<key>Playlist Items</key><array><dict><key>Track ID</key><integer>1</integer></dict>"
         "<dict><key>Track ID</key><integer>2</integer></dict></array></dict>\n"},
        {"a numbered entry that is no dictionary beside a playlist with the largest ID there is",
         "<key>2</key><string>kept as it is</string>\n",
         "<dict><key>Name</key><string>Top</string><key>Playlist ID</key><integer>9223372036854775807</integer>"
         "<key>Playlist Items</key><array/></dict>\n"},
        {"a track whose Track ID is above its number and every other ID",
         "<key>5</key><dict><key>Track ID</key><integer>11</integer><key>Name</key><string>Eleven</string></dict>\n",
         ""},
    };
    // Lies in the fixture's own folder and serves all the cases; each library gets a music folder
    // of its own.
    const QString song = makeFile("new.mp3");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempFolders own;
        const QByteArray bytes = foreignLibrary(c.tracks, c.playlists);
        ASSERT_TRUE(testsupport::writeFile(own.music() + "/iTunes/iTunes Music Library.xml", bytes));
        // Read from the same bytes the library will load, by the reader that also reads the
        // result, so the two sides can be compared value by value.
        const QVariantMap before = platform::plist::fromData(bytes).value_or(QVariant()).toMap();
        ASSERT_FALSE(before.isEmpty());

        MusicLibrary library(own.music(), kNoTimer);
        const QString pid = library.runHandler("add_track_to_itunes", {song}).toString();
        ASSERT_TRUE(iTunesWrapper::isPersistentID(pid)) << pid.toStdString();
        ASSERT_TRUE(library.flush());
        const QVariantMap after = readLibrary(library);

        // Every entry is still there as it was, and the new track beside them.
        const QVariantMap tracksBefore = before.value("Tracks").toMap();
        const QVariantMap tracksAfter = after.value("Tracks").toMap();
        for (auto it = tracksBefore.constBegin(); it != tracksBefore.constEnd(); ++it)
            EXPECT_EQ(tracksAfter.value(it.key()), it.value()) << it.key().toStdString();
        // With all the old entries found above, one more in number means that nothing but the new
        // track was added.
        EXPECT_EQ(tracksAfter.size(), tracksBefore.size() + 1);
        const QVariantMap added = trackOf(after, pid);
        EXPECT_EQ(MusicLibrary::pathFromFileUrl(added.value("Location").toString()), song);
        // The entry is reached by its Track ID as key, so the key and the field must agree.
        EXPECT_EQ(tracksAfter.value(added.value("Track ID").toString()), added);
        const QVariantList playlistsBefore = before.value("Playlists").toList();
        const QVariantList playlistsAfter = after.value("Playlists").toList();
        ASSERT_EQ(playlistsAfter.size(), playlistsBefore.size());
        // Starts at 1, since the master at 0 is meant to change; it is checked below.
        for (qsizetype i = 1; i < playlistsBefore.size(); ++i)
            EXPECT_EQ(playlistsAfter[i], playlistsBefore[i]) << "playlist " << i;
        // An id that a playlist still lists would put the new track in that playlist.
        // Nor may it take a playlist's id.
        for (const QVariant& p : playlistsBefore) {
            EXPECT_FALSE(members(p.toMap()).contains(added.value("Track ID").toLongLong()))
                << p.toMap().value("Name").toString().toStdString();
            EXPECT_NE(p.toMap().value("Playlist ID").toLongLong(), added.value("Track ID").toLongLong())
                << p.toMap().value("Name").toString().toStdString();
        }
        // The old member stays first and the new one follows it.
        EXPECT_EQ(members(playlistsAfter[0].toMap()), (QList<qint64>{1, added.value("Track ID").toLongLong()}));
        // Nor the Track ID of a track held before, whatever its number.
        for (const QVariant& t : tracksBefore)
            EXPECT_NE(t.toMap().value("Track ID").toLongLong(), added.value("Track ID").toLongLong());
        // Read again, the new track is one of the library's.
        MusicLibrary reopened(own.music(), kNoTimer);
        EXPECT_EQ(MusicLibrary::pathFromFileUrl(reopened.runHandler("get_track_path", {pid}).toString()), song);
    }
}

// Arrays nested n deep: as XML, and as a binary property list of one-element arrays.
QByteArray deepXml(int n)
{
    // Each array is closed, so the text is well formed at any depth, and a refusal cannot be put
    // down to anything else.
    return "<?xml version=\"1.0\"?><plist version=\"1.0\">" + QByteArray("<array>").repeated(n) +
           QByteArray("</array>").repeated(n) + "</plist>";
}

// Builds the file in four parts: a header of 8 bytes, the objects, a table of their offsets and a
// trailer. For n = 2, object 0 lies at 8 and takes 5 bytes, object 1 at 13 takes one, the table
// begins at 14 with the entries 8 and 13, and the trailer of 32 bytes ends the file at 54. Needs n
// of at least 1, as the trailer names object 0 as the top.
QByteArray deepBinary(int n)
{
    // The lowest bytes of v, the most significant first, which is the order the format uses:
    // be(0x0102, 4) gives 00 00 01 02.
    const auto be = [](quint64 v, int bytes) {
        QByteArray out;
        for (int i = bytes - 1; i >= 0; --i)
            out += static_cast<char>((v >> (8 * i)) & 0xFF);
        return out;
    };
    QByteArray data = "bplist00";
    QByteArray offsets;
    for (int i = 0; i < n; ++i) {
        offsets += be(static_cast<quint64>(data.size()), 4);
        // Each array but the last has one item, a reference to the object after it, and the last
        // one is empty. References take four bytes because 100000 objects are more than two bytes
        // can number. The offset is noted before the object is appended.
        data += i + 1 < n ? QByteArray("\xA1") + be(static_cast<quint64>(i + 1), 4) : QByteArray("\xA0");
    }
    const quint64 table = static_cast<quint64>(data.size());
    data += offsets;
    // The trailer: six bytes unused here, the widths of an offset and of a reference, the number
    // of objects, the top object and the place of the table, which makes 6 + 1 + 1 + 8 + 8 + 8 =
    // 32 bytes.
    data += QByteArray(6, '\0') + be(4, 1) + be(4, 1) + be(static_cast<quint64>(n), 8) + be(0, 8) + be(table, 8);
    return data;
}

// A track is placed in a user playlist of the name only: a smart playlist, a special one or the
// library itself of that name is left as it was, and a user playlist of the name is made.
TEST_F(LibraryFixture, PlacementLeavesSmartAndSpecialPlaylistsOfTheNameAlone)
{
    const QByteArray bytes =
        foreignLibrary("",
                       "<dict><key>Name</key><string>Mix</string><key>Playlist ID</key><integer>11</integer>"
                       "<key>Smart Info</key><data>AQ==</data><key>Playlist Items</key><array/></dict>\n"
                       "<dict><key>Name</key><string>Music</string><key>Playlist ID</key><integer>12</integer>"
                       "<key>Distinguished Kind</key><integer>4</integer><key>Playlist Items</key><array/></dict>\n");
    ASSERT_TRUE(testsupport::writeFile(folders.music() + "/iTunes/iTunes Music Library.xml", bytes));
    MusicLibrary library(folders.music(), kNoTimer);
    // "Library" is the master's own name, and "Mix" and "Music" belong to a smart playlist and a
    // special one. Each request has to succeed all the same, by making a plain playlist beside
    // them.
    for (const char* name : {"Mix", "Music", "Library"})
        EXPECT_EQ(library.runHandler("add_to_playlist", {QString(name), "00000000000000A1"}), QVariant(QString("")))
            << name;
    ASSERT_TRUE(library.flush());

    // A list of member lists for each name, so that two playlists of one name are not merged and a
    // missing one can be told from an empty one.
    QMap<QString, QList<QList<qint64>>> plain, other;   // by name: the members of each playlist
    for (const QVariant& entry : readLibrary(library).value("Playlists").toList()) {
        const QVariantMap p = entry.toMap();
        const bool isPlain =
            !p.contains("Smart Info") && !p.contains("Distinguished Kind") && !p.value("Master").toBool();
        (isPlain ? plain : other)[p.value("Name").toString()].append(members(p));
    }
    // once is one playlist that holds track 1; empty is one playlist without members. A name that
    // is not there gives an empty outer list and matches neither.
    const QList<QList<qint64>> once{QList<qint64>{1}};
    const QList<QList<qint64>> empty{QList<qint64>{}};
    EXPECT_EQ(other.value("Mix"), empty);
    EXPECT_EQ(other.value("Music"), empty);
    // The master has held track 1 from the start, so "once" here means unchanged, while for the
    // plain playlists below it means newly made.
    EXPECT_EQ(other.value("Library"), once);
    for (const char* name : {"Mix", "Music", "Library"})
        EXPECT_EQ(plain.value(name), once) << name;
}

TEST_F(LibraryFixture, AnUnreadableLibraryIsNeverWritten)
{
    const QString song = makeFile("a.mp3");
    const struct {
        const char* what;
        QByteArray bytes;
        // Set where the text must tell the user what is wrong with the file; null means that any
        // text will do.
        const char* reason = nullptr;   // a part of the failure text
    } cases[] = {
        {"nested deeper than a reader can follow", deepXml(1000000)},
        {"a binary property list", deepBinary(100000)},
        {"not a property list", "This is not a library.\n"},
        {"empty", ""},
        {"truncated", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Tracks</key><dict>"},
        {"an array", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>"},
        {"tracks not a dictionary",
         "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Tracks</key><array/></dict></plist>"},
        {"a NUL character in a name",
         QByteArray("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Tracks</key><dict><key>1</key>"
                    "<dict><key>Name</key><string>So\0ng</string></dict></dict></dict></plist>",
                    155),
         "NUL"},
        {"a date the shared reader cannot hold, in a file only it reads (CDATA)",
         "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Tracks</key><dict><key>1</key><dict>"
         "<key>Name</key><string><![CDATA[Song]]></string><key>Play Date UTC</key><date>1920-05-01T00:00:00Z</date>"
         "</dict></dict></dict></plist>",
         "date"},
    };
    for (const auto& c : cases) {
        testsupport::TempFolders own;
        const QString path = own.music() + "/iTunes/iTunes Music Library.xml";
        ASSERT_TRUE(testsupport::writeFile(path, c.bytes));
        {
            // No interval at all: a change that was wrongly accepted would be written at once and
            // be seen, not held back by the timer.
            MusicLibrary library(own.music(), 0ms);
            EXPECT_FALSE(library.open()) << c.what;
            EXPECT_FALSE(library.lastError().isEmpty()) << c.what;
            if (c.reason) {
                EXPECT_TRUE(library.lastError().contains(c.reason)) << library.lastError().toStdString();
            }
            // The handler's name comes first and its parameters follow. Requests that only read
            // are here too: they must report the error, as an empty list would look like an empty
            // library.
            const QVariantList calls[] = {
                {"add_track_to_itunes", song},
                {"get_track_path", "0000000000000001"},
                {"create_playlist", "Road Trip"},
                {"add_to_playlist", "Road Trip", "0000000000000001"},
                {"transfer_ratings", "0000000000000001"},
                {"library_tracks"},
                {"library_playlists"},
            };
            for (const QVariantList& call : calls)
                EXPECT_TRUE(isError(library.runHandler(call[0].toString(), call.mid(1))))
                    << c.what << ": " << call[0].toString().toStdString();
            EXPECT_TRUE(isError(library.runHandler("update_track_metadata", metadata("0000000000000001", {{2, "x"}}))))
                << c.what;
            // With all requests refused there is nothing to save, so flush() succeeds; it does not
            // repeat the error of opening.
            EXPECT_TRUE(library.flush());
        }
        // Compared after the library has ended, so that a save made by the destructor would be
        // caught as well.
        EXPECT_EQ(testsupport::readFile(path), c.bytes) << c.what;
        EXPECT_FALSE(QFileInfo::exists(own.music() + "/iTunes/Playlists")) << c.what;
    }
}

// A library that could not be read is read again once another file is in its place (the user
// put back a copy, say), and changes then go into that file.
TEST_F(LibraryFixture, AnUnreadableLibraryIsReadAgainOnceAnotherFileTakesItsPlace)
{
    const QString song = makeFile("a.mp3");
    const QString file = folders.music() + "/iTunes/iTunes Music Library.xml";
    ASSERT_TRUE(testsupport::writeFile(file, "not a library\n"));
    MusicLibrary library(folders.music(), kNoTimer);
    EXPECT_FALSE(library.open());
    EXPECT_TRUE(isError(library.runHandler("create_playlist", {"Road Trip"})));

    // Replaces the file under the same library object, which has already failed on it twice.
    itunestest::writeLibraryFile(folders.music(),
                                 {{1, itunestest::fileTrack(1, "Artist", "Album", "One", "00000000000000A1")}}, {});
    // The earlier failure must not be remembered as final: the library notices that the file is
    // another one and reads it.
    ASSERT_TRUE(library.open()) << library.lastError().toStdString();
    EXPECT_EQ(library.runHandler("create_playlist", {"Road Trip"}), QVariant(QString("")));
    const QString pid = library.runHandler("add_track_to_itunes", {song}).toString();
    EXPECT_TRUE(iTunesWrapper::isPersistentID(pid)) << pid.toStdString();
    ASSERT_TRUE(library.flush());
    const QVariantMap root = readLibrary(library);
    // The old track beside the new one shows that the changes were added to the contents of the
    // new file, and did not start from an empty library.
    EXPECT_FALSE(trackOf(root, "00000000000000A1").isEmpty());
    EXPECT_FALSE(trackOf(root, pid).isEmpty());
    EXPECT_FALSE(playlistOf(root, "Road Trip").isEmpty());
}

TEST_F(LibraryFixture, AnUnreadableLibraryIsLeftAloneByTheWholeBridge)
{
    const QString path = folders.music() + "/iTunes/iTunes Music Library.xml";
    const QByteArray bytes = "{ this is: [not, a, property, list] }\n";
    ASSERT_TRUE(testsupport::writeFile(path, bytes));
    // The wrapper and iTunesLibrary keep their library between calls, so what earlier tests left
    // in them is dropped first; otherwise this file might not be looked at.
    iTunesWrapper::closeMusicLibrary();
    iTunesLibrary::itLibrary().resetForTesting();

    auto track = TrackRecord::create();
    track->setString("title", "Song");
    track->setString("macpath", makeFile("a.mp3"));
    // With an ID already set, the calls that work on an existing track have one to ask for and
    // cannot fail merely for lack of it.
    track->setString("persistentID", "0000000000000001");
    EXPECT_FALSE(iTunesWrapper::importToItunes(track));
    EXPECT_FALSE(iTunesWrapper::updateTrackMetadataInITunes(track));
    EXPECT_FALSE(iTunesWrapper::addToITunesPlaylist(track, "Road Trip"));
    EXPECT_FALSE(iTunesWrapper::updateRating(QVariant(80), "0000000000000001"));
    EXPECT_EQ(iTunesWrapper::pathForTrackByPID("0000000000000001"), std::nullopt);
    EXPECT_FALSE(iTunesLibrary::createPlaylist("Road Trip"));
    // No answer is different from an empty list: a caller must be able to tell "could not read"
    // from "has no playlists".
    EXPECT_EQ(iTunesLibrary::iTunesUserPlaylistsIfReadable(), std::nullopt);
    iTunesLibrary::itLibrary().loadTracks();
    EXPECT_TRUE(iTunesLibrary::itLibrary().allTracks().isEmpty());
    iTunesWrapper::closeMusicLibrary();   // closes the library

    // Checked after the closing above, the last moment at which something could still have been
    // written.
    EXPECT_EQ(testsupport::readFile(path), bytes);
    // Leaves no trace of the unreadable library for the tests that follow.
    iTunesLibrary::itLibrary().resetForTesting();
}

TEST_F(LibraryFixture, ALibraryWithoutReadPermissionIsNeverWritten)
{
    // Permissions do not stop root from reading, so the case cannot be set up there.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    QString path;
    {
        // Makes a proper library and closes it, so the file is in order and only its permissions
        // can be the trouble.
        MusicLibrary first(folders.music());
        ASSERT_TRUE(first.open());
        path = first.libraryFilePath();
    }
    const QByteArray bytes = testsupport::readFile(path);
    // The owner may write but not read, which is the dangerous combination: a save would go
    // through, and would replace contents that nobody could load.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0200), 0);
    {
        MusicLibrary library(folders.music(), 0ms);
        EXPECT_TRUE(isError(library.runHandler("create_playlist", {"Road Trip"})));
    }
    ::chmod(QFile::encodeName(path).constData(), 0600);
    EXPECT_EQ(testsupport::readFile(path), bytes);
}

TEST_F(LibraryFixture, APlaylistNameReadBackIsTheSamePlaylistAfterTheLibraryIsReloaded)
{
    // Names as a device may hold them: each must find its own playlist again after a restart.
    const QString names[] = {
        "  Mix  ",
        "tab\tand\nline\r\nbreaks",
        "A & B <c> ]]>",
        QString("control") + QChar(0x01) + "char",
        QString("lone") + QChar(0xD800) + "surrogate",
        QString("non") + QChar(0xFFFE) + "character",
    };
    // A lambda, so that the first library has saved and is closed before the file is read or
    // opened again, with the track's ID as its result.
    const QString pid = [&] {
        MusicLibrary library(folders.music(), kNoTimer);
        const QString id = library.runHandler("add_track_to_itunes", {makeFile("a.mp3")}).toString();
        for (const QString& name : names)
            EXPECT_EQ(library.runHandler("add_to_playlist", {name, id}), QVariant(QString("")));
        EXPECT_TRUE(library.flush());
        return id;
    }();
    // The temporary library only supplies the path of the file; it is not opened.
    const qsizetype saved = readLibrary(MusicLibrary(folders.music(), kNoTimer)).value("Playlists").toList().size();

    MusicLibrary reloaded(folders.music(), kNoTimer);
    for (const QString& name : names) {
        // Both ways of naming a playlist are tried, since each of them makes one when it finds
        // none.
        EXPECT_EQ(reloaded.runHandler("add_to_playlist", {name, pid}), QVariant(QString("")));
        EXPECT_EQ(reloaded.runHandler("create_playlist", {name}), QVariant(QString("")));
    }
    ASSERT_TRUE(reloaded.flush());
    const QVariantMap root = readLibrary(reloaded);
    EXPECT_EQ(root.value("Playlists").toList().size(), saved) << "no playlist made again under a name already there";
    // The master and the 6 names, so no two names were taken for one in the first round either.
    EXPECT_EQ(saved, 1 + static_cast<qsizetype>(std::size(names)));
    const QStringList files = QDir(reloaded.playlistsFolder()).entryList(QDir::Files | QDir::Hidden);
    // One file per playlist, again without extra ones: names that look alike once cleaned must not
    // share a file.
    EXPECT_EQ(files.size(), static_cast<qsizetype>(std::size(names))) << files.join(", ").toStdString();
}

// A library folder that another one takes the place of while the program runs, as a drive mounted
// on the folder does (the folder of the library made before the drive was there is hidden under
// it), or that goes away, as a drive that is taken off: the library that is there now is never
// written over with what was read from the other one, nor written anew where it went away.
TEST_F(LibraryFixture, ALibraryFolderReplacedOrGoneWhileOpenIsNotWrittenOver)
{
    const QString song = makeFile("a.mp3");
    const QString libraryFolder = folders.music() + "/iTunes";
    const QString file = libraryFolder + "/iTunes Music Library.xml";
    // The library on the "drive": track 1 from foreignLibrary and a playlist that holds it. Both
    // must live through the first and the last part.
    const QByteArray real = foreignLibrary("", "<dict><key>Name</key><string>Road Trip</string>"
                                               "<key>Playlist ID</key><integer>11</integer><key>Playlist Items</key>"
                                               "<array><dict><key>Track ID</key><integer>1</integer></dict></array>"
                                               "</dict>\n");
    // Where the other folder comes into place, or the folder goes: as a mount or an unmount does.
    const auto replaceFolder = [&](const QString& aside, const QByteArray* contents) {
        // Renaming moves the whole folder, with the lock file in it, while the library keeps its
        // lock open, much as a mount hides what lies below it.
        ASSERT_TRUE(QDir().rename(libraryFolder, folders.root() + "/" + aside));
        // Without contents the folder stays away; with them, writeFile makes a new folder at the
        // same path with this file in it.
        if (contents) {
            ASSERT_TRUE(testsupport::writeFile(file, *contents));
        }
    };

    {
        // Made before the drive was there, then a change saved (its lock is held from then on).
        MusicLibrary library(folders.music(), kNoTimer);
        ASSERT_TRUE(library.open());
        ASSERT_EQ(library.runHandler("create_playlist", {"Made Before"}), QVariant(QString("")));
        ASSERT_TRUE(library.flush());
        replaceFolder("hidden before mount", &real);

        // Nothing is unsaved at this point, so the library is free to drop what it holds and read
        // the file that is there now, before it adds the track.
        const QVariant pid = library.runHandler("add_track_to_itunes", {song});
        library.flush();
        const QVariantMap root = readLibrary(library);
        EXPECT_FALSE(trackOf(root, "00000000000000A1").isEmpty()) << "the real library lost its track";
        EXPECT_EQ(members(playlistOf(root, "Road Trip")), QList<qint64>{1}) << "the real library lost a playlist";
        EXPECT_FALSE(trackOf(root, pid.toString()).isEmpty()) << "the import is made into the library there now";
        // The playlist from the hidden library must not be carried over into the real one.
        EXPECT_TRUE(playlistOf(root, "Made Before").isEmpty());
    }
    // The block above has ended and saved; the file is set back to its known contents for the next
    // part.
    ASSERT_TRUE(testsupport::writeFile(file, real));
    {
        // Replaced while changes wait: they cannot go into the other file, which stays as it is.
        MusicLibrary library(folders.music(), kNoTimer);
        // Held so that the playlist stays unsaved while the folder is exchanged.
        library.holdSaves(true);
        ASSERT_EQ(library.runHandler("create_playlist", {"Waiting"}), QVariant(QString("")));
        const QByteArray other = foreignLibrary("", "");
        replaceFolder("replaced while waiting", &other);
        // Writes although saves are held, which is what it is for, and so is the first to notice
        // the other file. The waiting change was made against contents that are no longer there,
        // so it is refused and not merged.
        EXPECT_FALSE(library.saveHeldChanges());
        EXPECT_TRUE(library.lastError().contains("replaced")) << library.lastError().toStdString();
        // More changes on top of ones that cannot be saved would only be lost as well, so they are
        // turned down at once.
        EXPECT_TRUE(isError(library.runHandler("create_playlist", {"Later"})));
        library.holdSaves(false);
        EXPECT_FALSE(library.flush());
        // Neither the refused save, nor letting go, nor the flush may have touched the other
        // library.
        EXPECT_EQ(testsupport::readFile(file), other);
    }
    ASSERT_TRUE(testsupport::writeFile(file, real));
    {
        // The drive goes away with unsaved changes waiting, then comes back.
        MusicLibrary library(folders.music(), kNoTimer);
        library.holdSaves(true);
        const QString pid = library.runHandler("add_track_to_itunes", {song}).toString();
        ASSERT_TRUE(iTunesWrapper::isPersistentID(pid));
        replaceFolder("taken off", nullptr);
        // The music folder itself is there, as the empty mount point of a drive would be, so it
        // would be possible to make a new library in it.
        ASSERT_TRUE(QDir().mkpath(folders.music()));

        EXPECT_FALSE(library.saveHeldChanges());
        EXPECT_FALSE(library.lastError().isEmpty());
        // Refused, since accepting it could only start a new library in the empty place.
        EXPECT_TRUE(isError(library.runHandler("create_playlist", {"While Away"})));
        EXPECT_FALSE(QFileInfo::exists(libraryFolder)) << "nothing is made where the library was";
        EXPECT_TRUE(library.hasUnsavedChanges()) << "the changes wait in memory";

        // The very same folder comes back, with the file as it was last read, so the waiting
        // import still fits it.
        ASSERT_TRUE(QDir().rename(folders.root() + "/taken off", libraryFolder));
        // This time letting go is enough: the change that failed to save before is tried again and
        // written, with no flush needed.
        library.holdSaves(false);
        EXPECT_FALSE(library.hasUnsavedChanges());
        const QVariantMap root = readLibrary(library);
        EXPECT_FALSE(trackOf(root, pid).isEmpty()) << "the change that waited is saved once the drive is back";
        EXPECT_FALSE(trackOf(root, "00000000000000A1").isEmpty());
        EXPECT_FALSE(playlistOf(root, "Road Trip").isEmpty());
    }
}
