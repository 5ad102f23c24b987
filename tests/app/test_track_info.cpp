/*
 * Tests the summary of a selected track and the two places that show it: a drawer beside the main
 * window and a panel with a window title of its own. The first tests check how a record is built
 * from a track, and the placement arithmetic. InfoFixture then drives a controller over a bare
 * main window by posting the update and close notifications that a selection leads to.
 * TracksPageInfo launches the application on a written iPod library and works it through
 * selections, clicks and the command. Fonts and palettes are shared by the whole process, so tests
 * that change them put them back.
 */
#include "AppTestSupport.h"
#include "PodFixture.h"
#include "QtPrinters.h"
#include "TestEnvironment.h"
#include "app/AppNotifications.h"
#include "app/main_window/MainWindow.h"
#include "app/main_window/SourceOutline.h"
#include "app/main_window/TavrelAppDelegate.h"
#include "app/main_window/TrackInfoPanel.h"
#include "app/main_window/TrackInfoRecord.h"
#include "app/main_window/TracksController.h"
#include "app/main_window/TracksPage.h"
#include "app/main_window/TracksTableModel.h"
#include "app/views/NamedImages.h"
#include "app/views/TransparentTableView.h"
#include "app/windows/WindowSupport.h"
#include "media_library/MediaLoader.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "player/PlayTracksInfo.h"
#include "player/PlayerNotifications.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPainter>
#include <QScopeGuard>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>

namespace {

using apptest::spinUntil;

// Values go in under the names and with the types given, so a test decides not only the text of a
// field but also whether it is a number, a text or not there at all.
TrackRecordPtr track(const QVariantMap& values)
{
    auto t = TrackRecord::create();
    for (auto it = values.begin(); it != values.end(); ++it)
        t->setValue(it.key(), it.value());
    return t;
}

// One flat colour is easy to recognise after scaling. QImage equality takes the pixel format into
// account, so two pictures made here from the same colour compare equal.
QImage solidImage(QColor c)
{
    QImage img(40, 30, QImage::Format_RGBA8888);
    img.fill(c);
    return img;
}

}   // namespace

// ---- The summary -------------------------------------------------------------------------------

TEST(TrackInfoSummary, FieldsByTheirRules)
{
    // The artwork fallback is a pixmap, and Qt needs an application object before a pixmap can be
    // made.
    apptest::testApp();
    struct Case {
        const char* name;
        QVariantMap record;
        // Compared in order: Artist comes before Title and Duration after both, although the input
        // map sorts its fields by name.
        QStringList keys;
        QVariantMap values;   // label -> value for the labels of keys
    };
    // 215000 ms is 215 s, shown as 3:35, and 5 * 1048576 bytes is 5.00 MB. In the 32-bit case
    // 0x100000000 + 61000 loses its upper half and leaves 61000 ms, or 1:01, while 0x100000080
    // leaves 0x80, which is 128. A blank text loses its row, a no-break space counting as blank,
    // but a zero number and an empty comment keep theirs.
    const Case cases[] = {
        {"every field",
         {{"title", "Thunder"},
          {"artist", "Storm"},
          {"album", "Weather"},
          {"genre", "Rock"},
          {"length", 215000},
          {"bitRate", 256},
          {"size", 5 * 1048576},
          {"fileType", "MPEG audio file"},
          {"comment", "live"}},
         {"Artist:", "Title:", "Album:", "Genre:", "Duration:", "Bit Rate:", "File Size:", "Type:", "Comment:"},
         {{"Artist:", "Storm"},
          {"Title:", "Thunder"},
          {"Album:", "Weather"},
          {"Genre:", "Rock"},
          {"Duration:", "3:35"},
          {"Bit Rate:", "256"},
          {"File Size:", "5.00 MB"},
          {"Type:", "MPEG audio file"},
          {"Comment:", "live"}}},
        {"blank texts are left out",
         {{"title", ""}, {"artist", " \t "}, {"genre", "\xc2\xa0"}, {"album", "Al"}},
         {"Album:"},
         {{"Album:", "Al"}}},
        {"present numbers and an empty comment are shown",
         {{"length", 0}, {"bitRate", 0}, {"size", 0}, {"comment", ""}},
         {"Duration:", "Bit Rate:", "File Size:", "Comment:"},
         {{"Duration:", "0:00"}, {"Bit Rate:", "0"}, {"File Size:", "0"}, {"Comment:", ""}}},
        {"numbers are taken as 32-bit",
         {{"length", qlonglong(0x100000000LL) + 61000}, {"bitRate", qlonglong(0x100000080LL)}},
         {"Duration:", "Bit Rate:"},
         {{"Duration:", "1:01"}, {"Bit Rate:", "128"}}},
        {"texts of numbers",
         {{"length", "90000"}, {"title", 7}},
         {"Title:", "Duration:"},
         {{"Title:", "7"}, {"Duration:", "1:30"}}},
        {"a negative size", {{"size", -5}}, {"File Size:"}, {{"File Size:", "0"}}},
        {"nothing", {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TrackInfoRecord info = TrackInfo::build(track(c.record), nullptr);
        EXPECT_EQ(info.value(TrackInfo::kKeys).toStringList(), c.keys);
        // What remains after the two bookkeeping entries are taken out must be exactly the row
        // labels. The order was checked above, so both sides are sorted here; this catches a value
        // stored under a label that kKeys does not list.
        QStringList labels = info.keys();
        labels.removeAll(TrackInfo::kKeys);
        labels.removeAll(TrackInfo::kArtwork);
        labels.sort();
        QStringList expectedLabels = c.keys;
        expectedLabels.sort();
        EXPECT_EQ(labels, expectedLabels) << "labels stored without a row";
        for (auto it = c.values.begin(); it != c.values.end(); ++it)
            EXPECT_EQ(info.value(it.key()).toString(), it.value().toString()) << it.key().toStdString();
        // The flag that brings up a hidden panel is for the caller to add, as select() does
        // further down.
        EXPECT_FALSE(info.contains(TrackInfo::kShowAnyway));
        EXPECT_FALSE(info.value(TrackInfo::kArtwork).value<QImage>().isNull());
    }
}

TEST(TrackInfoSummary, ArtworkIsTheTracksOrTheNamedImage)
{
    apptest::testApp();
    // A picture of the track's own must come back unchanged, neither scaled nor converted.
    const QImage own = solidImage(Qt::red);
    EXPECT_EQ(TrackInfo::build(*track({{"title", "A"}}), own).value(TrackInfo::kArtwork).value<QImage>(), own);
    const QImage fallback =
        TrackInfo::build(*track({{"title", "A"}}), QImage()).value(TrackInfo::kArtwork).value<QImage>();
    // Asserted first, so that the comparison after it is made with a real picture and not between
    // two empty ones.
    ASSERT_TRUE(NamedImages::exists("artwork"));
    EXPECT_EQ(fallback, NamedImages::pixmap("artwork").toImage());
    // A null track is accepted and simply gives no rows.
    EXPECT_EQ(TrackInfo::build(TrackRecordPtr(), nullptr).value(TrackInfo::kKeys).toStringList(), QStringList());
}

TEST(TrackInfoSummary, FirstPlacementIsAgainstTheMainWindowsRightEdgeUnderItsToolbar)
{
    struct Case {
        QRect mainFrame;
        QSize panel;
        int top;
        QPoint expected;
    };
    // The x is the main frame's right edge less the panel's width: 100 + 900 - 280 = 720, and -50
    // + 200 - 300 = -150. An empty frame gives 0 + 0 - 280 = -280, so the result may be negative.
    // The y is the given top, passed through as it is.
    const Case cases[] = {
        {QRect(100, 80, 900, 600), QSize(280, 470), 80, QPoint(720, 80)},
        {QRect(100, 80, 900, 600), QSize(280, 470), 162, QPoint(720, 162)},
        {QRect(0, 0, 0, 0), QSize(280, 470), 0, QPoint(-280, 0)},   // no main window
        {QRect(-50, 20, 200, 100), QSize(300, 470), 20, QPoint(-150, 20)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TransparentTableView::firstPlacement(c.mainFrame, c.panel, c.top), c.expected);
    // Without a window there is no toolbar to go below, so the top is 0.
    EXPECT_EQ(TransparentTableView::belowToolbars(nullptr), 0);
}

TEST(TrackInfoSummary, TheDrawerLiesAgainstTheWindowsLeftEdge)
{
    struct Case {
        const char* what;
        QRect mainFrame;
        QSize drawer;
        QRect expected;
    };
    // The x is the frame's left edge less the drawer's width: 300 - 250 = 50. The y is 160 below
    // the frame's top, 50 + 160 = 210, unless that leaves less than 100 under the drawer: at
    // height 600 it is 50 + 600 - 100 - 380 = 170. At height 400 the same sum gives -30, above the
    // window, so the frame's top, 50, is used. In the last case 480 - 100 - 329 = 51.
    const Case cases[] = {
        {"tall window: 160 down", QRect(300, 50, 900, 700), QSize(250, 380), QRect(50, 210, 250, 380)},
        {"shorter: up to keep 100 above the bottom", QRect(300, 50, 900, 600), QSize(250, 380),
         QRect(50, 170, 250, 380)},
        {"short: at the top", QRect(300, 50, 900, 400), QSize(250, 380), QRect(50, 50, 250, 380)},
        {"at the screen's edge", QRect(0, 0, 760, 480), QSize(300, 329), QRect(-300, 51, 300, 329)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TrackInfoDrawer::placement(c.mainFrame, c.drawer), c.expected) << c.what;
}

// ---- The drawer and the panel ------------------------------------------------------------------

namespace {

// A main window with the track info, and the tracks page's side of the exchange: what a
// selection of rows posts.
struct InfoFixture : ::testing::Test {
    std::unique_ptr<QMainWindow> main;
    std::unique_ptr<WindowSupport::MainWindowOverride> mainWindow;
    std::unique_ptr<TrackInfoController> info;
    // Read back through the source set in SetUp, so the inspector command works on whatever the
    // last select() stored.
    TrackList selection;

    void SetUp() override
    {
        apptest::testApp();
        main = std::make_unique<QMainWindow>();
        main->setCentralWidget(new QLabel("tracks"));
        main->setGeometry(100, 80, 900, 600);
        main->show();
        mainWindow = std::make_unique<WindowSupport::MainWindowOverride>(main.get());
        info = std::make_unique<TrackInfoController>(main.get());
        // The first callback returns a copy of the selection as it is at the time of the call, not
        // as it was at setup. The second returns an empty loader pointer.
        info->setSelectionSource([this] { return selection; }, [] { return MediaLoaderPtr(); });
    }

    void TearDown() override
    {
        // The controller and the override were both given a raw pointer to the main window, so
        // they go before it.
        info.reset();
        mainWindow.reset();
        main.reset();
    }

    TrackInfoDrawer* drawer() { return info->drawer(); }
    TrackInfoPanel* panel() { return info->panel(); }
    TransparentTableView* table() { return info->panel()->table(); }

    // What the tracks page does when the selection changes.
    void select(const TrackList& rows, bool alwaysShowInspector)
    {
        // Stored before anything is posted, so that the selection source already agrees with the
        // notifications when they arrive.
        selection = rows;
        auto& center = platform::NotificationCenter::defaultCenter();
        if (rows.size() == 1) {
            // This opens the drawer; the update posted below fills it.
            info->ShowPreviewPanel();
            TrackInfoRecord record = TrackInfo::build(rows.front(), nullptr);
            // With the flag the update also brings up a hidden panel. Without it a hidden panel
            // stays hidden and takes no content, though a visible one is still updated.
            if (alwaysShowInspector)
                record.insert(TrackInfo::kShowAnyway, TrackInfo::kShow);
            center.post(msgUpdateTrackInfo, {}, record);
        } else {
            // The two posts do different things: nothing() empties the panel but leaves it on the
            // screen, and the close message shuts the drawer. No rows and several rows are treated
            // alike.
            center.post(msgUpdateTrackInfo, {}, TrackInfo::nothing());
            center.post(msgCloseTrackInfoPanel);
        }
    }

    QStringList shownRows()
    {
        // One string for each table row, such as "Artist: Storm", read through the table's own
        // data methods so that the test sees the rows as the table presents them.
        QStringList out;
        for (int r = 0; r < table()->numberOfRowsInTableView(); ++r)
            out << table()->objectValueForTableColumn("key", r).toString() + " " +
                       table()->objectValueForTableColumn("value", r).toString();
        return out;
    }
};

// The size is 4200000 / 1048576 = 4.0054, shown as 4.01 MB. Genre, bit rate and comment are left
// out, so a summary of this track has six rows.
TrackRecordPtr song(const QString& title, const QString& artist = "Storm")
{
    return track({{"title", title},
                  {"artist", artist},
                  {"album", "Weather"},
                  {"length", 215000},
                  {"size", 4200000},
                  {"fileType", "MPEG audio file"}});
}

}   // namespace

TEST_F(InfoFixture, DrawerIsOnTheLeftEdgeClosedAtStart)
{
    EXPECT_FALSE(drawer()->isOpen());
    EXPECT_FALSE(drawer()->isVisible());
    EXPECT_FALSE(panel()->isVisible());
    EXPECT_EQ(drawer()->minimumWidth(), 250);
    EXPECT_EQ(drawer()->maximumWidth(), 350);
    EXPECT_GE(drawer()->minimumHeight(), 329);
    // Taken before the drawer opens, to show that opening it neither moves nor widens the main
    // window.
    const QRect mainBefore = main->frameGeometry();
    info->ShowPreviewPanel();
    ASSERT_TRUE(spinUntil([&] { return drawer()->isVisible(); }));
    EXPECT_GE(drawer()->width(), 250);
    EXPECT_LE(drawer()->width(), 350);
    EXPECT_EQ(drawer()->frameGeometry(), TrackInfoDrawer::placement(mainBefore, drawer()->frameGeometry().size()));
    EXPECT_EQ(main->frameGeometry(), mainBefore) << "the drawer is outside its window";

    // Shown only beside its window: it goes with it and comes back with it.
    main->hide();
    // isOpen() is the state asked for and isVisible() what is on the screen. The first has to
    // outlast the hiding of the main window, or the drawer would not know to come back with it.
    EXPECT_FALSE(drawer()->isVisible());
    EXPECT_TRUE(drawer()->isOpen());
    main->show();
    EXPECT_TRUE(spinUntil([&] { return drawer()->isVisible(); }));
    main->showMinimized();
    // A change of window state may take effect only after events have been handled, so the
    // drawer's answer is waited for and not checked at once.
    EXPECT_TRUE(spinUntil([&] { return !drawer()->isVisible(); })) << "a drawer left beside a minimized window";
    EXPECT_TRUE(drawer()->isOpen());
    main->showNormal();
    EXPECT_TRUE(spinUntil([&] { return drawer()->isVisible(); }));
    info->OnCloseTrackInfoPanel();
    EXPECT_FALSE(drawer()->isVisible());
    main->hide();
    main->show();
    // Gives a delayed show the chance to happen, so that the check below does not pass merely by
    // being early.
    QCoreApplication::processEvents();
    EXPECT_FALSE(drawer()->isVisible()) << "a closed drawer stays closed";
}

// The panel is made once with the window: a font changed later reaches its title, its artist and
// its table, each under a style sheet of its own, as it reaches the rest of the panel.
TEST_F(InfoFixture, ThePanelTakesAFontChangedAfterItWasMade)
{
    const QFont normal = QApplication::font();
    // The font belongs to the whole application; the guard puts it back even when an ASSERT leaves
    // the test early.
    const auto restore = qScopeGuard([&] { QApplication::setFont(normal); });
    select({song("Thunder")}, true);
    ASSERT_TRUE(spinUntil([&] { return panel()->isVisible(); }));
    QFont large = normal;
    large.setPointSizeF(20);
    QApplication::setFont(large);
    // Delivers waiting events, so that the widgets have taken the new font before they are
    // measured.
    QCoreApplication::processEvents();
    apptest::saveScreenshot(panel(), "track-info-panel-font-changed-to-20pt");
    // fontInfo() describes the font really in use, which can differ a little from the one asked
    // for, hence the tolerance of 0.5. The parts are then held to the panel's own measured size
    // exactly.
    const qreal points = panel()->fontInfo().pointSizeF();
    EXPECT_NEAR(points, 20, 0.5);
    for (const QWidget* part :
         {static_cast<const QWidget*>(panel()->txTitle()), static_cast<const QWidget*>(panel()->txArtist()),
          static_cast<const QWidget*>(panel()->table())}) {
        SCOPED_TRACE(part->objectName().toStdString());
        EXPECT_EQ(part->fontInfo().pointSizeF(), points);
    }
}

TEST_F(InfoFixture, HiddenPanelWaitsForTheInspectorCommand)
{
    const TrackRecordPtr first = song("Thunder");
    const TrackRecordPtr second = song("Rain");

    select({first}, false);
    EXPECT_TRUE(drawer()->isOpen());
    EXPECT_FALSE(panel()->isVisible()) << "alwaysShowInspector is off";
    EXPECT_TRUE(table()->allKeys().isEmpty()) << "a hidden panel keeps its old content";
    EXPECT_EQ(drawer()->fieldText("Title:"), "Thunder") << "the drawer shows the selection all the same";

    // The command takes its tracks from the selection source, which is why it can show Thunder
    // although the hidden panel kept nothing of the update.
    info->showInspectorAction()->trigger();
    ASSERT_TRUE(panel()->isVisible());
    // The first showing puts the panel in the main frame's top right corner; this main window has
    // no toolbar for it to stay below.
    EXPECT_EQ(panel()->frameGeometry().topRight(), main->frameGeometry().topRight());
    EXPECT_EQ(panel()->windowTitle(), "Thunder");
    EXPECT_EQ(shownRows(), (QStringList{"Artist: Storm", "Title: Thunder", "Album: Weather", "Duration: 3:35",
                                        "File Size: 4.01 MB", "Type: MPEG audio file"}));
    EXPECT_TRUE(drawer()->isOpen()) << "the command leaves the drawer alone";

    // While visible, every selection updates the panel, with or without ShowAnyway.
    select({second}, false);
    EXPECT_EQ(panel()->windowTitle(), "Rain");
    EXPECT_EQ(panel()->txTitle()->text(), "Rain");

    // Two rows: the inspector command does nothing; the drawer closes, the panel stays and
    // describes no track.
    select({first, second}, false);
    EXPECT_FALSE(drawer()->isOpen());
    info->showInspectorAction()->trigger();
    EXPECT_FALSE(drawer()->isOpen());
    EXPECT_TRUE(panel()->isVisible());
    EXPECT_EQ(panel()->windowTitle(), "Track Info");
    EXPECT_TRUE(table()->allKeys().isEmpty());
    EXPECT_EQ(panel()->txTitle()->text(), "");

    // No rows closes the drawer only; a summary-less update hides the panel.
    select({}, false);
    EXPECT_FALSE(drawer()->isOpen());
    EXPECT_TRUE(panel()->isVisible());
    // An update without any record is not the same as one carrying nothing(): that one blanks an
    // open panel and leaves it there, while this one hides it.
    platform::NotificationCenter::defaultCenter().post(msgUpdateTrackInfo);
    EXPECT_FALSE(panel()->isVisible());
}

TEST_F(InfoFixture, AlwaysShowInspectorShowsEverySelection)
{
    select({song("Thunder")}, true);
    ASSERT_TRUE(panel()->isVisible());
    EXPECT_EQ(panel()->windowTitle(), "Thunder");
    EXPECT_TRUE(drawer()->isOpen());
    // The flag and the picture must not reach the table as entries: the one only says whether to
    // show the panel, and the other has a view of its own.
    EXPECT_FALSE(table()->trackInfo().contains(TrackInfo::kShowAnyway));
    EXPECT_FALSE(table()->trackInfo().contains(TrackInfo::kArtwork));

    // Hidden first, so that the next selection has to bring the panel back and not just refresh
    // it.
    platform::NotificationCenter::defaultCenter().post(msgUpdateTrackInfo);
    ASSERT_FALSE(panel()->isVisible());
    select({song("Rain")}, true);
    EXPECT_TRUE(panel()->isVisible());
    EXPECT_EQ(panel()->windowTitle(), "Rain");
    apptest::saveScreenshot(panel(), "track-info-panel");
    apptest::saveScreenshot(drawer(), "track-info-drawer");
}

TEST_F(InfoFixture, PanelKeepsThePlaceTheUserGaveIt)
{
    select({song("Thunder")}, true);
    ASSERT_TRUE(panel()->isVisible());
    // The first showing uses up the automatic placement; after it the panel keeps whatever
    // position it has.
    EXPECT_FALSE(table()->firstTime());
    const QPoint moved(310, 260);
    panel()->move(moved);
    platform::NotificationCenter::defaultCenter().post(msgUpdateTrackInfo);
    ASSERT_FALSE(panel()->isVisible());
    main->move(400, 300);   // the main window moves too: the panel is not put back beside it

    select({song("Rain")}, false);
    EXPECT_FALSE(panel()->isVisible());
    // Called directly with the tracks instead of through the command. The panel has to return to
    // (310, 260), not to the right edge of the main window that has moved meanwhile.
    info->OnShowInspector({song("Rain")}, nullptr);
    ASSERT_TRUE(panel()->isVisible());
    EXPECT_EQ(panel()->pos(), moved);
}

TEST_F(InfoFixture, HideCommandClosesTheDrawerAndTurnsItsButtonOff)
{
    // Declared before the guard and so destroyed after it, because the observer writes to it by
    // reference.
    std::vector<QString> posted;
    auto& center = platform::NotificationCenter::defaultCenter();
    platform::ObserverGuard guard(center,
                                  center.addObserver(msgCloseTrackInfoPanel, [&](const platform::Notification& n) {
                                      posted.push_back(n.name);
                                      EXPECT_FALSE(n.object.has_value());
                                  }));
    select({song("Thunder")}, true);
    ASSERT_TRUE(drawer()->isOpen());
    QToolButton* hide = drawer()->hideButton();
    // A simulated click needs a button that is on the screen, so the drawer's appearance is waited
    // for.
    ASSERT_TRUE(spinUntil([&] { return hide->isVisible(); }));
    QTest::mouseClick(hide, Qt::LeftButton);
    // Exactly one message: if closing the drawer made the button post again, there would be two
    // names here.
    EXPECT_EQ(posted, std::vector<QString>{msgCloseTrackInfoPanel});
    EXPECT_FALSE(drawer()->isOpen());
    EXPECT_FALSE(hide->isChecked());
    EXPECT_TRUE(panel()->isVisible()) << "the hide command closes the drawer only";

    // A second close does not reopen it.
    center.post(msgCloseTrackInfoPanel);
    EXPECT_FALSE(drawer()->isOpen());
}

TEST_F(InfoFixture, TitleAndArtistFields)
{
    struct Case {
        const char* name;
        // nullopt leaves the field out of the record altogether. That is a different input from an
        // empty string, though both have to show as empty.
        std::optional<QString> artist, title;
        QString shownArtist, shownTitle, windowTitle;
    };
    // A title of spaces counts as none: its field is empty and the window falls back to "Track
    // Info". A missing or empty artist has no effect on the window title.
    const Case cases[] = {
        {"both", QString("Storm"), QString("Thunder"), "Storm", "Thunder", "Thunder"},
        {"empty artist", QString(""), QString("Thunder"), "", "Thunder", "Thunder"},
        {"neither", std::nullopt, std::nullopt, "", "", "Track Info"},
        {"blank title", QString("Storm"), QString("  "), "Storm", "", "Track Info"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The album gives every case one field that is sure to be there, for the drawer check at
        // the end of the loop.
        QVariantMap values{{"album", "Weather"}};
        if (c.artist)
            values.insert("artist", *c.artist);
        if (c.title)
            values.insert("title", *c.title);
        select({track(values)}, true);
        ASSERT_TRUE(panel()->isVisible());
        EXPECT_EQ(panel()->txArtist()->text(), c.shownArtist);
        EXPECT_EQ(panel()->txTitle()->text(), c.shownTitle);
        EXPECT_EQ(panel()->windowTitle(), c.windowTitle);
        // The table follows the same rule as the artist field: an empty artist has no row, not a
        // row with an empty value.
        EXPECT_EQ(table()->allKeys().contains("Artist:"), !c.shownArtist.isEmpty());
        EXPECT_EQ(drawer()->fieldText("Album:"), "Weather");
    }
}

TEST_F(InfoFixture, TrackWithoutArtworkShowsTheNamedImage)
{
    select({song("Thunder")}, true);
    EXPECT_EQ(table()->artwork(), NamedImages::pixmap("artwork").toImage());
    ASSERT_FALSE(panel()->artworkView()->pixmap().isNull());
    EXPECT_FALSE(drawer()->coverView()->pixmap().isNull());

    // Artwork of its own replaces it.
    TrackInfoRecord record = TrackInfo::build(*song("Rain"), solidImage(Qt::blue));
    // Posted directly, because select() builds its record without a picture and has no way to pass
    // one.
    platform::NotificationCenter::defaultCenter().post(msgUpdateTrackInfo, {}, record);
    EXPECT_EQ(table()->artwork(), solidImage(Qt::blue));
    // The picture given is 40 by 30, so there is a pixel at (100, 100) only if the view has scaled
    // it up.
    EXPECT_EQ(panel()->artworkView()->pixmap().toImage().pixelColor(100, 100), QColor(Qt::blue));
}

namespace {

// The contrast of two colours as the accessibility guidelines measure it: 1 to 21.
double contrast(const QColor& a, const QColor& b)
{
    // Each channel is made linear first, with a straight line near zero and a power curve above
    // it, and then weighted, green counting most. The weights add up to 1, so white gives 1 and
    // black 0.
    const auto luminance = [](const QColor& c) {
        const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    // Putting the lighter colour on top makes the order of the arguments irrelevant, and the 0.05
    // keeps the divisor above zero for black. White against black is 1.05 / 0.05 = 21; two equal
    // colours give 1.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QPalette paletteOf(const QColor& window, const QColor& text)
{
    // Starts from the application's current palette and sets two roles, for the active, inactive
    // and disabled groups alike. The other roles stay as they were.
    QPalette p = QApplication::palette();
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    return p;
}

}   // namespace

TEST_F(InfoFixture, TheDrawersKeysReadOnTheWindowUnderALightOrADarkTheme)
{
    const QPalette before = QApplication::palette();
    const auto restore = qScopeGuard([&] { QApplication::setPalette(before); });
    // The colour the drawer's "Album:" key is drawn in.
    const auto keyColour = [this] {
        // A value's label carries the field's label as its object name, so the empty name tells
        // the key from a value that happens to have the same text.
        for (QLabel* l : drawer()->findChildren<QLabel*>())
            if (l->text() == "Album:" && l->objectName().isEmpty()) {
                // A label that has not been polished may not have taken its style's colours yet,
                // and its palette would then give the wrong answer.
                l->ensurePolished();
                return l->palette().color(l->foregroundRole());
            }
        // An invalid colour means that no such key was found; the loop below asserts on it before
        // comparing anything.
        return QColor();
    };

    const struct {
        const char* theme;
        QColor window, text;
        std::optional<QColor> key;   // none: any that reads
    } cases[] = {
        {"light", QColor(0xef, 0xef, 0xef), Qt::black, QColor(0x66, 0x66, 0x66)},
        {"white", Qt::white, QColor(0x20, 0x20, 0x20), QColor(0x66, 0x66, 0x66)},
        {"dark", QColor(40, 40, 40), QColor(240, 240, 240), std::nullopt},
        {"black", Qt::black, Qt::white, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.theme);
        QApplication::setPalette(paletteOf(c.window, c.text));
        // The change of palette reaches the widgets through events, so they are handled before the
        // colours are read.
        QCoreApplication::processEvents();
        select({song("Thunder")}, false);
        const QColor key = keyColour();
        ASSERT_TRUE(key.isValid());
        if (c.key) {
            EXPECT_EQ(key, *c.key);
        }
        // The grey 0x66 has a luminance of about 0.133. Against white that is 1.05 / 0.183, about
        // 5.7, and against the 0xef grey about 5.0, so both fixed key colours clear the bound of
        // 4.5.
        EXPECT_GE(contrast(key, c.window), 4.5) << key.name().toStdString();
        // A dim grey, not the text itself.
        EXPECT_LT(contrast(key, c.window), contrast(c.text, c.window)) << key.name().toStdString();
    }

    // Keys already shown follow a change of theme.
    QApplication::setPalette(paletteOf(Qt::white, Qt::black));
    QCoreApplication::processEvents();
    // The selection is made under the white theme and none follows the dark one, so the keys on
    // show have to be recoloured where they are.
    select({song("Thunder")}, false);
    QApplication::setPalette(paletteOf(QColor(40, 40, 40), QColor(240, 240, 240)));
    QCoreApplication::processEvents();
    EXPECT_GE(contrast(keyColour(), QColor(40, 40, 40)), 4.5) << keyColour().name().toStdString();
}

TEST_F(InfoFixture, AScreenReaderNamesThePanelsTable)
{
    // Goes through the interface that assistive tools query, so the name is checked as they would
    // receive it.
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(table());
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(face->text(QAccessible::Name), "Track Info");
}

TEST_F(InfoFixture, DeviceTextsArePlainText)
{
    // Holds both tags and an entity, so reading it as HTML anywhere would show: the tags would
    // vanish and the entity would turn into a lone ampersand.
    const QString markup = "<b>Storm</b> &amp; <i>Co</i>";
    select({track({{"title", markup}, {"artist", markup}, {"comment", markup}})}, true);
    ASSERT_TRUE(panel()->isVisible());
    for (QLabel* label : {panel()->txArtist(), panel()->txTitle()}) {
        EXPECT_EQ(label->text(), markup);
        // The text by itself proves little, since text() returns the source even when a label
        // draws it as rich text. The format has to be fixed as well.
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    }
    // indexOf gives -1 for a missing label, so the result is checked before it is used as a row.
    const int commentRow = static_cast<int>(table()->allKeys().indexOf("Comment:"));
    ASSERT_GE(commentRow, 0);
    const QModelIndex value = table()->model()->index(commentRow, 1);
    EXPECT_EQ(value.data(Qt::DisplayRole).toString(), markup);
    // Qt draws a tooltip as rich text when it looks like HTML, so here, unlike in the cell, the
    // text has to arrive escaped to be read as it was written.
    const QString tip = value.data(Qt::ToolTipRole).toString();
    EXPECT_TRUE(tip.contains(markup.toHtmlEscaped())) << tip.toStdString();
    EXPECT_FALSE(tip.contains("<b>"));
    auto* drawerValue = drawer()->findChild<QLabel*>("Comment:");
    ASSERT_NE(drawerValue, nullptr);
    EXPECT_EQ(drawerValue->text(), markup);
    EXPECT_EQ(drawerValue->textFormat(), Qt::PlainText);
}

// The drawer's fields, filled after it is set up, lie one under the other between the cover and
// the buttons: under a large font, with all the fields a summary can have, and with a comment long
// enough to wrap. A summary of a few short fields at the normal font leaves the drawer at its own
// height.
TEST_F(InfoFixture, DrawerFieldsNeitherOverlapNorRunPastItsEdge)
{
    const QFont normal = QApplication::font();
    // Puts the font back however the test is left, and after the controllers made inside the loop
    // are gone.
    const struct Restore {
        QFont font;
        ~Restore() { QApplication::setFont(font); }
    } restore{normal};
    // 33 characters twelve times over and a last word of 4 make 400, far too many for one line in
    // a drawer at most 350 pixels wide.
    const QString longComment = QString("A long note about the recording, ").repeated(12) + "end.";
    const QStringList few{TrackInfo::kTitle, TrackInfo::kArtist, TrackInfo::kComment};
    const QStringList all{TrackInfo::kTitle,    TrackInfo::kArtist,   TrackInfo::kAlbum,
                          TrackInfo::kGenre,    TrackInfo::kDuration, TrackInfo::kBitRate,
                          TrackInfo::kFileSize, TrackInfo::kType,     TrackInfo::kComment};
    const struct {
        const char* what;
        double points;   // 0: the normal font
        QStringList keys;
        QString comment;
        // When true the drawer must keep its standard height. When false the height itself is not
        // checked, since the fields may need more room.
        bool ownHeight;
        // Covers laying out again fields that are already in place; the default lets the other
        // cases leave it out.
        bool fontWhileShown = false;   // the font grows once the fields are shown
    } cases[] = {{"few fields, normal font", 0, few, "Live", true},
                 {"all fields, normal font", 0, all, "Live", false},
                 {"long comment, normal font", 0, few, longComment, false},
                 {"few fields, 18 pt", 18, few, "Live", false},
                 {"all fields, 18 pt", 18, all, "Live", false},
                 {"all fields, 18 pt set while shown", 18, all, "Live", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QFont font = apptest::atPointSize(normal, c.points);
        // Set before the drawer is made, so that it is built in this font from the start, except
        // in the case where the font grows later.
        QApplication::setFont(c.fontWhileShown ? normal : font);
        // Each case has a controller and a drawer of its own next to the fixture's closed one, so
        // no height or field is left over from the case before.
        TrackInfoController shown(main.get());
        TrackInfoDrawer* d = shown.drawer();
        TrackInfoRecord record{{TrackInfo::kTitle, "Thunder"},   {TrackInfo::kArtist, "The Storms"},
                               {TrackInfo::kAlbum, "Weather"},   {TrackInfo::kGenre, "Rock"},
                               {TrackInfo::kDuration, "3:35"},   {TrackInfo::kBitRate, "256 kbps"},
                               {TrackInfo::kFileSize, "4.2 MB"}, {TrackInfo::kType, "MPEG audio file"},
                               {TrackInfo::kComment, c.comment}, {TrackInfo::kArtwork, solidImage(Qt::blue)}};
        // The record holds values for all nine labels in each case; this list says which of them
        // are to be laid out, and in what order.
        record.insert(TrackInfo::kKeys, c.keys);
        shown.ShowPreviewPanel();
        platform::NotificationCenter::defaultCenter().post(msgUpdateTrackInfo, {}, record);
        ASSERT_TRUE(apptest::spinUntil([&] { return d->isVisible(); }));
        if (c.fontWhileShown) {
            QApplication::setFont(font);
            QCoreApplication::processEvents();
        }
        apptest::saveScreenshot(d, QString("track-info-drawer-%1").arg(c.what).replace(' ', '-'));

        if (c.ownHeight) {
            EXPECT_EQ(d->height(), TrackInfoDrawer::kContentHeight);
        }
        // The place depends on the height, because a taller drawer may have to move up to keep its
        // distance from the bottom. It must therefore match the size the drawer has ended up with.
        EXPECT_EQ(d->frameGeometry(), TrackInfoDrawer::placement(main->frameGeometry(), d->frameGeometry().size()));
        // Top to bottom: the cover, each field's value, the buttons, all inside the drawer.
        int below = d->coverView()->geometry().bottom();
        for (const QString& label : c.keys) {
            const auto* value = d->findChild<QLabel*>(label);
            ASSERT_NE(value, nullptr) << label.toStdString();
            // Mapped into the drawer's own coordinates, so that it can be compared with the
            // drawer's edges whichever container the label lies in.
            const QRect r(value->mapTo(d, QPoint(0, 0)), value->size());
            EXPECT_GT(r.top(), below) << label.toStdString();
            // heightForWidth is what the wrapped text needs at this width; with less, its last
            // lines would be cut off.
            EXPECT_GE(r.height(), value->heightForWidth(r.width())) << label.toStdString();
            EXPECT_LE(r.right(), d->width() - 1) << label.toStdString();
            // Lowers the limit, so that the next field has to start beneath this one. QRect's
            // bottom() is the last pixel row inside, so the comparison above is strict.
            below = r.bottom();
            // The key beside it is written in the font of its value.
            const QLabel* key = nullptr;
            // The key is looked for among the labels of the same container: it has the field's
            // text and the same y, and is not the value, whose own text could happen to match.
            for (const QLabel* l : value->parentWidget()->findChildren<QLabel*>())
                if (l != value && l->text() == label && l->y() == value->y())
                    key = l;
            ASSERT_NE(key, nullptr) << label.toStdString();
            EXPECT_EQ(key->fontInfo().pointSizeF(), value->fontInfo().pointSizeF()) << label.toStdString();
        }
        for (const QWidget* button :
             {static_cast<QWidget*>(d->inspectorButton()), static_cast<QWidget*>(d->hideButton())}) {
            EXPECT_GT(button->y(), below) << button->objectName().toStdString();
            EXPECT_LE(button->geometry().bottom(), d->height() - 1) << button->objectName().toStdString();
            EXPECT_GE(button->x(), 0) << button->objectName().toStdString();
            EXPECT_LE(button->geometry().right(), d->width() - 1) << button->objectName().toStdString();
            // Narrower than its size hint, a button would squeeze its contents, which matters most
            // under the large font.
            EXPECT_GE(button->width(), button->sizeHint().width()) << button->objectName().toStdString();
        }
    }
}

// ---- On the tracks page of the application -----------------------------------------------------

namespace {

// The application's main window showing a disk-mode iPod's library, with its tracks page, the
// drawer and the panel.
struct TracksPageInfo : ::testing::Test {
    // Declared first and so destroyed last: the pod is written inside it and the other members may
    // still use its files.
    QTemporaryDir dir;
    std::unique_ptr<testsupport::TempFolders> folders;
    std::shared_ptr<testsupport::ScriptedDialogs> dialogs;
    std::unique_ptr<TavrelAppDelegate> delegate;
    std::unique_ptr<testsupport::PodFixture> pod;
    MediaLoaderPtr loader;
    // This pointer and the three after it are set by launch() and reached through the delegate or
    // its window. The fixture does not own them, and they must not be used once TearDown has reset
    // the delegate.
    TracksController* tracks = nullptr;
    TrackInfoDrawer* drawer = nullptr;
    TrackInfoPanel* panel = nullptr;
    QAction* command = nullptr;

    // Launches with the inspector shown by default or on demand, and shows the library.
    void launch(bool alwaysShowInspector)
    {
        apptest::testApp();
        folders = std::make_unique<testsupport::TempFolders>();
        dialogs = testsupport::ScriptedDialogs::install();
        // Written before the delegate is made, so that the setting is in place whenever it is
        // first read.
        platform::UserDefaults::standard().setBool("alwaysShowInspector", alwaysShowInspector);
        delegate = std::make_unique<TavrelAppDelegate>(Qt::NoModifier);
        delegate->awakeFromNib();
        // Leaves 320 pixels free on the left, enough for a drawer of the minimum width of 250.
        delegate->window()->move(320, 60);
        delegate->window()->show();

        pod = std::make_unique<testsupport::PodFixture>(dir.filePath("pod"), "POD");
        pod->addTrack({1, "Thunder", "Storm", "Weather"});
        pod->addTrack({2, "Rain", "Storm", "Weather"});
        pod->addTrack({3, "Hail", "Storm", "Weather"});
        ASSERT_TRUE(pod->write());
        loader = std::make_shared<MediaLoader>(pod->device());
        loader->addBuiltInPlaylists();
        loader->loadDB(pod->mountPath() + "/iPod_Control/iTunes/iTunesDB");
        ASSERT_EQ(loader->allTracks().size(), 3u);
        // The loader travels as the notification's object. The outline is searched only after
        // this, when the library's entry is there to be found.
        platform::NotificationCenter::defaultCenter().post("msgReloadMediaTracks", loader);

        tracks = delegate->tracks();
        SourceOutlineModel* outline = tracks->outlineModel();
        QModelIndex library;
        // The entry lies one level down, under a top row, so both levels are walked. The outer
        // loop ends with the group in which it was found.
        for (int r = 0; r < outline->rowCount() && !library.isValid(); ++r)
            for (int c = 0; c < outline->rowCount(outline->index(r, 0)); ++c)
                if (outline->index(c, 0, outline->index(r, 0)).data().toString() == "Library")
                    library = outline->index(c, 0, outline->index(r, 0));
        ASSERT_TRUE(library.isValid());
        // Qt keeps the selection and the current index apart; both are set, as a click on the
        // entry would do.
        tracks->olPlaylist()->selectionModel()->select(library, QItemSelectionModel::ClearAndSelect);
        tracks->olPlaylist()->setCurrentIndex(library);
        ASSERT_EQ(tracks->displayTracks().size(), 3u);

        drawer = delegate->window()->findChild<TrackInfoDrawer*>();
        panel = delegate->window()->findChild<TrackInfoPanel*>();
        command = delegate->window()->findChild<QAction*>("actionShowInspector");
        ASSERT_TRUE(drawer && panel && command);
        // Lets whatever the launch has queued run now, and not in the middle of a test's first
        // measurements.
        QCoreApplication::processEvents();
    }

    void TearDown() override
    {
        // The delegate goes first, while the folders, the dialogs, the pod and the loader still
        // exist. The setting is then removed, so that it does not carry over into a later test.
        delegate.reset();
        auto& defaults = platform::UserDefaults::standard();
        defaults.removeObject("alwaysShowInspector");
        defaults.synchronize();
    }

    void selectRows(const std::vector<int>& rows)
    {
        // The rows are gathered at full width and applied in one call, so the page sees a single
        // change. Selecting them one at a time would pass through a one-row selection, which opens
        // the drawer.
        QItemSelection sel;
        TracksTableModel* m = tracks->tracksModel();
        for (int r : rows)
            sel.select(m->index(r, 0), m->index(r, m->columnCount() - 1));
        tracks->tbTracks()->selectionModel()->select(sel, QItemSelectionModel::ClearAndSelect);
    }

    // The windows of the application as they lie on the screen, in one picture.
    QImage screen() const
    {
        // Grows to enclose each visible frame, and its top left corner becomes the picture's
        // origin. With a drawer at x = 70 and the window at 320, they are drawn at 0 and 250.
        QRect all;
        const QList<QWidget*> windows{delegate->window(), drawer, panel};
        for (QWidget* w : windows)
            if (w->isVisible())
                all |= w->frameGeometry();
        QImage out(all.size(), QImage::Format_RGB32);
        out.fill(QColor(90, 96, 104));
        QPainter p(&out);
        // Painted in list order, so the panel covers the window where the two overlap.
        for (QWidget* w : windows)
            if (w->isVisible())
                p.drawPixmap(w->frameGeometry().topLeft() - all.topLeft(), w->grab());
        return out;
    }
};

}   // namespace

TEST_F(TracksPageInfo, SelectionOpensTheDrawerAndTheCommandShowsThePanel)
{
    launch(false);
    EXPECT_FALSE(drawer->isOpen());

    selectRows({0});
    // Taken from the displayed order, which need not be the order in which the tracks were added.
    const QString first = tracks->displayTracks()[0]->stringValue("title");
    EXPECT_TRUE(drawer->isOpen());
    EXPECT_EQ(drawer->fieldText("Title:"), first);
    EXPECT_FALSE(panel->isVisible());

    command->trigger();
    ASSERT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->windowTitle(), first);
    // Only the right edges are compared, because this window has a toolbar and the panel's first
    // place is below it.
    EXPECT_EQ(panel->frameGeometry().right(), delegate->window()->frameGeometry().right());

    selectRows({0, 1});
    EXPECT_FALSE(drawer->isOpen());
    EXPECT_EQ(panel->windowTitle(), "Track Info") << "two rows: no track is described";
    command->trigger();
    EXPECT_EQ(panel->windowTitle(), "Track Info") << "two rows: the command does nothing";
    EXPECT_FALSE(drawer->isOpen());

    selectRows({1});
    EXPECT_TRUE(drawer->isOpen());
    EXPECT_EQ(panel->windowTitle(), tracks->displayTracks()[1]->stringValue("title"));
}

TEST_F(TracksPageInfo, OpeningTheDrawerNeverMovesTheTableUnderThePointer)
{
    launch(true);
    MainWindow* window = delegate->window();
    QTableView* table = tracks->tbTracks();
    QWidget* rows = table->viewport();
    const int titleColumn = tracks->tracksModel()->columnOf("title");
    // The pointer over the title of the first row, near the table's left edge, where the
    // drawer's width would push the outline under it.
    const QPoint local(table->columnViewportPosition(titleColumn) + 20, table->rowViewportPosition(0) + 5);
    // A point on the screen stays put when windows move, while local is the same point as the rows
    // see it now. Comparing the two later tells whether the table has slid away.
    const QPoint pointer = rows->mapToGlobal(local);
    const QRect frameBefore = window->frameGeometry();
    int plays = 0;
    // -1 cannot be mistaken for row 0, from which the preview is expected to start.
    int playedFrom = -1;
    auto& center = platform::NotificationCenter::defaultCenter();
    platform::ObserverGuard guard(
        center, center.addObserver(PlayerNotifications::PlayTracks, [&](const platform::Notification& n) {
            ++plays;
            playedFrom = PlayTracksInfo::fromUserInfo(n.userInfo).currentIndex;
        }));

    // The first click of a double-click opens the drawer (and shows the panel).
    QTest::mouseClick(rows, Qt::LeftButton, {}, local);
    ASSERT_TRUE(spinUntil([&] { return drawer->isVisible() && panel->isVisible(); }));
    // Leaves time for a late move or resize. The checks below expect no change and would pass too
    // easily if made at once.
    apptest::spinFor(50);
    EXPECT_EQ(window->frameGeometry(), frameBefore) << "the window moved or changed its size";
    EXPECT_EQ(rows->mapFromGlobal(pointer), local) << "the table moved under the pointer";
    // An unmoved table is not enough: childAt also shows that nothing else in the window now
    // covers the rows at that point.
    EXPECT_EQ(window->childAt(window->mapFromGlobal(pointer)), rows) << "the pointer is no longer over the rows";
    // The drawer sits against the window's left edge, outside it, beside its contents.
    const QRect drawn = drawer->frameGeometry();
    // QRect's right() is left + width - 1, the last column inside, so touching edges differ by
    // one: beside a window at 320 the drawer ends at 319.
    EXPECT_EQ(drawn.right() + 1, frameBefore.left());
    EXPECT_TRUE(drawn.top() >= frameBefore.top() && drawn.bottom() <= frameBefore.bottom())
        << "the drawer is not alongside the window";
    EXPECT_GE(drawer->width(), TrackInfoDrawer::kMinWidth);
    EXPECT_LE(drawer->width(), TrackInfoDrawer::kMaxWidth);

    // The second click, where the pointer still is: the preview starts from that row.
    QTest::mouseDClick(rows, Qt::LeftButton, {}, rows->mapFromGlobal(pointer));
    EXPECT_EQ(plays, 1);
    EXPECT_EQ(playedFrom, 0);

    // The panel's first place leaves the toolbar's search field and Sync item free.
    QToolBar* toolbar = tracks->toolbar();
    // Sync is an action, so its widget comes from the toolbar, which gives null for an action it
    // does not hold. Both items are then compared with the panel in screen coordinates.
    for (QWidget* item : {static_cast<QWidget*>(tracks->searchField()), toolbar->widgetForAction(tracks->tbiSync())}) {
        ASSERT_NE(item, nullptr);
        const QRect onScreen(item->mapToGlobal(QPoint(0, 0)), item->size());
        EXPECT_FALSE(panel->frameGeometry().intersects(onScreen)) << item->objectName().toStdString();
    }
    EXPECT_EQ(panel->frameGeometry().right(), frameBefore.right());
    const QImage shot = screen();
    // Saving an image does not create its folder, so the folder is made first.
    QDir().mkpath(TAVREL_SCREENSHOT_DIR);
    EXPECT_TRUE(shot.save(QString(TAVREL_SCREENSHOT_DIR) + "/tracks-page-with-drawer.png"));

    // The drawer follows the window, and closing it leaves the table where it is.
    window->move(frameBefore.topLeft() + QPoint(40, 30));
    QCoreApplication::processEvents();
    EXPECT_EQ(drawer->frameGeometry().right() + 1, window->frameGeometry().left());
    // Measured after the window's move and before the drawer closes, so that the last check judges
    // the closing alone.
    const QPoint moved = rows->mapToGlobal(local);
    selectRows({0, 1});
    QCoreApplication::processEvents();
    EXPECT_FALSE(drawer->isVisible());
    EXPECT_EQ(rows->mapToGlobal(local), moved);
}
