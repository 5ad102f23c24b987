/*
 * Checks Settings on top of a UserDefaults file in temporary folders. Values pass from a setter
 * into the defaults object and its file, and many tests open that file a second time to see what
 * the next start of the program would find. SetDefaultsForFirstRun is the step to run at each
 * start: it fills in the factory values on a first run, and on later runs resets just a few
 * things. The save folder depends on the stored location kind and on the music library named in a
 * second domain, which the tests write themselves.
 */
#include "TestEnvironment.h"
#include "platform/UserDefaults.h"
#include "settings/Settings.h"

#include <QDir>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

// A clean application domain and iApps domain in fresh folders for each test.
struct SettingsFixture : ::testing::Test {
    // The order of these three members matters: the defaults need the config folder, and the
    // settings refer to the defaults object. They are destroyed in reverse order.
    testsupport::TempFolders folders;
    std::unique_ptr<platform::UserDefaults> defaults =
        std::make_unique<platform::UserDefaults>(folders.config(), "com.tavrel.Tavrel.test");
    std::unique_ptr<Settings> settings = std::make_unique<Settings>(*defaults);

    void setRecentDatabase(const QString& url) { setRecentDatabases({url}); }
    void setRecentDatabases(const QStringList& urls)
    {
        auto iApps = platform::UserDefaults::persistentDomain("com.apple.iApps");
        iApps->setObject("iTunesRecentDatabases", urls);
        // Written out at once, because the static iTunesMusicPath has no access to this object and
        // looks the domain up by itself.
        iApps->synchronize();
    }
    // Reads the domain back from disk, as another process would.
    std::unique_ptr<platform::UserDefaults> reread()
    {
        // Pending values go to disk first; the new object then loads the file on its own, so a
        // value held just in memory would be missing from it. The caller owns the result and must
        // keep it as long as a Settings built on it.
        defaults->synchronize();
        return std::make_unique<platform::UserDefaults>(folders.config(), "com.tavrel.Tavrel.test");
    }
};

}   // namespace

TEST_F(SettingsFixture, CleanDomainGetsTheFactoryValues)
{
    settings->SetDefaultsForFirstRun();
    auto d = reread();
    struct {
        const char* key;
        // The type of the value also picks the reader used below: bool, int, or text for the rest.
        QVariant expected;
    } const cases[] = {
        {"isFirstRun", false},
        {"PauseITunesWhilePlaying", true},
        {"FileOptionType", 0},
        {"SaveLocationType", 0},
        {"transferFilePattern", "/$a/$b/$n $t"},
        {"choosePlaylist", true},
        {"importToiTunes", true},
        {"addToPlaylist", true},
        {"avoidDuplicates", false},
        {"hideExistingTracks", false},
        {"CopyMetaData", true},
        {"metaTitle", true},
        {"metaArtist", true},
        {"metaAlbum", true},
        {"metaRating", true},
        {"metaPlaycount", true},
        {"metaDiscNumber", true},
        {"metaAlbumArtist", true},
        {"metaComposer", true},
        {"metaComment", true},
        {"metaDescription", true},
        {"metaLongDescription", true},
        {"defaultPlaylistName", "Tavrel"},
    };
    for (const auto& c : cases) {
        // Typed readers give false, 0 or an empty text for an absent key, so without this check a
        // factory value of false or 0 would pass unwritten.
        ASSERT_TRUE(d->contains(c.key)) << c.key;
        if (c.expected.typeId() == QMetaType::Bool)
            EXPECT_EQ(d->boolForKey(c.key), c.expected.toBool()) << c.key;
        else if (c.expected.typeId() == QMetaType::Int)
            EXPECT_EQ(d->integerForKey(c.key), c.expected.toInt()) << c.key;
        else
            EXPECT_EQ(d->stringForKey(c.key), c.expected.toString()) << c.key;
    }
    // No recent library is set here, so the path is the plain music folder.
    EXPECT_EQ(d->stringForKey("transferDestinationPath"), folders.music());
    EXPECT_EQ(d->stringForKey("transferDestinationPath"), Settings::iTunesMusicPath());
    // These keys are left unwritten, so their getters go on answering with built-in defaults.
    for (const char* untouched : {"TrackOrganized", "CustomLocation", "AutoCheckForUpdates", "showWelcome",
                                  "transferPhotoPath", "iTunesXMLFile"})
        EXPECT_FALSE(d->contains(untouched)) << untouched;
    EXPECT_FALSE(settings->trackOrganized());
    EXPECT_EQ(settings->customLocation(), "");
}

TEST_F(SettingsFixture, LaterStartKeepsTheUsersChoicesAndResetsAvoidDuplicates)
{
    // With the flag stored as false, the call below acts as a later start and leaves the factory
    // values alone.
    settings->setIsFirstRun(false);
    settings->setAvoidDuplicates(true);
    settings->setFoType(2);
    settings->setTransferFilePattern("/$t");
    settings->setMetaTitle(false);
    settings->SetDefaultsForFirstRun();
    EXPECT_FALSE(settings->avoidDuplicates());
    EXPECT_EQ(settings->foType(), 2);
    EXPECT_EQ(settings->transferFilePattern(), "/$t");
    EXPECT_FALSE(settings->metaTitle());
    // Keys that were absent stay absent: a later start does not fill gaps.
    EXPECT_FALSE(defaults->contains("PauseITunesWhilePlaying"));
    EXPECT_FALSE(settings->defaultPlaylistName().has_value());
}

TEST_F(SettingsFixture, EveryStartStoresTheSaveFolderOfTheLocationSettingsAsTheyStand)
{
    // An earlier start stored the Music folder before the music library registered itself.
    const QString lib = folders.root() + "/Library Folder";
    QDir().mkpath(lib + "/iTunes Media");
    settings->setIsFirstRun(false);
    struct {
        const char* what;
        int kind;
        // What the previous start left under transferDestinationPath, set before each case so that
        // an outdated folder has to be replaced.
        QString stored;
        QString expected;
    } const cases[] = {
        {"music library folder found since", SaveLocationITunes, folders.music(), lib + "/iTunes Media"},
        {"desktop", SaveLocationDesktop, folders.music(), folders.desktop()},
        {"custom folder", SaveLocationCustom, "/srv/music", "/srv/music"},
    };
    for (const auto& c : cases) {
        settings->setSlType(c.kind);
        settings->setCustomLocation("/srv/music");
        settings->setTransferDestinationPath(c.stored);
        // The library is given as a file URL with its spaces encoded; the folder is the part
        // before the file name, and its "iTunes Media" subfolder is preferred when it exists.
        setRecentDatabase("file://localhost" + QString(lib).replace(" ", "%20") + "/iTunes%20Library.xml");
        settings->SetDefaultsForFirstRun();
        EXPECT_EQ(reread()->stringForKey("transferDestinationPath"), c.expected) << c.what;
        // The stored path and the computed one must agree, so code may read either after a start.
        EXPECT_EQ(settings->transferDestinationPath(), settings->currentSaveLocation()) << c.what;
    }
}

TEST_F(SettingsFixture, FirstRunYesRunsTheSetUpAgain)
{
    // An explicit true works like a missing key: the choices below are overwritten, and the flag
    // ends up false so that this happens once.
    settings->setIsFirstRun(true);
    settings->setFoType(2);
    settings->setTransferFilePattern("/$t");
    settings->setDefaultPlaylistName(QString("Mine"));
    settings->SetDefaultsForFirstRun();
    EXPECT_EQ(settings->foType(), 0);
    EXPECT_EQ(settings->transferFilePattern(), "/$a/$b/$n $t");
    EXPECT_EQ(settings->defaultPlaylistName().value_or(""), "Tavrel");
    EXPECT_FALSE(settings->isFirstRun());
}

TEST_F(SettingsFixture, SaveLocationByKind)
{
    settings->setCustomLocation("/srv/music");
    // Kinds 0, 1 and 2 have fixed folders; other numbers, negative ones too, fall to the custom
    // folder.
    struct {
        int kind;
        QString expected;
    } const cases[] = {
        {0, folders.music()}, {1, folders.home()}, {2, folders.desktop()},
        {3, "/srv/music"},    {7, "/srv/music"},   {-1, "/srv/music"},
    };
    for (const auto& c : cases) {
        settings->setSlType(c.kind);
        EXPECT_EQ(settings->currentSaveLocation(), c.expected) << c.kind;
    }
    // With the key gone the custom folder is an empty text. The change is made behind the Settings
    // object's back and still seen, because the getter reads the defaults each time.
    defaults->removeObject("CustomLocation");
    settings->setSlType(3);
    EXPECT_EQ(settings->currentSaveLocation(), "");
}

TEST_F(SettingsFixture, NumbersBeyondIntAreNoKindOrPolicyTheyWrapOnto)
{
    // 2^32 + 1 and 2^32 + 2 in a damaged file: cut to 32 bits they would read as the home folder
    // and as overwriting existing files.
    settings->setCustomLocation("/srv/music");
    // The first two both become 1 when cut to 32 bits: 4294967297 is 2^32 + 1, and -4294967295 is
    // -2^32 + 1. The third does not fit 64 bits either. They must end at the custom folder, like
    // other unknown kinds.
    for (const char* text : {"4294967297", "-4294967295", "1e+30"}) {
        defaults->setObject("SaveLocationType", QString(text));
        EXPECT_EQ(settings->currentSaveLocation(), "/srv/music") << text;
    }
    // Cut to 32 bits these would be 1 and 2.
    for (const char* text : {"4294967297", "4294967298"}) {
        defaults->setObject("FileOptionType", QString(text));
        EXPECT_NE(settings->foType(), FileExistsOverwrite) << text;
        EXPECT_NE(settings->foType(), FileExistsSkip) << text;
    }
}

TEST_F(SettingsFixture, MusicFolderFromTheRecentDatabases)
{
    const QString lib = folders.root() + "/My Library";
    QDir().mkpath(lib);
    // The same escaped form of the path as in the library list; it must be decoded before the
    // folder can be found on disk.
    const QString url = "file://localhost" + QString(lib).replace(" ", "%20") + "/iTunes%20Library.xml";

    setRecentDatabase(url);
    EXPECT_EQ(Settings::iTunesMusicPath(), lib) << "folder without subfolders";

    QDir().mkpath(lib + "/iTunes Media");
    // The tests build up on one another: the subfolder made here stays, so the next step has both
    // names present and shows which one is preferred.
    EXPECT_EQ(Settings::iTunesMusicPath(), lib + "/iTunes Media");

    QDir().mkpath(lib + "/iTunes Music");
    EXPECT_EQ(Settings::iTunesMusicPath(), lib + "/iTunes Music") << "iTunes Music wins over iTunes Media";

    setRecentDatabase("file://" + lib + "/iTunes%20Library.xml");
    EXPECT_EQ(Settings::iTunesMusicPath(), folders.music()) << "file:/// keeps its scheme and is not found";

    // A library whose folder is not there, such as one on a drive that is not attached, is passed
    // over for the music folder.
    setRecentDatabase("file://localhost/no/such/folder/lib.xml");
    EXPECT_EQ(Settings::iTunesMusicPath(), folders.music());

    // The library last opened comes first; an older one further down is not where music goes.
    const QString older = folders.root() + "/Older";
    QDir().mkpath(older);
    setRecentDatabases({url, "file://localhost" + older + "/iTunes%20Library.xml"});
    EXPECT_EQ(Settings::iTunesMusicPath(), lib + "/iTunes Music") << "the first of two recent libraries";

    // A plain file where the library's folder should be is no folder to copy into.
    testsupport::writeFile(folders.root() + "/NotAFolder", "x");
    setRecentDatabase("file://localhost" + folders.root() + "/NotAFolder/iTunes%20Library.xml");
    EXPECT_EQ(Settings::iTunesMusicPath(), folders.music()) << "the library's folder is a file";
}

TEST_F(SettingsFixture, RecentDatabaseWithoutAFolderFallsBackToTheMusicFolder)
{
    // A library file named without any folder, or with a relative one, leaves no folder of its
    // own; the folder the program happens to run in is no music folder, nor one below it.
    QTemporaryDir runsIn;
    ASSERT_TRUE(runsIn.isValid());
    // A bait: were the relative entries below looked up from the working folder, "Lib/iTunes
    // Music" would be found and returned.
    ASSERT_TRUE(QDir(runsIn.path()).mkpath("Lib/iTunes Music"));
    const QString before = QDir::currentPath();
    // The working folder belongs to the whole process, so it is put back even when an assertion
    // leaves the test early. The guard is declared after the temporary folder and therefore runs
    // before that folder is removed.
    const auto restore = qScopeGuard([&] { QDir::setCurrent(before); });
    ASSERT_TRUE(QDir::setCurrent(runsIn.path()));
    for (const char* item : {"", "file://localhost", "iTunes%20Library.xml", "file://localhostiTunes%20Library.xml",
                             "Lib/iTunes%20Library.xml", "file://localhostLib/iTunes%20Library.xml"}) {
        setRecentDatabase(item);
        EXPECT_EQ(Settings::iTunesMusicPath().toStdString(), folders.music().toStdString()) << item;
    }
}

TEST_F(SettingsFixture, NoMusicFolderFallsBackToHomeMusic)
{
    platform::Folders f = folders.folders();
    // An empty entry stands for a system that reports no music folder.
    f.music.clear();
    const platform::FoldersOverride noMusic(f);
    EXPECT_EQ(Settings::iTunesMusicPath(), folders.home() + "/Music");
}

TEST_F(SettingsFixture, AbsentKeysReadAsTheirDefaults)
{
    EXPECT_TRUE(settings->showWelcome());
    // An absent flag means a first run, which is why a fresh file gets the factory values. Most
    // other flags read as false until then, even metaTitle, whose factory value is true.
    EXPECT_TRUE(settings->isFirstRun());
    EXPECT_FALSE(settings->defaultPlaylistName().has_value());
    EXPECT_FALSE(settings->checkForUpdates());
    EXPECT_FALSE(settings->pauseITunesPlaying());
    EXPECT_FALSE(settings->metaTitle());
    EXPECT_EQ(settings->slType(), 0);
    EXPECT_EQ(settings->transferDestinationPath(), "");
    // Empty but not null: QString tells the two apart, and callers get a real text.
    EXPECT_FALSE(settings->transferDestinationPath().isNull());
    settings->setShowWelcome(false);
    EXPECT_FALSE(settings->showWelcome());
}

TEST_F(SettingsFixture, DiagnosticPasswordDefaultsAndCanBeEmptied)
{
    EXPECT_EQ(settings->diagnosticArchivePassword(), Settings::defaultDiagnosticArchivePassword());
    EXPECT_EQ(Settings::defaultDiagnosticArchivePassword(), "ZephyrLanternCove");
    // A stored empty text is a choice of its own and must not bring the default back; the default
    // applies just while the key is absent.
    settings->setDiagnosticArchivePassword("");
    EXPECT_EQ(settings->diagnosticArchivePassword(), "");
}

TEST_F(SettingsFixture, DiagnosticsPathsStayInMemory)
{
    EXPECT_FALSE(settings->devLibraryFilePath().has_value());
    settings->setDevLibraryFilePath(QString("/tmp/x/lib"));
    settings->setDevDynamicFilePath(QString("/tmp/x/dyn"));
    EXPECT_EQ(settings->devLibraryFilePath().value_or(""), "/tmp/x/lib");
    EXPECT_EQ(settings->devDynamicFilePath().value_or(""), "/tmp/x/dyn");
    // Setting the other two paths leaves this one unset; each has its own place.
    EXPECT_FALSE(settings->devLocationFilePath().has_value());
    settings->setDevLocationFilePath(QString("/tmp/x/loc"));
    EXPECT_EQ(settings->devLocationFilePath().value_or(""), "/tmp/x/loc");
    EXPECT_EQ(settings->devDynamicFilePath().value_or(""), "/tmp/x/dyn") << "the locations path took its place";
    // Flushes the defaults first, so the check of the file would catch a path that was waiting to
    // be written.
    defaults->synchronize();
    EXPECT_FALSE(testsupport::readFile(defaults->filePath()).contains("/tmp/x/lib"));
}

TEST_F(SettingsFixture, MessageBoxHasOneOkButtonAndNoInformativeText)
{
    // Has to be in place before MsgBox runs, so that the question is recorded instead of shown.
    auto dialogs = testsupport::ScriptedDialogs::install();
    Settings::MsgBox("Cannot create the folder.");
    // Fatal, because the lines below index the first entry.
    ASSERT_EQ(dialogs->asked.size(), 1u);
    EXPECT_EQ(dialogs->asked[0].kind, "alert");
    EXPECT_EQ(dialogs->asked[0].message, "Cannot create the folder.");
    EXPECT_EQ(dialogs->asked[0].informative, "");
    EXPECT_EQ(dialogs->asked[0].buttons, QStringList{"OK"});
}

// What a setter stores is read back by its getter, under the key the settings file has always
// used, by the next start of the program.
TEST_F(SettingsFixture, EachChoiceIsReadBackUnderItsOwnKeyByTheNextStart)
{
    // Key, getter and setter of each flag as member pointers, so one loop covers them. A new flag
    // needs just a row here, and a renamed key fails the test, as files already written would lose
    // that value.
    const struct {
        const char* key;
        bool (Settings::*get)() const;
        void (Settings::*set)(bool);
    } flags[] = {
        {"isFirstRun", &Settings::isFirstRun, &Settings::setIsFirstRun},
        {"AutoCheckForUpdates", &Settings::checkForUpdates, &Settings::setCheckForUpdates},
        {"PauseITunesWhilePlaying", &Settings::pauseITunesPlaying, &Settings::setPauseITunesPlaying},
        {"TrackOrganized", &Settings::trackOrganized, &Settings::setTrackOrganized},
        {"CopyMetaData", &Settings::copyMeta, &Settings::setCopyMeta},
        {"importToiTunes", &Settings::importToiTunes, &Settings::setImportToiTunes},
        {"addToPlaylist", &Settings::addToPlaylist, &Settings::setAddToPlaylist},
        {"avoidDuplicates", &Settings::avoidDuplicates, &Settings::setAvoidDuplicates},
        {"hideExistingTracks", &Settings::hideExistingTracks, &Settings::setHideExistingTracks},
        {"metaTitle", &Settings::metaTitle, &Settings::setMetaTitle},
        {"metaArtist", &Settings::metaArtist, &Settings::setMetaArtist},
        {"metaAlbum", &Settings::metaAlbum, &Settings::setMetaAlbum},
        {"metaRating", &Settings::metaRating, &Settings::setMetaRating},
        {"metaPlaycount", &Settings::metaPlaycount, &Settings::setMetaPlaycount},
        {"metaDiscNumber", &Settings::metaDiscNumber, &Settings::setMetaDiscNumber},
        {"metaAlbumArtist", &Settings::metaAlbumArtist, &Settings::setMetaAlbumArtist},
        {"metaComposer", &Settings::metaComposer, &Settings::setMetaComposer},
        {"metaComment", &Settings::metaComment, &Settings::setMetaComment},
        {"metaDescription", &Settings::metaDescription, &Settings::setMetaDescription},
        {"metaLongDescription", &Settings::metaLongDescription, &Settings::setMetaLongDescription},
        {"choosePlaylist", &Settings::choosePlaylist, &Settings::setChoosePlaylist},
        {"showWelcome", &Settings::showWelcome, &Settings::setShowWelcome},
    };
    const struct {
        const char* key;
        int (Settings::*get)() const;
        void (Settings::*set)(int);
    } numbers[] = {
        {"SaveLocationType", &Settings::slType, &Settings::setSlType},
        {"FileOptionType", &Settings::foType, &Settings::setFoType},
    };
    const struct {
        const char* key;
        QString (Settings::*get)() const;
        void (Settings::*set)(const QString&);
    } texts[] = {
        {"CustomLocation", &Settings::customLocation, &Settings::setCustomLocation},
        {"transferDestinationPath", &Settings::transferDestinationPath, &Settings::setTransferDestinationPath},
        {"transferFilePattern", &Settings::transferFilePattern, &Settings::setTransferFilePattern},
        {"transferPhotoPath", &Settings::transferPhotoPath, &Settings::setTransferPhotoPath},
        {"iTunesXMLFile", &Settings::iTunesXMLFile, &Settings::setITunesXMLFile},
    };
    // Both values are needed: an absent showWelcome reads as true and an absent trackOrganized as
    // false, so a setter that stored nothing could pass with one of them.
    for (const bool value : {true, false}) {
        for (const auto& f : flags)
            (settings.get()->*f.set)(value);
        auto next = reread();
        // Refers to the defaults object above it, which must stay alive as long as it does.
        const Settings nextStart(*next);
        for (const auto& f : flags) {
            // Checked twice: by the literal key, which catches a changed name, and by the getter,
            // which catches one that reads another key than its setter writes.
            EXPECT_EQ(next->boolForKey(f.key), value) << f.key;
            EXPECT_EQ((nextStart.*f.get)(), value) << f.key;
        }
    }
    // 2 differs from what an absent number reads as; the 0 after it shows that a stored value can
    // be taken back.
    for (const int value : {2, 0}) {
        for (const auto& n : numbers)
            (settings.get()->*n.set)(value);
        auto next = reread();
        const Settings nextStart(*next);
        for (const auto& n : numbers) {
            EXPECT_EQ(next->integerForKey(n.key), value) << n.key;
            EXPECT_EQ((nextStart.*n.get)(), value) << n.key;
        }
    }
    for (const QString value : {"/srv/music/$t", ""}) {
        for (const auto& t : texts)
            (settings.get()->*t.set)(value);
        auto next = reread();
        const Settings nextStart(*next);
        for (const auto& t : texts) {
            // An emptied text must stay in the file as an empty entry instead of being removed;
            // the getter alone could not show the difference.
            EXPECT_TRUE(next->contains(t.key)) << t.key;
            EXPECT_EQ(next->stringForKey(t.key), value) << t.key;
            EXPECT_EQ((nextStart.*t.get)(), value) << t.key;
        }
    }
    settings->setDefaultPlaylistName(QString("Road Trip"));
    // The reopened defaults are a temporary that lives to the end of the full expression, which is
    // long enough for the getter.
    EXPECT_EQ(Settings(*reread()).defaultPlaylistName().value_or(""), "Road Trip");
    // No name removes the key, in contrast to the texts above, where an empty value is stored.
    settings->setDefaultPlaylistName(std::nullopt);
    EXPECT_FALSE(reread()->contains("defaultPlaylistName"));
}

// A choice is on disk as soon as it is made: a program that is killed or crashes afterwards
// still starts with it.
TEST_F(SettingsFixture, EachSetterWritesTheFileAtOnce)
{
    const struct {
        const char* what;
        std::function<void(Settings&)> set;
        // The text expected in the file itself, as key=value, so the check does not depend on the
        // class that wrote it.
        QByteArray line;
    } cases[] = {
        {"flag", [](Settings& s) { s.setTrackOrganized(true); }, "TrackOrganized=true"},
        {"number", [](Settings& s) { s.setFoType(2); }, "FileOptionType=2"},
        {"text", [](Settings& s) { s.setCustomLocation("/srv/music"); }, "CustomLocation=/srv/music"},
        {"playlist", [](Settings& s) { s.setDefaultPlaylistName(QString("Mix")); }, "defaultPlaylistName=Mix"},
    };
    for (const auto& c : cases) {
        c.set(*settings);
        // No synchronize() comes before this, unlike in reread(), so the setter itself must have
        // written the file.
        EXPECT_TRUE(testsupport::readFile(defaults->filePath()).contains(c.line)) << c.what;
    }
    // Removing a value must reach the disk at once as well, or the old name would return at the
    // next start.
    settings->setDefaultPlaylistName(std::nullopt);
    EXPECT_FALSE(testsupport::readFile(defaults->filePath()).contains("defaultPlaylistName")) << "removed";
}
