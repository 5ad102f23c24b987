/*
 * Checks the source outline of a browser window: which rows a device gives, what choosing a row
 * does, and how a row is painted. Most tests lay out a device folder in a temporary directory,
 * wrap it in a small library and pass that to show(), which fills the outline. They then choose a
 * row, by call, click or key, and read the page, toolbar, rows or notifications back through
 * w->tracks. What a device or a flag decides must be set before show(), and clicks need the window
 * shown first. The last tests use no window: they paint single cells into an image and look at its
 * pixels.
 */
#include "BrowserTestSupport.h"
#include "QtPrinters.h"

#include <QLineEdit>
#include <QPainter>
#include <QStandardItemModel>
#include <QTest>

#include <functional>
#include <utility>

using namespace browsertest;

namespace {

// A device folder whose directory creation or upload can be made to fail.
class FlakyDevice : public testsupport::FolderDevice {
public:
    using FolderDevice::FolderDevice;
    // Both flags are read at each call, so they can be set after construction, but before the
    // show() that makes the folder and uploads the document.
    bool failCreate = false;
    bool failUpload = false;
    // The flag is tested first, so a forced failure returns before the base class runs and leaves
    // nothing on disk.
    bool createDirectory(const QString& path) override { return !failCreate && FolderDevice::createDirectory(path); }
    bool uploadFile(const QString& devicePath, const QString& localSource) override
    {
        return !failUpload && FolderDevice::uploadFile(devicePath, localSource);
    }
};

// Each test gets its own directory and window. The directory is declared first and so destroyed
// last, which keeps the device's files in place while the window is torn down.
struct OutlineTest : ::testing::Test {
    QTemporaryDir dir;
    std::unique_ptr<BrowserWindow> w = std::make_unique<BrowserWindow>();

    // The name picks the subfolder that stands for the device. Tests with several devices pass
    // different names, so that a folder or document left by one is not found on the next.
    std::shared_ptr<testsupport::FolderDevice> device(int32_t type, const QString& name = "dev")
    {
        return testsupport::FolderDevice::create(dir.filePath(name), type);
    }
    // "Road Trip" lists track 2 before track 1, so its rows read "Two", "One" and cannot be
    // mistaken for library order. "Quiet" has to stay last, because a test reaches it with back().
    MediaLoaderPtr library(const std::shared_ptr<testsupport::FolderDevice>& d)
    {
        return loadLibrary(d, {{1, "One"}, {2, "Two"}, {3, "Three"}}, {{"Road Trip", {2, 1}}, {"Quiet", {3}}});
    }
};

}   // namespace

TEST_F(OutlineTest, SectionsAndItemsByKindOfDevice)
{
    const struct {
        const char* what;
        int32_t type;
        bool jailbroken;
        // An empty list means that the whole DATA section is expected to be absent, not that it is
        // there without children.
        QStringList dataItems;
    } cases[] = {
        {"disk-mode iPod", iMobileDeviceTypeDiskPod, false, {}},
        {"iPhone", iMobileDeviceTypeiPhone, false, {"Disk", "File System", "Apps"}},
        {"jailbroken iPhone", iMobileDeviceTypeiPhone, true, {"Disk", "Root Storage", "File System", "Apps"}},
        {"iPad", iMobileDeviceTypeiPad, false, {"Disk", "File System", "Apps"}},
        {"iPod touch", iMobileDeviceTypeiPodTouch, false, {"Disk", "File System", "Apps"}},
        // A product type of none of the three families, or none read: still an iOS device.
        {"iOS device of an unknown product type", iMobileDeviceTypeUnknown, false, {"Disk", "File System", "Apps"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The window is reused for all cases, so the flag is written each time; otherwise the
        // jailbroken case would leak "Root Storage" into the iPad case after it.
        w->jailbroken = c.jailbroken;
        auto d = device(c.type, QString("dev%1").arg(n++));
        w->show(library(d));
        // The expected lines give sections flush left and their children indented by two spaces,
        // the form outlineLines() is compared in.
        QStringList expected{"Information"};
        if (!c.dataItems.isEmpty()) {
            expected << "DATA";
            for (const QString& item : c.dataItems)
                expected << "  " + item;
        }
        // The built-in playlists come first, then the device's own in the order in which library()
        // lists them.
        expected << "MEDIA"
                 << "  Library"
                 << "  Music"
                 << "  Movies"
                 << "  Ringtons"
                 << "  Podcasts"
                 << "  Road Trip"
                 << "  Quiet";
        EXPECT_EQ(outlineLines(w->outline()), expected) << c.what;
        // A newly shown device starts at "Information" with the first page, also when the window
        // showed another device before.
        EXPECT_EQ(w->chosenLabel(), "Information") << c.what;
        EXPECT_EQ(w->tracks->tabContents()->currentIndex(), 0) << c.what;
        EXPECT_TRUE(w->tracks->olPlaylist()->isExpanded(w->outlineIndex("MEDIA"))) << c.what;
        if (!c.dataItems.isEmpty()) {
            EXPECT_TRUE(w->tracks->olPlaylist()->isExpanded(w->outlineIndex("DATA"))) << c.what;
        }
    }
}

TEST_F(OutlineTest, NodesCarryTheirKindIconAndTag)
{
    auto d = device(iMobileDeviceTypeiPhone);
    auto loader = library(d);
    // Set before show(), so that the outline is built from a playlist that is already smart.
    loader->allUserPlaylists().back()->setIsSmart(true);   // "Quiet"
    w->show(loader);

    const struct {
        const char* label;
        SourceItemType type;
        const char* icon;   // null: none
        bool section;
    } cases[] = {
        {"Information", SourceItemInformation, "information", true},
        {"DATA", SourceItemData, nullptr, true},
        {"Disk", SourceItemDisk, "usbdisk16.png", false},
        {"File System", SourceItemFileSystem, "folder", false},
        {"Apps", SourceItemApps, "app16.png", false},
        {"MEDIA", SourceItemMedia, nullptr, true},
        {"Library", SourceItemPlaylist, "library.png", false},
        {"Music", SourceItemPlaylist, "songs.png", false},
        {"Movies", SourceItemPlaylist, "movies.png", false},
        {"Ringtons", SourceItemPlaylist, "ringtones.png", false},
        {"Podcasts", SourceItemPlaylist, "podcasts.png", false},
        {"Road Trip", SourceItemPlaylist, "user playlist.png", false},
        {"Quiet", SourceItemPlaylist, "playlist-smart.png", false},
    };
    for (const auto& c : cases) {
        const QModelIndex index = w->outlineIndex(c.label);
        // Stops here for an unknown label, because an invalid index returns empty data and the
        // checks below would only add misleading failures.
        ASSERT_TRUE(index.isValid()) << c.label;
        EXPECT_EQ(index.data(SourceOutlineModel::ItemTypeRole).toInt(), c.type) << c.label;
        EXPECT_EQ(index.data(SourceOutlineModel::SectionRole).toBool(), c.section) << c.label;
        const QPixmap icon = index.data(Qt::DecorationRole).value<QPixmap>();
        if (c.icon) {
            // Needed before the comparison: two null pixmaps turn into equal null images, so an
            // icon that failed to load on both sides would pass.
            ASSERT_FALSE(icon.isNull()) << c.label;
            // Compared as images, since pixmaps have no comparison by content.
            EXPECT_EQ(icon.toImage(), NamedImages::pixmap(c.icon, QSize(16, 16)).toImage()) << c.label;
        } else {
            EXPECT_TRUE(icon.isNull()) << c.label;
        }
    }
    // Built-ins carry the tags 1 to 5, device playlists 100 and up.
    EXPECT_EQ(w->outlineIndex("Library").data(SourceOutlineModel::TagRole).toInt(), 1);
    EXPECT_EQ(w->outlineIndex("Podcasts").data(SourceOutlineModel::TagRole).toInt(), 5);
    EXPECT_GE(w->outlineIndex("Road Trip").data(SourceOutlineModel::TagRole).toInt(), 100);
    // A node that is no playlist reads as 0, which is also what toInt() gives for a role that was
    // not set. It stays clear of both tag ranges.
    EXPECT_EQ(w->outlineIndex("Information").data(SourceOutlineModel::TagRole).toInt(), 0);

    // Smart, TV-show and genius playlists have no icon of their own type.
    for (int32_t type : {PlaylistTypeSmart, PlaylistTypeTVShows, PlaylistTypeGenius})
        EXPECT_TRUE(TracksController::imageForPlaylistType(type).isNull()) << type;
}

// The Disk item depends on the folder alone. If the upload fails, the folder exists and the item
// is shown without the document; if the folder cannot be made, there is neither.
TEST_F(OutlineTest, WelcomeFolderAndDocumentAreMadeOnceAndDecideTheDiskItem)
{
    const struct {
        const char* what;
        bool failCreate;
        bool failUpload;
        bool disk;
        bool document;
    } cases[] = {
        {"both succeed", false, false, true, true},
        {"upload fails", false, true, true, false},
        {"folder cannot be made", true, false, false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Built directly, as device() returns a plain FolderDevice without the failure flags. Each
        // case has a folder of its own, since a welcome folder from the case before would hide a
        // failed creation.
        auto d = std::make_shared<FlakyDevice>(dir.filePath(QString("flaky%1").arg(n++)), iMobileDeviceTypeiPhone);
        d->failCreate = c.failCreate;
        d->failUpload = c.failUpload;
        w->show(library(d));
        const QString folder = "/" + TracksController::diskFolderName();
        EXPECT_EQ(d->isDirectoryAtPath(folder), c.disk) << c.what;
        const QString doc = d->localPath(folder + "/Welcome to Tavrel.pdf");
        EXPECT_EQ(QFileInfo::exists(doc), c.document) << c.what;
        if (c.document) {
            // The header check rules out two empty reads, which the comparison below would accept
            // as equal.
            EXPECT_TRUE(testsupport::readFile(doc).startsWith("%PDF")) << c.what;
            EXPECT_EQ(testsupport::readFile(doc),
                      testsupport::readFile(NamedImages::documentFile("Welcome to Tavrel.pdf")));
        }
        EXPECT_EQ(w->outlineIndex("Disk").isValid(), c.disk) << c.what;
    }

    // A device that has the folder is left as it is: nothing is made or uploaded again.
    auto d = device(iMobileDeviceTypeiPhone, "again");
    w->show(library(d));
    // Drops the calls of the first show(), where making the folder and uploading are expected, so
    // the loop below judges the second show() alone.
    d->clearJournal();
    w->show(library(d));
    for (const QString& call : d->journal()) {
        EXPECT_FALSE(call.startsWith("mkdir")) << call.toStdString();
        EXPECT_FALSE(call.startsWith("upload")) << call.toStdString();
    }
    EXPECT_TRUE(w->outlineIndex("Disk").isValid());

    // A file of the folder's name in the way: no disk item, and the file is left as it is.
    auto blocked = device(iMobileDeviceTypeiPhone, "blocked");
    const QString inTheWay = blocked->localPath("/" + TracksController::diskFolderName());
    // Without this file the device would take the ordinary path and get a folder, so the test
    // cannot go on if writing fails.
    ASSERT_TRUE(testsupport::writeFile(inTheWay, "mine"));
    w->show(library(blocked));
    EXPECT_FALSE(w->outlineIndex("Disk").isValid());
    EXPECT_EQ(testsupport::readFile(inTheWay), "mine");
}

TEST_F(OutlineTest, NoLoaderEmptiesTheOutlineAndTheRows)
{
    auto loader = library(device(iMobileDeviceTypeDiskPod));
    w->show(loader);
    // Sets up something to clear: a current playlist, its rows and, below, a selected row. With
    // nothing chosen the checks after show(nullptr) would hold anyway.
    w->choose("Road Trip");
    ASSERT_EQ(titlesOf(w->tracks->displayTracks()), (QStringList{"Two", "One"}));
    w->selectRows({0});
    w->show(nullptr);
    EXPECT_EQ(w->outline()->rowCount(), 0);
    EXPECT_EQ(w->tracks->tabContents()->currentIndex(), 0);
    EXPECT_EQ(w->tracks->loader(), nullptr);
    // The records of a device that is gone are neither shown nor selected.
    EXPECT_EQ(w->tracks->currentPlaylist(), nullptr);
    EXPECT_TRUE(w->tracks->displayTracks().empty());
    EXPECT_TRUE(w->tracks->selectedTracks().empty());
    EXPECT_EQ(w->tracks->txStatus()->text(), "");
}

TEST_F(OutlineTest, GroupHeadersCannotBeChosen)
{
    // An iPhone, because a disk-mode iPod has no DATA header to click on.
    w->show(library(device(iMobileDeviceTypeiPhone)));
    w->choose("Road Trip");
    // The clicks below are aimed with visualRect(), which needs the view laid out on screen.
    w->window.show();
    SourceOutlineView* view = w->tracks->olPlaylist();
    for (const char* group : {"MEDIA", "DATA"}) {
        const QModelIndex index = w->outlineIndex(group);
        // Asks the rule directly; the click after it checks that the view obeys the rule and keeps
        // the earlier choice.
        EXPECT_FALSE(TracksController::shouldSelectItem(w->outline()->itemForIndex(index).get())) << group;
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(index).center());
        EXPECT_EQ(w->chosenLabel(), "Road Trip") << group;
    }
    EXPECT_FALSE(TracksController::shouldSelectItem(nullptr));
    EXPECT_EQ(w->tracks->currentPlaylist()->name(), w->chosenLabel());
}

TEST_F(OutlineTest, ChoosingANodeSwitchesPageAndToolbar)
{
    w->show(library(device(iMobileDeviceTypeiPhone)));
    const QStringList infoSet{"flexible", "sync"};
    const QStringList playlistSet{"transferall", "copydevice", "senditunes", "flexible",
                                  "player",      "flexible",   "searchbar",  "sync"};
    const QStringList filesSet{"new", "download", "upload", "delete", "flexible", "sync"};
    // Before any choice the toolbar already belongs to "Information", the row that show() chooses.
    EXPECT_EQ(w->tracks->toolbarIdentifiers(), infoSet);

    // Ordered so that each choice needs a different toolbar from the one before: info to playlist,
    // files, info, files, playlist, files. A toolbar that was not rebuilt therefore fails in its
    // own row.
    const struct {
        const char* label;
        QWidget* page;
        QStringList toolbar;
        // Read for the file pages only. "Apps" has the same items as the other file rows, but New
        // and Upload are disabled there.
        bool newAndUpload;
    } cases[] = {
        {"Road Trip", w->tracks->tracksPage(), playlistSet, false},
        {"Disk", w->tracks->fileBrowserPage(), filesSet, true},
        {"Information", w->window.findChild<QWidget*>("summaryPage"), infoSet, false},
        {"File System", w->tracks->fileBrowserPage(), filesSet, true},
        {"Library", w->tracks->tracksPage(), playlistSet, false},
        {"Apps", w->tracks->fileBrowserPage(), filesSet, false},
    };
    for (const auto& c : cases) {
        w->choose(c.label);
        EXPECT_EQ(w->tracks->tabContents()->currentWidget(), c.page) << c.label;
        EXPECT_EQ(w->tracks->toolbarIdentifiers(), c.toolbar) << c.label;
        // No track is selected here, so the two actions that work on a selection are disabled,
        // while Transfer All needs only the playlist.
        if (c.toolbar == playlistSet) {
            EXPECT_TRUE(w->tracks->tbiTransferAll()->isEnabled()) << c.label;
            EXPECT_FALSE(w->tracks->tbiCopyDevice()->isEnabled()) << c.label;
            EXPECT_FALSE(w->tracks->tbiSendiTunes()->isEnabled()) << c.label;
            EXPECT_NE(w->tracks->currentPlaylist(), nullptr) << c.label;
        } else {
            // Leaving a playlist for another kind of node must drop its rows too, not just hide
            // them behind the new page.
            EXPECT_EQ(w->tracks->currentPlaylist(), nullptr) << c.label;
            EXPECT_TRUE(w->tracks->displayTracks().empty()) << c.label;
        }
        if (c.toolbar == filesSet) {
            EXPECT_FALSE(w->tracks->tbiDownload()->isEnabled()) << c.label;
            EXPECT_FALSE(w->tracks->tbiDelete()->isEnabled()) << c.label;
            EXPECT_EQ(w->tracks->tbiNewFolder()->isEnabled(), c.newAndUpload) << c.label;
            EXPECT_EQ(w->tracks->tbiUpload()->isEnabled(), c.newAndUpload) << c.label;
        }
    }
    w->choose("Disk");
    w->window.show();
    apptest::saveScreenshot(&w->window, "browser-ios-outline");
    // The player's controls are the view of the player item.
    EXPECT_NE(w->tracks->playerItem()->defaultWidget()->findChild<QWidget*>("PlayerControls"), nullptr);
}

TEST_F(OutlineTest, ToolbarSetFollowsTheChoiceWhileTheToolbarIsHidden)
{
    // The window has to be on screen, or the toolbar would count as hidden throughout and the
    // calls below would change nothing.
    w->window.show();
    w->tracks->toolbar()->setVisible(false);
    w->show(library(device(iMobileDeviceTypeDiskPod)));
    w->choose("Road Trip");
    w->tracks->toolbar()->setVisible(true);
    // The first identifier is enough: the other two sets start with "flexible" and "new".
    EXPECT_EQ(w->tracks->toolbarIdentifiers().first(), "transferall");
    w->tracks->toolbar()->setVisible(false);
    w->choose("Information");
    w->tracks->toolbar()->setVisible(true);
    EXPECT_EQ(w->tracks->toolbarIdentifiers(), (QStringList{"flexible", "sync"}));
}

TEST_F(OutlineTest, EveryToolbarItemIsOnTheBarAtTheWindowsOpeningSize)
{
    // The size the main window opens with.
    MainWindow fresh;
    // The fixture's window has a size of its own, so it takes over that of a real main window
    // before anything is laid out.
    w->window.resize(fresh.size());
    w->window.show();
    w->show(library(device(iMobileDeviceTypeiPhone)));
    for (const char* label : {"Road Trip", "File System", "Information"}) {
        w->choose(label);
        // The toolbar lays out its new items when events are handled; visibility read before that
        // would describe the old layout.
        QCoreApplication::processEvents();
        for (QAction* item : w->tracks->toolbar()->actions()) {
            const QWidget* shown = w->tracks->toolbar()->widgetForAction(item);
            ASSERT_NE(shown, nullptr) << label << " " << item->objectName().toStdString();
            // A toolbar hides the widgets it moves into its extension menu, so isVisible() tells
            // the two places apart.
            EXPECT_TRUE(shown->isVisible())
                << label << ": " << item->objectName().toStdString() << " is folded into the overflow menu";
        }
    }
    EXPECT_GE(w->tracks->searchField()->width(), 100);
    w->choose("Road Trip");
    QCoreApplication::processEvents();
    EXPECT_EQ(w->tracks->toolbarFit(), 0) << "an item gave way at the opening size";
}

TEST_F(OutlineTest, SearchAndSyncStayOnTheBarDownToTheWindowsMinimumWidth)
{
    w->window.show();
    w->show(library(device(iMobileDeviceTypeiPhone)));
    w->choose("Road Trip");
    QToolBar* bar = w->tracks->toolbar();
    QWidget* player = w->tracks->playerItem()->defaultWidget();
    // True only if the whole item lies inside the bar, so one cut off at the edge counts as folded
    // away. The null check covers actions for which the bar has no widget.
    const auto onBar = [&](QWidget* item) {
        return item && item->isVisible() && bar->rect().contains(item->geometry());
    };
    const auto shownItems = [&] {
        QStringList out;
        for (QAction* a : bar->actions())
            if (onBar(bar->widgetForAction(a)))
                out << a->objectName();
        return out;
    };
    // Handling one layout request can post another, so a single pass may leave the bar half
    // settled.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
    QStringList before = shownItems();
    // From the opening size down to the minimum, step by step.
    const int minimum = w->window.minimumWidth();
    // The temporary MainWindow serves only to give the opening width.
    for (int width = MainWindow().width(); width >= minimum; width -= 40) {
        w->window.resize(std::max(width, minimum), w->window.height());
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
        // Adds the current width to each failure message of this round.
        SCOPED_TRACE(width);
        EXPECT_TRUE(onBar(w->tracks->searchField())) << "the search field is folded away";
        EXPECT_GE(w->tracks->searchField()->width(), 100);
        EXPECT_TRUE(onBar(bar->widgetForAction(w->tracks->tbiSync()))) << "the Sync item is folded away";
        EXPECT_TRUE(onBar(bar->widgetForAction(w->tracks->tbiTransferAll())));
        EXPECT_TRUE(onBar(player)) << "the player is folded away";
        // What gives way stays away as the window narrows further.
        const QStringList now = shownItems();
        // Compares with the previous, wider step: an item may drop out of the set but not enter
        // it. Without this, items could flicker in and out while the window is dragged narrower.
        for (const QString& item : now)
            EXPECT_TRUE(before.contains(item)) << item.toStdString() << " came back in a narrower window";
        before = now;
    }
    // Steps of 40 can end a little above the minimum, so the picture is taken after setting that
    // width exactly.
    w->window.resize(minimum, w->window.height());
    QCoreApplication::processEvents();
    apptest::saveScreenshot(&w->window, "browser-playlist-minimum-width");
}

TEST_F(OutlineTest, FileRootsAreMadeOncePerDeviceAndHandedToTheFileBrowser)
{
    // Counts the roots made and also serves as their serial number, so equal maps mean the same
    // root and not merely the same kind.
    int made = 0;
    w->tracks->setFileRootMaker([&](SourceItemType kind, const iMobileDevicePtr&) {
        return QVariant::fromValue(QVariantMap{{"kind", int(kind)}, {"serial", ++made}});
    });
    // Declared before the guard because the observer writes to it by reference; it must outlive
    // the registration.
    QList<QVariantMap> refreshed;
    auto& center = platform::NotificationCenter::defaultCenter();
    platform::ObserverGuard guard(center, center.addObserver("msgRefreshFiles", [&](const platform::Notification& n) {
        EXPECT_EQ(n.objectAs<TracksController*>(), w->tracks.get());
        refreshed << n.userInfo.value("node").toMap();
    }));

    w->jailbroken = true;
    w->show(library(device(iMobileDeviceTypeiPhone, "first")));
    // Six choices but four kinds. The serials handed over are 1, 2, 1, 3, 4, 3: the second visits
    // to "File System" and "Disk" reuse the root made at the first.
    for (const char* label : {"File System", "Apps", "File System", "Disk", "Root Storage", "Disk"})
        w->choose(label);
    // The checks below index up to refreshed[5], so a shorter list ends the test here.
    ASSERT_EQ(refreshed.size(), 6);
    EXPECT_EQ(refreshed[0], refreshed[2]) << "the same media root both times";
    EXPECT_NE(refreshed[0], refreshed[1]);
    EXPECT_EQ(refreshed[0].value("kind").toInt(), SourceItemFileSystem);
    EXPECT_EQ(refreshed[1].value("kind").toInt(), SourceItemApps);
    EXPECT_EQ(refreshed[3].value("kind").toInt(), SourceItemDisk);
    EXPECT_EQ(refreshed[4].value("kind").toInt(), SourceItemRootStorage) << "the disk's root is not the device's";
    EXPECT_EQ(refreshed[5], refreshed[3]);
    EXPECT_EQ(made, 4);
    EXPECT_EQ(w->tracks->nodeCaches().keys(), (QStringList{"app", "disk", "file", "root"}));

    // Another device gets roots of its own.
    w->show(library(device(iMobileDeviceTypeiPhone, "second")));
    // The old roots go at show() itself, before any choice; otherwise the new device could be
    // browsed through the old one's root.
    EXPECT_TRUE(w->tracks->nodeCaches().isEmpty());
    w->choose("File System");
    EXPECT_EQ(made, 5);
    EXPECT_NE(refreshed.back(), refreshed[0]);

    // A root that could not be made is tried again at the next choice, not kept as missing.
    bool fails = true;
    w->tracks->setFileRootMaker([&](SourceItemType kind, const iMobileDevicePtr&) {
        // exchange() returns the old value and stores false, so just the first call fails and
        // later ones make a root.
        if (std::exchange(fails, false))
            return QVariant();
        return QVariant::fromValue(QVariantMap{{"kind", int(kind)}, {"serial", ++made}});
    });
    // Remembered because the list still holds the earlier refreshes. The failed "Apps" adds none,
    // then "File System" and the second "Apps" add one each, giving shown + 2.
    const qsizetype shown = refreshed.size();
    w->choose("Apps");
    EXPECT_EQ(refreshed.size(), shown) << "no root to show";
    // Moves away first, so that the next "Apps" is a real change of choice.
    w->choose("File System");
    w->choose("Apps");
    ASSERT_EQ(refreshed.size(), shown + 2);
    EXPECT_EQ(refreshed.back().value("kind").toInt(), SourceItemApps);
}

// A click on a new row brings both a selection change and a click, yet must count once. A click on
// the row already chosen brings no selection change, yet must still run the choice. Counting
// notifications catches an error either way.
TEST_F(OutlineTest, EachClickRunsTheChoiceOnce)
{
    w->tracks->setFileRootMaker([](SourceItemType kind, const iMobileDevicePtr&) {
        return QVariant::fromValue(QVariantMap{{"kind", int(kind)}});
    });
    QStringList runs;   // the kind of root each run of the choice hands to the file browser
    auto& center = platform::NotificationCenter::defaultCenter();
    platform::ObserverGuard guard(center, center.addObserver("msgRefreshFiles", [&](const platform::Notification& n) {
        runs << QString::number(n.userInfo.value("node").toMap().value("kind").toInt());
    }));
    w->show(library(device(iMobileDeviceTypeiPhone)));
    w->window.show();
    SourceOutlineView* view = w->tracks->olPlaylist();
    const auto click = [&](const char* label) {
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(w->outlineIndex(label)).center());
    };
    const QString files = QString::number(SourceItemFileSystem), apps = QString::number(SourceItemApps);

    click("File System");   // a new choice
    EXPECT_EQ(runs, QStringList{files});
    click("File System");   // the same node again: the choice runs again, once
    EXPECT_EQ(runs, (QStringList{files, files}));
    click("Apps");
    EXPECT_EQ(runs, (QStringList{files, files, apps}));
    // A choice made from the keyboard runs once as well.
    QTest::keyClick(view, Qt::Key_Up);
    // "File System" is the row directly above "Apps", so one key press reaches it without crossing
    // a group header.
    EXPECT_EQ(w->chosenLabel(), "File System");
    EXPECT_EQ(runs, (QStringList{files, files, apps, files}));
    click("DATA");   // a group header is no choice
    EXPECT_EQ(w->chosenLabel(), "File System");
    EXPECT_EQ(runs, (QStringList{files, files, apps, files}));
}

TEST_F(OutlineTest, TheFileBrowsersOwnPageTakesThePlaceOfTheStandIn)
{
    w->show(library(device(iMobileDeviceTypeiPhone)));
    // Used only for comparison before the replacement; the pointer is not touched afterwards.
    QWidget* standIn = w->tracks->fileBrowserPage();
    w->choose("File System");
    EXPECT_EQ(w->tracks->tabContents()->currentWidget(), standIn);

    // Made without a parent and not deleted here: it joins the content pages, which take it over.
    auto* page = new QWidget();
    w->tracks->setFileBrowserPage(page);
    EXPECT_EQ(w->tracks->fileBrowserPage(), page);
    EXPECT_GE(w->tracks->tabContents()->indexOf(page), 0) << "placed among the content pages";
    // Starts with "Apps" because "File System" is already chosen, so each round is a change of
    // choice.
    for (const char* label : {"Apps", "Disk", "File System"}) {
        w->choose(label);
        EXPECT_EQ(w->tracks->tabContents()->currentWidget(), page) << label;
    }
    w->choose("Road Trip");
    EXPECT_EQ(w->tracks->tabContents()->currentWidget(), w->tracks->tracksPage());
}

TEST_F(OutlineTest, ChoosingTheSamePlaylistAgainKeepsTheRowsAndRefreshesTheStatusLine)
{
    w->show(library(device(iMobileDeviceTypeDiskPod)));
    w->choose("Library");
    EXPECT_EQ(w->tracks->txStatus()->text(), "3 Items");
    // A sort and a selection: a refresh of the rows would undo both.
    w->tracks->tbTracks()->horizontalHeader()->setSortIndicator(w->tracks->tracksModel()->columnOf("title"),
                                                                Qt::AscendingOrder);
    // Library order would be "One", "Two", "Three", so this order shows that the sort took effect.
    ASSERT_EQ(titlesOf(w->tracks->displayTracks()), (QStringList{"One", "Three", "Two"}));
    // Rows 0 and 2 are "One" and "Two" while sorted. If the rows fell back to library order, row 2
    // would be "Three".
    w->selectRows({0, 2});
    EXPECT_TRUE(w->tracks->tbiCopyDevice()->isEnabled());
    const QStringList toolbar = w->tracks->toolbarIdentifiers();
    // A marker: "3 Items" can only return if the click writes the status line again.
    w->tracks->txStatus()->setText("stale");

    w->window.show();
    SourceOutlineView* view = w->tracks->olPlaylist();
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(w->outlineIndex("Library")).center());

    EXPECT_EQ(w->tracks->txStatus()->text(), "3 Items");
    EXPECT_EQ(titlesOf(w->tracks->displayTracks()), (QStringList{"One", "Three", "Two"}));
    EXPECT_EQ(titlesOf(w->tracks->selectedTracks()), (QStringList{"One", "Two"}));
    EXPECT_EQ(w->tracks->toolbarIdentifiers(), toolbar);
    EXPECT_TRUE(w->tracks->tbiCopyDevice()->isEnabled());
    EXPECT_TRUE(w->tracks->tbiSendiTunes()->isEnabled());
}

TEST_F(OutlineTest, NoChosenNodeClearsThePlaylistOnly)
{
    w->show(library(device(iMobileDeviceTypeDiskPod)));
    w->choose("Road Trip");
    const QStringList toolbar = w->tracks->toolbarIdentifiers();
    // This empties the selection but leaves the view's current index where it was, so the playlist
    // must follow the selection and not the current index.
    w->tracks->olPlaylist()->selectionModel()->clearSelection();
    EXPECT_EQ(w->tracks->currentPlaylist(), nullptr);
    EXPECT_TRUE(w->tracks->displayTracks().empty());
    EXPECT_EQ(w->tracks->tabContents()->currentWidget(), w->tracks->tracksPage());
    EXPECT_EQ(w->tracks->toolbarIdentifiers(), toolbar);
}

namespace {

// One outline cell painted over a flat background the width of its view, 200 x 22.
struct PaintedCell {
    // A mid grey of 200 in each channel, which none of the colour tests below accept, so a match
    // always comes from something painted.
    static constexpr QRgb kBackground = 0xffc8c8c8;
    QImage image{200, 22, QImage::Format_RGB32};

    // left is the row's indent. With 14 the cell gets the rectangle from x = 14, 186 wide, while
    // the view still starts at 0.
    PaintedCell(const QString& text, const QPixmap& icon, bool section, bool selected, int left = 0)
    {
        QStandardItemModel model;
        auto* item = new QStandardItem(text);
        // A null icon leaves the role unset, so the cell takes its path for rows without one.
        if (!icon.isNull())
            item->setData(icon, Qt::DecorationRole);
        item->setData(section, SourceOutlineModel::SectionRole);
        model.appendRow(item);
        // The option keeps a bare pointer to this widget, so it has to live until paint() returns.
        QWidget view;
        view.resize(image.width(), image.height());
        QStyleOptionViewItem option;
        // Comes before the settings below, because it fills in the rectangle, palette and state
        // from the widget and would overwrite them.
        option.initFrom(&view);
        option.widget = &view;
        option.rect = QRect(left, 0, image.width() - left, image.height());
        // Fixed size and black text, so that the measured columns and the dark test do not depend
        // on the desktop's font size or theme.
        option.font = QFont(QApplication::font().family(), 12);
        option.palette.setColor(QPalette::Text, Qt::black);
        if (selected)
            option.state |= QStyle::State_Selected;
        // A new image holds undefined pixels, so it is filled before anything is painted over it.
        image.fill(kBackground);
        QPainter p(&image);
        ImageAndTextCell cell;
        cell.paint(&p, option, model.index(0, 0));
    }
    // Looks down the full height of one column; x must lie within the image.
    bool columnHas(int x, const std::function<bool(QRgb)>& test) const
    {
        for (int y = 0; y < image.height(); ++y)
            if (test(image.pixel(x, y)))
                return true;
        return false;
    }
    // Scans from the left, so the result is the left edge of whatever matches, or -1 if no pixel
    // does. Checks with a lower bound of 0 or more therefore also fail when nothing was painted.
    int firstColumnWith(const std::function<bool(QRgb)>& test) const
    {
        for (int x = 0; x < image.width(); ++x)
            if (columnHas(x, test))
                return x;
        return -1;
    }
};

// Finds the solid parts of black text; the paler pixels at smoothed glyph edges may not count.
bool dark(QRgb c) { return qRed(c) < 100 && qGreen(c) < 100 && qBlue(c) < 100; }
// Allows a total difference below 12 over the three channels: against 71, 71, 71 a pixel of 74,
// 74, 74 is off by 9 and matches, one of 75, 75, 75 is off by 12 and does not.
bool near(QRgb c, int r, int g, int b)
{
    return std::abs(qRed(c) - r) + std::abs(qGreen(c) - g) + std::abs(qBlue(c) - b) < 12;
}

}   // namespace

TEST(OutlineCell, TextStartsBesideTheIconAndTheIconThreeIn)
{
    // Comes first, since pixmaps and widgets need a running application object.
    apptest::testApp();
    QPixmap icon(16, 16);
    icon.fill(Qt::red);
    struct Case {
        const char* name;
        QPixmap icon;
        // Leftmost column allowed for the text. With the icon it is 22: 3 before the icon, 16 for
        // its width and 3 after it.
        int textFrom;
    };
    for (const Case& c : {Case{"no icon", QPixmap(), 6}, Case{"16-point icon", icon, 22}}) {
        const PaintedCell cell("HHHH", c.icon, false, false);
        const int text = cell.firstColumnWith(dark);
        EXPECT_GE(text, c.textFrom) << c.name;
        // Two columns of slack, since a glyph may start slightly inside its own box.
        EXPECT_LE(text, c.textFrom + 2) << c.name;
        if (!c.icon.isNull()) {
            EXPECT_EQ(cell.firstColumnWith([](QRgb p) { return near(p, 255, 0, 0); }), 3) << c.name;
            // 16 high in a row of 22: 3 above and 3 below.
            EXPECT_TRUE(near(cell.image.pixel(10, 3), 255, 0, 0)) << c.name;
            EXPECT_FALSE(near(cell.image.pixel(10, 2), 255, 0, 0)) << c.name;
            EXPECT_TRUE(near(cell.image.pixel(10, 18), 255, 0, 0)) << c.name;
            EXPECT_FALSE(near(cell.image.pixel(10, 19), 255, 0, 0)) << c.name;
        }
    }
    // Text longer than the cell is cut at its end, never drawn past it.
    const PaintedCell lng(QString(80, QChar('H')), QPixmap(), false, false);
    // Eighty letters cannot fit in 200 pixels, so text that was not cut would leave dark pixels in
    // the last column.
    EXPECT_FALSE(lng.columnHas(lng.image.width() - 1, dark));
}

TEST(OutlineCell, SectionGreyWithAShadowAndTheChosenRowBlueFromTheLeftEdge)
{
    apptest::testApp();
    // 0.28 of 255 is 71.4, hence 71 in each channel.
    auto grey = [](QRgb p) { return near(p, 71, 71, 71); };
    auto white = [](QRgb p) { return near(p, 255, 255, 255); };
    const PaintedCell section("HHHH", QPixmap(), true, false);
    EXPECT_GE(section.firstColumnWith(grey), 0) << "grey 0.28 text";
    EXPECT_GE(section.firstColumnWith(white), 0) << "white shadow";

    // Indented 14 points, the highlight still starts at the view's left edge and runs to its right.
    const PaintedCell chosen("HHHH", QPixmap(), true, true, 14);
    // A range and not one colour, so the shade of the highlight may vary as long as it is clearly
    // blue.
    auto blue = [](QRgb p) { return qBlue(p) > 180 && qRed(p) < 90 && qGreen(p) < 90; };
    // Columns 0 and 13 lie left of the cell's own rectangle, which starts at 14, and 199 is the
    // last column of the view. Row 11 is at mid-height.
    for (int x : {0, 13, 199})
        EXPECT_TRUE(blue(chosen.image.pixel(x, 11))) << x;
    EXPECT_EQ(chosen.firstColumnWith(grey), -1) << "chosen: the section's grey gives way";
    // The chosen text is white and starts at the indent of 14 plus the usual 6. White any further
    // left, or none at all, fails.
    EXPECT_GE(chosen.firstColumnWith(white), 14 + 6);
}
