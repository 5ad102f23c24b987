// Track records, playlists, the built-in playlists and the grouping of device playlists.
#include "media_library/MediaLoader.h"
#include "media_library/PlaylistIndex.h"
#include "media_library/TrackRecord.h"
#include "media_library/iPodPlaylist.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

namespace {

// Flattening the playlists to their names lets one comparison check the count, the order and the
// names together.
QStringList names(const PlaylistList& list)
{
    QStringList out;
    for (const auto& p : list)
        out << p->name();
    return out;
}

// ---- TrackRecord ----------------------------------------------------------------------------

struct TypedRead {
    // The suite's name function turns this label into the test's name, so it must be unique in the
    // table and hold only letters, digits and underscores, as GoogleTest requires.
    const char* label;
    QVariant stored;   // invalid: key absent
    QString text;
    qint64 integer;
    // In the table this is true exactly where the expected integer is not 0, so "abc" and the
    // empty text read as false while "42 tracks" reads as true.
    bool boolean;
};

// The fixture has no state of its own. It only ties the row type to the suite, and each row runs
// as a test with a new record.
class TrackRecordTypedReads : public ::testing::TestWithParam<TypedRead> {};

TEST_P(TrackRecordTypedReads, ReadsEachKindAsTextIntegerAndBoolean)
{
    const TypedRead& c = GetParam();
    auto r = TrackRecord::create();
    // The absent row skips the write altogether, so its reads go to a key that was never set:
    // empty text, 0 and false.
    if (c.stored.isValid())
        r->setValue("k", c.stored);
    EXPECT_EQ(r->stringValue("k"), c.text);
    EXPECT_EQ(r->intValue("k"), c.integer);
    EXPECT_EQ(r->boolValue("k"), c.boolean);
    // The value reads back as stored, of the same type.
    EXPECT_EQ(r->value("k"), c.stored);
    // The type needs a check of its own because QVariant compares numbers across types: an int -5
    // that came back as a 64-bit -5 would still pass the line above.
    EXPECT_EQ(r->value("k").typeId(), c.stored.typeId());
}

// Text gives the number at its start, after blanks and an optional sign, and 0 if there is none: "
// -7x" reads as -7. A real is cut towards zero, so 2.75 reads as 2. Numbers past the 64-bit range
// stop at the nearest end: 1e30 lies far above the maximum of about 9.22e18 and reads as that
// maximum.
INSTANTIATE_TEST_SUITE_P(
    Kinds, TrackRecordTypedReads,
    ::testing::Values(
        TypedRead{"absent", QVariant(), "", 0, false},
        TypedRead{"int64", QVariant(qlonglong(3000000000LL)), "3000000000", 3000000000LL, true},
        TypedRead{"int32", QVariant(int(-5)), "-5", -5, true}, TypedRead{"double", QVariant(2.75), "2.75", 2, true},
        TypedRead{"boolYes", QVariant(true), "1", 1, true}, TypedRead{"boolNo", QVariant(false), "0", 0, false},
        TypedRead{"textNumber", QVariant(QString("1234567890123")), "1234567890123", 1234567890123LL, true},
        TypedRead{"textLeadingNumber", QVariant(QString("42 tracks")), "42 tracks", 42, true},
        TypedRead{"textSignedWithBlank", QVariant(QString(" -7x")), " -7x", -7, true},
        TypedRead{"textPlusSign", QVariant(QString("+5")), "+5", 5, true},
        // Digits of other scripts are no decimal number.
        TypedRead{"textArabicIndicDigits", QVariant(QString::fromUtf8("\u0664\u0662")),
                  QString::fromUtf8("\u0664\u0662"), 0, false},
        TypedRead{"textNoNumber", QVariant(QString("abc")), "abc", 0, false},
        TypedRead{"textEmpty", QVariant(QString("")), "", 0, false},
        TypedRead{"textTooLarge", QVariant(QString("99999999999999999999999")), "99999999999999999999999",
                  std::numeric_limits<qint64>::max(), true},
        // Past the unsigned range by one: the digits read so far are still below the signed end.
        TypedRead{"textJustPastUnsigned", QVariant(QString("18446744073709551616")), "18446744073709551616",
                  std::numeric_limits<qint64>::max(), true},
        TypedRead{"textTooSmall", QVariant(QString("-99999999999999999999999")), "-99999999999999999999999",
                  std::numeric_limits<qint64>::min(), true},
        // A real from a device file beyond the integer's range reads as the nearest end, NaN as 0.
        TypedRead{"doubleTooLarge", QVariant(1e30), "1e+30", std::numeric_limits<qint64>::max(), true},
        TypedRead{"doubleTooSmall", QVariant(-1e30), "-1e+30", std::numeric_limits<qint64>::min(), true}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(TrackRecord, NaNReadsAsTheIntegerZero)
{
    // NaN never equals itself, so it stays out of the table above, which reads values back.
    auto r = TrackRecord::create();
    r->setValue("k", QVariant(std::numeric_limits<double>::quiet_NaN()));
    // C++ leaves the conversion of NaN to an integer undefined, so a plain cast could give a
    // different number on another platform. The expected 0 has to be a deliberate result.
    EXPECT_EQ(r->intValue("k"), 0);
}

struct Equality {
    const char* label;
    // Each pair is tried in both orders, so a row needs writing only one way round.
    QVariant a, b;
    bool equal;
};

class TrackRecordValueEquality : public ::testing::TestWithParam<Equality> {};

// Equality has to be symmetric, because callers may pass the stored value on either side. A rule
// that converted only its first argument would fail one of the two checks.
TEST_P(TrackRecordValueEquality, ComparesNumbersByValueWhateverTheirWidth)
{
    const Equality& c = GetParam();
    EXPECT_EQ(TrackRecord::valuesEqual(c.a, c.b), c.equal);
    EXPECT_EQ(TrackRecord::valuesEqual(c.b, c.a), c.equal);
}

// Text equals a number only if the whole text is that number: "42abc" differs from 42 here,
// although intValue would read such a text as 42. Two absent values are unequal, so records that
// both lack a value do not match through it. 4000000000 is above the signed 32-bit maximum, so the
// unsigned row would fail if the value were narrowed to int.
INSTANTIATE_TEST_SUITE_P(
    Pairs, TrackRecordValueEquality,
    ::testing::Values(Equality{"int32AndInt64", QVariant(int(42)), QVariant(qlonglong(42)), true},
                      Equality{"uint32AndInt64", QVariant(uint(4000000000u)), QVariant(qlonglong(4000000000LL)), true},
                      Equality{"differentNumbers", QVariant(qlonglong(42)), QVariant(qlonglong(43)), false},
                      Equality{"sameText", QVariant(QString("123")), QVariant(QString("123")), true},
                      Equality{"numericTextAndNumber", QVariant(QString("42")), QVariant(qlonglong(42)), true},
                      Equality{"partlyNumericText", QVariant(QString("42abc")), QVariant(qlonglong(42)), false},
                      // Other kinds compare as values, not as their texts.
                      Equality{"realAndItsLongerText", QVariant(7.5), QVariant(QString("7.50")), true},
                      Equality{"absent", QVariant(), QVariant(), false},
                      Equality{"absentAndZero", QVariant(), QVariant(qlonglong(0)), false}),
    [](const auto& info) { return std::string(info.param.label); });

// A key can be given as a prepared Key or as plain text. The test mixes both on "title" and
// watches the count, which would rise to 2 if the two forms led to separate entries.
TEST(TrackRecord, KeyHandlesAndTextKeysAddressTheSameEntry)
{
    auto r = TrackRecord::create();
    const TrackRecord::Key title("title");
    r->setValue(title, QString("first"));
    r->setString("title", "second");
    EXPECT_EQ(r->count(), 1);
    EXPECT_EQ(r->stringValue("title"), "second");
    r->setValue(title, QString("third"));
    EXPECT_EQ(r->count(), 1);
    EXPECT_EQ(r->stringValue("title"), "third");
    EXPECT_EQ(title.name(), "title");
    // Two Key objects made separately from the same text must be equal, so callers need not share
    // one handle.
    EXPECT_TRUE(TrackRecord::Key("title") == title);

    r->setInt("size", 10);
    QStringList keys = r->keys();
    // Sorting keeps the test independent of the order in which the record lists its keys.
    keys.sort();
    EXPECT_EQ(keys, QStringList({"size", "title"}));
    r->setValue(title, QVariant());   // an invalid value removes the key
    EXPECT_FALSE(r->contains("title"));
    r->remove("size");
    EXPECT_EQ(r->count(), 0);
    EXPECT_TRUE(r->toMap().isEmpty());
}

// The batch mixes the cases that could interfere: a new key, a replaced one, a removed one and a
// key given twice. Starting from title "old" and size 5, the record must end with genre "Jazz" and
// title "new" only.
TEST(TrackRecord, SetValuesActsAsSetValueForEachInOrder)
{
    auto r = TrackRecord::create();
    r->setString("title", "old");
    r->setInt("size", 5);
    const TrackRecord::Key title("title"), size("size"), genre("genre");
    TrackRecord::Values values;
    values.emplace_back(genre, QVariant(QString("Rock")));
    values.emplace_back(title, QVariant(QString("new")));
    values.emplace_back(size, QVariant());                   // an invalid value removes the key
    values.emplace_back(genre, QVariant(QString("Jazz")));   // a later value of a key replaces it
    r->setValues(values);
    QStringList keys = r->keys();
    keys.sort();
    EXPECT_EQ(keys, QStringList({"genre", "title"}));
    EXPECT_EQ(r->stringValue("title"), "new");
    EXPECT_EQ(r->stringValue("genre"), "Jazz");
    EXPECT_FALSE(r->contains("size"));

    // A new record, and one that holds only a value kept as given, get one entry per key too.
    auto fresh = TrackRecord::create();
    auto boxedOnly = TrackRecord::create();
    boxedOnly->setValue("genre", QVariant(1.5));
    // The repeated genre must also collapse to one entry when the record starts empty, or when the
    // key already holds a real. A batch insert that looked only at the entries present beforehand
    // would leave two.
    for (const TrackRecordPtr& record : {fresh, boxedOnly}) {
        TrackRecord::Values again;
        again.emplace_back(genre, QVariant(QString("Rock")));
        again.emplace_back(genre, QVariant(QString("Jazz")));
        record->setValues(again);
        EXPECT_EQ(record->keys(), QStringList{"genre"});
        EXPECT_EQ(record->stringValue("genre"), "Jazz");
    }
}

TEST(TrackRecord, AKeyThatChangesKindKeepsOneEntry)
{
    auto r = TrackRecord::create();
    // A second key stays in the record throughout, so the loop can also see whether a change to
    // "k" disturbs its neighbour.
    r->setInt("other", 1);
    // The order matters: each step changes the kind of the value, going from text to integer,
    // boolean, integer, real, list and back to text. That covers moves both into and out of the
    // kinds that are kept as given.
    const QVariant kinds[] = {QVariant(QString("text")), QVariant(qlonglong(7)), QVariant(true),
                              QVariant(qlonglong(8)),    QVariant(1.5),          QVariant(QStringList{"a"}),
                              QVariant(QString("again"))};
    for (const QVariant& v : kinds) {
        r->setValue("k", v);
        // The two entries are "other" and "k". A count of 3 would mean that the entry of the
        // earlier kind was left behind.
        EXPECT_EQ(r->count(), 2) << v.typeName();
        EXPECT_EQ(r->value("k"), v) << v.typeName();
        EXPECT_EQ(r->intValue("other"), 1);
    }
    r->setValue("k", QVariant(2.5));
    auto copy = r->copy();
    copy->setValue("k", QVariant(3.5));   // a value kept as given is copied, not shared
    // Both sides are checked, since a shared value would make the original read 3.5 as well.
    EXPECT_EQ(r->value("k").toDouble(), 2.5);
    EXPECT_EQ(copy->value("k").toDouble(), 3.5);
    r->remove("k");
    EXPECT_FALSE(r->contains("k"));
    EXPECT_EQ(r->toMap(), (QVariantMap{{"other", qlonglong(1)}}));
}

TEST(TrackRecord, IsSharedByReferenceAndCopiesAreIndependent)
{
    auto record = TrackRecord::create();
    record->setInt("pid", 7);
    TrackList loaderList{record};
    // The second list takes the pointer and not the contents, so both lists refer to one record
    // and a key added through either is seen through the other.
    TrackList browserList{loaderList.front()};
    browserList.front()->setString("macpath", "/Music/a.mp3");   // the transfer code's addition
    EXPECT_EQ(loaderList.front()->stringValue("macpath"), "/Music/a.mp3");

    // copy() is the way to get a separate record: it starts with the same values, here pid 7, and
    // later writes to it stay out of the original.
    auto copy = record->copy();
    copy->setString("status", "copied");
    EXPECT_FALSE(record->contains("status"));
    EXPECT_EQ(copy->intValue("pid"), 7);
}

// One thread keeps adding and replacing keys while this one reads single values and whole maps.
// The title is never written after the start, so each read of it must give "Song", even while the
// record grows around it.
TEST(TrackRecord, CanBeReadWhileAnotherThreadAddsKeys)
{
    auto r = TrackRecord::create();
    r->setString("title", "Song");
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // The 2000 writes go round 100 keys, so each key is written 20 times: the first round adds
        // entries and the later ones replace values. key99 gets its last value at i = 1999.
        for (int i = 0; i < 2000; ++i)
            r->setInt(QString("key%1").arg(i % 100), i);
        r->setString("status", "copied");
        // The flag is set after the last write, so the reading loop can overlap with all of the
        // writer's work. It is atomic because both threads use it without a lock.
        done = true;
    });
    bool titleStayed = true;
    while (!done) {
        // The result is gathered in a flag and checked once after the join, which gives one
        // failure instead of one for each pass of the loop.
        titleStayed = titleStayed && r->stringValue("title") == "Song";
        (void)r->toMap();
        (void)r->intValue("key50");
    }
    // The join must come before the final checks, which count on all writes being done. A
    // std::thread destroyed while still joinable ends the program, so no early return may be added
    // between its start and this line.
    writer.join();
    EXPECT_TRUE(titleStayed);
    // 100 numbered keys plus "title" and "status" make 102.
    EXPECT_EQ(r->count(), 102);
    EXPECT_EQ(r->intValue("key99"), 1999);
    EXPECT_EQ(r->stringValue("status"), "copied");
}

// ---- iPodPlaylist ----------------------------------------------------------------------------

TEST(iPodPlaylist, InitialisersAndClassMakers)
{
    iPodPlaylist plain("Mix", PlaylistTypeNormal, 101);
    EXPECT_EQ(plain.name(), "Mix");
    EXPECT_EQ(plain.type(), PlaylistTypeNormal);
    EXPECT_EQ(plain.tag(), 101);
    // A playlist made without a pid reports 0, and so does one from the class maker that takes
    // none.
    EXPECT_EQ(plain.pid(), 0);
    EXPECT_FALSE(plain.isHidden() || plain.isSmart() || plain.isGenius() || plain.isMaster());
    EXPECT_TRUE(plain.trackIDs().isEmpty());

    iPodPlaylist withIDs("Two", QVariantList{qlonglong(1), qlonglong(2)}, PlaylistTypeSmart, 102);
    EXPECT_EQ(withIDs.trackIDs(), QVariantList({qlonglong(1), qlonglong(2)}));
    EXPECT_EQ(withIDs.type(), PlaylistTypeSmart);

    auto made = iPodPlaylist::CreateNewPlaylistWithName("Genius", PlaylistTypeGenius, 103);
    EXPECT_EQ(made->pid(), 0);
    // This pid is -6 times 2 to the power of 60, so its low 32 bits are all zero. It comes back
    // unchanged only if the full signed 64-bit value is kept; a detour through 32 bits would give
    // 0.
    auto withPid = iPodPlaylist::CreateNewPlaylistWithName("Db", -6917529027641081856LL, PlaylistTypeNormal, 104);
    EXPECT_EQ(withPid->pid(), -6917529027641081856LL);
    EXPECT_EQ(withPid->tag(), 104);

    withPid->trackIDs().append(qlonglong(9));   // readers append to the list itself
    EXPECT_EQ(withPid->trackIDs().size(), 1);
}

TEST(iPodPlaylist, BuiltInsInOrderWithTypesAndTags)
{
    struct Expected {
        const char* name;
        int32_t type;
        int32_t tag;
    };
    // Types and tags are plain numbers here rather than the named constants, so renumbering a
    // constant fails this test. The order of the rows counts too, since other tests address a
    // built-in by its position.
    const Expected expected[] = {
        {"Library", 1, 1}, {"Music", 3, 2}, {"Movies", 4, 3}, {"Ringtons", 7, 4}, {"Podcasts", 8, 5}};
    const PlaylistList builtIns = iPodPlaylist::builtInPlaylists();
    // A size mismatch has to end the test here, because the loop runs over the actual list and
    // would read past the end of the expected table.
    ASSERT_EQ(builtIns.size(), std::size(expected));
    for (size_t i = 0; i < builtIns.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(builtIns[i]->name(), expected[i].name);
        EXPECT_EQ(builtIns[i]->type(), expected[i].type);
        EXPECT_EQ(builtIns[i]->tag(), expected[i].tag);
        EXPECT_TRUE(builtIns[i]->trackIDs().isEmpty());
    }
}

struct Membership {
    const char* label;
    // The id is appended to the playlist with its type unchanged, so a row can pair a 32-bit or
    // text member with a 64-bit pid.
    QVariant memberID;
    QVariant trackPid;
    bool member;
};

class PlaylistMembership : public ::testing::TestWithParam<Membership> {};

TEST_P(PlaylistMembership, MemberIdsMatchTrackPidsByValue)
{
    const Membership& c = GetParam();
    auto playlist = iPodPlaylist::CreateNewPlaylistWithName("P", PlaylistTypeNormal, 100);
    // An unrelated member comes first, so the search has to go past a mismatch to reach the one
    // under test.
    playlist->trackIDs().append(qlonglong(1));
    playlist->trackIDs().append(c.memberID);
    auto track = TrackRecord::create();
    // An invalid pid leaves the record without the key, so the lookup below passes an absent
    // value. In the absentPid row this must not match the member 0, which it would if the pid were
    // read as an integer first.
    track->setValue("pid", c.trackPid);
    EXPECT_EQ(playlist->containsTrackID(track->value("pid")), c.member);
}

INSTANTIATE_TEST_SUITE_P(
    Ids, PlaylistMembership,
    ::testing::Values(
        // A binary playlist's 32-bit member id against the record's 64-bit pid.
        Membership{"binary32BitAgainst64Bit", QVariant(quint32(42)), QVariant(qlonglong(42)), true},
        // The ringtones playlist holds the ringtone record's own pid text.
        Membership{"ringtonePidText", QVariant(QString("8070450532247928832")),
                   QVariant(QString("8070450532247928832")), true},
        Membership{"ringtoneTextAgainstNumber", QVariant(QString("77")), QVariant(qlonglong(77)), true},
        Membership{"otherId", QVariant(qlonglong(43)), QVariant(qlonglong(42)), false},
        Membership{"absentPid", QVariant(qlonglong(0)), QVariant(), false}),
    [](const auto& info) { return std::string(info.param.label); });

// The index that finds a track's playlist by lookups answers as a walk over the playlists in
// order with containsTrackID does.
TEST(PlaylistIndex, FindsTheFirstPlaylistThatHoldsTheTrack)
{
    struct Entry {
        QString name;
        QVariantList ids;
        // The flag marks the device's master playlist, which the lookup skips even when it holds
        // the track and comes first.
        bool master = false;
    };
    struct Case {
        const char* what;
        std::vector<Entry> user;
        std::vector<Entry> pub;
        QVariant pid;
        // No value means that no playlist name is found. This covers both a track without a holder
        // and a first public holder whose name is empty.
        std::optional<QString> name;
    };
    const QVariant seven(qlonglong(7));
    // User playlists are asked first, then public ones, and the first holder in order decides. If
    // a user holder has no name, the remaining user playlists are skipped: with pid 7 in "", in
    // "B" and as text in "Music", the answer is "Music" and not "B". Texts match each other
    // exactly, so " 7" is not "7", while text against an integer goes by the number, so " 007"
    // matches 7.
    const std::vector<Case> cases = {
        {"integer member, integer pid of another width", {{"A", {QVariant(int(7))}}}, {}, seven, "A"},
        {"text member that reads as the number", {{"A", {QString("7")}}}, {}, seven, "A"},
        {"text member with spaces around the number", {{"A", {QString(" 7 ")}}}, {}, seven, "A"},
        {"text member with leading zeros", {{"A", {QString("007")}}}, {}, seven, "A"},
        {"text member that is no number", {{"A", {QString("7x")}}}, {}, seven, std::nullopt},
        {"text pid against an integer member", {{"A", {seven}}}, {}, QString(" 007"), "A"},
        {"text pid against text members by exact text",
         {{"A", {QString(" 7")}}, {"B", {QString("7")}}},
         {},
         QString("7"),
         "B"},
        {"the first of two user playlists", {{"A", {qlonglong(1)}}, {"B", {seven}}, {"C", {seven}}}, {}, seven, "B"},
        {"the first by position whatever the member's type", {{"A", {QString("7")}}, {"B", {seven}}}, {}, seven, "A"},
        {"a text pid's first holder by position", {{"A", {seven}}, {"B", {QString("7")}}}, {}, QString("7"), "A"},
        {"the first of two playlists with the same text member",
         {{"A", {QString("7")}}, {"B", {QString("7")}}},
         {},
         QString("7"),
         "A"},
        {"a user playlist without a name passes on to the public ones",
         {{"", {seven}}, {"B", {seven}}},
         {{"Movies", {qlonglong(8)}}, {"Music", {QString("7")}}},
         seven,
         "Music"},
        {"a pass-on finds no public playlist", {{"", {seven}}}, {{"Music", {qlonglong(8)}}}, seven, std::nullopt},
        {"a public playlist without a name", {}, {{"", {seven}}, {"Music", {seven}}}, seven, std::nullopt},
        {"the master playlist is passed over",
         {{"My iPod", {qlonglong(1), seven, qlonglong(9)}, true}, {"A", {seven}}},
         {{"Music", {seven}}},
         seven,
         "A"},
        {"a track only in the master playlist", {{"My iPod", {seven}, true}}, {{"Music", {}}}, seven, std::nullopt},
        {"a track in no playlist",
         {{"A", {qlonglong(1), QString("8")}}},
         {{"Music", {qlonglong(9)}}},
         seven,
         std::nullopt},
        {"an absent pid", {{"A", {seven, QVariant()}}}, {}, QVariant(), std::nullopt},
        {"a member of another type against an integer pid", {{"A", {QVariant(7.0)}}}, {}, seven, std::nullopt},
        {"a pid of another type by value", {{"A", {seven}}, {"B", {QVariant(7.0)}}}, {}, QVariant(7.0), "B"},
        {"a pid of another type in two playlists",
         {{"A", {QVariant(7.0)}}, {"B", {QVariant(7.0)}}},
         {},
         QVariant(7.0),
         "A"},
        // Qt's value equality decides whether a number of another type equals a text.
        {"a text pid beside members of another type",
         {{"A", {QVariant(7.0)}}, {"B", {QVariant(QString("7"))}}},
         {},
         QString("7"),
         TrackRecord::valuesEqual(QVariant(7.0), QString("7")) ? "A" : "B"},
        {"a text pid beside members of another type that differ",
         {{"A", {QVariant(8.0)}}, {"B", {QVariant(QString("7"))}}},
         {},
         QString("7"),
         "B"},
    };
    for (const Case& c : cases) {
        // The lambda turns a row's entries into playlists in the given order. The type is the
        // caller's choice because the loader later uses it to tell user playlists from public
        // ones.
        const auto list = [](const std::vector<Entry>& entries, int32_t type) {
            PlaylistList playlists;
            for (const Entry& e : entries) {
                playlists.push_back(std::make_shared<iPodPlaylist>(e.name, e.ids, type, 100));
                playlists.back()->setIsMaster(e.master);
            }
            return playlists;
        };
        const PlaylistList user = list(c.user, PlaylistTypeNormal);
        // The music type makes groupPlaylists file these as public, while the normal type above
        // makes the others user playlists. The loader thus ends up with the same two lists that
        // are handed to the index directly.
        const PlaylistList pub = list(c.pub, PlaylistTypeMusic);
        EXPECT_EQ(PlaylistIndex(user, pub).playlistNameFor(c.pid), c.name) << c.what;

        // A loader answers the same from its index, built at the first question and kept.
        PlaylistList grouped = user;
        // User and public playlists go in as one list, as from a device, and the split is left to
        // the loader. The order within each group is kept, which the rows about the first holder
        // depend on.
        grouped.insert(grouped.end(), pub.begin(), pub.end());
        MediaLoader loader(nullptr);
        loader.groupPlaylists(grouped);
        EXPECT_EQ(loader.playlistIndex()->playlistNameFor(c.pid), c.name) << c.what;
        // This compares the two handles and not the answers, so a loader that built an equal index
        // for each question would fail.
        EXPECT_EQ(loader.playlistIndex(), loader.playlistIndex()) << c.what;
    }
}

TEST(PlaylistIndex, ANewGroupingDropsTheIndexOfTheOldPlaylists)
{
    MediaLoader loader(nullptr);
    loader.groupPlaylists({std::make_shared<iPodPlaylist>("A", QVariantList{qlonglong(7)}, PlaylistTypeNormal, 100)});
    // The question is needed as well as its answer: it makes the loader build an index that knows
    // only A, so that the next grouping has something to drop.
    ASSERT_EQ(loader.playlistIndex()->playlistNameFor(qlonglong(7)), "A");
    loader.groupPlaylists({std::make_shared<iPodPlaylist>("B", QVariantList{qlonglong(7)}, PlaylistTypeSmart, 100)});
    // A is still listed first among the user playlists; B is found once A no longer holds it.
    loader.allUserPlaylists().front()->trackIDs().clear();
    // Clearing A before this question matters, since the new index is built when it is asked. An
    // index kept from before the second grouping would not know B at all.
    EXPECT_EQ(loader.playlistIndex()->playlistNameFor(qlonglong(7)), "B");
}

TEST(iPodPlaylist, RingtonesPlaylistFindsTheRingtoneByItsPidText)
{
    MediaLoader loader(nullptr);
    loader.addBuiltInPlaylists();
    ASSERT_TRUE(loader.ringtonesPlaylist());
    EXPECT_EQ(loader.ringtonesPlaylist()->name(), "Ringtons");
    // The accessor must give the same object as the fourth entry of the full list, not a copy, so
    // ids added through one are seen through the other.
    EXPECT_EQ(loader.ringtonesPlaylist(), loader.allPlaylists()[3]);

    auto ringtone = TrackRecord::create();
    // The pid is stored as text on purpose, and 1234567890123 is too large for 32 bits. The same
    // text then goes into the playlist, so both ways of matching below start from a text member.
    ringtone->setString("pid", QString::asprintf("%lld", 1234567890123LL));
    loader.ringtonesPlaylist()->trackIDs().append(ringtone->value("pid"));
    // The browser's rule (integer values) and the transfer code's rule (value equality).
    EXPECT_EQ(TrackRecord::leadingInteger(loader.ringtonesPlaylist()->trackIDs().front().toString()),
              ringtone->intValue("pid"));
    EXPECT_TRUE(loader.ringtonesPlaylist()->containsTrackID(ringtone->value("pid")));
}

// ---- Grouping ---------------------------------------------------------------------------------

TEST(PlaylistGrouping, BuiltInsThenSmartThenNormalAndSplitByType)
{
    MediaLoader loader(nullptr);
    loader.addBuiltInPlaylists();

    // Tags as a reader gives them: 100 plus the index among all device playlists.
    auto normal = iPodPlaylist::CreateNewPlaylistWithName("Normal", PlaylistTypeNormal, 100);
    auto hidden = iPodPlaylist::CreateNewPlaylistWithName("Hidden", PlaylistTypeNormal, 101);
    // Grouping leaves a hidden playlist out of all three lists checked below.
    hidden->setIsHidden(true);
    auto smart = iPodPlaylist::CreateNewPlaylistWithName("Smart", PlaylistTypeSmart, 102);
    smart->setIsSmart(true);
    auto genius = iPodPlaylist::CreateNewPlaylistWithName("Genius", PlaylistTypeGenius, 103);
    genius->setIsGenius(true);
    auto master = iPodPlaylist::CreateNewPlaylistWithName("iPod", PlaylistTypeNormal, 104);
    master->setIsMaster(true);
    // The playlist has the smart type without the flag, which shows that the two are separate: the
    // flag moves a playlist to the front of the device playlists, the type alone does not.
    auto binarySmart = iPodPlaylist::CreateNewPlaylistWithName("Rules", PlaylistTypeSmart, 105);   // not isSmart

    loader.groupPlaylists({normal, hidden, smart, genius, master, binarySmart});

    // After the five built-ins come the flagged smart playlists and then the others in device
    // order. Smart therefore passes Normal, while Rules stays last.
    EXPECT_EQ(names(loader.allPlaylists()), QStringList({"Library", "Music", "Movies", "Ringtons", "Podcasts", "Smart",
                                                         "Normal", "Genius", "iPod", "Rules"}));
    // Being public depends on the type: Genius joins the built-ins here, whereas the smart, normal
    // and master playlists go to the user list.
    EXPECT_EQ(names(loader.allPublicPlaylists()),
              QStringList({"Library", "Music", "Movies", "Ringtons", "Podcasts", "Genius"}));
    EXPECT_EQ(names(loader.allUserPlaylists()), QStringList({"Smart", "Normal", "iPod", "Rules"}));

    // The hidden playlist is gone, but its tag was counted: the next one keeps 102.
    QList<int32_t> tags;
    for (const auto& p : loader.allPlaylists())
        tags << p->tag();
    // Tags stay with their playlists and are not renumbered after sorting: 102 comes before 100
    // because Smart moved ahead of Normal, and 101 is missing because it belonged to Hidden.
    EXPECT_EQ(tags, QList<int32_t>({1, 2, 3, 4, 5, 102, 100, 103, 104, 105}));
}

// The full list grows with each grouping, and the public and user lists are built afresh from it.
// A playlist from an earlier grouping therefore stays in the user list, ahead of the newer ones.
TEST(PlaylistGrouping, RegroupingReplacesThePublicAndUserLists)
{
    MediaLoader loader(nullptr);
    loader.addBuiltInPlaylists();
    loader.groupPlaylists({iPodPlaylist::CreateNewPlaylistWithName("A", PlaylistTypeNormal, 100)});
    loader.groupPlaylists({iPodPlaylist::CreateNewPlaylistWithName("B", PlaylistTypeNormal, 100)});
    // If the second call had added to the old user list instead of rebuilding it, the names would
    // read A, A, B.
    EXPECT_EQ(names(loader.allUserPlaylists()), QStringList({"A", "B"}));
    // The five are the built-ins, still listed once each after two groupings.
    EXPECT_EQ(loader.allPublicPlaylists().size(), 5u);
}

}   // namespace
