#include "AppTestSupport.h"
#include "PodFixture.h"
#include "QtPrinters.h"
#include "TestEnvironment.h"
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

#include <QAction>
#include <QLabel>
#include <QMainWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <optional>

namespace {

using apptest::spinUntil;

TrackRecordPtr track(const QVariantMap& values)
{
    auto t = TrackRecord::create();
    for (auto it = values.begin(); it != values.end(); ++it)
        t->setValue(it.key(), it.value());
    return t;
}

QImage solidImage(QColor c)
{
    QImage img(40, 30, QImage::Format_RGBA8888);
    img.fill(c);
    return img;
}

} // namespace

// ---- The summary -------------------------------------------------------------------------------

TEST(TrackInfoSummary, FieldsByTheirRules)
{
    apptest::testApp();
    struct Case {
        const char* name;
        QVariantMap record;
        QStringList keys;
        QVariantMap values;   // label -> value for the labels of keys
    };
    const Case cases[] = {
        {"every field",
         {{"title", "Thunder"}, {"artist", "Storm"}, {"album", "Weather"}, {"genre", "Rock"},
          {"length", 215000}, {"bitRate", 256}, {"size", 5 * 1048576}, {"fileType", "MPEG audio file"},
          {"comment", "live"}},
         {"Artist:", "Title:", "Album:", "Genre:", "Duration:", "Bit Rate:", "File Size:", "Type:", "Comment:"},
         {{"Artist:", "Storm"}, {"Title:", "Thunder"}, {"Album:", "Weather"}, {"Genre:", "Rock"},
          {"Duration:", "3:35"}, {"Bit Rate:", "256"}, {"File Size:", "5.00 MB"}, {"Type:", "MPEG audio file"},
          {"Comment:", "live"}}},
        {"blank texts are left out", {{"title", ""}, {"artist", " \t "}, {"genre", "\xc2\xa0"}, {"album", "Al"}},
         {"Album:"}, {{"Album:", "Al"}}},
        {"present numbers and an empty comment are shown",
         {{"length", 0}, {"bitRate", 0}, {"size", 0}, {"comment", ""}},
         {"Duration:", "Bit Rate:", "File Size:", "Comment:"},
         {{"Duration:", "0:00"}, {"Bit Rate:", "0"}, {"File Size:", "0"}, {"Comment:", ""}}},
        {"numbers are taken as 32-bit", {{"length", qlonglong(0x100000000LL) + 61000}, {"bitRate", qlonglong(0x100000080LL)}},
         {"Duration:", "Bit Rate:"}, {{"Duration:", "1:01"}, {"Bit Rate:", "128"}}},
        {"texts of numbers", {{"length", "90000"}, {"title", 7}}, {"Title:", "Duration:"},
         {{"Title:", "7"}, {"Duration:", "1:30"}}},
        {"a negative size", {{"size", -5}}, {"File Size:"}, {{"File Size:", "0"}}},
        {"nothing", {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TrackInfoRecord info = TrackInfo::build(track(c.record), nullptr);
        EXPECT_EQ(info.value(TrackInfo::kKeys).toStringList(), c.keys);
        QStringList labels = info.keys();
        labels.removeAll(TrackInfo::kKeys);
        labels.removeAll(TrackInfo::kArtwork);
        labels.sort();
        QStringList expectedLabels = c.keys;
        expectedLabels.sort();
        EXPECT_EQ(labels, expectedLabels) << "labels stored without a row";
        for (auto it = c.values.begin(); it != c.values.end(); ++it)
            EXPECT_EQ(info.value(it.key()).toString(), it.value().toString()) << it.key().toStdString();
        EXPECT_FALSE(info.contains(TrackInfo::kShowAnyway));
        EXPECT_FALSE(info.value(TrackInfo::kArtwork).value<QImage>().isNull());
    }
}

TEST(TrackInfoSummary, ArtworkIsTheTracksOrTheNamedImage)
{
    apptest::testApp();
    const QImage own = solidImage(Qt::red);
    EXPECT_EQ(TrackInfo::build(*track({{"title", "A"}}), own).value(TrackInfo::kArtwork).value<QImage>(), own);
    const QImage fallback = TrackInfo::build(*track({{"title", "A"}}), QImage()).value(TrackInfo::kArtwork).value<QImage>();
    ASSERT_TRUE(NamedImages::exists("artwork"));
    EXPECT_EQ(fallback, NamedImages::pixmap("artwork").toImage());
    EXPECT_EQ(TrackInfo::build(TrackRecordPtr(), nullptr).value(TrackInfo::kKeys).toStringList(), QStringList());
}

TEST(TrackInfoSummary, FirstPlacementMeetsTheMainWindowsTopRightCorner)
{
    struct Case {
        QRect mainFrame;
        QSize panel;
        QPoint expected;
    };
    const Case cases[] = {
        {QRect(100, 80, 900, 600), QSize(280, 470), QPoint(720, 80)},
        {QRect(0, 0, 0, 0), QSize(280, 470), QPoint(-280, 0)},   // no main window
        {QRect(-50, 20, 200, 100), QSize(300, 470), QPoint(-150, 20)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TransparentTableView::firstPlacement(c.mainFrame, c.panel), c.expected);
}

// ---- The drawer and the panel ------------------------------------------------------------------

namespace {

// A main window with the track info, and the tracks page's side of the exchange: what a
// selection of rows posts.
struct InfoFixture : ::testing::Test {
    std::unique_ptr<QMainWindow> main;
    std::unique_ptr<WindowSupport::MainWindowOverride> mainWindow;
    std::unique_ptr<TrackInfoController> info;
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
        info->setSelectionSource([this] { return selection; }, [] { return MediaLoaderPtr(); });
    }

    void TearDown() override
    {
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
        selection = rows;
        auto& center = platform::NotificationCenter::defaultCenter();
        if (rows.size() == 1) {
            info->ShowPreviewPanel();
            TrackInfoRecord record = TrackInfo::build(rows.front(), nullptr);
            if (alwaysShowInspector)
                record.insert(TrackInfo::kShowAnyway, TrackInfo::kShow);
            center.post(msgUpdateTrackInfo, {}, record);
        } else {
            center.post(msgUpdateTrackInfo, {}, TrackInfo::nothing());
            center.post(msgCloseTrackInfoPanel);
        }
    }

    QStringList shownRows()
    {
        QStringList out;
        for (int r = 0; r < table()->numberOfRowsInTableView(); ++r)
            out << table()->objectValueForTableColumn("key", r).toString() + " " +
                       table()->objectValueForTableColumn("value", r).toString();
        return out;
    }
};

TrackRecordPtr song(const QString& title, const QString& artist = "Storm")
{
    return track({{"title", title}, {"artist", artist}, {"album", "Weather"}, {"length", 215000}, {"size", 4200000},
                  {"fileType", "MPEG audio file"}});
}

} // namespace

TEST_F(InfoFixture, DrawerIsOnTheLeftEdgeClosedAtStart)
{
    EXPECT_EQ(main->dockWidgetArea(drawer()), Qt::LeftDockWidgetArea);
    EXPECT_FALSE(drawer()->isOpen());
    EXPECT_FALSE(panel()->isVisible());
    EXPECT_EQ(drawer()->minimumWidth(), 250);
    EXPECT_EQ(drawer()->maximumWidth(), 350);
    info->ShowPreviewPanel();
    ASSERT_TRUE(spinUntil([&] { return drawer()->isVisible(); }));
    EXPECT_GE(drawer()->width(), 250);
    EXPECT_LE(drawer()->width(), 350);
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

    info->showInspectorAction()->trigger();
    ASSERT_TRUE(panel()->isVisible());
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
    platform::NotificationCenter::defaultCenter().post(msgUpdateTrackInfo);
    EXPECT_FALSE(panel()->isVisible());
}

TEST_F(InfoFixture, AlwaysShowInspectorShowsEverySelection)
{
    select({song("Thunder")}, true);
    ASSERT_TRUE(panel()->isVisible());
    EXPECT_EQ(panel()->windowTitle(), "Thunder");
    EXPECT_TRUE(drawer()->isOpen());
    EXPECT_FALSE(table()->trackInfo().contains(TrackInfo::kShowAnyway));
    EXPECT_FALSE(table()->trackInfo().contains(TrackInfo::kArtwork));

    platform::NotificationCenter::defaultCenter().post(msgUpdateTrackInfo);
    ASSERT_FALSE(panel()->isVisible());
    select({song("Rain")}, true);
    EXPECT_TRUE(panel()->isVisible());
    EXPECT_EQ(panel()->windowTitle(), "Rain");
    apptest::saveScreenshot(panel(), "track-info-panel");
    apptest::saveScreenshot(main.get(), "track-info-drawer");
}

TEST_F(InfoFixture, PanelKeepsThePlaceTheUserGaveIt)
{
    select({song("Thunder")}, true);
    ASSERT_TRUE(panel()->isVisible());
    EXPECT_FALSE(table()->firstTime());
    const QPoint moved(310, 260);
    panel()->move(moved);
    platform::NotificationCenter::defaultCenter().post(msgUpdateTrackInfo);
    ASSERT_FALSE(panel()->isVisible());
    main->move(400, 300);   // the main window moves too: the panel is not put back beside it

    select({song("Rain")}, false);
    EXPECT_FALSE(panel()->isVisible());
    info->OnShowInspector({song("Rain")}, nullptr);
    ASSERT_TRUE(panel()->isVisible());
    EXPECT_EQ(panel()->pos(), moved);
}

TEST_F(InfoFixture, HideCommandClosesTheDrawerAndTurnsItsButtonOff)
{
    std::vector<QString> posted;
    auto& center = platform::NotificationCenter::defaultCenter();
    platform::ObserverGuard guard(center, center.addObserver(msgCloseTrackInfoPanel, [&](const platform::Notification& n) {
        posted.push_back(n.name);
        EXPECT_FALSE(n.object.has_value());
    }));
    select({song("Thunder")}, true);
    ASSERT_TRUE(drawer()->isOpen());
    QToolButton* hide = drawer()->hideButton();
    ASSERT_TRUE(spinUntil([&] { return hide->isVisible(); }));
    QTest::mouseClick(hide, Qt::LeftButton);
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
        std::optional<QString> artist, title;
        QString shownArtist, shownTitle, windowTitle;
    };
    const Case cases[] = {
        {"both", QString("Storm"), QString("Thunder"), "Storm", "Thunder", "Thunder"},
        {"empty artist", QString(""), QString("Thunder"), "", "Thunder", "Thunder"},
        {"neither", std::nullopt, std::nullopt, "", "", "Track Info"},
        {"blank title", QString("Storm"), QString("  "), "Storm", "", "Track Info"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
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
    platform::NotificationCenter::defaultCenter().post(msgUpdateTrackInfo, {}, record);
    EXPECT_EQ(table()->artwork(), solidImage(Qt::blue));
    EXPECT_EQ(panel()->artworkView()->pixmap().toImage().pixelColor(100, 100), QColor(Qt::blue));
}

TEST_F(InfoFixture, DeviceTextsArePlainText)
{
    const QString markup = "<b>Storm</b> &amp; <i>Co</i>";
    select({track({{"title", markup}, {"artist", markup}, {"comment", markup}})}, true);
    ASSERT_TRUE(panel()->isVisible());
    for (QLabel* label : {panel()->txArtist(), panel()->txTitle()}) {
        EXPECT_EQ(label->text(), markup);
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    }
    const int commentRow = static_cast<int>(table()->allKeys().indexOf("Comment:"));
    ASSERT_GE(commentRow, 0);
    const QModelIndex value = table()->model()->index(commentRow, 1);
    EXPECT_EQ(value.data(Qt::DisplayRole).toString(), markup);
    const QString tip = value.data(Qt::ToolTipRole).toString();
    EXPECT_TRUE(tip.contains(markup.toHtmlEscaped())) << tip.toStdString();
    EXPECT_FALSE(tip.contains("<b>"));
    auto* drawerValue = drawer()->findChild<QLabel*>("Comment:");
    ASSERT_NE(drawerValue, nullptr);
    EXPECT_EQ(drawerValue->text(), markup);
    EXPECT_EQ(drawerValue->textFormat(), Qt::PlainText);
}

// ---- On the tracks page of the application -----------------------------------------------------

TEST(TrackInfoOnTheTracksPage, SelectionOpensTheDrawerAndTheCommandShowsThePanel)
{
    apptest::testApp();
    QTemporaryDir dir;
    testsupport::TempFolders folders;
    const auto dialogs = testsupport::ScriptedDialogs::install();
    auto& defaults = platform::UserDefaults::standard();
    defaults.setBool("alwaysShowInspector", false);
    TavrelAppDelegate delegate(Qt::NoModifier);
    delegate.awakeFromNib();
    delegate.window()->show();

    testsupport::PodFixture pod(dir.filePath("pod"), "POD");
    pod.addTrack({1, "Thunder", "Storm", "Weather"});
    pod.addTrack({2, "Rain", "Storm", "Weather"});
    ASSERT_TRUE(pod.write());
    auto loader = std::make_shared<MediaLoader>(pod.device());
    loader->addBuiltInPlaylists();
    loader->loadDB(pod.mountPath() + "/iPod_Control/iTunes/iTunesDB");
    ASSERT_EQ(loader->allTracks().size(), 2u);
    platform::NotificationCenter::defaultCenter().post("msgReloadMediaTracks", loader);

    TracksController* tracks = delegate.tracks();
    SourceOutlineModel* outline = tracks->outlineModel();
    QModelIndex library;
    for (int r = 0; r < outline->rowCount() && !library.isValid(); ++r)
        for (int c = 0; c < outline->rowCount(outline->index(r, 0)); ++c)
            if (outline->index(c, 0, outline->index(r, 0)).data().toString() == "Library")
                library = outline->index(c, 0, outline->index(r, 0));
    ASSERT_TRUE(library.isValid());
    tracks->olPlaylist()->selectionModel()->select(library, QItemSelectionModel::ClearAndSelect);
    tracks->olPlaylist()->setCurrentIndex(library);
    ASSERT_EQ(tracks->displayTracks().size(), 2u);

    auto* drawer = delegate.window()->findChild<TrackInfoDrawer*>();
    auto* panel = delegate.window()->findChild<TrackInfoPanel*>();
    auto* command = delegate.window()->findChild<QAction*>("actionShowInspector");
    ASSERT_TRUE(drawer && panel && command);
    EXPECT_FALSE(drawer->isOpen());

    const auto selectRows = [&](const std::vector<int>& rows) {
        QItemSelection sel;
        TracksTableModel* m = tracks->tracksModel();
        for (int r : rows)
            sel.select(m->index(r, 0), m->index(r, m->columnCount() - 1));
        tracks->tbTracks()->selectionModel()->select(sel, QItemSelectionModel::ClearAndSelect);
    };
    selectRows({0});
    const QString first = tracks->displayTracks()[0]->stringValue("title");
    EXPECT_TRUE(drawer->isOpen());
    EXPECT_EQ(drawer->fieldText("Title:"), first);
    EXPECT_FALSE(panel->isVisible());

    command->trigger();
    ASSERT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->windowTitle(), first);
    EXPECT_EQ(panel->frameGeometry().topRight(), delegate.window()->frameGeometry().topRight());

    selectRows({0, 1});
    EXPECT_FALSE(drawer->isOpen());
    EXPECT_EQ(panel->windowTitle(), "Track Info") << "two rows: no track is described";
    command->trigger();
    EXPECT_EQ(panel->windowTitle(), "Track Info") << "two rows: the command does nothing";
    EXPECT_FALSE(drawer->isOpen());

    selectRows({1});
    EXPECT_TRUE(drawer->isOpen());
    EXPECT_EQ(panel->windowTitle(), tracks->displayTracks()[1]->stringValue("title"));
    apptest::saveScreenshot(delegate.window(), "track-info-on-the-tracks-page");
    defaults.removeObject("alwaysShowInspector");
    defaults.synchronize();
}
