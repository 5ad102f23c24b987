/*
 * Checks how the track table of a browser window lists, sorts, searches, selects and previews
 * tracks, with libraries built on the spot in a temporary folder. A test that needs a library
 * calls show first, then chooses a playlist in the window; the controller fills the table model,
 * and the rows are read back as titles. The records are shared by loader, controller and model, so
 * a value set on a record shows at the next read of a cell without a reload. What the player and
 * the info panel are told is caught as notifications. Tests of the model alone build their records
 * by hand and open no window.
 */
#include "BrowserTestSupport.h"
#include "QtPrinters.h"
#include "player/PlayerNotifications.h"

#include "platform/UserDefaults.h"
#include "player/PlayTracksInfo.h"

#include <QLineEdit>
#include <QTest>

#include <tuple>

using namespace browsertest;

namespace {

// Members are destroyed in reverse order, so the temporary folder, declared first, goes last and
// is still there while the device that lives in it is torn down.
struct TableTest : ::testing::Test {
    QTemporaryDir dir;
    std::unique_ptr<BrowserWindow> w = std::make_unique<BrowserWindow>();
    std::shared_ptr<testsupport::FolderDevice> device = testsupport::FolderDevice::create(dir.filePath("dev"));
    // Empty until show has run, so trackTitled(loader, ...) and the playlist lookups need a show
    // before them.
    MediaLoaderPtr loader;

    // May be called more than once in a test: the same window and device then get another library,
    // and loader points to the new one. Records and playlists fetched earlier belong to the old
    // library and have to be looked up again.
    void show(const std::vector<DeviceTrack>& tracks, const std::vector<DevicePlaylist>& playlists = {})
    {
        loader = loadLibrary(device, tracks, playlists);
        w->show(loader);
    }
    TracksController* tracks() { return w->tracks.get(); }
    // Reads the controller's list of shown tracks, so the titles come in row order with the
    // current playlist, search and sort applied.
    QStringList rows() { return titlesOf(tracks()->displayTracks()); }
    // Goes through the header's sort indicator, as a click on the header does, and not straight to
    // the model. Qt signals a change of the indicator only, so asking for the column and order
    // already shown does nothing.
    void sortBy(const QString& column, Qt::SortOrder order)
    {
        tracks()->tbTracks()->horizontalHeader()->setSortIndicator(tracks()->tracksModel()->columnOf(column), order);
    }
    // Setting the text of the field signals a change just as typing does. The tests read rows()
    // right after it, so the search has to be finished when setText returns.
    void search(const QString& text) { tracks()->searchField()->setText(text); }
};

// Notifications of the info panel, in order: "update" (with the record) or "close".
struct InfoPanelLog {
    QStringList events;
    // Holds what came with the latest "update"; a "close" leaves it as it was, so look at the last
    // event before trusting it.
    QVariantMap lastRecord;
    // Declared last and so destroyed first: the registrations go before the event list and the
    // record that the callbacks write to. The callbacks also hold this object's address, so a log
    // must stay where it was made.
    std::vector<platform::ObserverGuard> guards;
    InfoPanelLog()
    {
        auto& c = platform::NotificationCenter::defaultCenter();
        guards.emplace_back(c, c.addObserver("msgUpdateTrackInfo", [this](const platform::Notification& n) {
            events << "update";
            lastRecord = n.userInfo;
        }));
        guards.emplace_back(c, c.addObserver("msgCloseTrackInfoPanel",
                                             [this](const platform::Notification&) { events << "close"; }));
    }
};

}   // namespace

// Builds the rows for each kind of playlist directly from the controller first, then lets the
// window choose one and looks at the table itself.
TEST_F(TableTest, RowsOfEachKindOfPlaylist)
{
    show({{1, "One"},
          {2, "Movie", "A", "B", DeviceTrack::Movie},
          {3, "Three"},
          {4, "Cast", "A", "B", DeviceTrack::Podcast}},
         {{"Mix", {3, 99, 1, 3}}});
    // These three playlists are not added to the library; they are handed straight to the
    // controller. Genius gets two ids that do exist and is still expected to list nothing, so its
    // type decides and not its members.
    auto smart = iPodPlaylist::CreateNewPlaylistWithName("Smart", PlaylistTypeSmart, 101);
    smart->trackIDs() = {4, 2};
    auto tv = iPodPlaylist::CreateNewPlaylistWithName("TV", PlaylistTypeTVShows, 102);
    auto genius = iPodPlaylist::CreateNewPlaylistWithName("Genius", PlaylistTypeGenius, 103);
    genius->trackIDs() = {1, 3};
    // Looks through the built-in and the user playlists of the current library and gives a null
    // pointer when no name fits, which the ASSERT_TRUE on each case turns into a failure instead
    // of a crash.
    auto byName = [&](const QString& name) {
        for (const auto& list : {loader->allPublicPlaylists(), loader->allUserPlaylists()})
            for (const auto& p : list)
                if (p->name() == name)
                    return p;
        return iPodPlaylistPtr();
    };
    // The order is the place in the id list, counted from 1. Mix holds 3, 99, 1, 3: "Three" gets
    // 1, the unknown 99 uses up 2, "One" gets 3, and the second "Three" writes 4 into the same
    // record. Both of its rows therefore read 4, giving 4, 3, 4. The smart list holds 4, 2 and so
    // comes in id order, not in the library's.
    const struct {
        iPodPlaylistPtr playlist;
        QStringList titles;
        QList<qint64> orders;   // "order" of each row as it stands after this list was built
    } cases[] = {
        // An id without a record still counts; an id listed twice gives the record twice.
        {byName("Mix"), {"Three", "One", "Three"}, {4, 3, 4}},
        {smart, {"Cast", "Movie"}, {1, 2}},
        {byName("Library"), {"One", "Movie", "Three", "Cast"}, {1, 2, 3, 4}},
        {byName("Music"), {"One", "Three"}, {1, 2}},
        {byName("Movies"), {"Movie"}, {1}},
        {byName("Podcasts"), {"Cast"}, {1}},
        {byName("Ringtons"), {}, {}},
        {tv, {}, {}},
        {genius, {}, {}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.playlist);
        // Normal and smart playlists are listed from their own ids; for the others the tracks are
        // picked by the type of the playlist, which is a different method of the controller.
        const int32_t type = c.playlist->type();
        const TrackList list = (type == PlaylistTypeNormal || type == PlaylistTypeSmart)
                                   ? tracks()->tracksOfPlaylist(c.playlist)
                                   : tracks()->tracksForTypeOfPlaylist(c.playlist);
        EXPECT_EQ(titlesOf(list), c.titles) << c.playlist->name().toStdString();
        // The order is stored in the shared record, so each list built overwrites the numbers of
        // the one before: "Three" is 3 in Library and 2 in Music. They have to be read before the
        // next case builds its list.
        QList<qint64> orders;
        for (const auto& t : list)
            orders << t->intValue("order");
        EXPECT_EQ(orders, c.orders) << c.playlist->name().toStdString();
    }

    // Two records with one id: a playlist lists the first of them.
    trackTitled(loader, "Cast")->setInt("pid", 1);
    // "Cast" now shares id 1 with "One" but comes later in the library, so the middle row must
    // still be "One".
    EXPECT_EQ(titlesOf(tracks()->tracksOfPlaylist(byName("Mix"))), (QStringList{"Three", "One", "Three"}));
    // Puts the id back, so that the rest of the test runs with unique ids again.
    trackTitled(loader, "Cast")->setInt("pid", 4);

    // The chosen playlist fills the table, with the "#" column showing each row's order.
    w->choose("Mix");
    EXPECT_EQ(rows(), (QStringList{"Three", "One", "Three"}));
    const int orderColumn = tracks()->tracksModel()->columnOf("order");
    // Row 1 is "One", third in the id list because 99 took the second place, so the cell shows 3
    // although it is the second row.
    EXPECT_EQ(tracks()->tracksModel()->index(1, orderColumn).data().toString(), "3");
    // Counts the rows shown, not the four ids of the playlist.
    EXPECT_EQ(tracks()->txStatus()->text(), "3 Items");

    // Chosen in the outline, a smart playlist fills the table with its members as a normal one does.
    byName("Mix")->setType(PlaylistTypeSmart);
    // Mix is the chosen playlist already; going to Library and back makes the second choice a real
    // change, so the rows are built again under the new type.
    w->choose("Library");
    w->choose("Mix");
    EXPECT_EQ(rows(), (QStringList{"Three", "One", "Three"}));
}

// Cell text is asked of the model's static function first, with no table involved; the two picture
// columns are then read through the model of the shown table.
TEST_F(TableTest, CellsShowTimesSizesStarsAndStoredValues)
{
    show({{1, "Song"}});
    TrackRecordPtr t = trackTitled(loader, "Song");
    t->setValue("length", qlonglong(61000));
    t->setString("size", "1536");   // some libraries store sizes as text
    t->setString("artist", "<b>Bold</b> & Co");
    // Lengths are in milliseconds: 61000 is 61 seconds, shown as 1:01. Sizes count 1024 bytes to
    // the kilobyte, so the text "1536" is read as a number and gives 1.50 KB. Stars and status
    // icon are drawn as pictures and have no text, or the view would print it beside them.
    const struct {
        const char* column;
        QString text;
    } cases[] = {
        {"length", "1:01"}, {"size", "1.50 KB"}, {"artist", "<b>Bold</b> & Co"},   // as it stands, never as markup
        {"title", "Song"},  {"stars", ""},       {"iconStatus", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TracksTableModel::cellText(t, c.column), c.text) << c.column;
    // A negative size comes out as a bare "0", without a unit.
    t->setValue("size", qlonglong(-5));
    EXPECT_EQ(TracksTableModel::cellText(t, "size"), "0");

    // The status column shows the record's icon.
    w->choose("Library");
    TracksTableModel* m = tracks()->tracksModel();
    const QPixmap icon = m->index(0, m->columnOf("iconStatus")).data(Qt::DecorationRole).value<QPixmap>();
    // The test has stored no icon, so the picture expected is the one a freshly loaded record
    // shows. QPixmap offers no comparison by content, so both sides are turned into images.
    EXPECT_EQ(icon.toImage(), NamedImages::pixmap("track16", QSize(16, 16)).toImage());

    // The rating column draws the stars of the stored rating (0 to 100).
    const struct {
        qint64 stored;
        const char* image;
    } ratings[] = {{60, "star3"}, {100, "star5"}, {0, "star0"}, {20, "star1"}};
    for (const auto& r : ratings) {
        // The record is changed behind the model's back; the picture is made when the cell is
        // asked for, so the new rating shows with no signal or reload.
        t->setInt("stars", r.stored);
        const QPixmap stars = m->index(0, m->columnOf("stars")).data(Qt::DecorationRole).value<QPixmap>();
        // Stops here for a missing picture, before its empty size is used to fetch the one to
        // compare with.
        ASSERT_FALSE(stars.isNull()) << r.stored;
        // The expected picture is fetched in the size the model delivered, in device-independent
        // pixels, so the comparison does not depend on the scale of the screen.
        EXPECT_EQ(stars.toImage(), NamedImages::pixmap(r.image, stars.deviceIndependentSize().toSize()).toImage())
            << r.stored;
    }
}

// The spoken count drops part stars just as the picture does: 99 is four full steps of 20 and
// reads "4 stars". Only one star is singular; zero takes the plural.
TEST_F(TableTest, AScreenReaderReadsTheRatingAsANumberOfStars)
{
    show({{1, "Song"}});
    TrackRecordPtr t = trackTitled(loader, "Song");
    w->choose("Library");
    TracksTableModel* m = tracks()->tracksModel();
    const struct {
        qint64 stored;
        const char* spoken;
    } cases[] = {{0, "0 stars"}, {20, "1 star"}, {60, "3 stars"}, {99, "4 stars"}, {100, "5 stars"}};
    for (const auto& c : cases) {
        t->setInt("stars", c.stored);
        EXPECT_EQ(m->index(0, m->columnOf("stars")).data(Qt::AccessibleTextRole).toString(), c.spoken) << c.stored;
    }
}

TEST_F(TableTest, AScreenReaderHearsTheStatusIconAndWhatTheTitleColourTells)
{
    show({{1, "Song"}});
    TrackRecordPtr t = trackTitled(loader, "Song");
    w->choose("Library");
    TracksTableModel* m = tracks()->tracksModel();
    // Both indexes are kept through the whole test. That works because later steps only change
    // values of the record; choosing, searching or sorting could rebuild the rows and leave the
    // indexes stale.
    const QModelIndex status = m->index(0, m->columnOf("iconStatus"));
    const QModelIndex title = m->index(0, m->columnOf("title"));
    ASSERT_TRUE(status.isValid());
    ASSERT_TRUE(title.isValid());

    // The icon name counts with or without its ".png" ending. The plain track icon tells nothing
    // new and so is not spoken.
    const struct {
        const char* icon;
        const char* spoken;
    } icons[] = {
        {"already-in-itunes", "In library"}, {"already-in-itunes.png", "In library"},      {"error.png", "Failed"},
        {"downloading", "Copying"},          {"addingToLibrary.png", "Adding to library"}, {"track16", ""},
    };
    for (const auto& c : icons) {
        t->setString("iconStatus", c.icon);
        EXPECT_EQ(status.data(Qt::AccessibleTextRole).toString(), c.spoken) << c.icon;
    }

    qint64 playing = 0;
    // The model is given a function to ask and not a number, so setting playing below is enough to
    // make the track start or stop.
    m->setPlayingTrackPID([&playing] { return playing; });
    const QString location = t->stringValue("location");
    // With an empty location the cases with a file would be the same as those without one and
    // would test nothing.
    ASSERT_FALSE(location.isEmpty());
    // A missing file outranks playing, the same rank that titleColour gives the two states.
    const struct {
        const char* what;
        QString location;
        bool plays;
        const char* state;
    } titles[] = {
        {"a file, not playing", location, false, ""},
        {"playing", location, true, "Playing"},
        {"no file", "", false, "No file"},
        {"no file, even while it plays", "", true, "No file"},
    };
    for (const auto& c : titles) {
        t->setString("location", c.location);
        // 0 stands for nothing playing; otherwise the pid of the record itself is given, which
        // makes this row the playing one.
        playing = c.plays ? t->intValue("pid") : 0;
        EXPECT_EQ(title.data(Qt::AccessibleDescriptionRole).toString(), c.state) << c.what;
        // The name read is still the title.
        EXPECT_EQ(title.data(Qt::DisplayRole).toString(), "Song") << c.what;
    }
}

// Each full 20 points give one star and the rest is dropped, so 19 has none and 99 has four.
// Values outside the range end at the nearest limit: 255 gives five stars and -20 gives none.
TEST(TracksTableModel, StarsFollowTheStoredRatingOutOfOneHundred)
{
    const struct {
        qint64 stored;
        const char* image;
    } cases[] = {
        {0, "star0"},  {19, "star0"}, {20, "star1"},  {40, "star2"},  {60, "star3"},
        {80, "star4"}, {99, "star4"}, {100, "star5"}, {255, "star5"}, {-20, "star0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TracksTableModel::starImageName(c.stored), c.image) << c.stored;
}

TEST(TracksTableModel, ARowOutsideTheListHasNoTrack)
{
    TracksTableModel model;
    TrackList list;
    for (const char* title : {"First", "Last"}) {
        auto t = TrackRecord::create();
        t->setString("title", title);
        list.push_back(t);
    }
    model.setTracks(list);
    ASSERT_EQ(model.rowCount(), 2);
    // Compares pointers: the model hands back the very record it was given, not a copy with the
    // same title.
    EXPECT_EQ(model.trackAt(0), list[0]);
    EXPECT_EQ(model.trackAt(1), list[1]);
    // Callers pass the row under the pointer or the current row, which may be past either end.
    for (const int row : {-1, 2, 3})
        EXPECT_EQ(model.trackAt(row), nullptr) << row;
    // With the list emptied, row 0 is itself past the end, so a row number kept from before must
    // give null and not the old record.
    model.setTracks({});
    EXPECT_EQ(model.trackAt(0), nullptr);
}

TEST(TracksTableModel, TheHeaderNamesTheColumnsAndNumbersSitAtTheRight)
{
    TracksTableModel model;
    auto t = TrackRecord::create();
    t->setString("title", "Song");
    t->setInt("length", 61000);
    t->setInt("playCount", 3);
    model.setTracks({t});
    const struct {
        const char* column;
        const char* title;
        bool number;
    } cases[] = {
        {"title", "Name", false}, {"artist", "Artist", false}, {"order", "#", true},
        {"length", "Time", true}, {"size", "Size", true},      {"playCount", "Plays", true},
    };
    for (const auto& c : cases) {
        // The position is looked up by key, so the test holds if the columns are arranged
        // differently. A negative answer means the model has no such column and would make the
        // checks below meaningless.
        const int column = model.columnOf(c.column);
        ASSERT_GE(column, 0) << c.column;
        EXPECT_EQ(model.headerData(column, Qt::Horizontal, Qt::DisplayRole).toString(), c.title) << c.column;
        // Text columns answer with an invalid value, which leaves the view to its own default
        // alignment. Giving an explicit one for them would fail here.
        const QVariant align = model.index(0, column).data(Qt::TextAlignmentRole);
        if (c.number)
            EXPECT_EQ(align.value<Qt::Alignment>(), Qt::AlignRight | Qt::AlignVCenter) << c.column;
        else
            EXPECT_FALSE(align.isValid()) << c.column;
    }
    // The rows have no header of their own.
    EXPECT_FALSE(model.headerData(0, Qt::Vertical, Qt::DisplayRole).isValid());
}

// A location of blanks counts as no file, and a missing file outranks playing. The last case has
// pid 0 for both the track and the player: 0 means nothing plays, so the equal numbers must not
// turn the title red. An invalid value leaves the title in the view's normal colour.
TEST(TracksTableModel, TitleColourMarksTracksWithoutAFileAndThePlayingTrack)
{
    const QColor blue = QColor::fromRgbF(0.0f, 128 / 255.0f, 235 / 255.0f);
    const struct {
        const char* what;
        QString location;
        qint64 pid;
        qint64 playing;
        QVariant colour;
    } cases[] = {
        {"no file", "", 7, 0, blue},
        {"no file, even while it plays", "  ", 7, 7, blue},
        {"playing", "/a.mp3", 7, 7, QColor(Qt::red)},
        {"another plays", "/a.mp3", 7, 8, QVariant()},
        {"nothing plays", "/a.mp3", 0, 0, QVariant()},
    };
    for (const auto& c : cases) {
        auto t = TrackRecord::create();
        t->setString("location", c.location);
        t->setInt("pid", c.pid);
        EXPECT_EQ(TracksTableModel::titleColour(t, c.playing), c.colour) << c.what;
    }
}

TEST_F(TableTest, SortingByEachColumnComparesByTheKindOfItsValues)
{
    show({{1, "b"}, {2, "C"}, {3, "a"}});
    // The values are picked so that a wrong kind of comparison gives another order. Compared as
    // text, the sizes would run 1000, 20000, 999; as numbers they run 999, 1000, 20000, which is
    // C, b, a. Titles and artists mix cases, where a plain compare would put the capitals first.
    const struct {
        const char* key;
        QVariantList values;   // for b, C, a
        QStringList ascending;
    } cases[] = {
        {"title", {}, {"a", "b", "C"}},
        {"artist", {"Zed", "alpha", "Mid"}, {"C", "a", "b"}},
        {"album", {"x", "Y", "w"}, {"a", "b", "C"}},
        {"genre", {"Pop", "jazz", "Rock"}, {"C", "b", "a"}},
        // The table numbers the rows itself: the library's order.
        {"order", {}, {"b", "C", "a"}},
        {"length", {qlonglong(300000), qlonglong(5000), qlonglong(61000)}, {"C", "a", "b"}},
        // Sizes stored as text compare as numbers.
        {"size", {"1000", "999", "20000"}, {"C", "b", "a"}},
        {"stars", {qlonglong(100), qlonglong(20), qlonglong(60)}, {"C", "a", "b"}},
        {"playCount", {qlonglong(3), qlonglong(12), qlonglong(0)}, {"a", "b", "C"}},
        {"iconStatus", {"error.png", "already-in-itunes.png", "track16"}, {"C", "b", "a"}},
    };
    // Value number i of a case goes to the track with title number i here, which is also the order
    // of the library.
    const QStringList order{"b", "C", "a"};
    for (const auto& c : cases) {
        // Values stay on the records for the cases that follow, so a later sort must go by its own
        // key alone. Cases without values use what the records hold already.
        for (int i = 0; i < c.values.size(); ++i)
            trackTitled(loader, order[i])->setValue(c.key, c.values[i]);
        w->choose("Library");
        // Gives the sort a selected row to drop; without it the check for an empty selection would
        // pass by itself.
        w->selectRows({0});
        sortBy(c.key, Qt::AscendingOrder);
        EXPECT_EQ(rows(), c.ascending) << c.key;
        EXPECT_TRUE(tracks()->selectedTracks().empty()) << c.key << ": a sort deselects every row";
        // The expected list may simply be turned round because no two keys of a case are equal.
        // Ties do not turn round and are tried separately below.
        sortBy(c.key, Qt::DescendingOrder);
        QStringList descending = c.ascending;
        std::reverse(descending.begin(), descending.end());
        EXPECT_EQ(rows(), descending) << c.key;
        // Leaves Library so that choosing it in the next round is a change and starts again from
        // the playlist's order.
        w->choose("Information");
    }

    // Equal keys keep the playlist's order in either direction; texts equal but for case
    // come upper case first.
    for (const auto& [key, values, ascending, descending] :
         std::vector<std::tuple<QString, QVariantList, QStringList, QStringList>>{
             {"playCount", {qlonglong(7), qlonglong(7), qlonglong(7)}, {"b", "C", "a"}, {"b", "C", "a"}},
             {"genre", {"Pop", "pop", "Pop"}, {"b", "a", "C"}, {"C", "b", "a"}},
         }) {
        // In the genre case b and a hold "Pop" and C holds "pop". Ascending puts the two
        // upper-case texts first, b before a as in the library; descending puts C first but still
        // b before a. Turning the ascending rows round would give C, a, b and break that.
        for (int i = 0; i < values.size(); ++i)
            trackTitled(loader, order[i])->setValue(key, values[i]);
        w->choose("Library");
        sortBy(key, Qt::AscendingOrder);
        EXPECT_EQ(rows(), ascending) << key.toStdString();
        sortBy(key, Qt::DescendingOrder);
        EXPECT_EQ(rows(), descending) << key.toStdString();
        w->choose("Information");
    }
}

// The sort's folded keys order texts as the case-insensitive compare does, also where folding is
// not plain lower-casing: sharp s, final sigma, dotted and dotless i, the Kelvin sign, letters
// outside the basic plane, private-use and replacement characters, lone surrogates.
TEST(TracksTableModel, FoldedKeysOrderTextsAsTheCaseInsensitiveCompare)
{
    // Characters outside the basic plane begin with a surrogate, which as a code unit lies below
    // U+E000 although the whole character lies above it. With both kinds in the list, a key that
    // ordered by code point where the compare goes by code unit, or the other way round, would
    // show up.
    const QStringList texts = {
        "",
        "a",
        "A",
        "ab",
        "AB",
        "z",
        "Z",
        QString::fromUtf8("\u00df"),
        "SS",
        "ss",
        QString::fromUtf8("\u1e9e"),
        QString::fromUtf8("\u03a3"),
        QString::fromUtf8("\u03c3"),
        QString::fromUtf8("\u03c2"),
        QString::fromUtf8("\u0130"),
        "i",
        "I",
        QString::fromUtf8("\u0131"),
        QString::fromUtf8("\u212a"),
        "k",
        QString::fromUtf8("\u00e9"),
        QString::fromUtf8("\u00c9"),
        QString::fromUtf8("e\u0301"),
        QString::fromUtf8("\ufb00"),
        QString::fromUtf8("\U0001F600"),
        QString::fromUtf8("\U0001F600a"),
        QString::fromUtf8("\U00010400"),
        QString::fromUtf8("\U00010428"),
        QString::fromUtf8("\U0001E900"),
        QString::fromUtf8("\ue000"),
        QString::fromUtf8("\ufffd"),
        QString(QChar(0xD800)),
        QString(QChar(0xDC00)),
        QString(QChar(0xD801)) + "x",
        QString::fromUtf8("\u0391\u03a3"),
        QString::fromUtf8("\u03b1\u03c2"),
    };
    // The size of a comparison's result has no meaning, only its sign, so 5 and 1 count as the
    // same answer. Each text meets each other one in both directions and also itself, so equality
    // counts as well: "a" against "A" must give 0 on both sides.
    const auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (const QString& x : texts)
        for (const QString& y : texts)
            EXPECT_EQ(sign(TracksTableModel::foldedKey(x).compare(TracksTableModel::foldedKey(y))),
                      sign(QString::compare(x, y, Qt::CaseInsensitive)))
                << x.toStdString() << " against " << y.toStdString();
}

TEST_F(TableTest, SearchMatchesTitleArtistOrAlbumLiterally)
{
    show({{1, "Thunder", "Storm", "Weather"},
          {2, "Calm", "THUNDERCAT", "Days"},
          {3, "Rain", "Cloud", "Big thunder"},
          {4, "Dot.Star*(", "x", "y"},
          {5, "Other", "Band", "Record"},
          {6, "Abba", "Zebra", "Zoo"}});
    w->choose("Library");
    // Blanks around the text are dropped and case is ignored. "thunder" is in the title of the
    // first track, the artist of the second and the album of the third, so all three fields are
    // needed for its rows. A lone "(" is no valid regular expression, so it finds its row only
    // when taken literally.
    const struct {
        QString text;
        QStringList rows;
    } cases[] = {
        {"  thunder  ", {"Thunder", "Calm", "Rain"}},
        {"STORM", {"Thunder"}},
        {"days", {"Calm"}},
        {"th.nder", {}},   // a dot is a dot
        {".star*(", {"Dot.Star*("}},
        {"(", {"Dot.Star*("}},
        {"zeb", {"Abba"}},   // the capitals at either end of the alphabet
        {"ZOO", {"Abba"}},
        {"abba", {"Abba"}},
        {"", {"Thunder", "Calm", "Rain", "Dot.Star*(", "Other", "Abba"}},
        {"   ", {"Thunder", "Calm", "Rain", "Dot.Star*(", "Other", "Abba"}},
        {"nothing like it", {}},
    };
    for (const auto& c : cases) {
        search(c.text);
        EXPECT_EQ(rows(), c.rows) << c.text.toStdString();
        // The controller keeps the trimmed, lower-case form, while the field keeps what was typed.
        EXPECT_EQ(tracks()->keywords(), c.text.trimmed().toLower()) << c.text.toStdString();
    }

    // A sort chosen earlier is not applied to a new search: the rows come in playlist order.
    search("");
    sortBy("title", Qt::DescendingOrder);
    ASSERT_EQ(rows().first(), "Thunder");
    search("er");
    // Had the descending sort carried over, the rows would be Thunder, Rain, Other, Calm.
    EXPECT_EQ(rows(), (QStringList{"Thunder", "Calm", "Rain", "Other"}));

    // The search text survives a change of playlist.
    w->choose("Music");
    EXPECT_EQ(rows(), (QStringList{"Thunder", "Calm", "Rain", "Other"}));
    // Counts the rows the search left, not the six tracks of the playlist.
    EXPECT_EQ(tracks()->txStatus()->text(), "4 Items");

    // Another library on the device: the keystrokes search its rows, not those listed before.
    show({{1, "Weather report"}, {2, "Quiet"}, {3, "Thunder"}});
    w->choose("Library");
    // Typed in two steps on purpose: whatever matches "er" also matches "e", so the second search
    // could be answered from the rows of the first. Those must come from the new library and not
    // from the one shown before.
    search("e");
    search("er");
    EXPECT_EQ(rows(), (QStringList{"Weather report", "Thunder"}));

    // A member added to the shown playlist since it was listed: the next keystroke finds it too.
    show({{1, "Weather report"}, {2, "Quiet"}, {3, "Thunder"}}, {{"Mix", {1}}});
    w->choose("Mix");
    search("e");
    ASSERT_EQ(rows(), QStringList{"Weather report"});
    // The test relies on Mix being the first user playlist; the name is checked so that a change
    // there fails plainly.
    const iPodPlaylistPtr mix = loader->allUserPlaylists().front();
    ASSERT_EQ(mix->name(), "Mix");
    // Changes the id list directly, without telling the controller. "Thunder" was not among the
    // rows found for "e", so merely narrowing those rows for "er" would miss it; the members have
    // to be read again.
    mix->trackIDs().append(qint64(3));
    search("er");
    EXPECT_EQ(rows(), (QStringList{"Weather report", "Thunder"}));
}

// A library long enough to be lowered and matched in parts at once: the rows shown are those a
// plain pass finds, in the library's order, where ASCII and other texts (lowered each their own
// way) and matches fall on either side of a part's edge.
TEST_F(TableTest, SearchOverALongLibraryFindsWhatAPlainPassFinds)
{
    // The artist index i * 7 % 4 runs 3, 2, 1, 0 and starts over, so neighbouring tracks change
    // between ASCII and other texts wherever the library is divided.
    const QStringList artists = {"Nord", QString::fromUtf8("N\u00d6RD \u00c9t\u00e9"), "Sud",
                                 QString::fromUtf8("\u039d\u039f\u03a1\u0394")};
    std::vector<DeviceTrack> list;
    for (uint32_t i = 1; i <= 12000; ++i) {
        DeviceTrack t{i, QString("Song %1").arg(i), artists[int(i * 7 % 4)], i % 1000 == 0 ? "Nordic" : "Album"};
        // The search looks at titles, artists and albums, so none of the twelve thousand tracks
        // needs a file.
        t.withFile = false;
        list.push_back(t);
    }
    show(list);
    w->choose("Library");
    // The texts are lower case already because the plain pass below compares them unchanged with
    // lowered fields. "song 1199" finds eleven rows, 1199 and 11990 to 11999, the latter close to
    // the end of the list.
    for (const QString& text : {QString("nord"), QString::fromUtf8("\u00f6rd \u00e9"), QString("song 1199"),
                                QString::fromUtf8("\u03bd\u03bf\u03c1"), QString("sud"), QString("no such")}) {
        // Worked out from the plain list the library was made from, not from its records, so the
        // expected rows do not depend on the code under test.
        QStringList expected;
        for (const DeviceTrack& t : list)
            if (t.title.toLower().contains(text) || t.artist.toLower().contains(text) ||
                t.album.toLower().contains(text))
                expected << t.title;
        search(text);
        EXPECT_EQ(rows(), expected) << text.toStdString();
    }
}

TEST_F(TableTest, HeaderShowsNoSortOnceASearchPutsTheRowsBackInPlaylistOrder)
{
    show({{1, "Bravo"}, {2, "Charlie"}, {3, "Alpha"}});
    w->choose("Library");
    // The header needs its real size and place on screen before a click can be aimed at one of its
    // sections.
    w->window.show();
    QHeaderView* header = tracks()->tbTracks()->horizontalHeader();
    const int title = tracks()->tracksModel()->columnOf("title");
    // Aims at the middle of the section, since near its edges a press would start a resize instead
    // of a sort. The point is in viewport coordinates, and the viewport is the widget that takes
    // the mouse events.
    const auto clickHeader = [&](int column) {
        const QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) / 2,
                        header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
    };

    clickHeader(title);
    ASSERT_EQ(rows(), (QStringList{"Alpha", "Bravo", "Charlie"}));
    EXPECT_EQ(header->sortIndicatorSection(), title);

    // The search shows the rows in playlist order, and the header says so.
    search("a");
    // All three titles contain an "a", so the search drops no row and only the order can differ.
    EXPECT_EQ(rows(), (QStringList{"Bravo", "Charlie", "Alpha"}));
    // Qt uses section -1 for a header without a sort arrow.
    EXPECT_EQ(header->sortIndicatorSection(), -1) << "an arrow for a sort the rows do not have";

    // A click on the header then sorts by that column, from the start of its order.
    clickHeader(title);
    // Clearing the arrow is what makes this click start ascending: on a column that still carried
    // it, the header would switch to descending.
    EXPECT_EQ(rows(), (QStringList{"Alpha", "Bravo", "Charlie"}));
    EXPECT_EQ(header->sortIndicatorSection(), title);
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::AscendingOrder);

    // So does a new playlist.
    w->choose("Music");
    EXPECT_EQ(rows(), (QStringList{"Bravo", "Charlie", "Alpha"}));
    EXPECT_EQ(header->sortIndicatorSection(), -1);
}

TEST_F(TableTest, BottomBarSitsUnderTheTableAcrossThePage)
{
    show({{1, "One"}});
    w->choose("Library");
    w->window.show();
    // Lets the pending layout work run, so that the rectangles read below are the final ones.
    QCoreApplication::processEvents();
    TracksPage* page = tracks()->tracksPage();
    const QRect table = tracks()->tbTracks()->geometry();
    const QRect bar = page->bottomView()->geometry();
    EXPECT_FALSE(bar.intersects(table)) << "the bar is drawn over the table";
    // The bottom of a QRect is the last row of pixels inside it: a table 100 high from 0 ends at
    // 99, and the bar must begin at 100, with neither gap nor overlap.
    EXPECT_EQ(bar.top(), table.bottom() + 1);
    EXPECT_EQ(bar.bottom(), page->rect().bottom());
    EXPECT_EQ(bar.width(), page->width());
    // The status line is inside the bar, where it can be read.
    EXPECT_TRUE(page->bottomView()->rect().contains(tracks()->txStatus()->geometry()));
    EXPECT_TRUE(tracks()->txStatus()->isVisible());
}

// Zero takes the singular as well, so the limit lies between one and two.
TEST_F(TableTest, StatusLineCountsRowsInTheSingularBelowTwo)
{
    const struct {
        size_t rows;
        const char* text;
    } cases[] = {{0, "0 Item"}, {1, "1 Item"}, {2, "2 Items"}, {11, "11 Items"}};
    for (const auto& c : cases) {
        TrackList list;
        for (size_t i = 0; i < c.rows; ++i)
            list.push_back(TrackRecord::create());
        // Given the list directly, without a library or playlist; the records are blank because
        // only their number matters here.
        tracks()->updateItemsStatus(list);
        EXPECT_EQ(tracks()->txStatus()->text(), c.text) << c.rows;
    }
}

TEST_F(TableTest, SelectionEnablesTheCommandsAndDrivesTheInfoPanel)
{
    show({{1, "One"}, {2, "Two"}, {3, "Three"}});
    w->choose("Library");
    auto& defaults = platform::UserDefaults::standard();
    // These are the standard defaults, shared with whatever runs after this test, so the value
    // found is kept and put back at the end.
    const QVariant kept = defaults.objectForKey("alwaysShowInspector");
    int panelOpened = 0;
    tracks()->setPreviewPanelOpener([&] { ++panelOpened; });

    // Each selection differs from the one before, which matters because Qt reports no change for a
    // selection made again. "none" comes last so that there are rows to deselect.
    const struct {
        const char* what;
        std::vector<int> rows;
        bool inspectorAlways;
        bool enabled;
        QString event;
        bool showAnyway;
    } cases[] = {
        {"one row", {1}, true, true, "update", true},
        {"one row, inspector on demand", {2}, false, true, "update", false},
        {"two rows", {0, 2}, true, true, "close", false},
        {"none", {}, true, false, "close", false},
    };
    for (const auto& c : cases) {
        // Set before the rows are selected, since the selection is what makes the controller send
        // its notification.
        defaults.setBool("alwaysShowInspector", c.inspectorAlways);
        InfoPanelLog log;
        const int opened = panelOpened;
        w->selectRows(c.rows);
        EXPECT_EQ(tracks()->tbiCopyDevice()->isEnabled(), c.enabled) << c.what;
        EXPECT_EQ(tracks()->tbiSendiTunes()->isEnabled(), c.enabled) << c.what;
        // Replacing a selection may pass through states in between, so only the last event has to
        // fit the case.
        ASSERT_FALSE(log.events.isEmpty()) << c.what;
        EXPECT_EQ(log.events.last(), c.event) << c.what;
        if (c.event == "update") {
            // The panel is asked to open once for the one described row, also when the inspector
            // is on demand; the two settings differ in the "ShowAnyway" entry of the record.
            EXPECT_EQ(panelOpened, opened + 1) << c.what;
            EXPECT_EQ(log.lastRecord.value("title").toString(), rows()[c.rows.front()]) << c.what;
            EXPECT_EQ(log.lastRecord.contains("ShowAnyway"), c.showAnyway) << c.what;
            if (c.showAnyway) {
                EXPECT_EQ(log.lastRecord.value("ShowAnyway").toString(), "show");
            }
        }
    }

    // A row counts once however often it is selected, and a lone cell of another row is no
    // selected row: one row, described.
    {
        InfoPanelLog log;
        // QItemSelection only appends ranges, so row 1 ends up in it twice, beside a single cell
        // of row 2. Counting ranges would give three and counting rows touched would give two;
        // counting distinct, fully selected rows gives the one expected.
        QItemSelectionModel* sm = tracks()->tbTracks()->selectionModel();
        const int last = tracks()->tracksModel()->columnCount() - 1;
        QItemSelection twice(tracks()->tracksModel()->index(1, 0), tracks()->tracksModel()->index(1, last));
        twice.select(tracks()->tracksModel()->index(1, 0), tracks()->tracksModel()->index(1, last));
        twice.select(tracks()->tracksModel()->index(2, 3), tracks()->tracksModel()->index(2, 3));
        // The flags leave out Rows, otherwise the lone cell would grow into a whole selected row
        // and the case would be lost.
        sm->select(twice, QItemSelectionModel::ClearAndSelect);
        ASSERT_FALSE(log.events.isEmpty());
        EXPECT_EQ(log.events.last(), "update");
        EXPECT_EQ(log.lastRecord.value("title").toString(), rows()[1]);
        EXPECT_TRUE(tracks()->tbiCopyDevice()->isEnabled());
    }

    // The info record comes from the panel's maker when it has one.
    tracks()->setTrackInfoMaker([](const TrackRecordPtr& t) { return QVariantMap{{"Name", t->stringValue("title")}}; });
    // With the inspector on demand no "ShowAnyway" entry is added, so the record can be compared
    // as a whole with the maker's single entry.
    defaults.setBool("alwaysShowInspector", false);
    InfoPanelLog log;
    w->selectRows({0});
    EXPECT_EQ(log.lastRecord, (QVariantMap{{"Name", "One"}}));
    // An invalid value means that nothing was stored before; the key is then removed, as storing
    // an empty value would leave it set.
    if (kept.isValid())
        defaults.setObject("alwaysShowInspector", kept);
    else
        defaults.removeObject("alwaysShowInspector");
}

TEST_F(TableTest, SelectAllAndSelectInverse)
{
    show({{1, "A"}, {2, "B"}, {3, "C"}, {4, "D"}});
    w->choose("Library");
    w->selectRows({0, 2});
    // Two inversions in a row lead back to the first selection. The titles come in row order,
    // whichever way the rows were selected.
    tracks()->OnSelectInverse();
    EXPECT_EQ(titlesOf(tracks()->selectedTracks()), (QStringList{"B", "D"}));
    tracks()->OnSelectInverse();
    EXPECT_EQ(titlesOf(tracks()->selectedTracks()), (QStringList{"A", "C"}));
    // Clicks the real button, so its connection to the table is tested along with the selection.
    QTest::mouseClick(w->tracks->tracksPage()->btnSelectAll(), Qt::LeftButton);
    EXPECT_EQ(titlesOf(tracks()->selectedTracks()), (QStringList{"A", "B", "C", "D"}));
    tracks()->OnSelectInverse();
    EXPECT_TRUE(tracks()->selectedTracks().empty());
    EXPECT_FALSE(tracks()->tbiCopyDevice()->isEnabled());

    // Runs of unselected rows at both ends and between the selected ones.
    show({{1, "A"}, {2, "B"}, {3, "C"}, {4, "D"}, {5, "E"}, {6, "F"}});
    w->choose("Library");
    w->selectRows({1, 4});
    // With rows 1 and 4 selected, three separate runs must be picked up: row 0, rows 2 to 3, and
    // row 5.
    tracks()->OnSelectInverse();
    EXPECT_EQ(titlesOf(tracks()->selectedTracks()), (QStringList{"A", "C", "D", "F"}));
    tracks()->OnSelectInverse();
    EXPECT_EQ(titlesOf(tracks()->selectedTracks()), (QStringList{"B", "E"}));
}

// The play list holds the playable tracks of all rows, and the index is a place in that list, not
// a row number. Several selected rows outweigh the clicked one, and playing starts at the first of
// them.
TEST_F(TableTest, DoubleClickPreviewsThePlayableTracksFromTheClickedOne)
{
    const auto song = DeviceTrack::Song;
    const auto movie = DeviceTrack::Movie;
    show({{1, "S1", "A", "B", song},
          {2, "V1", "A", "B", movie},
          {3, "S2", "A", "B", song},
          {4, "S3", "A", "B", song, false, false},   // no file
          {5, "S4", "A", "B", song},
          {6, "R1", "A", "B", song}},
         {{"Songs", {1, 3, 5}},
          {"Mixed", {1, 2, 3}},
          {"All", {1, 2, 3, 4, 5}},
          {"Gap", {1, 4, 5}},
          {"Tones", {2, 6, 1}}});
    // A ringtone that is not a song plays all the same.
    trackTitled(loader, "R1")->setBool("is_song", false);
    trackTitled(loader, "R1")->setBool("is_ringtone", true);
    // In Mixed the rows are S1, V1, S2; the video is left out, so a click on row 2 gives index 1.
    // A click on a row that cannot be played starts at 0. In All, rows 2 and 4 are selected: S2 is
    // the second playable track, so the index is 1 although row 0 was clicked. With -1 nothing is
    // sent unless several rows are selected.
    const struct {
        const char* what;
        const char* playlist;
        std::vector<int> selected;
        int clicked;
        bool posted;
        int index;
        QStringList items;   // the play list, in row order
    } cases[] = {
        {"first of songs", "Songs", {}, 0, true, 0, {"S1", "S2", "S4"}},
        {"third of song, video, song", "Mixed", {}, 2, true, 1, {"S1", "S2"}},
        {"the video", "Mixed", {}, 1, true, 0, {"S1", "S2"}},
        {"rows 2 and 4 selected", "All", {2, 4}, 0, true, 1, {"S1", "S2", "S4"}},
        {"outside the rows, two selected", "All", {2, 4}, -1, true, 1, {"S1", "S2", "S4"}},
        {"outside the rows", "Mixed", {0}, -1, false, 0, {}},
        {"a track without a file", "Gap", {}, 1, true, 0, {"S1", "S4"}},
        {"a ringtone", "Tones", {}, 1, true, 0, {"R1", "S1"}},
    };
    for (const auto& c : cases) {
        w->choose(c.playlist);
        w->selectRows(c.selected);

        std::vector<PlayTracksInfo> posted;
        std::any object;
        auto& center = platform::NotificationCenter::defaultCenter();
        // Lives for one round of the loop, so a request is not also recorded by the observers of
        // earlier cases.
        platform::ObserverGuard g(center,
                                  center.addObserver(PlayerNotifications::PlayTracks,
                                                     [&](const platform::Notification& n) {
                                                         posted.push_back(PlayTracksInfo::fromUserInfo(n.userInfo));
                                                         object = n.object;
                                                     }));
        tracks()->OnTracksTableDoubleClick(c.clicked);
        ASSERT_EQ(posted.size(), c.posted ? 1u : 0u) << c.what;
        if (!c.posted)
            continue;
        const PlayTracksInfo& info = posted.front();
        EXPECT_EQ(info.currentIndex, c.index) << c.what;
        QStringList items;
        for (const PlayTrackItem& item : info.tracks)
            items << item.title;
        EXPECT_EQ(items, c.items) << c.what;
        EXPECT_EQ(info.loader, loader) << c.what;
        EXPECT_EQ(info.owner.data(), tracks()->tbTracks()) << c.what;
        EXPECT_EQ(info.selector, "reloadData") << c.what;
        // The cast asks for exactly this pointer type and throws for another, so the sender has to
        // put a TracksController pointer in, while the owner in the request is the table view.
        EXPECT_EQ(std::any_cast<TracksController*>(object), tracks()) << c.what;
        for (const PlayTrackItem& item : info.tracks) {
            // The titles are unique in this library, so each item can be traced back to its record
            // and its path and pid checked against it.
            const TrackRecordPtr t = trackTitled(loader, item.title);
            ASSERT_TRUE(t) << c.what;
            EXPECT_TRUE(t->boolValue("is_song") || t->boolValue("is_ringtone")) << c.what;
            EXPECT_EQ(item.path, devicePathFor(static_cast<uint32_t>(t->intValue("pid")))) << c.what;
            EXPECT_EQ(item.pid, t->intValue("pid")) << c.what;
        }
    }
}

TEST_F(TableTest, DoubleClickOnARowPausesOtherPlayersWhenAsked)
{
    show({{1, "Only"}});
    w->choose("Library");
    w->window.show();
    int posted = 0;
    auto& center = platform::NotificationCenter::defaultCenter();
    platform::ObserverGuard g(center,
                              center.addObserver(PlayerNotifications::PlayTracks, [&](const platform::Notification& n) {
                                  const PlayTracksInfo info = PlayTracksInfo::fromUserInfo(n.userInfo);
                                  EXPECT_EQ(info.tracks.size(), 1u);
                                  ++posted;
                              }));
    TableViewWithContextMenu* table = tracks()->tbTracks();
    // Taken from a cell in the middle of the row. visualRect answers in viewport coordinates, so
    // the double click is sent to the viewport and not to the table.
    const QPoint row0 = table->visualRect(tracks()->tracksModel()->index(0, 2)).center();
    for (bool pause : {true, false}) {
        Settings::settings().setPauseITunesPlaying(pause);
        const int before = w->pauses;
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, row0);
        // Compared with the count before the click, so the second round also shows that nothing is
        // paused once the setting is off.
        EXPECT_EQ(w->pauses, before + (pause ? 1 : 0)) << pause;
    }
    // One request for each double click: the presses and releases that make it up must not start
    // the preview a second time, and the pause setting must not hold it back.
    EXPECT_EQ(posted, 2);
    Settings::settings().setPauseITunesPlaying(false);
}

// A list long enough to be read, folded and sorted in parts at once comes out as one stable sort
// by compareTexts (or by the numbers) gives it: ties between parts keep the list's order, and
// texts that differ only in case, in characters beyond ASCII or in length meet across parts.
TEST(TracksTableModel, ALongListSortsAsOneStableSortDoes)
{
    const QStringList words = {"Alpha",
                               "alpha",
                               "ALPHA",
                               "Beta",
                               QString::fromUtf8("\u00e9t\u00e9"),
                               QString::fromUtf8("\u00c9T\u00c9"),
                               "",
                               "Alphabet",
                               "z",
                               QString::fromUtf8("\U0001F600")};
    TrackList tracks;
    for (int i = 0; i < 30000; ++i) {
        auto t = TrackRecord::create();
        // The i / 13 term shifts the cycle of words every 13 tracks, so equal and nearly equal
        // texts lie all over the list and meet wherever it is divided.
        t->setString("album", words[(i * 7 + i / 13) % words.size()]);
        // Gives only 97 different counts, about 309 tracks for each, so the order within ties is
        // put to the test throughout.
        t->setInt("playCount", (i * 31) % 97);
        t->setInt("pid", i);
        tracks.push_back(t);
    }
    for (const bool ascending : {true, false}) {
        for (const QString& key : {QString("album"), QString("playCount")}) {
            TrackList expected = tracks;
            // Descending swaps the comparison and not the result, so tied tracks keep the order of
            // the list in both directions.
            std::stable_sort(expected.begin(), expected.end(), [&](const TrackRecordPtr& a, const TrackRecordPtr& b) {
                const int c = key == "album"
                                  ? TracksTableModel::compareTexts(a->stringValue(key), b->stringValue(key))
                                  : (a->intValue(key) > b->intValue(key)) - (a->intValue(key) < b->intValue(key));
                return ascending ? c < 0 : c > 0;
            });
            // A new model each time, fed with the unsorted list; sorting one model again would
            // start from the order the last sort left and settle ties by it.
            TracksTableModel model;
            model.setTracks(tracks);
            model.sortBy(key, ascending);
            ASSERT_EQ(model.tracks().size(), expected.size());
            // The size of the list stands for no difference. Looking for the first one gives a
            // single failure with its position instead of one for each misplaced row. Records are
            // compared by pointer, so two tracks with equal keys in swapped places are noticed
            // too.
            size_t firstDifference = expected.size();
            for (size_t i = 0; i < expected.size() && firstDifference == expected.size(); ++i)
                if (model.tracks()[i] != expected[i])
                    firstDifference = i;
            EXPECT_EQ(firstDifference, expected.size())
                << key.toStdString() << (ascending ? " ascending" : " descending");
        }
    }
}

TEST_F(TableTest, TabAndShiftTabLeaveTheTableWhereTheArrowsMoveBetweenRows)
{
    show({{1, "A"}, {2, "B"}, {3, "C"}});
    w->choose("Library");
    w->window.show();
    // Without an active window no widget gets the focus, and the checks on it would say nothing
    // about the table.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w->window));
    TableViewWithContextMenu* table = tracks()->tbTracks();
    for (Qt::Key key : {Qt::Key_Tab, Qt::Key_Backtab}) {
        SCOPED_TRACE(key == Qt::Key_Tab ? "Tab" : "Shift+Tab");
        // Taken back in each round, because the key of the round before has moved the focus away.
        table->setFocus();
        w->selectRows({0});
        // The arrow key moves from the current cell and not from the selection, so row 0 is made
        // current before Down is pressed.
        table->setCurrentIndex(tracks()->tracksModel()->index(0, 0));
        QTest::keyClick(table, Qt::Key_Down);
        EXPECT_EQ(titlesOf(tracks()->selectedTracks()), QStringList{"B"});
        ASSERT_EQ(QApplication::focusWidget(), table);
        QTest::keyClick(table, key);
        EXPECT_NE(QApplication::focusWidget(), table) << "the focus stays in the table";
        // Row B is still the selected one, so the key left the table without stepping to another
        // cell on the way.
        EXPECT_EQ(titlesOf(tracks()->selectedTracks()), QStringList{"B"});
    }
}

TEST_F(TableTest, ReturnOrEnterPreviewsFromTheCurrentRowAsADoubleClickOnItDoes)
{
    show({{1, "S1"}, {2, "S2"}, {3, "S3"}, {4, "S4"}});
    w->choose("Library");
    w->window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w->window));
    TableViewWithContextMenu* table = tracks()->tbTracks();
    // With rows 1 and 3 selected the request starts at row 1 although row 3 is current, the rule a
    // double click follows too. Without a current row, or with Control held, nothing is sent.
    const struct {
        const char* what;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int current;   // -1: none
        std::vector<int> selected;
        int posted;   // requests
        int index;    // of the first
    } cases[] = {
        {"Return on the third row", Qt::Key_Return, Qt::NoModifier, 2, {2}, 1, 2},
        {"Enter of the keypad", Qt::Key_Enter, Qt::KeypadModifier, 1, {1}, 1, 1},
        {"rows 1 and 3 selected", Qt::Key_Return, Qt::NoModifier, 3, {1, 3}, 1, 1},
        {"no current row", Qt::Key_Return, Qt::NoModifier, -1, {}, 0, 0},
        {"with Control held", Qt::Key_Return, Qt::ControlModifier, 2, {2}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        table->setFocus();
        // NoUpdate moves the current cell without touching the selection, so the two can be set
        // apart from each other. An invalid index leaves the table with no current row.
        table->selectionModel()->setCurrentIndex(c.current < 0 ? QModelIndex()
                                                               : tracks()->tracksModel()->index(c.current, 0),
                                                 QItemSelectionModel::NoUpdate);
        w->selectRows(c.selected);
        std::vector<PlayTracksInfo> posted;
        auto& center = platform::NotificationCenter::defaultCenter();
        platform::ObserverGuard g(center,
                                  center.addObserver(PlayerNotifications::PlayTracks,
                                                     [&](const platform::Notification& n) {
                                                         posted.push_back(PlayTracksInfo::fromUserInfo(n.userInfo));
                                                     }));
        QTest::keyClick(table, c.key, c.modifiers);
        ASSERT_EQ(static_cast<int>(posted.size()), c.posted);
        // Only looked at when a request is expected; front() on the empty list of the other cases
        // would be undefined.
        if (c.posted) {
            EXPECT_EQ(posted.front().currentIndex, c.index);
            // The play list is the whole table whatever is selected; the selection only decides
            // where it starts.
            EXPECT_EQ(posted.front().tracks.size(), 4u);
        }
    }
}
