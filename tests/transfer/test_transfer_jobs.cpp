/*
 * Runs transfer jobs from a folder-backed device into a music library or a plain folder, then
 * checks track icons, progress events, script calls and files on disk. The fixture's script
 * handler logs a call in calls_, may inject a fault, and otherwise passes it to a MusicLibrary in
 * a temporary folder. Copied bytes go from the device through ProgressDelegate to FakeProgress,
 * whose cancel flag comes back the same way to stop a copy. Some tests call the track loops
 * directly, others the whole worker, copyTracksProc. Settings and the iTunesLibrary index are
 * shared by the process, so SetUp resets both before the job runs.
 */
#include "ITunesDBWriter.h"
#include "TransferFixture.h"

#include "itunes/MusicLibrary.h"
#include "itunes/iTunesLibrary.h"
#include "transfer/TransferJobs.h"

#include <QElapsedTimer>
#include <QFile>

#include <chrono>
#include <stdexcept>

using testsupport::writeFile;
using transfertest::filesBelow;
using transfertest::makeTrack;

namespace {

// The reports of a job, in order (byte counts apart), and the cancel flag. cancelDuring names a
// job line: the flag is set at the first byte count reported under it, as a user pressing
// Cancel in the middle of that copy would.
class FakeProgress : public platform::Progress {
public:
    QStringList events;
    // Kept out of events because the number of byte reports depends on how the device splits a
    // copy, while tests compare events line by line.
    std::vector<std::pair<int64_t, int64_t>> jobBar;
    QString cancelDuring;

    void waitForRunning() override { events << "wait"; }
    void startTask(const QString& message) override { events << "task " + message; }
    void startJob(const QString& message, bool showProgress) override
    {
        // Remembered without the "[bar]" suffix that the event gets, so cancelDuring has to be the
        // bare message, such as "Copying Song 2".
        job_ = message;
        events << "job " + message + (showProgress ? " [bar]" : "");
    }
    void updateTaskProgress(int current, int total) override
    {
        events << QString("task bar %1/%2").arg(current).arg(total);
    }
    void updateJobProgress(int64_t current, int64_t total) override
    {
        jobBar.emplace_back(current, total);
        // A report of zero bytes does not cancel, so the copy has really begun when the flag goes
        // up. The flag then stays set until setCancel(false) is called.
        if (!cancelDuring.isEmpty() && job_ == cancelDuring && current > 0)
            canceled_ = true;
    }
    void setIndeterminateTask(bool indeterminate) override { events << QString("indeterminate %1").arg(indeterminate); }
    bool canceled() const override { return canceled_; }
    void setCancel(bool cancel) override { canceled_ = cancel; }
    void close() override { events << "close"; }

private:
    QString job_;
    bool canceled_ = false;
};

// What the job's owner is to the device during a copy: bytes go to the job bar, and a set
// cancel flag stops the copy.
struct ProgressDelegate : iMobileDeviceCopyDelegate {
    // Keeps a reference, so the Progress must outlive the delegate.
    explicit ProgressDelegate(platform::Progress& p) : progress(p) {}
    void transferBytes(int64_t done, int64_t total) override { progress.updateJobProgress(done, total); }
    bool shouldContinue() override { return !progress.canceled(); }
    platform::Progress& progress;
};

// A device whose copies of one file throw, as a failing platform call might.
class ThrowingDevice : public testsupport::FolderDevice {
public:
    using FolderDevice::FolderDevice;
    QString throwingPath;
    bool downloadFile(const QString& devicePath, const QString& localTarget) override
    {
        // The throw comes before the base class is reached, so this call writes nothing to the
        // target. An empty throwingPath turns the fault off.
        if (!throwingPath.isEmpty() && fullPath(devicePath) == fullPath(throwingPath))
            throw std::runtime_error("device went away");
        return FolderDevice::downloadFile(devicePath, localTarget);
    }
};

// Jobs over a folder-backed device and a music library of a fresh music folder, with the
// preferences a transfer reads set for each test.
class JobTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        transfertest::installProcessFolders();
        // A fatal failure here ends SetUp and skips the test body, but TearDown still runs;
        // resetting the null script_ is harmless then.
        ASSERT_TRUE(work_.isValid());
        Settings& s = Settings::settings();
        // Defaults come first, as they would undo the values set below. Tests that need another
        // policy change it in their own body, after SetUp.
        s.RestoreDefaults();
        s.setTrackOrganized(true);
        // For the tracks made by track(), this pattern gives names such as "Artist/Album/01
        // One.mp3", the same form that fileOf() builds.
        s.setTransferFilePattern("/$a/$b/$n $t");
        s.setFoType(FileExistsNumberedCopy);
        s.setPauseITunesPlaying(false);
        s.setAvoidDuplicates(false);
        destination_ = work_.path() + "/dest";
        s.setTransferDestinationPath(destination_);

        library_ = std::make_unique<MusicLibrary>(work_.path() + "/music", std::chrono::milliseconds(0));
        iTunesLibrary::itLibrary().resetForTesting();
        // The lambda captures the fixture and reads library_ and libraryFault_ at the time of each
        // call, so a test can change the fault between jobs without installing a new handler.
        script_ = std::make_unique<iTunesWrapper::ScopedScriptHandler>(
            [this](const QString& handler, const QVariantList& params) {
                // Logged before a fault is applied, so refused and throwing calls are in the list
                // too. Only a placement carries its first parameter, giving "add_to_playlist Mix";
                // other entries are the bare handler name.
                calls_ << handler + (handler == MusicLibrary::kAddToPlaylist ? " " + params.value(0).toString() : "");
                // A refusal is an ordinary return value whose text is no persistent ID, whereas
                // ThrowsAtImport below leaves the handler by an exception. The job has to treat
                // both as a failed track.
                if (handler == MusicLibrary::kAddTrack && libraryFault_ == LibraryFault::RefusesImport)
                    return std::optional<QVariant>(QString("The library is locked."));
                if (handler == MusicLibrary::kAddTrack && libraryFault_ == LibraryFault::ThrowsAtImport)
                    throw std::runtime_error("the library went away");
                if (handler == MusicLibrary::kAddToPlaylist && libraryFault_ == LibraryFault::RefusesPlacement)
                    return std::optional<QVariant>(QString("The playlist cannot be changed."));
                return std::optional<QVariant>(library_->runHandler(handler, params));
            });
        device_ = std::make_shared<ThrowingDevice>(work_.path() + "/device");
        device_->setCopyDelegate(&delegate_);
    }
    void TearDown() override
    {
        // The handler goes first, so that no script call can reach the fixture's library once the
        // fixture is being taken apart.
        script_.reset();
        iTunesLibrary::itLibrary().resetForTesting();
    }

    // A device track by the pattern's values; without a file its location is blank.
    TrackRecordPtr track(int pid, const QString& title, bool withFile = true, int bytes = 2000)
    {
        // The file name comes from the pid, not the title, so two tracks titled "Same" still have
        // separate files on the device.
        const QString location = QString("iTunes_Control/Music/F00/T%1.mp3").arg(pid);
        TrackRecordPtr t = makeTrack({{"pid", pid},
                                      {"title", title},
                                      {"artist", "Artist"},
                                      {"album", "Album"},
                                      {"trackNumber", 1},
                                      {"iconStatus", "track16"},
                                      {"location", withFile ? location : QString()}});
        if (withFile) {
            // EXPECT and not ASSERT, because a fatal assertion returns without a value and is only
            // allowed in a function that returns void.
            EXPECT_TRUE(writeFile(device_->localPath(location), QByteArray(bytes, 'x')));
        }
        return t;
    }
    // The "01" is the track number 1 that track() gives to each record, padded to two digits.
    QString fileOf(const QString& title) const { return destination_ + "/Artist/Album/01 " + title + ".mp3"; }
    // Has an entry for a download that was started and then stopped as well, so its size counts
    // attempts, not finished files.
    QStringList downloads() const { return device_->journal().filter("download "); }
    static QString icon(const TrackRecordPtr& t) { return t->stringValue("iconStatus"); }

    void transferInto(const TrackList& tracks, const std::optional<QString>& playlist, bool addToPlaylist,
                      const MediaLoaderPtr& loader = nullptr)
    {
        TransferJobs::transferTracksInto(tracks, device_, playlist, true, addToPlaylist, reload_, progress_, loader);
    }

    // Declared first and so destroyed last: the folder is removed only after the library and the
    // device that live in it are gone.
    QTemporaryDir work_;
    QString destination_;
    std::unique_ptr<MusicLibrary> library_;
    std::unique_ptr<iTunesWrapper::ScopedScriptHandler> script_;
    QStringList calls_;   // script handlers, with the playlist name of each placement
    // The Refuses values make the handler return a message, ThrowsAtImport makes it throw. Each
    // concerns one handler only; the other calls still reach library_.
    enum class LibraryFault { None, RefusesImport, ThrowsAtImport, RefusesPlacement };
    LibraryFault libraryFault_ = LibraryFault::None;
    std::shared_ptr<ThrowingDevice> device_;
    FakeProgress progress_;
    // Must stay below progress_, which it is built from: members are initialised in the order of
    // their declaration.
    ProgressDelegate delegate_{progress_};
    // Empty unless a test sets it, so most jobs here also show that a missing redraw callback is
    // accepted.
    std::function<void()> reload_;
};

TEST_F(JobTest, IntoTheLibraryReportsEachStepAndRedrawsTheIconsAtMostOnceASecond)
{
    const TrackList tracks{track(1, "One"), track(2, "Two", false), track(3, "Three")};
    // Holds changes only: a redraw that finds the same icon as the last one adds nothing, though
    // it still counts in reloads.
    QStringList iconsOfOne;   // as each redraw of the table finds them
    int reloads = 0;
    reload_ = [&] {
        ++reloads;
        if (iconsOfOne.isEmpty() || iconsOfOne.last() != icon(tracks[0]))
            iconsOfOne << icon(tracks[0]);
    };
    // Started before the transfer so that the time it measures covers each redraw; a later start
    // could make the bound below too tight.
    QElapsedTimer took;
    took.start();
    transferInto(tracks, QString("Mix"), true);

    // Events 0 to 4 belong to the first track: its task line, copy, import, placement and the bar.
    // Placement has to follow the import, which is what gives the library a song to place.
    EXPECT_EQ(progress_.events.mid(0, 5), (QStringList{"task Transferring track 1 of 3", "job Copying One [bar]",
                                                       "job Adding One to iTunes Library...",
                                                       "job Adding One into iTunes Playlist...", "task bar 1/3"}));
    EXPECT_EQ(progress_.events.mid(5, 3),
              (QStringList{"task Transferring track 2 of 3", "job Copying Two [bar]", "task bar 2/3"}))
        << "a track without a file is neither imported nor placed";
    EXPECT_EQ(progress_.events.last(), "task bar 3/3");
    // The first change is drawn at once, the icons at the end always; between them the table
    // is redrawn at most once a second (seven icon changes would be seven redraws).
    ASSERT_FALSE(iconsOfOne.isEmpty());
    EXPECT_EQ(iconsOfOne.first(), "downloading");
    EXPECT_EQ(iconsOfOne.last(), "already-in-itunes.png");
    // Two redraws are allowed for the first change and the end, plus one for each full second. The
    // division is whole: a run of 300 ms allows 2 redraws, one of 1500 ms allows 3.
    EXPECT_LE(reloads, 2 + took.elapsed() / 1000);
    EXPECT_EQ(icon(tracks[1]), "error.png");
    EXPECT_EQ(icon(tracks[2]), "already-in-itunes.png");
    EXPECT_EQ(filesBelow(destination_), (QStringList{"Artist/Album/01 One.mp3", "Artist/Album/01 Three.mp3"}));
    // Two imports for three tracks, as the one without a file is left out.
    EXPECT_EQ(calls_.filter(MusicLibrary::kAddTrack).size(), 2);
    EXPECT_EQ(calls_.filter(MusicLibrary::kAddToPlaylist), (QStringList{"add_to_playlist Mix", "add_to_playlist Mix"}));
    ASSERT_FALSE(progress_.jobBar.empty());
    EXPECT_EQ(progress_.jobBar.back(), (std::pair<int64_t, int64_t>{2000, 2000})) << "the copy reports its bytes";
}

TEST_F(JobTest, CancelDuringACopyFailsThatTrackAndEndsTheLoop)
{
    TrackList five;
    // Song 2 has 4 * 262144 = 1048576 bytes against 2000 for the others, so that its copy can be
    // stopped with bytes still to come.
    for (int i = 1; i <= 5; ++i)
        five.push_back(track(i, QString("Song %1").arg(i), true, i == 2 ? 4 * 262144 : 2000));
    progress_.cancelDuring = "Copying Song 2";
    progress_.setCancel(true);   // left from an earlier job: the loop clears it
    transferInto(five, std::nullopt, false);

    EXPECT_EQ(icon(five[0]), "already-in-itunes.png");
    EXPECT_EQ(icon(five[1]), "error.png");
    for (size_t i = 2; i < 5; ++i)
        EXPECT_EQ(icon(five[i]), "track16") << "later tracks keep their icons";
    // The canceled track still moves the bar, from 1/5 to 2/5, and the loop ends after it.
    EXPECT_EQ(progress_.events.last(), "task bar 2/5");
    // The stopped download of Song 2 counts here, but Songs 3 to 5 were not even asked for.
    EXPECT_EQ(downloads().size(), 2);
    EXPECT_EQ(filesBelow(destination_), QStringList{"Artist/Album/01 Song 1.mp3"}) << "no partial file is left";
}

TEST_F(JobTest, AFailingStepFailsOnlyItsTrack)
{
    const QStringList allFail{"error.png", "error.png", "error.png"};
    // A library transfer marks its successes with the library icon, while a folder copy leaves
    // them at "track16". That is why the same device fault has different expected icons in the
    // first two rows.
    const struct {
        const char* what;
        bool folderCopy;
        bool throwOnTwo;
        LibraryFault library;
        QStringList icons;   // One, Two, Three
    } cases[] = {
        {"device throws, library transfer",
         false,
         true,
         LibraryFault::None,
         {"already-in-itunes.png", "error.png", "already-in-itunes.png"}},
        {"device throws, folder copy", true, true, LibraryFault::None, {"track16", "error.png", "track16"}},
        {"the library refuses the import", false, false, LibraryFault::RefusesImport, allFail},
        {"the library throws at the import", false, false, LibraryFault::ThrowsAtImport, allFail},
        {"the library refuses the placement", false, false, LibraryFault::RefusesPlacement, allFail},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The factor 10 keeps pids apart: the first case uses 1 to 3, the second 11 to 13, the
        // last 41 to 43. The cases therefore share no device file.
        const TrackList tracks{track(10 * n + 1, "One"), track(10 * n + 2, "Two"), track(10 * n + 3, "Three")};
        ++n;
        // Set anew in each round, to empty where no throw is wanted, so that the fault of one case
        // does not reach the next.
        device_->throwingPath = c.throwOnTwo ? tracks[1]->stringValue("location") : QString();
        libraryFault_ = c.library;
        const QString folder = work_.path() + QString("/folder%1").arg(n);
        // The library cases put the same titles into one destination again and again. This works
        // because SetUp chose numbered copies, so a file left by an earlier case is no obstacle.
        if (c.folderCopy)
            TransferJobs::transferTracksTo(tracks, device_, folder, reload_, progress_);
        else
            transferInto(tracks, QString("Mix"), true);
        EXPECT_EQ((QStringList{icon(tracks[0]), icon(tracks[1]), icon(tracks[2])}), c.icons);
        if (c.folderCopy) {
            EXPECT_EQ(filesBelow(folder), (QStringList{"Artist/Album/01 One.mp3", "Artist/Album/01 Three.mp3"}));
        }
    }
}

// Once a job has put a song into the library, the records of that song are marked as the
// library's; a track of the same names whose own transfer failed still shows its failure.
TEST_F(JobTest, AFailedTrackKeepsItsFailureWhenTheLibraryGetsASongOfItsNames)
{
    const TrackList tracks{track(1, "Same"), track(2, "Same", false), track(3, "Same")};
    // Gives a second way to fail: track 2 has a blank location from the start, while track 3 names
    // a file that is no longer on the device.
    ASSERT_TRUE(QFile::remove(device_->localPath(tracks[2]->stringValue("location"))));
    transferInto(tracks, std::nullopt, false);

    EXPECT_EQ(icon(tracks[0]), "already-in-itunes.png");
    for (const TrackRecordPtr& failed : {tracks[1], tracks[2]}) {
        EXPECT_EQ(icon(failed), "error.png");
        // The record would get a status if it were marked along with the song of the first track,
        // which has the same title, artist and album.
        EXPECT_FALSE(failed->contains("status")) << "nothing was copied";
    }
}

// With duplicates avoided, a track the library already holds is placed and counts as done: no
// copy, and no second import whose metadata would overwrite what the library has.
TEST_F(JobTest, ATrackTheLibraryHoldsIsPlacedWithoutACopyOrAnImport)
{
    Settings::settings().setAvoidDuplicates(true);
    const QString held = work_.path() + "/music/held.mp3";
    ASSERT_TRUE(writeFile(held, "held"));
    // Called on library_ directly, so the setup import does not go through the logging handler.
    const QString pid = library_->runHandler(MusicLibrary::kAddTrack, {held}).toString();
    ASSERT_TRUE(iTunesWrapper::isPersistentID(pid));
    const TrackRecordPtr t = track(1, "One");
    // The persistent ID and the path together tie the device record to the song held in the
    // library, which is how the job can find that no copy is needed.
    t->setString("persistentID", pid);
    t->setString("macpath", held);
    calls_.clear();
    transferInto({t}, QString("Mix"), true);

    EXPECT_EQ(icon(t), "already-in-itunes.png");
    EXPECT_TRUE(downloads().isEmpty());
    EXPECT_TRUE(calls_.filter(MusicLibrary::kAddTrack).isEmpty());
    EXPECT_TRUE(calls_.filter(MusicLibrary::kUpdateMetadata).isEmpty());
    EXPECT_EQ(calls_.filter(MusicLibrary::kAddToPlaylist), QStringList{"add_to_playlist Mix"});
    // The path still points at the library's own file and was not replaced by one in the transfer
    // destination.
    EXPECT_EQ(t->stringValue("macpath"), held);
}

// Under the skip policy a track whose file is already in the destination counts as done: it
// shows success, and neither it nor the file found there is imported or placed.
TEST_F(JobTest, ASkippedTrackCountsAsDoneAndIsNotImported)
{
    Settings::settings().setFoType(FileExistsSkip);
    // Has to be written before the job, at the very path the pattern gives for this track;
    // otherwise there would be nothing to skip and a normal copy would follow.
    ASSERT_TRUE(writeFile(fileOf("One"), "already here"));
    const TrackRecordPtr t = track(1, "One");
    transferInto({t}, QString("Mix"), true);

    EXPECT_EQ(icon(t), "already-in-itunes.png");
    EXPECT_TRUE(downloads().isEmpty());
    EXPECT_TRUE(calls_.filter(MusicLibrary::kAddTrack).isEmpty());
    EXPECT_TRUE(calls_.filter(MusicLibrary::kAddToPlaylist).isEmpty());
    EXPECT_EQ(testsupport::readFile(fileOf("One")), "already here");
    // No import took place, so there is no library ID to record, even though the icon shows
    // success.
    EXPECT_FALSE(t->contains("persistentID"));
}

// A song the job put into the library is learned by the library index, already loaded as after
// a device load, and the loader's other records of that song are marked at once, also those
// that were not in the job.
TEST_F(JobTest, AnImportMarksTheLoadersOtherRecordsOfTheSong)
{
    // Loaded while the library is still empty, so the song can only get into the index through the
    // job itself.
    iTunesLibrary::itLibrary().loadTracks();
    ASSERT_TRUE(iTunesLibrary::itLibrary().IsLoaded());
    testsupport::ITunesDBWriter db;
    // The two records agree in title, artist and album and differ in pid and location, so they
    // count as the same song though they are separate files on the device.
    for (uint32_t pid : {1u, 2u}) {
        const QString location = QString("iTunes_Control/Music/F00/T%1.mp3").arg(pid);
        db.addTrack(pid).title("Same").artist("Artist").album("Album").location(location).fileType("MPEG audio file");
        ASSERT_TRUE(writeFile(device_->localPath(location), "song"));
    }
    const QString staged = work_.path() + "/iTunesDB";
    ASSERT_TRUE(db.write(staged));
    const auto loader = std::make_shared<MediaLoader>(device_);
    loader->loadDB(staged);
    // Fatal, because the two lines below index into the list.
    ASSERT_EQ(loader->allTracks().size(), 2u);
    const TrackRecordPtr inJob = loader->allTracks()[0];
    const TrackRecordPtr other = loader->allTracks()[1];
    transferInto({inJob}, std::nullopt, false, loader);

    EXPECT_EQ(icon(inJob), "already-in-itunes.png");
    const QString pid = inJob->stringValue("persistentID");
    ASSERT_TRUE(iTunesWrapper::isPersistentID(pid));
    // The second record gets the very ID of the import, not one of its own, so both point to a
    // single song in the library.
    EXPECT_EQ(other->stringValue("persistentID"), pid);
    EXPECT_EQ(other->stringValue("status"), "copied");
    EXPECT_EQ(downloads().size(), 1) << "the other record is not copied";
}

TEST_F(JobTest, FolderCopyNumbersCollidingNamesAndLeavesTheLibraryAlone)
{
    const TrackList tracks{track(1, "Same"), track(2, "Same"), track(3, "No File", false), track(4, "Other")};
    const QString folder = work_.path() + "/chosen";
    TransferJobs::transferTracksTo(tracks, device_, folder, reload_, progress_);

    // The list is in name order, not copy order. "Same (1).mp3" stands before "Same.mp3" because a
    // space sorts before a dot, though the plain name was given out first.
    EXPECT_EQ(filesBelow(folder),
              (QStringList{"Artist/Album/01 Other.mp3", "Artist/Album/01 Same (1).mp3", "Artist/Album/01 Same.mp3"}));
    // The track without a file has no job line but still moves the bar to 3/4. The number in the
    // "copied" line is the track's position, so it goes from 2 to 4.
    EXPECT_EQ(progress_.events,
              (QStringList{"task Prepare to copy tracks...", "job Copying Same [bar]", "task 1 / 4 copied",
                           "task bar 1/4", "job Copying Same [bar]", "task 2 / 4 copied", "task bar 2/4",
                           "task bar 3/4", "job Copying Other [bar]", "task 4 / 4 copied", "task bar 4/4"}));
    EXPECT_EQ(tracks[3]->stringValue("macpath"), folder + "/Artist/Album/01 Other.mp3");
    for (const TrackRecordPtr& copied : {tracks[0], tracks[1], tracks[3]})
        EXPECT_EQ(icon(copied), "track16") << "a plain copy leaves the icons";
    EXPECT_EQ(icon(tracks[2]), "error.png") << "a track without a file is not copied, and shows it";
    EXPECT_FALSE(tracks[2]->contains("macpath"));
    // A folder copy makes no script call at all, neither import nor placement.
    EXPECT_TRUE(calls_.isEmpty());
}

TEST_F(JobTest, PlacementFollowsTheJobsPlaylistOrItsLoader)
{
    // In the first row the loader also has a playlist with the track, "Mix", so the row shows that
    // a playlist named by the job wins over the loader's. The last row shows that addToPlaylist
    // set to false wins over both.
    const struct {
        const char* what;
        std::optional<QString> playlist;
        bool addToPlaylist;
        bool withLoader;
        QStringList placements;
    } cases[] = {
        {"the job names the playlist", QString("Chosen"), true, true, {"add_to_playlist Chosen"}},
        {"the loader's playlist that holds the track", std::nullopt, true, true, {"add_to_playlist Mix"}},
        {"no loader: no placement", std::nullopt, true, false, {}},
        {"no placement asked for", QString("Chosen"), false, true, {}},
    };
    int pid = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        calls_.clear();
        // Pids run from 101 to 104 and are part of the titles, so each case transfers a song the
        // library does not have yet.
        ++pid;
        const TrackRecordPtr t = track(pid, QString("Song %1").arg(pid));
        MediaLoaderPtr loader;
        if (c.withLoader) {
            loader = std::make_shared<MediaLoader>(device_);
            // "Other" holds only pid 1, which no track here has, and it comes first. Taking the
            // first playlist instead of the one holding the track would thus be noticed.
            loader->groupPlaylists({std::make_shared<iPodPlaylist>("Other", QVariantList{1}, PlaylistTypeNormal, 100),
                                    std::make_shared<iPodPlaylist>("Mix", QVariantList{pid}, PlaylistTypeNormal, 100)});
        }
        transferInto({t}, c.playlist, c.addToPlaylist, loader);
        EXPECT_EQ(icon(t), "already-in-itunes.png");
        EXPECT_EQ(calls_.filter(MusicLibrary::kAddToPlaylist), c.placements);
    }
}

TEST_F(JobTest, TheWorkerWaitsForTheWindowAndClosesItWhateverHappens)
{
    const struct {
        const char* what;
        bool pausePreference;
        bool pauseThrows;
        int pauses;
    } cases[] = {
        {"no pause asked for", false, false, 0},
        {"pause asked for", true, false, 1},
        {"the pause throws", true, true, 1},
    };
    int pid = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        progress_.events.clear();
        // The worker takes the delegate off the device before it returns, so it has to be put back
        // for each case.
        device_->setCopyDelegate(&delegate_);
        Settings::settings().setPauseITunesPlaying(c.pausePreference);
        int pauses = 0;
        // Counts before it throws, so the third case can tell a pause that failed from one that
        // was not tried.
        const auto pause = [&] {
            ++pauses;
            if (c.pauseThrows)
                throw std::runtime_error("no session bus");
        };
        TransferJob job;
        job.tracks = {track(++pid, "One")};
        // A target folder makes this a plain copy, so the library plays no part in what is checked
        // here.
        job.toPath = work_.path() + "/worker";
        TransferJobs::copyTracksProc(job, device_, progress_, reload_, pause);

        EXPECT_EQ(pauses, c.pauses);
        ASSERT_FALSE(progress_.events.isEmpty());
        EXPECT_EQ(progress_.events.first(), "wait");
        EXPECT_EQ(progress_.events.last(), "close");
        // If the pause throws, no track is processed, yet the window is still closed, as the check
        // above shows.
        EXPECT_EQ(progress_.events.contains("task bar 1/1"), !c.pauseThrows);
        // Were the delegate still on the device, the cancel flag would stop this copy.
        progress_.setCancel(true);
        EXPECT_TRUE(device_->downloadFile(job.tracks[0]->stringValue("location"), work_.path() + "/probe.mp3"));
        // progress_ is shared by the cases, so the flag raised for the probe must not be left set.
        progress_.setCancel(false);
    }
}

TEST_F(JobTest, AnEmptyLibraryJobShowsTheAlertBeforeTheWindowCloses)
{
    const auto dialogs = testsupport::ScriptedDialogs::install();
    TransferJob job;
    // With no toPath this is a library job; the empty track list is the only thing that keeps it
    // from running.
    job.addToPlaylist = true;
    TransferJobs::copyTracksProc(job, device_, progress_, reload_, {});
    ASSERT_EQ(dialogs->asked.size(), 1u);
    EXPECT_EQ(dialogs->asked[0].message, TransferJobs::kNoSelectionMessage);
    EXPECT_EQ(dialogs->asked[0].buttons, QStringList{"OK"});
    EXPECT_EQ(progress_.events, (QStringList{"wait", "close"}));
    EXPECT_TRUE(downloads().isEmpty());
}

// The job's tracks go into the process's own music library, whose file cannot grow at the end
// (a full disk): the user is told, the track is in the library all the same, and the file holds
// it once it can be written.
TEST_F(JobTest, ALibraryFileThatCannotBeSavedAtTheEndOfAJobIsShown)
{
    // Without the fixture's handler, script calls go to the library of the process, the one whose
    // file is put under the limit below.
    script_.reset();
    iTunesWrapper::closeMusicLibrary();
    ASSERT_TRUE(iTunesWrapper::registerMusicLibrary());
    const QString file = platform::folders().music + "/iTunes/iTunes Music Library.xml";
    // Read before the job, both to work out the limit and to compare with the file afterwards.
    const QByteArray before = testsupport::readFile(file);
    const qint64 size = before.size();
    ASSERT_GT(size, 0);
    const auto dialogs = testsupport::ScriptedDialogs::install();
    TransferJob job;
    job.tracks = {track(1, "One", true, 100)};
    // The copy of 100 bytes fits; the library file with a track more does not.
    testsupport::underFileSizeLimit(size + 200, [&] {
        TransferJobs::copyTracksProc(job, device_, progress_, reload_, {});
        return true;
    });

    ASSERT_EQ(dialogs->asked.size(), 1u);
    EXPECT_TRUE(dialogs->asked[0].message.contains("could not be saved")) << dialogs->asked[0].message.toStdString();
    EXPECT_EQ(dialogs->asked[0].informative, TransferJobs::kLibraryNotSavedAdvice);
    EXPECT_EQ(progress_.events.last(), "close");
    const QString pid = job.tracks[0]->stringValue("persistentID");
    ASSERT_TRUE(iTunesWrapper::isPersistentID(pid));
    // The failed save does not turn the track into a failure, because the import itself went
    // through.
    EXPECT_EQ(icon(job.tracks[0]), "already-in-itunes.png");
    EXPECT_EQ(testsupport::readFile(file), before) << "the file stays whole";
    // Closing writes the track that was still held in memory; the limit applied only inside the
    // callback, so the file can grow now.
    iTunesWrapper::closeMusicLibrary();
    EXPECT_TRUE(testsupport::readFile(file).contains(pid.toUtf8())) << "the track waited in memory";

    // A job whose save goes through says nothing.
    dialogs->asked.clear();
    TransferJob next;
    next.tracks = {track(2, "Two", true, 100)};
    TransferJobs::copyTracksProc(next, device_, progress_, reload_, {});
    EXPECT_TRUE(dialogs->asked.empty());
    // Leaves no open process library behind for the tests that follow.
    iTunesWrapper::closeMusicLibrary();
}

TEST_F(JobTest, AWorkerWithAFolderThatIsNoFullPathTriesNoTrack)
{
    const auto dialogs = testsupport::ScriptedDialogs::install();
    // The preference matters only when toPath is not set. The third row therefore has a good
    // preference, so that the relative toPath alone must cause the alert.
    const struct {
        const char* what;
        QString preference;
        std::optional<QString> toPath;
    } cases[] = {
        {"library job, empty destination", "", std::nullopt},
        {"library job, relative destination", "dest", std::nullopt},
        {"folder copy, relative folder", destination_, QString("copies")},
    };
    int pid = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        progress_.events.clear();
        dialogs->asked.clear();
        Settings::settings().setTransferDestinationPath(c.preference);
        TransferJob job;
        job.tracks = {track(++pid, "One")};
        job.toPath = c.toPath;
        EXPECT_TRUE(TransferJobs::destinationAlert(job).has_value());
        // The worker makes the check itself, so a caller that did not ask destinationAlert first
        // still gets the message and no copy.
        TransferJobs::copyTracksProc(job, device_, progress_, reload_, {});
        ASSERT_EQ(dialogs->asked.size(), 1u);
        EXPECT_TRUE(dialogs->asked[0].message.contains("full path") || dialogs->asked[0].message.contains("No folder"))
            << dialogs->asked[0].message.toStdString();
        EXPECT_EQ(progress_.events, (QStringList{"wait", "close"}));
        EXPECT_TRUE(downloads().isEmpty());
        // The icon is untouched, not "error.png": the job stops before its first track, so no
        // track has failed.
        EXPECT_EQ(icon(job.tracks[0]), "track16");
    }
    // A full path, and a file URL of one, will do.
    Settings::settings().setTransferDestinationPath("file://localhost" + destination_);
    TransferJob job;
    job.tracks = {track(++pid, "One")};
    EXPECT_FALSE(TransferJobs::destinationAlert(job).has_value());
    // The same full path now comes from the job and not the preference, so both sources are
    // covered.
    job.toPath = destination_;
    EXPECT_FALSE(TransferJobs::destinationAlert(job).has_value());
    // The order of the checks matters here: the relative path set next would raise an alert if the
    // job still had a track.
    job.tracks.clear();
    job.toPath = QString("relative");
    EXPECT_FALSE(TransferJobs::destinationAlert(job).has_value()) << "a job without tracks puts nothing anywhere";
}

}   // namespace
