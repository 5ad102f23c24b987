/*
 * Tests how track records turn into script calls on the music library, and how the script's
 * answers turn back into results. In the fixture tests a recording script stands in for the
 * library: a test sets answers by handler name, calls iTunesWrapper or iTunesLibrary, then checks
 * the result together with the recorded handler names and parameters. The record is checked too,
 * since an import writes the persistent ID and a plain path back into it. The last two tests
 * install handlers of their own to check that calls from worker threads run on the main thread and
 * that nested handlers are put back in order. Preferences and the installed handler are shared by
 * the whole process, so scoped objects reset them when a test leaves early.
 */
#include "ItunesTestSupport.h"
#include "TestEnvironment.h"
#include "itunes/iTunesLibrary.h"
#include "itunes/iTunesWrapper.h"
#include "media_library/TrackKeys.h"
#include "platform/MainThread.h"
#include "settings/Settings.h"

#include <QFile>
#include <QUrl>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>

using itunestest::RecordingScript;

namespace {

// Sixteen hexadecimal digits, the form that an import accepts as a persistent ID.
const QString kPID = "0123456789ABCDEF";

struct BridgeFixture : ::testing::Test {
    testsupport::TempFolders folders;
    RecordingScript script;

    // The name may hold a subfolder, as in "My Songs/one.mp3", so the tests rely on writeFile
    // coping with a folder that is not there yet.
    QString makeFile(const QString& name)
    {
        const QString path = folders.music() + "/" + name;
        // EXPECT rather than ASSERT, because ASSERT returns without a value and so does not
        // compile in a function that returns a QString.
        EXPECT_TRUE(testsupport::writeFile(path, "audio"));
        return path;
    }
    // The record carries no persistentID, so one found in it after an import must have come from
    // the script's answer.
    static TrackRecordPtr recordAt(const QString& macpath)
    {
        auto t = TrackRecord::create();
        t->setString("title", "Song");
        t->setString("macpath", macpath);
        return t;
    }
};

// A record with every field that the metadata update carries.
TrackRecordPtr fullRecord()
{
    auto t = TrackRecord::create();
    // The values differ from one another, so two items swapped in the argument list make the
    // comparison fail.
    t->setString("persistentID", kPID);
    t->setString("title", "Title");
    t->setString("artist", "Artist");
    t->setString("genre", "Genre");
    t->setInt("playCount", 7);
    t->setInt("stars", 60);
    t->setInt("year", 1999);
    t->setInt("trackNumber", 3);
    t->setInt("totalTracks", 12);
    t->setString("album", "Album");
    t->setInt("disc_number", 1);
    t->setInt("disc_count", 2);
    t->setString("album_artist", "Album Artist");
    t->setString("composer", "Composer");
    t->setString("comment", "Comment");
    t->setString("description", "Description");
    t->setString("description_long", "Long description");
    t->setInt("length", 215400);
    return t;
}

// The eleven meta preferences, switched off for one test and restored after it.
struct MetaPreferencesOff {
    using Setter = void (Settings::*)(bool);
    // Genre, year, track number, total tracks and length have no setter here, which is why those
    // items still go across while this object is alive.
    const std::vector<Setter> setters = {
        &Settings::setMetaTitle,       &Settings::setMetaArtist,          &Settings::setMetaAlbum,
        &Settings::setMetaRating,      &Settings::setMetaPlaycount,       &Settings::setMetaDiscNumber,
        &Settings::setMetaAlbumArtist, &Settings::setMetaComposer,        &Settings::setMetaComment,
        &Settings::setMetaDescription, &Settings::setMetaLongDescription,
    };
    MetaPreferencesOff()
    {
        for (Setter s : setters)
            (Settings::settings().*s)(false);
    }
    ~MetaPreferencesOff()
    {
        // Switches the preferences on instead of putting back remembered values, so a test that
        // uses this type has to count on them being on beforehand.
        for (Setter s : setters)
            (Settings::settings().*s)(true);
    }
};

}   // namespace

TEST_F(BridgeFixture, ImportWithoutMacpathOrWithoutFileCallsNothing)
{
    auto noPath = TrackRecord::create();
    noPath->setString("title", "Song");
    // A record without any macpath counts as done although no script ran, while an empty macpath,
    // checked below, is a failure.
    EXPECT_TRUE(iTunesWrapper::importToItunes(noPath));

    EXPECT_FALSE(iTunesWrapper::importToItunes(recordAt(folders.music() + "/missing.mp3")));
    EXPECT_FALSE(iTunesWrapper::importToItunes(recordAt("")));
    EXPECT_TRUE(script.calls.empty());
}

TEST_F(BridgeFixture, OnlySixteenHexDigitsCountAsAPersistentID)
{
    const QString path = makeFile("a.mp3");
    // The accepted form is exactly sixteen hexadecimal digits in either case. Length alone is not
    // enough: "Library is busy." also has sixteen characters and must not be stored as an ID.
    const struct {
        std::optional<QVariant> answer;
        bool imported;
    } cases[] = {
        {QVariant(QString("0123456789ABCDE")), false},   // 15
        {QVariant(QString("0123456789ABCDEF")), true},   // 16 hexadecimal digits
        {QVariant(QString("0123456789abcdef")), true},
        {QVariant(QString("0123456789ABCDEF0")), false},   // 17
        {QVariant(QString("0123456789abcdeg")), false},    // a "g"
        {QVariant(QString("Library is busy.")), false},    // 16 characters, an error text
        {QVariant(QString("")), false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        const QString shown = c.answer ? c.answer->toString() : "(no answer)";
        // Without this, calls[0] would still be the call of an earlier case.
        script.calls.clear();
        script.answers["add_track_to_itunes"] = c.answer;
        // A fresh record for each case, so an ID stored by an accepted answer cannot show up in a
        // rejected one.
        auto track = recordAt(path);
        EXPECT_EQ(iTunesWrapper::importToItunes(track), c.imported) << shown.toStdString();
        ASSERT_FALSE(script.calls.empty());
        EXPECT_EQ(script.calls[0].handler, "add_track_to_itunes");
        EXPECT_EQ(script.calls[0].params, QVariantList{path});
        if (c.imported) {
            // The ID is kept as it was answered: lower-case digits are not turned into capitals.
            EXPECT_EQ(track->stringValue("persistentID"), c.answer->toString());
            ASSERT_EQ(script.calls.size(), 2u);
            EXPECT_EQ(script.calls[1].handler, "update_track_metadata");
            // value(0) gives an invalid QVariant for an empty list, so a missing parameter fails
            // the comparison instead of reading out of range.
            EXPECT_EQ(script.calls[1].params.value(0), c.answer->toString());
        } else {
            EXPECT_FALSE(track->contains("persistentID")) << shown.toStdString();
            EXPECT_EQ(script.calls.size(), 1u) << "no metadata update after " << shown.toStdString();
        }
    }
}

// An import is done once the track's fields went across: a library that added the file but
// refused its metadata fails the import.
TEST_F(BridgeFixture, AnImportWhoseMetadataIsRefusedFails)
{
    const QString path = makeFile("a.mp3");
    script.answers["add_track_to_itunes"] = QVariant(kPID);
    script.answers["update_track_metadata"] = QVariant(QString("The track is not in the library."));
    EXPECT_FALSE(iTunesWrapper::importToItunes(recordAt(path)));
    // Two calls show that the file was added first and that the failure comes from the metadata
    // step.
    ASSERT_EQ(script.calls.size(), 2u);
    EXPECT_EQ(script.calls[1].handler, "update_track_metadata");
}

TEST_F(BridgeFixture, FileURLInMacpathIsImportedFromItsPath)
{
    const QString path = makeFile("Road Songs/été 1.mp3");
    // The slash is left out of the encoding so that the folders stay separate, while the space
    // becomes %20 and each é becomes %C3%A9. The import has to decode these to find the file on
    // disk.
    const QString url = "file://localhost" + QString::fromLatin1(QUrl::toPercentEncoding(path, "/"));
    script.answers["add_track_to_itunes"] = QVariant(kPID);
    auto track = recordAt(url);
    EXPECT_TRUE(iTunesWrapper::importToItunes(track));
    ASSERT_FALSE(script.calls.empty());
    EXPECT_EQ(script.calls[0].params, QVariantList{path});
    // The import also replaces the URL in the record with the plain path.
    EXPECT_EQ(track->stringValue("macpath"), path);

    script.calls.clear();
    // A URL that names no local file fails before any script call.
    EXPECT_FALSE(iTunesWrapper::importToItunes(recordAt("http://example.org/stream.mp3")));
    EXPECT_TRUE(script.calls.empty());
}

TEST_F(BridgeFixture, MetadataItemsFollowTheRecordAndThePreferences)
{
    auto track = fullRecord();
    ASSERT_TRUE(iTunesWrapper::updateTrackMetadataInITunes(track));
    ASSERT_EQ(script.calls.size(), 1u);
    const QVariantList all = script.calls[0].params;
    // The handler takes its arguments by position, so this order is the contract: index 0 holds
    // the persistent ID and index 17 the length.
    const QVariantList expected = {kPID,
                                   "Title",
                                   "Artist",
                                   "Genre",
                                   7,
                                   60,
                                   1999,
                                   3,
                                   12,
                                   "Album",
                                   1,
                                   2,
                                   "Album Artist",
                                   "Composer",
                                   "Comment",
                                   "Description",
                                   "Long description",
                                   215400};
    ASSERT_EQ(all.size(), 18);
    for (int i = 0; i < 18; ++i) {
        EXPECT_EQ(all[i], expected[i]) << "item " << i + 1;
        // QVariant compares numbers by value across numeric types, so a 64-bit 7 would equal an
        // int 7. The type check catches that difference.
        EXPECT_EQ(all[i].typeId(), expected[i].typeId()) << "item " << i + 1;
    }

    script.calls.clear();
    {
        // The inner block ends the object's life right after the update, so the preferences are on
        // again before the checks below.
        MetaPreferencesOff off;
        ASSERT_TRUE(iTunesWrapper::updateTrackMetadataInITunes(track));
    }
    ASSERT_EQ(script.calls.size(), 1u);
    const QVariantList some = script.calls[0].params;
    // A field held back keeps its place as a null; leaving it out would shift the later arguments.
    ASSERT_EQ(some.size(), 18);
    for (int i = 0; i < 18; ++i) {
        const bool kept = i == 0 || i == 3 || i == 6 || i == 7 || i == 8 || i == 17;   // items 1, 4, 7, 8, 9, 18
        if (kept)
            EXPECT_EQ(some[i], expected[i]) << "item " << i + 1;
        else
            EXPECT_FALSE(some[i].isValid()) << "item " << i + 1 << " should be null";
    }
    // The update worked on a copy: the record still has every field.
    EXPECT_EQ(track->toMap(), fullRecord()->toMap());
}

// Each field check box holds back its own items and no other: with one preference off, exactly
// the items of that field go as null.
TEST_F(BridgeFixture, EachMetaPreferenceHoldsBackOnlyItsOwnItems)
{
    using Setter = void (Settings::*)(bool);
    // Eleven preferences cover twelve items, since the disc preference holds back both the disc
    // number and the disc count. The other six of the eighteen have no preference and must stay
    // valid in each case.
    const struct {
        const char* preference;
        Setter set;
        std::vector<int> items;   // 1-based item numbers sent as null
    } cases[] = {
        {"metaTitle", &Settings::setMetaTitle, {2}},
        {"metaArtist", &Settings::setMetaArtist, {3}},
        {"metaPlaycount", &Settings::setMetaPlaycount, {5}},
        {"metaRating", &Settings::setMetaRating, {6}},
        {"metaAlbum", &Settings::setMetaAlbum, {10}},
        {"metaDiscNumber", &Settings::setMetaDiscNumber, {11, 12}},
        {"metaAlbumArtist", &Settings::setMetaAlbumArtist, {13}},
        {"metaComposer", &Settings::setMetaComposer, {14}},
        {"metaComment", &Settings::setMetaComment, {15}},
        {"metaDescription", &Settings::setMetaDescription, {16}},
        {"metaLongDescription", &Settings::setMetaLongDescription, {17}},
    };
    Settings& s = Settings::settings();
    // Every preference on for the cases; on again after the test, whatever it met.
    MetaPreferencesOff guard;
    // The guard's constructor has just switched everything off, so the preferences are put on here
    // before the first case.
    for (Setter set : guard.setters)
        (s.*set)(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preference);
        script.calls.clear();
        (s.*c.set)(false);
        // If this assertion ends the test, the line that switches the preference back on is
        // skipped, and the guard's destructor does it instead.
        ASSERT_TRUE(iTunesWrapper::updateTrackMetadataInITunes(fullRecord()));
        (s.*c.set)(true);
        ASSERT_EQ(script.calls.size(), 1u);
        const QVariantList items = script.calls[0].params;
        ASSERT_EQ(items.size(), 18);
        for (int i = 1; i <= 18; ++i) {
            // Item numbers start at 1 and list indexes at 0: for the disc case, items 11 and 12
            // are held, which are items[10] and items[11].
            const bool held = std::find(c.items.begin(), c.items.end(), i) != c.items.end();
            EXPECT_EQ(items[i - 1].isValid(), !held) << "item " << i;
        }
    }
}

TEST_F(BridgeFixture, MissingFieldsAreNullAndNumbersGoAsThirtyTwoBitIntegers)
{
    auto track = TrackRecord::create();
    track->setString("persistentID", kPID);
    // Numbers held as text are converted: "80" goes across as the integer 80, and "12 plays" gives
    // its leading number, 12.
    track->setString("stars", "80");
    track->setString("playCount", "12 plays");
    // Numbers go across as 32-bit integers: one beyond that range is held at its end, never
    // wrapped round into another value.
    track->setString(TrackKeys::Year, "99999999999");
    // The three oversized inputs differ in type: text, a 64-bit integer and a double. Wrapped to
    // 32 bits, -5000000000 would become -705032704; the expected result is the lowest int,
    // -2147483648.
    track->setValue(TrackKeys::TrackNumber, QVariant(qlonglong(-5000000000)));
    track->setValue(TrackKeys::Length, QVariant(1e12));
    ASSERT_TRUE(iTunesWrapper::updateTrackMetadataInITunes(track));
    ASSERT_EQ(script.calls.size(), 1u);
    const QVariantList items = script.calls[0].params;
    EXPECT_EQ(items[5].typeId(), QMetaType::Int);
    EXPECT_EQ(items[5].toInt(), 80);
    EXPECT_EQ(items[4].toInt(), 12);
    EXPECT_EQ(items[6], QVariant(std::numeric_limits<int>::max()));
    EXPECT_EQ(items[7], QVariant(std::numeric_limits<int>::min()));
    EXPECT_EQ(items[17], QVariant(std::numeric_limits<int>::max()));
    // These are the indexes of the fields that were never set. They must be null rather than an
    // empty text or a zero, so that a missing value can be told from a real one.
    for (int i : {1, 2, 3, 8, 9, 10, 11, 12, 13, 14, 15, 16})
        EXPECT_FALSE(items[i].isValid()) << "item " << i + 1;
}

TEST_F(BridgeFixture, ChangingCallsCountOnlyEmptyOrNoAnswerAsSuccess)
{
    // For these calls no answer at all counts as success, unlike add_track_to_itunes, where an
    // import needs an ID in return. Any text that is not empty is taken as an error message.
    const struct {
        std::optional<QVariant> answer;
        bool ok;
    } cases[] = {
        {QVariant(QString("")), true},
        {std::nullopt, true},
        {QVariant(QString("The track is not in the library.")), false},
    };
    for (const auto& c : cases) {
        for (const char* handler : {"update_track_metadata", "add_to_playlist", "transfer_ratings"})
            script.answers[handler] = c.answer;
        auto track = fullRecord();
        EXPECT_EQ(iTunesWrapper::updateTrackMetadataInITunes(track), c.ok);
        EXPECT_EQ(iTunesWrapper::addToITunesPlaylist(track, "Road Trip"), c.ok);
        EXPECT_EQ(iTunesWrapper::updateRating(QVariant(80), kPID), c.ok);
    }
    // The calls pile up over the cases, three in each, so indexes 1 and 2 belong to the first
    // case.
    const auto& add = script.calls[1];
    EXPECT_EQ(add.handler, "add_to_playlist");
    EXPECT_EQ(add.params, (QVariantList{"Road Trip", kPID}));
    const auto& rating = script.calls[2];
    EXPECT_EQ(rating.handler, "transfer_ratings");
    // The ID comes first and the rating goes as text: the number 80 is sent as "80".
    EXPECT_EQ(rating.params, (QVariantList{kPID, "80"}));

    script.calls.clear();
    script.answers.clear();
    auto noID = TrackRecord::create();
    // A metadata update without a persistent ID fails before reaching the script, whereas
    // updateRating below still makes its call and passes two nulls.
    EXPECT_FALSE(iTunesWrapper::updateTrackMetadataInITunes(noID));
    EXPECT_TRUE(script.calls.empty());
    EXPECT_TRUE(iTunesWrapper::updateRating(QVariant(), QString()));
    ASSERT_EQ(script.calls.size(), 1u);
    EXPECT_EQ(script.calls[0].params.size(), 2);
    EXPECT_FALSE(script.calls[0].params[0].isValid());
    EXPECT_FALSE(script.calls[0].params[1].isValid());
}

TEST_F(BridgeFixture, TrackPathIsTheFileOfTheAnsweredURL)
{
    const QString path = makeFile("My Songs/one.mp3");
    const QString url = "file://localhost" + QString::fromLatin1(QUrl::toPercentEncoding(path, "/"));
    // Both URL forms, with the host localhost and with an empty host, lead to the same file. A
    // well-formed URL whose file is missing gives no path, just like an error text, an empty
    // answer or none.
    const struct {
        std::optional<QVariant> answer;
        std::optional<QString> path;
    } cases[] = {
        {QVariant(url), path},
        {QVariant("file://" + QString::fromLatin1(QUrl::toPercentEncoding(path, "/"))), path},
        {QVariant(QString("file://localhost") + folders.music() + "/gone.mp3"), std::nullopt},
        {QVariant(QString("No track with that persistent ID.")), std::nullopt},
        {QVariant(QString("")), std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        script.answers["get_track_path"] = c.answer;
        EXPECT_EQ(iTunesWrapper::pathForTrackByPID(kPID), c.path)
            << (c.answer ? c.answer->toString() : "none").toStdString();
        EXPECT_EQ(iTunesLibrary::pathForTrackByPersistentID(kPID), c.path);
    }
    script.calls.clear();
    // An empty ID is turned away without asking the script.
    EXPECT_EQ(iTunesWrapper::pathForTrackByPID(""), std::nullopt);
    EXPECT_TRUE(script.calls.empty());
}

TEST_F(BridgeFixture, CreatePlaylistNeedsAnAnswerThatIsNoErrorText)
{
    // No answer means failure here, the opposite of the metadata, playlist-add and rating calls,
    // while an empty text or a plain true counts as created.
    const struct {
        std::optional<QVariant> answer;
        bool ok;
    } cases[] = {
        {QVariant(QString("")), true},
        {QVariant(true), true},
        {std::nullopt, false},
        {QVariant(QString("The playlist name is too long.")), false},
    };
    for (const auto& c : cases) {
        script.answers["create_playlist"] = c.answer;
        EXPECT_EQ(iTunesLibrary::createPlaylist("Road Trip"), c.ok);
    }
    EXPECT_EQ(script.calls.back().params, QVariantList{"Road Trip"});
}

TEST_F(BridgeFixture, WithoutAScriptNothingIsImported)
{
    // The null handler takes the place of the fixture's recorder until the test ends, so the
    // recorder must see no calls.
    const iTunesWrapper::ScopedScriptHandler noScript(nullptr);
    EXPECT_FALSE(iTunesWrapper::hasScriptHandler());
    // This also creates b.mp3, so the import on the next line fails for want of a script and not
    // for want of a file.
    EXPECT_EQ(iTunesWrapper::runScript("add_track_to_itunes", {makeFile("b.mp3")}), std::nullopt);
    EXPECT_FALSE(iTunesWrapper::importToItunes(recordAt(folders.music() + "/b.mp3")));
    EXPECT_FALSE(iTunesLibrary::createPlaylist("Road Trip"));
    EXPECT_EQ(iTunesWrapper::pathForTrackByPID(kPID), std::nullopt);
    // An unreadable library gives no value, which a caller can tell from a list that is merely
    // empty.
    EXPECT_EQ(iTunesLibrary::iTunesUserPlaylistsIfReadable(), std::nullopt);
    EXPECT_TRUE(script.calls.empty());
}

TEST(ScriptDispatch, CallsFromWorkersRunOnTheMainThreadOneAtATime)
{
    std::atomic<int> inFlight{0};
    std::atomic<int> most{0};
    std::atomic<int> offMain{0};
    std::atomic<int> handled{0};
    // The handler refers to the counters above, so they are declared first and outlive it.
    const iTunesWrapper::ScopedScriptHandler counting(
        [&](const QString&, const QVariantList& params) -> std::optional<QVariant> {
            if (!platform::isMainThread())
                ++offMain;
            const int now = ++inFlight;
            most = std::max(most.load(), now);
            // Keeps each call open for a moment, so that overlapping calls would have a chance to
            // raise inFlight above 1.
            QThread::usleep(200);
            --inFlight;
            ++handled;
            // Hands the token back, which lets a worker check that it received the answer to its
            // own call.
            return params.value(0);
        });

    constexpr int kWorkers = 4, kCalls = 25;
    std::atomic<int> answeredRight{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&, w] {
            for (int i = 0; i < kCalls; ++i) {
                // Worker and call number make the token unique, such as "2-17", so an answer
                // delivered to the wrong caller would be noticed.
                const QString token = QString("%1-%2").arg(w).arg(i);
                const auto answer = iTunesWrapper::runScript("get_track_path", {token});
                if (answer && answer->toString() == token)
                    ++answeredRight;
            }
            ++finished;
        });
    // The workers' calls run on this thread, so it has to keep serving them until all four have
    // finished. Joining first would block it while the workers wait for their answers.
    EXPECT_TRUE(itunestest::spinUntil([&] { return finished == kWorkers; }));
    for (auto& t : workers)
        t.join();

    // Four workers with 25 calls each make 100, so a lost or repeated call shows in these totals.
    EXPECT_EQ(handled, kWorkers * kCalls);
    EXPECT_EQ(answeredRight, kWorkers * kCalls);
    EXPECT_EQ(offMain, 0);
    EXPECT_EQ(most, 1);
}

TEST(ScriptDispatch, ScopedHandlersNestAndEachBringsBackTheOneBefore)
{
    // Declared first so that the folder exists before the default library is asked and is removed
    // after the library is closed at the end.
    testsupport::TempFolders folders;
    const auto answering = [](const char* who) {
        return [who](const QString&, const QVariantList&) { return std::optional<QVariant>(QString(who)); };
    };
    const auto asked = [] { return iTunesWrapper::runScript("get_track_path", {kPID}); };
    // The default: the music library of the test's folder, which knows no such track.
    EXPECT_TRUE(iTunesWrapper::hasScriptHandler());
    // Kept to compare with the answer after the nested handlers are gone, which shows that the
    // default handler itself came back.
    const std::optional<QVariant> byLibrary = asked();
    ASSERT_TRUE(byLibrary.has_value());
    {
        const iTunesWrapper::ScopedScriptHandler outer(answering("outer"));
        EXPECT_EQ(asked(), QVariant(QString("outer")));
        {
            const iTunesWrapper::ScopedScriptHandler none(nullptr);
            EXPECT_FALSE(iTunesWrapper::hasScriptHandler());
            // A null handler hides the outer one instead of passing calls on to it.
            EXPECT_EQ(asked(), std::nullopt);
            {
                const iTunesWrapper::ScopedScriptHandler inner(answering("inner"));
                EXPECT_EQ(asked(), QVariant(QString("inner")));
            }
            // Leaving the inner scope restores the null handler, not the nearest one that could
            // answer.
            EXPECT_FALSE(iTunesWrapper::hasScriptHandler());
        }
        EXPECT_EQ(asked(), QVariant(QString("outer")));
    }
    EXPECT_TRUE(iTunesWrapper::hasScriptHandler());
    EXPECT_EQ(asked(), byLibrary);
    // The default handler was used here, so the library is closed while its temporary folder still
    // exists.
    iTunesWrapper::closeMusicLibrary();
}
