/*
 * Drives the preferences window with clicks, keystrokes, menu choices and toolbar actions, then
 * checks its controls, its geometry and the settings file it leaves on disk. Most tests share one
 * fixture, which keeps the settings in fresh temporary folders, scripts the answers of the dialogs
 * and plays the music library. A test prepares the stored values, opens the window on them, acts,
 * and reads the file back through a separate reader, so a value that stays only in memory is
 * caught. Two tests near the end go through the application delegate and the shared window
 * instead. The font tests change a setting of the whole process and put it back when they leave.
 */
#include "AppTestSupport.h"
#include "QtPrinters.h"
#include "TestEnvironment.h"
#include "app/main_window/TavrelAppDelegate.h"
#include "app/windows/PrefController.h"
#include "itunes/MusicLibrary.h"
#include "itunes/iTunesWrapper.h"
#include "platform/UserDefaults.h"
#include "settings/Settings.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScopeGuard>
#include <QSettings>
#include <QTest>
#include <QToolBar>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace {

using apptest::spinUntil;

// The fixture's defaults and the second reader that some tests open on the same folder must both
// use this domain, or they would not meet in the same file.
const QString kDomain = QStringLiteral("prefs-test");

// The music library as the window sees it: its plain playlists (nullopt: it cannot be read)
// and whether creating a playlist works. A created playlist is listed from then on.
struct FakeLibrary {
    // "Tavrel" is left out on purpose of the tests: where a menu shows it, the window has added it
    // and not the library.
    std::optional<QStringList> playlists = QStringList{"Mix", "Road Trip"};
    // When false, a create request is answered with an error text, but the name is still recorded
    // in created.
    bool createWorks = true;
    // Names in the order they were asked for, refused ones included.
    QStringList created;

    // Answers a script call by its handler name. The playlists handler gives a list, or a text
    // when the library cannot be read; the create handler gives an empty text for success and a
    // message for failure. Other handlers get nullopt.
    std::optional<QVariant> answer(const QString& handler, const QVariantList& params)
    {
        if (handler == MusicLibrary::kLibraryPlaylists) {
            if (!playlists)
                return QVariant(QString("The library cannot be read."));
            // The master entry here and the smart one below surround the plain playlists. The
            // menus the tests expect contain neither, so both must be filtered out by their flags.
            QVariantList list{QVariantMap{{"Name", "Library"}, {"Master", true}}};
            for (const QString& name : *playlists)
                list << QVariantMap{{"Name", name}};
            list << QVariantMap{{"Name", "Top Rated"}, {"Smart", true}};
            return QVariant(list);
        }
        if (handler == MusicLibrary::kCreatePlaylist) {
            // Recorded before the outcome is decided, so a test can tell a refused request from
            // one that was not made.
            created << params.value(0).toString();
            if (!createWorks)
                return QVariant(QString("could not create the playlist"));
            // An unreadable library has no list to extend and stays unreadable after a creation.
            if (playlists)
                playlists->append(params.value(0).toString());
            return QVariant(QString());
        }
        return std::nullopt;
    }
};

// A preferences window over settings of its own in fresh folders, with scripted dialogs and a
// fake music library. stored() reads the settings file back from disk.
struct PrefsFixture : ::testing::Test {
    // Members are destroyed in reverse order, so the folders, which hold the settings file, must
    // stay first and go last. Each later member is built from the ones above it.
    std::unique_ptr<testsupport::TempFolders> folders;
    std::unique_ptr<platform::UserDefaults> defaults;
    std::unique_ptr<Settings> settings;
    std::shared_ptr<testsupport::ScriptedDialogs> dialogs;
    FakeLibrary library;
    // Reads library at the time of the call, so a test may replace or change it midway and the
    // next call sees that. The lambda uses library through this, which is why library is declared
    // above and outlives it.
    iTunesWrapper::ScopedScriptHandler script{
        [this](const QString& handler, const QVariantList& params) { return library.answer(handler, params); }};
    std::unique_ptr<PrefController> prefs;

    // The order matters: the application comes before anything that needs Qt's widgets, the
    // defaults need the folder and the settings need the defaults. The window is not made here,
    // because each test first decides what is stored.
    void SetUp() override
    {
        apptest::testApp();
        folders = std::make_unique<testsupport::TempFolders>();
        defaults = std::make_unique<platform::UserDefaults>(folders->config(), kDomain);
        settings = std::make_unique<Settings>(*defaults);
        dialogs = testsupport::ScriptedDialogs::install();
    }

    // Destroys the window while the settings, the dialogs and the library handler still exist.
    // gtest also runs this after a fatal assertion in the test body.
    void TearDown() override { prefs.reset(); }

    // The factory values, then the window.
    void open(bool factory = true)
    {
        // Restoring the defaults can overwrite what a test has prepared. Pass false to open on the
        // stored values, or set the values after this call.
        if (factory) {
            settings->RestoreDefaults();
            settings->setDefaultPlaylistName(QString("Tavrel"));
        }
        // The new window is built before the old one is deleted, so two exist for a moment when a
        // test opens again. Pointers to controls of the old window dangle afterwards.
        prefs = std::make_unique<PrefController>(*settings);
    }

    QWidget* window() { return prefs->window(); }

    // The key as the file on disk holds it (invalid when absent).
    QVariant stored(const QString& key) const
    {
        // A new reader for each call bypasses the fixture's own settings objects. INI values come
        // back as text, so callers convert them; an absent key converts to 0, false or an empty
        // string.
        QSettings file(defaults->filePath(), QSettings::IniFormat);
        return file.value(key);
    }
    QStringList storedKeys() const
    {
        QSettings file(defaults->filePath(), QSettings::IniFormat);
        QStringList keys = file.allKeys();
        // Sorted so that two lists compare by content, whatever order the file yields.
        keys.sort();
        return keys;
    }

    // Clicks 8 pixels from the left edge at half height, not in the centre: a check box or radio
    // button can be wider than its indicator and text, and Qt ignores a click on the empty part.
    void click(QAbstractButton* b) { QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(8, b->height() / 2)); }

    // Shows the window if need be, chooses the pane through its toolbar action and waits for the
    // animation, so callers can measure the final geometry.
    void showPane(const QString& label)
    {
        prefs->showWindow();
        prefs->toolbarItem(label)->trigger();
        // A fatal assertion in a helper returns from the helper only. The test is marked as failed
        // but goes on with its next line.
        ASSERT_TRUE(spinUntil([&] { return !prefs->isAnimating(); }));
    }

    // The naming pattern's field on the Transfer pane, focused, its text selected.
    QLineEdit* selectedPatternField()
    {
        settings->setTrackOrganized(true);
        open();
        showPane("Transfer");
        QLineEdit* field = prefs->txPattern();
        field->setFocus();
        // With everything selected, the first key or paste replaces the whole pattern.
        field->selectAll();
        // The field belongs to prefs, so the pointer is good only until the window is replaced or
        // reset.
        return field;
    }

    // Lists the playlist menu from top to bottom as text, with "---" for a separator, so one
    // comparison covers the items, their order and the dividing line.
    QStringList menuItems() const
    {
        QStringList out;
        const QComboBox* menu = prefs->pubPlaylists();
        // QComboBox marks a separator through this role; its item text would be empty and could
        // not be told from a blank item.
        for (int i = 0; i < menu->count(); ++i)
            out << (menu->itemData(i, Qt::AccessibleDescriptionRole).toString() == "separator" ? "---"
                                                                                               : menu->itemText(i));
        return out;
    }

    // Chooses an item of a menu the way a user does: opens it and clicks the item.
    static void choose(QComboBox* menu, const QString& text)
    {
        // An exact match that respects case, -1 when there is none. Setting the index directly
        // would not do here, since QComboBox reports a user's choice only when an item is really
        // picked.
        const int index = menu->findText(text);
        ASSERT_GE(index, 0) << text.toStdString();
        menu->showPopup();
        QAbstractItemView* view = menu->view();
        // The item rectangles are of use only once the list is on screen.
        ASSERT_TRUE(spinUntil([&] { return view->isVisible(); }));
        const QRect r = view->visualRect(view->model()->index(index, 0));
        // visualRect is in viewport coordinates, so the viewport must take the click and not the
        // view.
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, r.center());
        // Waits for the list to close before the test goes on. The result is not asserted; the
        // checks after the call decide.
        spinUntil([&] { return !view->isVisible(); }, 1000);
    }
};

}   // namespace

TEST_F(PrefsFixture, ControlsShowTheSettingsAndOpeningStoresNothing)
{
    // Written under the raw keys and not through Settings, so the test also pins the key names and
    // the number behind each enum value.
    defaults->setInteger("SaveLocationType", SaveLocationDesktop);
    defaults->setInteger("FileOptionType", FileExistsSkip);
    defaults->setBool("TrackOrganized", true);
    defaults->setObject("transferFilePattern", "/$g/$t");
    defaults->setBool("addToPlaylist", false);
    defaults->setBool("importToiTunes", true);
    defaults->setBool("metaRating", true);
    defaults->setObject("defaultPlaylistName", "Road Trip");
    // Must come before the keys are listed, so that the file already holds the values above.
    defaults->synchronize();
    const QStringList before = storedKeys();

    // Opening with the factory values would itself store settings and spoil the comparison with
    // before.
    open(false);

    // This compares the key names only; the playlist name is checked by value on the next line,
    // since opening may replace that one.
    EXPECT_EQ(storedKeys(), before) << "filling the controls stored something";
    EXPECT_EQ(stored("defaultPlaylistName").toString(), QString("Road Trip"));
    EXPECT_TRUE(prefs->rbLocationDesktop()->isChecked());
    EXPECT_TRUE(prefs->btnLocation()->isHidden());
    EXPECT_EQ(prefs->txLocation()->text(), folders->desktop());
    EXPECT_EQ(prefs->pubFileOption()->currentIndex(), FileExistsSkip);
    EXPECT_TRUE(prefs->ckOrganized()->isChecked());
    EXPECT_FALSE(prefs->txPattern()->isHidden());
    EXPECT_EQ(prefs->txPattern()->text(), "/$g/$t");
    EXPECT_FALSE(prefs->ckAdd2Playlist()->isChecked());
    EXPECT_TRUE(window()->findChild<QCheckBox*>("ckAdd2Library")->isChecked());
    // With add-to-playlist off the menu is disabled, yet it still shows the stored name.
    EXPECT_FALSE(prefs->pubPlaylists()->isEnabled());
    EXPECT_EQ(prefs->pubPlaylists()->currentText(), "Road Trip");
    // The library's playlists come first in its own order, then the default one it does not list,
    // then the command behind a separator.
    EXPECT_EQ(menuItems(), (QStringList{"Mix", "Road Trip", "Tavrel", "---", "Create New Playlist..."}));
    EXPECT_TRUE(prefs->ckMetaRating()->isChecked());
    EXPECT_FALSE(prefs->ckMetaTitle()->isChecked());
    // CopyMetaData was not stored above, so the box is off, the metadata groups are hidden and the
    // pane has its small size. The rating box above still shows its own stored choice.
    EXPECT_FALSE(prefs->ckCopyMeta()->isChecked());
    EXPECT_TRUE(prefs->boxTrack()->isHidden());
    EXPECT_EQ(prefs->viewAdvance()->size(), PrefController::kAdvanceSizeWithoutMeta);
    EXPECT_FALSE(prefs->ckCheckForUpdates()->isChecked());
}

TEST_F(PrefsFixture, PanesComeFromTheToolbarAndTheWindowFitsEach)
{
    open();
    prefs->showWindow();
    const QList<QAction*> items = prefs->toolbar()->actions();
    ASSERT_EQ(prefs->identifiers(), (QStringList{"General", "Transfer", "iTunes", "Advanced"}));
    EXPECT_EQ(prefs->currentIdentifier(), "General");
    EXPECT_EQ(window()->windowTitle(), "General");
    // The first round triggers "General", which is already shown, so choosing the current pane
    // again is covered too.
    for (const QString& label : prefs->identifiers()) {
        SCOPED_TRACE(label.toStdString());
        // Taken anew in each round: only the top left corner must stay, while width and height
        // follow the pane.
        const QRect before = window()->geometry();
        showPane(label);
        QWidget* pane = prefs->viewForIdentifier(label);
        EXPECT_EQ(window()->windowTitle(), label);
        EXPECT_TRUE(pane->isVisible());
        for (const QString& other : prefs->identifiers()) {
            if (other != label) {
                EXPECT_FALSE(prefs->viewForIdentifier(other)->isVisible()) << other.toStdString();
            }
        }
        EXPECT_EQ(window()->height(), prefs->toolbar()->height() + pane->height());
        // The toolbar's hint is the lower limit, so a pane narrower than the toolbar does not cut
        // its buttons off.
        EXPECT_EQ(window()->width(), std::max(pane->width(), prefs->toolbar()->sizeHint().width()));
        EXPECT_EQ(window()->geometry().topLeft(), before.topLeft()) << "the top edge moved";
        EXPECT_FALSE(prefs->toolbarItem(label)->icon().isNull());
        apptest::saveScreenshot(window(), "preferences-" + label.toLower());
    }
    EXPECT_FALSE(prefs->crossFade());
    EXPECT_FALSE(prefs->shiftSlowsAnimation());
}

TEST_F(PrefsFixture, FadeAndSlowAnimationComeFromTheDefaults)
{
    // Both keys are set before open(), which restores the factory values, and are expected to
    // survive that.
    defaults->setBool("fade", true);
    defaults->setBool("shiftSlowsAnimation", true);
    open();
    EXPECT_TRUE(prefs->crossFade());
    EXPECT_TRUE(prefs->shiftSlowsAnimation());
    showPane("Transfer");
    EXPECT_EQ(window()->windowTitle(), "Transfer");
    // showPane has waited for the animation to end. An effect still set by then would go on being
    // applied whenever the pane is drawn.
    EXPECT_EQ(prefs->viewTransfer()->graphicsEffect(), nullptr) << "the fade is over";
}

namespace {

// A check box and the key it stores.
struct BoxKey {
    // The object name, as findChild takes it.
    const char* box;
    // The raw key in the defaults, spelled exactly as it is stored.
    const char* key;
};

// The Advanced pane's metadata boxes.
const std::vector<BoxKey> kMetadataBoxes = {
    {"ckMetaTitle", "metaTitle"},
    {"ckMetaArtist", "metaArtist"},
    {"ckMetaAlbum", "metaAlbum"},
    {"ckMetaRating", "metaRating"},
    {"ckMetaPlaycount", "metaPlaycount"},
    {"ckMetaDiscNumber", "metaDiscNumber"},
    {"ckMetaAlbumArtist", "metaAlbumArtist"},
    {"ckMetaComposer", "metaComposer"},
    {"ckMetaComment", "metaComment"},
    {"ckMetaDescription", "metaDescription"},
    {"ckMetaLongDescription", "metaLongDescription"},
};

}   // namespace

// Each check box stores its own key at once, and only that key.
TEST_F(PrefsFixture, EachCheckBoxStoresItsKey)
{
    using Case = BoxKey;
    std::vector<Case> cases = {
        {"ckCheckForUpdates", "AutoCheckForUpdates"},
        {"ckPauseiTunes", "PauseITunesWhilePlaying"},
        {"ckAdd2Library", "importToiTunes"},
        {"ckAdd2Playlist", "addToPlaylist"},
        {"ckCopyMeta", "CopyMetaData"},
    };
    // Five general boxes and eleven metadata boxes make sixteen cases, each watched against the
    // keys of the other fifteen.
    cases.insert(cases.end(), kMetadataBoxes.begin(), kMetadataBoxes.end());
    open();
    prefs->showWindow();
    QStringList keys;
    for (const Case& c : cases)
        keys << c.key;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box);
        auto* box = window()->findChild<QCheckBox*>(c.box);
        ASSERT_NE(box, nullptr);
        // Taken anew for each box, because the boxes clicked before have already changed their own
        // keys.
        std::map<QString, bool> before;
        for (const QString& k : keys)
            before[k] = defaults->boolForKey(k);
        // click() also works on a hidden button, which matters here: the boxes are on several
        // panes, and the metadata boxes are hidden once ckCopyMeta is off. A mouse click would
        // need the pane to be shown.
        box->click();
        // Compares with the stored value from before the click, so a box that did not show its
        // setting at first fails too.
        EXPECT_EQ(box->isChecked(), !before[c.key]);
        // A second defaults object on the same folder and domain has to find the value in the
        // file.
        EXPECT_EQ(platform::UserDefaults(folders->config(), kDomain).boolForKey(c.key), box->isChecked());
        for (const QString& k : keys) {
            if (k != c.key) {
                EXPECT_EQ(defaults->boolForKey(k), before[k]) << "changed too: " << k.toStdString();
            }
        }
    }
    // Each box was clicked just once, so add-to-playlist, on in the factory values, is off by now
    // and the menu must have followed.
    EXPECT_FALSE(prefs->pubPlaylists()->isEnabled()) << "add-to-playlist was turned off";
}

// Each metadata box shows its own stored choice when the window opens.
TEST_F(PrefsFixture, EachMetadataBoxShowsItsOwnStoredChoice)
{
    // A reference and not a copy: the loops below tell the fields apart by address.
    const std::vector<BoxKey>& fields = kMetadataBoxes;
    for (const auto& on : fields) {
        SCOPED_TRACE(on.key);
        // Turns on exactly one key and turns the other ten off. A box tied to a neighbour's key
        // then shows up twice: once unchecked where it should be on, once checked where it should
        // be off.
        for (const auto& f : fields)
            defaults->setBool(f.key, &f == &on);
        open(false);
        for (const auto& f : fields) {
            auto* box = window()->findChild<QCheckBox*>(f.box);
            ASSERT_NE(box, nullptr) << f.box;
            EXPECT_EQ(box->isChecked(), &f == &on) << f.box;
        }
    }
}

TEST_F(PrefsFixture, AScreenReaderReadsTheLocationFieldAndTheFileOptionMenuByName)
{
    open();
    QAccessibleInterface* field = QAccessible::queryAccessibleInterface(prefs->txLocation());
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->text(QAccessible::Name), "Save location");

    // The label before the menu is the one that labels it.
    QAccessibleInterface* menu = QAccessible::queryAccessibleInterface(prefs->pubFileOption());
    ASSERT_NE(menu, nullptr);
    QStringList labels;
    // Gathers every label related to the menu, so a missing label fails as well as a second or a
    // wrong one.
    for (const auto& [other, relation] : menu->relations(QAccessible::Label))
        labels << other->text(QAccessible::Name);
    EXPECT_EQ(labels, QStringList{"When the file already exists:"});
}

TEST_F(PrefsFixture, FileOptionStoresTheChosenIndex)
{
    open();
    showPane("Transfer");
    // The enum value doubles as the item's index, so the order of the items in the menu must match
    // the enum.
    choose(prefs->pubFileOption(), prefs->pubFileOption()->itemText(FileExistsOverwrite));
    EXPECT_EQ(stored("FileOptionType").toInt(), FileExistsOverwrite);
    choose(prefs->pubFileOption(), prefs->pubFileOption()->itemText(FileExistsSkip));
    EXPECT_EQ(stored("FileOptionType").toInt(), FileExistsSkip);
    // Comes after another choice, so it is a real change back to the first item.
    choose(prefs->pubFileOption(), prefs->pubFileOption()->itemText(FileExistsNumberedCopy));
    EXPECT_EQ(stored("FileOptionType").toInt(), FileExistsNumberedCopy) << "the first item is a choice too";
}

TEST_F(PrefsFixture, LocationRowsStoreTheTypeAndTheDestinationAtOnce)
{
    struct Case {
        const char* radio;
        int type;
        // A pointer to the getter lets the table name a folder without holding its path; it is
        // resolved against the fixture's folders in the loop.
        QString (testsupport::TempFolders::*folder)() const;
    };
    const Case cases[] = {
        {"rbLocationDesktop", SaveLocationDesktop, &testsupport::TempFolders::desktop},
        {"rbLocationHome", SaveLocationHome, &testsupport::TempFolders::home},
        {"rbLocationITunes", SaveLocationITunes, &testsupport::TempFolders::music},
    };
    open();
    // Starts from the custom kind, so the first row clicked is a change as well. It is set after
    // open(), which restores the factory values.
    settings->setSlType(SaveLocationCustom);
    settings->setCustomLocation("/custom/place");
    showPane("Transfer");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.radio);
        // A unique_ptr has no ->* operator, so it is dereferenced first and the getter is called
        // through the pointer.
        const QString expected = ((*folders).*(c.folder))();
        click(window()->findChild<QRadioButton*>(c.radio));
        EXPECT_EQ(stored("SaveLocationType").toInt(), c.type);
        EXPECT_EQ(stored("transferDestinationPath").toString(), expected);
        EXPECT_EQ(prefs->txLocation()->text(), expected);
        EXPECT_TRUE(prefs->btnLocation()->isHidden());
    }
    // Only the custom row needs a folder from the user; these three know theirs.
    EXPECT_TRUE(dialogs->asked.empty());
}

// The window opens on the stored kind of save location; only the custom kind shows Choose...
TEST_F(PrefsFixture, TheStoredLocationKindChoosesItsRow)
{
    struct Case {
        const char* radio;
        int type;
        QString expected;   // the folder shown
    };
    const Case cases[] = {
        {"rbLocationITunes", SaveLocationITunes, folders->music()},
        {"rbLocationHome", SaveLocationHome, folders->home()},
        {"rbLocationCustom", SaveLocationCustom, "/custom/place"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.radio);
        defaults->setInteger("SaveLocationType", c.type);
        // Stored for the other kinds too, so the folder shown must follow the kind and not simply
        // a custom folder that happens to be set.
        defaults->setObject("CustomLocation", "/custom/place");
        defaults->synchronize();
        open(false);
        EXPECT_TRUE(window()->findChild<QRadioButton*>(c.radio)->isChecked());
        EXPECT_EQ(prefs->btnLocation()->isHidden(), c.type != SaveLocationCustom);
        EXPECT_EQ(prefs->txLocation()->text(), c.expected);
    }
}

TEST_F(PrefsFixture, CustomRowWithoutAFolderAsksForOne)
{
    struct Case {
        const char* name;
        std::optional<QString> answer;   // the folder panel's answer; nullopt: cancelled
        QString expected;                // the custom folder and destination afterwards
    };
    // After a cancelled panel the custom row stays chosen and takes over the destination in use,
    // here /previous/destination, so the custom kind is not left without a folder.
    const Case cases[] = {
        {"chosen", QString("/chosen/folder"), "/chosen/folder"},
        {"cancelled", std::nullopt, "/previous/destination"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before has stored a custom folder; with one present the row would not ask.
        defaults->removeObject("CustomLocation");
        open();
        // Set after open(), so that restoring the factory values cannot replace it.
        settings->setTransferDestinationPath("/previous/destination");
        showPane("Transfer");
        dialogs->asked.clear();
        dialogs->folderAnswers = {c.answer};

        click(prefs->rbLocationCustom());

        // Fatal, because the next line reads the first entry.
        ASSERT_EQ(dialogs->asked.size(), 1u);
        EXPECT_EQ(dialogs->asked[0].kind, "folder");
        EXPECT_EQ(stored("SaveLocationType").toInt(), SaveLocationCustom);
        EXPECT_EQ(stored("CustomLocation").toString(), c.expected);
        EXPECT_EQ(stored("transferDestinationPath").toString(), c.expected);
        EXPECT_EQ(prefs->txLocation()->text(), c.expected);
        EXPECT_TRUE(prefs->rbLocationCustom()->isChecked());
        EXPECT_FALSE(prefs->btnLocation()->isHidden());
    }
}

// While the folder panel is open the file still holds the location as it was: a program that
// ends there (killed, or the session closing) must not leave the custom type stored without its
// folder, which the next start takes for an empty destination.
TEST_F(PrefsFixture, CustomRowStoresNothingWhileItsFolderPanelIsOpen)
{
    // Runs a callback at the moment the window is waiting for the folder, then gives the scripted
    // answer as usual.
    struct PanelWatch : testsupport::ScriptedDialogs {
        std::function<void()> whileOpen;
        std::optional<QString> chooseFolder(const QString& title, const QString& startFolder,
                                            const QString& prompt) override
        {
            whileOpen();
            return ScriptedDialogs::chooseFolder(title, startFolder, prompt);
        }
    };
    auto watch = std::make_shared<PanelWatch>();
    // Puts the watching dialogs in the place of those from SetUp. It must stay in scope until the
    // click below is done.
    platform::DialogsOverride installed{watch};
    defaults->removeObject("CustomLocation");
    open();
    // Marks the first run as past, so the next start imitated below counts as a later one.
    settings->setIsFirstRun(false);
    settings->setSlType(SaveLocationDesktop);
    settings->setTransferDestinationPath(folders->desktop());
    showPane("Transfer");
    bool asked = false;
    // Must be set before the click, since calling an empty std::function throws. It captures
    // locals by reference and is called only while they exist.
    watch->whileOpen = [&] {
        // Proves that the checks in here ran; without the flag the test would pass them by if the
        // panel did not open.
        asked = true;
        EXPECT_EQ(stored("SaveLocationType").toInt(), SaveLocationDesktop);
        EXPECT_EQ(stored("transferDestinationPath").toString(), folders->desktop());
        // The next start, from the file as it is now.
        platform::UserDefaults again(folders->config(), kDomain);
        // Built on its own defaults object, as a new process would do, so it works from what the
        // first window has stored so far.
        Settings next(again);
        next.SetDefaultsForFirstRun();
        EXPECT_EQ(next.transferDestinationPath(), folders->desktop());
    };
    watch->folderAnswers = {QString("/chosen/folder")};

    click(prefs->rbLocationCustom());

    EXPECT_TRUE(asked);
    EXPECT_EQ(stored("SaveLocationType").toInt(), SaveLocationCustom);
    EXPECT_EQ(stored("CustomLocation").toString(), "/chosen/folder");
    EXPECT_EQ(stored("transferDestinationPath").toString(), "/chosen/folder");
}

TEST_F(PrefsFixture, CustomRowWithAFolderUsesItAndTheButtonChangesIt)
{
    open();
    settings->setCustomLocation("/music/kept");
    showPane("Transfer");
    click(prefs->rbLocationCustom());
    EXPECT_TRUE(dialogs->asked.empty()) << "a custom folder is set already";
    EXPECT_EQ(stored("transferDestinationPath").toString(), "/music/kept");

    // Used up in order: the first press of the button is cancelled and must change nothing, the
    // second one chooses.
    dialogs->folderAnswers = {std::nullopt, QString("/music/other")};
    click(prefs->btnLocation());
    EXPECT_EQ(stored("CustomLocation").toString(), "/music/kept") << "the panel was cancelled";
    EXPECT_EQ(stored("transferDestinationPath").toString(), "/music/kept");
    click(prefs->btnLocation());
    EXPECT_EQ(stored("CustomLocation").toString(), "/music/other");
    EXPECT_EQ(stored("transferDestinationPath").toString(), "/music/other");
    EXPECT_EQ(prefs->txLocation()->text(), "/music/other");
}

TEST_F(PrefsFixture, PatternIsStoredAtEveryKeystrokeAndSurvivesUnorganising)
{
    QLineEdit* field = selectedPatternField();
    // Removes the whole selection at once, so the typing below starts from an empty pattern.
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_EQ(stored("transferFilePattern").toString(), "");
    QString typed;
    // typed grows with each key, so the file must hold "/" after the first, "/$" after the second
    // and so on, with no need to leave the field.
    for (QChar ch : QString("/$g/$t")) {
        QTest::keyClick(field, ch.toLatin1());
        typed += ch;
        EXPECT_EQ(stored("transferFilePattern").toString(), typed);
    }
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_EQ(stored("transferFilePattern").toString(), "/$g/$");
    apptest::saveScreenshot(window(), "preferences-transfer-organised");

    // Turning the option off hides the field and its tip but must leave the stored pattern alone,
    // so that turning it on again brings the same text back.
    click(prefs->ckOrganized());
    EXPECT_FALSE(stored("TrackOrganized").toBool());
    EXPECT_TRUE(field->isHidden());
    EXPECT_TRUE(prefs->txPatternTip()->isHidden());
    EXPECT_EQ(stored("transferFilePattern").toString(), "/$g/$");
    apptest::saveScreenshot(window(), "preferences-transfer-unorganised");

    click(prefs->ckOrganized());
    EXPECT_FALSE(field->isHidden());
    EXPECT_EQ(field->text(), "/$g/$");
}

// A pattern copied with its line end (or across lines) is pasted as one line: the field shows a
// line break as a blank, and a file name would have kept it.
TEST_F(PrefsFixture, PastedPatternKeepsNoLineBreak)
{
    QLineEdit* field = selectedPatternField();
    // Has a break of two characters in the middle and a single one at the end. Both are dropped
    // without a blank in their place; the blank between $n and $t is part of the pattern and
    // stays.
    QGuiApplication::clipboard()->setText("/$a/$b\r\n/$n $t\n");
    // The standard key stands for the platform's own paste shortcut.
    QTest::keySequence(field, QKeySequence::Paste);
    EXPECT_EQ(stored("transferFilePattern").toString(), "/$a/$b/$n $t");
    EXPECT_EQ(field->text(), "/$a/$b/$n $t");
    EXPECT_EQ(field->cursorPosition(), field->text().size());
    // Typing one more character shows where input really goes, beyond what cursorPosition()
    // reports.
    QTest::keyClick(field, 'x');
    EXPECT_EQ(stored("transferFilePattern").toString(), "/$a/$b/$n $tx");

    // Pasted within the pattern, the cursor stays right after what was pasted.
    field->setText("/$a/$t");
    // Position 3 is just after "/$a". The paste adds three characters once its line break is gone,
    // so the cursor belongs at 6; counting the break would give 7. The x typed next then lands
    // after "/$b".
    field->setCursorPosition(3);
    QGuiApplication::clipboard()->setText("/$b\n");
    QTest::keySequence(field, QKeySequence::Paste);
    EXPECT_EQ(field->text(), "/$a/$b/$t");
    EXPECT_EQ(field->cursorPosition(), 6);
    QTest::keyClick(field, 'x');
    EXPECT_EQ(stored("transferFilePattern").toString(), "/$a/$bx/$t");
}

TEST_F(PrefsFixture, StoredPlaylistThatIsGoneGivesWayToTheDefault)
{
    settings->RestoreDefaults();
    settings->setDefaultPlaylistName(QString("Deleted Mix"));
    // The replacement happens on opening, with no click: the window looks for the stored name in
    // the library's list, does not find it, and stores the default name in its place.
    open(false);
    EXPECT_EQ(prefs->pubPlaylists()->currentText(), "Tavrel");
    EXPECT_EQ(stored("defaultPlaylistName").toString(), "Tavrel");
    EXPECT_EQ(menuItems(), (QStringList{"Mix", "Road Trip", "Tavrel", "---", "Create New Playlist..."}));
}

TEST_F(PrefsFixture, UnreadableLibraryKeepsTheStoredPlaylist)
{
    // An unreadable library cannot show that a playlist is gone, so the stored name must be kept,
    // unlike in the test above.
    library.playlists = std::nullopt;
    settings->RestoreDefaults();
    settings->setDefaultPlaylistName(QString("Road Trip"));
    open(false);
    EXPECT_EQ(stored("defaultPlaylistName").toString(), "Road Trip");
    EXPECT_EQ(prefs->pubPlaylists()->currentText(), "Road Trip");
    // With no list to go by, the menu offers the default playlist first and then the stored one.
    EXPECT_EQ(menuItems(), (QStringList{"Tavrel", "Road Trip", "---", "Create New Playlist..."}));

    // An empty stored name is no playlist: the menu shows the default one, not a blank item.
    settings->setDefaultPlaylistName(QString(""));
    open(false);
    EXPECT_EQ(prefs->pubPlaylists()->currentText(), "Tavrel");
    EXPECT_EQ(menuItems(), (QStringList{"Tavrel", "---", "Create New Playlist..."}));
}

// A stored playlist the library lists stays chosen at the next opening, first item or last.
TEST_F(PrefsFixture, AStoredPlaylistTheLibraryListsIsKeptWhereverItIsInTheMenu)
{
    // These are the menu's items 0, 1 and 2. The first is the one that a lost selection could
    // easily be mistaken for, the last is the default that stands in for a missing playlist.
    for (const char* name : {"Mix", "Road Trip", "Tavrel"}) {
        SCOPED_TRACE(name);
        settings->RestoreDefaults();
        settings->setDefaultPlaylistName(QString(name));
        open(false);
        EXPECT_EQ(stored("defaultPlaylistName").toString(), name);
        EXPECT_EQ(prefs->pubPlaylists()->currentText(), name);
        EXPECT_EQ(menuItems(), (QStringList{"Mix", "Road Trip", "Tavrel", "---", "Create New Playlist..."}));
    }
}

TEST_F(PrefsFixture, ChoosingAPlaylistStoresIt)
{
    open();
    showPane("iTunes");
    // open() has stored "Tavrel", so this choice and the one back to it are both real changes.
    choose(prefs->pubPlaylists(), "Road Trip");
    EXPECT_EQ(stored("defaultPlaylistName").toString(), "Road Trip");
    choose(prefs->pubPlaylists(), "Tavrel");
    EXPECT_EQ(stored("defaultPlaylistName").toString(), "Tavrel");
}

TEST_F(PrefsFixture, CreatingAPlaylistFromTheMenu)
{
    struct Case {
        const char* name;
        std::optional<QString> typed;   // nullopt: the prompt is cancelled
        bool createWorks;
        QStringList created;   // what the library was asked to create
        QString alert;         // the alert shown, if any
        QString stored;        // the stored name afterwards (it was "Road Trip")
    };
    // A name of blanks and tabs counts as empty and is refused before the library is asked. A name
    // already in the menu is simply chosen, with nothing created.
    const Case cases[] = {
        {"cancelled", std::nullopt, true, {}, "", "Road Trip"},
        {"blank name", QString(" \t "), true, {}, "The playlist name can not be empty!", "Road Trip"},
        {"empty name", QString(""), true, {}, "The playlist name can not be empty!", "Road Trip"},
        {"name in the menu", QString("Mix"), true, {}, "", "Mix"},
        {"new name", QString("Party"), true, {"Party"}, "", "Party"},
        {"library refuses",
         QString("Party"),
         false,
         {"Party"},
         "Failed to create playlist, please try again later.",
         "Road Trip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops what an earlier case created. Otherwise "Party" would already be listed when the
        // library is to refuse it, and that case would turn into choosing an existing name.
        library = FakeLibrary();
        library.createWorks = c.createWorks;
        settings->RestoreDefaults();
        settings->setDefaultPlaylistName(QString("Road Trip"));
        open(false);
        showPane("iTunes");
        // Forgets the dialogs of the case before, so the indexes below count from this case's
        // prompt.
        dialogs->asked.clear();
        dialogs->textAnswers = {c.typed};

        // The item is a command and not a playlist: choosing it opens the text prompt, which the
        // scripted answer settles at once.
        choose(prefs->pubPlaylists(), PrefController::kCreatePlaylistItem);

        ASSERT_GE(dialogs->asked.size(), 1u);
        EXPECT_EQ(dialogs->asked[0].kind, "text");
        EXPECT_EQ(dialogs->asked[0].message, "Enter name for new playlist");
        EXPECT_EQ(library.created, c.created);
        // An empty alert means that the prompt was the only dialog; otherwise exactly one message
        // must follow it.
        if (c.alert.isEmpty()) {
            EXPECT_EQ(dialogs->asked.size(), 1u) << "no alert";
        } else {
            ASSERT_EQ(dialogs->asked.size(), 2u);
            EXPECT_EQ(dialogs->asked[1].message, c.alert);
            EXPECT_EQ(dialogs->asked[1].informative, "");
            EXPECT_EQ(dialogs->asked[1].buttons, QStringList{"Close"});
        }
        EXPECT_EQ(stored("defaultPlaylistName").toString(), c.stored);
        EXPECT_EQ(prefs->pubPlaylists()->currentText(), c.stored) << "the menu shows what is stored";
        // Whatever the outcome, the command must not remain as the menu's current item, where it
        // would look like a playlist name.
        EXPECT_NE(prefs->pubPlaylists()->currentText(), PrefController::kCreatePlaylistItem);
        EXPECT_EQ(prefs->pubPlaylists()->itemText(prefs->pubPlaylists()->count() - 1),
                  PrefController::kCreatePlaylistItem);
        // Made a std::string because comparing two const char pointers would compare addresses.
        if (c.name == std::string("new name")) {
            // The fake library appends the new name to its list, so it stands after "Road Trip"
            // and before the default playlist.
            EXPECT_EQ(menuItems().mid(0, 5), (QStringList{"Mix", "Road Trip", "Party", "Tavrel", "---"}));
            apptest::saveScreenshot(window(), "preferences-itunes-new-playlist");
        }
    }
}

TEST_F(PrefsFixture, AdvancedPaneHasTwoSizesAndTheWindowFollows)
{
    open();
    showPane("Advanced");
    QWidget* pane = prefs->viewAdvance();
    const int bar = prefs->toolbar()->height();
    EXPECT_EQ(pane->size(), PrefController::kAdvanceSizeWithMeta);
    // The window is the toolbar's height plus the pane's 237; at 624 the pane is wide enough to
    // set the width by itself.
    EXPECT_EQ(window()->size(), QSize(624, bar + 237));
    const QPoint topLeft = window()->geometry().topLeft();

    click(prefs->ckCopyMeta());
    // Read before the wait: the setting must be in the file at once, not only when the resizing
    // has ended.
    EXPECT_FALSE(stored("CopyMetaData").toBool());
    ASSERT_TRUE(spinUntil([&] { return !prefs->isAnimating(); }));
    EXPECT_EQ(pane->size(), PrefController::kAdvanceSizeWithoutMeta);
    // The small pane is only 400 wide, so here the toolbar's own width may decide.
    EXPECT_EQ(window()->size(), QSize(std::max(400, prefs->toolbar()->sizeHint().width()), bar + 100));
    EXPECT_EQ(window()->geometry().topLeft(), topLeft);
    for (QGroupBox* box : {prefs->boxUser(), prefs->boxTrack(), prefs->boxExtended()})
        EXPECT_TRUE(box->isHidden());
    EXPECT_EQ(window()->windowTitle(), "Advanced");
    apptest::saveScreenshot(window(), "preferences-advanced-without-metadata");

    click(prefs->ckCopyMeta());
    EXPECT_TRUE(stored("CopyMetaData").toBool());
    ASSERT_TRUE(spinUntil([&] { return !prefs->isAnimating(); }));
    EXPECT_EQ(pane->size(), PrefController::kAdvanceSizeWithMeta);
    EXPECT_EQ(window()->size(), QSize(624, bar + 237));
    for (QGroupBox* box : {prefs->boxUser(), prefs->boxTrack(), prefs->boxExtended()})
        EXPECT_FALSE(box->isHidden());
}

namespace {

// The controls of a pane that do not show whole: lower or narrower than they need (a wrapped
// line as high as its text at its width), or reaching out of the box or pane they are in.
QStringList cutOff(QWidget* pane)
{
    // Collects one line of text for each control that fails, so an empty list means that the pane
    // shows everything.
    QStringList cut;
    for (QWidget* w : pane->findChildren<QWidget*>()) {
        // Hidden controls take no room and are passed over, even when the pane itself is not on
        // screen. The inner parts of a combo box, such as its popup, are laid out by the box and
        // do not count.
        if (!w->isVisibleTo(pane) || w->parentWidget()->inherits("QComboBox"))
            continue;
        // As a layout takes it: a minimum set on the control stands for its own.
        const QSize set = w->minimumSize();
        // Decided separately for width and height: a control with a minimum width of 120, no
        // minimum height and a hint of 80x24 needs 120x24.
        const QSize hint = w->minimumSizeHint();
        const QSize needs(set.width() > 0 ? set.width() : hint.width(),
                          set.height() > 0 ? set.height() : hint.height());
        int needsHeight = needs.height();
        // A wrapped label's minimum hint says nothing about its present width, so the height its
        // text takes at that width is used.
        if (const auto* label = qobject_cast<QLabel*>(w); label && label->wordWrap())
            needsHeight = label->heightForWidth(label->width());
        const bool squeezed = w->height() < needsHeight || w->width() < needs.width();
        // geometry() is in the parent's coordinates, hence the parent's own rectangle; touching
        // the edge is allowed.
        if (squeezed || !w->parentWidget()->rect().contains(w->geometry()))
            cut << QString("%1 (%2x%3 at %4,%5, needs %6x%7)")
                       .arg(w->objectName())
                       .arg(w->width())
                       .arg(w->height())
                       .arg(w->x())
                       .arg(w->y())
                       .arg(needs.width())
                       .arg(needsHeight);
    }
    return cut;
}

}   // namespace

// Each pane and the size it is designed at: its size at the normal font.
const struct {
    const char* pane;
    // Exact at the normal font, a lower limit at a larger one.
    QSize designed;
} kPaneSizes[] = {{"General", {480, 96}},
                  {"Transfer", {560, 330}},
                  {"iTunes", {480, 104}},
                  {"Advanced", PrefController::kAdvanceSizeWithMeta}};

// At a large font every pane grows to show its controls whole, also after the pattern field,
// the Choose... button or the metadata boxes come and go; at the normal font each keeps the size
// it was designed at.
TEST_F(PrefsFixture, PanesShowTheirControlsWholeAtALargeFontAndKeepTheirSizesAtTheNormalOne)
{
    const QFont before = QApplication::font();
    // Puts the font back on leaving the test, also when a fatal assertion returns early. The font
    // belongs to the whole application, so the tests that follow would inherit it.
    struct Restore {
        QFont font;
        ~Restore() { QApplication::setFont(font); }
    } restore{before};
    // 0 stands for the normal font, where the designed sizes must be met exactly.
    for (const int points : {0, 18, 20}) {
        SCOPED_TRACE(testing::Message() << points << " pt");
        // Set before the window is built, so the panes are laid out with this font from the start.
        QApplication::setFont(apptest::atPointSize(before, points));
        settings->RestoreDefaults();
        settings->setTrackOrganized(true);
        settings->setCustomLocation(folders->desktop());
        settings->setSlType(SaveLocationCustom);
        prefs = std::make_unique<PrefController>(*settings);
        // What the user switches on each pane, and the size it was designed at after it.
        const struct {
            // The steps build on each other and their order matters: organising goes off, the
            // desktop row hides the Choose... button, organising comes back, then the metadata
            // boxes go and return. The pointers belong to this round's window, so the table is
            // made again for each font.
            const char* pane;
            QAbstractButton* toggle;
            QSize designed;
        } toggles[] = {{"Transfer", prefs->ckOrganized(), {560, 330}},
                       {"Transfer", prefs->rbLocationDesktop(), {560, 330}},
                       {"Transfer", prefs->ckOrganized(), {560, 330}},
                       {"Advanced", prefs->ckCopyMeta(), PrefController::kAdvanceSizeWithoutMeta},
                       {"Advanced", prefs->ckCopyMeta(), PrefController::kAdvanceSizeWithMeta}};
        // Saves the picture before checking, so it is there for a round that fails. The pane must
        // show its controls whole, the window must fit it, and its size is held against the
        // designed one.
        const auto check = [&](const char* label, QSize designed, const char* shot) {
            QWidget* pane = prefs->viewForIdentifier(label);
            apptest::saveScreenshot(window(), QString("preferences-%1-%2pt").arg(shot).arg(points));
            EXPECT_TRUE(cutOff(pane).isEmpty()) << label << ": " << cutOff(pane).join(", ").toStdString();
            EXPECT_EQ(window()->height(), prefs->toolbar()->height() + pane->height()) << label;
            if (points == 0) {
                EXPECT_EQ(pane->size(), designed) << label;
            } else {
                EXPECT_GE(pane->width(), designed.width()) << label;
                EXPECT_GE(pane->height(), designed.height()) << label;
            }
        };
        for (const auto& p : kPaneSizes) {
            showPane(p.pane);
            // The temporary byte array lives until the whole call ends, so the pointer stays good
            // inside check.
            check(p.pane, p.designed, QString(p.pane).toLower().toUtf8().constData());
        }
        for (const auto& t : toggles) {
            showPane(t.pane);
            click(t.toggle);
            ASSERT_TRUE(spinUntil([&] { return !prefs->isAnimating(); }));
            // Built after the click, so it names the new state: switching organising off gives
            // "transfer-ckorganized-off".
            const QString shot =
                QString("%1-%2-%3").arg(t.pane, t.toggle->objectName()).arg(t.toggle->isChecked() ? "on" : "off");
            check(t.pane, t.designed, shot.toLower().toUtf8().constData());
        }
        // The window goes before the next font is set, so no round tests a window that has lived
        // through a font change.
        prefs.reset();
    }
}

// The window stays open while the system font changes: the pane shown then fits its controls
// at once (its styled tip taking the new font too), and at the normal font its own size again.
TEST_F(PrefsFixture, TheShownPaneFitsAFontChangedWhileTheWindowIsOpen)
{
    const QFont before = QApplication::font();
    // Runs on each way out of the test, so a failed ASSERT does not leave the large font to later
    // tests.
    const auto restore = qScopeGuard([&] { QApplication::setFont(before); });
    settings->RestoreDefaults();
    settings->setTrackOrganized(true);
    prefs = std::make_unique<PrefController>(*settings);
    for (const auto& p : kPaneSizes) {
        SCOPED_TRACE(p.pane);
        showPane(p.pane);
        QWidget* pane = prefs->viewForIdentifier(p.pane);
        // From the second pane on, the window has already been through 20 pt and back while this
        // pane was hidden, so it must have returned to its own size.
        ASSERT_EQ(pane->size(), p.designed) << "not shown at the normal font";
        // Large first and then normal, which also leaves the normal font in place for the next
        // pane.
        for (const int points : {20, 0}) {
            SCOPED_TRACE(testing::Message() << points << " pt");
            QApplication::setFont(apptest::atPointSize(before, points));
            // Lets the work queued by the font change run first; otherwise the wait below could
            // end before any resizing has begun.
            QCoreApplication::processEvents();
            ASSERT_TRUE(spinUntil([&] { return !prefs->isAnimating(); }));
            apptest::saveScreenshot(
                window(), QString("preferences-%1-font-changed-%2pt").arg(QString(p.pane).toLower()).arg(points));
            EXPECT_TRUE(cutOff(pane).isEmpty()) << cutOff(pane).join(", ").toStdString();
            QStringList oldFont;
            // A control left at another point size than the window did not take the change, as can
            // happen to one with a style of its own. fontInfo() tells the font in use and not the
            // one asked for.
            for (QWidget* w : pane->findChildren<QWidget*>())
                if (w->isVisibleTo(pane) && w->fontInfo().pointSizeF() != window()->fontInfo().pointSizeF())
                    oldFont << w->objectName();
            EXPECT_TRUE(oldFont.isEmpty()) << "in the old font: " << oldFont.join(", ").toStdString();
            EXPECT_EQ(window()->height(), prefs->toolbar()->height() + pane->height());
            // Not an equality, as the toolbar also grows with the font and can be wider than the
            // pane.
            EXPECT_GE(window()->width(), pane->width());
            if (points == 0) {
                EXPECT_EQ(pane->size(), p.designed);
            }
        }
    }
}

TEST(PreferencesCommand, ShowsTheOneWindow)
{
    apptest::testApp();
    // Declared first, so the folders are removed only after the delegate and the dialogs are gone.
    testsupport::TempFolders folders;
    const auto dialogs = testsupport::ScriptedDialogs::install();
    TavrelAppDelegate delegate(Qt::NoModifier);
    delegate.awakeFromNib();
    delegate.OnPreferences();
    PrefController* shared = PrefController::sharedPrefsWindowController();
    ASSERT_TRUE(spinUntil([&] { return shared->window()->isVisible(); }));
    EXPECT_EQ(shared->window()->windowTitle(), "General");
    // Hiding and asking again must bring back the same window object, not make a second one.
    shared->window()->hide();
    delegate.OnPreferences();
    EXPECT_EQ(PrefController::sharedPrefsWindowController(), shared);
    EXPECT_TRUE(shared->window()->isVisible());
    // The shared window outlives this test, so it is hidden for the tests that follow.
    shared->window()->hide();
    // Closed while the temporary folders still exist; they go when the test returns.
    iTunesWrapper::closeMusicLibrary();
}

TEST(FirstStart, TransfersGoToTheFolderThePreferencesShow)
{
    // A clean start: no preferences, no music library yet.
    apptest::testApp();
    testsupport::TempFolders folders;
    const auto dialogs = testsupport::ScriptedDialogs::install();
    TavrelAppDelegate delegate(Qt::NoModifier);
    delegate.awakeFromNib();

    // The destination expected when nothing is stored: the media folder inside the music folder of
    // this test.
    const QString media = folders.music() + "/iTunes/iTunes Media";
    Settings& s = Settings::settings();
    // The stored path, the path worked out from the kind of location, and the field in the window
    // are three separate routes to the folder and must agree from the start, with no choice made
    // by the user.
    EXPECT_EQ(s.transferDestinationPath(), media) << "the stored destination, where transfers go";
    EXPECT_EQ(s.currentSaveLocation(), media);
    PrefController* prefs = PrefController::sharedPrefsWindowController();
    EXPECT_EQ(prefs->txLocation()->text(), media) << "the folder the preferences show";
    iTunesWrapper::closeMusicLibrary();
}

TEST_F(PrefsFixture, EachPaneIsChosenFromTheKeyboardAndItsFirstControlTakesTheFocus)
{
    // Keeps the playlist menu enabled, since it is disabled while add-to-playlist is off.
    settings->setAddToPlaylist(true);
    open(false);
    prefs->showWindow();
    // Without an active window there is no focus widget, and the keys below would have no proper
    // target.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window()));
    // The window opens on "General", so starting elsewhere and ending there makes each step a real
    // change of pane.
    const QStringList order{"Transfer", "Advanced", "iTunes", "General"};
    for (const QString& label : order) {
        SCOPED_TRACE(label.toStdString());
        QWidget* button = prefs->toolbar()->widgetForAction(prefs->toolbarItem(label));
        ASSERT_TRUE(button);
        // Forty presses are the limit, so a button that Tab cannot reach ends in the assertion
        // below and not in an endless loop. While nothing has the focus, the key goes to the
        // window.
        for (int i = 0; i < 40 && QApplication::focusWidget() != button; ++i)
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window(), Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), button) << "Tab never reaches the pane's button";
        QTest::keyClick(button, Qt::Key_Space);
        ASSERT_TRUE(spinUntil([&] { return !prefs->isAnimating(); }));
        EXPECT_EQ(prefs->currentIdentifier(), label);
        QWidget* focus = QApplication::focusWidget();
        ASSERT_TRUE(focus);
        // The focus must have moved from the toolbar button into the new pane.
        EXPECT_TRUE(prefs->viewForIdentifier(label)->isAncestorOf(focus)) << focus->objectName().toStdString();
        // A control that takes the focus by mouse only would not do for someone using the
        // keyboard.
        EXPECT_TRUE(focus->focusPolicy() & Qt::TabFocus) << focus->objectName().toStdString();
    }
}
