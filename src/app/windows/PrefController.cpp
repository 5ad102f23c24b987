/*
 * Fills the preferences window from Settings and writes the user's changes back at once, without a
 * save step. Where other controls depend on a value, its handler stores it first and then calls an
 * update method, which reads the settings again and brings those controls and the pane's size in
 * line. The constructor builds the form, connects the handlers, fills the controls and only then
 * adds the panes. The playlist menu has a fixed order of names, separator and create command, on
 * which the methods that use its indexes rely.
 */
#include "app/windows/PrefController.h"

#include "app/views/NamedImages.h"
#include "itunes/iTunesLibrary.h"
#include "platform/Dialogs.h"
#include "settings/Helpers.h"
#include "settings/Settings.h"
#include "ui_Preferences.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include <algorithm>

namespace {
const QString kFolderPanelTitle = QStringLiteral("Choose a folder for transferred tracks");
const QString kPlaylistPrompt = QStringLiteral("Enter name for new playlist");
const QString kEmptyNameAlert = QStringLiteral("The playlist name can not be empty!");
const QString kCreateFailedAlert = QStringLiteral("Failed to create playlist, please try again later.");

// The check boxes of the metadata to copy, each with the preference it shows and stores.
struct MetadataField {
    QCheckBox* Ui::Preferences::*box;
    bool (Settings::*value)() const;
    void (Settings::*setValue)(bool);
};
// Drives the connections in the constructor, the filling in awakeFromNib() and the storing in
// OnFieldChange(), so a new check box needs one row here and no further code in those places.
const MetadataField kMetadataFields[] = {
    {&Ui::Preferences::ckMetaTitle, &Settings::metaTitle, &Settings::setMetaTitle},
    {&Ui::Preferences::ckMetaArtist, &Settings::metaArtist, &Settings::setMetaArtist},
    {&Ui::Preferences::ckMetaAlbum, &Settings::metaAlbum, &Settings::setMetaAlbum},
    {&Ui::Preferences::ckMetaRating, &Settings::metaRating, &Settings::setMetaRating},
    {&Ui::Preferences::ckMetaPlaycount, &Settings::metaPlaycount, &Settings::setMetaPlaycount},
    {&Ui::Preferences::ckMetaDiscNumber, &Settings::metaDiscNumber, &Settings::setMetaDiscNumber},
    {&Ui::Preferences::ckMetaAlbumArtist, &Settings::metaAlbumArtist, &Settings::setMetaAlbumArtist},
    {&Ui::Preferences::ckMetaComposer, &Settings::metaComposer, &Settings::setMetaComposer},
    {&Ui::Preferences::ckMetaComment, &Settings::metaComment, &Settings::setMetaComment},
    {&Ui::Preferences::ckMetaDescription, &Settings::metaDescription, &Settings::setMetaDescription},
    {&Ui::Preferences::ckMetaLongDescription, &Settings::metaLongDescription, &Settings::setMetaLongDescription},
};
}   // namespace

PrefController::PrefController(Settings& settings, QObject* parent)
    : PaneWindowController(parent), settings_(settings), form_(std::make_unique<QWidget>()),
      ui_(std::make_unique<Ui::Preferences>())
{
    ui_->setupUi(form_.get());
    // The button ids are the stored location types, so idClicked hands OnLocationTypeChange() a
    // value it can store as it is, and updateSaveLocation() finds the button by the stored type.
    ui_->mtxLocation->setId(ui_->rbLocationITunes, SaveLocationITunes);
    ui_->mtxLocation->setId(ui_->rbLocationHome, SaveLocationHome);
    ui_->mtxLocation->setId(ui_->rbLocationDesktop, SaveLocationDesktop);
    ui_->mtxLocation->setId(ui_->rbLocationCustom, SaveLocationCustom);

    // Only what the user does: clicked, activated and textEdited are not raised when the code
    // fills a control.
    connect(ui_->ckCheckForUpdates, &QCheckBox::clicked, this, &PrefController::OnCheckForUpdatesChange);
    connect(ui_->ckPauseiTunes, &QCheckBox::clicked, this, &PrefController::OnPauseITunesChange);
    connect(ui_->mtxLocation, &QButtonGroup::idClicked, this, &PrefController::OnLocationTypeChange);
    connect(ui_->btnLocation, &QPushButton::clicked, this, &PrefController::OnChooseLocation);
    connect(ui_->pubFileOption, &QComboBox::activated, this, &PrefController::OnFileOptionChange);
    connect(ui_->ckOrganized, &QCheckBox::clicked, this, &PrefController::OnOrganizedChange);
    connect(ui_->txPattern, &QLineEdit::textEdited, this, &PrefController::OnPatternChange);
    connect(ui_->ckAdd2Library, &QCheckBox::clicked, this, &PrefController::OnAdd2Library);
    connect(ui_->ckAdd2Playlist, &QCheckBox::clicked, this, &PrefController::OnAdd2Playlist);
    connect(ui_->pubPlaylists, &QComboBox::activated, this, &PrefController::OnPlaylistChange);
    connect(ui_->ckCopyMeta, &QCheckBox::clicked, this, &PrefController::OnMetadataChange);
    for (const MetadataField& f : kMetadataFields) {
        QCheckBox* box = ui_.get()->*f.box;
        connect(box, &QCheckBox::clicked, this, [this, box] { OnFieldChange(box); });
    }

    // The controls are filled before the panes exist, so refitView() does nothing yet and
    // updateAdvanceOptions() sets the Advanced view's size directly. addView() then takes that
    // size as the pane's designed one, so this call has to stay ahead of windowDidLoad().
    awakeFromNib();
    // Called from this constructor, the virtual setupToolbar() already resolves to the version
    // below; from the base class constructor it would not.
    windowDidLoad();
}

PrefController::~PrefController() = default;

PrefController* PrefController::sharedPrefsWindowController()
{
    // Lives as long as the process, like the other shared windows.
    static PrefController* shared = new PrefController(Settings::settings());
    return shared;
}

QCheckBox* PrefController::ckCheckForUpdates() const { return ui_->ckCheckForUpdates; }
QWidget* PrefController::viewTransfer() const { return ui_->viewTransfer; }
QRadioButton* PrefController::rbLocationDesktop() const { return ui_->rbLocationDesktop; }
QRadioButton* PrefController::rbLocationCustom() const { return ui_->rbLocationCustom; }
QLineEdit* PrefController::txLocation() const { return ui_->txLocation; }
QPushButton* PrefController::btnLocation() const { return ui_->btnLocation; }
QComboBox* PrefController::pubFileOption() const { return ui_->pubFileOption; }
QCheckBox* PrefController::ckOrganized() const { return ui_->ckOrganized; }
QLineEdit* PrefController::txPattern() const { return ui_->txPattern; }
QLabel* PrefController::txPatternTip() const { return ui_->txPatternTip; }
QCheckBox* PrefController::ckAdd2Playlist() const { return ui_->ckAdd2Playlist; }
QComboBox* PrefController::pubPlaylists() const { return ui_->pubPlaylists; }
QWidget* PrefController::viewAdvance() const { return ui_->viewAdvance; }
QCheckBox* PrefController::ckCopyMeta() const { return ui_->ckCopyMeta; }
QGroupBox* PrefController::boxUser() const { return ui_->boxUser; }
QGroupBox* PrefController::boxTrack() const { return ui_->boxTrack; }
QGroupBox* PrefController::boxExtended() const { return ui_->boxExtended; }
QCheckBox* PrefController::ckMetaTitle() const { return ui_->ckMetaTitle; }
QCheckBox* PrefController::ckMetaRating() const { return ui_->ckMetaRating; }

void PrefController::setupToolbar()
{
    // The views move from the form to the window's content area here. The labels are also the keys
    // used with refitView(), setViewSize() and updateViewForIdentifier() in this class, so a
    // renamed label must be changed there too. General comes first and is therefore the pane shown
    // at the start.
    addView(ui_->viewGeneral, "General", NamedImages::icon("preferences-general"));
    addView(ui_->viewTransfer, "Transfer", NamedImages::icon("transfer.png"));
    addView(ui_->viewITunes, "iTunes", NamedImages::icon("itunes.png"));
    addView(ui_->viewAdvance, "Advanced", NamedImages::icon("preferences-advanced"));
    setCrossFade(settings_.defaults().boolForKey("fade"));
    setShiftSlowsAnimation(settings_.defaults().boolForKey("shiftSlowsAnimation"));
}

void PrefController::awakeFromNib()
{
    updateGeneralOptions();
    updateSaveLocation();
    updateFileOption();
    ui_->ckOrganized->setChecked(settings_.trackOrganized());
    updateOrganized();
    updateITunesOptions();
    ui_->ckCopyMeta->setChecked(settings_.copyMeta());
    updateAdvanceOptions();
    for (const MetadataField& f : kMetadataFields)
        (ui_.get()->*f.box)->setChecked((settings_.*f.value)());
}

// ---- General ---------------------------------------------------------------------------------

void PrefController::updateGeneralOptions()
{
    // There is no updater here: the flag is only kept and shown.
    ui_->ckCheckForUpdates->setChecked(settings_.checkForUpdates());
    ui_->ckPauseiTunes->setChecked(settings_.pauseITunesPlaying());
}

void PrefController::OnCheckForUpdatesChange() { settings_.setCheckForUpdates(ui_->ckCheckForUpdates->isChecked()); }

void PrefController::OnPauseITunesChange() { settings_.setPauseITunesPlaying(ui_->ckPauseiTunes->isChecked()); }

// ---- Transfer --------------------------------------------------------------------------------

void PrefController::updateSaveLocation()
{
    const int type = settings_.slType();
    ui_->btnLocation->setVisible(type == SaveLocationCustom);
    if (type >= SaveLocationITunes && type <= SaveLocationCustom)
        ui_->mtxLocation->button(type)->setChecked(true);
    ui_->txLocation->setText(settings_.currentSaveLocation());
    // setText() leaves the cursor at the end; moved to the start, a path longer than the field
    // shows its beginning.
    ui_->txLocation->setCursorPosition(0);
    // The Choose... button came or went.
    refitView("Transfer");
}

// Tells a cancelled panel from a chosen folder through ok, which is written in both cases and so
// must not be null; the returned string is empty after a cancel.
QString PrefController::chooseFolder(const QString& startFolder, bool* ok)
{
    const std::optional<QString> chosen = platform::dialogs().chooseFolder(kFolderPanelTitle, startFolder);
    *ok = chosen.has_value();
    return chosen.value_or(QString());
}

void PrefController::OnLocationTypeChange(int row)
{
    if (row < SaveLocationITunes || row > SaveLocationCustom)
        return;
    // The folder comes first and the type after it: while the panel is open the stored location
    // is still whole, and the custom type is never stored without its folder (the next start
    // would take that for an empty destination).
    if (row == SaveLocationCustom && Helpers::IsEmpty(settings_.customLocation())) {
        bool ok = false;
        const QString chosen = chooseFolder(QString(), &ok);
        // A cancelled panel does not take the click back: the present transfer destination becomes
        // the custom folder, and the custom type is stored below with it.
        settings_.setCustomLocation(ok ? chosen : settings_.transferDestinationPath());
    }
    settings_.setSlType(row);
    settings_.setTransferDestinationPath(settings_.currentSaveLocation());
    updateSaveLocation();
}

void PrefController::OnChooseLocation()
{
    bool ok = false;
    const QString chosen = chooseFolder(settings_.customLocation(), &ok);
    if (ok) {
        settings_.setCustomLocation(chosen);
        settings_.setTransferDestinationPath(settings_.currentSaveLocation());
    }
    updateSaveLocation();
}

void PrefController::updateFileOption()
{
    const int type = settings_.foType();
    // An index of -1 shows no choice at all, for a stored value the menu has no item for: with
    // three items, 0 to 2 are shown and 3 gives -1.
    ui_->pubFileOption->setCurrentIndex(type >= 0 && type < ui_->pubFileOption->count() ? type : -1);
}

void PrefController::OnFileOptionChange(int index)
{
    // The item's position is the stored value, so reordering the menu in the form would change the
    // meaning of settings already stored.
    if (index >= 0)
        settings_.setFoType(index);
}

void PrefController::updateOrganized()
{
    const bool organized = settings_.trackOrganized();
    ui_->txPattern->setVisible(organized);
    ui_->txPatternTip->setVisible(organized);
    ui_->txPattern->setText(settings_.transferFilePattern());
    refitView("Transfer");
}

void PrefController::OnOrganizedChange()
{
    settings_.setTrackOrganized(ui_->ckOrganized->isChecked());
    updateOrganized();
}

void PrefController::OnPatternChange(const QString& text)
{
    // A pattern is one line. The field shows a pasted line break (or another control character
    // but the tab) as a blank, while the file names would keep it: it goes from the field too.
    const auto hidden = [](QChar c) { return c.unicode() < 0x20 && c != u'\t'; };
    if (std::none_of(text.begin(), text.end(), hidden)) {
        settings_.setTransferFilePattern(text);
        return;
    }
    QLineEdit* field = ui_->txPattern;
    const int cursor = field->cursorPosition();
    QString pattern;
    int newCursor = 0;
    for (int i = 0; i < text.size(); ++i) {
        if (hidden(text[i]))
            continue;
        pattern += text[i];
        // Counts the kept characters left of the old cursor: for a, line break, b, x with the
        // cursor at 3, a and b count, so the cursor lands at 2, still between b and x.
        if (i < cursor)
            ++newCursor;
    }
    // setText() raises textChanged but not textEdited, so this does not call the handler again;
    // the cleaned pattern is therefore stored here.
    field->setText(pattern);
    field->setCursorPosition(newCursor);
    settings_.setTransferFilePattern(pattern);
}

// ---- iTunes ----------------------------------------------------------------------------------

void PrefController::updateITunesOptionUI() { ui_->pubPlaylists->setEnabled(settings_.addToPlaylist()); }

// Rebuilds the menu as playlist names, separator and create command, and selects name, or the
// first item when none is given or it is not listed. The result tells whether the library could be
// read; the menu has a playlist to choose either way, since the default one is added when absent.
bool PrefController::updatePlaylists(const std::optional<QString>& name)
{
    const std::optional<QStringList> listed = iTunesLibrary::iTunesUserPlaylistsIfReadable();
    QStringList names = listed.value_or(QStringList());
    if (!names.contains(kDefaultPlaylist))
        names.append(kDefaultPlaylist);
    QComboBox* menu = ui_->pubPlaylists;
    menu->clear();
    menu->addItems(names);
    // The other methods count from the end: with two names the menu has four items, the separator
    // at 2 and the command at 3.
    menu->insertSeparator(menu->count());
    menu->addItem(kCreatePlaylistItem);
    const int wanted = name && !name->isEmpty() ? playlistItemIndex(*name) : 0;
    menu->setCurrentIndex(wanted >= 0 ? wanted : 0);
    return listed.has_value();
}

// Looks at the playlist names alone, so a name equal to the text of the create command is not
// taken for the command. A result of -1 means the name is not in the menu.
int PrefController::playlistItemIndex(const QString& name) const
{
    const QComboBox* menu = ui_->pubPlaylists;
    // The last two items are the separator and the create command.
    const int ordinary = menu->count() - 2;
    for (int i = 0; i < ordinary; ++i)
        if (menu->itemText(i) == name)
            return i;
    return -1;
}

// Puts the menu on the stored playlist, or on the default one when none is stored. It changes the
// menu and not the settings, and needs the item order made by updatePlaylists().
void PrefController::selectStoredPlaylist()
{
    const std::optional<QString> stored = settings_.defaultPlaylistName();
    const QString name = Helpers::IsEmpty(stored) ? kDefaultPlaylist : *stored;
    int index = playlistItemIndex(name);
    if (index < 0) {
        // The library could not list it: the menu still shows the choice that is stored.
        index = ui_->pubPlaylists->count() - 2;
        // Goes in right before the separator: with four items the index is 2, and separator and
        // command move to 3 and 4, so they stay the last two. The next updatePlaylists() clears
        // the added item.
        ui_->pubPlaylists->insertItem(index, name);
    }
    ui_->pubPlaylists->setCurrentIndex(index);
}

void PrefController::updateITunesOptions()
{
    ui_->ckAdd2Library->setChecked(settings_.importToiTunes());
    ui_->ckAdd2Playlist->setChecked(settings_.addToPlaylist());
    updateITunesOptionUI();
    const bool read = updatePlaylists(std::nullopt);
    // A stored playlist the library no longer has gives way to the default one; when the
    // library could not be read, nothing is known about it and the choice stays.
    const std::optional<QString> stored = settings_.defaultPlaylistName();
    // With Mix stored, a list read without Mix stores the default name, while a failed read keeps
    // Mix, and selectStoredPlaylist() adds it to the menu.
    if (read && (Helpers::IsEmpty(stored) || playlistItemIndex(*stored) < 0))
        settings_.setDefaultPlaylistName(kDefaultPlaylist);
    selectStoredPlaylist();
}

void PrefController::OnAdd2Library() { settings_.setImportToiTunes(ui_->ckAdd2Library->isChecked()); }

void PrefController::OnAdd2Playlist()
{
    // Stored first, since updateITunesOptionUI() takes the enabled state from the settings, not
    // from the check box.
    settings_.setAddToPlaylist(ui_->ckAdd2Playlist->isChecked());
    updateITunesOptionUI();
}

std::optional<QString> PrefController::textInput()
{
    return platform::dialogs().askText(kPlaylistPrompt, QString(), QString());
}

void PrefController::OnPlaylistChange(int index)
{
    QComboBox* menu = ui_->pubPlaylists;
    if (index < 0 || index >= menu->count())
        return;
    // With five items, 0 to 2 are playlists and are stored, 3 is the separator and is ignored, and
    // 4 is the create command, which goes on to the prompt.
    if (index != menu->count() - 1) {
        if (index < menu->count() - 2)
            settings_.setDefaultPlaylistName(menu->itemText(index));
        return;
    }
    if (const std::optional<QString> name = textInput()) {
        if (Helpers::IsEmpty(*name)) {
            platform::dialogs().runAlert({kEmptyNameAlert, QString(), {"Close"}});
        } else if (playlistItemIndex(*name) >= 0) {
            // Naming a playlist the menu has already is choosing it.
            settings_.setDefaultPlaylistName(*name);
        } else if (iTunesLibrary::createPlaylist(*name)) {
            // The rebuild leaves the menu on its first item; selectStoredPlaylist() below moves it
            // to the new name, adding it if the library does not list it yet.
            updatePlaylists(std::nullopt);
            settings_.setDefaultPlaylistName(*name);
        } else {
            platform::dialogs().runAlert({kCreateFailedAlert, QString(), {"Close"}});
        }
    }
    // Never left on the create command.
    selectStoredPlaylist();
}

// ---- Advanced --------------------------------------------------------------------------------

void PrefController::updateAdvanceOptions()
{
    const bool meta = settings_.copyMeta();
    for (QGroupBox* box : {ui_->boxUser, ui_->boxTrack, ui_->boxExtended})
        box->setVisible(meta);
    // Grown, once the boxes are in or out, where a large font needs more room.
    const QSize designed = meta ? kAdvanceSizeWithMeta : kAdvanceSizeWithoutMeta;
    // setViewSize() fits the pane but leaves the window alone, so updateViewForIdentifier() has to
    // follow.
    if (viewForIdentifier("Advanced"))
        setViewSize("Advanced", designed);
    else
        ui_->viewAdvance->setFixedSize(designed);
    updateViewForIdentifier("Advanced", true);
}

void PrefController::OnMetadataChange()
{
    settings_.setCopyMeta(ui_->ckCopyMeta->isChecked());
    updateAdvanceOptions();
}

void PrefController::OnFieldChange(QAbstractButton* sender)
{
    // A null sender or a button outside the table matches no row, and nothing is stored.
    const bool on = sender && sender->isChecked();
    for (const MetadataField& f : kMetadataFields)
        if (ui_.get()->*f.box == sender)
            (settings_.*f.setValue)(on);
}

void PrefController::updateViewForIdentifier(const QString& identifier, bool animate)
{
    // Before the panes are added (while the controls are first filled) there is nothing to fit.
    if (viewForIdentifier(identifier))
        displayViewForIdentifier(identifier, animate);
}
