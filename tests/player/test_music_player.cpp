/*
 * Drives the player as its window would and judges it by three things: the state of the controls,
 * the fake sounds it opened and the files left in the temporary folder. The usual path is
 * request(), then waitForSounds(n) to run the event loop until the nth sound is open, then a
 * button or a report from that sound. The tests hold the player to a few rules: a track that
 * ended, failed or was overtaken leaves no copy, a list in which nothing plays is tried once per
 * item, and volume changes made elsewhere reach the controls.
 */
#include "LogCapture.h"
#include "PlayerTestSupport.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include <thread>

using namespace playertest;
using playerfakes::FakeSoundState;

namespace {

// Counts the refreshes the player asks of the owner of a request.
class RefreshCounter : public QObject {
    Q_OBJECT
public:
    int reloads = 0;
    // The request names this method as text, so it has to be known to Qt's meta-object system;
    // without Q_INVOKABLE the name would not be found.
    Q_INVOKABLE void reloadData() { ++reloads; }
};

// A null state gives an empty string, so a comparison fails instead of crashing.
QString contentOf(const std::shared_ptr<FakeSoundState>& s) { return s ? QString::fromUtf8(s->content) : QString(); }

// The copies the device was asked for: whole downloads and reads from a file's start.
int copiesStarted(const testsupport::FolderDevice& device)
{
    // A "readrange" entry at any other offset is a later piece of the same copy and is not
    // counted: a file read at 0, 1048576 and 2097152 counts once. The path is matched as one word,
    // so files counted here need names without spaces.
    static const QRegularExpression start("^(download |readrange \\S+ 0 )");
    return static_cast<int>(device.journal().filter(start).size());
}

}   // namespace

class MusicPlayerTest : public PlayerFixture {};

// ---- Choosing the next and previous item ----------------------------------------------------

struct StepCase {
    const char* name;
    int count;
    int start;
    bool next;
    int expected;
    bool shuffled = false;
};

// GoogleTest finds this function by the argument's type and prints the name of a failing case;
// otherwise it would print the raw bytes of the struct.
void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class MusicPlayerStepTest : public PlayerFixture, public ::testing::WithParamInterface<StepCase> {};

// Each case starts one track, takes one step and expects a second sound at the expected index.
// With 3 items, Next from 2 wraps to 0 and Previous from 0 goes to 2.
TEST_P(MusicPlayerStepTest, MovesThroughTheListAndWrapsAtItsEnds)
{
    const StepCase c = GetParam();
    const auto list = tracks(c.count);
    request(list, c.start);
    // Turned on after the request, so the first track is still the one at start and only the step
    // that follows is a shuffled one.
    if (c.shuffled)
        player().OnShuffle();
    auto first = waitForSounds(1);
    ASSERT_TRUE(first);
    EXPECT_EQ(contentOf(first), QString("SOUND Track %1").arg(c.start));
    const QString firstCopy = first->path;

    if (c.next)
        player().OnNext();
    else
        player().OnPrev();
    // A list of one item opens a second sound too: the track is copied and opened anew, so the
    // count is 2 in those cases as well.
    auto second = waitForSounds(2);
    ASSERT_TRUE(second);
    EXPECT_EQ(player().playingIndex(), c.expected);
    EXPECT_EQ(contentOf(second), QString("SOUND Track %1").arg(c.expected));
    EXPECT_TRUE(second->playing);
    // The copy of the track that was stopped is gone; the new one has a file of its own.
    EXPECT_FALSE(first->alive());
    EXPECT_FALSE(QFileInfo::exists(firstCopy));
    EXPECT_NE(second->path, firstCopy);
    EXPECT_EQ(tempFiles().size(), 1);
}

// The shuffled cases use a list of one item, where the choice can only be 0; in a longer list it
// depends on the clock.
INSTANTIATE_TEST_SUITE_P(Steps, MusicPlayerStepTest,
                         ::testing::Values(StepCase{"NextInTheMiddle", 3, 1, true, 2},
                                           StepCase{"NextAtTheEndWrapsToTheFirst", 3, 2, true, 0},
                                           StepCase{"PreviousInTheMiddle", 3, 1, false, 0},
                                           StepCase{"PreviousAtTheFirstGoesToTheLast", 3, 0, false, 2},
                                           StepCase{"NextWithOneItemReplaysIt", 1, 0, true, 0},
                                           StepCase{"PreviousWithOneItemReplaysIt", 1, 0, false, 0},
                                           StepCase{"ShuffledNextWithOneItemReplaysIt", 1, 0, true, 0, true},
                                           StepCase{"ShuffledPreviousWithOneItemReplaysIt", 1, 0, false, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MusicPlayerTest, TheEndOfATrackAdvancesEvenWhenItDidNotPlayToTheEnd)
{
    request(tracks(2), 1);
    auto first = waitForSounds(1);
    ASSERT_TRUE(first);
    const QString firstCopy = first->path;
    // The report says that the sound did not play to its end, and the player must move on all the
    // same.
    first->finish(false);
    EXPECT_FALSE(player().isPlaying());
    auto second = waitForSounds(2);
    ASSERT_TRUE(second);
    // Index 1 is the last of the two, so the step after it wraps to 0.
    EXPECT_EQ(player().playingIndex(), 0);
    EXPECT_EQ(contentOf(second), "SOUND Track 0");
    EXPECT_FALSE(QFileInfo::exists(firstCopy));
    EXPECT_EQ(tempFiles(), QStringList{QFileInfo(second->path).fileName()});
}

// While the next track's copy is made, the controls show nothing of the track that ended.
TEST_F(MusicPlayerTest, WhileTheNextTrackLoadsThePositionAndTimesAreZero)
{
    request(tracks(2), 0);
    auto first = waitForSounds(1);
    ASSERT_TRUE(first);
    first->learnDuration(30);
    first->position = 12;
    clock->tick();
    // An assertion, because the zero checked further down means something only if the slider stood
    // at 12 before.
    ASSERT_EQ(player().controls().trackValue, 12.0);
    first->finish();
    // Read straight after finish(), before the event loop runs again, so this is the state while
    // the next copy is still being made.
    const PlayerControlsState& c = player().controls();
    EXPECT_EQ(c.txtPlaying, "Loading Track 1...");
    EXPECT_EQ(c.trackValue, 0.0);
    EXPECT_EQ(c.txtNow, "00:00");
    EXPECT_EQ(c.txtDuration, "00:00");
    EXPECT_EQ(c.playPauseImage, "play-down");
    ASSERT_TRUE(waitForSounds(2));
}

TEST_F(MusicPlayerTest, ShuffleChoosesTheSameIndexWithinOneSecond)
{
    const auto list = tracks(7);
    request(list, 0);
    ASSERT_TRUE(waitForSounds(1));
    player().OnShuffle();
    EXPECT_EQ(player().controls().shuffleImage, "shuffle-on");

    // The clock stands still between the two presses. The shuffled choice follows the current
    // second, so both must land on the same index, each time with a newly opened sound.
    player().OnNext();
    auto a = waitForSounds(2);
    const int firstChoice = player().playingIndex();
    player().OnNext();
    auto b = waitForSounds(3);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(player().playingIndex(), firstChoice);
    EXPECT_EQ(contentOf(b), QString("SOUND Track %1").arg(firstChoice));

    // Other seconds give other choices, each within the list.
    std::set<int> seen;
    // Three sounds are open by now, so round i waits for number 4 + i. The steps go through
    // OnPrev(), which shuffles just as OnNext() does.
    for (int i = 0; i < 12; ++i) {
        clock->now += 1;
        player().OnPrev();
        ASSERT_TRUE(waitForSounds(4 + static_cast<size_t>(i)));
        ASSERT_GE(player().playingIndex(), 0);
        ASSERT_LT(player().playingIndex(), 7);
        seen.insert(player().playingIndex());
    }
    // Which indexes turn up is left open; the test asks only that twelve different seconds do not
    // all give the same one.
    EXPECT_GT(seen.size(), 1u);
    player().OnShuffle();
    EXPECT_EQ(player().controls().shuffleImage, "shuffle-off");
}

// ---- Starting, stopping and overtaken starts ----------------------------------------------------

TEST_F(MusicPlayerTest, APlayingTrackShowsItsTitleTimeAndPid)
{
    RefreshCounter owner;
    request(tracks(2), 1, &owner);
    // Nothing has run the event loop since the request, so the loading text is put up while the
    // request is handled, not when the copy is ready.
    EXPECT_EQ(player().controls().txtPlaying, "Loading Track 1...");
    EXPECT_EQ(player().playingTrackPID(), 0) << "nothing plays while the copy is made";
    auto s = waitForSounds(1);
    ASSERT_TRUE(s);
    // A reference to the player's own state, so the checks below see each later change through it
    // without asking again.
    const PlayerControlsState& c = player().controls();
    EXPECT_EQ(c.txtPlaying, "Track 1");
    EXPECT_EQ(c.playPauseImage, "pause-down");
    EXPECT_EQ(player().playingTrackPID(), 101);
    EXPECT_TRUE(player().isPlaying());
    EXPECT_EQ(owner.reloads, 1);
    EXPECT_EQ(player().playTracks()[1].localPath, s->path);
    EXPECT_TRUE(s->path.startsWith(tempDir.path() + "/TavrelPreviewMusic-"));
    EXPECT_TRUE(s->path.endsWith(".mp3"));

    // The length is not known at first: the slider's range stays empty until it is.
    EXPECT_EQ(c.trackMaximum, 0.0);
    EXPECT_EQ(c.txtDuration, "00:00");
    s->learnDuration(125.4);
    // 125.4 seconds are 2 minutes and 5.4 seconds: the slider's range keeps the fraction, while
    // the label shows "02:05".
    EXPECT_EQ(c.trackMaximum, 125.4);
    EXPECT_EQ(c.txtDuration, "02:05");

    // The position timer: 0.2 s, moving the slider and the elapsed time.
    EXPECT_EQ(clock->interval, 200);
    s->position = 61.0;
    clock->tick();
    EXPECT_EQ(c.trackValue, 61.0);
    EXPECT_EQ(c.txtNow, "01:01");
    player().OnSliderTrack(90.0);
    EXPECT_EQ(s->position, 90.0);

    // Paused: the pid is no longer reported, the timer still runs.
    player().OnPlayPause();
    EXPECT_FALSE(player().isPlaying());
    EXPECT_EQ(c.playPauseImage, "play-down");
    EXPECT_EQ(player().playingTrackPID(), 0);
    EXPECT_TRUE(clock->isRepeating());
    player().OnPlayPause();
    EXPECT_TRUE(s->playing);
    EXPECT_EQ(c.playPauseImage, "pause-down");
    EXPECT_EQ(player().playingTrackPID(), 101);
}

TEST_F(MusicPlayerTest, AnIndexOutsideTheListStartsAtTheFirstItem)
{
    // For a list of 3, index 3 is just past the end, 4 is further out and -1 lies before the
    // start. All of them become 0; none is moved to the nearest end.
    for (int index : {3, 4, -1}) {
        SCOPED_TRACE(index);
        // The sounds of earlier rounds stay in the list, so each round waits for one more than
        // there were before its request.
        const size_t n = sounds.opened.size() + 1;
        request(tracks(3), index);
        auto s = waitForSounds(n);
        ASSERT_TRUE(s);
        EXPECT_EQ(player().playingIndex(), 0);
        EXPECT_EQ(contentOf(s), "SOUND Track 0");
    }
}

// A persistent id takes all 64 bits; the track playing is reported by the id of the request.
TEST_F(MusicPlayerTest, APidBeyondThirtyTwoBitsIsReportedWhole)
{
    // Neither value fits in 32 bits and the second is negative, so a cut to a smaller type or a
    // lost sign would change the number reported.
    for (qint64 pid : {Q_INT64_C(0x7abcdef012345678), Q_INT64_C(-0x5432fedc0ba98765)}) {
        SCOPED_TRACE(pid);
        const size_t n = sounds.opened.size() + 1;
        request({track("id.mp3", "Id", pid)}, 0);
        ASSERT_TRUE(waitForSounds(n));
        EXPECT_EQ(player().playingTrackPID(), pid);
    }
}

TEST_F(MusicPlayerTest, ATrackOfSeveralPiecesIsCopiedWhole)
{
    // Two and a half pieces, each stretch of it different from the others.
    QByteArray bytes = "SOUND long";
    // The limit is 2,621,440 bytes, two and a half times 1,048,576. Each number added is the
    // length reached so far, so a piece lost, repeated or out of order changes the content.
    while (bytes.size() < (5 << 20) / 2)
        bytes += ' ' + QByteArray::number(bytes.size());
    request({track("long.mp3", "Long", 1, bytes)}, 0);
    auto s = waitForSounds(1);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->content.size(), bytes.size());
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both arrays of some 2.6 million
    // bytes when they differ.
    EXPECT_TRUE(s->content == bytes) << "the copy differs from the device's file";
}

TEST_F(MusicPlayerTest, PlayPauseWithNothingLoadedOnlyFlipsTheButton)
{
    player().OnPlayPause();
    // isPlaying() follows the button here, not a sound: it answers true although hasSound() is
    // false and no pid is reported.
    EXPECT_TRUE(player().isPlaying());
    EXPECT_EQ(player().controls().playPauseImage, "pause-down");
    EXPECT_FALSE(player().hasSound());
    EXPECT_EQ(player().playingTrackPID(), 0);
}

TEST_F(MusicPlayerTest, StopDeletesTheCopyEmptiesTheListAndKeepsTheLabels)
{
    request(tracks(3), 0);
    auto s = waitForSounds(1);
    ASSERT_TRUE(s);
    s->learnDuration(30);
    s->position = 12;
    clock->tick();
    // A copy, not a reference: it has to keep the labels as they were before the stop.
    const PlayerControlsState before = player().controls();

    center.post(PlayerNotifications::StopPlaying);
    QCoreApplication::processEvents();
    EXPECT_FALSE(s->alive());
    EXPECT_EQ(s->stops, 1);
    EXPECT_FALSE(QFileInfo::exists(s->path));
    EXPECT_TRUE(player().playTracks().empty());
    EXPECT_FALSE(clock->isRepeating());
    EXPECT_EQ(player().controls().txtPlaying, before.txtPlaying);
    EXPECT_EQ(player().controls().txtNow, "00:12");
    EXPECT_EQ(player().controls().txtDuration, "00:30");
    // The stop leaves the button's image alone as well, so it still shows what it showed while the
    // track played.
    EXPECT_EQ(player().controls().playPauseImage, "pause-down");

    // Nothing starts afterwards: not Next, not Previous.
    player().OnNext();
    player().OnPrev();
    QCoreApplication::processEvents();
    EXPECT_EQ(player().copiesRunning(), 0);
    // The count is still 1: with the list emptied, neither button has an item to go to.
    EXPECT_EQ(sounds.opened.size(), 1u);
    EXPECT_TRUE(tempFiles().isEmpty());
}

TEST_F(MusicPlayerTest, AnEmptyRequestStopsTheCurrentTrackAndStartsNothing)
{
    request(tracks(2), 0);
    auto s = waitForSounds(1);
    ASSERT_TRUE(s);
    // An empty list still replaces the old one, so the current track stops. No copy follows, and a
    // single round of events is enough before the checks.
    request({}, 0);
    QCoreApplication::processEvents();
    EXPECT_FALSE(s->alive());
    EXPECT_TRUE(player().playTracks().empty());
    EXPECT_EQ(player().copiesRunning(), 0);
    EXPECT_TRUE(tempFiles().isEmpty());
}

TEST_F(MusicPlayerTest, TwoQuickRequestsPlayOnlyTheNewerAndLeaveNoCopyBehind)
{
    // Slow copies (many chunks), so that the first is still being written when the second starts.
    const QByteArray big = "SOUND old " + QByteArray(6 * 262144, 'x');
    auto old = track("old.mp3", "Old", 1, big);
    auto fresh = track("new.mp3", "New", 2);
    // The delay slows the device's reads, so that the second request arrives while the first copy
    // is still under way.
    device->copyDelayMs = 40;
    request({old}, 0);
    ASSERT_EQ(player().copiesRunning(), 1);
    request({fresh}, 0);
    EXPECT_EQ(player().copiesRunning(), 2) << "the stop must not delete a file still being written";

    ASSERT_TRUE(waitIdle());
    // The overtaken copy ends without ever being opened: the only sound is that of the newer
    // request.
    ASSERT_EQ(sounds.opened.size(), 1u);
    EXPECT_EQ(contentOf(sounds.opened[0]), "SOUND New");
    EXPECT_EQ(player().controls().txtPlaying, "New");
    EXPECT_EQ(tempFiles(), QStringList{QFileInfo(sounds.opened[0]->path).fileName()});

    player().OnStopPlay();
    EXPECT_TRUE(tempFiles().isEmpty());
}

TEST_F(MusicPlayerTest, NextWhileLoadingDropsTheOvertakenCopy)
{
    const QByteArray big = "SOUND zero " + QByteArray(4 * 262144, 'x');
    std::vector<PlayTrackItem> list{track("0.mp3", "Zero", 1, big), track("1.mp3", "One", 2)};
    device->copyDelayMs = 40;
    request(list, 0);
    // Called without waiting, so the step is taken from a track that is still loading and has no
    // sound yet.
    player().OnNext();
    ASSERT_TRUE(waitIdle());
    ASSERT_EQ(sounds.opened.size(), 1u);
    EXPECT_EQ(contentOf(sounds.opened[0]), "SOUND One");
    EXPECT_EQ(tempFiles().size(), 1);
}

TEST_F(MusicPlayerTest, AnOvertakenCopyStopsReadingTheDevice)
{
    // A long video: the copy that Next overtakes goes no further than the piece it is reading,
    // and leaves the device to the next track's copy.
    const QByteArray big = "SOUND video " + QByteArray(16 << 20, 'v');
    std::vector<PlayTrackItem> list{track("0.m4v", "Video", 1, big), track("1.mp3", "One", 2)};
    device->copyDelayMs = 20;
    request(list, 0);
    player().OnNext();
    auto s = waitForSounds(1);
    ASSERT_TRUE(s);
    EXPECT_EQ(contentOf(s), "SOUND One");
    // The video is 16,777,228 bytes long, so the limit is 8,388,614. Reading it to the end would
    // go well past that, even with the few bytes of the second track counted in.
    EXPECT_LT(device->bytesRead.load(), static_cast<uint64_t>(big.size()) / 2);
    EXPECT_EQ(tempFiles(), QStringList{QFileInfo(s->path).fileName()});
}

TEST_F(MusicPlayerTest, StopWhileLoadingPlaysNothingAndLeavesNoCopy)
{
    device->copyDelayMs = 40;
    request({track("0.mp3", "Zero", 1, "SOUND " + QByteArray(3 * 262144, 'x'))}, 0);
    player().OnStopPlay();
    ASSERT_TRUE(waitIdle());
    // Even a copy that is complete by the time the stop is noticed must not be opened.
    EXPECT_TRUE(sounds.opened.empty());
    EXPECT_TRUE(tempFiles().isEmpty());
}

TEST_F(MusicPlayerTest, DestroyingThePlayerWhileCopyingLeavesNoCopy)
{
    device->copyDelayMs = 30;
    request({track("0.mp3", "Zero", 1, "SOUND " + QByteArray(3 * 262144, 'x'))}, 0);
    ASSERT_EQ(player().copiesRunning(), 1);
    // Called by hand to destroy the player in the middle of the copy. The check that follows does
    // not wait, so the unfinished file must be gone by the time the destructor returns.
    TearDown();
    EXPECT_TRUE(tempFiles().isEmpty());
}

// Quitting while a track plays leaves no copy; quitting while a long video is still being copied
// does not wait for the rest of it.
TEST_F(MusicPlayerTest, DestroyingThePlayerLeavesNoCopyAndDoesNotFinishALongCopy)
{
    request(tracks(1), 0);
    ASSERT_TRUE(waitForSounds(1));
    ASSERT_EQ(tempFiles().size(), 1);
    TearDown();
    EXPECT_TRUE(tempFiles().isEmpty()) << "the playing copy";

    const QByteArray big = "SOUND video " + QByteArray(16 << 20, 'v');
    const auto video = track("long.m4v", "Video", 1, big);
    // Set back to 0 so that the bytes of the track played above do not count against the long
    // copy.
    device->bytesRead = 0;
    device->copyDelayMs = 20;
    // The first player is gone, so this request makes a new one over the same temporary folder.
    request({video}, 0);
    ASSERT_EQ(player().copiesRunning(), 1);
    TearDown();
    EXPECT_LT(device->bytesRead.load(), static_cast<uint64_t>(big.size()) / 2);
    EXPECT_TRUE(tempFiles().isEmpty()) << "the unfinished copy";
}

// ---- Tracks that do not open ------------------------------------------------------------------

struct UnopenedCase {
    const char* name;
    QByteArray bytes;   // what the device holds for the bad track
    bool deviceFails;   // the device copy answers NO
    bool failsLater;    // opens, then reports that it cannot play
};

void PrintTo(const UnopenedCase& c, std::ostream* os) { *os << c.name; }

class MusicPlayerUnopenedTest : public PlayerFixture, public ::testing::WithParamInterface<UnopenedCase> {};

// The bad track stands first and a good one after it, so a correct skip shows as index 1 and a
// single file left: the good track's copy.
TEST_P(MusicPlayerUnopenedTest, IsSkippedAndItsCopyDeleted)
{
    const UnopenedCase c = GetParam();
    auto bad = track("bad.mp3", "Bad", 1, c.bytes);
    auto good = track("good.m4a", "Good", 2);
    // The device looks up ordered failures by its full path, not by the path the request carries.
    if (c.deviceFails)
        device->failingCopies.insert(device->fullPath(bad.path));
    request({bad, good}, 0);
    // Only this kind of bad track gets as far as a sound. It takes the first place in the list of
    // opened sounds, so the good track is the second here and the first in the other cases.
    if (c.failsLater) {
        auto s = waitForSounds(1);
        ASSERT_TRUE(s);
        s->fail();
        // The release is checked only after a round of events, so the player need not destroy the
        // sound from inside the sound's own report.
        QCoreApplication::processEvents();
        EXPECT_FALSE(s->alive());
    }
    auto played = waitForSounds(c.failsLater ? 2 : 1);
    ASSERT_TRUE(played);
    EXPECT_EQ(contentOf(played), "SOUND Good");
    EXPECT_EQ(player().playingIndex(), 1);
    EXPECT_EQ(tempFiles(), QStringList{QFileInfo(played->path).fileName()});
}

// The track whose copy fails holds over 3 MiB, more than one piece, so the read breaks off when
// part of the file may already be written; that part must go too.
INSTANTIATE_TEST_SUITE_P(Unopened, MusicPlayerUnopenedTest,
                         ::testing::Values(UnopenedCase{"NotASound", "just text", false, false},
                                           UnopenedCase{"CopyFails", "SOUND " + QByteArray(3 << 20, 'y'), true, false},
                                           UnopenedCase{"FailsOncePlaying", "SOUND but broken", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A list in which no track plays: the player tries each item once, then stops and says so.
TEST_F(MusicPlayerTest, AListWhereNothingPlaysStopsOnceEveryItemHasFailed)
{
    const struct {
        const char* name;
        QByteArray bytes;   // what the device holds for each track
        bool failsLater;    // the sound opens, then reports that it cannot play
        bool shuffle;
    } cases[] = {
        {"not sounds", "just text", false, false},
        {"not sounds, shuffled", "just text", false, true},
        {"sounds that fail once opened", "SOUND but broken", true, false},
        {"sounds that fail once opened, shuffled", "SOUND but broken", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One player serves all the cases and OnShuffle() is a toggle, so it is pressed only when
        // the mode differs from the one wanted.
        if (player().isShuffle() != c.shuffle)
            player().OnShuffle();
        // The device's journal keeps growing from case to case, so tries are counted as a
        // difference.
        const int before = copiesStarted(*device);
        std::vector<PlayTrackItem> list;
        for (int i = 0; i < 3; ++i)
            list.push_back(track(QString("bad%1.mp3").arg(i), QString("Bad %1").arg(i), i + 1, c.bytes));
        // Starting at 1 makes the round pass the end of the list: in plain order the tries are 1,
        // 2 and 0.
        request(list, 1);
        const auto stopped = [&] { return player().controls().txtPlaying == MusicPlayer::kNothingPlayable; };
        const bool ended = waitFor(
            [&] {
                // The next track is tried only after the current one has failed, so the failures
                // are sent from inside the wait, as the sounds appear. Sounds of earlier cases
                // have been released and are passed over.
                for (const auto& s : sounds.opened)
                    if (c.failsLater && s->alive())
                        s->fail();
                return stopped() && player().copiesRunning() == 0;
            },
            3000);
        ASSERT_TRUE(ended) << "still trying: " << player().controls().txtPlaying.toStdString();
        QCoreApplication::processEvents();
        const int tries = copiesStarted(*device) - before;
        // Fewer than 3 would mean an item was never tried, which matters most with shuffle on;
        // more would mean that one was tried twice before the player gave up.
        EXPECT_EQ(tries, 3) << "each item once";
        EXPECT_FALSE(player().isPlaying());
        EXPECT_FALSE(player().hasSound());
        EXPECT_EQ(player().playingTrackPID(), 0);
        EXPECT_EQ(player().controls().playPauseImage, "play-down");
        EXPECT_TRUE(tempFiles().isEmpty()) << tempFiles().join(", ").toStdString();

        // It stays stopped: nothing more is copied until the user asks again.
        QCoreApplication::processEvents();
        EXPECT_EQ(copiesStarted(*device) - before, 3);
    }

    // Next starts a new round, and a track that plays ends the run of failures.
    if (player().isShuffle())
        player().OnShuffle();
    std::vector<PlayTrackItem> list{track("bad.mp3", "Bad", 1, "just text"), track("ok.mp3", "Ok", 2),
                                    track("bad2.mp3", "Bad 2", 3, "just text")};
    request(list, 0);
    auto ok = waitForSounds(sounds.opened.size() + 1);
    ASSERT_TRUE(ok);
    // Gives the track a length, so that its end counts as a real play. A sound with neither length
    // nor position is taken to have played nothing, as the repeat tests show.
    ok->learnDuration(30);
    EXPECT_EQ(player().controls().txtPlaying, "Ok");
    // Taken after the request's own copies of Bad and Ok, so the three counted below are Bad 2,
    // Bad and Ok once more.
    const int triesBefore = copiesStarted(*device);
    ok->finish();
    // Bad 2 fails, Bad fails, then Ok plays again: the failures are no longer all in a row.
    auto again = waitForSounds(sounds.opened.size() + 1);
    ASSERT_TRUE(again);
    EXPECT_EQ(copiesStarted(*device) - triesBefore, 3) << "Bad is tried again once Ok has played";
    EXPECT_EQ(QString::fromUtf8(again->content), "SOUND Ok");
    EXPECT_EQ(player().playingIndex(), 1);
}

// Once the player has given up, Next and Previous start a new round over the whole list: a track
// that plays by now is found even when it is not the first one tried.
TEST_F(MusicPlayerTest, NextOrPreviousAfterEveryItemFailedTriesTheWholeListAgain)
{
    for (bool next : {true, false}) {
        SCOPED_TRACE(next ? "Next" : "Previous");
        std::vector<PlayTrackItem> list;
        for (int i = 0; i < 3; ++i)
            list.push_back(track(QString("bad%1.mp3").arg(i), QString("Bad %1").arg(i), i + 1, "just text"));
        request(list, 0);
        ASSERT_TRUE(waitFor([&] {
            return player().controls().txtPlaying == MusicPlayer::kNothingPlayable && player().copiesRunning() == 0;
        }));
        // Having given up, the player stands at the item it started with, and the next step is
        // taken from there.
        ASSERT_EQ(player().playingIndex(), 0);
        // Only the file on the device changes; the player's list still names the same path and
        // needs no new request.
        track("bad0.mp3", "Bad 0", 1, "SOUND mended");
        const size_t n = sounds.opened.size() + 1;
        // From index 0, Next tries item 1 first and Previous item 2, and both are still bad. Item
        // 0 is found only if the earlier failures no longer count and the new round goes on past
        // the first one.
        if (next)
            player().OnNext();
        else
            player().OnPrev();
        auto s = waitForSounds(n);
        ASSERT_TRUE(s);
        EXPECT_EQ(contentOf(s), "SOUND mended");
        EXPECT_EQ(player().playingIndex(), 0);
        EXPECT_TRUE(player().isPlaying());
    }
}

TEST_F(MusicPlayerTest, ATrackMissingOnTheDeviceIsSkipped)
{
    // No file is written for this path, so the copy finds nothing to read.
    PlayTrackItem gone;
    gone.path = "/Music/none.mp3";
    gone.title = "Gone";
    request({gone, track("ok.mp3", "Ok", 2)}, 0);
    auto s = waitForSounds(1);
    ASSERT_TRUE(s);
    EXPECT_EQ(contentOf(s), "SOUND Ok");
    EXPECT_EQ(tempFiles().size(), 1);
}

// A preview copy that cannot be made says why in the player's log, naming the track's file.
TEST_F(MusicPlayerTest, APreviewCopyThatFailsSaysWhyInTheLog)
{
    // Made before the first request, so that it is already listening when the copies fail.
    testsupport::LogCapture log("tavrel.player");
    const struct {
        const char* name;
        QString file;
        QByteArray bytes;         // empty: the track is not on the device
        bool deviceFails;         // the device read fails after the first piece
        bool withoutTempFolder;   // the temporary folder is gone
        QStringList said;         // what the log line holds besides the device path
    } cases[] = {
        {"missing on the device", "gone.mp3", {}, false, false, {"could not read it after 0 bytes"}},
        {"the read fails after the first piece",
         "cut.mp3",
         "SOUND " + QByteArray(3 << 20, 'y'),
         true,
         false,
         {"could not read it after 1048576 bytes"}},
        {"no temporary folder to copy into", "ok.mp3", "SOUND ok", false, true, {tempDir.path()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlayTrackItem item;
        item.path = "/Music/" + c.file;
        item.title = c.file;
        if (!c.bytes.isEmpty()) {
            ASSERT_TRUE(testsupport::writeFile(device->localPath(item.path), c.bytes));
        }
        if (c.deviceFails)
            device->failingCopies.insert(device->fullPath(item.path));
        // The folder is not made again afterwards, so a case that sets this has to stay the last
        // one.
        if (c.withoutTempFolder) {
            ASSERT_TRUE(QDir(tempDir.path()).removeRecursively());
        }
        // With a single item one failure is enough for the player to give up. The request puts the
        // loading text in place of the previous case's message, so the wait below is for this
        // case's own failure.
        request({item}, 0);
        ASSERT_TRUE(waitFor([&] {
            return player().controls().txtPlaying == MusicPlayer::kNothingPlayable && player().copiesRunning() == 0;
        }));
        QStringList texts{"no preview copy of", item.path};
        texts << c.said;
        EXPECT_TRUE(log.has(texts)) << log.text();
    }
}

TEST_F(MusicPlayerTest, TheCopyIsNamedInTheTempFolderWithAPlainExtensionOnly)
{
    struct Case {
        QString devicePath;
        QString suffix;
    };
    // The letters keep their case (MP3), a dot in a folder's name is not an extension (a.b/noext),
    // and an extension that is too long or holds other characters is dropped as a whole, not cut
    // short.
    const std::vector<Case> cases{
        {":iPod_Control:Music:F01:ABCD.m4a", "m4a"},
        {"/Music/F02/EFGH.MP3", "MP3"},
        {"/Music/a.b/noext", ""},
        {"/Music/x.mp3;touch pwned", ""},
        {"/Music/x.averyverylongext", ""},
        {"/Music/..", ""},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        PlayTrackItem item;
        item.path = c.devicePath;
        item.title = QString("T%1").arg(i);
        // The last path names a folder, so there is no file to write for it.
        if (c.devicePath != "/Music/..")
            testsupport::writeFile(device->localPath(c.devicePath), "SOUND " + item.title.toUtf8());
        request({item}, 0);
        if (c.devicePath == "/Music/..") {
            // Not a file: skipped over and over, each attempt with a fresh name; stop it.
            QCoreApplication::processEvents();
            player().OnStopPlay();
            ASSERT_TRUE(waitIdle());
            EXPECT_TRUE(tempFiles().isEmpty());
            continue;
        }
        auto s = waitForSounds(sounds.opened.size() + 1);
        ASSERT_TRUE(s) << c.devicePath.toStdString();
        const QFileInfo copy(s->path);
        EXPECT_EQ(copy.absolutePath(), QFileInfo(tempDir.path()).absoluteFilePath());
        EXPECT_TRUE(copy.fileName().startsWith("TavrelPreviewMusic-"));
        EXPECT_EQ(copy.suffix(), c.suffix) << c.devicePath.toStdString() << " -> " << s->path.toStdString();
        EXPECT_EQ(contentOf(s), "SOUND " + item.title);
    }
}

// ---- Repeat -------------------------------------------------------------------------------------

TEST_F(MusicPlayerTest, RepeatLoopsWithoutAdvancingAndAdvancesOnceTurnedOff)
{
    request(tracks(2), 0);
    auto s = waitForSounds(1);
    ASSERT_TRUE(s);
    player().OnRepeat();
    EXPECT_EQ(player().controls().repeatImage, "loop-on");

    // A position above 0 marks the sound as one that has played; without it the end would not lead
    // to a restart.
    s->position = 3.0;
    s->finish();
    EXPECT_TRUE(s->alive());
    EXPECT_TRUE(s->playing);
    // The same sound is played a second time from position 0: no new copy is made and no other
    // sound is opened.
    EXPECT_EQ(s->plays, 2);
    EXPECT_EQ(s->position, 0.0);
    EXPECT_EQ(player().playingIndex(), 0);
    EXPECT_EQ(player().copiesRunning(), 0);
    EXPECT_TRUE(QFileInfo::exists(s->path));

    player().OnRepeat();
    EXPECT_EQ(player().controls().repeatImage, "loop-off");
    EXPECT_TRUE(s->playing) << "turning repeat off lets the track play on";
    // With repeat off, the end of the same sound leads to the next item.
    s->finish();
    auto next = waitForSounds(2);
    ASSERT_TRUE(next);
    EXPECT_EQ(player().playingIndex(), 1);
    EXPECT_EQ(contentOf(next), "SOUND Track 1");
}

// A sound that ends without having played anything would end again as soon as it is restarted.
TEST_F(MusicPlayerTest, RepeatDoesNotRestartASoundThatPlayedNothing)
{
    request(tracks(2), 0);
    auto s = waitForSounds(1);
    ASSERT_TRUE(s);
    player().OnRepeat();
    // Neither position nor length was set, so the sound ends having played nothing. The player
    // goes on to the next track although repeat is on, instead of restarting it without end.
    s->finish();
    EXPECT_EQ(s->plays, 1);
    auto next = waitForSounds(2);
    ASSERT_TRUE(next);
    EXPECT_FALSE(s->alive());
    EXPECT_EQ(player().playingIndex(), 1);
    EXPECT_EQ(contentOf(next), "SOUND Track 1");

    // One that has played loops as before.
    next->learnDuration(30);
    // The position is still 0 here: the length of 30 alone makes this end count as a real play.
    next->finish();
    EXPECT_EQ(next->plays, 2);
    EXPECT_TRUE(next->alive());
}

// ---- Pausing other players ------------------------------------------------------------------

TEST_F(MusicPlayerTest, OtherPlayersArePausedOnlyWhenTheSettingIsOn)
{
    settings->setPauseITunesPlaying(true);
    request(tracks(1), 0);
    // Checked before the event loop runs, so the other players are paused while the request is
    // handled and not once the track is ready.
    EXPECT_EQ(othersPaused, 1);
    request({}, 0);
    EXPECT_EQ(othersPaused, 1) << "an empty request plays nothing";
    settings->setPauseITunesPlaying(false);
    request(tracks(1), 0);
    EXPECT_EQ(othersPaused, 1);
    // Lets the copies started above finish before the fixture is taken down.
    waitIdle();
}

TEST_F(MusicPlayerTest, AnOwnerWithoutTheRefreshIsLeftAlone)
{
    RefreshCounter owner;
    // The name is looked up on the owner at run time; one that the owner lacks must not keep the
    // track from playing.
    request(tracks(1), 0, &owner, "noSuchMethod");
    auto s = waitForSounds(1);
    ASSERT_TRUE(s);
    EXPECT_EQ(owner.reloads, 0);
    EXPECT_TRUE(s->playing);
}

// ---- Volume -------------------------------------------------------------------------------------

TEST_F(MusicPlayerTest, StartShowsTheSystemVolumeOrZeroWhenMuted)
{
    // Set before the first player() call, because the player reads the volume and mute state when
    // it is made.
    hardware->volume = 0.7f;
    hardware->mute = 1;
    EXPECT_EQ(player().currentVolume(), 0.0f);
    EXPECT_EQ(player().controls().muteImage, "mute");
    EXPECT_EQ(player().controls().knobThickness, 5.0);
    EXPECT_TRUE(hardware->listening(AudioProperty::Mute));
    EXPECT_TRUE(hardware->listening(AudioProperty::VirtualMasterVolume));
}

TEST_F(MusicPlayerTest, VolumeStepsDownToMuteAndUpToAtMostFull)
{
    hardware->volume = 0.25f;
    ASSERT_FLOAT_EQ(player().currentVolume(), 0.25f);
    player().OnMinVolume();
    EXPECT_NEAR(player().currentVolume(), 0.15f, 1e-6);
    EXPECT_NEAR(hardware->volume, 0.15f, 1e-6);
    player().OnMinVolume();
    EXPECT_NEAR(player().currentVolume(), 0.05f, 1e-6);
    EXPECT_EQ(player().controls().muteImage, "volume");
    // A step is 0.1, so 0.05 would fall below zero; it stops at 0 and the output is muted.
    player().OnMinVolume();
    EXPECT_EQ(player().currentVolume(), 0.0f);
    EXPECT_EQ(player().controls().muteImage, "mute");
    EXPECT_EQ(hardware->mute, 1u) << "zero mutes the output";
    EXPECT_NEAR(hardware->volume, 0.05f, 1e-6) << "and leaves the volume as it was";
    player().OnMinVolume();
    EXPECT_EQ(player().currentVolume(), 0.0f);

    // Ten steps of 0.1 lead from 0 to 1, and the four after them check that it goes no higher. The
    // output, muted above, must also be unmuted on the way.
    for (int i = 0; i < 14; ++i)
        player().OnMaxVolume();
    EXPECT_EQ(player().currentVolume(), 1.0f);
    EXPECT_EQ(hardware->volume, 1.0f);
    EXPECT_EQ(hardware->mute, 0u);
    EXPECT_EQ(player().controls().volumeValue, 1.0);
    EXPECT_EQ(player().controls().muteImage, "volume");

    player().OnVolumeChanged(0.42);
    EXPECT_NEAR(hardware->volume, 0.42f, 1e-6);
    EXPECT_NEAR(player().controls().volumeValue, 0.42, 1e-6);

    // A slider moved to almost nothing mutes the output, and the button says so.
    player().OnVolumeChanged(0.0005);
    // 0.0005 is not zero, so muting depends on a small threshold and not on an exact comparison.
    EXPECT_EQ(hardware->mute, 1u);
    EXPECT_EQ(player().controls().muteImage, "mute");
}

TEST_F(MusicPlayerTest, MuteButtonTogglesTheSystemMuteAndTheControlsFollowTheNotification)
{
    hardware->volume = 0.6f;
    // Made before the first press, so that its listeners are in place when the mute changes.
    player();
    player().OnMute();
    // The hardware has changed as soon as OnMute() returns, while the volume shown follows only
    // when the event loop has handled the report.
    EXPECT_EQ(hardware->mute, 1u);
    // The change report comes from the audio service's thread and is handled on the main thread.
    ASSERT_TRUE(waitFor([&] { return player().currentVolume() == 0.0f; }));
    EXPECT_EQ(player().controls().muteImage, "mute");

    player().OnMute();
    EXPECT_EQ(hardware->mute, 0u);
    ASSERT_TRUE(waitFor([&] { return player().currentVolume() > 0.5f; }));
    // Muting never touched the device's own volume, so 0.6 comes back without having been stored
    // by the test.
    EXPECT_FLOAT_EQ(player().currentVolume(), 0.6f);

    // A volume change made elsewhere, reported from another thread.
    std::thread audio(
        [&] { hardware->setFloat32(*hardware->defaultDevice, AudioProperty::VirtualMasterVolume, 0.3f); });
    // After the join the hardware holds 0.3 and its listener has run on the other thread; what is
    // left is for this thread's event loop to bring it to the controls.
    audio.join();
    ASSERT_TRUE(waitFor([&] { return player().currentVolume() < 0.5f; }));
    EXPECT_FLOAT_EQ(player().currentVolume(), 0.3f);
}

TEST_F(MusicPlayerTest, WithoutAnOutputDeviceTheVolumeReadsZeroAndMuteDoesNothing)
{
    // Taken away before the player is made, so each of its first lookups fails.
    hardware->defaultDevice.reset();
    EXPECT_EQ(player().currentVolume(), 0.0f);
    // The start (listeners, mute state, volume) finds no device: said once, not per lookup.
    EXPECT_EQ(logs.count("Cannot find default output device!"), 1) << logs.join(" | ").toStdString();
    EXPECT_EQ(logs.count("Unknown device"), 1) << logs.join(" | ").toStdString();
    player().OnMute();
    player().OnMaxVolume();
    EXPECT_NEAR(player().currentVolume(), 0.1f, 1e-6) << "the player shows what it computed";
    // Two more buttons were pressed without a device, and the message still stands at one.
    EXPECT_EQ(logs.count("Cannot find default output device!"), 1) << logs.join(" | ").toStdString();

    // Found again, then lost again: the loss is said again, once.
    hardware->defaultDevice = 0x2a;
    player().OnMaxVolume();
    // The step starts from the 0.1 the player shows, not from the 0.5 the hardware still held: 0.1
    // + 0.1 = 0.2 is written.
    EXPECT_FLOAT_EQ(hardware->volume, 0.2f);
    hardware->defaultDevice.reset();
    player().OnMaxVolume();
    player().OnMinVolume();
    // The lookup that succeeded in between allows the message once more, so the two failing
    // presses after it add one line and the count goes from 1 to 2.
    EXPECT_EQ(logs.count("Cannot find default output device!"), 2) << logs.join(" | ").toStdString();
}

#include "player/PlayerNotifications.h"
#include "test_music_player.moc"
